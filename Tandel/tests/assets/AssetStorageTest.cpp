// AssetStorageTest.cpp - hashes against `b3sum`, file naming, items and their
// rows, deletion, and the limits that keep a peer from overfilling the store.
#include "support/AssetStoreTestSupport.hpp"
#include "support/SqlRowsTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/sql/EngineMigrations.hpp>
#include <Tandel/sql/PsqlConnection.hpp>
#include <Tandel/sql/SqliteConnection.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/BGThreadExecutor.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include <unistd.h>

using namespace Tandel;
using namespace TandelTest;
using TestSupport::LogCapture;

namespace
{
  QByteArray assetStoragePattern(qint64 size)
  {
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (int i = 0; i < int(size); ++i)
      bytes[i] = char((i * 131 + i / 7) & 0xff);
    return bytes;
  }

  QString assetStorageWriteFile(const QString& path, const QByteArray& bytes)
  {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_EQ(file.write(bytes), bytes.size());
    return path;
  }

  QByteArray assetStorageReadFile(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }

  QString assetStorageHex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

  /// Keeps every worker of the I/O pool busy from construction to `release`
  /// (or destruction): a task queued meanwhile waits. Once all workers are
  /// held, every task queued before has ended, so holding and releasing at
  /// once drains the pool.
  class IoPoolHold
  {
  public:
    IoPoolHold() : m_workers(Torvik::BGThread::ioThreadPool()->threads())
    {
      for (int i = 0; i < m_workers; ++i)
      {
        Torvik::BGThreadExecutor::instanceIo()->add([state = m_state] {
          std::unique_lock lock(state->mutex);
          ++state->running;
          state->changed.notify_all();
          state->changed.wait(lock, [&] { return state->released; });
        });
      }
      std::unique_lock lock(m_state->mutex);
      m_held = m_state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_state->running == m_workers; });
    }
    ~IoPoolHold() { release(); }
    IoPoolHold(const IoPoolHold&) = delete;
    IoPoolHold& operator=(const IoPoolHold&) = delete;

    [[nodiscard]] bool held() const { return m_held; }
    void release()
    {
      std::lock_guard lock(m_state->mutex);
      m_state->released = true;
      m_state->changed.notify_all();
    }

  private:
    struct State
    {
      std::mutex mutex;
      std::condition_variable changed;
      int running = 0;
      bool released = false;
    };
    const int m_workers;
    std::shared_ptr<State> m_state = std::make_shared<State>();
    bool m_held = false;
  };

  /// Waits until the tasks queued on the I/O pool so far have ended.
  bool drainIoPool() { return IoPoolHold().held(); }

  /// An asset store over a temporary folder and the database of a storage
  /// mode: the SQLite file of file mode, or a fresh PostgreSQL database with
  /// the server's schema.
  class ModeStore
  {
  public:
    explicit ModeStore(bool postgres)
    {
      ensureBackgroundWorkers();
      if (postgres)
      {
        database.emplace();
        auto connection = std::make_shared<PsqlConnection>();
        if (!connection->init(database->settings(), {coreServerMigrationsPsql(assetDir())}))
          throw std::runtime_error("the PostgreSQL database did not open");
        sql = connection;
      }
      else
      {
        auto connection = std::make_shared<SqliteConnection>(dir.filePath(QStringLiteral("assets.db")));
        if (!connection->init(Settings(), {assetMigrationsSqlite(QString(), assetDir())}))
          throw std::runtime_error("the SQLite database did not open");
        sql = connection;
      }
      store = AssetStorage::create(assetDir(), sql);
    }
    ~ModeStore()
    {
      if (store)
        settle();
    }
    ModeStore(const ModeStore&) = delete;
    ModeStore& operator=(const ModeStore&) = delete;

    QString assetDir() const { return dir.filePath(QStringLiteral("assets")); }
    /// Waits for the start-up pass and for every statement queued so far.
    void settle()
    {
      (void)store->item(QByteArray(32, '\0'));
      onSqlThread(*sql, [] { return true; });
    }
    /// A restart: a new store over the same folder and database, once the
    /// old one's statements and file removals ran.
    void reopen()
    {
      settle();
      ASSERT_TRUE(drainIoPool());
      store.reset();
      store = AssetStorage::create(assetDir(), sql);
      settle();
    }
    /// The rows of the hash: "<verified>" each, as 1 or 0.
    QStringList rowsOf(const QByteArray& publicHash)
    {
      return TandelTest::rowsOf(*sql, QStringLiteral("SELECT CASE WHEN verified THEN 1 ELSE 0 END FROM asset_files "
                                                     "WHERE public_hash = '%1'")
                                        .arg(assetStorageHex(publicHash)));
    }

    std::optional<TestDatabase> database;
    QTemporaryDir dir;
    std::shared_ptr<SqlConnection> sql;
    std::shared_ptr<AssetStorage> store;
  };
} // namespace

// The private hash of a file is what `b3sum` prints, across the 64 KiB read
// blocks and beyond 4 GiB; the public hash is BLAKE3 of the 32 raw bytes.
TEST(AssetHashes, MatchTheOracle)
{
  QTemporaryDir dir;
  for (const qint64 size : {qint64(0), qint64(1), qint64(65535), qint64(65536), qint64(65537)})
  {
    const QString path =
      assetStorageWriteFile(dir.filePath(QStringLiteral("f%1").arg(size)), assetStoragePattern(size));
    uint64_t counted = 99;
    const QByteArray hash = AssetStorage::privateHashFile(path, &counted);
    EXPECT_EQ(hash.toHex(), b3sum(path)) << size;
    EXPECT_EQ(counted, uint64_t(size));
    EXPECT_EQ(AssetStorage::privateHashData(assetStoragePattern(size)), hash) << size;

    const QString raw = assetStorageWriteFile(dir.filePath(QStringLiteral("raw%1").arg(size)), hash);
    EXPECT_EQ(AssetStorage::publicHash(hash).toHex(), b3sum(raw)) << size;
  }

  // Sparse: a hole of 4 GiB, then a few bytes.
  const QString big = dir.filePath(QStringLiteral("sparse"));
  {
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.seek((qint64(1) << 32) + 5));
    ASSERT_EQ(file.write("tail"), 4);
  }
  uint64_t counted = 0;
  EXPECT_EQ(AssetStorage::privateHashFile(big, &counted).toHex(), b3sum(big));
  EXPECT_EQ(counted, (uint64_t(1) << 32) + 9);

  EXPECT_TRUE(AssetStorage::publicHash(QByteArray()).isEmpty());
  EXPECT_EQ(AssetStorage::privateHashData(QByteArray()).size(), 32);
  LogCapture log;
  EXPECT_TRUE(AssetStorage::privateHashFile(dir.filePath(QStringLiteral("none"))).isEmpty());
  EXPECT_TRUE(log.contains(QStringLiteral("AssetStorage::privateHashFile # Failed to hash")));
}

// File names: two hex digits, the public hash, and the original name's last
// suffix, cleaned and cut to what a 255-byte file name leaves (at a character
// boundary).
TEST(AssetHashes, RelativeFilePath)
{
  const QByteArray hash = QByteArray::fromHex("ab" + QByteArray(62, 'c'));
  const QString base = QStringLiteral("ab/ab") + QString(62, QLatin1Char('c'));
  const QString longAscii(300, QLatin1Char('x'));
  // "é" takes two bytes in UTF-8: 95 of them fill the 190 bytes.
  const QString longWide(150, QChar(0xe9));
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
  QString emojis;
  for (int i = 0; i < 60; ++i)
    emojis += emoji;
  const struct
  {
    QString name;
    QString expected;
  } rows[] = {
    {QStringLiteral("README"), base},
    {QString(), base},
    {QStringLiteral("photo.JPG"), base + QStringLiteral(".JPG")},
    {QStringLiteral("archive.tar.gz"), base + QStringLiteral(".gz")},
    {QStringLiteral("ends-in-dot."), base},
    {QStringLiteral("odd.a:b//c"), base + QStringLiteral(".a-b-c")},
    {QStringLiteral("x.") + longAscii, base + QLatin1Char('.') + QString(190, QLatin1Char('x'))},
    {QStringLiteral("x.") + longWide, base + QLatin1Char('.') + QString(95, QChar(0xe9))},
    {QStringLiteral("x.") + emojis, base + QLatin1Char('.') + emojis.left(2 * 47)},
  };
  QTemporaryDir dir;
  for (const auto& row : rows)
  {
    const QString path = AssetStorage::relativeFilePath(hash, row.name);
    EXPECT_EQ(path, row.expected) << row.name.toStdString();
    EXPECT_LE(QFileInfo(path).fileName().toUtf8().size(), 255);
    // Every name the store makes is one the file system takes.
    QDir().mkpath(dir.filePath(QStringLiteral("ab")));
    QFile file(dir.filePath(path));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << row.name.toStdString();
    EXPECT_TRUE(AssetStorage::isStoreFileName(QFileInfo(path).fileName()));
  }
}

// A new item gets its row and its event; a known hash returns the existing
// item unchanged and writes nothing; sizes above the limit and hashes of the
// wrong length are refused before anything is made.
TEST(AssetStore, CreateOrFindItem)
{
  AssetStoreFixture f;
  const Content a("alpha");
  int events = 0;
  f.store->onItemChanged.addListener([&](const AssetStorage::ItemPtr&) { ++events; });
  const auto item = f.store->createOrFindItem(a.privateHash, a.publicHash, 5, QStringLiteral("a.txt"));
  EXPECT_EQ(events, 1);
  EXPECT_EQ(item->filePath, f.assetDir() + QLatin1Char('/') + AssetStorage::relativeFilePath(a.publicHash, "a.txt"));
  const auto again = f.store->createOrFindItem({}, a.publicHash, 77, QStringLiteral("b.bin"));
  EXPECT_EQ(again, item);
  EXPECT_EQ(again->size, 5u);
  EXPECT_EQ(again->originalFilename, QStringLiteral("a.txt"));
  f.settle();
  EXPECT_EQ(
    f.rows(QStringLiteral("SELECT public_hash, private_hash, size, original_filename, verified FROM asset_files")),
    QStringList{assetStorageHex(a.publicHash) + QLatin1Char('|') + assetStorageHex(a.privateHash) +
                QStringLiteral("|5|a.txt|0")});

  f.store->setMaxAssetSize(1000);
  const Content big("big");
  EXPECT_THROW(f.store->createOrFindItem({}, big.publicHash, 1001, QString()), std::runtime_error);
  EXPECT_FALSE(f.store->item(big.publicHash));
  EXPECT_NO_THROW(f.store->createOrFindItem({}, big.publicHash, 1000, QString()));
  EXPECT_THROW(f.store->createOrFindItem({}, QByteArray(31, 'x'), 1, QString()), std::runtime_error);
  EXPECT_THROW(f.store->createOrFindItem("short", QByteArray(32, 'x'), 1, QString()), std::runtime_error);
  f.settle();
  EXPECT_EQ(f.rows(QStringLiteral("SELECT count(*) FROM asset_files")), QStringList{QStringLiteral("2")});
}

// Size 0: the empty file is made and verified without a writer when the hash
// is that of empty content; another hash leaves it unverified.
TEST(AssetStore, EmptyAssets)
{
  AssetStoreFixture f;
  const Content empty("");
  const auto item = f.store->createOrFindItem({}, empty.publicHash, 0, QStringLiteral("empty.txt"));
  ASSERT_TRUE(TestSupport::waitUntil([&] { return item->verified.load(); }));
  EXPECT_TRUE(QFileInfo(item->filePath).isFile());
  EXPECT_EQ(item->privateHash, empty.privateHash);

  const auto wrong = f.store->createOrFindItem({}, QByteArray(32, 'w'), 0, QString());
  f.settle();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return !QFileInfo::exists(wrong->filePath); }));
  EXPECT_FALSE(wrong->verified);
  EXPECT_TRUE(wrong->privateHash.isEmpty());
}

// Verification writes the row even when its INSERT failed (an upsert), so no
// verified file is left without a row; a wrong hash deletes the file and
// keeps the item's empty private hash empty.
TEST(AssetStore, VerificationWritesTheRow)
{
  LogCapture log;
  AssetStoreFixture f([](AssetStoreFixture&, SqlConnection& sql) {
    QSqlQuery query(sql.db());
    ASSERT_TRUE(query.exec(QStringLiteral("CREATE TRIGGER refuse_unverified BEFORE INSERT ON asset_files WHEN "
                                          "NEW.verified = 0 BEGIN SELECT RAISE(ABORT, 'refused'); END")));
  });
  const Content a(assetStoragePattern(100000));
  auto writer =
    f.store->createAssetWriterSync(f.store->createOrFindItem({}, a.publicHash, 100000, "a.png")->publicHash, 0);
  f.settle();
  EXPECT_TRUE(f.rows(QStringLiteral("SELECT * FROM asset_files")).isEmpty());
  ASSERT_TRUE(writer->write(a.bytes.left(40000)));
  ASSERT_TRUE(writer->write(a.bytes.mid(40000)));
  auto done = writer->future();
  EXPECT_TRUE(done.isReady() && done.hasValue());
  f.settle();
  EXPECT_EQ(f.rows(QStringLiteral("SELECT public_hash, private_hash, size, verified FROM asset_files")),
            QStringList{assetStorageHex(a.publicHash) + QLatin1Char('|') + assetStorageHex(a.privateHash) +
                        QStringLiteral("|100000|1")});
  EXPECT_EQ(b3sum(writer->item()->filePath), a.privateHash.toHex());

  const Content b(assetStoragePattern(3000));
  const auto item = f.store->createOrFindItem({}, b.publicHash, 3000, QString());
  writer.reset();
  auto bad = f.store->createAssetWriterSync(b.publicHash, 0);
  QByteArray junk = b.bytes;
  junk[10] = char(junk[10] ^ 1);
  EXPECT_TRUE(bad->write(junk));
  auto failed = bad->future();
  ASSERT_TRUE(failed.isReady());
  EXPECT_STREQ(failed.result().exception().what().c_str(), "File corrupted");
  EXPECT_FALSE(QFileInfo::exists(item->filePath));
  EXPECT_EQ(item->receivedSize, 0u);
  EXPECT_TRUE(item->privateHash.isEmpty());
  EXPECT_TRUE(log.contains(QStringLiteral("AssetStorage::setVerifiedPrivateHashBin # Deleting corrupted file ") +
                           QString::fromLatin1(shortHexHash(b.publicHash))));
}

// Writers stop before the free space falls under the reserve, and no writer
// takes more bytes than the asset was announced with; the file stays as it
// was.
TEST(AssetStore, WritersKeepTheLimits)
{
  AssetStoreFixture f;
  const Content a(assetStoragePattern(5000));
  f.store->createOrFindItem({}, a.publicHash, 5000, QString());
  auto writer = f.store->createAssetWriterSync(a.publicHash, 0);
  ASSERT_TRUE(writer->write(a.bytes.left(1000)));
  f.store->setFreeSpaceReserve(uint64_t(1) << 62);
  EXPECT_FALSE(writer->write(a.bytes.mid(1000, 1000)));
  auto refused = writer->future();
  ASSERT_TRUE(refused.isReady());
  EXPECT_STREQ(refused.result().exception().what().c_str(), "Not enough free space in the asset store");
  EXPECT_EQ(assetStorageReadFile(writer->item()->filePath), a.bytes.left(1000));
  EXPECT_EQ(writer->item()->receivedSize, 1000u);

  f.store->setFreeSpaceReserve(0);
  writer.reset();
  auto second = f.store->createAssetWriterSync(a.publicHash, 1000);
  EXPECT_FALSE(second->write(a.bytes.mid(1000) + "overflow"));
  EXPECT_EQ(assetStorageReadFile(second->item()->filePath), a.bytes.left(1000));
  EXPECT_FALSE(second->item()->verified);
}

// The writer factories: the received size continues, another non-zero offset
// is refused with the numbers (or without, for the synchronous writer), zero
// starts over (truncating, with the warning), and one writer at a time.
TEST(AssetStore, WriterFactories)
{
  LogCapture log;
  AssetStoreFixture f;
  const Content a(assetStoragePattern(4000));
  const auto item = f.store->createOrFindItem({}, a.publicHash, 4000, QStringLiteral("a.bin"));
  {
    auto writer = f.store->createAssetWriterSync(a.publicHash, 0);
    ASSERT_TRUE(writer->write(a.bytes.left(1500)));
    try
    {
      (void)f.store->createAssetWriterAsync(a.publicHash, 1500, 1);
      ADD_FAILURE() << "a second writer was made";
    }
    catch (const AssetStorage::DuplicateWriter& e)
    {
      EXPECT_STREQ(e.what(), "Asset file is already being written to");
    }
  }
  const struct
  {
    const char* name;
    uint64_t offset;
    bool async;
    const char* error;
  } rows[] = {
    {"continue", 1500, true, nullptr},
    {"async mismatch", 700, true, "Item offset mismatch, received size: 1500, given offset: 700, asset size: 4000"},
    {"sync mismatch", 2000, false, "Item offset mismatch"},
  };
  for (const auto& row : rows)
  {
    try
    {
      std::shared_ptr<AssetWriter> writer;
      if (row.async)
        writer = f.store->createAssetWriterAsync(a.publicHash, row.offset, 7);
      else
        writer = f.store->createAssetWriterSync(a.publicHash, row.offset);
      EXPECT_EQ(row.error, nullptr) << row.name;
      EXPECT_EQ(writer->connectionId(), row.async ? 7u : 0u);
    }
    catch (const std::runtime_error& e)
    {
      ASSERT_NE(row.error, nullptr) << row.name << ": " << e.what();
      EXPECT_STREQ(e.what(), row.error) << row.name;
    }
  }
  EXPECT_THROW(f.store->createAssetWriterSync(QByteArray(32, 'n'), 0), std::runtime_error);

  auto restart = f.store->createAssetWriterSync(a.publicHash, 0);
  EXPECT_EQ(QFileInfo(item->filePath).size(), 0);
  EXPECT_EQ(item->receivedSize, 0u);
  EXPECT_TRUE(log.contains(QStringLiteral("Peer restarted transfer of asset %1 from scratch (local state: 1500 of "
                                          "4000 bytes), accepting")
                             .arg(QString::fromLatin1(shortHexHash(a.publicHash)))));
  ASSERT_TRUE(restart->write(a.bytes));
  EXPECT_TRUE(item->verified);
}

// An asynchronous writer re-hashes what is on disk before it continues; a
// file shorter than the received size fails with "Unexpected EOF"; one chunk
// and then silence fails with "Operation timed out".
TEST(AssetStore, AsyncWriter)
{
  AssetStoreFixture f;
  const Content a(assetStoragePattern(300000));
  const auto item = f.store->createOrFindItem({}, a.publicHash, 300000, QString());
  {
    auto first = f.store->createAssetWriterSync(a.publicHash, 0);
    ASSERT_TRUE(first->write(a.bytes.left(1000)));
  }
  auto writer = f.store->createAssetWriterAsync(a.publicHash, 1000, 3);
  for (qsizetype at = 1000; at < a.bytes.size(); at += 70000)
    writer->addChunk(a.bytes.mid(at, 70000));
  EXPECT_EQ(writer->queuedOffset(), 300000u);
  EXPECT_NO_THROW(await(writer->future()));
  EXPECT_TRUE(item->verified);
  EXPECT_EQ(b3sum(item->filePath), a.privateHash.toHex());
  writer.reset();

  const Content b(assetStoragePattern(2000));
  const auto short_ = f.store->createOrFindItem({}, b.publicHash, 2000, QString());
  {
    auto first = f.store->createAssetWriterSync(b.publicHash, 0);
    ASSERT_TRUE(first->write(b.bytes.left(1000)));
  }
  ASSERT_TRUE(QFile::resize(short_->filePath, 900));
  auto eof = f.store->createAssetWriterSync(b.publicHash, 1000);
  EXPECT_FALSE(eof->write(b.bytes.mid(1000)));
  auto result = eof->future();
  EXPECT_STREQ(result.result().exception().what().c_str(), "Unexpected EOF");
  eof.reset();

  const double timeout = AssetWriterAsync::inactivityTimeout();
  AssetWriterAsync::setInactivityTimeout(0.2);
  const Content c(assetStoragePattern(5000));
  f.store->createOrFindItem({}, c.publicHash, 5000, QString());
  auto stalled = f.store->createAssetWriterAsync(c.publicHash, 0, 1);
  AssetWriterAsync::setInactivityTimeout(timeout);
  stalled->addChunk(c.bytes.left(100));
  try
  {
    await(stalled->future());
    ADD_FAILURE() << "a stalled transfer completed";
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_STREQ(e.what(), "Operation timed out");
  }
}

// Imports: a file is copied or moved (the copy standing in when the rename
// fails as across file systems), content already complete is not written
// again, a store file under the root is taken as it is.
TEST(AssetStore, ImportFile)
{
  AssetStoreFixture f;
  const Content a(assetStoragePattern(200000));
  const QString source = assetStorageWriteFile(f.scratch(QStringLiteral("photo.png")), a.bytes);
  const auto copied = await(f.store->importFile(source, QString(), AssetStorage::ImportCopy));
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->originalFilename, QStringLiteral("photo.png"));
  EXPECT_TRUE(copied->filePath.endsWith(QStringLiteral(".png")));
  EXPECT_TRUE(copied->verified);
  EXPECT_TRUE(QFileInfo::exists(source));
  EXPECT_EQ(b3sum(copied->filePath), a.privateHash.toHex());

  // Already complete: a move only removes the source.
  EXPECT_EQ(await(f.store->importFile(source, QString(), AssetStorage::ImportMove)), copied);
  EXPECT_FALSE(QFileInfo::exists(source));

  // A store file under the root stays where it is, whatever the flags.
  EXPECT_EQ(await(f.store->importFile(copied->filePath, QString(), AssetStorage::ImportMove)), copied);
  EXPECT_TRUE(QFileInfo::exists(copied->filePath));
  const QString stray = f.writeStoreFile(QStringLiteral("00/") + QString(64, QLatin1Char('0')), "stray");
  EXPECT_THROW(await(f.store->importFile(stray, QString(), AssetStorage::ImportMove)), std::runtime_error);

  // The rename fails (another file system): the file is copied, then the
  // source removed.
  const Content b(assetStoragePattern(100001));
  const QString moved = assetStorageWriteFile(f.scratch(QStringLiteral("clip")), b.bytes);
  AssetWriterFile::setRenameFailsForTesting(true);
  const auto item = await(f.store->importFile(moved, QStringLiteral(""), AssetStorage::ImportMove));
  AssetWriterFile::setRenameFailsForTesting(false);
  ASSERT_TRUE(item);
  EXPECT_FALSE(QFileInfo::exists(moved));
  EXPECT_TRUE(item->verified);
  EXPECT_EQ(QFileInfo(item->filePath).fileName(), assetStorageHex(b.publicHash));
  EXPECT_EQ(b3sum(item->filePath), b.privateHash.toHex());

  const auto data = await(f.store->importData(QByteArray("some bytes"), QStringLiteral("n.txt")));
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->verified);
  EXPECT_EQ(assetStorageReadFile(data->filePath), QByteArray("some bytes"));
}

// An opened file is imported from its descriptor alone: the name it was
// opened under, replaced by other content after the open, is never read,
// and the name is left to the caller. Complete content is not copied again.
TEST(AssetStore, ImportOpenFileReadsOnlyTheDescriptor)
{
  AssetStoreFixture f;
  const Content original(assetStoragePattern(150001));
  const Content swapped(assetStoragePattern(90001));
  const QString source = assetStorageWriteFile(f.scratch(QStringLiteral("upload")), original.bytes);
  auto opened = std::make_shared<QFile>(source);
  ASSERT_TRUE(opened->open(QIODevice::ReadOnly));
  // The name now holds other bytes; the open file is the first one still.
  ASSERT_TRUE(QFile::remove(source));
  assetStorageWriteFile(source, swapped.bytes);

  const auto item = await(f.store->importOpenFile(opened, QStringLiteral("upload")));
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->verified);
  EXPECT_EQ(item->originalFilename, QStringLiteral("upload"));
  EXPECT_EQ(QFileInfo(item->filePath).fileName(), assetStorageHex(original.publicHash));
  EXPECT_EQ(b3sum(item->filePath), original.privateHash.toHex());
  EXPECT_FALSE(f.store->item(swapped.publicHash));
  EXPECT_EQ(assetStorageReadFile(source), swapped.bytes);

  // Imported again: the item as it is, nothing written.
  auto again = std::make_shared<QFile>(item->filePath);
  ASSERT_TRUE(again->open(QIODevice::ReadOnly));
  EXPECT_EQ(await(f.store->importOpenFile(again, QStringLiteral("other"))), item);

  // A file that is not open is refused.
  EXPECT_THROW(await(f.store->importOpenFile(std::make_shared<QFile>(source), QString())), std::runtime_error);
}

// Deleting: an asset held elsewhere stays (and leaves the set), a free one
// goes with its file and row, an unknown hash stays in the set.
TEST(AssetStore, DeleteAssets)
{
  AssetStoreFixture f;
  const Content held("held"), free_("free");
  const auto kept = await(f.store->importData(held.bytes, QString()));
  await(f.store->importData(free_.bytes, QString()));
  const QString freePath = f.store->item(free_.publicHash)->filePath;
  // The writer lets go of its item once its task has ended, and the import's
  // future a moment after it completed: until then the item is in use.
  ASSERT_TRUE(TestSupport::waitUntil([&] { return f.store->item(free_.publicHash)->writer.expired(); }));
  ASSERT_TRUE(TestSupport::waitUntil([&] { return f.store->item(free_.publicHash).use_count() == 2; }));
  const QByteArray unknown(32, 'u');
  QSet<QByteArray> hashes{held.publicHash, free_.publicHash, unknown};
  f.store->deleteAssets(hashes);
  EXPECT_EQ(hashes, (QSet<QByteArray>{free_.publicHash, unknown}));
  EXPECT_TRUE(f.store->item(held.publicHash));
  EXPECT_FALSE(f.store->item(free_.publicHash));
  ASSERT_TRUE(TestSupport::waitUntil([&] { return !QFileInfo::exists(freePath); }));
  EXPECT_TRUE(QFileInfo::exists(kept->filePath));
  f.settle();
  EXPECT_EQ(f.rows(QStringLiteral("SELECT public_hash FROM asset_files")),
            QStringList{assetStorageHex(held.publicHash)});
  EXPECT_EQ(f.store->totalReceivedSize(), 4);

  // `deleteFiles` takes store names only, and nothing for a relative path.
  const QString other = f.writeStoreFile(QStringLiteral("ab/notes.txt"), "x");
  AssetStorage::deleteFiles(QStringLiteral("relative"));
  AssetStorage::deleteFiles(QString());
  EXPECT_TRUE(QFileInfo::exists(kept->filePath));
  AssetStorage::deleteFiles(f.assetDir());
  EXPECT_FALSE(QFileInfo::exists(kept->filePath));
  EXPECT_TRUE(QFileInfo::exists(other));
}

// An asset deleted and at once stored again keeps the file of its new item:
// the deletion removes its file later, on the I/O pool, and must leave a
// path that an item owns again. Each round deletes the asset and imports the
// same bytes; the removal runs at once, or waits behind a busy I/O pool until
// the new file is verified.
TEST(AssetStore, DeletedAndStoredAgainKeepsItsFile)
{
  AssetStoreFixture f;
  const Content content(assetStoragePattern(4096));
  const auto released = [&] {
    const auto item = f.store->item(content.publicHash);
    return item && item->verified && item->writer.expired() && item.use_count() == 2;
  };
  ASSERT_TRUE(await(f.store->importData(content.bytes, QStringLiteral("page.png"))));
  struct Mode
  {
    const char* name;
    bool holdIoPool;
  };
  const Mode modes[] = {{"removal at once", false}, {"removal behind a busy I/O pool", true}};
  for (const Mode& mode : modes)
  {
    for (int round = 0; round < 50; ++round)
    {
      SCOPED_TRACE(testing::Message() << mode.name << ", round " << round);
      ASSERT_TRUE(TestSupport::waitUntil(released));
      const QString path = f.store->item(content.publicHash)->filePath;
      std::optional<IoPoolHold> hold;
      if (mode.holdIoPool)
      {
        hold.emplace();
        ASSERT_TRUE(hold->held());
      }
      QSet<QByteArray> hashes{content.publicHash};
      f.store->deleteAssets(hashes);
      ASSERT_EQ(hashes, QSet<QByteArray>{content.publicHash});
      const auto again = await(f.store->importData(content.bytes, QStringLiteral("page.png")));
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->verified);
      EXPECT_EQ(again->filePath, path);
      hold.reset();
      ASSERT_TRUE(drainIoPool());
      EXPECT_EQ(assetStorageReadFile(path), content.bytes);
    }
  }
  f.settle();
  EXPECT_EQ(f.rows(QStringLiteral("SELECT public_hash, verified FROM asset_files")),
            QStringList{assetStorageHex(content.publicHash) + QStringLiteral("|1")});
  EXPECT_EQ(f.store->totalReceivedSize(), 4096);
}

// A delete and a new store of the same content on two threads at once: the
// row of the asset follows the item, whichever came first. The store side
// announces the asset (its item and row, as an upload does before its bytes
// arrive). Each round starts both threads together, lets the store start the
// moment the delete has taken the item out, or holds the delete right after
// it took the item out until the store has announced it again. After the
// round the row exists exactly when the item does, a restart finds the asset
// exactly then, and storing the bytes reads them back, verified, also after
// a last restart.
TEST(AssetStore, DeleteAndStoreRacingKeepTheRowWithTheItem)
{
  enum class Start
  {
    Together,
    OnceTheDeleteBegan,
    WhileTheDeleteIsHeld,
  };
  struct Round
  {
    const char* name;
    Start start;
  };
  const Round rounds[] = {{"both at once", Start::Together},
                          {"store once the delete began", Start::OnceTheDeleteBegan},
                          {"store while the delete is held", Start::WhileTheDeleteIsHeld}};
  struct Mode
  {
    const char* name;
    bool postgres;
  };
  const Mode modes[] = {{"file mode (SQLite)", false}, {"PostgreSQL", true}};
  for (const Mode& mode : modes)
  {
    SCOPED_TRACE(mode.name);
    ModeStore s(mode.postgres);
    const Content content(assetStoragePattern(4096));
    const auto released = [&] {
      const auto item = s.store->item(content.publicHash);
      return item && item->verified && item->writer.expired() && item.use_count() == 2;
    };
    ASSERT_TRUE(await(s.store->importData(content.bytes, QStringLiteral("page.png"))));
    for (int n = 0; n < 180; ++n)
    {
      const Round& round = rounds[n % 3];
      SCOPED_TRACE(testing::Message() << round.name << ", round " << n);
      ASSERT_TRUE(TestSupport::waitUntil(released));
      std::binary_semaphore deleteHeld(0);
      std::binary_semaphore stored(0);
      if (round.start == Start::WhileTheDeleteIsHeld)
        s.store->setAfterRemovalHookForTesting([&] {
          deleteHeld.release();
          EXPECT_TRUE(stored.try_acquire_for(std::chrono::seconds(10)));
        });
      std::latch start(2);
      std::thread deleter([&] {
        start.arrive_and_wait();
        QSet<QByteArray> hashes{content.publicHash};
        s.store->deleteAssets(hashes);
      });
      std::thread storer([&] {
        start.arrive_and_wait();
        const bool waited =
          round.start != Start::WhileTheDeleteIsHeld || deleteHeld.try_acquire_for(std::chrono::seconds(10));
        EXPECT_TRUE(waited);
        // The delete takes the item's bytes off the total as it takes the
        // item out of the map.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (round.start == Start::OnceTheDeleteBegan && s.store->totalReceivedSize() != 0 &&
               std::chrono::steady_clock::now() < deadline)
        {
        }
        (void)s.store->createOrFindItem(content.privateHash, content.publicHash, 4096, QStringLiteral("page.png"));
        stored.release();
      });
      deleter.join();
      storer.join();
      s.store->setAfterRemovalHookForTesting({});
      s.settle();
      const bool held = s.store->item(content.publicHash) != nullptr;
      // A store that announced the asset after the item left the map keeps it.
      EXPECT_TRUE(held || round.start != Start::WhileTheDeleteIsHeld);
      EXPECT_EQ(s.rowsOf(content.publicHash).size(), held ? 1 : 0) << "item " << (held ? "kept" : "deleted");
      s.reopen();
      EXPECT_EQ(s.store->item(content.publicHash) != nullptr, held);

      const auto again = await(s.store->importData(content.bytes, QStringLiteral("page.png")));
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->verified);
      const QString path = again->filePath;
      s.settle();
      EXPECT_EQ(s.rowsOf(content.publicHash), QStringList{QStringLiteral("1")});
      ASSERT_TRUE(drainIoPool());
      EXPECT_EQ(assetStorageReadFile(path), content.bytes);
    }
    s.reopen();
    const auto stored = s.store->item(content.publicHash);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->verified);
    EXPECT_EQ(assetStorageReadFile(stored->filePath), content.bytes);
    EXPECT_EQ(s.store->totalReceivedSize(), 4096);
  }
}
