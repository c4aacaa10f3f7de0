// AuditLogHttpTest.cpp - the audit log model over real HTTP on 127.0.0.1
// (both storage modes): pages followed through the Link header (also as curl
// shows it), the query parameters with their refusals, the time filters, the
// administrators-only rule, and CSV exports read back by Python's csv module.
#include "support/CalloryServerFixture.hpp"

#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <optional>

using CalloryTest::HttpReply;

namespace
{
  // The column order here is what ExportReadByPythonCsv indexes as fields[0] to fields[7], and
  // EmptyExportHoldsTheHeader compares the whole line byte for byte. A changed column must be
  // changed in both places.
  constexpr const char* auditHttpHeader = "ID,AuthorID,IP,Created,TargetType,TargetID,Action,Details";

  /// One row written straight into the table.
  struct AuditHttpRow
  {
    // Rows left at this default are what QueryParameters counts: its four rows answer
    // target_type=user and none answers target_type=group.
    QString targetType = QStringLiteral("user");
    // An empty optional is stored as SQL NULL, which the JSON page shows as null and the CSV
    // export as "N/A".
    std::optional<QString> targetId = QStringLiteral("7");
    QString ipAddress = QStringLiteral("10.1.2.3");
    // Unset by default, so a row has no author unless the test gives one; it is then stored as
    // NULL.
    std::optional<int> userId;
    QString action = QStringLiteral("Login");
    QString details = QStringLiteral("{}");
  };

  // Tests insert rows directly into the table and read them back over HTTP. Those that count rows
  // filter on an author number or target type of their own, so other events in the log stay out of
  // their results.
  class AuditLogHttpTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    void SetUp() override
    {
      CalloryTest::CalloryServerFixture::SetUp();
      // A fatal assertion in the base SetUp only returns from that function, so this check is
      // needed to keep from using a server that did not start.
      if (HasFatalFailure())
        return;
      admin = addUser(QStringLiteral("ada@example.com"), true);
      adminToken = apiToken(admin);
      ASSERT_FALSE(adminToken.isEmpty());
    }

    /// Writes the rows in order (ascending ids) on the audit log's database
    /// thread and waits until they are stored.
    void insert(const QList<AuditHttpRow>& rows)
    {
      // Held in a local for the whole wait, because the lambda below uses the connection through a
      // raw pointer.
      const std::shared_ptr<Tandel::SqlConnection> connection = server->tandel().auditLog().sqlConnection();
      ASSERT_TRUE(connection);
      Tandel::SqlConnection* c = connection.get();
      // A Qt database connection may only be used from the thread that made it, so the insert is
      // sent to the connection's own executor. The rows are captured by value because the lambda
      // runs on another thread.
      auto done = Async::via(c, [c, rows] {
        QSqlQuery query(c->db());
        query.prepare(QStringLiteral("INSERT INTO audit_logs (target_type, target_id, ip_address, user_id, action, "
                                     "details) VALUES (?, ?, ?, ?, ?, ?)"));
        for (const AuditHttpRow& row : rows)
        {
          query.bindValue(0, row.targetType);
          // A typed null QVariant binds SQL NULL; an empty string or a 0 would be a real value and
          // would hide the missing id or author from the tests.
          query.bindValue(1, row.targetId ? QVariant(*row.targetId) : QVariant(QVariant::String));
          query.bindValue(2, row.ipAddress);
          query.bindValue(3, row.userId ? QVariant(*row.userId) : QVariant(QVariant::Int));
          query.bindValue(4, row.action);
          query.bindValue(5, row.details);
          // The first failed insert ends the loop, and the false result becomes the assertion
          // failure after the wait.
          if (!query.exec())
            return false;
        }
        return true;
      });
      ASSERT_TRUE(waitUntil([&] { return done.isReady(); }));
      // hasValue comes first so that an exception from the lambda is reported as a failed
      // assertion and value() is not called on it.
      ASSERT_TRUE(done.hasValue() && done.value());
    }

    /// `count` rows of author `author`, each with its index as target id.
    void insertOfAuthor(int author, int count)
    {
      QList<AuditHttpRow> rows;
      for (int i = 0; i < count; ++i)
      {
        AuditHttpRow row;
        row.userId = author;
        // With a count of 4 the target ids are "0" to "3", so target_id=2 matches exactly one row
        // in QueryParameters.
        row.targetId = QString::number(i);
        rows << row;
      }
      insert(rows);
    }

    // Keeps the order of the answer, which the paging test relies on. An event without a numeric
    // id would appear as 0.
    static QList<int> idsOf(const HttpReply& reply)
    {
      QList<int> ids;
      for (const QJsonValue& event : reply.json().array())
        ids << event.toObject().value(QStringLiteral("id")).toInt();
      return ids;
    }

    /// The path and query of a Link header's next page; empty when the
    /// header is not of the form <URL>; rel="next" under the external URL.
    QByteArray nextOf(const HttpReply& reply)
    {
      const QByteArray link = reply.headers.value("link");
      const QRegularExpression form(QStringLiteral(R"(^<(.*)>; rel="next"$)"));
      const auto match = form.match(QString::fromUtf8(link));
      if (!match.hasMatch())
        return {};
      const QString url = match.captured(1);
      const QString external = server->tandel().settings().externalURL().toString();
      // Checks the route as well as the host part. The external URL is then cut off, since get()
      // takes a path and sends it to the test's own server.
      EXPECT_TRUE(url.startsWith(external + QStringLiteral("/api/v1/audit-log?"))) << url.toStdString();
      if (!url.startsWith(external))
        return {};
      return url.mid(external.size()).toUtf8();
    }

    // Folds status and refusal text into one string, such as "400 per_page 0 is out of range", so
    // a table row needs a single expected value. A 200 leaves the body out.
    static std::string outcome(const HttpReply& reply)
    {
      if (reply.status == 200)
        return "200";
      return std::to_string(reply.status) + " " + reply.message().toStdString();
    }

    /// Runs a program to its end while Qt events run (the server answers on
    /// this thread); its standard output (empty and a failure when it failed).
    QByteArray run(const QString& program, const QStringList& arguments)
    {
      QProcess process;
      process.start(program, arguments);
      // QProcess::waitForFinished would block this thread, and the child would then wait for an
      // answer the server cannot give. Polling the state lets requests be served meanwhile.
      const bool ended = waitUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(60));
      if (!ended)
      {
        process.kill();
        // Gives the killed process up to five seconds to be reaped before the QProcess object is
        // destroyed.
        process.waitForFinished(5000);
        ADD_FAILURE() << program.toStdString() << " did not end";
        return {};
      }
      if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        ADD_FAILURE() << program.toStdString() << " failed: " << process.readAllStandardError().constData();
      return process.readAllStandardOutput();
    }

    // Full address for curl, which runs as a separate program and cannot use the fixture's get().
    QString url(const QByteArray& path) const
    {
      return QStringLiteral("http://127.0.0.1:%1").arg(port) + QString::fromUtf8(path);
    }

    Tandel::User admin;
    QByteArray adminToken;
  };
} // namespace

// 25 rows paged by 10: two full pages with a Link each, then the last five
// without one; newest first, no row twice, none left out.
TEST_P(AuditLogHttpTest, PagesFollowTheLinkHeader)
{
  const int author = 7001;
  insertOfAuthor(author, 25);
  QList<int> all;
  QList<int> sizes;
  QByteArray path = "/api/v1/audit-log?author_id=" + QByteArray::number(author) + "&per_page=10";
  // Three passes are expected. The limit of five ends the loop if the server keeps offering a next
  // page, and the size check then fails.
  for (int page = 0; page < 5 && !path.isEmpty(); ++page)
  {
    const HttpReply reply = get(path, adminToken);
    ASSERT_EQ(reply.status, 200) << reply.body.constData();
    EXPECT_TRUE(reply.body.endsWith("]\n")) << reply.body.constData();
    const QList<int> ids = idsOf(reply);
    sizes << int(ids.size());
    all << ids;
    path = nextOf(reply);
    if (!path.isEmpty())
    {
      // The filter is repeated, then the next page's size and first id.
      EXPECT_EQ(path.toStdString(), "/api/v1/audit-log?author_id=" + std::to_string(author) +
                                      "&per_page=10&cursor=" + std::to_string(ids.last() - 1));
    }
  }
  EXPECT_EQ(sizes, (QList<int>{10, 10, 5}));
  ASSERT_EQ(all.size(), 25);
  // Steps of exactly one show at once that the order is descending, that no row repeats at a page
  // border and that none is skipped. This relies on the rows getting consecutive ids.
  for (int i = 1; i < all.size(); ++i)
    EXPECT_EQ(all[i], all[i - 1] - 1) << i;
}

// curl's view of a page (a GET with the head printed; the front end answers
// HEAD on this route with 405): the Link header of the next page.
TEST_P(AuditLogHttpTest, CurlShowsTheLinkHeader)
{
  const int author = 7002;
  insertOfAuthor(author, 3);
  // -D - prints the response head to standard output while -o /dev/null drops the body, so the
  // captured text is the head alone. Three rows at two per page guarantee a next page.
  const QByteArray head =
    run(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-D"), QStringLiteral("-"), QStringLiteral("-o"),
                                 QStringLiteral("/dev/null"), QStringLiteral("-H"),
                                 QStringLiteral("Private-Token: ") + QString::fromUtf8(adminToken),
                                 url("/api/v1/audit-log?per_page=2&author_id=" + QByteArray::number(author))});
  // The request names per_page first, yet the link is expected to start with the author filter.
  // The line breaks on both sides pin a whole header line, and case is ignored because HTTP header
  // names are case-insensitive.
  const QRegularExpression link(
    QStringLiteral(R"(\r\nLink: <http[^>]*/api/v1/audit-log\?author_id=%1&per_page=2&cursor=\d+>; rel="next"\r\n)")
      .arg(author),
    QRegularExpression::CaseInsensitiveOption);
  EXPECT_TRUE(link.match(QString::fromUtf8(head)).hasMatch()) << head.constData();
  EXPECT_TRUE(head.startsWith("HTTP/1.1 200")) << head.constData();
}

// The query parameters: what each one accepts, and the refusal of each
// (status 400 with the first failing parameter's text).
TEST_P(AuditLogHttpTest, QueryParameters)
{
  const int author = 7003;
  insertOfAuthor(author, 4);
  const QByteArray base = "/api/v1/audit-log?author_id=" + QByteArray::number(author);
  // The base path already carries author_id, so each query here starts with an ampersand.
  struct Row
  {
    const char* query;
    std::string outcome;
    int count; // rows answered when 200
  };
  // 4294967295 still fits 32 unsigned bits and fails on range, while 4294967296 fails to parse.
  // Cursor 0 is valid but lies below every id. For zeta and beta the refusal names beta, although
  // zeta comes first in the query. A plain + is accepted in a time offset, whereas %2B is refused
  // and quoted back undecoded. The years 2000 and 2999 keep the time filters independent of the
  // clock.
  const Row rows[] = {
    {"", "200", 4},
    {"&per_page=1", "200", 1},
    {"&per_page=10000", "200", 4},
    {"&per_page=0", "400 per_page 0 is out of range", 0},
    {"&per_page=10001", "400 per_page 10001 is out of range", 0},
    {"&per_page=4294967295", "400 per_page 4294967295 is out of range", 0},
    {"&per_page=4294967296", "400 per_page 4294967296 is not an unsigned integer", 0},
    {"&per_page=-1", "400 per_page -1 is not an unsigned integer", 0},
    {"&per_page=ten", "400 per_page ten is not an unsigned integer", 0},
    {"&cursor=5", "400 per_page is mandatory with cursor", 0},
    {"&per_page=2&cursor=x", "400 cursor x is not an unsigned integer", 0},
    {"&per_page=2&cursor=0", "200", 0},
    {"&subscribe=1", "400 Unsupported query parameter: subscribe", 0},
    {"&zeta=1&beta=2", "400 Unsupported query parameter: beta", 0},
    {"&Per_page=2", "400 Unsupported query parameter: Per_page", 0},
    {"&target_type=none", "400 none is not a valid value for target_type", 0},
    {"&target_type=User", "400 User is not a valid value for target_type", 0},
    {"&target_type=user", "200", 4},
    {"&target_type=group", "200", 0},
    {"&target_id=2", "200", 1},
    {"&target_id=N%2FA", "200", 0},
    {"&created_after=2000-01-01T00:00:00.000Z", "200", 4},
    {"&created_after=2999-01-01T00:00:00.000Z", "200", 0},
    {"&created_before=2000-01-01T00:00:00.000Z", "200", 0},
    {"&created_before=2999-01-01T00:00:00.000Z", "200", 4},
    {"&created_after=2000-03-01T10:00:00.000+01:00", "200", 4},
    {"&created_after=2000-03-01T10:00:00.000%2B01:00",
     "400 Can't parse created_after parameter: \"2000-03-01T10:00:00.000%2B01:00\". It is expected to be in ISO 8601 "
     "extended format with milliseconds",
     0},
    {"&created_after=2024-02-30T00:00:00.000Z",
     "400 Can't parse created_after parameter: \"2024-02-30T00:00:00.000Z\". It is expected to be in ISO 8601 "
     "extended format with milliseconds",
     0},
    {"&created_before=yesterday",
     "400 Can't parse created_before parameter: \"yesterday\". It is expected to be in ISO 8601 extended format with "
     "milliseconds",
     0},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.query);
    const HttpReply reply = get(base + row.query, adminToken);
    EXPECT_EQ(outcome(reply), row.outcome) << reply.body.constData();
    if (reply.status == 200)
    {
      EXPECT_EQ(reply.json().array().size(), row.count) << reply.body.constData();
    }
  }

  // The author filter on its own.
  const struct
  {
    const char* query;
    std::string outcome;
  } authors[] = {
    {"/api/v1/audit-log?author_id=-3", "400 author_id -3 should be non-negative"},
    {"/api/v1/audit-log?author_id=abc", "400 author_id \"abc\" is not an integer"},
    {"/api/v1/audit-log?author_id=2147483648", "400 author_id \"2147483648\" is not an integer"},
    {"/api/v1/audit-log?author_id=0", "200"},
  };
  // These use full paths because the base already holds an author_id. -3 parses and is refused for
  // its sign; 2147483648 is one above the largest 32-bit signed integer, so it is refused as no
  // integer at all.
  for (const auto& row : authors)
  {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(outcome(get(row.query, adminToken)), row.outcome);
  }
}

// A page's JSON keys and values, also for an event without author or target id.
TEST_P(AuditLogHttpTest, EventJson)
{
  AuditHttpRow plain;
  plain.userId = 7004;
  plain.targetType = QStringLiteral("canvas");
  plain.targetId = QStringLiteral("c-1");
  plain.action = QStringLiteral("Rename resource");
  plain.details = QStringLiteral(R"({"name":"a"})");
  AuditHttpRow anonymous;
  anonymous.targetType = QStringLiteral("canvas");
  anonymous.targetId.reset();
  anonymous.action = QStringLiteral("Login failed");
  // The anonymous event goes in last, so it has the higher id and comes back as events[0].
  insert({plain, anonymous});

  const HttpReply reply = get("/api/v1/audit-log?target_type=canvas", adminToken);
  ASSERT_EQ(reply.status, 200) << reply.body.constData();
  const QJsonArray events = reply.json().array();
  ASSERT_EQ(events.size(), 2) << reply.body.constData();
  const QJsonObject newest = events[0].toObject();
  const QJsonObject older = events[1].toObject();
  // QJsonObject::keys() returns sorted names, so the expected list is alphabetical. Comparing the
  // full list also catches an extra key.
  EXPECT_EQ(newest.keys(), (QStringList{"action", "author_id", "created_at", "details", "id", "ip_address", "target_id",
                                        "target_type"}));
  // isNull() is true for an explicit JSON null but not for an absent key, so the field must be
  // present.
  EXPECT_TRUE(newest.value(QStringLiteral("author_id")).isNull());
  EXPECT_TRUE(newest.value(QStringLiteral("target_id")).isNull());
  EXPECT_EQ(newest.value(QStringLiteral("action")).toString(), QStringLiteral("Login failed"));
  EXPECT_EQ(older.value(QStringLiteral("author_id")).toInt(), 7004);
  EXPECT_EQ(older.value(QStringLiteral("target_id")).toString(), QStringLiteral("c-1"));
  EXPECT_EQ(older.value(QStringLiteral("target_type")).toString(), QStringLiteral("canvas"));
  EXPECT_EQ(older.value(QStringLiteral("ip_address")).toString(), QStringLiteral("10.1.2.3"));
  // The details arrive as a string holding JSON text, not as a nested object.
  EXPECT_EQ(older.value(QStringLiteral("details")).toString(), QStringLiteral(R"({"name":"a"})"));
  // The insert sets no creation time, so only the form can be checked: UTC with three digits of
  // milliseconds.
  EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)"))
                .match(older.value(QStringLiteral("created_at")).toString())
                .hasMatch())
    << reply.body.constData();
  EXPECT_EQ(newest.value(QStringLiteral("id")).toInt(), older.value(QStringLiteral("id")).toInt() + 1);
  // Without per_page the answer is not split, so there is no next page to link to.
  EXPECT_FALSE(reply.headers.contains("link"));
}

// A user who is not an administrator is refused by the core, for the page
// and the export alike.
TEST_P(AuditLogHttpTest, AdministratorsOnly)
{
  const Tandel::User plain = addUser(QStringLiteral("pat@example.com"));
  const QByteArray token = apiToken(plain);
  ASSERT_FALSE(token.isEmpty());
  EXPECT_EQ(outcome(get("/api/v1/audit-log", token)), "403 Admin access is required");
  EXPECT_EQ(outcome(get("/api/v1/audit-log/export-csv", token)), "403 Admin access is required");
  // The same query gives an administrator a 400, so the 403 shows that the role is checked before
  // the parameters.
  EXPECT_EQ(outcome(get("/api/v1/audit-log?per_page=0", token)), "403 Admin access is required");
  EXPECT_EQ(get("/api/v1/audit-log", adminToken).status, 200);
}

// An export read back by Python's csv module: the header, one row per event
// newest first, and commas, quotes, line breaks and non-ASCII text in the
// target id, action and details kept exactly.
TEST_P(AuditLogHttpTest, ExportReadByPythonCsv)
{
  const int author = 7005;
  QList<AuditHttpRow> rows;
  // Each entry stresses one part of CSV quoting: commas with quotes, escaped quotes, a bare line
  // feed, a CR LF pair, plain text, and non-ASCII characters.
  const QStringList details{QStringLiteral(R"({"a":"x,y"})"),
                            QStringLiteral(R"({"q":"say \"hi\""})"),
                            QStringLiteral("line one\nline two"),
                            QStringLiteral("cr\r\nlf"),
                            QStringLiteral("plain"),
                            QString::fromUtf8("Grüße, ☃")};
  for (int i = 0; i < details.size(); ++i)
  {
    AuditHttpRow row;
    row.userId = author;
    row.details = details[i];
    // Row 1 has no target id and must be exported as "N/A"; the others, such as "t,0\n", carry a
    // comma and a line break.
    row.targetId = i == 1 ? std::optional<QString>() : std::optional<QString>(QStringLiteral("t,%1\n").arg(i));
    row.action = i == 2 ? QStringLiteral("Act \"two\", with\nbreak") : QStringLiteral("Login");
    rows << row;
  }
  insert(rows);

  // newline="" leaves line breaks untranslated, so a CR LF inside a field survives. json.dumps
  // escapes non-ASCII text, which makes the printed result independent of the console encoding.
  // With -c, sys.argv[1] is the first argument after the script.
  const QString script = QStringLiteral(R"(
import csv, http.client, io, json, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=60)
c.request("GET", sys.argv[2], headers={"Private-Token": sys.argv[3]})
r = c.getresponse()
body = r.read()
text = body.decode("utf-8")
out = {"status": r.status, "disposition": r.getheader("Content-Disposition"),
       "rows": list(csv.reader(io.StringIO(text, newline=""))), "ends": text.endswith("\r\n")}
print(json.dumps(out))
)");
  const QByteArray printed =
    run(QStringLiteral("python3"),
        {QStringLiteral("-c"), script, QString::number(port),
         QStringLiteral("/api/v1/audit-log/export-csv?author_id=%1").arg(author), QString::fromUtf8(adminToken)});
  const QJsonObject out = QJsonDocument::fromJson(printed).object();
  // If Python printed nothing usable, the parsed object is empty and the status reads as 0, so the
  // test stops here.
  ASSERT_EQ(out.value(QStringLiteral("status")).toInt(), 200) << printed.constData();
  EXPECT_TRUE(out.value(QStringLiteral("disposition")).toString().startsWith(QStringLiteral("attachment")));
  EXPECT_TRUE(out.value(QStringLiteral("ends")).toBool());
  const QJsonArray csvRows = out.value(QStringLiteral("rows")).toArray();
  ASSERT_EQ(csvRows.size(), details.size() + 1) << printed.constData();
  EXPECT_EQ(csvRows[0].toVariant().toStringList(), QString::fromLatin1(auditHttpHeader).split(QLatin1Char(',')));
  int previousId = 0;
  for (int i = 0; i < details.size(); ++i)
  {
    SCOPED_TRACE(i);
    // Newest first: the last inserted row comes first.
    const int source = int(details.size()) - 1 - i;
    // The + 1 skips the header row. With six events, i = 0 reads the row inserted as index 5 and i
    // = 5 the one inserted as index 0.
    const QStringList fields = csvRows[i + 1].toVariant().toStringList();
    ASSERT_EQ(fields.size(), 8) << printed.constData();
    if (i > 0)
    {
      EXPECT_EQ(fields[0].toInt(), previousId - 1);
    }
    previousId = fields[0].toInt();
    EXPECT_EQ(fields[1], QString::number(author));
    EXPECT_EQ(fields[2], QStringLiteral("10.1.2.3"));
    EXPECT_TRUE(
      QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")).match(fields[3]).hasMatch())
      << fields[3].toStdString();
    EXPECT_EQ(fields[4], QStringLiteral("user"));
    EXPECT_EQ(fields[5], rows[source].targetId.value_or(QStringLiteral("N/A")));
    EXPECT_EQ(fields[6], rows[source].action);
    EXPECT_EQ(fields[7], details[source]);
  }
}

// An export that matches nothing: only the header line.
TEST_P(AuditLogHttpTest, EmptyExportHoldsTheHeader)
{
  const HttpReply reply = get("/api/v1/audit-log/export-csv?author_id=999999", adminToken);
  ASSERT_EQ(reply.status, 200) << reply.body.constData();
  // The whole body is compared, so the header must end in CR LF and nothing may follow it.
  EXPECT_EQ(reply.body, QByteArray(auditHttpHeader) + "\r\n");
  // A refused parameter is refused before any export.
  EXPECT_EQ(outcome(get("/api/v1/audit-log/export-csv?per_page=0", adminToken)), "400 per_page 0 is out of range");
  EXPECT_EQ(outcome(get("/api/v1/audit-log/export-csv?kind=x", adminToken)), "400 Unsupported query parameter: kind");
}

INSTANTIATE_TEST_SUITE_P(Storage, AuditLogHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
