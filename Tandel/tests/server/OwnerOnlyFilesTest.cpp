// OwnerOnlyFilesTest.cpp - the engine server program, started from a parent
// whose umask lets everyone read and write, keeps what it writes to its own
// user: the data folders, users.db and its journal, documents, an uploaded
// asset and a backup.
#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerProgramTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/backup/ServerBackupJSON.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QProcess>

#include <TestSupport/B3sum.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sys/stat.h>

using namespace Tandel;

namespace
{
  mode_t modeOf(const QString& path)
  {
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : mode_t(07777);
  }

  /// Puts the process's umask back when it goes.
  class UmaskScope
  {
  public:
    explicit UmaskScope(mode_t mask) : m_old(::umask(mask)) {}
    ~UmaskScope() { ::umask(m_old); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

  private:
    mode_t m_old;
  };

  // The asset messages in their wire words, as a client writes them.
  constexpr uint32_t IntroduceOnlyIdType = 101;
  constexpr uint32_t AssetSetType = 800;
  constexpr uint32_t AssetSetResponseType = 801;
  constexpr uint32_t AssetChunkType = 804;
  constexpr uint32_t AssetAttributeType = 51;
  /// The client's own id for the asset attribute, far from the server's ids.
  constexpr uint32_t OwnAttributeId = 0x40000000;

  void putU64(RawEngine::Encoder& e, uint64_t value) { e.u32(uint32_t(value)).u32(uint32_t(value >> 32)); }
} // namespace

// Umask 0 in the parent: every file and folder the program makes under the
// data folder (the store, the accounts database, a document, an asset a
// client uploaded, a backup) has no group or other bits; users.db is 0600.
TEST(OwnerOnlyFiles, ServerProgramWritesNothingForOthers)
{
  TandelTest::ServerFixture fixture(TandelTest::ServerStorage::Files);
  const QString data = fixture.dir.filePath(QStringLiteral("data"));
  Settings settings = fixture.settings;
  settings.setDocumentTypeDirectory(TandelTest::writeTestDocumentTypes(fixture.dir.filePath(QStringLiteral("types"))) +
                                    QStringLiteral(";wideshare:server"));
  settings.setJsonStorageRootDir(data + QStringLiteral("/json-storage"));
  settings.setRoot(data + QStringLiteral("/root"));
  settings.setAssetDir(data + QStringLiteral("/assets"));
  settings.setMipmapCacheDir(data + QStringLiteral("/mipmaps"));
  settings.setBackupRoot(data + QStringLiteral("/backups"));
  const QString ini = fixture.dir.filePath(QStringLiteral("server.ini"));
  ASSERT_TRUE(settings.save(ini));
  ASSERT_FALSE(QFileInfo::exists(data));

  const UmaskScope permissive(0);
  QString assetFile;
  const QByteArray documentId = generateUuid();
  {
    TandelTest::ServerProgram server(ini, fixture.dir.filePath(QStringLiteral("server.log")));
    const uint16_t port = server.waitListening();
    ASSERT_NE(port, 0) << server.tail();
    RawEngine::Client client;
    ASSERT_TRUE(client.connectTo(port));
    QList<DocHandlerTest::Answer> answers;
    client.onStream(8, [&](const QByteArray& bytes) {
      if (const auto decoded = DocHandlerTest::decodeDocumentStream(bytes))
        answers += *decoded;
    });
    // Stream 2: the node-sync lines, and the status of the answer to asset
    // request 1, which ends its bundle (type, request, 64-bit size, status).
    QStringList lines;
    std::optional<uint32_t> assetStatus;
    client.onStream(2, [&](const QByteArray& bytes) {
      lines << DocConnTest::decodeNodeSync(bytes);
      RawEngine::Decoder tail(bytes.right(20));
      if (bytes.size() >= 20 && tail.u32() == AssetSetResponseType && tail.u32() == 1)
      {
        tail.u32();
        tail.u32();
        const uint32_t status = tail.u32();
        if (tail.ok())
          assetStatus = status;
      }
    });
    auto hasLine = [&](const QString& start) {
      return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(start); });
    };
    const auto login = client.login();
    ASSERT_TRUE(login && login->credentials.result == 0);
    MessageDocumentNew create;
    create.wireId = 100;
    create.entry.name = QStringLiteral("Private");
    create.entry.type = "server-test";
    create.entry.id = documentId;
    client.send(8, DocHandlerTest::encode(create));
    ASSERT_TRUE(DocHandlerTest::waitUntil([&] { return !answers.isEmpty(); }, 20000)) << server.tail();
    ASSERT_EQ(answers.first().type, uint32_t(MESSAGE_DOCUMENT_NEW_RESPONSE));
    ASSERT_EQ(answers.first().as<MessageDocumentNewResponse>()->result, 1);

    // The creator fills the empty document with its root, binds a new asset
    // attribute of the root, announces an upload for it and sends the data.
    ASSERT_TRUE(
      client.send(2, DocConnTest::NodeSyncBundle()
                       .active(100)
                       .transactionBegin(11)
                       .nodeIntroduce(MESSAGE_NODE_INTRODUCE_ROOT, "owner-only-root", 1, 0, "server_test_item", "")
                       .transactionEnd(11, 1)
                       .bytes()));
    ASSERT_TRUE(DocHandlerTest::waitUntil([&] { return hasLine(QStringLiteral("response 11 ")); }, 20000))
      << lines.join('\n').toStdString();
    ASSERT_TRUE(hasLine(QStringLiteral("response 11 0 0"))) << lines.join('\n').toStdString();
    const QByteArray content(70000, 'p');
    const QByteArray privateHash = TestSupport::b3sumDigestOf(content);
    const QByteArray publicHash = TestSupport::b3sumDigestOf(privateHash);
    RawEngine::Encoder request;
    request.u32(IntroduceOnlyIdType).u32(OwnAttributeId).u32(1).u32(AssetAttributeType).bytes("picture");
    request.u32(AssetSetType).u32(1).u32(OwnAttributeId).bytes("photo.bin").bytes(privateHash);
    putU64(request, uint64_t(content.size()));
    ASSERT_TRUE(client.send(2, DocConnTest::NodeSyncBundle().active(100).raw(request.data()).bytes()));
    ASSERT_TRUE(DocHandlerTest::waitUntil([&] { return assetStatus.has_value(); }, 20000))
      << lines.join('\n').toStdString() << server.tail();
    ASSERT_EQ(*assetStatus, 1u) << "a new asset is to be uploaded";
    RawEngine::Encoder chunk;
    chunk.u32(AssetChunkType).bytes(publicHash);
    putU64(chunk, 0);
    chunk.bytes(content);
    ASSERT_TRUE(client.sendFragmented(9, chunk.data()));
    assetFile = data + QStringLiteral("/assets/") + AssetStorage::relativeFilePath(publicHash, "photo.bin");
    ASSERT_TRUE(DocHandlerTest::waitUntil(
      [&] {
        QFile file(assetFile);
        return file.open(QIODevice::ReadOnly) && file.readAll() == content;
      },
      20000))
      << assetFile.toStdString() << server.tail();
    client.send(10, RawEngine::flush(1));
    ASSERT_TRUE(client.waitFor(MESSAGE_FLUSH_RESPONSE, 20000)) << server.tail();
    client.close();
  }
  QProcess backup;
  backup.start(QStringLiteral(ZORV_SERVER_PATH), {QStringLiteral("--backup"), ini});
  ASSERT_TRUE(backup.waitForFinished(120000));
  ASSERT_EQ(backup.exitCode(), 0) << backup.readAllStandardError().toStdString();

  QStringList open;
  QStringList seen;
  QDirIterator it(data, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  if (modeOf(data) & 077)
    open << QStringLiteral("data %1").arg(modeOf(data), 4, 8, QLatin1Char('0'));
  while (it.hasNext())
  {
    const QString path = it.next();
    const QString relative = QDir(data).relativeFilePath(path);
    seen << relative;
    if (modeOf(path) & 077)
      open << QStringLiteral("%1 %2").arg(relative).arg(modeOf(path), 4, 8, QLatin1Char('0'));
  }
  EXPECT_TRUE(open.isEmpty()) << open.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(modeOf(data + QStringLiteral("/json-storage/users.db")), mode_t(0600));
  EXPECT_EQ(modeOf(data + QStringLiteral("/json-storage/users.db-wal")), mode_t(0600));
  // What the walk covered: the new document beside the server's own, the
  // accounts journal, the asset and a backup.
  const QStringList documents = ServerBackupJSON::documentFolders(data + QStringLiteral("/json-storage"));
  EXPECT_GE(documents.size(), 2);
  EXPECT_TRUE(documents.contains(data + QStringLiteral("/json-storage/") + QString::fromLatin1(documentId)))
    << seen.join(' ').toStdString();
  EXPECT_TRUE(seen.contains(QStringLiteral("json-storage/users.db-wal"))) << seen.join(' ').toStdString();
  // The uploaded asset and each folder from the asset root down to it.
  EXPECT_EQ(modeOf(assetFile), mode_t(0600));
  for (QString folder = QFileInfo(assetFile).path(); folder.startsWith(data + QStringLiteral("/assets"));
       folder = QFileInfo(folder).path())
    EXPECT_EQ(modeOf(folder), mode_t(0700)) << folder.toStdString();
  EXPECT_TRUE(seen.contains(QDir(data).relativeFilePath(assetFile))) << seen.join(' ').toStdString();
  EXPECT_EQ(QDir(data + QStringLiteral("/backups")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [](const QString& s) {
                            return s.startsWith(QStringLiteral("backups/")) &&
                                   s.endsWith(QStringLiteral("-backup-metadata.json"));
                          }))
    << seen.join(' ').toStdString();
}
