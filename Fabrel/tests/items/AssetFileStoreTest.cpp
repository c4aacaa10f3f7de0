// AssetFileStoreTest.cpp - the asset-file attribute's store side against a
// real asset store in a temporary folder: `localPath` only once the item is
// verified, and the store's later arrival of the item.
#include <Fabrel/items/AssetFile.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/base/MainThreadExecutor.hpp>

#include <Attrix/Node.hpp>

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
  struct StoreFixture
  {
    QTemporaryDir dir;
    std::shared_ptr<Tandel::AssetStorage> store = Tandel::AssetStorage::create(dir.path(), nullptr);
    std::shared_ptr<Tandel::MainThreadExecutor> executor = std::make_shared<Tandel::MainThreadExecutor>();
    Attrix::Node host{nullptr, "item"};
    Fabrel::AssetFile file{host, "source"};

    // Runs the executor until `done` or the deadline.
    bool settle(const std::function<bool()>& done)
    {
      return TestSupport::waitUntil([&] {
        executor->run();
        QCoreApplication::processEvents();
        return done();
      });
    }
  };

  QString hexOf(const QByteArray& data)
  {
    return QString::fromLatin1(Tandel::AssetStorage::publicHash(Tandel::AssetStorage::privateHashData(data)).toHex());
  }
}

TEST(AssetFileStore, LocalPathFollowsTheVerifiedItem)
{
  StoreFixture f;
  f.file.bindStore(f.store, f.executor);
  EXPECT_EQ(f.file.localPath().value(), QString());

  // The value names an asset that the store does not have yet.
  const QByteArray data("the picture's bytes");
  f.file.setValue(hexOf(data), Attrix::Attribute::USER);
  EXPECT_EQ(f.file.localPath().value(), QString());
  EXPECT_EQ(f.file.item(), nullptr);

  // The store receives it: the attribute re-resolves and sees the verified
  // file.
  Async::Future<Fabrel::AssetFile::ItemPtr> imported = f.store->importData(data, QStringLiteral("picture.png"));
  const bool settled = f.settle([&] { return imported.isReady() && !f.file.localPath().value().isEmpty(); });
  ASSERT_TRUE(settled) << "import ready " << imported.isReady() << ", item " << (f.file.item() != nullptr)
                       << ", verified " << (f.file.item() && f.file.item()->verified.load());
  ASSERT_TRUE(imported.hasValue());
  const Fabrel::AssetFile::ItemPtr item = imported.value();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(f.file.localPath().value(), item->filePath);
  EXPECT_TRUE(f.file.localPath().isValueDefinedOnLayer(Attrix::Attribute::USER));
  EXPECT_EQ(f.file.item(), item);
  QFile stored(f.file.localPath().value());
  ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
  EXPECT_EQ(stored.readAll(), data);

  // Another hash, not in the store: the path goes.
  f.file.setValue(hexOf("other bytes"), Attrix::Attribute::USER);
  EXPECT_EQ(f.file.localPath().value(), QString());
  EXPECT_FALSE(f.file.localPath().isValueDefinedOnLayer(Attrix::Attribute::USER));
  // Back to the stored one, then cleared.
  f.file.setValue(hexOf(data), Attrix::Attribute::USER);
  EXPECT_EQ(f.file.localPath().value(), item->filePath);
  f.file.setValue(QString(), Attrix::Attribute::USER);
  EXPECT_EQ(f.file.localPath().value(), QString());
  EXPECT_EQ(f.file.publicHashHexShort(), QString());
}

TEST(AssetFileStore, UnverifiedItemGivesNoPathUntilItIsComplete)
{
  StoreFixture f;
  const QByteArray data("bytes that arrive in two pieces");
  const QByteArray privateHash = Tandel::AssetStorage::privateHashData(data);
  const QByteArray publicHash = Tandel::AssetStorage::publicHash(privateHash);
  const Fabrel::AssetFile::ItemPtr item =
    f.store->createOrFindItem(privateHash, publicHash, uint64_t(data.size()), QStringLiteral("two.bin"));
  ASSERT_NE(item, nullptr);
  f.file.setValue(QString::fromLatin1(publicHash.toHex()), Attrix::Attribute::USER);
  f.file.bindStore(f.store, f.executor);
  EXPECT_EQ(f.file.item(), item);
  EXPECT_EQ(f.file.localPath().value(), QString());

  std::shared_ptr<Tandel::AssetWriterSync> writer = f.store->createAssetWriterSync(publicHash, 0);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->write(data.left(10)));
  f.executor->run();
  EXPECT_EQ(f.file.localPath().value(), QString());
  ASSERT_TRUE(writer->write(data.mid(10)));
  writer.reset();
  ASSERT_TRUE(f.settle([&] { return !f.file.localPath().value().isEmpty(); }));
  EXPECT_TRUE(item->verified.load());
  EXPECT_EQ(f.file.localPath().value(), item->filePath);
}

// A set made before the item has joined a document waits; destroying the
// attribute then breaks both promises.
TEST(AssetFileStore, DestroyedWithAQueuedSetBreaksBothFutures)
{
  auto host = std::make_unique<Attrix::Node>(nullptr, "item");
  auto file = std::make_unique<Fabrel::AssetFile>(*host, "source");
  Fabrel::AssetFile::SetAssetFuture set = file->setAssetFromFile(QStringLiteral("/nonexistent"), QString());
  EXPECT_FALSE(set.done.isReady());
  file.reset();
  ASSERT_TRUE(set.item.isReady());
  ASSERT_TRUE(set.done.isReady());
  EXPECT_TRUE(set.item.hasException());
  EXPECT_TRUE(set.done.hasException());
}
