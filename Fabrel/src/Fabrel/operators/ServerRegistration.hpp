// Fabrel/operators/ServerRegistration.hpp - what prepares a process for the data
// model's documents: the canvas server operators, the data model's value
// types, and the document types stored in SQL.
#pragma once

#include <QtCore/QStringList>

namespace Tandel
{
  class Settings;
}

namespace Wendrel
{
  class TypeRegistry;
}

namespace Fabrel
{
  struct ColorPresetDefaults;

  /// Once per process, before the engine opens canvases: stores the
  /// configured colour presets and registers, for every canvas document
  /// ("zorv-tessary") whose type is set afterwards, the operators in this
  /// order: automatic pinning (only for a delay above 0), presentations,
  /// canvas initialisation, colour preset reset. A second call logs an
  /// error and changes nothing. Not thread-safe: the caller serialises it.
  void registerTessaryServerOperators(float autoPinDelay, const ColorPresetDefaults& defaults);

  /// Adds the data model's own attribute types to `registry`: the asset-file
  /// attribute, sent exactly as an asset attribute.
  void registerTypes(Wendrel::TypeRegistry& registry);

  /// The document types whose documents are stored in SQL, in order, as
  /// their type names.
  QStringList sqlDocumentTypes();
  /// Writes `sqlDocumentTypes()` into the settings ("sql/document-types").
  void registerSqlDocumentTypes(Tandel::Settings& settings);
} // namespace Fabrel
