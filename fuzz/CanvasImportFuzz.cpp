// CanvasImportFuzz.cpp - libFuzzer target over the canvas migrations of an
// import: the node text of a MESSAGE_DOCUMENT_JSON_IMPORT of a canvas goes
// through DocumentJSONImport::convert, which runs the canvas JSON migration
// list of Fabrel over it from the layout the metadata names.
//
// The first input byte chooses that layout (0 up to the newest, so every
// step of the list gets its inputs); the rest is the node text, which the
// target compresses as a client would. The metadata is a canvas of the
// fuzzed layout. The conversion must answer every input with a document or
// a refusal (an exception out of it would leave the import unanswered); an
// accepted document gives node text that loads again to the same number of
// nodes.
#include "EngineFuzzSupport.hpp"
#include "FuzzSupport.hpp"

#include <Fabrel/migrations/MigrationLists.hpp>

#include <Tandel/docstream/DocumentJSONImport.hpp>
#include <Tandel/documents/JSONMigrations.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <exception>

using namespace Tandel;

namespace
{
  const char* const TARGET = "CanvasImportFuzz";
  const QByteArray CanvasType = "zorv-tessary";

  const ServerDocumentTypes& documentTypes()
  {
    static const ServerDocumentTypes* types = [] {
      auto* loaded = new ServerDocumentTypes;
      if (!loaded->loadDocumentTypes(ZorvFuzz::sourceFolder() + QStringLiteral("/data/TessaryAssets/server")))
        ZorvFuzz::finding(TARGET, QStringLiteral("the shipped canvas node types do not load"));
      return loaded;
    }();
    return *types;
  }

  int newestLayout()
  {
    static const int newest = [] {
      const auto list = JSONMigrations::instance().documentMigrations(CanvasType);
      if (!list)
        ZorvFuzz::finding(TARGET, QStringLiteral("no JSON migration list for canvases"));
      return list->lastMigrationVersion();
    }();
    return newest;
  }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  // Registered when the library loads; asked for again so that the lists
  // are there whatever the linker kept.
  Fabrel::registerSharedCanvasJsonMigrations();
  (void)documentTypes();
  (void)newestLayout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const int layout = int(data[0]) % (newestLayout() + 1);
  const QJsonObject metadata{{"id", "3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c"},
                             {"type", QString::fromLatin1(CanvasType)},
                             {"name", "imported"},
                             {"version", QString::number(layout)},
                             {"state", "active_autosave"},
                             {"size", "0"}};
  const QByteArray compressedMetadata = qCompress(QJsonDocument(metadata).toJson(QJsonDocument::Compact));
  const QByteArray compressedNodes = qCompress(ZorvFuzz::bytesOf(data + 1, size - 1));
  const DocumentJSONImport::Limits checked = ZorvFuzz::importLimits();
  std::expected<DocumentJSONImport::Result, QString> result = std::unexpected(QString());
  try
  {
    result = DocumentJSONImport::convert(compressedMetadata, compressedNodes, documentTypes(), checked);
  }
  catch (const std::exception& error)
  {
    ZorvFuzz::finding(TARGET,
                      QStringLiteral("an exception left the conversion: %1").arg(QString::fromUtf8(error.what())));
  }
  if (!result)
    return 0;
  JSONStorageDocument& doc = *result->document;
  if (doc.nodeCount() > checked.maxNodes)
    ZorvFuzz::finding(TARGET, QStringLiteral("%1 nodes accepted").arg(doc.nodeCount()));
  ZorvFuzz::checkReload(TARGET, doc, "canvas");
  return 0;
}
