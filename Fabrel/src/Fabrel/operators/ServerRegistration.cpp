// Fabrel/operators/ServerRegistration.cpp - registration of the canvas operators, the
// value types and the SQL document types.
#include <Fabrel/operators/ServerRegistration.hpp>

#include <Fabrel/canvas/ColorPresetDefaults.hpp>
#include <Fabrel/canvas/ColorPresetDefaultsPrivate.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/documents/ClientState.hpp>
#include <Fabrel/documents/PersonalFolder.hpp>
#include <Fabrel/documents/QuillonActionMap.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/operators/AutoPinServerDocumentOperator.hpp>
#include <Fabrel/operators/InitCanvasServerOperator.hpp>
#include <Fabrel/operators/PresentationServerDocumentOperator.hpp>
#include <Fabrel/operators/ResetColorPresetsServerOperator.hpp>
#include <Fabrel/operators/ServerRegistrationPrivate.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerDocumentTypeOperators.hpp>

#include <Torvik/log/Trace.hpp>

#include <memory>

namespace Fabrel
{
  namespace
  {
    // Set by the first registration; the server core calls it once, inside
    // its own one-time initialisation.
    bool s_registered = false;

    template <typename T>
    void addFactory(const QByteArray& documentType)
    {
      Tandel::ServerDocumentTypeOperators::addFactory(
        documentType, [](Tandel::ServerDocument&) -> std::shared_ptr<Tandel::ServerDocumentOperator> {
          return std::make_shared<T>();
        });
    }
  } // namespace

  void ServerRegistrationPrivate::addCanvasOperatorFactories(const QByteArray& documentType, float autoPinDelay)
  {
    // Not `!(autoPinDelay <= 0)`: a NaN delay registers no pinning.
    if (autoPinDelay > 0.0f)
    {
      Tandel::ServerDocumentTypeOperators::addFactory(
        documentType, [autoPinDelay](Tandel::ServerDocument&) -> std::shared_ptr<Tandel::ServerDocumentOperator> {
          return std::make_shared<AutoPinServerDocumentOperator>(autoPinDelay);
        });
    }
    addFactory<PresentationServerDocumentOperator>(documentType);
    addFactory<InitCanvasServerOperator>(documentType);
    addFactory<ResetColorPresetsServerOperator>(documentType);
  }

  void registerTessaryServerOperators(float autoPinDelay, const ColorPresetDefaults& defaults)
  {
    if (s_registered)
    {
      Torvik::Trace::error("Fabrel::registerTessaryServerOperators called more than once!");
      return;
    }
    s_registered = true;
    ColorPresetDefaultsPrivate::setConfigured(defaults);
    ServerRegistrationPrivate::addCanvasOperatorFactories(SharedCanvas::documentType(), autoPinDelay);
  }

  void registerTypes(Wendrel::TypeRegistry& registry) { AssetFile::registerType(registry); }

  QStringList sqlDocumentTypes()
  {
    // One line per document type of the data model whose documents SQL
    // stores, in the order the server configures them.
    const QByteArray types[] = {
      SharedCanvas::documentType(), QuillonActionMap::documentType(), QuillonFolder::documentType(),
      ServerIndex::documentType(),  ClientState::documentType(),
    };
    QStringList names;
    for (const QByteArray& type : types)
      names << QString::fromUtf8(type);
    return names;
  }

  void registerSqlDocumentTypes(Tandel::Settings& settings) { settings.setSqlDocumentTypes(sqlDocumentTypes()); }
} // namespace Fabrel
