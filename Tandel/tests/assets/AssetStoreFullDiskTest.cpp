// AssetStoreFullDiskTest.cpp - imports into a store whose file system is
// really full: the store's folder is a small tmpfs, the imported file lies on
// another file system (so the store copies it), and the copy runs out of space
// at its first byte or in the middle. The import fails with the system's
// reason and the store keeps nothing of it: no file, no item, no row.
#include "support/AssetStoreTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>

#include <Async/ScopeGuard.hpp>
#include <TestSupport/SmallFileSystem.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace AssetStoreFullDiskTestDetail
{
  using Tandel::AssetStorage;
  using TandelTest::AssetStoreFixture;
  using TandelTest::await;
  using TandelTest::b3sum;
  using TandelTest::Content;

  QByteArray pattern(qint64 size, int seed)
  {
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (int i = 0; i < int(size); ++i)
      bytes[i] = char((i * 131 + i / 7 + seed * 17) & 0xff);
    return bytes;
  }

  QString writeFile(const QString& path, const QByteArray& bytes)
  {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_EQ(file.write(bytes), bytes.size());
    return path;
  }

  /// Every file below the store's folder but the test's filler: what the
  /// store holds on disk.
  QStringList storeFiles(const QString& root)
  {
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
    {
      const QString path = it.next();
      if (QFileInfo(path).fileName() != QLatin1String("filler"))
        files << path;
    }
    return files;
  }

  TEST(AssetStoreFullDisk, ImportThatRunsOutOfSpaceLeavesNothing)
  {
    std::unique_ptr<TestSupport::SmallFileSystem> small;
    AssetStoreFixture f([&](AssetStoreFixture& fixture, Tandel::SqlConnection&) {
      small = std::make_unique<TestSupport::SmallFileSystem>(fixture.assetDir(), 8 * 1024 * 1024);
    });
    // The small file system goes before the fixture removes its folder.
    const auto unmount = Async::makeGuard([&] {
      f.settle();
      f.store.reset();
      small.reset();
    });
    if (!small->mounted())
      GTEST_SKIP() << small->reason().toStdString();
    f.settle();

    struct Row
    {
      const char* name;
      // Bytes left free on the store's file system before the import.
      uint64_t leave;
      AssetStorage::ImportFlags flags;
    };
    const Row rows[] = {
      {"nothing free, moved", 0, AssetStorage::ImportMove},
      {"out of space in the middle, moved", 1024 * 1024, AssetStorage::ImportMove},
      {"out of space in the middle, copied", 1024 * 1024, AssetStorage::ImportCopy},
    };
    int seed = 0;
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      ASSERT_TRUE(small->fill(row.leave));
      ASSERT_LE(small->freeBytes(), row.leave + 65536);
      const Content content(pattern(3 * 1024 * 1024, ++seed));
      const QString source = writeFile(f.scratch(QStringLiteral("upload-%1").arg(seed)), content.bytes);
      std::optional<std::string> failure;
      try
      {
        (void)await(f.store->importFile(source, QStringLiteral("big.bin"), row.flags));
      }
      catch (const std::exception& e)
      {
        failure = e.what();
      }
      ASSERT_TRUE(failure) << "the import succeeded on a full file system";
      EXPECT_NE(failure->find("No space left on device"), std::string::npos) << *failure;
      f.settle();
      EXPECT_FALSE(f.store->item(content.publicHash));
      EXPECT_EQ(f.store->totalReceivedSize(), 0);
      EXPECT_EQ(storeFiles(f.assetDir()), QStringList());
      EXPECT_EQ(f.rows(QStringLiteral("SELECT count(*) FROM asset_files")), QStringList{QStringLiteral("0")});
      // The source is the caller's: a failed move leaves it where it was.
      EXPECT_TRUE(QFileInfo::exists(source));

      // With the space back the same file comes in whole.
      ASSERT_TRUE(QFile::remove(f.assetDir() + QStringLiteral("/filler")));
      auto item = await(f.store->importFile(source, QStringLiteral("big.bin"), row.flags));
      ASSERT_TRUE(item);
      EXPECT_TRUE(item->verified);
      EXPECT_EQ(b3sum(item->filePath), content.privateHash.toHex());
      // Held here, the item would stay in the store.
      item.reset();
      QSet<QByteArray> drop{content.publicHash};
      f.store->deleteAssets(drop);
      ASSERT_TRUE(TestSupport::waitUntil([&] { return storeFiles(f.assetDir()).isEmpty(); }, 30000));
      f.settle();
    }
  }
} // namespace AssetStoreFullDiskTestDetail
