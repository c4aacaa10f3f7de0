// AssetStartupTest.cpp - the store's start-up pass over rows and files that
// disagree: duplicates, adoption, quarantine, vanished and partial files, a
// failing SELECT, and a restart that reads no verified content.
#include "support/AssetStoreTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <functional>

using namespace Tandel;
using namespace TandelTest;
using TestSupport::LogCapture;

namespace
{
  // The content most cases are built on: 3000 bytes of 'p' and the 5 of "photo", 3005 in all. The
  // local static is built once, on first use, and C++ makes that safe when the database thread and
  // the test thread both call this.
  const Content& photo()
  {
    static const Content content(QByteArray(3000, 'p') + "photo");
    return content;
  }

  // Lower-case digits, as toHex gives them; the table's hash columns and the store's file names
  // both use this form.
  QString hexOf(const QByteArray& hash) { return QString::fromLatin1(hash.toHex()); }

  // Path relative to the store's folder: a hash that starts with 7f gives "7f/7f...", then the
  // suffix, which must bring its own dot.
  QString storeName(const QByteArray& hash, const QString& suffix = QString())
  {
    const QString hex = hexOf(hash);
    return hex.left(2) + QLatin1Char('/') + hex + suffix;
  }

  // Size and verified flag are passed apart from the content, so that a case can write a row the
  // disk contradicts. A failed ASSERT leaves only this function; the calling case carries on.
  void insertRow(SqlConnection& sql, const Content& content, qint64 size, bool verified, const QString& name)
  {
    QSqlQuery query(sql.db());
    query.prepare(QStringLiteral("INSERT INTO asset_files (public_hash, private_hash, size, original_filename, "
                                 "verified, created) VALUES (?, ?, ?, ?, ?, '2026-01-01 00:00:00')"));
    // The placeholders are positional, so the binds must keep the column order of the INSERT. A
    // null `name` is stored as NULL.
    query.addBindValue(hexOf(content.publicHash));
    query.addBindValue(hexOf(content.privateHash));
    query.addBindValue(size);
    query.addBindValue(name);
    query.addBindValue(verified);
    ASSERT_TRUE(query.exec());
  }

  // Bare file names, without their folder, in whatever order the directory gives them; a case that
  // expects several would have to sort. An absent folder gives an empty list.
  QStringList quarantined(const AssetStoreFixture& f)
  {
    QStringList names;
    QDirIterator it(QDir(f.assetDir()).filePath(QStringLiteral("quarantine")), QDir::Files);
    while (it.hasNext())
    {
      it.next();
      names << it.fileName();
    }
    return names;
  }

  // One row of the test table: `before` sets up the disagreement, `check` runs on the test's
  // thread once the store has settled.
  struct Case
  {
    const char* name;
    /// Rows and files before the store starts (on the database thread).
    std::function<void(AssetStoreFixture&, SqlConnection&)> before;
    /// What the pass left.
    std::function<void(AssetStoreFixture&, const LogCapture&)> check;
  };

  // GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
  // without it a failure would print the struct's raw bytes.
  void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
} // namespace

class AssetStartup : public testing::TestWithParam<Case>
{};

// One case of the pass: the state the store starts from and what it makes of it.
TEST_P(AssetStartup, Reconciles)
{
  // Made before the fixture, because the messages the cases look for are already logged while the
  // store starts.
  LogCapture log;
  AssetStoreFixture f([this](AssetStoreFixture& fixture, SqlConnection& sql) { GetParam().before(fixture, sql); });
  f.settle();
  GetParam().check(f, log);
}

static const Case cases[] = {
  {"duplicates of equal size: the suffixed one stays, hashed again",
   [](AssetStoreFixture& f, SqlConnection& sql) {
     insertRow(sql, photo(), photo().bytes.size(), true, QStringLiteral("photo.png"));
     f.writeStoreFile(storeName(photo().publicHash), photo().bytes);
     f.writeStoreFile(storeName(photo().publicHash, QStringLiteral(".png")), photo().bytes);
   },
   [](AssetStoreFixture& f, const LogCapture& log) {
     const auto item = f.store->item(photo().publicHash);
     ASSERT_TRUE(item);
     EXPECT_EQ(item->filePath, f.assetDir() + QLatin1Char('/') + storeName(photo().publicHash, ".png"));
     EXPECT_FALSE(QFileInfo::exists(f.assetDir() + QLatin1Char('/') + storeName(photo().publicHash)));
     EXPECT_TRUE(item->verified);
     EXPECT_TRUE(log.contains(QStringLiteral("Found duplicate asset files")));
     // The row was verified from the start, so the flag alone proves nothing; this message shows
     // that the file was hashed again.
     EXPECT_TRUE(
       log.contains(QStringLiteral("Verified asset ") + QString::fromLatin1(shortHexHash(photo().publicHash))));
   }},
  {"duplicates of unequal size: the larger stays",
   [](AssetStoreFixture& f, SqlConnection& sql) {
     insertRow(sql, photo(), photo().bytes.size(), false, QStringLiteral("photo.png"));
     // The smaller file has the suffix here, so size must outweigh the suffix: 2000 bytes win over
     // 10. Both are short of 3005, so the item stays unverified.
     f.writeStoreFile(storeName(photo().publicHash, QStringLiteral(".png")), photo().bytes.left(10));
     f.writeStoreFile(storeName(photo().publicHash), photo().bytes.left(2000));
   },
   [](AssetStoreFixture& f, const LogCapture&) {
     const auto item = f.store->item(photo().publicHash);
     EXPECT_EQ(item->filePath, f.assetDir() + QLatin1Char('/') + storeName(photo().publicHash));
     EXPECT_EQ(item->receivedSize, 2000u);
     EXPECT_FALSE(item->verified);
     EXPECT_FALSE(QFileInfo::exists(f.assetDir() + QLatin1Char('/') + storeName(photo().publicHash, ".png")));
   }},
  {"a file without a row whose content is its name is adopted",
   [](AssetStoreFixture& f, SqlConnection&) { f.writeStoreFile(storeName(photo().publicHash, ".jpg"), photo().bytes); },
   [](AssetStoreFixture& f, const LogCapture&) {
     const auto item = f.store->item(photo().publicHash);
     ASSERT_TRUE(item);
     EXPECT_TRUE(item->verified);
     EXPECT_EQ(item->privateHash, photo().privateHash);
     // The coalesce turns a NULL name into an empty field, hence the two bars together in
     // "|3005||1": the .jpg on disk is not taken for an original file name.
     EXPECT_EQ(f.rows(QStringLiteral("SELECT public_hash, size, coalesce(original_filename, ''), verified FROM "
                                     "asset_files")),
               QStringList{hexOf(photo().publicHash) + QStringLiteral("|3005||1")});
     EXPECT_EQ(f.store->totalReceivedSize(), 3005);
   }},
  {"a file without a row whose content contradicts its name goes to the quarantine, logged",
   [](AssetStoreFixture& f, SqlConnection&) { f.writeStoreFile(storeName(photo().publicHash), "not the photo"); },
   [](AssetStoreFixture& f, const LogCapture& log) {
     EXPECT_FALSE(f.store->item(photo().publicHash));
     EXPECT_EQ(quarantined(f), QStringList{hexOf(photo().publicHash)});
     EXPECT_TRUE(log.contains(QStringLiteral("its content does not match its name")));
     EXPECT_TRUE(f.rows(QStringLiteral("SELECT * FROM asset_files")).isEmpty());
     // The store never walks the quarantine: a restart leaves it alone.
     f.reopen();
     EXPECT_FALSE(f.store->item(photo().publicHash));
     EXPECT_EQ(quarantined(f), QStringList{hexOf(photo().publicHash)});
   }},
  {"a flipped byte in a complete unverified file: quarantined, and a new upload succeeds",
   [](AssetStoreFixture& f, SqlConnection& sql) {
     insertRow(sql, photo(), photo().bytes.size(), false, QStringLiteral("photo.png"));
     QByteArray flipped = photo().bytes;
     // Byte 100 lies among the 'p's: 0x70 ^ 0x40 is 0x30, a '0'. The length stays 3005, so only
     // hashing can reveal the change.
     flipped[100] = char(flipped[100] ^ 0x40);
     f.writeStoreFile(storeName(photo().publicHash, ".png"), flipped);
   },
   [](AssetStoreFixture& f, const LogCapture& log) {
     const auto item = f.store->item(photo().publicHash);
     ASSERT_TRUE(item);
     EXPECT_FALSE(item->verified);
     // The row outlives its file, so the item remains with nothing received, and the upload below
     // can start at offset 0.
     EXPECT_EQ(item->receivedSize, 0u);
     EXPECT_FALSE(QFileInfo::exists(item->filePath));
     EXPECT_EQ(quarantined(f), QStringList{hexOf(photo().publicHash) + ".png"});
     EXPECT_TRUE(log.contains(QStringLiteral("its content does not match its hash")));
     auto writer = f.store->createAssetWriterSync(photo().publicHash, 0);
     ASSERT_TRUE(writer->write(photo().bytes));
     // `item` was fetched before the upload, so this also checks that the writer updates the
     // shared item in place.
     EXPECT_TRUE(item->verified);
     EXPECT_EQ(b3sum(item->filePath), photo().privateHash.toHex());
   }},
  {"a verified row whose file vanished: unverified in memory and table, one warning",
   [](AssetStoreFixture&, SqlConnection& sql) {
     insertRow(sql, photo(), photo().bytes.size(), true, QStringLiteral("photo.png"));
     // A second vanished file, so that the single warning has to count 2 rather than appear once
     // per row.
     insertRow(sql, Content("other"), 5, true, QString());
   },
   [](AssetStoreFixture& f, const LogCapture& log) {
     const auto item = f.store->item(photo().publicHash);
     // With no file on disk, the path's suffix comes from the row's "photo.png".
     EXPECT_EQ(item->filePath, f.assetDir() + QLatin1Char('/') + storeName(photo().publicHash, ".png"));
     EXPECT_EQ(item->receivedSize, 0u);
     EXPECT_FALSE(item->verified);
     EXPECT_EQ(f.rows(QStringLiteral("SELECT verified FROM asset_files")),
               (QStringList{QStringLiteral("0"), QStringLiteral("0")}));
     EXPECT_TRUE(log.contains(QStringLiteral("AssetStorage::handleMissingFiles # 2 asset file(s) recorded as verified "
                                             "are missing on disk; marking them unverified in the DB")));
   }},
  {"a partial file continues at its size; names that are not the store's stay",
   [](AssetStoreFixture& f, SqlConnection& sql) {
     insertRow(sql, photo(), photo().bytes.size(), false, QString());
     f.writeStoreFile(storeName(photo().publicHash), photo().bytes.left(400));
     f.writeStoreFile(QStringLiteral("ab/notes.txt"), "keep");
     // The right digits in upper case: the store writes lower case, so this name is not one of its
     // own.
     f.writeStoreFile(QStringLiteral("ab/") + hexOf(photo().publicHash).toUpper(), "keep");
   },
   [](AssetStoreFixture& f, const LogCapture&) {
     const auto item = f.store->item(photo().publicHash);
     EXPECT_EQ(item->receivedSize, 400u);
     EXPECT_FALSE(item->verified);
     EXPECT_TRUE(QFileInfo::exists(f.assetDir() + QStringLiteral("/ab/notes.txt")));
     EXPECT_TRUE(QFileInfo::exists(f.assetDir() + QStringLiteral("/ab/") + hexOf(photo().publicHash).toUpper()));
     // The first and last of the two-digit folders must both exist after the pass.
     EXPECT_TRUE(QFileInfo(f.assetDir() + QStringLiteral("/ff")).isDir());
     EXPECT_TRUE(QFileInfo(f.assetDir() + QStringLiteral("/00")).isDir());
     auto writer = f.store->createAssetWriterSync(photo().publicHash, 400);
     // The remaining 2605 bytes complete the 3005. The hash covers the whole file, so verification
     // also proves that the 400 bytes already on disk were kept.
     ASSERT_TRUE(writer->write(photo().bytes.mid(400)));
     EXPECT_TRUE(item->verified);
   }},
  {"the SELECT fails: the store is ready, empty",
   [](AssetStoreFixture& f, SqlConnection& sql) {
     // With a readable table this file would be adopted, as in the case above; an empty store
     // therefore shows that the failed SELECT stopped that too.
     f.writeStoreFile(storeName(photo().publicHash), photo().bytes);
     QSqlQuery query(sql.db());
     ASSERT_TRUE(query.exec(QStringLiteral("DROP TABLE asset_files")));
   },
   [](AssetStoreFixture& f, const LogCapture& log) {
     EXPECT_FALSE(f.store->item(photo().publicHash));
     EXPECT_TRUE(f.store->items().isEmpty());
     EXPECT_TRUE(log.contains(QStringLiteral("SQL query failed")));
   }},
  {"a restart over a consistent store reads no verified content",
   [](AssetStoreFixture& f, SqlConnection& sql) {
     insertRow(sql, photo(), photo().bytes.size(), true, QStringLiteral("photo.png"));
     // Not the content: only reading it would tell.
     f.writeStoreFile(storeName(photo().publicHash, ".png"), QByteArray(photo().bytes.size(), 'z'));
   },
   [](AssetStoreFixture& f, const LogCapture& log) {
     const auto item = f.store->item(photo().publicHash);
     EXPECT_TRUE(item->verified);
     // The size on disk matches the row, so the pass has no reason to doubt the file.
     EXPECT_EQ(item->receivedSize, uint64_t(photo().bytes.size()));
     EXPECT_FALSE(log.contains(QStringLiteral("Verified asset")));
     EXPECT_TRUE(quarantined(f).isEmpty());
   }},
};

// Without a name generator the tests are numbered from 0 in table order; the readable name comes
// from PrintTo.
INSTANTIATE_TEST_SUITE_P(Cases, AssetStartup, testing::ValuesIn(cases));

// During the pass `items` answers at once; `item` waits for its end.
TEST(AssetStartupWait, ItemWaitsItemsDoNot)
{
  Async::Promise<bool> gate;
  auto opened = gate.getFuture();
  AssetStoreFixture f;
  // Hold the database thread, so that the pass cannot read the table yet.
  f.sql->add([opened = std::move(opened)]() mutable { (void)std::move(opened).get(std::chrono::seconds(60)); });
  auto store = AssetStorage::create(f.assetDir(), f.sql);
  // The gate is still closed here, so an answer that waited for the pass would be held up by the
  // blocked database thread.
  EXPECT_TRUE(store->items().isEmpty());
  EXPECT_TRUE(store->allPublicHashes().isEmpty());
  // Must come before item(), which would otherwise wait for a pass stuck behind the gate until the
  // 60 seconds run out.
  gate.setValue(true);
  EXPECT_FALSE(store->item(photo().publicHash));
  // Checked after item() has returned, when the pass is known to be over.
  EXPECT_TRUE(QFileInfo(f.assetDir() + QStringLiteral("/7f")).isDir());
}
