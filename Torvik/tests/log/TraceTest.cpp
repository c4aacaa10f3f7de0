// TraceTest.cpp - the logging front end: formatting, the filter table, the
// start-up queue, the end after FATAL and Qt's messages.
#include "support/TraceTestSupport.hpp"

#include <Torvik/log/CallStack.hpp>
#include <Torvik/log/LambdaFilter.hpp>
#include <Torvik/log/RepeatedMessageThrottle.hpp>
#include <Torvik/log/SeverityFilter.hpp>
#include <Torvik/log/StdFilter.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>
#include <Torvik/log/TracePeerText.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtGlobal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace Torvik;
using namespace Torvik::Trace;
using namespace TraceTestSupport;
using ::testing::ElementsAre;

namespace
{
  // Used by the scenarios that want the complete set-up; the others pass one flag so that its
  // effect can be seen alone. The Trace:: in front of QtMessageHandler is needed because Qt
  // declares a global type of the same name, and the unqualified name would be ambiguous.
  const FlagsT<InitFlags> AllFlags = ReplayQueuedMessages | DefaultFilters | Trace::QtMessageHandler;

  class TraceTest : public ::testing::Test
  {
  protected:
    // Runs before every TEST_F body. The fixture has no TearDown, so a test removes the filters it
    // adds itself, above all those whose lambdas refer to its local variables: a later message
    // would otherwise run them on variables that are gone.
    void SetUp() override { initializeBare(); }
  };

  // A filter class of the tests' own, to see findFilter match by class.
  class ProbeFilter : public Filter
  {
  public:
    using Filter::Filter;
    // Returning false lets the message travel on, so a probe can sit in the table without changing
    // what other filters receive.
    bool trace(Message&) override { return false; }
  };

  class DerivedProbeFilter : public ProbeFilter
  {
  public:
    using ProbeFilter::ProbeFilter;
  };
}

TEST(TraceSeverityText, NamesEverySeverityAndUnknownValues)
{
  EXPECT_EQ(severityText(DEBUG), "DEBUG");
  EXPECT_EQ(severityText(INFO), "INFO");
  EXPECT_EQ(severityText(WARNING), "WARNING");
  EXPECT_EQ(severityText(ERROR), "ERROR");
  EXPECT_EQ(severityText(FATAL), "FATAL");
  // 7 and -1 lie above and below the named severities, so both ends of the fallback are covered.
  EXPECT_EQ(severityText(static_cast<Severity>(7)), "UNKNOWN");
  EXPECT_EQ(severityText(static_cast<Severity>(-1)), "UNKNOWN");
}

// Peer texts reach the log as one line: control bytes and the backslash are
// escaped, every other byte (UTF-8 included) stays.
TEST(TraceEscapedPeerText, EscapesControlBytesAndBackslashOnly)
{
  struct Row
  {
    const char* name;
    QByteArray in;
    QByteArray out;
  };
  // Each backslash is doubled in the source, so the expected "x\\nERROR forged" holds a backslash
  // and the letter n, not a line feed. The zero byte row gives its length, 3, because a QByteArray
  // built from a plain character pointer would stop at the zero and hold only "a".
  const Row rows[] = {
    {"empty", QByteArray(), QByteArray()},
    {"plain", "tcp-3.0.0 offer", "tcp-3.0.0 offer"},
    {"forged line", "x\nERROR forged", "x\\nERROR forged"},
    {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
    {"zero byte", QByteArray("a\0b", 3), "a\\x00b"},
    {"escape and delete", "\x1b[2J\x7f", "\\x1b[2J\\x7f"},
    {"backslash", "C:\\x", "C:\\\\x"},
    {"utf-8 kept", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
    {"high bytes kept", "\x80\xff", "\x80\xff"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(escapedPeerText(row.in), row.out);
  }
  // A QString may be passed as well; the result is still compared as bytes.
  EXPECT_EQ(escapedPeerText(QStringLiteral("a\nb")), QByteArray("a\\nb"));
}

TEST(TraceRepeatedMessageThrottle, ReportsFirstInFullThenEveryIntervalth)
{
  using A = RepeatedMessageThrottle::Action;
  struct Row
  {
    unsigned first;
    unsigned interval;
    std::vector<A> expected; // for occurrences 1, 2, 3, ...
  };
  const A D = RepeatedMessageThrottle::LogWithDetails;
  const A S = RepeatedMessageThrottle::LogSummary;
  const A X = RepeatedMessageThrottle::Suppress;
  // Details win while the occurrence number is at most first; after that a summary is due whenever
  // the number is a multiple of interval. With first 2 and interval 3, occurrences 1 and 2 are
  // detailed and 3, 6 and 9 are summaries: the multiples are taken of the total count, not counted
  // from the end of the details. With first 3 and interval 1, occurrence 3 is a multiple too but
  // is still detailed.
  const Row rows[] = {
    {2, 3, {D, D, S, X, X, S, X, X, S}},
    {0, 0, {S, S, S, S}}, // interval 0 is taken as 1
    {0, 1, {S, S, S}},
    {3, 1, {D, D, D, S, S}},
    {1, 2, {D, S, X, S, X}},
  };
  for (const Row& row : rows)
  {
    RepeatedMessageThrottle throttle(row.first, row.interval);
    for (size_t i = 0; i < row.expected.size(); ++i)
      EXPECT_EQ(throttle.next(), row.expected[i])
        << "first " << row.first << " interval " << row.interval << " occurrence " << i + 1;
    // Suppressed occurrences are counted as well, so the total equals the number of calls of
    // next().
    EXPECT_EQ(throttle.count(), row.expected.size());
  }

  // The handler's own setting: five in full, then every 1000th.
  RepeatedMessageThrottle qtThrottle(5, 1000);
  int details = 0;
  std::vector<uint64_t> summaries;
  // The end at 2500 lies past the second summary and short of a third. count() is read after
  // next() and already includes the current occurrence, hence 1000 and not 999.
  for (int i = 1; i <= 2500; ++i)
  {
    const A action = qtThrottle.next();
    if (action == D)
      ++details;
    else if (action == S)
      summaries.push_back(qtThrottle.count());
  }
  EXPECT_EQ(details, 5);
  EXPECT_THAT(summaries, ElementsAre(1000u, 2000u));
}

TEST_F(TraceTest, FormatsPrintfStyleAndTagsSeverityAndModule)
{
  Capture capture;
  trace("TraceTest", WARNING, "%s-%d-%.1f-%llx", "Grüße", 5, 1.5, 0xabcULL);
  trace(ERROR, "no module %d", 1);
  debug("debug %d", 2);
  info("info %s", "x");
  warning("warning");
  error("error");
  // The cast gives the null pointer the type of a module name, which picks the overload taking a
  // module. A null module must arrive as an empty one.
  trace(static_cast<const char*>(nullptr), INFO, "null module");
  // traceMsg takes finished text, so the %s in it is not a placeholder and has to come out
  // unchanged.
  traceMsg("TraceTest", ERROR, QStringLiteral("ready %s text"));
  traceMsg(DEBUG, QStringLiteral("ready without module"));

  struct Expected
  {
    Severity severity;
    QByteArray module;
    QString text;
  };
  // In the order of the calls above, since the loop compares by position.
  const Expected expected[] = {
    {WARNING, "TraceTest", QStringLiteral("Grüße-5-1.5-abc")},
    {ERROR, "", "no module 1"},
    {DEBUG, "", "debug 2"},
    {INFO, "", "info x"},
    {WARNING, "", "warning"},
    {ERROR, "", "error"},
    {INFO, "", "null module"},
    {ERROR, "TraceTest", "ready %s text"},
    {DEBUG, "", "ready without module"},
  };
  const auto messages = capture.messages();
  // This has to be an ASSERT: the loop runs over the captured messages and would index past the
  // end of expected if there were more of them.
  ASSERT_EQ(messages.size(), std::size(expected));
  for (size_t i = 0; i < messages.size(); ++i)
  {
    EXPECT_EQ(messages[i].severity, expected[i].severity) << i;
    EXPECT_EQ(messages[i].module, expected[i].module) << i;
    EXPECT_EQ(messages[i].text, expected[i].text) << i;
    // Nothing printed it, so nothing stamped it.
    EXPECT_EQ(messages[i].time.value(), 0) << i;
  }
}

TEST_F(TraceTest, FiltersRunInPriorityOrderAndEqualPrioritiesInInsertionOrder)
{
  std::vector<std::string> seen;
  // Builds one filter function per name. The name is copied into the inner lambda, as the
  // parameter ends with the outer call, while seen is shared by reference so that all recorders
  // write into one list. Other modules are skipped, so unrelated messages cannot disturb the
  // order.
  auto recorder = [&seen](const char* name) {
    return [&seen, name](Message& message) {
      if (message.module == "TraceTest")
        seen.push_back(name);
      return false;
    };
  };
  // Added as 30, 10, 20, 20, so the expected order cannot come from insertion alone; only the two
  // entries at 20 depend on it.
  auto c = addFilter(recorder("30"), 30.0f);
  auto a = addFilter(recorder("10"), 10.0f);
  auto b1 = addFilter(recorder("20 first"), 20.0f);
  auto b2 = addFilter(recorder("20 second"), 20.0f);
  // Sits behind the recorders and consumes the test's message, so filters further back do not get
  // it.
  auto sink = addFilter([](Message& m) { return m.module == "TraceTest"; }, 40.0f);

  EXPECT_EQ(a->priority(), 10.0f);
  trace("TraceTest", WARNING, "walk");
  EXPECT_THAT(seen, ElementsAre("10", "20 first", "20 second", "30"));

  for (const auto& filter : {a, b1, b2, c, sink})
    EXPECT_TRUE(removeFilter(filter));
}

TEST_F(TraceTest, ConsumingFilterHidesMessageFromLaterFilters)
{
  int before = 0;
  // Shared by the two filters that must not be reached, one at the consumer's own priority and one
  // behind it; a zero proves it for both.
  int after = 0;
  auto samePriorityBefore = addFilter(
    [&before](Message& m) {
      before += m.module == "TraceTest";
      return false;
    },
    20.0f);
  // Added between two filters of the same priority, so insertion order alone decides which of them
  // still sees the message.
  auto consumer = addFilter([](Message& m) { return m.module == "TraceTest"; }, 20.0f);
  auto samePriorityAfter = addFilter(
    [&after](Message& m) {
      after += m.module == "TraceTest";
      return false;
    },
    20.0f);
  auto later = addFilter(
    [&after](Message& m) {
      after += m.module == "TraceTest";
      return false;
    },
    30.0f);

  trace("TraceTest", ERROR, "consumed");
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 0);

  for (const auto& filter : {samePriorityBefore, consumer, samePriorityAfter, later})
    removeFilter(filter);
}

// A message that every filter up to one that consumes it unread passes
// unread reaches no filter's trace(): below the severity filter's minimum it
// is dropped before its text is made. A filter that may read the text (the
// default) ahead of the consumer gets it formatted as always.
TEST_F(TraceTest, MessagesNoFilterReadsAreNotDispatched)
{
  // Records the texts that reach trace() and gives a fixed answer from beforeText(), whatever the
  // severity or module. The texts show whether the message was dispatched to it at all, which the
  // answer is meant to influence.
  class Counter : public Filter
  {
  public:
    Counter(float priority, BeforeText before) : Filter(priority), m_before(before) {}
    bool trace(Message& message) override
    {
      if (message.module == "Unread")
        texts.push_back(message.text);
      return false;
    }
    BeforeText beforeText(Severity, const char*) const override { return m_before; }
    std::vector<QString> texts;

  private:
    BeforeText m_before;
  };
  auto severity = std::make_shared<SeverityFilter>();
  addFilter(severity);
  // 500 places this filter ahead of the severity filter and 2000 places the next one behind it. As
  // it claims to pass messages unread, it gives no reason to format a message that the severity
  // filter will drop.
  auto ahead = std::make_shared<Counter>(500.0f, Filter::BeforeText::PassesUnread);
  addFilter(ahead);
  auto behind = std::make_shared<Counter>(2000.0f, Filter::BeforeText::ReadsText);
  addFilter(behind);

  trace("Unread", DEBUG, "below %d", 1);
  trace("Unread", INFO, "at %d", 2);
  EXPECT_EQ(behind->texts, std::vector<QString>{QStringLiteral("at 2")});
  // This is the check that proves the shortcut. The filter stands ahead of the severity filter, so
  // an ordinary walk through the table would have handed it "below 1" before the drop.
  EXPECT_EQ(ahead->texts, std::vector<QString>{QStringLiteral("at 2")}) << "the DEBUG line was dispatched";

  // A verbose module's line below the minimum passes as before.
  severity->setVerboseModule("Unread", true);
  trace("Unread", DEBUG, "verbose %d", 3);
  EXPECT_EQ(behind->texts.back(), QStringLiteral("verbose 3"));
  severity->setVerboseModule("Unread", false);

  // A filter that may read every text, ahead of the severity filter, sees
  // the DEBUG line with its text.
  auto reader = std::make_shared<Counter>(600.0f, Filter::BeforeText::ReadsText);
  // At 600 it stands after the first counter and before the severity filter. Its answer ReadsText
  // now forces the text to be made for a DEBUG message that is consumed one step later.
  addFilter(reader);
  trace("Unread", DEBUG, "read %d", 4);
  EXPECT_EQ(reader->texts, std::vector<QString>{QStringLiteral("read 4")});
  EXPECT_EQ(behind->texts.back(), QStringLiteral("verbose 3")) << "the severity filter still consumes it";

  // The list type is spelled out because the pointers have different types, SeverityFilter and
  // Counter, and a plain braced list could not deduce a common one.
  for (const std::shared_ptr<Filter>& filter :
       std::initializer_list<std::shared_ptr<Filter>>{severity, ahead, behind, reader})
    removeFilter(filter);
}

// A kept answer of TextReadChecks is the full question's answer after every
// change that can alter it: filters added and removed ahead of the others
// (which flip it) and the severity filter's minimum and verbose set.
TEST_F(TraceTest, TextReadChecksFollowEveryChangeOfTheFilters)
{
  // trace() and beforeText() have to tell the same story: DEBUG is consumed in both, and
  // everything else passes in both. Were they to differ, the outcome would depend on whether the
  // message was dispatched.
  class DropDebugUnread : public Filter
  {
  public:
    DropDebugUnread() : Filter(-4000.0f) {}
    bool trace(Message& message) override { return message.severity == DEBUG; }
    BeforeText beforeText(Severity severity, const char*) const override
    {
      return severity == DEBUG ? BeforeText::ConsumesUnread : BeforeText::PassesUnread;
    }
  };
  // Created before the filters and kept through all steps, so every later change meets answers
  // that were already given.
  const TextReadChecks checks("Checked");
  // Compares the object's answer with the free function's for all five severities. It also makes
  // the object answer for each of them, so the next change finds kept answers that may have become
  // outdated.
  const auto agree = [&](const char* step) {
    for (const Severity severity : {DEBUG, INFO, WARNING, ERROR, FATAL})
      EXPECT_EQ(checks.isTextRead(severity), isTextRead(severity, "Checked")) << step << " " << int(severity);
  };
  auto severity = std::make_shared<SeverityFilter>();
  addFilter(severity);
  agree("severity filter added");

  const auto dropper = std::make_shared<DropDebugUnread>();
  addFilter(dropper);
  EXPECT_FALSE(checks.isTextRead(DEBUG));
  // Nothing changed since the line above, so the repeated question must get the same answer
  // without a change to prompt it.
  EXPECT_FALSE(checks.isTextRead(DEBUG)) << "asked again";
  agree("dropper added");

  // Ahead of the dropper, a filter that reads every text.
  const auto reader = addFilter([](Message&) { return false; }, -5000.0f);
  // The lambda filter keeps the default of reading the text, and -5000 comes before the dropper's
  // -4000, so the DEBUG text is read before it is dropped. Removing the reader must turn the
  // answer back to false.
  EXPECT_TRUE(checks.isTextRead(DEBUG));
  agree("reader added");
  removeFilter(reader);
  EXPECT_FALSE(checks.isTextRead(DEBUG));
  removeFilter(dropper);
  agree("both removed");

  // From here the table stays the same and only the severity filter's settings move, so a kept
  // answer tied to additions and removals alone would go stale.
  severity->setMinimumSeverityLevel(ERROR);
  agree("minimum ERROR");
  severity->setVerboseModule("Checked", true);
  agree("verbose");
  severity->setVerboseModules({});
  agree("verbose set emptied");
  severity->setMinimumSeverityLevel(DEBUG);
  agree("minimum DEBUG");
  removeFilter(severity);
  agree("severity filter removed");
}

TEST_F(TraceTest, RemoveFilterRemovesOnceAndReportsMissingFilters)
{
  int calls = 0;
  auto filter = addFilter(
    [&calls](Message& m) {
      calls += m.module == "TraceTest";
      return m.module == "TraceTest";
    },
    15.0f);
  // Taken while the filter is in place, so one removal must give installed - 1, and the failed
  // removals further down must leave it there.
  const size_t installed = filters().size();

  trace("TraceTest", WARNING, "one");
  EXPECT_TRUE(removeFilter(filter));
  EXPECT_EQ(filters().size(), installed - 1);
  trace("TraceTest", WARNING, "not seen");
  EXPECT_EQ(calls, 1);

  // Neither a removed nor a never-installed filter is found; nothing changes.
  EXPECT_FALSE(removeFilter(filter));
  EXPECT_FALSE(removeFilter(std::make_shared<ProbeFilter>(15.0f)));
  EXPECT_FALSE(removeFilter(nullptr));
  EXPECT_EQ(filters().size(), installed - 1);

  // A filter installed twice is removed one entry at a time.
  auto twice = std::make_shared<ProbeFilter>(16.0f);
  // The same object gets two entries at one priority. The third removal fails, which shows that
  // each call took exactly one entry.
  addFilter(twice);
  addFilter(twice);
  EXPECT_TRUE(removeFilter(twice));
  EXPECT_TRUE(removeFilter(twice));
  EXPECT_FALSE(removeFilter(twice));
}

TEST_F(TraceTest, FindFilterReturnsFirstInPriorityOrderOfClassOrSubclass)
{
  EXPECT_EQ(findFilter<ProbeFilter>(), nullptr);

  auto derived = std::make_shared<DerivedProbeFilter>(50.0f);
  auto base = std::make_shared<ProbeFilter>(60.0f);
  // The base object goes in first but has the higher priority number, 60 against 50, so finding
  // the derived one shows that priority order decides and not insertion.
  addFilter(base);
  addFilter(derived);

  EXPECT_EQ(findFilter<ProbeFilter>(), derived); // a subclass counts, and it comes first
  EXPECT_EQ(findFilter<DerivedProbeFilter>(), derived);
  removeFilter(derived);
  EXPECT_EQ(findFilter<ProbeFilter>(), base);
  EXPECT_EQ(findFilter<DerivedProbeFilter>(), nullptr);
  // This takes the table's last entry for base, which leaves the local variable as the only owner
  // that the use count below expects.
  removeFilter(base);
  EXPECT_EQ(findFilter<ProbeFilter>(), nullptr);

  // The caller's reference keeps a removed filter alive.
  EXPECT_EQ(base.use_count(), 1);
}

TEST_F(TraceTest, DeliversFromManyThreadsAtOnce)
{
  // Atomic because the filter may run on several threads at once.
  std::atomic<int> count{0};
  auto counter = addFilter(
    [&count](Message& m) {
      if (m.module != "TraceTest")
        return false;
      count.fetch_add(1);
      return true;
    },
    10.0f);

  constexpr int Threads = 8;
  constexpr int PerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
  {
    // t is captured by value, since the loop variable goes on changing while the thread runs.
    threads.emplace_back([t] {
      for (int i = 0; i < PerThread; ++i)
        trace("TraceTest", INFO, "thread %d message %d", t, i);
    });
  }
  // Filters come and go while the others log.
  for (int i = 0; i < 100; ++i)
    removeFilter(addFilter([](Message&) { return false; }, 5.0f));
  // The total is only final once every thread has ended, and the counter refers to a local
  // variable, so joining comes before the comparison and the removal. The filters that came and
  // went stood at 5, ahead of the counter at 10, and let everything pass; 8 threads with 500
  // messages each must therefore give exactly 4000.
  for (auto& thread : threads)
    thread.join();

  EXPECT_EQ(count.load(), Threads * PerThread);
  removeFilter(counter);
}

// Only the printf-style calls end the process at FATAL. traceMsg delivers the message to the
// filters like any other and returns, so the second call is reached.
TEST_F(TraceTest, TraceMsgAtFatalReturns)
{
  Capture capture;
  traceMsg("TraceTest", FATAL, QStringLiteral("not the end"));
  traceMsg(FATAL, QStringLiteral("still not the end"));
  EXPECT_EQ(capture.texts(), QStringList({"not the end", "still not the end"}));
}

// The filters are added inside the death statements, in the child, so this process's table stays
// as it is and nothing needs removing. The patterns are searched for in the child's standard error
// and start at the bracket that closes what is printed before the message, which varies from run
// to run.
TEST_F(TraceTest, FatalAborts)
{
  // Each death statement runs in a forked copy of this (initialised) process.
  EXPECT_EXIT(
    {
      addFilter(std::make_shared<StdFilter>());
      fatal("the end %d", 42);
    },
    ::testing::KilledBySignal(SIGABRT), "\\] \\[FATAL\\] the end 42\n");
  EXPECT_EXIT(
    {
      addFilter(std::make_shared<StdFilter>());
      trace("TraceTest", FATAL, "through %s", "trace");
    },
    ::testing::KilledBySignal(SIGABRT), "\\] TraceTest> \\[FATAL\\] through trace\n");
  EXPECT_EXIT(
    {
      addFilter(std::make_shared<StdFilter>());
      trace(FATAL, "without module");
    },
    ::testing::KilledBySignal(SIGABRT), "\\] \\[FATAL\\] without module\n");
}

// ---------------------------------------------------------------- fresh processes

namespace
{
  // Must match the suite and test name at the end of the file. The DISABLED_ prefix makes
  // GoogleTest leave it out of an ordinary run.
  constexpr const char* ChildTest = "TraceChild.DISABLED_Scenario";

  // Resolves the link /proc/self/exe, which exists on Linux, and returns the folder of the running
  // program. The header expected from the child is built from it, which works because the child
  // runs from the same folder.
  QString executableFolder() { return QFileInfo(QFile::symLinkTarget("/proc/self/exe")).absolutePath(); }
}

TEST(TraceStartup, ExitWithoutInitializeShowsQueuedMessagesWithoutDebug)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const ChildResult child = runChild(ChildTest, "exit-flush", dir.path());
  ASSERT_TRUE(child.exited) << child.describe();
  EXPECT_EQ(child.exitCode, 0);
  // The header comes first; the library's own load-time messages, if any,
  // come before the test's.
  const QByteArray header =
    executableFolder().toUtf8() + ": application closed before Torvik::Trace was initialized, queued messages:\n";
  EXPECT_TRUE(child.err.startsWith(header)) << child.describe();
  // Severity and text are shown but no module, as the last line comes from a message that had one.
  // The two DEBUG messages of the scenario both contain "hidden", so the checks below would catch
  // either of them.
  EXPECT_TRUE(child.err.endsWith("INFO first 1\n"
                                 "WARNING second\n"
                                 "ERROR third\n"
                                 "INFO module text\n"))
    << child.describe();
  EXPECT_FALSE(child.err.contains("hidden")) << child.describe();
  EXPECT_FALSE(child.err.contains("DEBUG")) << child.describe();
}

TEST(TraceStartup, InitializeReplaysQueuedMessagesInOrderAtReplayTime)
{
  QTemporaryDir dir;
  const QString traceFile = dir.filePath("trace.log");
  // The file path travels to the child in its environment, where the scenario reads it back with
  // qEnvironmentVariable.
  const ChildResult child = runChild(ChildTest, "replay", dir.path(), {"TORVIK_TRACE_FILE=" + traceFile});
  ASSERT_TRUE(child.exited) << child.describe();
  // The expectations inside the scenario run in the child. GoogleTest ends with a non-zero code
  // when one of them fails, so this line is what brings their result here.
  EXPECT_EQ(child.exitCode, 0) << child.describe();

  QList<QByteArray> lines = readLines(traceFile);
  // Guards the cut to the last four lines and the fixed indexes after it.
  ASSERT_GE(lines.size(), 4) << TraceTestSupport::readFile(traceFile).toStdString();
  lines = lines.mid(lines.size() - 4); // after the library's own load-time messages
  EXPECT_TRUE(lines[0].endsWith("] one"));
  // A line at INFO carries no severity tag, as the first and last ones show, while WARNING and
  // ERROR do. A module is printed in front of the tag.
  EXPECT_TRUE(lines[1].endsWith("] Net> [WARNING] two"));
  EXPECT_TRUE(lines[2].endsWith("] [ERROR] three"));
  EXPECT_TRUE(lines[3].endsWith("] after initialize"));
  // Nothing is left for the exit-time flush.
  EXPECT_EQ(child.err, QByteArray()) << child.describe();
}

TEST(TraceStartup, InitializeWithoutReplayDiscardsQueuedMessages)
{
  QTemporaryDir dir;
  const QString traceFile = dir.filePath("trace.log");
  const ChildResult child = runChild(ChildTest, "no-replay", dir.path(), {"TORVIK_TRACE_FILE=" + traceFile});
  ASSERT_TRUE(child.exited) << child.describe();
  EXPECT_EQ(child.exitCode, 0) << child.describe();

  const QList<QByteArray> lines = readLines(traceFile);
  // Exactly one line and not just at least one: whatever was queued before initialize is dropped,
  // including messages that the scenario did not log itself.
  ASSERT_EQ(lines.size(), 1) << TraceTestSupport::readFile(traceFile).toStdString();
  EXPECT_TRUE(lines[0].endsWith("] after initialize"));
  EXPECT_EQ(child.err, QByteArray()) << child.describe();
}

TEST(TraceStartup, FatalBeforeInitializeWritesQueuedTextsAndAborts)
{
  QTemporaryDir dir;
  const ChildResult child = runChild(ChildTest, "fatal-before-initialize", dir.path());
  // The child has to die from a signal here, so exited and exitCode are not looked at. Unlike the
  // flush at a normal exit, this path writes DEBUG texts too. The two accepted forms below allow
  // for earlier output, and the leading line feed makes sure that "queued debug" starts a line of
  // its own.
  EXPECT_TRUE(child.signaled) << child.describe();
  EXPECT_EQ(child.signal, SIGABRT) << child.describe();
  // Only the texts, one per line: no severity, no module, no header.
  EXPECT_TRUE(child.err.endsWith("\nqueued debug\nqueued warning\nthe end 42\n") ||
              child.err == "queued debug\nqueued warning\nthe end 42\n")
    << child.describe();
  EXPECT_FALSE(child.err.contains("application closed")) << child.describe();
}

TEST(TraceStartup, QtMessagesGoThroughTheFilters)
{
  QTemporaryDir dir;
  // The checks are made in the child by the scenario function; this test only reads the exit code.
  const ChildResult child = runChild(ChildTest, "qt-handler", dir.path());
  ASSERT_TRUE(child.exited) << child.describe();
  EXPECT_EQ(child.exitCode, 0) << child.describe();
}

TEST(TraceStartup, RepeatedInitializeKeepsFiltersAndOnlyReinstallsQtHandler)
{
  QTemporaryDir dir;
  const ChildResult child = runChild(ChildTest, "initialize-twice", dir.path());
  ASSERT_TRUE(child.exited) << child.describe();
  EXPECT_EQ(child.exitCode, 0) << child.describe();
}

TEST(TraceStartup, MessagesLoggedWhileInitializingAreNeitherLostNorReordered)
{
  QTemporaryDir dir;
  const ChildResult child = runChild(ChildTest, "concurrent-initialize", dir.path());
  ASSERT_TRUE(child.exited) << child.describe();
  EXPECT_EQ(child.exitCode, 0) << child.describe();
}

namespace
{
  void concurrentInitializeScenario()
  {
    constexpr int Threads = 4;
    constexpr int PerThread = 3000;
    std::mutex mutex;
    // One list per logging thread, because order is promised only within a thread and not between
    // them. A text of "2 17" adds 17 to the list at index 2.
    std::vector<std::vector<int>> seen(Threads);
    auto recorder = std::make_shared<LambdaFilter>(
      [&](Message& m) {
        if (m.module != "Concurrent")
          return false;
        const QStringList parts = m.text.split(' ');
        // Replay and the logging threads may call the filter at the same time, and the lists grow
        // while they do.
        std::lock_guard lock(mutex);
        seen[parts[0].toInt()].push_back(parts[1].toInt());
        return true;
      },
      10.0f);
    addFilter(recorder);

    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
    {
      threads.emplace_back([t, &started] {
        started.fetch_add(1);
        for (int i = 0; i < PerThread; ++i)
          trace("Concurrent", INFO, "%d %d", t, i);
      });
    }
    // Each thread raises the counter just before its first message. Waiting for all of them makes
    // initialize run alongside the logging, so that messages fall before, during and after the
    // switch from queueing to direct delivery.
    while (started.load() < Threads)
      std::this_thread::yield();
    initialize(ReplayQueuedMessages);
    for (auto& thread : threads)
      thread.join();

    // The threads have ended, so the lists are read without the mutex. The size is checked first
    // and keeps the inner index in range. Message i must be at place i, which rules out lost,
    // doubled and swapped messages at once.
    for (int t = 0; t < Threads; ++t)
    {
      ASSERT_EQ(seen[t].size(), static_cast<size_t>(PerThread)) << t;
      for (int i = 0; i < PerThread; ++i)
        ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
  }

  void exitFlushScenario()
  {
    info("first %d", 1);
    debug("hidden debug");
    warning("second");
    error("third");
    trace("SomeModule", INFO, "module text");
    trace("SomeModule", DEBUG, "hidden module debug");
    // Leaves without calling initialize. std::exit still runs the exit handlers and the
    // destructors of static objects, unlike an abort, so the queued messages can be shown, and it
    // never returns to GoogleTest.
    std::exit(0);
  }

  void replayScenario()
  {
    const QString path = qEnvironmentVariable("TORVIK_TRACE_FILE");
    info("one");
    trace("Net", WARNING, "two");
    error("three");
    debug("dropped by the default severity filter");

    const TimeStamp loggedBy = TimeStamp::currentTime();
    // Time is what this checks: the gap shows whether stamps hold the logging or the replay time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const TimeStamp replayAfter = TimeStamp::currentTime();

    // A standard-output filter of the program's own, set up before initialize,
    // counts as found and stays the only one.
    auto stdFilter = std::make_shared<StdFilter>();
    stdFilter->setTraceFile(path);
    // Added after the messages were logged and before initialize, so it can only receive them
    // through the replay.
    addFilter(stdFilter);
    // What the library itself logs at load time is replayed as well; only the
    // scenario's own messages are looked at.
    const QStringList own = {"one", "two", "three", "after initialize"};
    std::vector<Message> seen;
    // At 3000 it comes late in the table, behind the printing filter, so the copies it keeps
    // already carry the time stamp that is checked below. It returns false and only watches.
    auto recorder = addFilter(
      [&seen, &own](Message& m) {
        if (own.contains(m.text))
          seen.push_back(m);
        return false;
      },
      3000.0f);

    initialize(AllFlags);
    info("after initialize");
    removeFilter(recorder);

    EXPECT_EQ(findFilter<StdFilter>(), stdFilter);
    int stdFilters = 0;
    // Counts the entries that are a StdFilter or derived from it. A second one, added by
    // initialize despite the first, would make the sum 2.
    for (const auto& entry : filters())
      stdFilters += std::dynamic_pointer_cast<StdFilter>(entry.second) != nullptr;
    EXPECT_EQ(stdFilters, 1);
    EXPECT_NE(findFilter<SeverityFilter>(), nullptr);

    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].text, "one");
    EXPECT_EQ(seen[1].text, "two");
    EXPECT_EQ(seen[1].module, "Net");
    EXPECT_EQ(seen[2].text, "three");
    EXPECT_EQ(seen[3].text, "after initialize");
    // Only the first three were queued; the fourth was logged after initialize.
    for (int i = 0; i < 3; ++i)
    {
      // Stamped by the printing filter when replayed, not when logged.
      EXPECT_GT(seen[i].time, loggedBy) << i;
      EXPECT_GE(seen[i].time, replayAfter) << i;
    }
  }

  void noReplayScenario()
  {
    const QString path = qEnvironmentVariable("TORVIK_TRACE_FILE");
    info("queued and discarded");
    error("also discarded");
    auto stdFilter = std::make_shared<StdFilter>();
    stdFilter->setTraceFile(path);
    addFilter(stdFilter);
    // Without ReplayQueuedMessages the queue is emptied and not delivered, even though a filter
    // that could print it is already installed.
    initialize(DefaultFilters);
    info("after initialize");
  }

  // Control does not come back from fatal(): the parent test expects the abort, and the attribute
  // tells the compiler that nothing follows.
  [[noreturn]] void fatalBeforeInitializeScenario()
  {
    debug("queued debug");
    trace("Module", WARNING, "queued warning");
    fatal("the end %d", 42);
  }

  void qtHandlerScenario()
  {
    // Only the Qt handler is asked for. Without the default filters no severity filter drops the
    // qDebug message, which the six expected messages include.
    initialize(Trace::QtMessageHandler);
    Capture capture(10.0f, true);

    qWarning("plain %s", "warning");
    qCritical("critical");
    qInfo("information");
    qDebug("debugging");
    // Calling QMessageLogger directly supplies file, line and function whatever the build settings
    // are. A null function must give empty brackets.
    QMessageLogger("source.cpp", 12, "void f()").warning("with context");
    QMessageLogger("source.cpp", 13, nullptr).critical("without function");

    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 6u);
    const Severity severities[] = {WARNING, ERROR, INFO, DEBUG, WARNING, ERROR};
    const QString texts[] = {"plain warning",
                             "critical",
                             "information",
                             "debugging",
                             "source.cpp:12 [void f()]: with context",
                             "source.cpp:13 []: without function"};
    for (size_t i = 0; i < messages.size(); ++i)
    {
      EXPECT_EQ(messages[i].module, "Qt") << i;
      EXPECT_EQ(messages[i].severity, severities[i]) << i;
      // Without QT_MESSAGELOGCONTEXT the plain macros carry no file.
      if (i >= 4)
        EXPECT_EQ(messages[i].text, texts[i]) << i;
      else
        EXPECT_TRUE(messages[i].text.endsWith(texts[i])) << i << " " << messages[i].text.toStdString();
    }

    // moveToThread warnings: five with the caller's stack, then every 1000th.
    Capture moves(5.0f, true);
    for (int i = 1; i <= 2000; ++i)
      qWarning("QObject::moveToThread: cannot move %d", i);
    int details = 0;
    int frames = 0;
    QStringList summaries;
    // The order of the branches matters. Lookup notes are skipped first, detailed warnings are
    // told by their ending, and stack frames by ERROR and the leading '#'. Any other warning
    // counts as a summary, so one that should have been suppressed would spoil the comparison of
    // the list.
    for (const Message& m : moves.messages())
    {
      // Symbol lookup reports frames without debug information at DEBUG.
      if (m.severity == DEBUG && m.text.startsWith("Unable to get symbol"))
        continue;
      if (m.severity == WARNING && m.text.endsWith("[callstack of the moveToThread() caller follows]"))
        ++details;
      else if (m.severity == ERROR && m.text.startsWith('#'))
        ++frames;
      else if (m.severity == WARNING)
        summaries << m.text;
      else
        ADD_FAILURE() << m.text.toStdString();
    }
    EXPECT_EQ(details, 5);
    // At least one frame for each of the five detailed warnings; the depth of the stack is left
    // open.
    EXPECT_GE(frames, 5);
    EXPECT_EQ(
      summaries,
      QStringList({"QObject::moveToThread: cannot move 1000 [seen 1000 times this session, logging every 1000th]",
                   "QObject::moveToThread: cannot move 2000 [seen 2000 times this session, logging every "
                   "1000th]"}));
    const QString first = moves.messages().front().text;
    EXPECT_EQ(first, "QObject::moveToThread: cannot move 1 [callstack of the moveToThread() caller follows]");

    // The same text at another Qt type is an ordinary message.
    Capture other(4.0f, true);
    qDebug("QObject::moveToThread: as debug");
    // Exactly one message, so neither a note was added to the text nor a stack logged after it.
    ASSERT_EQ(other.messages().size(), 1u);
    EXPECT_EQ(other.messages()[0].text, "QObject::moveToThread: as debug");

    // "Timers cannot be stopped" is followed by the caller's stack.
    Capture timers(3.0f, true);
    qWarning("QObject::killTimer: Timers cannot be stopped from another thread");
    std::vector<Message> timerMessages;
    // Symbol lookup may log at DEBUG between the warning and the frames. Leaving those out puts
    // the first frame at index 1.
    for (const Message& m : timers.messages())
    {
      if (m.severity != DEBUG)
        timerMessages.push_back(m);
    }
    ASSERT_GE(timerMessages.size(), 2u);
    EXPECT_EQ(timerMessages[0].text, "QObject::killTimer: Timers cannot be stopped from another thread");
    EXPECT_EQ(timerMessages[1].severity, ERROR);
    EXPECT_TRUE(timerMessages[1].text.startsWith("#0  ")) << timerMessages[1].text.toStdString();
  }

  void initializeTwiceScenario()
  {
    initialize(AllFlags);
    const Filters first = filters();
    initialize(AllFlags);
    const Filters second = filters();
    ASSERT_EQ(first.size(), 2u);
    // The entries hold shared pointers, which compare by address, so equality means that the very
    // same filter objects are still installed and not new ones of the same classes.
    EXPECT_EQ(first, second);

    Capture capture(10.0f, true);
    qWarning("after the second initialize");
    // A single text shows that setting the handler a second time does not make one Qt message
    // arrive twice.
    EXPECT_EQ(capture.texts(), QStringList({"after the second initialize"}));
  }
}

// Runs the scenario named by TORVIK_TRACE_CHILD; only started by the tests above.
TEST(TraceChild, DISABLED_Scenario)
{
  // The names compared below must match those passed to runChild in the tests above. Without a
  // known name the test is skipped, so running the disabled tests by hand does no harm.
  const QByteArray scenario = childScenario();
  if (scenario == "exit-flush")
    exitFlushScenario();
  else if (scenario == "exit-flush-debug-only")
  {
    debug("only debug");
    std::exit(0);
  }
  else if (scenario == "replay")
    replayScenario();
  else if (scenario == "no-replay")
    noReplayScenario();
  else if (scenario == "fatal-before-initialize")
    fatalBeforeInitializeScenario();
  else if (scenario == "qt-handler")
    qtHandlerScenario();
  else if (scenario == "concurrent-initialize")
    concurrentInitializeScenario();
  else if (scenario == "initialize-twice")
    initializeTwiceScenario();
  else
    GTEST_SKIP() << "runs only as a child of the trace tests";
}
