// JSONImportFuzz.cpp - libFuzzer target over the JSON import of a document
// (the texts of MESSAGE_DOCUMENT_JSON_IMPORT): decompression, JSON parsing,
// migration and the checks of the node tree, by DocumentJSONImport::convert
// against the engine's test node types and the shipped folder-tree and
// canvas types.
//
// The first input byte's bit 0 says whether the two texts that follow are
// already in the compressed form of the message (else the target compresses
// them); the metadata text and the node text are separated by "#~#~". An
// accepted document stays within the limits it was checked against and
// gives node text that loads again to the same number of nodes (documents
// with zero bytes in names or ids aside, see EngineFuzzSupport.hpp).
#include "EngineFuzzSupport.hpp"
#include "FuzzSupport.hpp"

#include <Tandel/docstream/DocumentJSONImport.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>


using namespace Tandel;

namespace
{
  const char* const TARGET = "JSONImportFuzz";

  const ServerDocumentTypes& documentTypes()
  {
    static const ServerDocumentTypes* types = [] {
      auto* loaded = new ServerDocumentTypes;
      for (const char* folder : {"/Tandel/tests/data/nodetypes", "/data/TessaryAssets/server"})
        if (!loaded->loadDocumentTypes(ZorvFuzz::sourceFolder() + QLatin1String(folder)))
          ZorvFuzz::finding(TARGET, QStringLiteral("the node types of %1 do not load").arg(QLatin1String(folder)));
      return loaded;
    }();
    return *types;
  }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  (void)documentTypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const bool compressed = data[0] & 1;
  auto [metadata, nodes] = ZorvFuzz::splitAt(ZorvFuzz::bytesOf(data + 1, size - 1), ZorvFuzz::DELIVERY_SEPARATOR);
  if (!compressed)
  {
    metadata = qCompress(metadata);
    nodes = qCompress(nodes);
  }
  const DocumentJSONImport::Limits checked = ZorvFuzz::importLimits();
  auto result = DocumentJSONImport::convert(metadata, nodes, documentTypes(), checked);
  if (!result)
    return 0;
  JSONStorageDocument& doc = *result->document;
  if (doc.nodeCount() > checked.maxNodes)
    ZorvFuzz::finding(TARGET, QStringLiteral("%1 nodes accepted").arg(doc.nodeCount()));
  if (ZorvFuzz::holdsZeroByte(doc))
  {
    doc.markClean();
    return 0;
  }
  ZorvFuzz::checkReload(TARGET, doc, "import");
  return 0;
}
