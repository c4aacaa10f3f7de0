// BufferBudgetTest.cpp - many guests, each within its connection's bounds,
// that together would take the server's memory: unfinished messages that
// are never ended, output that is never read. Past the server-wide budget
// the connections that hold the most are closed with the reason logged,
// the server's memory stays near the budget, and a bystander is served
// throughout.
#include "support/ConnTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/BufferBudget.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Brisko/BufferAccount.hpp>

#include <TestSupport/LogCapture.hpp>
#include <Torvik/memory/HeapTrimmer.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace Tandel;
using RawEngine::Client;

namespace
{
  constexpr int64_t BudgetMiB = 1024 * 1024;
  /// The budget of these tests: one guest's unfinished message fits, two do not.
  constexpr int64_t BUDGET_BYTES = 64 * BudgetMiB;

  /// Resident memory of this process (the server runs in it), in bytes.
  int64_t budgetResidentBytes()
  {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
      return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
    {
      if (line.startsWith("VmRSS:"))
        return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
  }

  /// A bystander's whole visit: handshake, guest login and one flush
  /// answered; the milliseconds it took, or -1 when it failed.
  qint64 bystanderVisit(uint16_t port)
  {
    QElapsedTimer timer;
    timer.start();
    Client client;
    if (!client.connectTo(port, 5000))
      return -1;
    const auto login = client.login(QByteArray(), QByteArray(), 5000);
    if (!login || login->credentials.result != 0)
      return -1;
    if (!client.send(10, RawEngine::flush(77)))
      return -1;
    const auto answer = client.waitFor(MESSAGE_FLUSH_RESPONSE, 5000);
    if (!answer || answer->number != 77u)
      return -1;
    return timer.elapsed();
  }

  int budgetLinesContaining(const QStringList& texts, const QString& part)
  {
    return int(std::count_if(texts.begin(), texts.end(), [&](const QString& text) { return text.contains(part); }));
  }

  struct BudgetGuest
  {
    std::unique_ptr<Client> client = std::make_unique<Client>();
    uint32_t id = 0;
  };

  /// `count` logged-in guests.
  std::vector<BudgetGuest> budgetGuests(uint16_t port, int count)
  {
    std::vector<BudgetGuest> list(static_cast<size_t>(count));
    for (BudgetGuest& guest : list)
    {
      if (!guest.client->connectTo(port))
        return {};
      const auto login = guest.client->login();
      if (!login || login->credentials.result != 0)
        return {};
      guest.id = login->connectionId;
    }
    return list;
  }

  QString budgetCloseLine(uint32_t id)
  {
    return QStringLiteral("BufferBudget::enforce # Connection %1 to 127.0.0.1 holds ").arg(id);
  }

  const QString budgetReasonText = QStringLiteral("more than the 67108864 of \"connection/max-buffered-bytes-total\": "
                                                  "closing it");
} // namespace

// The default budget is 1 GiB, far beyond what a room of screens holds in
// normal work; 0 or less is no budget, and a text that is no number keeps
// the default.
TEST(BufferBudget, SettingDefaultsAndTexts)
{
  Settings settings;
  EXPECT_EQ(settings.maxBufferedBytesTotal(), 1024 * BudgetMiB);
  settings.setMaxBufferedBytesTotal(5 * 1024 * BudgetMiB);
  EXPECT_EQ(settings.maxBufferedBytesTotal(), 5 * 1024 * BudgetMiB);
  settings.setValue(QStringLiteral("connection/max-buffered-bytes-total"), QStringLiteral("lots"));
  EXPECT_EQ(settings.maxBufferedBytesTotal(), 1024 * BudgetMiB);
  settings.setMaxBufferedBytesTotal(0);
  EXPECT_EQ(settings.maxBufferedBytesTotal(), 0);
}

// Five guests each start a 63 MiB message and never end it (each within its
// connection's 64 MiB): every time a second one grows past the budget the
// one holding the most is closed, with one line naming the reason; the
// server's memory grows by about one guest's message, not five, and a
// bystander is served within 2 s after each guest.
// The guests of the budget tests answer none of the server's pings: on a
// slow machine (or under the thread checker) the heartbeat's time-out of 20 s
// would close guests before the budget does, so the servers of these tests
// wait longer than the tests take.
static void keepSilentGuests(Settings& settings) { settings.setHeartBeatTimeout(300.0); }

TEST(BufferBudget, UnfinishedInputOfManyGuestsStaysWithinTheBudget)
{
  ConnTest::RunningServer running(ConnTest::Storage::File, [](Settings& settings) {
    settings.setMaxBufferedBytesTotal(BUDGET_BYTES);
    keepSilentGuests(settings);
  });
  ASSERT_TRUE(running.ok());
  TestSupport::LogCapture log;
  const int64_t before = budgetResidentBytes();
  std::vector<BudgetGuest> list = budgetGuests(running.port(), 5);
  ASSERT_EQ(list.size(), 5u);
  int64_t largest = 0;
  for (BudgetGuest& guest : list)
  {
    // A refused write means the server closed this guest already.
    (void)guest.client->sendUnfinished(10, 63 * BudgetMiB);
    ConnTest::pumpFor(50);
    largest = std::max(largest, budgetResidentBytes() - before);
    const qint64 visitMs = bystanderVisit(running.port());
    EXPECT_GE(visitMs, 0);
    EXPECT_LT(visitMs, 2000);
  }
  const BufferBudget* budget = running.server()->bufferBudget();
  ASSERT_TRUE(budget);
  // Each of the first four held the most when the next one passed the budget.
  for (size_t i = 0; i < 4; ++i)
  {
    EXPECT_TRUE(list[i].client->waitClosed()) << i;
    EXPECT_EQ(budgetLinesContaining(log.texts(Torvik::Trace::ERROR), budgetCloseLine(list[i].id)), 1) << i;
  }
  EXPECT_TRUE(list[4].client->isOpen());
  EXPECT_TRUE(ConnTest::waitUntil([&] { return budget->account()->held() <= BUDGET_BYTES; }));
  EXPECT_EQ(budget->closedCount(), 4u) << log.texts(Torvik::Trace::ERROR).join('\n').toStdString();
  EXPECT_EQ(budgetLinesContaining(log.texts(Torvik::Trace::ERROR), budgetReasonText), 4);
  std::printf("unfinished input of 5 guests: resident memory grown by at most %lld MiB, %llu closed\n",
              static_cast<long long>(largest / BudgetMiB), static_cast<unsigned long long>(budget->closedCount()));
  // Without the budget it grows by the five messages (over 315 MiB).
  // Under the sanitizers freed memory stays resident (quarantine, shadow),
  // so the figure says nothing there; the closes and the count above do.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(largest, 200 * BudgetMiB);
#endif
  const qint64 visitMs = bystanderVisit(running.port());
  EXPECT_GE(visitMs, 0);
  EXPECT_LT(visitMs, 2000);
}

// Twenty guests each start an unfinished message, together far within the
// whole budget (1 GiB) but beyond the guests' share: the ones holding the
// most are closed with the share's reason until the guests fit it again,
// and a bystander is served throughout.
TEST(BufferBudget, UnfinishedInputOfTwentyGuestsStaysWithinTheirShare)
{
  constexpr int64_t share = 32 * BudgetMiB;
  constexpr int64_t message = 4 * BudgetMiB;
  ConnTest::RunningServer running(ConnTest::Storage::File, [](Settings& settings) {
    settings.setMaxBufferedBytesGuests(int32_t(share));
    keepSilentGuests(settings);
  });
  ASSERT_TRUE(running.ok());
  using namespace std::chrono_literals;
  Torvik::HeapTrimmer& trimmer = Torvik::HeapTrimmer::instance();
  Torvik::HeapTrimmer::Timing quick;
  quick.quiet = 50ms;
  quick.longest = 1000ms;
  quick.spacing = 0ms;
  trimmer.setTiming(quick);
  TestSupport::LogCapture log;
  std::vector<BudgetGuest> list = budgetGuests(running.port(), 20);
  const uint64_t trimsBefore = trimmer.trims();
  ASSERT_EQ(list.size(), 20u);
  const BufferBudget* whole = running.server()->bufferBudget();
  const BufferBudget* guests = running.server()->guestBudget();
  ASSERT_TRUE(whole);
  ASSERT_TRUE(guests);
  EXPECT_EQ(whole->account()->limit(), 1024 * BudgetMiB);
  int64_t largest = 0;
  for (BudgetGuest& guest : list)
  {
    // A refused write means the server closed this guest already.
    (void)guest.client->sendUnfinished(10, message);
    ConnTest::pumpFor(20);
    largest = std::max(largest, guests->account()->held());
  }
  // Closed guests count until their threads dropped the bytes, so the
  // share is passed for a moment, never by all that the twenty sent.
  EXPECT_LT(largest, 20 * message);
  std::printf("unfinished input of 20 guests: their share held at most %lld MiB, %llu closed\n",
              static_cast<long long>(largest / BudgetMiB), static_cast<unsigned long long>(guests->closedCount()));
  EXPECT_TRUE(ConnTest::waitUntil([&] { return guests->account()->held() <= share; }));
  EXPECT_GE(guests->closedCount(), uint64_t(20 - share / message));
  EXPECT_EQ(whole->closedCount(), 0u);
  // The whole budget counts the guests' bytes too.
  EXPECT_GE(whole->account()->held(), guests->account()->held());
  const QStringList errors = log.texts(Torvik::Trace::ERROR);
  EXPECT_GE(budgetLinesContaining(errors, QStringLiteral("of \"connection/max-buffered-bytes-guests\": closing it")),
            1);
  EXPECT_EQ(budgetLinesContaining(errors, budgetReasonText), 0);
  // The server let go of the closed ones; those left fit the share.
  const auto left = running.server()->connections().size();
  EXPECT_GE(left, 1);
  EXPECT_LE(left, share / message);
  // The episode ends in a trim of the freed heap.
  EXPECT_TRUE(ConnTest::waitUntil([&] { return trimmer.trims() > trimsBefore; }));
  trimmer.setTiming(Torvik::HeapTrimmer::Timing{});
  const qint64 visitMs = bystanderVisit(running.port());
  EXPECT_GE(visitMs, 0);
  EXPECT_LT(visitMs, 2000);
}

// Four guests send pings and never read the replies (each far within its
// connection's 256 MiB of unsent output): past the budget the ones with the
// most output waiting are closed with the reason, the total comes back
// within the budget, memory stays near it, and a bystander is served within
// 2 s throughout.
TEST(BufferBudget, OutputOfNonReadingGuestsStaysWithinTheBudget)
{
  ConnTest::RunningServer running(ConnTest::Storage::File, [](Settings& settings) {
    settings.setMaxBufferedBytesTotal(BUDGET_BYTES);
    keepSilentGuests(settings);
  });
  ASSERT_TRUE(running.ok());
  TestSupport::LogCapture log;
  const int64_t before = budgetResidentBytes();
  std::vector<BudgetGuest> list = budgetGuests(running.port(), 4);
  ASSERT_EQ(list.size(), 4u);
  std::vector<bool> open(list.size(), true);
  int64_t largest = 0;
  // 100 rounds of 512 KiB of pings each: 100 MiB of replies per guest that
  // keeps going, 400 MiB in all without the budget.
  for (int round = 0; round < 100 && std::count(open.begin(), open.end(), true) > 0; ++round)
  {
    for (size_t i = 0; i < list.size(); ++i)
    {
      if (open[i] && !list[i].client->sendPings(65536))
        open[i] = false;
    }
    ConnTest::pumpFor(5);
    largest = std::max(largest, budgetResidentBytes() - before);
    if (round % 20 == 19)
    {
      const qint64 visitMs = bystanderVisit(running.port());
      EXPECT_GE(visitMs, 0) << round;
      EXPECT_LT(visitMs, 2000) << round;
    }
  }
  const BufferBudget* budget = running.server()->bufferBudget();
  ASSERT_TRUE(budget);
  EXPECT_GE(budget->closedCount(), 2u);
  EXPECT_TRUE(ConnTest::waitUntil([&] { return budget->account()->held() <= BUDGET_BYTES; }));
  const QStringList errors = log.texts(Torvik::Trace::ERROR);
  EXPECT_EQ(budgetLinesContaining(errors, budgetReasonText), int(std::min<uint64_t>(budget->closedCount(), 8)));
  int closedGuests = 0;
  for (const BudgetGuest& guest : list)
    closedGuests += budgetLinesContaining(errors, budgetCloseLine(guest.id));
  EXPECT_EQ(uint64_t(closedGuests), budget->closedCount());
  std::printf("output of 4 non-reading guests: resident memory grown by at most %lld MiB, %llu closed\n",
              static_cast<long long>(largest / BudgetMiB), static_cast<unsigned long long>(budget->closedCount()));
  // Under the sanitizers freed memory stays resident (quarantine, shadow),
  // so the figure says nothing there; the closes and the count above do.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(largest, 200 * BudgetMiB);
#endif
  const qint64 visitMs = bystanderVisit(running.port());
  EXPECT_GE(visitMs, 0);
  EXPECT_LT(visitMs, 2000);
}
