// AssetPreviewMigrationTest.cpp - a start over an older asset store: the
// folder tree's repairs give canvas entries the previews that the asset hash
// migration recorded, as lowercase hexadecimal public hashes, and the
// server's migration step is found among its lists until the start is over.
#include "support/AssetStoreTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/assets/AssetMigration.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/sql/EngineMigrations.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QtEndian>

#include <gtest/gtest.h>

#include <optional>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  QString assetPreviewMigrationSha512(const QByteArray& bytes)
  {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
  }

  void assetPreviewMigrationWriteFile(const QString& path, const QByteArray& bytes)
  {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
  }

  /// A stored text value: its UTF-8 length (32 bits, little-endian), the
  /// bytes, zero bytes up to a multiple of four; in Base64.
  QString textValue(const QString& text)
  {
    const QByteArray utf8 = text.toUtf8();
    QByteArray bytes(4, '\0');
    qToLittleEndian<quint32>(quint32(utf8.size()), bytes.data());
    bytes += utf8;
    bytes += QByteArray((4 - utf8.size() % 4) % 4, '\0');
    return QString::fromLatin1(bytes.toBase64());
  }

  QString assetPreviewMigrationIntValue(int value)
  {
    QByteArray bytes(4, '\0');
    qToLittleEndian<qint32>(value, bytes.data());
    return QString::fromLatin1(bytes.toBase64());
  }

  QJsonObject assetPreviewMigrationAttribute(const char* name, const QString& value)
  {
    return QJsonObject{{QStringLiteral("name"), QLatin1String(name)}, {QStringLiteral("value"), value}};
  }

  QJsonObject assetPreviewMigrationNode(const QString& id, const QString& parent, const char* type,
                                        const QJsonArray& attributes, const QString& name = QString())
  {
    return QJsonObject{{QStringLiteral("attributes"), attributes},
                       {QStringLiteral("id"), id},
                       {QStringLiteral("name"), name.isEmpty() ? id : name},
                       {QStringLiteral("parentId"), parent},
                       {QStringLiteral("type"), QLatin1String(type)}};
  }

  QString uid(const char* prefix, int n)
  {
    return QStringLiteral("%1-0000-4000-8000-%2").arg(QLatin1String(prefix)).arg(n, 12, 10, QLatin1Char('0'));
  }

  /// One stored document: its information record and its nodes.
  void writeDocument(const QString& root, const QString& id, const char* type, const QString& name,
                     const QJsonArray& nodes, const QString& rootId, const QJsonObject& extra = {})
  {
    QJsonObject info{{QStringLiteral("created"), QStringLiteral("2024-03-01T09:15:00Z")},
                     {QStringLiteral("id"), id},
                     {QStringLiteral("modified"), QStringLiteral("2024-03-02T10:00:30Z")},
                     {QStringLiteral("name"), name},
                     {QStringLiteral("size"), QStringLiteral("0")},
                     {QStringLiteral("state"), QStringLiteral("active_autosave")},
                     {QStringLiteral("type"), QLatin1String(type)},
                     {QStringLiteral("version"), QLatin1String(qstrcmp(type, "server-index") == 0 ? "1" : "0")}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
      info.insert(it.key(), it.value());
    assetPreviewMigrationWriteFile(root + QLatin1Char('/') + id + QStringLiteral("/document-info.json"),
                                   QJsonDocument(info).toJson());
    assetPreviewMigrationWriteFile(
      root + QLatin1Char('/') + id + QStringLiteral("/document-nodes.json"),
      QJsonDocument(QJsonObject{{QStringLiteral("nodes"), nodes}, {QStringLiteral("rootNodeId"), rootId}})
        .toJson(QJsonDocument::Compact));
  }

  /// The canvases of the store and what their entries' previews become.
  struct CanvasRow
  {
    const char* label;
    int number;
    /// The entry in the stored index: none (a detached canvas), or in the
    /// guest's folder "Projects", or in the password owner's folder.
    enum Entry
    {
      Detached,
      InProjects,
      InSecret
    } entry;
    /// The stored entry's "preview" text; empty optional for none.
    std::optional<QString> storedPreview;
    /// Whether the canvas lists a preview image of the older store.
    bool hasOldPreview;
    bool password;
    /// The expected "preview" afterwards: "new" for the migrated image's
    /// hexadecimal public hash, empty optional for no attribute.
    std::optional<QString> expected;
  };

  const CanvasRow canvasRows[] = {
    {"entry without preview", 1, CanvasRow::InProjects, std::nullopt, true, false, QStringLiteral("new")},
    {"entry with an empty preview", 2, CanvasRow::InProjects, QString(), true, false, QStringLiteral("new")},
    {"entry whose preview has a value", 3, CanvasRow::InProjects, QStringLiteral("cafe"), true, false,
     QStringLiteral("cafe")},
    {"detached canvas given an entry", 4, CanvasRow::Detached, std::nullopt, true, false, QStringLiteral("new")},
    {"live password-protected canvas", 5, CanvasRow::InSecret, std::nullopt, true, true, QStringLiteral("new")},
    {"canvas without an older preview", 6, CanvasRow::InProjects, std::nullopt, false, false, std::nullopt},
  };

  QString assetPreviewMigrationCanvasId(int n) { return uid("c0000000", n); }
  QByteArray imageOf(int n) { return "preview image of canvas " + QByteArray::number(n); }

  /// An index from before home folders with the rows' entries, the rows'
  /// canvases, and the older store's preview images (one file each).
  void writeOldStore(const QString& jsonRoot, const QString& assetDir)
  {
    const QString indexRoot = uid("1f000000", 0);
    const QString projects = uid("1a000000", 1);
    const QString secret = uid("1a000000", 2);
    QJsonArray indexNodes{
      assetPreviewMigrationNode(indexRoot, QString(), "server_index",
                                {assetPreviewMigrationAttribute("owner", assetPreviewMigrationIntValue(1))}),
      assetPreviewMigrationNode(projects, indexRoot, "server_index_folder",
                                {assetPreviewMigrationAttribute("folder-name", textValue(QStringLiteral("Projects"))),
                                 assetPreviewMigrationAttribute("owner", assetPreviewMigrationIntValue(100))}),
      assetPreviewMigrationNode(secret, indexRoot, "server_index_folder",
                                {assetPreviewMigrationAttribute("folder-name", textValue(QStringLiteral("Secret"))),
                                 assetPreviewMigrationAttribute("owner", assetPreviewMigrationIntValue(5))})};
    for (const CanvasRow& row : canvasRows)
    {
      const QString id = assetPreviewMigrationCanvasId(row.number);
      if (row.entry != CanvasRow::Detached)
      {
        QJsonArray attributes{assetPreviewMigrationAttribute("canvas-id", textValue(id)),
                              assetPreviewMigrationAttribute(
                                "owner", assetPreviewMigrationIntValue(row.entry == CanvasRow::InSecret ? 5 : 100))};
        if (row.storedPreview)
          attributes.append(assetPreviewMigrationAttribute("preview", textValue(*row.storedPreview)));
        indexNodes.append(assetPreviewMigrationNode(uid("1e000000", row.number),
                                                    row.entry == CanvasRow::InSecret ? secret : projects,
                                                    "canvas_document", attributes));
      }
      QJsonObject extra;
      if (row.hasOldPreview)
      {
        const QByteArray image = imageOf(row.number);
        assetPreviewMigrationWriteFile(
          assetDir +
            QStringLiteral("/%1/%2-%3.png").arg(row.number).arg(image.size()).arg(assetPreviewMigrationSha512(image)),
          image);
        extra.insert(
          QStringLiteral("auxiliary_assets"),
          QJsonArray{QJsonObject{
            {QStringLiteral("role"), QStringLiteral("preview")},
            {QStringLiteral("asset"), QJsonObject{{QStringLiteral("hash"), assetPreviewMigrationSha512(image)}}}}});
      }
      if (row.password)
      {
        extra.insert(QStringLiteral("main_password_scheme"), QStringLiteral("bcrypt"));
        extra.insert(QStringLiteral("main_password_salt"), QStringLiteral("$2b$12$abcdefghijklmnopqrstuu"));
        extra.insert(QStringLiteral("main_password_hash"),
                     QStringLiteral("$2b$12$abcdefghijklmnopqrstuuMNOPQRSTUVWXYZ0123456789abcde"));
      }
      const QString canvasRoot = QLatin1Char('r') + id.mid(1);
      writeDocument(jsonRoot, id, "zorv-tessary", QString::fromLatin1(row.label),
                    {assetPreviewMigrationNode(canvasRoot, QString(), "tessary_shared_canvas", {})}, canvasRoot, extra);
    }
    writeDocument(jsonRoot, uid("10000000", 0), "server-index", QStringLiteral("Server Index"), indexNodes, indexRoot);
  }

  class AssetPreviewMigrationTest : public ::testing::Test
  {
  protected:
    AssetPreviewMigrationTest() : f(ServerStorage::Files)
    {
      f.settings.setDocumentTypeDirectory(writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types"))) +
                                          QStringLiteral(";wideshare:server"));
    }

    void startReady()
    {
      ASSERT_TRUE(f.start());
      ASSERT_NE(f.server->serverIndex(), nullptr);
      auto ready = f.server->serverIndex()->whenReady();
      ASSERT_TRUE(f.settle(ready));
      ASSERT_TRUE(ready.hasValue());
    }

    /// The "preview" text of the canvas's entry; empty optional without
    /// an entry or attribute.
    std::optional<QString> previewOf(int n)
    {
      const auto entry = f.server->serverIndex()->findNodeForCanvas(assetPreviewMigrationCanvasId(n).toUtf8());
      if (!entry)
        return QStringLiteral("(no entry)");
      return entry->stringAttributeValue("preview");
    }

    void expectPreviews()
    {
      for (const CanvasRow& row : canvasRows)
      {
        SCOPED_TRACE(row.label);
        std::optional<QString> expected = row.expected;
        if (expected == QStringLiteral("new"))
          expected = QString::fromLatin1(Content(imageOf(row.number)).publicHash.toHex());
        EXPECT_EQ(previewOf(row.number), expected);
      }
    }

    ServerFixture f;
  };
} // namespace

// Every kind of entry the repairs meet: kept, made for a detached canvas,
// moved with a password-protected one; previews already there stay, canvases
// without an older preview get none. The previews are stored: a restart
// (which migrates nothing) finds them.
TEST_F(AssetPreviewMigrationTest, EntriesGetTheMigratedPreviews)
{
  writeOldStore(f.settings.jsonStorageRootDir(), f.settings.assetDir());
  LogCapture log;
  startReady();
  EXPECT_TRUE(log.contains(QStringLiteral("Migrated 5 files"))) << log.texts().join('\n').toStdString();
  EXPECT_EQ(f.server->assetMigration(), nullptr);
  expectPreviews();
  // The lower-case text of a 32-byte hash.
  EXPECT_EQ(previewOf(1)->size(), 64);
  EXPECT_EQ(*previewOf(1), previewOf(1)->toLower());

  ASSERT_TRUE(f.restart());
  ASSERT_NE(f.server->serverIndex(), nullptr);
  auto ready = f.server->serverIndex()->whenReady();
  ASSERT_TRUE(f.settle(ready));
  expectPreviews();
}

// The step is found among the lists given to the server; there is none
// without one, and none once the start has completed.
TEST_F(AssetPreviewMigrationTest, MigrationStepOfTheServer)
{
  {
    ServerFixture bare(ServerStorage::Files);
    bare.make();
    EXPECT_EQ(bare.server->assetMigration(), nullptr);
  }
  const auto first = assetMigrationsSqlite(f.settings.jsonStorageRootDir(), f.settings.assetDir());
  f.migrations = {first};
  f.make();
  const auto step = f.server->assetMigration();
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step, std::dynamic_pointer_cast<AssetMigration>(first->migrations().front()));
  startReady();
  EXPECT_EQ(f.server->assetMigration(), nullptr);
}
