// StorageWritesAheadTest.cpp - writes that the PostgreSQL store sends ahead of
// their answers: many land whole before a flush's step passes, the writes
// sent together land together or not at all, and the values reach the
// columns as an ordinary bound query writes them.
#include "support/StorageTestSupport.hpp"

#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlStatement.hpp>

#include <Async/FutureException.hpp>

#include <QtCore/QDate>
#include <QtCore/QDateTime>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <limits>

using namespace Tandel;
using namespace TandelTest;

// Named: the test command compiles several test sources as one unit.
namespace WritesAheadTest
{
  /// One empty step through the store's executor, as a flush makes it.
  DocumentStorage::Done flushStep(StorageFixture& f)
  {
    return Async::via(f.storage->storageExecutor(), [] {});
  }

  bool isHeld(DocumentStorage::Done& done)
  {
    return done.hasException() && done.result().exception().get_exception<Async::BrokenPromise>() != nullptr;
  }

  QString nodesLike(StorageFixture& f, const QString& pattern)
  {
    return f.database.exec(QStringLiteral("SELECT count(*) FROM nodes WHERE id LIKE '%1'").arg(pattern));
  }
} // namespace WritesAheadTest

// Hundreds of writes queued back to back, then a flush's step: once the step
// passes, every write has its answer and every row is in the database.
TEST(StorageWritesAhead, ManyWritesLandWholeBeforeTheStepPasses)
{
  StorageFixture f;
  auto doc = f.newDocument("many");
  auto added = f.storage->addDocumentToStorage(doc);
  ASSERT_TRUE(f.settle(added));
  ASSERT_TRUE(added.hasValue());

  constexpr int Count = 400;
  std::vector<DocumentStorage::Done> writes;
  for (int i = 0; i < Count; ++i)
  {
    auto node = f.addNode(doc->rootNode(), "many-" + QByteArray::number(i));
    f.setSimple(*node, "label", Text, QStringLiteral("label %1").arg(i));
    f.setSimple(*node, "count", Int, i);
    writes.push_back(f.storage->addNodeToStorage(node, doc->rootNode()));
  }
  auto passed = WritesAheadTest::flushStep(f);
  ASSERT_TRUE(f.settle(passed));
  EXPECT_TRUE(passed.hasValue());
  for (auto& write : writes)
  {
    ASSERT_TRUE(write.isReady()) << "a write before the step is answered before it passes";
    EXPECT_TRUE(write.hasValue());
  }
  EXPECT_EQ(WritesAheadTest::nodesLike(f, QStringLiteral("many-%")), QString::number(Count));
  EXPECT_EQ(f.database.exec("SELECT count(*) FROM test_items WHERE id LIKE 'many-%' AND label = 'label ' || count"),
            QString::number(Count));
  EXPECT_FALSE(f.storage->hasFailedWrite());
}

// Writes that the database thread sends one after the other form one bundle,
// one transaction: when one statement of it fails (a subtree's insert into a
// table that does not exist), none of the bundle is stored, each of its writes
// fails and the flush's step is never answered as done. A write of an
// earlier bundle stays stored.
TEST(StorageWritesAhead, FailingStatementLeavesNoneOfItsBundleStored)
{
  StorageFixture f;
  auto doc = f.newDocument("bundle");
  auto added = f.storage->addDocumentToStorage(doc);
  ASSERT_TRUE(f.settle(added));
  auto before = f.storage->addNodeToStorage(f.addNode(doc->rootNode(), "before"), doc->rootNode());
  ASSERT_TRUE(f.settle(before));
  ASSERT_TRUE(before.hasValue());

  // The thread waits while the bundle is queued, so that it sends the whole
  // bundle in one go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  f.connection->add([released] { released.wait_for(std::chrono::seconds(30)); });
  auto parent = f.addNode(doc->rootNode(), "bundle-parent");
  f.addNode(parent, "bundle-first");
  f.addNode(parent, "bundle-broken", "broken_item");
  auto first = f.storage->addNodeToStorage(f.addNode(doc->rootNode(), "bundle-alone"), doc->rootNode());
  auto subtree = f.storage->addNodeToStorage(parent, doc->rootNode());
  auto last = f.storage->updateDocumentState(doc);
  auto held = WritesAheadTest::flushStep(f);
  release.set_value();
  ASSERT_TRUE(f.settle(held));
  ASSERT_TRUE(first.isReady() && subtree.isReady() && last.isReady());
  EXPECT_TRUE(first.hasException());
  EXPECT_TRUE(subtree.hasException());
  EXPECT_TRUE(last.hasException());
  EXPECT_TRUE(WritesAheadTest::isHeld(held)) << "the flush after a failed write is not answered as done";
  EXPECT_TRUE(f.storage->hasFailedWrite());
  EXPECT_EQ(WritesAheadTest::nodesLike(f, QStringLiteral("bundle-%")), QStringLiteral("0"));
  EXPECT_EQ(f.database.exec("SELECT count(*) FROM nodes WHERE id = 'before'"), QStringLiteral("1"));
  EXPECT_TRUE(f.log.contains("DocumentStoragePSQL::writeFailed # addNodeToStorage failed in the database"));
  EXPECT_FALSE(f.connection->isConnectionLost());

  // A later bundle is a transaction of its own and lands.
  auto later = f.storage->addNodeToStorage(f.addNode(doc->rootNode(), "later"), doc->rootNode());
  ASSERT_TRUE(f.settle(later));
  EXPECT_TRUE(later.hasValue());
  EXPECT_EQ(f.database.exec("SELECT count(*) FROM nodes WHERE id = 'later'"), QStringLiteral("1"));
}

// The text forms of the bound values: a row written ahead of its answer
// holds what the same statement, bound the ordinary way, writes; quoted
// texts, casts and a name used twice keep their meaning.
TEST(StorageWritesAhead, ValuesLandAsAnOrdinaryQueryWritesThem)
{
  StorageFixture f;
  const QList<QPair<QString, QVariant>> values = {
    {QStringLiteral(":t"), QStringLiteral("it's a \\ \"quoted\" text, \u00fc \u20ac")},
    {QStringLiteral(":e"), QString(QLatin1String(""))},
    {QStringLiteral(":n"), QVariant(QVariant::String)},
    {QStringLiteral(":i"), -42},
    {QStringLiteral(":b"), qlonglong(1) << 40},
    {QStringLiteral(":u"), qulonglong(18446744073709551615ull)},
    {QStringLiteral(":d"), 0.1},
    {QStringLiteral(":big"), 1.7976931348623157e308},
    {QStringLiteral(":r"), 1.25f},
    {QStringLiteral(":nan"), std::numeric_limits<double>::quiet_NaN()},
    {QStringLiteral(":inf"), -std::numeric_limits<double>::infinity()},
    {QStringLiteral(":f"), true},
    {QStringLiteral(":ts"), QDateTime(QDate(2026, 12, 29), QTime(23, 59, 58, 123), Qt::UTC)},
    {QStringLiteral(":tz"), QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6, 7), Qt::OffsetFromUTC, 3600)},
    {QStringLiteral(":nt"), QVariant(QVariant::DateTime)},
    {QStringLiteral(":day"), QDate(1999, 12, 31)},
  };
  const QByteArray columns = "k, t, e, n, i, b, u, d, big, r, nan, inf, f, ts, tz, nt, day, quoted, casted, twice";
  const QByteArray insert = "INSERT INTO value_forms (" + columns +
                            ") VALUES (:k, :t, :e, :n, :i, :b, :u, :d, :big, :r, :nan, :inf, :f, :ts, :tz, :nt, "
                            ":day, 'a ? b :c ''d'' ?', :cast::integer + 1, :i::integer * 2 + :i)";
  QList<QPair<QString, QVariant>> ahead = values;
  ahead << qMakePair(QStringLiteral(":k"), QVariant(QStringLiteral("ahead")))
        << qMakePair(QStringLiteral(":cast"), QVariant(QStringLiteral("6")));

  bool answeredAtOnce = true;
  std::exception_ptr aheadFailure;
  bool aheadAnswered = false;
  QString ordinaryError;
  auto done = Async::via(f.connection.get(), [&] {
    QSqlQuery create(f.connection->db());
    ASSERT_TRUE(create.exec(QStringLiteral(
      "CREATE TABLE value_forms (k text, t text, e text, n text, i integer, b bigint, u numeric, d double precision, "
      "big double precision, r real, nan double precision, inf double precision, f boolean, ts timestamp, "
      "tz timestamptz, nt timestamp, day date, quoted text, casted integer, twice integer)")))
      << create.lastError().text().toStdString();
    f.connection->runWrite({{insert, ahead}}, "valueForms", [&](std::exception_ptr failure) {
      aheadAnswered = true;
      aheadFailure = failure;
    });
    answeredAtOnce = aheadAnswered;
    // The handle settles the write before the ordinary query runs.
    QSqlQuery ordinary(f.connection->db());
    ordinary.prepare(QString::fromLatin1(insert));
    for (const auto& [name, value] : values)
      ordinary.bindValue(name, value);
    ordinary.bindValue(QStringLiteral(":k"), QStringLiteral("ordinary"));
    ordinary.bindValue(QStringLiteral(":cast"), QStringLiteral("6"));
    if (!ordinary.exec())
      ordinaryError = ordinary.lastError().text();
  });
  ASSERT_TRUE(f.settle(done));
  ASSERT_TRUE(done.hasValue());
  EXPECT_FALSE(answeredAtOnce) << "the write went ahead of its answer";
  ASSERT_TRUE(aheadAnswered);
  EXPECT_FALSE(aheadFailure) << f.log.texts().join(QLatin1Char('\n')).toStdString();
  ASSERT_TRUE(ordinaryError.isEmpty()) << ordinaryError.toStdString();

  const auto row = [&](const char* key) {
    return f.database.exec(QStringLiteral("SELECT concat_ws('|', t, e = '', n IS NULL, i, b, u, d, big, r, nan, inf, "
                                          "f, ts, tz AT TIME ZONE 'UTC', nt IS NULL, day, quoted, casted, twice) "
                                          "FROM value_forms WHERE k = '%1'")
                             .arg(QLatin1String(key)));
  };
  const QString ordinaryRow = row("ordinary");
  EXPECT_EQ(row("ahead"), ordinaryRow);
  EXPECT_EQ(ordinaryRow, QStringLiteral("it's a \\ \"quoted\" text, \u00fc \u20ac|t|t|-42|1099511627776|"
                                        "18446744073709551615|0.1|1.7976931348623157e+308|1.25|NaN|-Infinity|t|"
                                        "2026-12-29 23:59:58.123|2001-02-03 03:05:06.007|t|1999-12-31|"
                                        "a ? b :c 'd' ?|7|-126"));
}

// A write that has no text form here (a list value) goes the ordinary way,
// in order with the writes sent ahead before it.
TEST(StorageWritesAhead, WriteWithoutTextFormRunsInOrder)
{
  StorageFixture f;
  std::vector<QString> outcomes;
  auto done = Async::via(f.connection.get(), [&] {
    QSqlQuery create(f.connection->db());
    ASSERT_TRUE(create.exec(QStringLiteral("CREATE TABLE write_order (n serial, k text)")));
    const QByteArray insert = "INSERT INTO write_order (k) VALUES (?)";
    const auto record = [&](const char* what) {
      return [&outcomes, what](std::exception_ptr failure) {
        outcomes.push_back(QString::fromLatin1(what) + (failure ? "-failed" : "-ok"));
      };
    };
    f.connection->runWrite({{insert, {{QString(), QStringLiteral("first")}}}}, "first", record("first"));
    // A QStringList has no text form of its own: bound the ordinary way it
    // becomes whatever the driver makes of it, after "first" is answered.
    f.connection->runWrite({{insert, {{QString(), QStringList{QStringLiteral("second")}}}}}, "second",
                           record("second"));
    f.connection->runWrite({{insert, {{QString(), QStringLiteral("third")}}}}, "third", record("third"));
  });
  ASSERT_TRUE(f.settle(done));
  f.flush();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0], QStringLiteral("first-ok"));
  EXPECT_TRUE(outcomes[1].startsWith(QStringLiteral("second-")));
  EXPECT_EQ(outcomes[2], QStringLiteral("third-ok"));
  EXPECT_EQ(f.database.exec("SELECT string_agg(k, ',' ORDER BY n) FROM write_order WHERE k IN ('first', 'third')"),
            QStringLiteral("first,third"));
}

// A cached (forward-only) query whose rows were not all read leaves the
// session busy; the write after it still goes ahead, and lands.
TEST(StorageWritesAhead, UnreadRowsOfAnEarlierQueryDoNotHoldWritesBack)
{
  StorageFixture f;
  bool answeredAtOnce = true;
  bool answered = false;
  std::exception_ptr failure;
  auto done = Async::via(f.connection.get(), [&] {
    QSqlQuery create(f.connection->db());
    ASSERT_TRUE(create.exec(QStringLiteral("CREATE TABLE after_rows (k text)")));
    QSqlQuery& rows = f.connection->preparedQueries().query("SELECT generate_series(1, 1000)");
    ASSERT_TRUE(rows.exec());
    ASSERT_TRUE(rows.next());
    f.connection->runWrite({{"INSERT INTO after_rows (k) VALUES (?)", {{QString(), QStringLiteral("landed")}}}},
                           "afterRows", [&](std::exception_ptr outcome) {
                             answered = true;
                             failure = outcome;
                           });
    answeredAtOnce = answered;
  });
  ASSERT_TRUE(f.settle(done));
  f.flush();
  EXPECT_FALSE(answeredAtOnce) << "the write went ahead of its answer";
  EXPECT_TRUE(answered);
  EXPECT_FALSE(failure);
  EXPECT_EQ(f.database.exec("SELECT string_agg(k, ',') FROM after_rows"), QStringLiteral("landed"));
}
