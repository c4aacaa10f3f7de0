// LogFileTest.cpp - the time-stamped log file: lines written in batches by the
// writer thread, stamped with the time of the call, surviving a burst from
// several threads, and the file switching rules.
#include "support/BGThreadTestSupport.hpp"

#include <Torvik/logfile/Log.hpp>
#include <Torvik/logfile/LogThread.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace Torvik;
using namespace BGThreadTestSupport;

namespace
{
  const QRegularExpression s_lineFormat(R"(^(\d\d/\d\d/\d\d\d\d,\d\d:\d\d:\d\d\.\d\d\d),(.*)$)");

  int64_t steadyMs()
  {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
  }

  /// The text of a line after its date, or a null array when the line is malformed.
  QByteArray textOf(const QByteArray& line)
  {
    const auto match = s_lineFormat.match(QString::fromUtf8(line));
    return match.hasMatch() ? match.captured(2).toUtf8() : QByteArray();
  }

  /// Milliseconds since the epoch of a line's local date and time.
  int64_t stampOf(const QByteArray& line)
  {
    const auto match = s_lineFormat.match(QString::fromUtf8(line));
    return QDateTime::fromString(match.captured(1), "dd/MM/yyyy,HH:mm:ss.zzz").toMSecsSinceEpoch();
  }

  /// A stream that records what reaches it, when, and from which thread.
  struct Sink
  {
    struct Write
    {
      int64_t atMs;
      QThread* thread;
    };

    std::mutex mutex;
    std::condition_variable changed;
    QByteArray data;
    std::vector<Write> writes;

    static ssize_t write(void* cookie, const char* bytes, size_t size)
    {
      auto* sink = static_cast<Sink*>(cookie);
      std::lock_guard lock(sink->mutex);
      sink->data.append(bytes, (int)size);
      sink->writes.push_back({steadyMs(), QThread::currentThread()});
      sink->changed.notify_all();
      return (ssize_t)size;
    }

    /// Line-buffered, so each line reaches the sink when it is written.
    FILE* open()
    {
      cookie_io_functions_t io{nullptr, &Sink::write, nullptr, nullptr};
      FILE* file = fopencookie(this, "w", io);
      setvbuf(file, nullptr, _IOLBF, 0);
      return file;
    }

    bool waitForLines(int count)
    {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, s_timeout, [&] { return data.count('\n') >= count; });
    }

    QList<QByteArray> lines()
    {
      std::lock_guard lock(mutex);
      QList<QByteArray> result = data.split('\n');
      result.removeLast();
      return result;
    }
  };

  /// Takes the sink away from the writer when the test ends, however it
  /// ends: after the test's own locks of the sink are released (the writer
  /// flushes into the sink under its lock), and before the sink is destroyed.
  struct DetachSink
  {
    LogThread& thread;
    ~DetachSink() { thread.setFile(nullptr); }
  };

  /// A writer thread of the test's own. Its loop never ends, so it lives for
  /// the rest of the process, like the process-wide one.
  LogThread& testThread()
  {
    static LogThread* thread = [] {
      auto* created = new LogThread();
      created->run();
      return created;
    }();
    return *thread;
  }

  /// Drives the process-wide log into files of a temporary folder. The writer
  /// does not flush; switching files closes (and so flushes) the previous one,
  /// so the test reads a file only once it has switched away from it.
  class LogTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(m_dir.isValid());
      ASSERT_TRUE(switchFile());
    }

    void TearDown() override { Log::setLogFile("/dev/null"); }

    QString path(int index) const { return m_dir.path() + "/log" + QString::number(index) + ".txt"; }

    bool switchFile()
    {
      ++m_current;
      return Log::setLogFile(QFile::encodeName(path(m_current)).constData());
    }

    /// Switches files until the lines of the closed ones hold every text in
    /// `wanted`, then returns all those lines in order.
    QList<QByteArray> collectUntil(const QList<QByteArray>& wanted)
    {
      QList<QByteArray> lines;
      const int64_t end = steadyMs() + 60000;
      while (steadyMs() < end)
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int closed = m_current;
        if (!switchFile())
          break;
        for (; m_read < closed; ++m_read)
        {
          QFile file(path(m_read + 1));
          if (file.open(QIODevice::ReadOnly))
          {
            QList<QByteArray> more = file.readAll().split('\n');
            more.removeLast();
            lines += more;
          }
        }
        QSet<QByteArray> texts;
        for (const QByteArray& line : lines)
          texts.insert(textOf(line));
        if (std::all_of(wanted.begin(), wanted.end(), [&](const QByteArray& text) { return texts.contains(text); }))
          break;
      }
      return lines;
    }

    QTemporaryDir m_dir;
    int m_current = 0;
    int m_read = 0;
  };
}

// Texts are only collected while a file is set; the writer thread writes them
// in passes a second apart, each line stamped with the time of its call, not of
// its writing.
TEST(LogThreadTest, WritesBatchesOnItsThreadWithCallTimes)
{
  LogThread& thread = testThread();
  thread.add("dropped without a file");
  Sink sink;
  thread.setFile(sink.open());
  const DetachSink detach{thread};

  thread.add("early");
  ASSERT_TRUE(sink.waitForLines(1));
  int64_t earlyWrittenMs = 0;
  {
    std::lock_guard lock(sink.mutex);
    earlyWrittenMs = sink.writes.back().atMs;
  }
  const int64_t beforeMs = TimeStamp::currentTime().milliseconds();
  thread.add("late");
  const int64_t afterMs = TimeStamp::currentTime().milliseconds();
  ASSERT_TRUE(sink.waitForLines(2));

  const QList<QByteArray> lines = sink.lines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(textOf(lines[0]), "early");
  EXPECT_EQ(textOf(lines[1]), "late");
  const int64_t lateStamp = stampOf(lines[1]);
  EXPECT_GE(lateStamp, beforeMs - 1);
  EXPECT_LE(lateStamp, afterMs + 1);

  std::lock_guard lock(sink.mutex);
  for (const Sink::Write& write : sink.writes)
    EXPECT_EQ(write.thread, thread.qthread());
  // "late" waited for the next pass, at least a second after the one that wrote "early".
  EXPECT_GE(sink.writes.back().atMs - earlyWrittenMs, 990);
}

// A burst from several threads is written completely, each thread's lines in
// order, in a handful of passes.
TEST(LogThreadTest, BurstArrivesCompleteInFewPasses)
{
  constexpr int threads = 4;
  constexpr int perThread = 5000;
  LogThread& thread = testThread();
  Sink sink;
  thread.setFile(sink.open());
  const DetachSink detach{thread};

  const int64_t startMs = steadyMs();
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t)
  {
    loggers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i)
        thread.add(("burst " + std::to_string(t) + " " + std::to_string(i)).c_str());
    });
  }
  for (auto& logger : loggers)
    logger.join();
  const int64_t burstMs = steadyMs() - startMs;
  ASSERT_TRUE(sink.waitForLines(threads * perThread));

  std::vector<int> next(threads, 0);
  for (const QByteArray& line : sink.lines())
  {
    const QList<QByteArray> parts = textOf(line).split(' ');
    ASSERT_EQ(parts.size(), 3) << line.toStdString();
    const int t = parts[1].toInt();
    EXPECT_EQ(parts[2].toInt(), next[t]) << line.toStdString();
    next[t] = parts[2].toInt() + 1;
  }
  EXPECT_EQ(next, std::vector<int>(threads, perThread));

  // Passes are the groups of writes with more than half a second between them.
  std::lock_guard lock(sink.mutex);
  int passes = 1;
  for (size_t i = 1; i < sink.writes.size(); ++i)
    passes += sink.writes[i].atMs - sink.writes[i - 1].atMs > 500 ? 1 : 0;
  EXPECT_LE(passes, (int)(burstMs / 1000) + 3);
}

// Lines from the process-wide log, also texts cut at 4095 bytes.
TEST_F(LogTest, WritesLinesAndCutsLongTexts)
{
  const QByteArray longText(5000, 'x');
  Log::log("first %d", 1);
  Log::log("second %s", "line");
  Log::log("%s", longText.constData());
  const QList<QByteArray> lines = collectUntil({"first 1", "second line", longText.left(4095)});
  QList<QByteArray> texts;
  for (const QByteArray& line : lines)
  {
    EXPECT_TRUE(s_lineFormat.match(QString::fromUtf8(line)).hasMatch()) << line.left(80).toStdString();
    texts << textOf(line);
  }
  EXPECT_EQ(texts, (QList<QByteArray>{"first 1", "second line", longText.left(4095)}));
}

// Several threads logging at once: nothing lost, each thread's lines in order.
TEST_F(LogTest, SurvivesBurstFromSeveralThreads)
{
  constexpr int threads = 4;
  constexpr int perThread = 3000;
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t)
  {
    loggers.emplace_back([t] {
      for (int i = 0; i < perThread; ++i)
        Log::log("burst %d %d", t, i);
    });
  }
  for (auto& logger : loggers)
    logger.join();

  QList<QByteArray> wanted;
  for (int t = 0; t < threads; ++t)
    wanted << "burst " + QByteArray::number(t) + " " + QByteArray::number(perThread - 1);
  const QList<QByteArray> lines = collectUntil(wanted);

  std::vector<int> next(threads, 0);
  for (const QByteArray& line : lines)
  {
    const QList<QByteArray> parts = textOf(line).split(' ');
    if (parts.size() != 3 || parts[0] != "burst")
      continue;
    const int t = parts[1].toInt();
    EXPECT_EQ(parts[2].toInt(), next[t]);
    next[t] = parts[2].toInt() + 1;
  }
  EXPECT_EQ(next, std::vector<int>(threads, perThread));
}

// A new log file is its owner's only, whatever the umask.
TEST_F(LogTest, NewFileIsOwnerOnly)
{
  const QString made = m_dir.path() + "/made.txt";
  const mode_t old = ::umask(0);
  const bool set = Log::setLogFile(QFile::encodeName(made).constData());
  ::umask(old);
  ASSERT_TRUE(set);
  EXPECT_EQ(QFileInfo(made).permissions(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
}

// Setting a file empties it; a file that cannot be opened keeps the previous one.
TEST_F(LogTest, FileSwitchingRules)
{
  const QString existing = m_dir.path() + "/existing.txt";
  {
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("old content\n");
  }
  EXPECT_TRUE(Log::setLogFile(QFile::encodeName(existing).constData()));
  EXPECT_EQ(QFileInfo(existing).size(), 0);
  ASSERT_TRUE(switchFile());

  const QString missing = m_dir.path() + "/no/such/folder/log.txt";
  EXPECT_FALSE(Log::setLogFile(QFile::encodeName(missing).constData()));
  EXPECT_FALSE(Log::setLogFile(nullptr));
  Log::log("kept");
  QList<QByteArray> texts;
  for (const QByteArray& line : collectUntil({"kept"}))
    texts << textOf(line);
  EXPECT_TRUE(texts.contains("kept"));
  EXPECT_FALSE(QFile::exists(missing));
}

TEST_F(LogTest, TimedLogFileName)
{
  const QByteArray prefix = QFile::encodeName(m_dir.path() + "/server");
  ASSERT_TRUE(Log::setTimedLogFile(prefix.constData()));
  const QStringList files = QDir(m_dir.path()).entryList({"server-*"}, QDir::Files);
  ASSERT_EQ(files.size(), 1);
  EXPECT_TRUE(QRegularExpression(R"(^server-\d\d-\d\d-\d\d\d\d,\d\d:\d\d:\d\d-log\.txt$)").match(files[0]).hasMatch())
    << files[0].toStdString();
  EXPECT_FALSE(Log::setTimedLogFile((prefix + "/no/such/folder/x").constData()));
}
