// ServerMipmapCacheTest.cpp - the mipmap cache's start-up scan, its budget and
// least-recently-used eviction, and deleting the files of assets.
#include <Tandel/assets/ServerMipmapCache.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace Tandel;

namespace
{
  const QByteArray H = QByteArray::fromHex("ab" + QByteArray(62, '1'));
  const QByteArray X = QByteArray::fromHex("cd" + QByteArray(62, '2'));

  QString serverMipmapCacheHexOf(const QByteArray& hash) { return QString::fromLatin1(hash.toHex()); }

  /// Writes `size` bytes at "<dir>/<two digits>/<name>", modified at `time` s.
  QString put(const QString& dir, const QString& name, int size, qint64 time = 0)
  {
    const QString path = QStringLiteral("%1/%2/%3").arg(dir, name.left(2), name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'm'));
    // Written out first, so that closing does not touch the time again.
    file.flush();
    if (time)
    {
      EXPECT_TRUE(
        file.setFileTime(QDateTime::fromSecsSinceEpoch(1700000000 + time), QFileDevice::FileModificationTime));
    }
    return path;
  }

  bool exists(const QString& path) { return QFileInfo::exists(path); }
} // namespace

// The scan: files of unknown hashes go, names that are not cache names stay
// untouched and unindexed, and a full budget keeps the newest files.
TEST(ServerMipmapCache, ScanKeepsTheNewestWithinTheBudget)
{
  QTemporaryDir dir;
  const QString h = serverMipmapCacheHexOf(H);
  const QString stranger = put(dir.path(), serverMipmapCacheHexOf(X) + ".0.0", 10);
  const QString part = put(dir.path(), h + ".0.0.part", 10);
  const QString upper = put(dir.path(), h.toUpper() + ".0.0", 10);
  const QString other = put(dir.path(), QStringLiteral("abnotes.txt"), 10);
  const QString oldest = put(dir.path(), h + ".0.0", 400, 1);
  const QString middle = put(dir.path(), h + ".0.1", 400, 2);
  const QString newest = put(dir.path(), h + ".0.2", 400, 3);

  ServerMipmapCache cache(dir.path(), 1000, {H});
  EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("00"))).isDir());
  EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("ff"))).isDir());
  EXPECT_FALSE(exists(stranger));
  EXPECT_TRUE(exists(part));
  EXPECT_TRUE(exists(upper));
  EXPECT_TRUE(exists(other));
  EXPECT_FALSE(exists(oldest));
  EXPECT_TRUE(exists(middle));
  EXPECT_TRUE(exists(newest));
  EXPECT_EQ(cache.count(), 2);
  EXPECT_EQ(cache.totalCost(), 800);
  EXPECT_TRUE(cache.get(H, 0, 0).isNull());
  EXPECT_EQ(cache.get(H, 0, 2), QFileInfo(newest).absoluteFilePath());
}

// A fetched file moves to the front: the next registration evicts the least
// recently fetched one. A file above the budget is deleted; a name that is
// indexed again keeps its file and counts once.
TEST(ServerMipmapCache, EvictionAndRegistration)
{
  QTemporaryDir dir;
  ServerMipmapCache cache(dir.path(), 1000, {});
  const QString a = put(dir.path(), serverMipmapCacheHexOf(H) + ".0.0", 400);
  const QString b = put(dir.path(), serverMipmapCacheHexOf(H) + ".0.1", 400);
  EXPECT_EQ(cache.absoluteFilename(H, 0, 0), a);
  EXPECT_FALSE(cache.set(H, 5, 5));
  EXPECT_TRUE(cache.set(H, 0, 0));
  EXPECT_TRUE(cache.set(H, 0, 1));
  EXPECT_EQ(cache.get(H, 0, 0), a);
  const QString c = put(dir.path(), serverMipmapCacheHexOf(H) + ".0.2", 400);
  EXPECT_TRUE(cache.set(H, 0, 2));
  EXPECT_TRUE(exists(a));
  EXPECT_FALSE(exists(b));
  EXPECT_TRUE(cache.get(H, 0, 1).isNull());

  EXPECT_TRUE(cache.set(H, 0, 2));
  EXPECT_TRUE(exists(c));
  EXPECT_EQ(cache.totalCost(), 800);

  const QString huge = put(dir.path(), serverMipmapCacheHexOf(H) + ".1.0", 1001);
  EXPECT_TRUE(cache.set(H, 1, 0));
  EXPECT_FALSE(exists(huge));
  EXPECT_TRUE(cache.get(H, 1, 0).isNull());

  // "H.007.1" is indexed under that exact name only.
  const QString padded = put(dir.path(), serverMipmapCacheHexOf(H) + ".007.1", 1);
  ServerMipmapCache again(dir.path(), 1000, {H});
  EXPECT_TRUE(again.get(H, 7, 1).isNull());
  EXPECT_TRUE(exists(padded));
}

// Deleting an asset's files takes the indexed ones and leaves temporary
// files; destroying the cache deletes nothing; deleteFiles takes cache names
// only and nothing for a relative path. Budgets beyond 2 GiB count in units.
TEST(ServerMipmapCache, DeletingAndUnits)
{
  QTemporaryDir dir;
  const QString a = put(dir.path(), serverMipmapCacheHexOf(H) + ".0.0", 10);
  const QString b = put(dir.path(), serverMipmapCacheHexOf(H) + ".3.2", 10);
  const QString part = put(dir.path(), serverMipmapCacheHexOf(H) + ".0.0.part", 10);
  {
    ServerMipmapCache cache(dir.path(), 1000, {H});
    ASSERT_EQ(cache.count(), 2);
  }
  EXPECT_TRUE(exists(a));
  {
    ServerMipmapCache cache(dir.path(), 1000, {H});
    cache.deleteAssets({H});
    EXPECT_EQ(cache.count(), 0);
  }
  EXPECT_FALSE(exists(a));
  EXPECT_FALSE(exists(b));
  EXPECT_TRUE(exists(part));

  const QString c = put(dir.path(), serverMipmapCacheHexOf(X) + ".0.0", 10);
  ServerMipmapCache::deleteFiles(QStringLiteral("relative"));
  EXPECT_TRUE(exists(c));
  ServerMipmapCache::deleteFiles(dir.path());
  EXPECT_FALSE(exists(c));
  EXPECT_TRUE(exists(part));

  QTemporaryDir other;
  EXPECT_EQ(ServerMipmapCache(other.path(), 2147483647ull, {}).costUnit(), 1u);
  EXPECT_EQ(ServerMipmapCache(other.path(), 102400ull * 1048576ull, {}).costUnit(), 51u);
}
