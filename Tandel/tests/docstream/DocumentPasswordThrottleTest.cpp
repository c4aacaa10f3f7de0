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

#include <algorithm>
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

  // Past the server-wide count only a key past its own free refusals waits
  // for it: an address that was never refused, or that is within its free
  // refusals, is admitted at once.
  TEST_F(RefusalThrottleAdmit, ServerWideCountHoldsOnlyKeysPastTheirFreeRefusals)
  {
    for (int i = 0; i < 4; ++i)
      refuse({"10.1.0." + QByteArray::number(i)}, 1);
    ASSERT_EQ(throttle.serverRefusals(), 4);
    EXPECT_EQ(throttle.admitCheck({"10.2.0.1"}), 0);
    EXPECT_EQ(throttle.admitCheck({"10.2.0.1"}), 0) << "placing nothing for an address that is not guessing";
    EXPECT_EQ(throttle.admitCheck({"10.1.0.1"}), 0) << "one refusal of its own is within the free refusals";
    refuse({"10.1.0.1"}, 1);
    // Five refusals server-wide with three free: 1000 ms, more than the
    // address's own 250.
    EXPECT_EQ(throttle.admitCheck({"10.1.0.1"}), 4 * RefusalThrottle::BASE_DELAY_MS);
    clock.advance(std::chrono::milliseconds(4 * RefusalThrottle::BASE_DELAY_MS));
    EXPECT_EQ(throttle.admitCheck({"10.1.0.1"}), 0);
    EXPECT_EQ(throttle.admitCheck({"10.1.0.2"}), 0);
    refuse({"10.1.0.2"}, 1);
    EXPECT_EQ(throttle.admitCheck({"10.1.0.2"}), 8 * RefusalThrottle::BASE_DELAY_MS)
      << "guessers share the server-wide spacing";
  }

  // Sign-ins under the default settings (10 free refusals, 8 s, 100
  // server-wide): the address and the pair of address and account slow and
  // refuse the guesser; the account only spaces its checks, and never keeps
  // the owner at an address that has not failed against it out.
  class RefusalThrottleSignIn : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      throttle.configure(10, 8000, 100);
      throttle.setClockForTest([this] { return clock.at; });
    }
    void refuse(const QByteArray& address, const QByteArray& subject, int times)
    {
      for (int i = 0; i < times; ++i)
        throttle.noteSignInRefusal(address, subject);
    }
    [[nodiscard]] static QByteArray address(int n)
    {
      return "10.3." + QByteArray::number(n / 250) + "." + QByteArray::number(n % 250);
    }

    AdmitStillClock clock;
    RefusalThrottle throttle;
    const QByteArray victim = RefusalThrottle::accountKey(QStringLiteral("victim@example.org"));
    const QByteArray other = RefusalThrottle::accountKey(QStringLiteral("other@example.org"));
  };

  TEST_F(RefusalThrottleSignIn, OneGuesserIsRefusedAndTheOwnerGetsIn)
  {
    const QByteArray guesser = "10.0.0.66";
    refuse(guesser, victim, 12);
    const RefusalThrottle::SignInLeave refused = throttle.admitSignIn(guesser, victim);
    EXPECT_TRUE(refused.refused);
    EXPECT_GT(refused.waitMs, 0);
    // The guesser's address is refused for the other accounts it tries too.
    EXPECT_TRUE(throttle.admitSignIn(guesser, other).refused);
    // The owner at a clean address: admitted, after the account's short
    // spacing at most, however often it asks.
    for (int i = 0; i < 20; ++i)
    {
      const RefusalThrottle::SignInLeave owner = throttle.admitSignIn("10.0.0.1", victim);
      EXPECT_FALSE(owner.refused) << i;
      EXPECT_LE(owner.waitMs, RefusalThrottle::SUBJECT_MAX_WAIT_MS) << i;
    }
    // Another account from another clean address is not spaced at all.
    EXPECT_EQ(throttle.admitSignIn("10.0.0.2", other).waitMs, 0);
    EXPECT_FALSE(throttle.admitSignIn("10.0.0.2", other).refused);
  }

  // 400 addresses guess at one account, every 50 ms each, for 20 s of the
  // test's clock: the checks that run (the one first try of each address,
  // then those the account's spacing lets through) stay below a few a
  // second, every other guess is refused with a wait, and the owner at a
  // clean address is admitted within the short while each time.
  TEST_F(RefusalThrottleSignIn, ManyAddressesGuessOneAccountSlowly)
  {
    constexpr int addresses = 400;
    int checked = 0;
    int refused = 0;
    int ownerWorst = 0;
    for (int tick = 0; tick < 400; ++tick)
    {
      for (int n = 0; n < addresses; ++n)
      {
        const RefusalThrottle::SignInLeave leave = throttle.admitSignIn(address(n), victim);
        if (leave.refused)
        {
          EXPECT_GT(leave.waitMs, 0);
          ++refused;
          continue;
        }
        ++checked;
        refuse(address(n), victim, 1);
      }
      if (tick % 40 == 0)
      {
        const RefusalThrottle::SignInLeave owner = throttle.admitSignIn("10.9.9.9", victim);
        EXPECT_FALSE(owner.refused) << tick;
        ownerWorst = std::max(ownerWorst, owner.waitMs);
      }
      clock.advance(std::chrono::milliseconds(50));
    }
    // First tries of 400 addresses plus at most two a second for 20 s.
    EXPECT_LE(checked, addresses + 2 * 20 + 2);
    EXPECT_GT(refused, 100000);
    EXPECT_LE(ownerWorst, RefusalThrottle::SUBJECT_MAX_WAIT_MS);
  }

  // Twelve addresses: 110 refusals for made-up accounts from 11 addresses
  // spend the server-wide budget, then one address guesses on; an account
  // with one wrong try of its owner is admitted at once, and so is its
  // owner's address for another account.
  TEST_F(RefusalThrottleSignIn, TheServerWideCountLocksNoAccountOut)
  {
    const QByteArray owner = "10.0.0.1";
    refuse(owner, victim, 1);
    for (int a = 0; a < 11; ++a)
      for (int i = 0; i < 10; ++i)
        refuse(address(a), RefusalThrottle::accountKey(QStringLiteral("made-up-%1-%2@example.org").arg(a).arg(i)), 1);
    ASSERT_GE(throttle.serverRefusals(), 110);
    for (int i = 0; i < 40; ++i)
    {
      const QByteArray madeUp = RefusalThrottle::accountKey(QStringLiteral("steady-%1@example.org").arg(i));
      if (!throttle.admitSignIn("10.0.0.13", madeUp).refused)
        refuse("10.0.0.13", madeUp, 1);
      clock.advance(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(throttle.admitSignIn("10.0.0.13", other).refused) << "the guesser is refused";
    const RefusalThrottle::SignInLeave again = throttle.admitSignIn(owner, victim);
    EXPECT_FALSE(again.refused);
    EXPECT_EQ(again.waitMs, 0);
    EXPECT_FALSE(throttle.admitSignIn("10.0.0.20", other).refused);
  }

  // The handshake's held checks: a clean address is never held by the
  // server-wide count or by others' guesses at a token prefix beyond the
  // short while; a guessing address waits its own delay.
  TEST_F(RefusalThrottleSignIn, HeldChecksOfACleanAddressDoNotWait)
  {
    for (int n = 0; n < 200; ++n)
      refuse(address(n), RefusalThrottle::tokenKey(QStringLiteral("guess%1-abcdefgh").arg(n)), 12);
    ASSERT_GT(throttle.serverRefusals(), 100);
    EXPECT_EQ(throttle.reserveSignIn("10.0.0.1", RefusalThrottle::tokenKey(QStringLiteral("validtok-1234"))), 0);
    EXPECT_GE(throttle.reserveSignIn(address(3), RefusalThrottle::tokenKey(QStringLiteral("another-xyz"))),
              RefusalThrottle::BASE_DELAY_MS);
    // Many guesses at one prefix: a clean address's check with that prefix
    // waits the short while at most.
    const QByteArray prefix = RefusalThrottle::tokenKey(QStringLiteral("sharedpfx-1"));
    refuse(address(7), prefix, 30);
    EXPECT_LE(throttle.reserveSignIn("10.0.0.2", prefix), RefusalThrottle::SUBJECT_MAX_WAIT_MS);
  }
} // namespace
