// Password hashing a client cannot use as a lever: a password change is
// hashed only after every check that needs no hash, and one connection has
// at most "connection/max-password-requests" password tests and hashes
// waiting or running; further ones are refused at once with a text. Another
// client is answered promptly meanwhile.
#include "support/DocumentManageTestSupport.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/Executor.hpp>

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <future>
#include <utility>

using namespace DocManageTest;

namespace
{
  constexpr int s_boundRequests = 600;
  const QString s_tooManyPasswordRequests =
    QStringLiteral("Too many password requests are waiting on this connection, try again later");

  /// CPU seconds the process (the server runs in it) has used, all threads.
  double processCpuSeconds()
  {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }

  /// A second client's verify request (411) on an open document: the
  /// milliseconds until its answer, or -1 when none came within 10 s.
  qint64 bystanderAnswerMs(DocManageTest::Client& bystander, const QByteArray& documentId, int32_t requestId)
  {
    QElapsedTimer timer;
    timer.start();
    if (!bystander.send(simpleRequest(VERIFY, documentId, QString(), MAIN, requestId)))
      return -1;
    const auto answer = bystander.changeResponse(requestId, 10000);
    if (!answer || answer->result != 0)
      return -1;
    return timer.elapsed();
  }
} // namespace

// One bundle of 600 password changes for a document that does not exist:
// every one is answered "Document not found" and nothing is hashed (the
// process spends well under a second of CPU, where 600 hashes at this cost
// take tens of seconds); a second client is answered within 2 s meanwhile.
TEST(DocumentPasswordRequestBound, ChangesForAMissingDocumentHashNothing)
{
  World world(TandelTest::ServerStorage::Files,
              [](Tandel::Settings& settings) { settings.setPasswordHashTimeCost(10); });
  ASSERT_TRUE(world.started());
  const auto open = world.addDocument("server-test", "Open");
  DocManageTest::Client* hostile = world.addClient();
  DocManageTest::Client* bystander = world.addClient();
  ASSERT_NE(hostile, nullptr);
  ASSERT_NE(bystander, nullptr);

  QByteArray bundle;
  for (int i = 0; i < s_boundRequests; ++i)
    bundle += changePassword("no-such-document", QString(), QStringLiteral("new-secret-%1").arg(i), MAIN, i);
  const double cpuBefore = processCpuSeconds();
  ASSERT_TRUE(hostile->send(bundle));
  const qint64 bystanderMs = bystanderAnswerMs(*bystander, open->documentId(), 1);
  EXPECT_GE(bystanderMs, 0);
  EXPECT_LT(bystanderMs, 2000);
  for (int i = 0; i < s_boundRequests; ++i)
  {
    const auto answer = hostile->changeResponse(i, 60000);
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->result, 1) << i;
    EXPECT_EQ(answer->text, QStringLiteral("Document not found")) << i;
  }
  EXPECT_LT(processCpuSeconds() - cpuBefore, 1.0);
}

namespace
{
  struct PasswordBoundCase
  {
    const char* name;
    /// Request `i` of the bundle; `documentId` is an open document.
    std::function<QByteArray(const QByteArray& documentId, int i)> request;
    /// The answer to request `i`, waited for.
    std::function<std::optional<DocManageTest::Reply>(DocManageTest::Client& client, int i)> answer;
    int32_t acceptedResult;
    int32_t refusedResult;
    /// Requests in the bundle (it goes in one transport frame).
    int requests;
  };
} // namespace

// A bundle of valid requests (600 password changes, 300 new documents with
// a password) that each need a hash, beyond the bound of 4 (the default):
// the first 4 are hashed and carried out, every later one
// is refused at once with the text; a second client is answered within 2 s.
TEST(DocumentPasswordRequestBound, HashesBeyondTheBoundAreRefusedAtOnce)
{
  const PasswordBoundCase cases[] = {
    {"change password (410)",
     [](const QByteArray& id, int i) {
       // The request after the bundle names the password the bundle set.
       const QString current = i < s_boundRequests ? QString() : QStringLiteral("new-secret-3");
       return changePassword(id, current, QStringLiteral("new-secret-%1").arg(i), MAIN, i);
     },
     [](DocManageTest::Client& client, int i) { return client.changeResponse(i, 60000); }, 0, 1, s_boundRequests},
    {"new document with a password (404)",
     [](const QByteArray&, int i) {
       return newDocument(QStringLiteral("secret-%1").arg(i), uint32_t(1000 + i), QStringLiteral("New %1").arg(i),
                          "server-test",
                          QByteArray("00000000-0000-4000-8000-") + QByteArray::number(i).rightJustified(12, '0'));
     },
     [](DocManageTest::Client& client, int i) { return client.newResponse(uint32_t(1000 + i), 60000); }, 1, 2, 300},
  };
  for (const PasswordBoundCase& row : cases)
  {
    SCOPED_TRACE(row.name);
    // One password thread, held by the test until every refusal is in: the
    // whole bundle is then read while the first hash waits, however slow the
    // build (a hash that ended while the bundle was still being read would
    // make room for one more request, rightly). So the refusals do not
    // depend on how long a hash takes, and the hashes that are carried out
    // take the lowest cost.
    World world(TandelTest::ServerStorage::Files, [](Tandel::Settings& settings) {
      settings.setPasswordHashTimeCost(4);
      settings.setPasswordThreadCount(1);
    });
    ASSERT_TRUE(world.started());
    const int bound = world.server().settings().maxPasswordRequests();
    ASSERT_EQ(bound, 4);
    std::promise<void> release;
    struct Releaser
    {
      std::promise<void>& promise;
      bool done = false;
      void now()
      {
        if (!std::exchange(done, true))
          promise.set_value();
      }
      ~Releaser() { now(); }
    } releaser{release};
    world.server().passwordExecutor()->add([held = release.get_future().share()] { held.wait(); });
    const auto target = world.addDocument("server-test", "Target");
    const auto open = world.addDocument("server-test", "Open");
    DocManageTest::Client* hostile = world.addClient();
    DocManageTest::Client* bystander = world.addClient();
    ASSERT_NE(hostile, nullptr);
    ASSERT_NE(bystander, nullptr);

    QByteArray bundle;
    for (int i = 0; i < row.requests; ++i)
      bundle += row.request(target->documentId(), i);
    ASSERT_TRUE(hostile->send(bundle));
    const qint64 bystanderMs = bystanderAnswerMs(*bystander, open->documentId(), 1);
    EXPECT_GE(bystanderMs, 0);
    EXPECT_LT(bystanderMs, 2000);

    // The refusals come at once, while the password thread is still held.
    for (int i = bound; i < row.requests; ++i)
    {
      const auto answer = row.answer(*hostile, i);
      ASSERT_TRUE(answer.has_value()) << i;
      EXPECT_EQ(answer->result, row.refusedResult) << i;
      EXPECT_EQ(answer->text, s_tooManyPasswordRequests) << i;
    }
    releaser.now();
    int accepted = 0;
    for (int i = 0; i < bound; ++i)
    {
      const auto answer = row.answer(*hostile, i);
      ASSERT_TRUE(answer.has_value()) << i;
      EXPECT_EQ(answer->result, row.acceptedResult) << i << " " << answer->text.toStdString();
      accepted += answer->result == row.acceptedResult ? 1 : 0;
    }
    EXPECT_EQ(accepted, bound);
    // The hashes ran in the order of the requests: the last accepted one
    // holds.
    if (row.acceptedResult == 0)
    {
      EXPECT_TRUE(target->passwords()
                    .password(Tandel::DocumentPasswordMain)
                    .passwordMatches(QStringLiteral("new-secret-%1").arg(bound - 1)));
    }
    // Once the queue is empty, the next request is hashed again.
    ASSERT_TRUE(hostile->send(row.request(target->documentId(), row.requests)));
    const auto after = row.answer(*hostile, row.requests);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->result, row.acceptedResult) << after->text.toStdString();
  }
}
