/*
 * Feeds single FFmpeg log lines, each with its numeric level, to `routeLogLine` and reads back
 * what a `LogCapture` caught. The routing also depends on `logContext()`, which outlives a call,
 * so both tests set its fields before routing and put them back afterwards.
 */
#include <Screel/ffmpeg/FfmpegLogPrivate.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

// FFmpeg's lines by level: what reaches the trace, at which severity, and
// which known chatter is dropped.
TEST(FfmpegLog, RoutesByLevel)
{
  using Torvik::Trace::Severity;
  struct Row
  {
    const char* name;
    int level;
    const char* line;
    bool logged;
    // Compared only for rows with `logged` true; in dropped rows it is a filler.
    Severity severity;
  };
  const Row rows[] = {
    {"information", 32, "Stream #0: Video\n", true, Severity::INFO},
    {"verbose is dropped", 40, "verbose", false, Severity::INFO},
    {"warning", 24, "deprecated pixel format", true, Severity::WARNING},
    {"error", 16, "Invalid data", true, Severity::ERROR},
    {"analyse chatter", 16, "max_analyze_duration reached for stream 0", false, Severity::ERROR},
    {"missing first time stamp", 16, "First timestamp is missing, retrying", false, Severity::ERROR},
    {"buffer size hint", 16, "real-time buffer too full, see rtbufsize parameter", false, Severity::ERROR},
    {"fatal", 8, "out of memory", true, Severity::ERROR},
    {"full buffer at fatal level", 8, "buffer too full or near too full", false, Severity::ERROR},
    {"blank", 32, "   \r\n", false, Severity::INFO},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    Screel::detail::logContext().sourceName = "clip.mp4";
    Screel::detail::routeLogLine(row.level, row.line);
    // Cleared before the assertions, since a failed ASSERT leaves the test at once and would keep
    // the name set.
    Screel::detail::logContext().sourceName = nullptr;
    const QStringList texts = log.texts();
    ASSERT_EQ(texts.size(), row.logged ? 1 : 0);
    if (!row.logged)
      continue;
    // The text is expected trimmed: "Stream #0: Video\n" becomes "Video decoder: clip.mp4: Stream
    // #0: Video".
    EXPECT_EQ(texts[0], QStringLiteral("Video decoder: clip.mp4: ") + QString(row.line).trimmed());
    EXPECT_EQ(log.texts(row.severity).size(), 1);
  }
}

// "max delay reached" asks the thread that logged it to catch up; an
// interceptor sees lines first and may consume them.
TEST(FfmpegLog, MaxDelayAndInterceptor)
{
  auto& context = Screel::detail::logContext();
  // Cleared first, so that a true value below can come only from the routed line.
  context.maxDelayReached = false;
  {
    TestSupport::LogCapture log;
    Screel::detail::routeLogLine(24, "max delay reached. need to consume packet");
  }
  EXPECT_TRUE(context.maxDelayReached);
  context.maxDelayReached = false;
  std::vector<std::pair<int, std::string>> seen;
  std::function<bool(int, const char*)> interceptor = [&](int level, const char* line) {
    seen.emplace_back(level, line);
    // True consumes the line, so "listed" at 32 stops here while "kept" at 16 goes on to the
    // trace.
    return level == 32;
  };
  context.logInterceptor = &interceptor;
  TestSupport::LogCapture log;
  Screel::detail::routeLogLine(32, "listed\n");
  Screel::detail::routeLogLine(16, "kept");
  // The context holds a pointer to a local, which must not outlast this function.
  context.logInterceptor = nullptr;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<int, std::string>{32, "listed"}));
  // With no source name set, the place between the two colons stays empty.
  EXPECT_EQ(log.texts(), QStringList{"Video decoder: : kept"});
}
