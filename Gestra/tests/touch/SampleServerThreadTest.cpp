// The sample server thread: error-detection names, start and stop, the weak
// mode's broken-pipe count and the hang-up of the default loop.
#include "NetBridgeTestProvider.hpp"

#include <Gestra/touch/ServerThread.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Torvik/formats/BinaryStream.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>

namespace
{
  /// A stream whose writes fail with a broken pipe as scripted (true = broken).
  class ScriptedStream : public Torvik::BinaryStream
  {
  public:
    /// Reads fail with a broken pipe; counted.
    int read(void*, int, bool) override
    {
      ++reads;
      errno = EPIPE;
      return -1;
    }
    int write(const void*, int bytes) override
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++writes;
      const bool broken = !script.empty() && script.front();
      if (!script.empty())
        script.pop_front();
      if (broken)
      {
        errno = EPIPE;
        return -1;
      }
      return bytes;
    }
    bool isPendingInput(unsigned) override { return pending; }
    bool isHungUp() const override { return hungUp; }
    bool close() override { return true; }
    bool isOpen() const override { return true; }

    std::mutex mutex;
    std::deque<bool> script;
    std::atomic<int> writes{0};
    std::atomic<bool> hungUp{false};
    std::atomic<bool> pending{false};
    std::atomic<int> reads{0};
  };

  /// Writes one byte per sample.
  class ByteServerThread : public Gestra::ServerThread
  {
  public:
    using ServerThread::ServerThread;
    ~ByteServerThread() override { stop(); }
    void writeSample(int) override
    {
      const char byte = 1;
      m_stream->write(&byte, 1);
    }
  };
} // namespace

// Mode names match without regard to case; an unknown name is refused and keeps the mode.
TEST(SampleServerThreadTest, ErrorDetectionNames)
{
  struct Row
  {
    const char* name;
    bool ok;
    Gestra::ServerThread::ErrorDetection mode;
  };
  const Row rows[] = {
    {"LOOSE", true, Gestra::ServerThread::ERROR_DETECTION_LOOSE},
    {"weak", true, Gestra::ServerThread::ERROR_DETECTION_WEAK},
    {"bogus", false, Gestra::ServerThread::ERROR_DETECTION_WEAK},
    {"None", true, Gestra::ServerThread::ERROR_DETECTION_NONE},
    {"Strict", true, Gestra::ServerThread::ERROR_DETECTION_STRICT},
  };
  GestraTest::TestSampleProvider provider;
  Gestra::ServerThread thread(&provider, std::make_unique<ScriptedStream>());
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    EXPECT_EQ(thread.setErrorDetection(row.name), row.ok);
    EXPECT_EQ(thread.errorDetection(), row.mode);
    EXPECT_EQ(
      log.contains(Torvik::Trace::ERROR, QString("TCP server: Error detection type \"%1\" is unknown").arg(row.name)),
      !row.ok);
  }
}

// A thread that never started cannot be stopped; a running one cannot be started again.
TEST(SampleServerThreadTest, StartAndStop)
{
  GestraTest::TestSampleProvider provider;
  ByteServerThread thread(&provider, std::make_unique<ScriptedStream>());
  EXPECT_FALSE(thread.stop());
  EXPECT_TRUE(thread.start());
  EXPECT_FALSE(thread.start());
  EXPECT_TRUE(thread.ok());
  EXPECT_TRUE(thread.stop());
  EXPECT_FALSE(thread.isRunning());
}

// In weak mode 20 broken-pipe writes in a row end the thread; one good write
// in between starts the count again.
TEST(SampleServerThreadTest, WeakModeCountsBrokenPipes)
{
  struct Row
  {
    const char* name;
    std::deque<bool> script;
    bool ends;
  };
  std::deque<bool> nineteen(19, true);
  std::deque<bool> twenty(20, true);
  std::deque<bool> split = nineteen;
  split.push_back(false);
  split.insert(split.end(), nineteen.begin(), nineteen.end());
  const Row rows[] = {{"19 broken", nineteen, false}, {"20 broken", twenty, true}, {"19, one good, 19", split, false}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    GestraTest::TestSampleProvider provider;
    auto stream = std::make_unique<ScriptedStream>();
    ScriptedStream* raw = stream.get();
    raw->script = row.script;
    const int scripted = int(row.script.size());
    ByteServerThread thread(&provider, std::move(stream));
    thread.setErrorDetection("weak");
    ASSERT_TRUE(thread.start());
    // Each committed sample is written once; go on until the script is used up.
    ASSERT_TRUE(TestSupport::waitUntil([&] {
      if (raw->writes < scripted)
        provider.commit(Gestra::SampleData());
      return raw->writes >= scripted || !thread.isRunning();
    }));
    if (row.ends)
    {
      ASSERT_TRUE(TestSupport::waitUntil([&] { return !thread.isRunning(); }));
      EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "Closing the socket"));
    }
    else
    {
      // One more good write shows the thread still serves.
      const int before = raw->writes;
      ASSERT_TRUE(TestSupport::waitUntil([&] {
        provider.commit(Gestra::SampleData());
        return raw->writes > before;
      }));
      EXPECT_TRUE(thread.isRunning());
      EXPECT_FALSE(log.contains(Torvik::Trace::ERROR, "Closing the socket"));
    }
  }
}

// A peer that hung up ends the strict loop at the next committed sample.
TEST(SampleServerThreadTest, HangUpEndsTheLoop)
{
  TestSupport::LogCapture log;
  GestraTest::TestSampleProvider provider;
  auto stream = std::make_unique<ScriptedStream>();
  ScriptedStream* raw = stream.get();
  ByteServerThread thread(&provider, std::move(stream));
  ASSERT_TRUE(thread.start());
  provider.commit(Gestra::SampleData());
  ASSERT_TRUE(TestSupport::waitUntil([&] { return raw->writes >= 1; }));
  raw->hungUp = true;
  provider.commit(Gestra::SampleData());
  ASSERT_TRUE(TestSupport::waitUntil([&] { return !thread.isRunning(); }));
  EXPECT_TRUE(log.contains(Torvik::Trace::INFO, "TCP socket hung up - closing"));
  EXPECT_EQ(raw->writes, 1);
}

// With input pending and every one-byte read failing with a broken pipe,
// strict mode ends at the first failure; loose mode only counts, and since
// the write that follows each failed read takes one back, it keeps serving.
TEST(SampleServerThreadTest, ReadFailuresInStrictAndLooseModes)
{
  struct Row
  {
    const char* mode;
    bool ends;
  };
  const Row rows[] = {{"strict", true}, {"loose", false}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.mode);
    TestSupport::LogCapture log;
    GestraTest::TestSampleProvider provider;
    auto stream = std::make_unique<ScriptedStream>();
    ScriptedStream* raw = stream.get();
    raw->pending = true;
    ByteServerThread thread(&provider, std::move(stream));
    thread.setErrorDetection(row.mode);
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(TestSupport::waitUntil([&] {
      provider.commit(Gestra::SampleData());
      return !thread.isRunning() || raw->reads > 150;
    }));
    if (row.ends)
    {
      ASSERT_TRUE(TestSupport::waitUntil([&] { return !thread.isRunning(); }));
      EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "TCP socket # socket read failure - closing"));
      EXPECT_EQ(raw->reads, 1);
      EXPECT_EQ(raw->writes, 0);
    }
    else
    {
      EXPECT_TRUE(thread.isRunning());
      EXPECT_GT(raw->writes, 150);
      EXPECT_FALSE(log.contains("Several failures"));
    }
  }
}
