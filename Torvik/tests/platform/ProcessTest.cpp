// Tests of the process helpers: argument vectors, the line splitter fed by
// real child processes, and the lowest set bit.
#include <Torvik/base/BitUtils.hpp>
#include <Torvik/platform/ProcessRunner.hpp>
#include <Torvik/text/CommandLineArguments.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

extern char** environ;

using Torvik::CommandLineArguments;

namespace
{
  using Ranges = std::vector<std::pair<int, int>>;

  /// Runs a program by absolute path with posix_spawn and feeds its standard
  /// output to the handler as it arrives, as a runner of the system would.
  class SpawnRunner : public Torvik::ProcessRunner
  {
  public:
    int run(const QString& program, const QStringList& arguments, const Torvik::OutputHandler& output) override
    {
      if (!program.startsWith('/'))
        return -1;
      QStringList all = arguments;
      all.prepend(program);
      CommandLineArguments args(all);
      int pipeFds[2];
      if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
      pid_t pid = 0;
      const int rc = ::posix_spawn(&pid, args.argv()[0], &actions, nullptr, args.argv(), environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(pipeFds[1]);
      if (rc != 0)
      {
        ::close(pipeFds[0]);
        return -1;
      }
      QByteArray buffer;
      char chunk[7]; // small, so that lines arrive split over several reads
      for (;;)
      {
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          break;
        buffer.append(chunk, static_cast<int>(n));
        output(buffer, static_cast<int>(n));
      }
      output(buffer, 0);
      ::close(pipeFds[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  };

  Torvik::OutputHandler recorder(Ranges& ranges, QList<QByteArray>* lines = nullptr)
  {
    return Torvik::lineByLineHandler([&ranges, lines](const QByteArray& out, int start, int end) {
      ranges.emplace_back(start, end);
      if (lines)
        lines->append(out.mid(start, end - start));
    });
  }
}

TEST(CommandLineArgumentsTest, VectorAndStorage)
{
  CommandLineArguments args(QStringList{"a", "bc"});
  EXPECT_EQ(args.argc(), 2);
  EXPECT_EQ(args.storage(), QByteArray("a\0bc\0", 5));
  EXPECT_STREQ(args.argv()[0], "a");
  EXPECT_STREQ(args.argv()[1], "bc");
  EXPECT_EQ(args.argv()[2], nullptr);
  EXPECT_EQ(args.argv()[1], args.storage().constData() + 2);

  CommandLineArguments empty{QStringList()};
  EXPECT_EQ(empty.argc(), 0);
  EXPECT_EQ(empty.argv()[0], nullptr);

  CommandLineArguments wide(QStringList{QString::fromUtf8("ä→"), ""});
  EXPECT_EQ(wide.storage(), QByteArray("\xc3\xa4\xe2\x86\x92\0\0", 7));
  EXPECT_STREQ(wide.argv()[1], "");
}

TEST(LineByLineHandlerTest, RangesOfLines)
{
  Ranges ranges;
  auto handler = recorder(ranges);
  QByteArray out("ab\ncd");
  handler(out, 5);
  EXPECT_EQ(ranges, (Ranges{{0, 3}}));
  out += "e\n";
  handler(out, 2);
  EXPECT_EQ(ranges, (Ranges{{0, 3}, {3, 7}}));
  handler(out, 0);
  handler(out, -4);
  EXPECT_EQ(ranges.size(), 2u);

  // A copy shares the position of the next line.
  Ranges single;
  auto first = recorder(single);
  auto copy = first;
  QByteArray x("x");
  copy(x, 1);
  first(x, 0);
  first(x, 0);
  EXPECT_EQ(single, (Ranges{{0, 1}, {0, 1}}));
}

// Real processes: /bin/true prints nothing, /bin/sh -c prints lines that
// arrive in pieces; a program by bare name is refused.
TEST(LineByLineHandlerTest, OutputOfChildProcesses)
{
  SpawnRunner runner;
  Ranges ranges;
  QList<QByteArray> lines;
  EXPECT_EQ(runner.run("/bin/true", {}, recorder(ranges, &lines)), 0);
  EXPECT_TRUE(ranges.empty());

  EXPECT_EQ(runner.run("/bin/sh", {"-c", "printf 'first line\\nsecond\\n\\nlast'; exit 3"}, recorder(ranges, &lines)),
            3);
  EXPECT_EQ(lines, (QList<QByteArray>{"first line\n", "second\n", "\n", "last"}));
  EXPECT_EQ(runner.run("true", {}, recorder(ranges)), -1);
}

TEST(BitUtilsTest, FirstSetBit)
{
  const std::pair<uint32_t, int> rows[] = {{0, -1}, {1, 0}, {24, 3}, {0x80000000u, 31}, {0xffffffffu, 0}};
  for (auto [word, index] : rows)
    EXPECT_EQ(Torvik::BitUtils::firstSetBit(word), index) << word;
}
