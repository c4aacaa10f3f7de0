// AssetTestSupport.hpp - what the asset transfer and collection tests share:
// a PostgreSQL engine server with the "node-test" types, whose "test_item"
// nodes get an asset column "picture", and stored documents holding one such
// node.
#pragma once

#include "support/ServerTestSupport.hpp"

#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/sql/DBMigration.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/sql/EngineMigrations.hpp>

#include <Attrix/AttributeAsset.hpp>

#include <QtCore/QStringList>

#include <memory>

namespace AssetTest
{
  /// The column that the "node-test" type gives its items for assets.
  class PictureColumn : public Tandel::DBMigration
  {
  public:
    PictureColumn() : DBMigration(QStringLiteral("asset_test"), 1) {}
    bool migrate(Tandel::SqlConnection& connection) override
    {
      return applyCommands(connection, {QStringLiteral("ALTER TABLE test_items ADD COLUMN picture text")},
                           "asset_test");
    }
  };

  /// Readies `fixture` (before `start`) for the node-test types on PostgreSQL.
  inline void useAssetTypes(TandelTest::ServerFixture& fixture)
  {
    fixture.useNodeTestTypes();
    auto pictures = std::make_shared<Tandel::DBMigrationList>();
    pictures->addMigration(std::make_shared<PictureColumn>());
    fixture.migrations = {Tandel::nodeTestServerMigrationsPsql(), pictures};
  }

  /// A listed and stored "node-test" document whose root holds one
  /// "test_item" node named "item" with the asset attribute "picture"
  /// (naming `publicHash`, or empty).
  inline std::shared_ptr<Tandel::ServerDocument> storeDocument(TandelTest::ServerFixture& fixture, const QByteArray& id,
                                                               const QByteArray& publicHash = {})
  {
    auto document = fixture.makeDocument(id, "node-test", id + "-root", "test_root");
    document->setDocumentName(QString::fromUtf8(id));
    auto item = std::make_shared<Tandel::ServerNode>(document.get());
    item->setGuid(id + "-item");
    item->setName("item");
    item->setTypeName("test_item");
    document->rootNode()->addChildNode(item, true);
    Attrix::AttributeAsset value;
    value = QString::fromLatin1(publicHash.toHex());
    item->addChildAttribute(Tandel::ServerAttributeSimple::createAttr(document.get(), "picture", value), true);
    fixture.tandel().documents()->addDocument(document, false);
    document->addToStorage(fixture.tandel().db());
    return document;
  }

  /// The asset's hex public hash that an asset attribute names; empty for none.
  inline QString assetText(const Tandel::ServerAttribute& attribute)
  {
    Attrix::AttributeAsset text;
    const_cast<Tandel::ServerAttribute&>(attribute).asSimpleAttribute()->valueToAttr(text);
    return text.value();
  }

  inline std::shared_ptr<Tandel::ServerAttribute> pictureOf(const Tandel::ServerDocument& document)
  {
    return document.rootNode()->childNode("item")->childAttribute("picture");
  }
} // namespace AssetTest
