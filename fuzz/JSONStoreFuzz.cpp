// JSONStoreFuzz.cpp - libFuzzer target over the JSON store's reader of a
// stored document: "document-info.json" and "document-nodes.json" read from
// a folder by JSONStorageDocument::load, then built into a live node tree.
//
// The input is the metadata text and the node text, separated by "#~#~".
// A document that loads must give node text that loads again to the same
// number of nodes and writes the very same text again, zero bytes in names
// and ids included.
#include "FuzzSupport.hpp"

#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>

#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <memory>

using namespace Tandel;

namespace
{
  const char* const TARGET = "JSONStoreFuzz";

  std::shared_ptr<ServerDocumentNodeTypes> nodeTypes()
  {
    static const std::shared_ptr<ServerDocumentNodeTypes> types = [] {
      auto parsed = std::make_shared<ServerDocumentNodeTypes>("node-sql-test");
      if (!ServerNodeTypeParserPSQL::parse(*parsed,
                                           ZorvFuzz::sourceFolder() + QStringLiteral("/fuzz/data/node-sql-test.sql")))
        ZorvFuzz::finding(TARGET, QStringLiteral("fuzz/data/node-sql-test.sql does not parse"));
      return parsed;
    }();
    return types;
  }

  std::unique_ptr<JSONStorageDocument> open(const QString& folder)
  {
    auto doc = std::make_unique<JSONStorageDocument>();
    doc->setDirName(folder);
    doc->setNodeTypes(nodeTypes());
    return doc;
  }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  (void)nodeTypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const QString folder =
    ZorvFuzz::scratchFolder() + QStringLiteral("/store/3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c");
  static const bool made = QDir().mkpath(folder);
  (void)made;
  const auto [metadata, nodes] = ZorvFuzz::splitAt(ZorvFuzz::bytesOf(data, size), ZorvFuzz::DELIVERY_SEPARATOR);
  QDir(folder).removeRecursively();
  QDir().mkpath(folder);
  if (!ZorvFuzz::writeFile(JSONStorageDocument::metadataFilename(folder), metadata) ||
      !ZorvFuzz::writeFile(JSONStorageDocument::nodedataFilename(folder), nodes))
    ZorvFuzz::finding(TARGET, QStringLiteral("cannot write the files"));

  auto doc = open(folder);
  if (!doc->load())
  {
    // Only the node part, as a store reads it for an unloaded document.
    auto nodesOnly = open(folder);
    (void)nodesOnly->loadNodedataFromFile();
    nodesOnly->markClean();
    doc->markClean();
    return 0;
  }
  const QByteArray written = doc->nodesJSON();
  JSONStorageDocument again;
  again.setNodeTypes(nodeTypes());
  QJsonParseError error;
  const QJsonDocument parsed = QJsonDocument::fromJson(written, &error);
  if (error.error != QJsonParseError::NoError || !again.loadNodedataFromJSON(parsed.object()))
    ZorvFuzz::finding(TARGET, QStringLiteral("the written node text does not load: %1").arg(error.errorString()));
  if (again.nodeCount() != doc->nodeCount())
    ZorvFuzz::finding(TARGET,
                      QStringLiteral("%1 nodes written, %2 read back").arg(doc->nodeCount()).arg(again.nodeCount()));
  const QByteArray rewritten = again.nodesJSON();
  if (rewritten != written)
  {
    int at = 0;
    while (at < written.size() && at < rewritten.size() && written[at] == rewritten[at])
      ++at;
    ZorvFuzz::finding(TARGET, QStringLiteral("the node text changes between two round trips at %1: [%2] / [%3]")
                                .arg(at)
                                .arg(QString::fromUtf8(written.mid(std::max(0, at - 60), 160)),
                                     QString::fromUtf8(rewritten.mid(std::max(0, at - 60), 160))));
  }

  // The live tree, as a store builds it for a subscriber.
  static Wendrel::TypeRegistry registry;
  auto live = ServerDocument::create(registry, nullptr);
  live->setNodeTypes(nodeTypes());
  if (auto root = doc->toServerNode(live, false))
    (void)live->setRootNode(root);
  doc->markClean();
  again.markClean();
  return 0;
}
