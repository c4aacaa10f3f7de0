// TraceFilterTest.cpp - the severity, duplicate, standard-output, Qt device
// and function filters, and the wrong-thread report.
#include "support/TraceTestSupport.hpp"

#include <Torvik/log/DuplicateFilter.hpp>
#include <Torvik/log/LambdaFilter.hpp>
#include <Torvik/log/QIODeviceFilter.hpp>
#include <Torvik/log/SeverityFilter.hpp>
#include <Torvik/log/StdFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>
#include <Torvik/thread/Thread.hpp>
#include <Torvik/thread/ThreadChecks.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QDate>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

using namespace Torvik;
using namespace Torvik::Trace;
using namespace TraceTestSupport;

namespace
{
  // Left at its default, the time has value 0, which StdFilter::trace takes as not yet stamped and
  // replaces with the current time. Tests that compare whole printed lines therefore pass
  // exampleTime().
  Message makeMessage(Severity severity, const QByteArray& module, const QString& text, TimeStamp time = {})
  {
    Message message;
    message.severity = severity;
    message.module = module;
    message.text = text;
    message.time = time;
    return message;
  }

  // 2024-03-05 14:07:09.1235 local time; the line shows .123 (truncated).
  TimeStamp exampleTime()
  {
    // Built from local time because StdFilter prints local time, so the expected text holds in
    // whatever time zone the tests run.
    const qint64 seconds = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::LocalTime).toSecsSinceEpoch();
    // A TimeStamp value is fixed point: whole seconds above the low 24 bits, the fraction in units
    // of 1/16777216 second below them. 0.1235 becomes 2071986 units, just under 123.5 ms, so a
    // printer that rounded up would also be noticed if it showed .124.
    return TimeStamp((seconds << 24) | static_cast<int64_t>(0.1235 * 16777216.0));
  }

  const QByteArray ExampleDate = "[2024-03-05 14:07:09.123]";

  // Captures what the calling thread writes to a standard stream's file
  // descriptor while `write` runs.
  QByteArray captureFd(FILE* stream, const std::function<void()>& write)
  {
    // The folder lives until this function returns, so the file is read back before it disappears.
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath("fd.txt"));
    // Text already buffered must go to the old target first, or it would turn up in the captured
    // bytes.
    std::fflush(stream);
    const int fd = fileno(stream);
    // Keeps the original target open under a second descriptor, the only way back once dup2 has
    // replaced it. The descriptor belongs to the whole process, so output from other threads
    // during the call is captured too.
    const int saved = dup(fd);
    const int target = open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(target, fd);
    close(target);
    write();
    // Flushed while the descriptor still points at the file; bytes left in the stream's buffer
    // would otherwise come out on the restored target and be absent from the result.
    std::fflush(stream);
    dup2(saved, fd);
    close(saved);
    return TraceTestSupport::readFile(QFile::decodeName(path));
  }

  // googletest builds a new fixture object for each test, so each one gets its own empty folder
  // and file names such as t.log can be used again without clashing.
  class TraceFilterTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      initializeBare();
      ASSERT_TRUE(m_dir.isValid());
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
  };
}

// ----------------------------------------------------------------- SeverityFilter

TEST(TraceSeverityFilter, DropsBelowMinimumUnlessModuleIsVerbose)
{
  SeverityFilter filter;
  EXPECT_EQ(filter.priority(), 1000.0f);
  EXPECT_EQ(filter.minimumSeverityLevel(), INFO);
  filter.setVerboseModule("Net", true);

  // `consumed` is the expected return value of trace: true means that the filter keeps the message
  // from going further.
  struct Row
  {
    Severity severity;
    QByteArray module;
    bool consumed;
  };
  // With the minimum at INFO and only "Net" verbose, a row is consumed just when it is DEBUG and
  // its module is not exactly "Net". INFO and above pass for whichever module is named.
  const Row rows[] = {
    {DEBUG, "Net", false}, {DEBUG, "Gui", true},  {DEBUG, "", true},  {INFO, "Gui", false}, {INFO, "", false},
    {WARNING, "", false},  {ERROR, "Gui", false}, {FATAL, "", false}, {DEBUG, "net", true}, // byte-wise: case matters
  };
  for (const Row& row : rows)
  {
    Message message = makeMessage(row.severity, row.module, "text");
    EXPECT_EQ(filter.trace(message), row.consumed) << row.severity << " " << row.module.constData();
    // Decided the same way before the text is made.
    EXPECT_EQ(filter.beforeText(row.severity, row.module.constData()),
              row.consumed ? Filter::BeforeText::ConsumesUnread : Filter::BeforeText::PassesUnread)
      << row.severity << " " << row.module.constData();
  }
  // A null module name is accepted and treated like the empty one: DEBUG without a module is
  // dropped.
  EXPECT_EQ(filter.beforeText(DEBUG, nullptr), Filter::BeforeText::ConsumesUnread);

  // The empty name reports as verbose although the rows above show a DEBUG message without a
  // module being consumed. The answer for "" thus does not tell what trace will do.
  EXPECT_TRUE(filter.isVerbose(""));
  EXPECT_TRUE(filter.isVerbose("Net"));
  EXPECT_FALSE(filter.isVerbose("Gui"));

  // Raising the minimum now drops INFO from "Gui", while "Net" still passes because verbose
  // modules are exempt from the minimum, not just from the DEBUG rule.
  filter.setMinimumSeverityLevel(WARNING);
  Message info = makeMessage(INFO, "Gui", "text");
  EXPECT_TRUE(filter.trace(info));
  Message verboseInfo = makeMessage(INFO, "Net", "text");
  EXPECT_FALSE(filter.trace(verboseInfo));

  // At the lowest minimum nothing is held back, so "Gui" counts as verbose without ever having
  // been put into the set.
  filter.setMinimumSeverityLevel(DEBUG);
  EXPECT_TRUE(filter.isVerbose("Gui"));
  Message debug = makeMessage(DEBUG, "Gui", "text");
  EXPECT_FALSE(filter.trace(debug));
}

TEST(TraceSeverityFilter, VerboseSetIsReplacedEditedAndCopied)
{
  SeverityFilter filter;
  filter.setVerboseModules({"A", "B"});
  EXPECT_EQ(filter.verboseModules(), std::set<QByteArray>({"A", "B"}));
  // Single edits work on the set given before: {A, B} loses B and gains C, leaving {A, C}.
  filter.setVerboseModule("B", false);
  filter.setVerboseModule("C", true);
  EXPECT_EQ(filter.verboseModules(), std::set<QByteArray>({"A", "C"}));
  filter.setMinimumSeverityLevel(ERROR);

  SeverityFilter copy(filter);
  EXPECT_EQ(copy.verboseModules(), filter.verboseModules());
  EXPECT_EQ(copy.minimumSeverityLevel(), ERROR);
  EXPECT_EQ(copy.priority(), 1000.0f);
  // The copy owns its set, so adding D to it must not show up in the filter it was copied from.
  copy.setVerboseModule("D", true);
  EXPECT_EQ(filter.verboseModules().count("D"), 0u);

  SeverityFilter moved(std::move(copy));
  EXPECT_EQ(moved.verboseModules(), std::set<QByteArray>({"A", "C", "D"}));
}

// ---------------------------------------------------------------- DuplicateFilter

TEST(TraceDuplicateFilter, DropsImmediateRepetitionsOnly)
{
  DuplicateFilter filter;
  EXPECT_EQ(filter.priority(), 1001.0f);

  struct Row
  {
    Severity severity;
    QByteArray module;
    QString text;
    bool consumed;
  };
  // The rows form one sequence and their order matters, since each message is compared with the
  // one just before it. The last row equals the first three, but the message before it is ERROR
  // from "N" with another text, so it passes.
  const Row rows[] = {
    {WARNING, "M", "same", false}, {WARNING, "M", "same", true},
    {WARNING, "M", "same", true},  {ERROR, "M", "same", false},   // another severity
    {ERROR, "N", "same", false},                                  // another module
    {ERROR, "N", "other", false},                                 // another text
    {ERROR, "N", "other", true},   {WARNING, "M", "same", false}, // equal to an older one, not to the last
  };
  int64_t time = 1;
  for (const Row& row : rows)
  {
    // The time differs every time: it is not compared.
    Message message = makeMessage(row.severity, row.module, row.text, TimeStamp(time++));
    EXPECT_EQ(filter.trace(message), row.consumed) << row.text.toStdString() << " " << row.severity;
  }
}

// Sends four messages through the registered filters: the second and third repeat the first and
// are dropped, the ERROR differs in severity and passes, which leaves two lines in the file.
TEST(TraceDuplicateFilter, InstalledBeforeStdFilterPrintsRepeatedWarningOnce)
{
  initializeBare();
  QTemporaryDir dir;
  auto duplicates = std::make_shared<DuplicateFilter>();
  auto printer = std::make_shared<StdFilter>();
  printer->setTraceFile(dir.filePath("t.log"));
  // The printer is registered first on purpose: the repetitions are still dropped before they
  // reach it, so the order of adding does not decide which filter sees a message first.
  addFilter(printer);
  addFilter(duplicates);
  for (int i = 0; i < 3; ++i)
    trace("DupTest", WARNING, "again");
  trace("DupTest", ERROR, "again");
  // Registration outlasts this test's scope, so both filters are taken out again; otherwise
  // messages of later tests would still pass through them.
  removeFilter(duplicates);
  removeFilter(printer);

  const QList<QByteArray> lines = readLines(dir.filePath("t.log"));
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].endsWith("] DupTest> [WARNING] again"));
  EXPECT_TRUE(lines[1].endsWith("] DupTest> [ERROR] again"));
}

// ------------------------------------------------------------------ StdFilter lines

TEST_F(TraceFilterTest, StdFilterLineFormat)
{
  struct Row
  {
    Severity severity;
    QByteArray module;
    QByteArray application;
    bool colors;
    QByteArray expected;
  };
  // After the date come the application as "srv: ", the module as "Db> " and the severity in
  // brackets, each left out when empty; INFO shows no severity at all. In colour, the date has its
  // own colour, the severity colour starts at the bracket and runs through the text, and the
  // closing reset is written even for INFO, which sets no colour.
  const Row rows[] = {
    {INFO, "", "", false, ExampleDate + " text"},
    {DEBUG, "", "", false, ExampleDate + " [DEBUG] text"},
    {WARNING, "Qt", "", false, ExampleDate + " Qt> [WARNING] text"},
    {ERROR, "", "", false, ExampleDate + " [ERROR] text"},
    {FATAL, "", "", false, ExampleDate + " [FATAL] text"},
    {INFO, "Net", "", false, ExampleDate + " Net> text"},
    {ERROR, "", "srv", false, ExampleDate + " srv: [ERROR] text"},
    {INFO, "", "srv", false, ExampleDate + " srv: text"},
    {FATAL, "Db", "srv", false, ExampleDate + " srv: Db> [FATAL] text"},
    {DEBUG, "", "", true, "\033[1;30m" + ExampleDate + "\033[0m \033[35m[DEBUG] text\033[0m"},
    {INFO, "", "", true, "\033[1;30m" + ExampleDate + "\033[0m text\033[0m"},
    {WARNING, "Qt", "", true, "\033[1;30m" + ExampleDate + "\033[0m Qt> \033[1;33m[WARNING] text\033[0m"},
    {ERROR, "", "srv", true, "\033[1;30m" + ExampleDate + "\033[0m srv: \033[1;31m[ERROR] text\033[0m"},
    {FATAL, "Db", "srv", true, "\033[1;30m" + ExampleDate + "\033[0m srv: Db> \033[1;31m[FATAL] text\033[0m"},
  };
  int index = 0;
  for (const Row& row : rows)
  {
    // One file per row, because a trace file is appended to and the comparison below expects
    // exactly one line.
    const QString file = path(QStringLiteral("line%1.log").arg(index++));
    StdFilter filter;
    filter.setTraceFile(file);
    filter.setApplicationName(row.application);
    filter.setForceColors(row.colors);
    Message message = makeMessage(row.severity, row.module, "text", exampleTime());
    // False means that printing does not consume the message, so further filters still get it.
    EXPECT_FALSE(filter.trace(message));
    // `index` has already been advanced here, so a failure in the first row, written to line0.log,
    // is reported as 1.
    EXPECT_EQ(TraceTestSupport::readFile(file), row.expected + "\n") << index;
  }
}

// A new trace file is its owner's only, whatever the umask; an existing one
// keeps its mode.
TEST_F(TraceFilterTest, StdFilterMakesOwnerOnlyFiles)
{
  const QString existing = path("existing.log");
  {
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
  }
  // With an empty umask the system removes no permission bits, so the mode seen below is the one
  // the filter asked for itself.
  const mode_t old = ::umask(0);
  {
    StdFilter filter;
    filter.setTraceFile(path("new.log"));
    StdFilter second;
    second.setTraceFile(existing);
  }
  ::umask(old);
  // Qt reports the owner's rights and, separately, those of the current user. The test owns the
  // file, so both sets of flags appear.
  EXPECT_EQ(QFileInfo(path("new.log")).permissions(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
  // The group's read right survives, which shows that opening an existing file for tracing does
  // not reset its mode.
  EXPECT_EQ(QFileInfo(existing).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ReadUser | QFileDevice::WriteUser |
                                                 QFileDevice::ReadGroup);
}

TEST_F(TraceFilterTest, StdFilterStampsUnstampedMessagesAndWritesUtf8)
{
  StdFilter filter;
  filter.setTraceFile(path("t.log"));
  Message message = makeMessage(INFO, "", QStringLiteral("Grüße €"));
  const TimeStamp before = TimeStamp::currentTime();
  filter.trace(message);
  const TimeStamp after = TimeStamp::currentTime();
  // trace writes the stamp back into the message it is given, so the time must lie between the two
  // readings taken around the call.
  EXPECT_GE(message.time, before);
  EXPECT_LE(message.time, after);

  // A second printer shows the same moment.
  StdFilter second;
  second.setTraceFile(path("t2.log"));
  second.trace(message);
  const QByteArray line = TraceTestSupport::readFile(path("t.log"));
  EXPECT_EQ(line, TraceTestSupport::readFile(path("t2.log")));
  EXPECT_TRUE(line.endsWith("] Grüße €\n"));
  // Compared only down to the second: the milliseconds follow the dot, and the exact moment is not
  // known in advance.
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(message.time.seconds() * 1000);
  EXPECT_TRUE(line.startsWith("[" + local.toString("yyyy-MM-dd HH:mm:ss").toUtf8() + "."));
}

TEST_F(TraceFilterTest, StdFilterPrefixesThreadNumberAndName)
{
  StdFilter filter;
  filter.setTraceFile(path("t.log"));
  filter.setPrintThreadId(true);
  filter.setPrintThreadName(true);
  EXPECT_TRUE(filter.printThreadId());
  EXPECT_TRUE(filter.printThreadName());
  filter.setApplicationName("srv");

  const TimeStamp time = exampleTime();
  // Each thread logs twice so that the test can see the number stay the same within a thread. The
  // name is set inside the thread because it applies to the calling one.
  auto logTwice = [&filter, time](const char* name) {
    Thread::setCurrentThreadName(QString::fromUtf8(name));
    for (int i = 0; i < 2; ++i)
    {
      Message message = makeMessage(WARNING, "Mod", "text", time);
      filter.trace(message);
    }
  };
  // Joined before the second thread starts, which fixes the order of the lines: two from the first
  // worker, then two from the second.
  std::thread(logTwice, "first-worker").join();
  std::thread(logTwice, "second-worker").join();

  const QList<QByteArray> lines = readLines(path("t.log"));
  ASSERT_EQ(lines.size(), 4);
  std::vector<int> numbers;
  for (int i = 0; i < 4; ++i)
  {
    const QByteArray line = lines[i];
    const QByteArray name = i < 2 ? "first-worker" : "second-worker";
    ASSERT_TRUE(line.startsWith(ExampleDate + " ")) << line.toStdString();
    // "%3d ", then "{name} ", then the usual prefix.
    const QByteArray number = line.mid(ExampleDate.size() + 1, 4);
    EXPECT_TRUE(number.endsWith(' ')) << line.toStdString();
    numbers.push_back(number.trimmed().toInt());
    // Rebuilds the field from the parsed number: 7 must have been printed as two blanks, the digit
    // and one blank.
    EXPECT_EQ(QByteArray::number(numbers.back()).rightJustified(3, ' ') + ' ', number);
    // The date is followed by one blank and the four characters of the number, so the thread name
    // starts five characters after the date.
    EXPECT_EQ(line.mid(ExampleDate.size() + 5), "{" + name + "} srv: Mod> [WARNING] text");
  }
  // Only equality is checked, not the values, as threads that printed numbers earlier in the same
  // process have already taken some. The child scenario at the end checks exact numbers.
  EXPECT_EQ(numbers[0], numbers[1]);
  EXPECT_EQ(numbers[2], numbers[3]);
  EXPECT_NE(numbers[0], numbers[2]);
}

TEST_F(TraceFilterTest, StdFilterCutsPrefixAt127Characters)
{
  StdFilter filter;
  filter.setTraceFile(path("t.log"));
  const QByteArray application(200, 'a');
  filter.setApplicationName(application);
  EXPECT_EQ(filter.applicationName(), application);
  Message message = makeMessage(WARNING, "Mod", "the whole text", exampleTime());
  filter.trace(message);
  // The limit covers application, module and severity together. The 200 letters alone exceed it,
  // so "Mod> [WARNING] " vanishes entirely, while date and text lie outside the limit and stay
  // whole. The stored name is not shortened.
  EXPECT_EQ(TraceTestSupport::readFile(path("t.log")), ExampleDate + " " + QByteArray(127, 'a') + "the whole text\n");
}

TEST_F(TraceFilterTest, StdFilterWritesToStandardStreamsBySeverity)
{
  StdFilter filter;
  struct Row
  {
    Severity severity;
    bool toStdErr;
  };
  const Row rows[] = {{DEBUG, false}, {INFO, false}, {WARNING, false}, {ERROR, true}, {FATAL, true}};
  for (const Row& row : rows)
  {
    Message message = makeMessage(row.severity, "", "routed", exampleTime());
    QByteArray err;
    // The captures are nested so that one call to trace is observed on both streams: the inner one
    // fills `err`, the outer one returns what went to standard output.
    const QByteArray out = captureFd(stdout, [&] { err = captureFd(stderr, [&] { filter.trace(message); }); });
    const QByteArray line =
      ExampleDate + " " + (row.severity == INFO ? QByteArray() : "[" + severityText(row.severity) + "] ") + "routed\n";
    EXPECT_EQ(row.toStdErr ? err : out, line) << row.severity;
    // The other stream must stay empty, which rules out a line being printed twice.
    EXPECT_EQ(row.toStdErr ? out : err, QByteArray()) << row.severity;
  }
}

TEST_F(TraceFilterTest, SetTraceFileSwitchesBetweenFileAndConsole)
{
  StdFilter filter;
  EXPECT_EQ(filter.traceFile(), QString());
  const QString file = path("logs/deeper/t.log"); // folders are created
  {
    QDir().mkpath(path("logs/deeper"));
    QFile existing(file);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("kept\n");
  }
  filter.setTraceFile(file);
  EXPECT_EQ(filter.traceFile(), file);
  Message first = makeMessage(INFO, "", "first", exampleTime());
  filter.trace(first);
  EXPECT_EQ(readLines(file), QList<QByteArray>({"kept", ExampleDate + " first"})); // appended

  // The same path again does nothing: the open file is kept, even though
  // its name is gone meanwhile.
  ASSERT_TRUE(QFile::remove(file));
  // Had this call opened the path again, the file would have been created anew. The second message
  // instead goes to the open file that no longer has a name, so the path must still not exist
  // afterwards.
  filter.setTraceFile(file);
  Message second = makeMessage(INFO, "", "second", exampleTime());
  filter.trace(second);
  EXPECT_FALSE(QFile::exists(file));

  // An empty path goes back to the console.
  filter.setTraceFile(QString());
  EXPECT_EQ(filter.traceFile(), QString());
  Message third = makeMessage(INFO, "", "third", exampleTime());
  EXPECT_EQ(captureFd(stdout, [&] { filter.trace(third); }), ExampleDate + " third\n");
  EXPECT_FALSE(QFile::exists(file));
}

TEST_F(TraceFilterTest, SetTraceFileResolvesSearchPathPrefixes)
{
  QDir::setSearchPaths("torviktracetest", {path("prefixed")});
  StdFilter filter;
  filter.setTraceFile("torviktracetest:sub/t.log");
  // The path is handed back as it was given, with its prefix, not as the resolved file name.
  EXPECT_EQ(filter.traceFile(), "torviktracetest:sub/t.log");
  Message message = makeMessage(INFO, "", "through a prefix", exampleTime());
  filter.trace(message);
  // Neither "prefixed" nor "sub" existed before, so setTraceFile has created the folders as well.
  EXPECT_EQ(TraceTestSupport::readFile(path("prefixed/sub/t.log")), ExampleDate + " through a prefix\n");
  // Search paths belong to the whole process, so the prefix is removed for the tests that follow.
  QDir::setSearchPaths("torviktracetest", {});
}

TEST_F(TraceFilterTest, SetTraceFileThatCannotBeCreatedLogsAndStaysOnConsole)
{
  // A regular file where a folder would have to be.
  QFile blocker(path("blocker"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const QString impossible = path("blocker/sub/t.log");

  StdFilter filter;
  Capture capture;
  filter.setTraceFile(impossible);
  const QByteArray impossibleUtf8 = impossible.toUtf8();
  // Two messages for one call: failing to create the folders does not end the attempt, and the
  // open is still tried and reported on its own.
  EXPECT_EQ(capture.texts(), QStringList({"Torvik::StdFilter::setTraceFile # Failed to create path for " + impossible,
                                          "Torvik::StdFilter::setTraceFile # Failed to open " + impossible}));
  EXPECT_EQ(capture.messages().at(0).severity, ERROR);
  // A failed switch leaves the path empty, so traceFile tells the console mode that is really in
  // effect.
  EXPECT_EQ(filter.traceFile(), QString());
  Message message = makeMessage(WARNING, "", "console", exampleTime());
  EXPECT_EQ(captureFd(stdout, [&] { filter.trace(message); }), ExampleDate + " [WARNING] console\n");

  // From console mode to a good file still works afterwards.
  filter.setTraceFile(path("good.log"));
  filter.trace(message);
  EXPECT_EQ(TraceTestSupport::readFile(path("good.log")), ExampleDate + " [WARNING] console\n");
}

TEST_F(TraceFilterTest, StdFilterCopySharesTheOpenFileWithoutClosingIt)
{
  auto original = std::make_unique<StdFilter>();
  original->setTraceFile(path("shared.log"));
  original->setPrintThreadName(true);
  StdFilter copy(*original);
  EXPECT_EQ(copy.traceFile(), path("shared.log"));
  EXPECT_TRUE(copy.printThreadName());
  // Settings are separate in each copy even though the file is shared, which is why the original's
  // own flag has to be cleared further down before its line is compared.
  copy.setPrintThreadName(false);

  Message fromCopy = makeMessage(INFO, "", "from the copy", exampleTime());
  copy.trace(fromCopy);
  // The copy going back to the console leaves the original's file open.
  copy.setTraceFile(QString());
  original->setPrintThreadName(false);
  Message fromOriginal = makeMessage(INFO, "", "from the original", exampleTime());
  original->trace(fromOriginal);

  StdFilter second(*original);
  // `second` still shares the file when the original is destroyed, so the file has to stay open
  // until its last user is gone.
  original.reset();
  Message afterOriginal = makeMessage(INFO, "", "after the original", exampleTime());
  second.trace(afterOriginal);

  EXPECT_EQ(readLines(path("shared.log")),
            QList<QByteArray>({ExampleDate + " from the copy", ExampleDate + " from the original",
                               ExampleDate + " after the original"}));
}

TEST_F(TraceFilterTest, StdFilterSurvivesSwitchingFilesWhileOthersLog)
{
  auto filter = std::make_shared<StdFilter>();
  filter->setTraceFile(path("a.log"));
  const TimeStamp time = exampleTime();
  // Tells the writers to end. They log without pause until then, so the switches below fall
  // between and during their calls.
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
  {
    writers.emplace_back([&] {
      while (!stop.load())
      {
        Message message = makeMessage(INFO, "", "line", time);
        filter->trace(message);
      }
    });
  }
  // Switches 200 times between the two files, starting with b.log and ending on a.log, while four
  // threads keep printing through the same filter.
  for (int i = 0; i < 200; ++i)
    filter->setTraceFile(path(i % 2 ? "a.log" : "b.log"));
  stop.store(true);
  for (auto& writer : writers)
    writer.join();

  // Every line is whole.
  for (const QString name : {"a.log", "b.log"})
  {
    // The number of lines depends on timing and is not checked. What counts is that no line is
    // torn, mixed with another or cut off by a switch.
    for (const QByteArray& line : readLines(path(name)))
      EXPECT_EQ(line, ExampleDate + " line");
  }
}

// ------------------------------------------------------------ QIODeviceFilter, Lambda

TEST(TraceQIODeviceFilter, WritesSeverityModuleAndTextWhileOpen)
{
  // Declared before the filter and therefore destroyed after it, so the buffer it owns outlives
  // the filter.
  QObject parent;
  auto* buffer = new QBuffer(&parent);
  QIODeviceFilter filter(buffer);
  EXPECT_EQ(filter.priority(), 2000.0f);

  Message closed = makeMessage(ERROR, "Mod", "while closed");
  EXPECT_FALSE(filter.trace(closed));
  EXPECT_EQ(buffer->data(), QByteArray());

  ASSERT_TRUE(buffer->open(QIODevice::WriteOnly));
  Message withModule = makeMessage(WARNING, "Mod", QStringLiteral("Grüße"), exampleTime());
  Message withoutModule = makeMessage(INFO, "", "plain");
  EXPECT_FALSE(filter.trace(withModule));
  EXPECT_FALSE(filter.trace(withoutModule));
  // Unlike StdFilter, this format names the severity even for INFO. The module and its colon are
  // left out when empty, and the time given to the first message does not appear.
  EXPECT_EQ(buffer->data(), QByteArray("WARNING: Mod: Grüße\nINFO: plain\n"));
  EXPECT_EQ(withoutModule.time.value(), 0); // no time is written or stamped

  buffer->close();
  EXPECT_FALSE(filter.trace(closed));
  EXPECT_EQ(buffer->data(), QByteArray("WARNING: Mod: Grüße\nINFO: plain\n"));

  // A read-only device is skipped as well.
  ASSERT_TRUE(buffer->open(QIODevice::ReadOnly));
  EXPECT_FALSE(filter.trace(closed));
  EXPECT_EQ(buffer->data(), QByteArray("WARNING: Mod: Grüße\nINFO: plain\n"));
}

TEST(TraceQIODeviceFilter, DeletesOnlyADeviceWithoutParentAndOnlyOnce)
{
  // QPointer turns null when its object is deleted, so the test can see the moment of deletion
  // without touching freed memory.
  QPointer<QBuffer> orphan = new QBuffer;
  {
    auto filter = std::make_unique<QIODeviceFilter>(orphan.data());
    {
      QIODeviceFilter copy(*filter);
      filter.reset();
      EXPECT_FALSE(orphan.isNull()); // the copy still uses it
      ASSERT_TRUE(orphan->open(QIODevice::WriteOnly));
      Message message = makeMessage(INFO, "", "via copy");
      copy.trace(message);
      EXPECT_EQ(orphan->data(), QByteArray("INFO: via copy\n"));
    }
    // The last filter using the device has now gone, and as the buffer has no parent, that filter
    // deleted it.
    EXPECT_TRUE(orphan.isNull());
  }

  QObject parent;
  QPointer<QBuffer> child = new QBuffer(&parent);
  {
    QIODeviceFilter filter(child.data());
  }
  // This buffer belongs to its parent object, so the filter leaves it alone.
  EXPECT_FALSE(child.isNull());

  // A device deleted elsewhere is no longer written to.
  QPointer<QBuffer> doomed = new QBuffer(&parent);
  QIODeviceFilter filter(doomed.data());
  // Deleted behind the filter's back: trace must notice that the device is gone, write nothing and
  // still let the message pass.
  delete doomed.data();
  Message message = makeMessage(INFO, "", "nobody listens");
  EXPECT_FALSE(filter.trace(message));
}

TEST(TraceLambdaFilter, ReturnsTheFunctionsResultAndThrowsWhenEmpty)
{
  LambdaFilter consuming([](Message& m) { return m.text == "eat"; }, 12.5f);
  EXPECT_EQ(consuming.priority(), 12.5f);
  Message eat = makeMessage(INFO, "", "eat");
  Message keep = makeMessage(INFO, "", "keep");
  EXPECT_TRUE(consuming.trace(eat));
  EXPECT_FALSE(consuming.trace(keep));

  // A null function is accepted by the constructor; the error shows only when a message arrives
  // and the empty std::function is called.
  LambdaFilter empty(nullptr, 1.0f);
  EXPECT_THROW(empty.trace(keep), std::bad_function_call);
}

// ------------------------------------------------------------------- ThreadChecks

TEST(TraceThreadChecks, ReportsCurrentAndExpectedThreadAtTheLogLevel)
{
  initializeBare();
  EXPECT_EQ(ThreadChecks::logLevel(), FATAL);
  // Lowered because a report at FATAL ends the process, as the next test shows. The level is
  // shared by the process and is set back after the thread has finished.
  ThreadChecks::setLogLevel(WARNING);
  Capture capture;
  std::thread([] {
    // Named inside a separate thread, so the report has a known current name that differs from the
    // expected main thread.
    Thread::setCurrentThreadName("checker");
    ThreadChecks::handleThreadError("widget.cpp", 42, ThreadChecks::mainThreadId);
  }).join();
  ThreadChecks::setLogLevel(FATAL);

  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].severity, WARNING);
  EXPECT_EQ(messages[0].module, QByteArray());
  EXPECT_EQ(messages[0].text, "widget.cpp:42 # Currently on thread 'checker', expected thread 'Main thread'");
}

TEST(TraceThreadChecks, DefaultLevelEndsTheProcess)
{
  initializeBare();
  // The block runs in a child process, so the abort and the added filter do not touch this one.
  // StdFilter prints FATAL to standard error, which is the stream the pattern is matched against.
  EXPECT_EXIT(
    {
      addFilter(std::make_shared<StdFilter>());
      ThreadChecks::handleThreadError("widget.cpp", 7, ThreadChecks::mainThreadId);
    },
    ::testing::KilledBySignal(SIGABRT),
    "\\[FATAL\\] widget.cpp:7 # Currently on thread '.*', expected thread 'Main thread'");
}

// --------------------------------------------------------------- fresh processes

TEST(TraceStdFilterThreadNumbers, FirstThreadGetsZeroAndEveryThreadKeepsItsNumber)
{
  QTemporaryDir dir;
  const QString file = dir.filePath("numbers.log");
  // Needs a fresh process: numbers are handed out in order of first use, so 0 for the main thread
  // can only be expected where nothing has printed a number before.
  const ChildResult child =
    runChild("TraceFilterChild.DISABLED_Scenario", "thread-numbers", dir.path(), {"TORVIK_TRACE_FILE=" + file});
  ASSERT_TRUE(child.exited) << child.describe();
  EXPECT_EQ(child.exitCode, 0) << child.describe();
  EXPECT_EQ(readLines(file), QList<QByteArray>({
                               ExampleDate + "   0 main",
                               ExampleDate + "   1 worker",
                               ExampleDate + "   1 worker, second filter",
                               ExampleDate + "   0 main again",
                               ExampleDate + "   2 third thread",
                             }));
}

// The DISABLED_ prefix keeps this out of ordinary runs. The test above starts it by name in a
// child process and reads the trace file after the child has ended.
TEST(TraceFilterChild, DISABLED_Scenario)
{
  if (childScenario() != "thread-numbers")
    GTEST_SKIP() << "runs only as a child of the filter tests";
  const QString file = qEnvironmentVariable("TORVIK_TRACE_FILE");
  StdFilter first;
  first.setTraceFile(file);
  first.setPrintThreadId(true);
  // The copy shares the open file and takes over the thread number setting, so both filters print
  // into the same log.
  StdFilter second(first);
  // A thread that prints without numbers takes none.
  StdFilter plain;
  // Runs before anything is numbered: if this thread took a number, the main thread would get 1
  // instead of the expected 0. The captured line stays out of the child's own output.
  std::thread([&plain] {
    Message m = makeMessage(INFO, "", "without number", exampleTime());
    captureFd(stdout, [&] { plain.trace(m); });
  }).join();

  auto print = [](StdFilter& filter, const char* text) {
    Message m = makeMessage(INFO, "", text, exampleTime());
    filter.trace(m);
  };
  // The order of these calls fixes the numbers: main takes 0, the worker 1 and the last thread 2.
  // The worker shows 1 through both filters, so a number belongs to the thread and not to the
  // filter.
  print(first, "main");
  std::thread([&] {
    print(first, "worker");
    print(second, "worker, second filter");
  }).join();
  print(first, "main again");
  std::thread([&] { print(second, "third thread"); }).join();
}
