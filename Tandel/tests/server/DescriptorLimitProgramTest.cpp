// DescriptorLimitProgramTest.cpp - the engine server program at its
// descriptor limit: it raises the soft limit to the hard one at start, and
// when descriptors still run out its listener pauses (one log line, nearly
// no CPU) and serves new clients again once descriptors are free.
#include "support/RawEngineClient.hpp"
#include "support/ServerProgramTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace
{
  using TandelTest::ServerProgram;

  const char* const PauseLine = "TandelServer::acceptError # Cannot accept a native client: ";

  /// The soft and hard "Max open files" of a process, from /proc/<pid>/limits.
  std::optional<std::pair<qint64, qint64>> openFileLimits(qint64 pid)
  {
    QFile file(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
      return std::nullopt;
    static const QRegularExpression line(QStringLiteral("^Max open files\\s+(\\d+)\\s+(\\d+)"),
                                         QRegularExpression::MultilineOption);
    const auto match = line.match(QString::fromLatin1(file.readAll()));
    if (!match.hasMatch())
      return std::nullopt;
    return std::make_pair(match.captured(1).toLongLong(), match.captured(2).toLongLong());
  }

  /// User plus system CPU seconds of a process, from /proc/<pid>/stat.
  double cpuSeconds(qint64 pid)
  {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
      return -1.0;
    const QByteArray stat = file.readAll();
    // The fields after the command name, which is in parentheses and may
    // hold spaces: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
      return -1.0;
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    return (fields[11].toDouble() + fields[12].toDouble()) / ticks;
  }

  /// How many threads of a process have names that start with `prefix`.
  int threadsNamed(qint64 pid, const QByteArray& prefix)
  {
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
      QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
      if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith(prefix))
        ++count;
    }
    return count;
  }

  /// A TCP connection to the port that sends nothing; -1 on failure.
  int idleConnection(uint16_t port)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  class DescriptorLimitProgram : public ::testing::Test
  {
  protected:
    DescriptorLimitProgram() : fixture(TandelTest::ServerStorage::Files)
    {
      settingsFile = fixture.dir.filePath(QStringLiteral("server.ini"));
      logFile = fixture.dir.filePath(QStringLiteral("server.log"));
    }

    TandelTest::ServerFixture fixture;
    QString settingsFile;
    QString logFile;
  };
} // namespace

// The soft limit goes up to the hard one at start, and the program says so;
// a soft limit already at the hard one stays.
TEST_F(DescriptorLimitProgram, SoftLimitIsRaisedToTheHardLimit)
{
  ASSERT_TRUE(fixture.settings.save(settingsFile));
  struct Case
  {
    ServerProgram::FileLimit given;
    qint64 expected;
  };
  for (const Case& c : {Case{{256, 1024}, 1024}, Case{{200, 200}, 200}})
  {
    SCOPED_TRACE(::testing::Message() << "soft " << c.given.soft << " hard " << c.given.hard);
    QFile::remove(logFile);
    ServerProgram server(settingsFile, logFile, c.given);
    ASSERT_NE(server.waitListening(), 0) << server.tail();
    const auto limits = openFileLimits(server.pid());
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->first, c.expected);
    EXPECT_EQ(limits->second, qint64(c.given.hard));
    const QByteArray figure = "open descriptors at most: " + QByteArray::number(c.expected);
    EXPECT_TRUE(server.log().contains(figure)) << server.tail();
  }
}

// At soft = hard = 128 (nothing to raise) more idle clients than descriptors:
// the listener pauses with one log line, the program stays nearly idle, and a
// new client is served once the idle ones have gone.
TEST_F(DescriptorLimitProgram, ListenerPausesAtTheLimitAndServesAgainAfterIt)
{
  ASSERT_TRUE(fixture.settings.save(settingsFile));
  ServerProgram server(settingsFile, logFile, ServerProgram::FileLimit{128, 128});
  const uint16_t port = server.waitListening();
  ASSERT_NE(port, 0) << server.tail();
  const qint64 pid = server.pid();
  // The file-work threads exist before the first client: made at the limit,
  // their wake-up pipes would fail and abort the program.
  EXPECT_GE(threadsNamed(pid, "IOThrd"), 1);

  std::vector<int> idle;
  const auto closeIdle = [&] {
    for (const int fd : idle)
      ::close(fd);
    idle.clear();
  };
  for (int i = 0; i < 200; ++i)
  {
    const int fd = idleConnection(port);
    if (fd >= 0)
      idle.push_back(fd);
  }
  ASSERT_EQ(idle.size(), 200u);
  EXPECT_TRUE(TestSupport::waitUntil([&] { return server.log().contains(PauseLine); }, 20000)) << server.tail();

  const double before = cpuSeconds(pid);
  // Two seconds at the limit, watching that the program stays up.
  const bool ended = TestSupport::waitUntil([&] { return server.pid() == 0; }, 2000);
  const double after = cpuSeconds(pid);
  // Counted while the idle clients still hold the descriptors: once they
  // close, the listener may take a pending connection and meet the limit
  // again before their descriptors are all free.
  const int pauses = server.log().count(PauseLine);
  closeIdle();
  ASSERT_FALSE(ended) << server.tail();
  ASSERT_GE(before, 0.0);
  EXPECT_LT(after - before, 0.5) << "CPU seconds in 2 s at the limit";
  EXPECT_EQ(pauses, 1) << server.tail();

  RawEngine::Client client;
  ASSERT_TRUE(client.connectTo(port));
  const auto login = client.login(QByteArray(), QByteArray(), 10000);
  ASSERT_TRUE(login) << server.tail();
  EXPECT_EQ(login->credentials.result, 0u);
  // The episode's end has its line as well.
  EXPECT_TRUE(server.log().contains("TandelServer::newTcpConnection # Accepting native clients again after "))
    << server.tail();
}
