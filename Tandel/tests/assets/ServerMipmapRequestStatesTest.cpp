// ServerMipmapRequestStatesTest.cpp - the states a level request of the mipmap
// service meets: one scan and one generation per key under concurrent
// requests, a level file gone from the disk, a request above the highest
// level, evicted files, and files made before or put on disk by others.
#include "assets/ServerMipmapHandlerTestSupport.hpp"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>

#include <thread>

namespace ServerMipmapHandlerTests
{
  // One hundred requests for a new key from many threads: one scan, one
  // generation, and every request gets the path of its level.
  TEST_F(MipmapHandlerTest, ConcurrentRequestsShareOneGeneration)
  {
    const QString source = saveImage(QStringLiteral("shared.png"), pattern(2000, 1600), "png");
    const QByteArray hash = hashOf(source);
    std::vector<Async::Future<QString>> futures(100);
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t)
    {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i)
        {
          const int n = t * 10 + i;
          futures[size_t(n)] = handler->mipmapLevel(source, hash, 0, uint32_t(n % 5));
        }
      });
    }
    for (auto& thread : threads)
      thread.join();
    for (size_t n = 0; n < futures.size(); ++n)
    {
      const auto got = settle(std::move(futures[n]));
      ASSERT_TRUE(got.value) << n << ": " << got.error;
      EXPECT_EQ(*got.value, handler->cache().absoluteFilename(hash, 0, uint32_t(n % 5)));
    }
    EXPECT_EQ(handler->statistics().scans, 1u);
    EXPECT_EQ(handler->statistics().generations, 1u);
  }

  // A level file that went from the disk while the cache still indexed it (a
  // cleaner of old files, a hand in the folder) is made again by the next
  // request instead of being answered with a path to nothing.
  TEST_F(MipmapHandlerTest, LevelFileGoneFromTheDiskIsMadeAgain)
  {
    const QString source = saveImage(QStringLiteral("vanishing.png"), pattern(1000, 800), "png");
    const QByteArray hash = hashOf(source);
    const auto first = level(source, hash, 2);
    ASSERT_TRUE(first.value) << first.error;
    ASSERT_TRUE(QFileInfo::exists(*first.value));
    ASSERT_EQ(handler->statistics().generations, 1u);

    ASSERT_TRUE(QFile::remove(*first.value));
    const auto again = level(source, hash, 2);
    ASSERT_TRUE(again.value) << again.error;
    EXPECT_EQ(*again.value, *first.value);
    EXPECT_TRUE(QFileInfo::exists(*again.value));
    EXPECT_EQ(QImage(*again.value).size(), QSize(250, 200));
    EXPECT_EQ(handler->statistics().generations, 2u);
    // The levels still on disk were kept.
    EXPECT_TRUE(QFileInfo::exists(handler->cache().absoluteFilename(hash, 0, 1)));
  }

  // The request states: a first request above the highest level writes
  // nothing; evicted files are made again; files made before are not rewritten
  // (the missing one is made from the level above it); and a level file on
  // disk that the cache does not hold is taken in and served.
  TEST_F(MipmapHandlerTest, RequestStates)
  {
    const QString source = saveImage(QStringLiteral("states.png"), pattern(1000, 800), "png");
    const QByteArray hash = hashOf(source);

    const auto tooHigh = level(source, hash, 4);
    EXPECT_EQ(tooHigh.kind, "invalid_argument");
    EXPECT_EQ(tooHigh.error, "Invalid mipmap level");
    EXPECT_FALSE(QFileInfo::exists(handler->cache().absoluteFilename(hash, 0, 0)));
    EXPECT_EQ(handler->statistics().generations, 0u);

    ASSERT_TRUE(level(source, hash, 3).value);
    EXPECT_EQ(handler->statistics().generations, 1u);
    EXPECT_EQ(handler->cache().count(), 4);

    // Evicted (the cache dropped the files): made again on request.
    handler->cache().deleteAssets({hash});
    EXPECT_FALSE(QFileInfo::exists(handler->cache().absoluteFilename(hash, 0, 2)));
    const auto again = level(source, hash, 2);
    ASSERT_TRUE(again.value) << again.error;
    EXPECT_EQ(handler->statistics().generations, 2u);
    EXPECT_EQ(webpinfo(*again.value), QSize(250, 200));

    // A new handler over the same folder takes the files over; with level 2
    // gone, it is made again from level 1 and the others stay as they are.
    handler.reset();
    const QString level0 =
      QStringLiteral("%1/%2/%3.0.0")
        .arg(cacheDir, QString::fromLatin1(hash.toHex().left(2)), QString::fromLatin1(hash.toHex()));
    const QString level1 = QString(level0).replace(QStringLiteral(".0.0"), QStringLiteral(".0.1"));
    const QString level2 = QString(level0).replace(QStringLiteral(".0.0"), QStringLiteral(".0.2"));
    const QString level3 = QString(level0).replace(QStringLiteral(".0.0"), QStringLiteral(".0.3"));
    QFile::remove(level2);
    const QDateTime old = QDateTime::fromSecsSinceEpoch(1600000000);
    for (const QString& path : {level0, level1, level3})
    {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::ReadWrite));
      ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
    }
    const QByteArray before1 = readAll(level1);
    handler = std::make_unique<ServerMipmapHandler>(cacheDir, uint64_t(1) << 32, 2048, QSet<QByteArray>{hash});
    EXPECT_EQ(handler->cache().count(), 3);
    const auto remade = level(source, hash, 2);
    ASSERT_TRUE(remade.value) << remade.error;
    EXPECT_EQ(webpinfo(level2), QSize(250, 200));
    EXPECT_EQ(readAll(level1), before1);
    for (const QString& path : {level0, level1, level3})
      EXPECT_EQ(QFileInfo(path).lastModified(), old) << path.toStdString();
    EXPECT_EQ(handler->cache().count(), 4);

    // A level file put on disk behind the cache's back is served once the
    // levels are made.
    handler.reset();
    handler = std::make_unique<ServerMipmapHandler>(cacheDir, uint64_t(1) << 32, 2048, QSet<QByteArray>{hash});
    const QString stray = QString(level0).replace(QStringLiteral(".0.0"), QStringLiteral(".1.0"));
    const QString strayTop = QString(level0).replace(QStringLiteral(".0.0"), QStringLiteral(".1.1"));
    ASSERT_TRUE(QFile::copy(level0, stray));
    const auto served = level(source, hash, 0, 1);
    ASSERT_TRUE(served.value) << served.error;
    EXPECT_EQ(*served.value, stray);
    EXPECT_TRUE(QFileInfo::exists(strayTop));
  }
} // namespace ServerMipmapHandlerTests
