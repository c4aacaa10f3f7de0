// Guessing document passwords: the password tests of one connection run one
// at a time under the server's refusal throttle, counted against the
// connection's address and the document, so a bundle of wrong guesses is
// paced like guesses on new connections, and the right password after them
// is still accepted.
#include "support/DocumentManageTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/base/RefusalThrottle.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace DocManageTest;

namespace
{
  constexpr int s_freeRefusals = 3;
  constexpr int s_maxDelayMs = 100;
  constexpr int s_guesses = 12;

  /// The subscribe request (400): document id, wire id, password, type.
  QByteArray subscribeRequest(const QByteArray& documentId, uint32_t wireId, const QString& password)
  {
    return RawEngine::Encoder().u32(400).bytes(documentId).u32(wireId).bytes(password.toUtf8()).i32(MAIN).data();
  }

  struct Case
  {
    const char* name;
    /// The request of guess `i` with `password`.
    std::function<QByteArray(const QByteArray& documentId, int i, const QString& password)> request;
    /// The answer type to wait for.
    uint32_t answerType;
    int32_t wrongResult;
    int32_t rightResult;
  };
} // namespace

// One bundle of wrong passwords and then the right one, as verify-password
// and as subscribe requests: the first free refusals are answered at once,
// each later test waits the throttle's delay after the one before (so the
// bundle is not hashed all at once), every wrong guess is refused, the
// right password is accepted after them, and each wrong guess counted once
// against the address, the document and the server.
TEST(DocumentPasswordThrottle, BundleOfWrongPasswordsIsPacedAndTheRightOneStillWorks)
{
  const Case cases[] = {
    {"verify password (411)",
     [](const QByteArray& id, int i, const QString& password) { return simpleRequest(VERIFY, id, password, MAIN, i); },
     412, 2, 0},
    {"subscribe (400)",
     [](const QByteArray& id, int i, const QString& password) {
       return subscribeRequest(id, uint32_t(100 + i), password);
     },
     409, 6, 1},
  };
  for (const Case& row : cases)
  {
    SCOPED_TRACE(row.name);
    World world(TandelTest::ServerStorage::Files, [](Tandel::Settings& settings) {
      settings.setRefusalsBeforeDelay(s_freeRefusals);
      settings.setRefusalDelayMaxMs(s_maxDelayMs);
      settings.setServerRefusalsBeforeDelay(100000);
      // The whole bundle waits in the connection's queue.
      settings.setMaxPasswordRequests(s_guesses + 1);
    });
    ASSERT_TRUE(world.started());
    // A cheap hash, so that the pace comes from the throttle alone.
    Tandel::Settings settings = world.server().settings();
    Tandel::ServerDocumentPassword::setHashComplexity(4);
    const auto document = world.addDocument("server-test", "Guarded", "owner-secret");
    Tandel::ServerDocumentPassword::setHashComplexity(settings.passwordHashTimeCost());
    DocManageTest::Client* client = world.addClient();
    ASSERT_NE(client, nullptr);

    QByteArray bundle;
    for (int i = 0; i < s_guesses; ++i)
      bundle += row.request(document->documentId(), i, QStringLiteral("guess-%1").arg(i));
    bundle += row.request(document->documentId(), s_guesses, QStringLiteral("owner-secret"));
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(client->send(bundle));

    QList<qint64> arrival;
    for (int i = 0; i <= s_guesses; ++i)
    {
      const auto answer = client->waitFor([&](const Reply& reply) { return reply.type == row.answerType; }, 30000);
      ASSERT_TRUE(answer.has_value()) << i;
      arrival << timer.elapsed();
      EXPECT_EQ(answer->result, i < s_guesses ? row.wrongResult : row.rightResult) << i;
      if (row.answerType == 412)
      {
        EXPECT_EQ(answer->requestId, i);
        EXPECT_EQ(answer->text, i < s_guesses ? QStringLiteral("Wrong password") : QString()) << i;
      }
    }
    // Tests 4 to 13 each wait 100 ms after the test before them ended.
    const int delayed = s_guesses + 1 - s_freeRefusals;
    EXPECT_GE(arrival[s_guesses] - arrival[s_freeRefusals - 1], (delayed - 1) * s_maxDelayMs);
    EXPECT_GE(arrival[s_freeRefusals] - arrival[s_freeRefusals - 1], s_maxDelayMs / 2);

    Tandel::RefusalThrottle* throttle = world.server().refusalThrottle();
    ASSERT_NE(throttle, nullptr);
    EXPECT_EQ(throttle->refusals("127.0.0.1"), s_guesses);
    EXPECT_EQ(throttle->refusals(Tandel::RefusalThrottle::documentKey(document->documentId())), s_guesses);
    EXPECT_EQ(throttle->serverRefusals(), s_guesses);
  }
}

// A document without a main password is not tested at all: any password
// is accepted at once and nothing is counted.
TEST(DocumentPasswordThrottle, UnprotectedDocumentsCountNothing)
{
  World world(TandelTest::ServerStorage::Files, [](Tandel::Settings& settings) { settings.setRefusalsBeforeDelay(0); });
  ASSERT_TRUE(world.started());
  const auto document = world.addDocument("server-test", "Open");
  DocManageTest::Client* client = world.addClient();
  ASSERT_NE(client, nullptr);
  QByteArray bundle;
  for (int i = 0; i < 20; ++i)
    bundle += simpleRequest(VERIFY, document->documentId(), QStringLiteral("anything"), MAIN, i);
  ASSERT_TRUE(client->send(bundle));
  for (int i = 0; i < 20; ++i)
  {
    const auto answer = client->changeResponse(i);
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->result, 0) << i;
  }
  EXPECT_EQ(world.server().refusalThrottle()->serverRefusals(), 0);
}

// The throttle's leave for checks that are refused rather than held (the
// sign-ins): the keys' own delays, parallel checks spaced by the delay,
// and the server-wide count only for keys with refusals of their own.
namespace
{
  using Tandel::RefusalThrottle;

  struct AdmitStillClock
  {
    RefusalThrottle::Clock::time_point at = RefusalThrottle::Clock::now();
    void advance(std::chrono::milliseconds by) { at += by; }
  };

  class RefusalThrottleAdmit : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      throttle.configure(2, 8000, 3);
      throttle.setClockForTest([this] { return clock.at; });
    }
    void refuse(const QList<QByteArray>& keys, int times)
    {
      for (int i = 0; i < times; ++i)
        throttle.noteRefusal(keys);
    }

    AdmitStillClock clock;
    RefusalThrottle throttle;
  };

  // Within the free refusals every check is admitted; past them the first
  // check waits the delay after the last refusal, and of parallel checks
  // once it has passed only one is admitted, the next a delay later.
  TEST_F(RefusalThrottleAdmit, KeysPastTheirFreeRefusalsAreSpaced)
  {
    const QList<QByteArray> guesser{"10.0.0.1", RefusalThrottle::accountKey(QStringLiteral("Ada@Example.org"))};
    refuse(guesser, 1);
    EXPECT_EQ(throttle.admitCheck(guesser), 0);
    refuse(guesser, 1);
    // Two refusals with two free: the base delay.
    EXPECT_EQ(throttle.admitCheck(guesser), RefusalThrottle::BASE_DELAY_MS);
    EXPECT_EQ(throttle.admitCheck({"10.0.0.1"}), RefusalThrottle::BASE_DELAY_MS);
    // The account key ignores the address's case.
    EXPECT_EQ(throttle.admitCheck({RefusalThrottle::accountKey(QStringLiteral("ada@example.org"))}),
              RefusalThrottle::BASE_DELAY_MS);
    EXPECT_EQ(throttle.admitCheck({"10.0.0.2", RefusalThrottle::accountKey(QStringLiteral("bo@example.org"))}), 0);
    clock.advance(std::chrono::milliseconds(RefusalThrottle::BASE_DELAY_MS));
    EXPECT_EQ(throttle.admitCheck(guesser), 0);
    EXPECT_EQ(throttle.admitCheck(guesser), RefusalThrottle::BASE_DELAY_MS) << "a parallel check waits its turn";
    EXPECT_EQ(throttle.refusals("10.0.0.1"), 2) << "a refused leave counts nothing";
  }

  // Past the server-wide count only a key with refusals of its own waits
  // for it: an address that was never refused is admitted at once.
  TEST_F(RefusalThrottleAdmit, ServerWideCountHoldsOnlyKeysWithRefusals)
  {
    for (int i = 0; i < 4; ++i)
      refuse({"10.1.0." + QByteArray::number(i)}, 1);
    ASSERT_EQ(throttle.serverRefusals(), 4);
    EXPECT_EQ(throttle.admitCheck({"10.2.0.1"}), 0);
    EXPECT_EQ(throttle.admitCheck({"10.2.0.1"}), 0) << "placing nothing for an address that is not guessing";
    EXPECT_EQ(throttle.admitCheck({"10.1.0.1"}), 2 * RefusalThrottle::BASE_DELAY_MS);
    clock.advance(std::chrono::milliseconds(2 * RefusalThrottle::BASE_DELAY_MS));
    EXPECT_EQ(throttle.admitCheck({"10.1.0.1"}), 0);
    EXPECT_EQ(throttle.admitCheck({"10.1.0.2"}), 2 * RefusalThrottle::BASE_DELAY_MS)
      << "guessers share the server-wide spacing";
  }
} // namespace
