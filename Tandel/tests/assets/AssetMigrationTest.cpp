// AssetMigrationTest.cpp - the asset hash migration on JSON storage (SQLite)
// and on PostgreSQL: files under their new names, rows, rewritten
// references, two old files of equal content, and a failing run that leaves
// every old file and reference for the next run.
#include "support/AssetStoreTestSupport.hpp"
#include "support/SqlRowsTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/assets/AssetMigration.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/sql/EngineMigrations.hpp>
#include <Tandel/sql/PsqlConnection.hpp>
#include <Tandel/sql/SqliteConnection.hpp>

#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // Runs the asset hash migration over an old store twice per test, first against an obstacle that
  // makes it fail and then without it, on SQLite with JSON documents and on PostgreSQL. The
  // helpers write files under old SHA-512 names, encode and decode the asset references held in
  // canvas nodes, and work out the new path from the public hash. Both tests keep one order: build
  // the old state, let a run fail, check that nothing moved, remove the obstacle, run again, then
  // check files, rows and references. The temporary directory and the database carry the state
  // from run to run, while each run opens its own connection.
  constexpr uint32_t AssetType = 51;

  QString sha512(const QByteArray& bytes)
  {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
  }

  QString write(const QString& path, const QByteArray& bytes)
  {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // EXPECT rather than ASSERT, because an ASSERT can only be used in a function that returns
    // void. The file closes on return, so its bytes are on disk before a migration looks for them.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
  }

  QByteArray read(const QString& path)
  {
    QFile file(path);
    // A file that can't be opened reads as empty, just like one without content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // Builds the form in which a node attribute holds an asset reference: the text is serialized
  // into a bundle, and the bundle's packet is written in Base64.
  QString encodeAsset(const QString& text)
  {
    const Wendrel::TypeRegistry registry;
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    registry.createVariantSerializer(AssetType)(writer, text);
    return QString::fromLatin1(bundle.packet().toBase64());
  }

  // The reverse of encodeAsset; both must use the same type id, or the bytes would be read as
  // another type.
  QString decodeAsset(const QString& value)
  {
    const Wendrel::TypeRegistry registry;
    const QByteArray bytes = QByteArray::fromBase64(value.toLatin1());
    Wendrel::BundleReaderCore reader(bytes);
    return registry.createVariantDeserializer(AssetType)(reader).toString();
  }

  /// Old store files: "photo" once, "clip" twice (equal content, so equal
  /// old hashes, under two names).
  struct OldStore
  {
    // The numbers before the dash (12, 3 and 4) differ from the real sizes, 13 and 70000 bytes, so
    // a row with the right size can't have taken it from the file name.
    explicit OldStore(const QString& root) : photo("photo content"), clip(QByteArray(70000, 'c'))
    {
      photoOld = write(root + QStringLiteral("/a/12-") + sha512(photo.bytes) + ".png", photo.bytes);
      clipOld = write(root + QStringLiteral("/b/3-") + sha512(clip.bytes), clip.bytes);
      clipTwin = write(root + QStringLiteral("/c/4-") + sha512(clip.bytes) + ".mp4", clip.bytes);
      // Differs from photoOld only in the letter case of the hash, so the two are separate files
      // only where the file system tells case apart.
      untouched = write(root + QStringLiteral("/a/12-") + sha512(photo.bytes).toUpper() + ".png", "upper");
    }
    Content photo;
    Content clip;
    QString photoOld, clipOld, clipTwin, untouched;
  };

  // Gives two nodes of different types the same reference, so the test can tell that the type
  // decides whether it is rewritten.
  QString nodesJson(const QString& photoHash)
  {
    // The leading number and the suffix differ from those of the photo's file ("12-" and ".png"),
    // so only the hash can link the two.
    const QString value = encodeAsset(QStringLiteral("3-") + photoHash + QStringLiteral(".jpg"));
    QJsonArray nodes;
    for (const char* type : {"tessary_image_asset", "tessary_note"})
    {
      QJsonObject attribute{{QStringLiteral("name"), QStringLiteral("source")}, {QStringLiteral("value"), value}};
      nodes.append(QJsonObject{{QStringLiteral("type"), QLatin1String(type)},
                               {QStringLiteral("attributes"), QJsonArray{attribute}}});
    }
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("nodes"), nodes}}).toJson());
  }

  // Node 0 is the image and node 1 the note, in the order nodesJson adds them.
  QString sourceOf(const QByteArray& json, int node)
  {
    const QJsonArray nodes = QJsonDocument::fromJson(json).object().value(QLatin1String("nodes")).toArray();
    const QJsonObject attribute =
      nodes.at(node).toObject().value(QLatin1String("attributes")).toArray().at(0).toObject();
    return decodeAsset(attribute.value(QLatin1String("value")).toString());
  }

  // The first two digits name the folder: a hash that starts with ab12 lies in root/ab under its
  // full 64 digits. The suffix, if given, includes its dot.
  QString storePath(const QString& root, const Content& content, const QString& suffix = QString())
  {
    const QString hex = QString::fromLatin1(content.publicHash.toHex());
    return root + QLatin1Char('/') + hex.left(2) + QLatin1Char('/') + hex + suffix;
  }
} // namespace

// JSON storage: every old file gets its new name and a verified row (the twin
// of equal content one row), the canvas references and preview follow, other
// node types and upper-case names are left; a run that fails at its end
// leaves all of it as it was, and the next run succeeds.
TEST(AssetMigration, JsonStorageAndARetry)
{
  QTemporaryDir dir;
  const QString assets = dir.filePath(QStringLiteral("assets"));
  const QString json = dir.filePath(QStringLiteral("json"));
  const OldStore old(assets);
  const QString doc = json + QStringLiteral("/documents/doc1");
  // The preview is listed by its bare hash, without number or suffix. The lookup for doc1 at the
  // end of the test depends on this entry.
  write(doc + QStringLiteral("/document-info.json"),
        QJsonDocument(
          QJsonObject{{QStringLiteral("type"), QStringLiteral("zorv-tessary")},
                      {QStringLiteral("id"), QStringLiteral("doc1")},
                      {QStringLiteral("auxiliary_assets"),
                       QJsonArray{QJsonObject{
                         {QStringLiteral("role"), QStringLiteral("preview")},
                         {QStringLiteral("asset"), QJsonObject{{QStringLiteral("hash"), sha512(old.photo.bytes)}}}}}}})
          .toJson());
  const QString nodesPath =
    write(doc + QStringLiteral("/document-nodes.json"), nodesJson(sha512(old.photo.bytes)).toUtf8());
  // Kept so that the file can be compared byte for byte after the failing run.
  const QByteArray nodesBefore = read(nodesPath);

  {
    // A view holding the table's name makes the last step, the rename, fail.
    SqliteConnection setup(dir.filePath(QStringLiteral("db.sqlite")));
    // Without migration lists this only opens the database. The view is stored in the file and so
    // is still there for the next connection.
    ASSERT_TRUE(setup.init(Settings(), {}));
    // A Qt database connection may be used only from the thread that created it, so the statement
    // is handed to the connection's SQL thread.
    EXPECT_TRUE(onSqlThread(
      setup, [&] { return QSqlQuery(setup.db()).exec(QStringLiteral("CREATE VIEW asset_files AS SELECT 1 AS x")); }));
  }
  {
    LogCapture log;
    SqliteConnection sql(dir.filePath(QStringLiteral("db.sqlite")));
    EXPECT_FALSE(sql.init(Settings(), {assetMigrationsSqlite(json, assets)}));
    for (const QString& path : {old.photoOld, old.clipOld, old.clipTwin, old.untouched})
      EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    // The old files being present isn't enough: copies left under the new names would also mean
    // that the run wasn't undone.
    EXPECT_FALSE(QFileInfo::exists(storePath(assets, old.photo)));
    EXPECT_FALSE(QFileInfo::exists(storePath(assets, old.clip)));
    EXPECT_EQ(read(nodesPath), nodesBefore);
  }

  // Before the second run the view goes; the first run was rolled back.
  {
    SqliteConnection cleanup(dir.filePath(QStringLiteral("db.sqlite")));
    ASSERT_TRUE(cleanup.init(Settings(), {}));
    EXPECT_TRUE(
      onSqlThread(cleanup, [&] { return QSqlQuery(cleanup.db()).exec(QStringLiteral("DROP VIEW asset_files")); }));
    // sqlite_master lists the tables and views of the database, so a count of 0 shows that the
    // failed run left no asset_files_new behind.
    EXPECT_EQ(rowsOf(cleanup, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'asset_files_new'")),
              QStringList{QStringLiteral("0")});
  }

  LogCapture log;
  SqliteConnection sql(dir.filePath(QStringLiteral("db.sqlite")));
  // The list is kept in a variable because the step that ran is asked for its recorded mapping
  // further down.
  const auto list = assetMigrationsSqlite(json, assets);
  ASSERT_TRUE(sql.init(Settings(), {list}));
  const auto step = std::dynamic_pointer_cast<AssetMigration>(list->migrations().front());
  ASSERT_TRUE(step);

  // Neither has a row of the old table, so neither keeps a suffix; the twin
  // of equal content found its name already taken by the other.
  const QString photoNew = storePath(assets, old.photo);
  // The name comes from the public hash, while the checksum of the content must equal the private
  // one.
  EXPECT_EQ(b3sum(photoNew), old.photo.privateHash.toHex());
  EXPECT_EQ(b3sum(storePath(assets, old.clip)), old.clip.privateHash.toHex());
  // The twin is gone as well, although no new file was made for it: its content is already stored
  // under the clip's name.
  for (const QString& path : {old.photoOld, old.clipOld, old.clipTwin})
    EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
  EXPECT_TRUE(QFileInfo::exists(old.untouched));
  // Three old files give two rows. Ordering by size puts the photo (13 bytes) before the clip
  // (70000), which makes the comparison independent of the order of insertion.
  EXPECT_EQ(rowsOf(sql, QStringLiteral("SELECT public_hash || '|' || private_hash || '|' || size || '|' || verified "
                                       "FROM asset_files ORDER BY size")),
            (QStringList{QString::fromLatin1(old.photo.publicHash.toHex() + '|' + old.photo.privateHash.toHex()) +
                           QStringLiteral("|13|1"),
                         QString::fromLatin1(old.clip.publicHash.toHex() + '|' + old.clip.privateHash.toHex()) +
                           QStringLiteral("|70000|1")}));
  EXPECT_EQ(rowsOf(sql, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'asset_files_migration'")),
            QStringList{QStringLiteral("0")});
  const QByteArray nodesAfter = read(nodesPath);
  // The hash replaces the whole text, including the "3-" in front and the ".jpg" behind.
  EXPECT_EQ(sourceOf(nodesAfter, 0), QString::fromLatin1(old.photo.publicHash.toHex()));
  EXPECT_EQ(sourceOf(nodesAfter, 1), QStringLiteral("3-") + sha512(old.photo.bytes) + QStringLiteral(".jpg"));
  // The step answers by document id with the new hash of that document's preview; an id it doesn't
  // know gives an empty result.
  EXPECT_EQ(step->mappedPublicHash("doc1"), old.photo.publicHash);
  EXPECT_TRUE(step->mappedPublicHash("doc2").isEmpty());
  // Counts old files, not rows: photo, clip and twin, without the upper-case name.
  EXPECT_TRUE(log.contains(QStringLiteral("Migrated 3 files")));

  // The store built on the result finds every asset verified without
  // reading it.
  const auto store = AssetStorage::create(assets, std::shared_ptr<SqlConnection>(&sql, [](SqlConnection*) {}));
  const auto photo = store->item(old.photo.publicHash);
  ASSERT_TRUE(photo);
  EXPECT_TRUE(photo->verified);
  EXPECT_EQ(photo->filePath, photoNew);
  // The log has been capturing since before the migration, so neither that run nor the lookup
  // verified an asset by reading it.
  EXPECT_FALSE(log.contains(QStringLiteral("Verified asset")));
}

// PostgreSQL: the canvas columns are rewritten to the 64-digit public hash;
// a failing update rolls the step back with every old file and value in
// place, and the next run succeeds.
TEST(AssetMigration, PostgresAndARetry)
{
  TestDatabase database;
  QTemporaryDir dir;
  const QString assets = dir.filePath(QStringLiteral("assets"));
  const OldStore old(assets);
  // The bare hash as the tables hold it, whereas old.photoOld is the path of the file.
  const QString photoOld = sha512(old.photo.bytes);
  {
    // The core steps up to 12, then the canvas tables by hand, one missing.
    PsqlConnection connection;
    auto upTo12 = coreServerMigrationsPsql(assets);
    // Cuts the list from its end until the steps at index 0 to 11 remain. The asset migration at
    // index 12 is then the first one left for the next run.
    while (upTo12->migrations().size() > 12)
      upTo12->migrations().removeLast();
    ASSERT_TRUE(connection.init(database.settings(), {upTo12}));
  }
  // Leaves out tessary_canvas_backgrounds, which is what makes the first run fail. The asset_files
  // row supplies a file name and a creation time that must outlive the migration, and "unrelated"
  // is a value without an old hash.
  for (const QString& sql :
       {QStringLiteral("CREATE TABLE tessary_assets (id text, source text)"),
        QStringLiteral("CREATE TABLE tessary_folder_items (id text, preview text)"),
        QStringLiteral("INSERT INTO tessary_assets VALUES ('a', '3-%1.jpg'), ('b', 'unrelated')").arg(photoOld),
        QStringLiteral("INSERT INTO asset_files (hash, original_filename, size, created) VALUES ('%1', 'beach.png', "
                       "13, '2020-02-02 10:00:00')")
          .arg(photoOld),
        QStringLiteral("INSERT INTO document_auxiliary_assets VALUES ('doc-7', '%1', 'preview')").arg(photoOld)})
    ASSERT_FALSE(database.exec(sql).startsWith(QStringLiteral("ERROR"))) << sql.toStdString();

  {
    LogCapture log;
    PsqlConnection connection;
    EXPECT_FALSE(connection.init(database.settings(), {coreServerMigrationsPsql(assets)}));
    // The log has to name the missing table, so a run that failed for some other reason doesn't
    // pass.
    EXPECT_TRUE(log.contains(QStringLiteral("tessary_canvas_backgrounds")));
  }
  for (const QString& path : {old.photoOld, old.clipOld, old.clipTwin})
    EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
  EXPECT_FALSE(QFileInfo::exists(storePath(assets, old.photo, ".png")));
  EXPECT_EQ(database.exec(QStringLiteral("SELECT source FROM tessary_assets WHERE id = 'a'")),
            QStringLiteral("3-%1.jpg").arg(photoOld));
  // The query names the old column hash, so it shows both that the row is still there and that the
  // table has its old form again.
  EXPECT_EQ(database.exec(QStringLiteral("SELECT count(*) FROM asset_files WHERE hash = '%1'").arg(photoOld)),
            QStringLiteral("1"));

  // An empty table is enough to remove the obstacle.
  ASSERT_FALSE(database.exec(QStringLiteral("CREATE TABLE tessary_canvas_backgrounds (id text, background_image text)"))
                 .startsWith(QStringLiteral("ERROR")));
  LogCapture log;
  PsqlConnection connection;
  const auto list = coreServerMigrationsPsql(assets);
  ASSERT_TRUE(connection.init(database.settings(), {list})) << log.texts().join(QLatin1Char('\n')).toStdString();
  const QString photoHex = QString::fromLatin1(old.photo.publicHash.toHex());
  EXPECT_EQ(database.exec(QStringLiteral("SELECT source FROM tessary_assets WHERE id = 'a'")), photoHex);
  EXPECT_EQ(database.exec(QStringLiteral("SELECT source FROM tessary_assets WHERE id = 'b'")),
            QStringLiteral("unrelated"));
  // The file name and creation time come from the old row, while verified is true for the migrated
  // file.
  EXPECT_EQ(
    database.exec(QStringLiteral("SELECT original_filename || ' ' || verified || ' ' || created FROM asset_files "
                                 "WHERE public_hash = '%1'")
                    .arg(photoHex)),
    QStringLiteral("beach.png true 2020-02-02 10:00:00"));
  // The photo's old row was carried over rather than added to, and clip and twin share one: two
  // rows in all.
  EXPECT_EQ(database.exec(QStringLiteral("SELECT count(*) FROM asset_files")), QStringLiteral("2"));
  // The photo keeps a suffix here because its old row names beach.png; in the SQLite test there
  // was no such row.
  EXPECT_EQ(b3sum(storePath(assets, old.photo, ".png")), old.photo.privateHash.toHex());
  for (const QString& path : {old.photoOld, old.clipOld, old.clipTwin})
    EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
  // Index 12 is the thirteenth step, the first one cut off above. The cast gives null for any
  // other kind of step, hence the assertion before its use.
  const auto step = std::dynamic_pointer_cast<AssetMigration>(list->migrations().at(12));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->mappedPublicHash("doc-7"), old.photo.publicHash);
}
