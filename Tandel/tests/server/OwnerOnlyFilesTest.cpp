// OwnerOnlyFilesTest.cpp - the engine server program, started from a parent
// whose umask lets everyone read and write, keeps what it writes to its own
// user: the data folders, users.db and its journal, documents and a backup.
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerProgramTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/backup/ServerBackupJSON.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QProcess>

#include <gtest/gtest.h>

#include <algorithm>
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
} // namespace

// Umask 0 in the parent: every file and folder the program makes under the
// data folder (the store, the accounts database, a document, a backup) has
// no group or other bits; users.db is 0600.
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
    const auto login = client.login();
    ASSERT_TRUE(login && login->credentials.result == 0);
    MessageDocumentNew create;
    create.wireId = 100;
    create.entry.name = QStringLiteral("Private");
    create.entry.type = "server-test";
    create.entry.id = generateUuid();
    client.send(8, DocHandlerTest::encode(create));
    ASSERT_TRUE(DocHandlerTest::waitUntil([&] { return !answers.isEmpty(); }, 20000)) << server.tail();
    ASSERT_EQ(answers.first().type, uint32_t(MESSAGE_DOCUMENT_NEW_RESPONSE));
    ASSERT_EQ(answers.first().as<MessageDocumentNewResponse>()->result, 1);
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
  // What the walk covered: the server index and the new document, the
  // accounts journal and a backup.
  EXPECT_EQ(ServerBackupJSON::documentFolders(data + QStringLiteral("/json-storage")).size(), 2);
  EXPECT_TRUE(seen.contains(QStringLiteral("json-storage/users.db-wal"))) << seen.join(' ').toStdString();
  EXPECT_EQ(QDir(data + QStringLiteral("/backups")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [](const QString& s) {
                            return s.startsWith(QStringLiteral("backups/")) &&
                                   s.endsWith(QStringLiteral("-backup-metadata.json"));
                          }))
    << seen.join(' ').toStdString();
}
