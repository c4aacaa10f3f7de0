// JSONStoreTestSupport.hpp - the fixture document of the file store tests
// and its checked-in files.
#pragma once

#include "support/StorageTestSupport.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

namespace Tandel
{
  class JSONStorageDocument;
  class ServerDocument;
  class ServerDocuments;
  class ServerNode;
}

namespace TandelTest
{
  constexpr const char* FixtureDocumentId = "3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c";
  constexpr const char* FixtureAssetHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

  /// The checked-in store ($ZORV_TEST_DATA/jsonstore, else the source tree's).
  QString goldenStoreRoot();
  /// The fixture document (type "node-sql-test", nested nodes, simple,
  /// asset and vector attributes, texts that need escaping), without folder.
  std::unique_ptr<Tandel::JSONStorageDocument> makeFixtureDocument(Wendrel::TypeRegistry& registry);

  /// A live document of the test type with the sample tree: a root with
  /// "item-a" (label, count, asset, numbers; child "item-a-child" with a flag
  /// and an unset label) and "item-b" (tags, a text vector, and weights).
  std::shared_ptr<Tandel::ServerDocument>
  newLiveDocument(Wendrel::TypeRegistry& registry, const std::shared_ptr<FakeServer>& server, const QByteArray& id);
  void buildSampleTree(Wendrel::TypeRegistry& registry, Tandel::ServerDocument& document);
  std::shared_ptr<Tandel::ServerNode> findByGuid(Tandel::ServerNode& root, const QByteArray& guid);
  /// Sets (or adds) the simple attribute; `record` stores it.
  void setLiveSimple(Wendrel::TypeRegistry& registry, Tandel::ServerNode& node, const QByteArray& name,
                     unsigned int type, const QVariant& value, bool record);
  void eraseLiveVectorElement(Tandel::ServerNode& node, const QByteArray& name, int index);
  /// Same guids, types, names, attribute values and structure.
  void expectSameTree(const Tandel::ServerNode& expected, const Tandel::ServerNode& actual);

  QByteArray readAll(const QString& path);
  void writeFile(const QString& path, const QByteArray& bytes);
} // namespace TandelTest
