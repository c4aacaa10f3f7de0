// AssetUploadBoundsTest.cpp - what the asset store does against uploads that
// would overfill it or stay behind: an announced size beyond the free space
// is refused before any byte comes, partial uploads their connection left are
// collected after the writer time-out (also those a crash left, at the next
// start), and network writers hash beside writing yet store exactly the
// content their name promises.
#include "support/AssetStoreTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

using namespace Tandel;
using namespace TandelTest;

// Names of their own: the test sources share unity units.
namespace AssetUploadBoundsTest
{
  QByteArray bytesOf(qint64 size, uint32_t seed)
  {
    QByteArray bytes(int(size), Qt::Uninitialized);
    uint32_t state = 0x9e3779b9u ^ seed;
    for (int i = 0; i < int(size); ++i)
    {
      state = state * 1664525u + 1013904223u;
      bytes[i] = char(state >> 24);
    }
    return bytes;
  }

  qint64 sizeOnDisk(const QString& path) { return QFileInfo::exists(path) ? QFileInfo(path).size() : -1; }

  /// Sets the writer time-out for the writers made while it lives.
  class TimeoutScope
  {
  public:
    explicit TimeoutScope(double seconds) : m_old(AssetWriterAsync::inactivityTimeout())
    {
      AssetWriterAsync::setInactivityTimeout(seconds);
    }
    ~TimeoutScope() { AssetWriterAsync::setInactivityTimeout(m_old); }
    TimeoutScope(const TimeoutScope&) = delete;
    TimeoutScope& operator=(const TimeoutScope&) = delete;

  private:
    double m_old;
  };

  QString rowCount(AssetStoreFixture& f, const QByteArray& publicHash)
  {
    f.settle();
    const QStringList rows = f.rows(QStringLiteral("SELECT count(*) FROM asset_files WHERE public_hash = '%1'")
                                      .arg(QString::fromLatin1(publicHash.toHex())));
    return rows.value(0);
  }

  /// Writes `bytes` of the content through a network writer of connection
  /// `connectionId` and drops the writer (its connection went away).
  void leavePartial(AssetStoreFixture& f, const Content& content, qint64 bytes, uint32_t connectionId)
  {
    auto writer = f.store->createAssetWriterAsync(content.publicHash, 0, connectionId);
    writer->addChunk(content.bytes.left(int(bytes)));
    const auto item = writer->item();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return item->receivedSize == uint64_t(bytes); }));
    writer->cancel();
    writer.reset();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return item->writer.expired(); }));
  }


  // An announcement beyond the free space less the reserve is refused at once
  // with the figures; one that fits is taken. Today's store took a 64 GiB
  // announcement on a 96 MB disk.
  TEST(AssetUploadBounds, AnnouncedSizeBeyondTheFreeSpaceIsRefused)
  {
    AssetStoreFixture f;
    const uint64_t MB = 1000 * 1000;
    f.store->setFreeSpaceProbeForTesting([MB] { return 96 * MB; });
    f.store->setFreeSpaceReserve(8 * MB);
    struct Row
    {
      const char* name;
      uint64_t size;
      bool accepted;
    };
    const Row rows[] = {
      {"64 GiB on a 96 MB disk", uint64_t(64) << 30, false},
      {"one byte beyond what the reserve leaves", 88 * MB + 1, false},
      {"exactly what the reserve leaves", 88 * MB, true},
      {"an empty asset", 0, true},
    };
    uint32_t seed = 1;
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const Content content(bytesOf(64, seed++));
      if (row.accepted)
      {
        EXPECT_TRUE(f.store->createOrFindItem({}, content.publicHash, row.size, QStringLiteral("a.bin")));
        continue;
      }
      try
      {
        f.store->createOrFindItem({}, content.publicHash, row.size, QStringLiteral("a.bin"));
        ADD_FAILURE() << "accepted";
      }
      catch (const std::runtime_error& error)
      {
        EXPECT_EQ(QString::fromUtf8(error.what()),
                  QStringLiteral("Not enough free space in the asset store for %1 bytes (96000000 bytes free, 8000000 "
                                 "bytes kept in reserve)")
                    .arg(row.size));
      }
      EXPECT_FALSE(f.store->item(content.publicHash));
      EXPECT_EQ(rowCount(f, content.publicHash), QStringLiteral("0"));
    }
    // Without a reserve (and without the probe) the store does not ask the
    // file system: a client's store takes what its server sends.
    f.store->setFreeSpaceProbeForTesting({});
    f.store->setFreeSpaceReserve(0);
    const Content huge(bytesOf(64, 99));
    EXPECT_TRUE(f.store->createOrFindItem({}, huge.publicHash, uint64_t(64) << 30, QString()));
    std::printf("announced 64 GiB on a 96 MB disk: before accepted, now refused at once\n");
  }

  // A network writer that ended before the last byte leaves its item to be
  // collected once the time-out has passed: file, item and row go. A local
  // writer's partial file (connection 0, as on a client) stays for resuming,
  // and so does an upload that a new writer took up in time.
  TEST(AssetUploadBounds, PartialUploadOfAGoneConnectionIsCollected)
  {
    AssetStoreFixture f;
    f.store->setCollectAbandonedUploads(true);
    const TimeoutScope timeout(0.5);
    const Content left(bytesOf(300000, 1));
    const Content local(bytesOf(300000, 2));
    const Content resumed(bytesOf(300000, 3));
    for (const Content* c : {&left, &local, &resumed})
      f.store->createOrFindItem({}, c->publicHash, 300000, QStringLiteral("p.bin"));
    const QString leftPath = f.store->item(left.publicHash)->filePath;
    const QString localPath = f.store->item(local.publicHash)->filePath;

    leavePartial(f, left, 200000, 7);
    leavePartial(f, local, 200000, 0);
    leavePartial(f, resumed, 100000, 8);
    EXPECT_EQ(sizeOnDisk(leftPath), 200000);
    // Within the time-out a new writer resumes the third one and completes it.
    auto writer = f.store->createAssetWriterAsync(resumed.publicHash, 100000, 9);
    writer->addChunk(resumed.bytes.mid(100000));
    ASSERT_NO_THROW(await(writer->future()));
    writer.reset();

    ASSERT_TRUE(
      TestSupport::waitUntil([&] { return !f.store->item(left.publicHash) && !QFile::exists(leftPath); }, 20000));
    EXPECT_EQ(rowCount(f, left.publicHash), QStringLiteral("0"));
    // The resumed one leaves the list at its time without being touched.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return f.store->abandonedUploadCount() == 0; }, 20000));
    EXPECT_EQ(sizeOnDisk(localPath), 200000);
    EXPECT_EQ(rowCount(f, local.publicHash), QStringLiteral("1"));
    const auto done = f.store->item(resumed.publicHash);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->verified);
    EXPECT_EQ(b3sum(done->filePath), QString::fromLatin1(resumed.privateHash.toHex()));
    std::printf("partial upload left by its connection: before 200000 bytes stayed, now 0 after the time-out\n");
  }

  // While something else holds the item (a loaded document shows it), its
  // bytes go and the item starts over, so that it can be sent again; once
  // nothing holds it, item and row go as well.
  TEST(AssetUploadBounds, HeldPartialUploadLosesItsBytesThenGoes)
  {
    AssetStoreFixture f;
    f.store->setCollectAbandonedUploads(true);
    const TimeoutScope timeout(0.5);
    const Content content(bytesOf(300000, 4));
    auto held = f.store->createOrFindItem({}, content.publicHash, 300000, QStringLiteral("p.bin"));
    const QString path = held->filePath;
    leavePartial(f, content, 250000, 3);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return held->receivedSize == 0u && sizeOnDisk(path) <= 0; }, 20000));
    EXPECT_EQ(rowCount(f, content.publicHash), QStringLiteral("1"));
    EXPECT_EQ(f.store->totalReceivedSize(), 0);

    // Sent again from the start, it is complete and verified.
    auto again = f.store->createAssetWriterAsync(content.publicHash, 0, 4);
    again->addChunk(content.bytes);
    ASSERT_NO_THROW(await(again->future()));
    again.reset();
    EXPECT_TRUE(held->verified);
    EXPECT_EQ(b3sum(path), QString::fromLatin1(content.privateHash.toHex()));

    // A second partial one, no longer held at its next collection: gone.
    const Content other(bytesOf(300000, 5));
    auto holder = f.store->createOrFindItem({}, other.publicHash, 300000, QStringLiteral("q.bin"));
    const QString otherPath = holder->filePath;
    leavePartial(f, other, 100000, 3);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return holder->receivedSize == 0u; }, 20000));
    holder.reset();
    ASSERT_TRUE(
      TestSupport::waitUntil([&] { return !f.store->item(other.publicHash) && !QFile::exists(otherPath); }, 20000));
    EXPECT_EQ(rowCount(f, other.publicHash), QStringLiteral("0"));
  }

  // Partial files a crash left: at the next start each is an abandoned upload
  // whose time-out counts from the file's last change, so an old one goes at
  // once and a recent one after the rest of its time-out. Complete files and
  // rows without a file stay.
  TEST(AssetUploadBounds, PartialFilesLeftByACrashAreRemovedAtStart)
  {
    AssetStoreFixture f;
    const Content old(bytesOf(200000, 6));
    const Content recent(bytesOf(200000, 7));
    const Content complete(bytesOf(200000, 8));
    const Content announced(bytesOf(200000, 9));
    for (const Content* c : {&old, &recent, &complete, &announced})
      f.store->createOrFindItem({}, c->publicHash, 200000, QStringLiteral("c.bin"));
    for (const Content* c : {&old, &recent, &complete})
    {
      auto writer = f.store->createAssetWriterSync(c->publicHash, 0);
      ASSERT_TRUE(writer->write(c == &complete ? c->bytes : c->bytes.left(120000)));
    }
    const QString oldPath = f.store->item(old.publicHash)->filePath;
    const QString recentPath = f.store->item(recent.publicHash)->filePath;
    const QString completePath = f.store->item(complete.publicHash)->filePath;
    {
      QFile file(oldPath);
      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
      ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
    }

    const TimeoutScope timeout(3.0);
    f.reopen();
    f.store->setCollectAbandonedUploads(true);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !QFile::exists(oldPath); }, 20000));
    EXPECT_FALSE(f.store->item(old.publicHash));
    EXPECT_EQ(rowCount(f, old.publicHash), QStringLiteral("0"));
    EXPECT_EQ(sizeOnDisk(recentPath), 120000) << "a recent partial file waits for the rest of its time-out";
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !QFile::exists(recentPath); }, 20000));
    EXPECT_EQ(rowCount(f, recent.publicHash), QStringLiteral("0"));
    EXPECT_EQ(sizeOnDisk(completePath), 200000);
    EXPECT_TRUE(f.store->item(complete.publicHash)->verified);
    EXPECT_EQ(rowCount(f, announced.publicHash), QStringLiteral("1"));
  }

  // Network writers of many assets at once, with chunks of odd sizes, and two
  // stores' worth of equal content: every stored file hashes to its name
  // (checked with `b3sum`), and the hash is finished before the writer lets go
  // of the item.
  TEST(AssetUploadBounds, ConcurrentWritersStoreWhatTheirNamesSay)
  {
    AssetStoreFixture f;
    std::vector<Content> contents;
    for (uint32_t i = 0; i < 8; ++i)
      contents.emplace_back(bytesOf(3 * 1000 * 1000 + i * 7919, 100 + i));
    std::vector<std::shared_ptr<AssetWriterAsync>> writers;
    for (const Content& c : contents)
    {
      f.store->createOrFindItem({}, c.publicHash, uint64_t(c.bytes.size()), QStringLiteral("w.bin"));
      writers.push_back(f.store->createAssetWriterAsync(c.publicHash, 0, 1));
    }
    // The same content through a second store over another folder, at the
    // same time, by two writers one after the other on the same item.
    AssetStoreFixture twin;
    twin.store->createOrFindItem({}, contents[0].publicHash, uint64_t(contents[0].bytes.size()), QString());
    auto twinWriter = twin.store->createAssetWriterAsync(contents[0].publicHash, 0, 2);
    EXPECT_THROW(twin.store->createAssetWriterAsync(contents[0].publicHash, 0, 3), AssetStorage::DuplicateWriter);

    std::vector<qint64> at(contents.size(), 0);
    for (bool more = true; more;)
    {
      more = false;
      for (size_t i = 0; i < contents.size(); ++i)
      {
        const qint64 size = contents[i].bytes.size();
        if (at[i] >= size)
          continue;
        const int step = int(65536 + 4099 * i);
        const QByteArray piece = contents[i].bytes.mid(int(at[i]), step);
        writers[i]->addChunk(piece);
        if (i == 0)
          twinWriter->addChunk(piece);
        at[i] += piece.size();
        more = more || at[i] < size;
      }
    }
    std::vector<Async::Future<Async::Unit>> futures;
    for (auto& writer : writers)
      futures.push_back(writer->future());
    futures.push_back(twinWriter->future());
    std::vector<std::weak_ptr<AssetWriterAsync>> weak(writers.begin(), writers.end());
    writers.clear();
    twinWriter.reset();
    for (auto& future : futures)
      ASSERT_NO_THROW(await(std::move(future)));
    for (size_t i = 0; i < contents.size(); ++i)
    {
      const auto item = f.store->item(contents[i].publicHash);
      ASSERT_TRUE(item);
      EXPECT_TRUE(item->verified);
      const QString name = QFileInfo(item->filePath).fileName().left(64);
      EXPECT_EQ(name, QString::fromLatin1(contents[i].publicHash.toHex())) << i;
      // The file's content hashes (b3sum) to the private hash whose hash is the name.
      EXPECT_EQ(b3sum(item->filePath), QString::fromLatin1(contents[i].privateHash.toHex())) << i;
    }
    const auto twinItem = twin.store->item(contents[0].publicHash);
    EXPECT_TRUE(twinItem->verified);
    EXPECT_EQ(b3sum(twinItem->filePath), QString::fromLatin1(contents[0].privateHash.toHex()));
  }

  // A file whose content is not what its name says is refused, also when the
  // hash is computed beside the writing: the file goes and the item starts over.
  TEST(AssetUploadBounds, WrongContentIsRefusedWhenHashedBesideWriting)
  {
    AssetStoreFixture f;
    const Content content(bytesOf(500000, 11));
    f.store->createOrFindItem({}, content.publicHash, 500000, QString());
    auto writer = f.store->createAssetWriterAsync(content.publicHash, 0, 1);
    QByteArray wrong = content.bytes;
    wrong[250000] = char(wrong[250000] ^ 1);
    writer->addChunk(wrong.left(200000));
    writer->addChunk(wrong.mid(200000));
    auto future = writer->future();
    writer.reset();
    try
    {
      await(std::move(future));
      ADD_FAILURE() << "wrong content accepted";
    }
    catch (const std::runtime_error& error)
    {
      EXPECT_STREQ(error.what(), "File corrupted");
    }
    const auto item = f.store->item(content.publicHash);
    EXPECT_FALSE(item->verified);
    EXPECT_EQ(item->receivedSize, 0u);
    EXPECT_FALSE(QFile::exists(item->filePath));
  }
} // namespace AssetUploadBoundsTest
