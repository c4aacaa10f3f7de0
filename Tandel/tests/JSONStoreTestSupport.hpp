// JSONStoreTestSupport.hpp - the fixture document of the file store tests
// and its checked-in files.
#pragma once

#include "StorageTestSupport.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

namespace Tandel
{
  class JSONStorageDocument;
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

  QByteArray readAll(const QString& path);
  void writeFile(const QString& path, const QByteArray& bytes);
} // namespace TandelTest
