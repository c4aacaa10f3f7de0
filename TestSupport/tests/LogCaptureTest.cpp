// Tests of the log capture: what it records, and that it leaves the filter
// chain as it found it.
#include <TestSupport/LogCapture.hpp>

#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>

#include <gtest/gtest.h>

#include <thread>

using TestSupport::LogCapture;

// A line logged while the capture lives is recorded and hidden from later
// filters; once it is gone, lines reach those filters again and the chain
// has its old length.
TEST(LogCapture, RecordsWhileAliveAndRestoresTheChain)
{
  LogCapture outer(LogCapture::Options{0.0f, true, true});
  const size_t filtersBefore = Torvik::Trace::filters().size();
  QStringList inside;
  {
    LogCapture inner;
    EXPECT_EQ(Torvik::Trace::filters().size(), filtersBefore + 1);
    Torvik::Trace::error("LogCaptureTest::run # during %d", 1);
    inside = inner.texts();
  }
  Torvik::Trace::error("LogCaptureTest::run # after");

  EXPECT_EQ(inside, QStringList{"LogCaptureTest::run # during 1"});
  EXPECT_EQ(outer.texts(), QStringList{"LogCaptureTest::run # after"});
  EXPECT_EQ(Torvik::Trace::filters().size(), filtersBefore);
}

// Without consuming, a capture of lower priority records the line and still
// passes it on to the next one.
TEST(LogCapture, PassesLinesOnWhenNotConsuming)
{
  LogCapture last(LogCapture::Options{0.0f, true, true});
  LogCapture first(LogCapture::Options{-10.0f, false, true});
  Torvik::Trace::warning("LogCaptureTest::run # seen twice");
  EXPECT_EQ(first.texts(), QStringList{"LogCaptureTest::run # seen twice"});
  EXPECT_EQ(last.texts(), QStringList{"LogCaptureTest::run # seen twice"});
}

// Severities are kept per line, lines from other threads arrive, and the
// queries select by exact severity and by part of the text.
TEST(LogCapture, SelectsBySeverityAndText)
{
  LogCapture capture;
  Torvik::Trace::info("Probe::a # first");
  std::thread([] { Torvik::Trace::error("Probe::b # from a thread"); }).join();
  Torvik::Trace::warning("Probe::c # third");

  EXPECT_EQ(capture.texts(), (QStringList{"Probe::a # first", "Probe::b # from a thread", "Probe::c # third"}));
  EXPECT_EQ(capture.texts(Torvik::Trace::ERROR), QStringList{"Probe::b # from a thread"});
  EXPECT_EQ(capture.texts(Torvik::Trace::DEBUG), QStringList{});
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].severity, Torvik::Trace::INFO);
  EXPECT_EQ(messages[2].severity, Torvik::Trace::WARNING);

  struct Row
  {
    const char* name;
    int severity; // -1: any
    const char* part;
    bool expected;
  };
  const Row rows[] = {
    {"part of an info line", -1, "a # fir", true},
    {"part of an error line at ERROR", Torvik::Trace::ERROR, "thread", true},
    {"an info line asked at ERROR", Torvik::Trace::ERROR, "first", false},
    {"text nobody logged", -1, "absent", false},
  };
  for (const Row& row : rows)
  {
    const bool found = row.severity < 0 ? capture.contains(QString(row.part))
                                        : capture.contains(Torvik::Trace::Severity(row.severity), row.part);
    EXPECT_EQ(found, row.expected) << row.name;
  }

  capture.clear();
  EXPECT_TRUE(capture.texts().isEmpty());
  Torvik::Trace::info("Probe::d # after clearing");
  EXPECT_EQ(capture.texts(), QStringList{"Probe::d # after clearing"});
}
