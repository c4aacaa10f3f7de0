// AuditLogModelTest.cpp - the audit log model made by the server's REST
// object (both storage modes) and driven directly with the answers recorded:
// what it is and what it refuses, the CSV field escaping, exports with equal
// filters sharing one private file in the temporary folder that goes once
// both requests leave, a later export getting a file of its own, and a
// cancelled export stopping and removing its partial file.
#include "support/ModelTestSupport.hpp"

#include <Callory/admin/AuditLogModel.hpp>
#include <Callory/core/ElementTags.hpp>

#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>
#include <QtCore/QTemporaryFile>
#include <QtSql/QSqlQuery>

#include <sys/stat.h>

#include <functional>
#include <string>

using namespace CalloryModelTest;
using TandelTest::ServerStorage;

namespace
{
  class AuditLogModelTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
      admin = addUser(true);
      owner = ownerFor(tokenOf(admin), "10.8.0.1");
      ASSERT_TRUE(owner);
      model = document(owner, admin, QString(), GCI_AUDIT_LOG);
      ASSERT_TRUE(model);
    }

    void TearDown() override
    {
      model.reset();
      owner.reset();
      ModelTest::TearDown();
    }

    static Callory::Request requestOf(int requestId)
    {
      Callory::Request request;
      request.requestId = requestId;
      return request;
    }

    /// "<code> <text>" of the one answer to `requestId`.
    static std::string onlyAnswer(int requestId)
    {
      const auto answers = answersTo(requestId);
      if (answers.size() != 1)
        return std::to_string(answers.size()) + " answers";
      return std::to_string(answers[0].code) + " " + answers[0].text;
    }

    /// `count` rows of author `author` in one statement (target ids 1..count).
    void fill(int author, int count)
    {
      const std::shared_ptr<Tandel::SqlConnection> connection = server().auditLog().sqlConnection();
      ASSERT_TRUE(connection);
      Tandel::SqlConnection* c = connection.get();
      auto done = Async::via(c, [c, author, count] {
        QSqlQuery query(c->db());
        query.prepare(
          QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                         "INSERT INTO audit_logs (target_type, target_id, ip_address, user_id, action, details) "
                         "SELECT 'user', CAST(i AS text), '10.0.0.1', ?, 'Login', '{\"method\":\"password\"}' FROM n"));
        query.bindValue(0, count);
        query.bindValue(1, author);
        return query.exec();
      });
      ASSERT_TRUE(settle(done));
      ASSERT_TRUE(done.hasValue() && done.value());
    }

    static Callory::VariantMap authorQuery(int author)
    {
      return {{QStringLiteral("author_id"), QString::number(author)}};
    }

    void exportOf(int requestId, const Callory::VariantMap& query)
    {
      model->subscribeElementList(requestOf(requestId), typeid(Callory::AuditLogEvent), query);
    }

    /// The path answered to a finished export: its "msg" followed by status
    /// 3 with the empty text; empty (and a failure) otherwise.
    static QString answeredPath(int requestId)
    {
      const auto answers = answersTo(requestId);
      if (answers.size() != 2 || answers[0].isStatus || !answers[1].isStatus || answers[1].code != 3 ||
          !answers[1].text.empty())
      {
        ADD_FAILURE() << "answers to " << requestId << ": " << answers.size();
        return {};
      }
      return QJsonDocument::fromJson(QByteArray::fromStdString(answers[0].text))
        .object()
        .value(QStringLiteral("msg"))
        .toString();
    }

    /// An export file this process holds open now, found through its file
    /// descriptors: Qt makes a temporary file without a name in the folder
    /// (shown as "TEMP/#inode (deleted)") and gives it its name only when
    /// the name is asked for, which the completion step does. Empty when
    /// there is none.
    static QString openExportFile()
    {
      const QString temp = QDir(QDir::tempPath()).absolutePath();
      const QDir fds(QStringLiteral("/proc/self/fd"));
      for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
      {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (target.startsWith(temp + QStringLiteral("/audit-log-")) || target.startsWith(temp + QStringLiteral("/#")))
          return target;
      }
      return {};
    }

    /// The export files in the temporary folder now.
    static QSet<QString> exportFiles()
    {
      QSet<QString> files;
      for (const QFileInfo& info :
           QDir(QDir::tempPath()).entryInfoList({QStringLiteral("audit-log-*.csv")}, QDir::Files | QDir::Hidden))
        files.insert(info.absoluteFilePath());
      return files;
    }

    Tandel::User admin;
    std::shared_ptr<Callory::ConnectionOwner> owner;
    std::shared_ptr<Callory::DocumentModel> model;
  };

  // The model's identity, and every operation it refuses with code 1 and
  // its text; getElement reports the refusal.
  TEST_P(AuditLogModelTest, RefusedOperations)
  {
    EXPECT_EQ(model->docId(), QString());
    EXPECT_EQ(model->docType(), QByteArray("audit-log"));
    EXPECT_FALSE(model->hasSubscribers());
    EXPECT_FALSE(model->hasBeenArchived());
    EXPECT_FALSE(model->hasUploadingAssets());
    EXPECT_EQ(model->actingUser().id, admin.id);

    const std::type_index event = typeid(Callory::AuditLogEvent);
    const std::type_index token = typeid(Callory::ApiToken);
    const QString id = QStringLiteral("e1");
    struct Row
    {
      const char* name;
      std::function<void(const Callory::Request&)> call;
      std::string answer;
    };
    const Row rows[] = {
      {"get element", [&](const Callory::Request& r) { EXPECT_FALSE(model->getElement(r, event, id, {})); },
       "1 AuditLogModel doesn't support getElement method. WidgetType: Callory::AuditLogEvent, WidgetId: e1"},
      {"subscribe element", [&](const Callory::Request& r) { model->subscribeElement(r, event, id, {}); },
       "1 AuditLogModel doesn't support subscribeElement method. WidgetType: Callory::AuditLogEvent, WidgetId: e1"},
      {"asset", [&](const Callory::Request& r) { model->getAsset(r, event, id); },
       "1 AuditLogModel doesn't support getAsset method. WidgetType: Callory::AuditLogEvent, WidgetId: e1"},
      {"create", [&](const Callory::Request& r) { model->createElement(r, event, {}); },
       "1 AuditLogModel doesn't support createElement method"},
      {"set", [&](const Callory::Request& r) { model->setElement(r, event, id, {}); },
       "1 AuditLogModel doesn't support setElement method. WidgetType: Callory::AuditLogEvent, WidgetId: e1"},
      {"delete", [&](const Callory::Request& r) { model->deleteElement(r, event, id, {}); },
       "1 AuditLogModel doesn't support deleteElement method. WidgetType: Callory::AuditLogEvent, WidgetId: e1"},
      {"list of another type", [&](const Callory::Request& r) { model->getElementList(r, token, {}); },
       "1 AuditLogModel doesn't support operations on element type Callory::ApiToken"},
      {"export of another type", [&](const Callory::Request& r) { model->subscribeElementList(r, token, {}); },
       "1 AuditLogModel doesn't support operations on element type Callory::ApiToken"},
    };
    int requestId = 100;
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      row.call(requestOf(++requestId));
      EXPECT_EQ(onlyAnswer(requestId), row.answer);
    }
    EXPECT_FALSE(model->hasSubscribers());
  }

  // A refused export parameter is logged at ERROR and answered 4; the
  // request does not become a subscriber.
  TEST_P(AuditLogModelTest, RefusedExportParameter)
  {
    TestSupport::LogCapture log;
    exportOf(71, {{QStringLiteral("per_page"), QStringLiteral("0")}});
    EXPECT_EQ(onlyAnswer(71), "4 per_page 0 is out of range");
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).contains(QStringLiteral("per_page 0 is out of range")))
      << log.texts().join('\n').toStdString();
    EXPECT_FALSE(model->hasSubscriber(71));
    EXPECT_EQ(Callory::AuditLogModel::waitingExports(), 0u);
  }

  // One CSV field: quoted exactly when it holds a comma, a double quote, a
  // carriage return or a line feed.
  TEST_P(AuditLogModelTest, CsvFields)
  {
    const struct
    {
      QString text;
      QString field;
    } rows[] = {
      {QStringLiteral("plain"), QStringLiteral("plain")},
      {QString(), QString()},
      {QStringLiteral("two words"), QStringLiteral("two words")},
      {QStringLiteral("a,b"), QStringLiteral("\"a,b\"")},
      {QStringLiteral("say \"hi\""), QStringLiteral("\"say \"\"hi\"\"\"")},
      {QStringLiteral("one\ntwo"), QStringLiteral("\"one\ntwo\"")},
      {QStringLiteral("one\rtwo"), QStringLiteral("\"one\rtwo\"")},
      {QStringLiteral("\""), QStringLiteral("\"\"\"\"")},
      {QString::fromUtf8("Grüße"), QString::fromUtf8("Grüße")},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.text.toStdString());
      EXPECT_EQ(Callory::AuditLogModel::csvEscapeString(row.text).toStdString(), row.field.toStdString());
    }

    Tandel::AuditLogEvent event;
    event.id = 12;
    event.ipAddress = "10.0.0.9";
    event.created = QDateTime(QDate(2026, 3, 1), QTime(9, 5, 7, 42), Qt::UTC);
    event.target.type = Tandel::AuditEntryTarget::Type::Folder;
    event.action = QStringLiteral("Move, \"resource\"");
    event.details = QString::fromUtf8("{\"to\":\"Bücher\"}");
    EXPECT_EQ(Callory::AuditLogModel::csvLine(event).toStdString(),
              "12,0,10.0.0.9,2026-03-01T09:05:07.042Z,folder,N/A,\"Move, \"\"resource\"\"\",\"{\"\"to\"\":\"\"B\xc3"
              "\xbc"
              "cher\"\"}\"\r\n");
  }

  // The export file: a unique name in the temporary folder, mode 0600,
  // the header line; it goes with its last holder.
  TEST_P(AuditLogModelTest, ExportFileIsPrivate)
  {
    QString path;
    {
      const Callory::AuditLogModel::ExportFile file = Callory::AuditLogModel::createExportFile();
      const Callory::AuditLogModel::ExportFile other = Callory::AuditLogModel::createExportFile();
      path = file->fileName();
      EXPECT_NE(path, other->fileName());
      // Both are open in this process.
      EXPECT_FALSE(openExportFile().isEmpty());
      const QFileInfo info(path);
      EXPECT_EQ(info.absolutePath(), QDir(QDir::tempPath()).absolutePath());
      EXPECT_TRUE(info.fileName().startsWith(QStringLiteral("audit-log-"))) << path.toStdString();
      struct stat st{};
      ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      ASSERT_TRUE(file->flush());
      QFile read(path);
      ASSERT_TRUE(read.open(QIODevice::ReadOnly));
      EXPECT_EQ(read.readAll(), QByteArray("ID,AuthorID,IP,Created,TargetType,TargetID,Action,Details\r\n"));
    }
    EXPECT_FALSE(QFileInfo::exists(path));
  }

  // Two exports with equal filters (their per_page differs) share one run
  // and one file; it stays until both requests have left. A later request
  // starts a new export with a file of its own.
  TEST_P(AuditLogModelTest, EqualExportsShareOneFile)
  {
    const int author = 8101;
    fill(author, 2500);
    exportOf(201, authorQuery(author));
    Callory::VariantMap paged = authorQuery(author);
    paged.insert(QStringLiteral("per_page"), QStringLiteral("7"));
    exportOf(202, paged);
    EXPECT_TRUE(model->hasSubscriber(201));
    EXPECT_TRUE(model->hasSubscriber(202));
    EXPECT_EQ(Callory::AuditLogModel::waitingExports(), 2u);
    ASSERT_TRUE(pump([] { return answersTo(202).size() >= 2; }));

    const QString path = answeredPath(201);
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(answeredPath(202), path);
    EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(QDir::tempPath()).absolutePath());
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // The header, 2500 rows, and the empty text after the last line end.
    ASSERT_EQ(lines.size(), 2502);
    EXPECT_EQ(lines[1].split(',').value(5), "2500");
    EXPECT_EQ(lines[2500].split(',').value(5), "1");
    EXPECT_EQ(Callory::AuditLogModel::waitingExports(), 0u);

    // A later request of the same filter gets a new file.
    exportOf(203, authorQuery(author));
    ASSERT_TRUE(pump([] { return answersTo(203).size() >= 2; }));
    const QString later = answeredPath(203);
    EXPECT_NE(later, path);
    EXPECT_TRUE(QFileInfo::exists(later));

    model->unsubscribe(201);
    EXPECT_TRUE(QFileInfo::exists(path));
    model->unsubscribe(202);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(QFileInfo::exists(later));
    model->unsubscribe(203);
    EXPECT_FALSE(QFileInfo::exists(later));
    EXPECT_FALSE(model->hasSubscribers());
    EXPECT_EQ(Callory::AuditLogModel::receivedExports(), 0u);
    // An unsubscribe of a request that is gone changes nothing.
    model->unsubscribe(201);
  }

  // The only waiting request leaves while its export runs: the export stops
  // at its next page check, nobody is answered, and the partial file goes.
  TEST_P(AuditLogModelTest, CancelledExportStops)
  {
    const int author = 8102;
    // A hundred pages: the request leaves as soon as the first one made the
    // file, long before the last page.
    fill(author, 100000);
    TestSupport::LogCapture log;
    exportOf(301, authorQuery(author));
    QString partial;
    const bool made = pump([&] {
      partial = openExportFile();
      if (partial.isEmpty())
        return false;
      model->unsubscribe(301);
      return true;
    });
    ASSERT_TRUE(made) << log.texts().join('\n').toStdString();
    EXPECT_FALSE(model->hasSubscribers());
    EXPECT_EQ(Callory::AuditLogModel::waitingExports(), 0u);
    ASSERT_TRUE(pump([&] { return log.contains(QStringLiteral("Import was cancelled")); }))
      << log.texts().join('\n').toStdString();
    // The partial file had no name yet; it is gone once nothing holds it open.
    EXPECT_TRUE(pump([&] { return openExportFile().isEmpty(); })) << partial.toStdString();
    drainMainThread();
    EXPECT_TRUE(answersTo(301).empty());
    EXPECT_EQ(Callory::AuditLogModel::receivedExports(), 0u);
  }

  // Left before its first page: the export stops at the first page check,
  // before any file is made.
  TEST_P(AuditLogModelTest, ExportLeftAtOnceMakesNoFile)
  {
    const int author = 8103;
    fill(author, 10);
    TestSupport::LogCapture log;
    const QSet<QString> before = exportFiles();
    exportOf(311, authorQuery(author));
    model->unsubscribe(311);
    ASSERT_TRUE(pump([&] { return log.contains(QStringLiteral("Import was cancelled")); }))
      << log.texts().join('\n').toStdString();
    drainMainThread();
    EXPECT_TRUE(answersTo(311).empty());
    EXPECT_EQ(exportFiles(), before);
    EXPECT_EQ(Callory::AuditLogModel::waitingExports(), 0u);
    EXPECT_EQ(Callory::AuditLogModel::receivedExports(), 0u);
  }

  // A request whose client left before the export request reached the
  // model starts no export and holds no file that nobody would release.
  TEST_P(AuditLogModelTest, ExportOfARequestAlreadyGone)
  {
    const int author = 8104;
    fill(author, 5);
    Callory::CalloryTestAccess::unsubscribe(*callory, 401);
    drainMainThread();
    exportOf(401, authorQuery(author));
    EXPECT_FALSE(model->hasSubscriber(401));
    EXPECT_EQ(Callory::AuditLogModel::waitingExports(), 0u);
    // Another request of the same filter is served as usual.
    exportOf(402, authorQuery(author));
    ASSERT_TRUE(pump([] { return answersTo(402).size() >= 2; }));
    EXPECT_FALSE(answeredPath(402).isEmpty());
    EXPECT_TRUE(answersTo(401).empty());
    EXPECT_EQ(Callory::AuditLogModel::receivedExports(), 1u);
    model->unsubscribe(402);
    EXPECT_EQ(Callory::AuditLogModel::receivedExports(), 0u);
  }

  INSTANTIATE_TEST_SUITE_P(Storage, AuditLogModelTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                           storageParam);
} // namespace
