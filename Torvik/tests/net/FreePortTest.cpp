// Tests of the free-port allocation: the shared counter file, its per-user
// folder, and distinct ports for processes and threads that ask at once.
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/net/UDPSocket.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
  enum class Proto
  {
    Tcp,
    Udp
  };

  int allocate(Proto proto)
  {
    return proto == Proto::Tcp ? Torvik::TCPServerSocket::randomOpenTCPPort() : Torvik::UDPSocket::randomOpenUDPPort();
  }

  const char* counterName(Proto proto)
  {
    return proto == Proto::Tcp ? "/.brimwork-random-tcp-port" : "/.brimwork-random-udp-port";
  }

  int successor(int port) { return (port - 1023) % 31744 + 1024; }

  /// A socket of the protocol bound to host:port without address reuse, so
  /// that nobody else can bind that port on that address meanwhile; -1 when
  /// the port is taken.
  int hold(Proto proto, const char* host, int port)
  {
    const int fd = ::socket(AF_INET, (proto == Proto::Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (proto == Proto::Tcp && ::listen(fd, 1) != 0))
    {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  /// Whether the port can be bound on every interface right now.
  bool looksFree(Proto proto, int port)
  {
    const int fd = hold(proto, "0.0.0.0", port);
    if (fd < 0)
      return false;
    ::close(fd);
    return true;
  }

  /// Points the temporary folder at a fresh folder for the test's lifetime,
  /// so that the counters start from what each test writes.
  class FreePortTest : public ::testing::TestWithParam<Proto>
  {
  protected:
    void SetUp() override
    {
      char pattern[] = "/tmp/zorv-freeport-test-XXXXXX";
      ASSERT_NE(::mkdtemp(pattern), nullptr);
      tmp = pattern;
      const char* old = std::getenv("TMPDIR");
      hadTmp = old != nullptr;
      if (old)
        oldTmp = old;
      ::setenv("TMPDIR", tmp.c_str(), 1);
      folder = tmp + "/zorv-" + std::to_string(::geteuid());
    }

    void TearDown() override
    {
      if (hadTmp)
        ::setenv("TMPDIR", oldTmp.c_str(), 1);
      else
        ::unsetenv("TMPDIR");
      std::system(("rm -rf '" + tmp + "'").c_str());
    }

    std::string counterPath() const { return folder + counterName(GetParam()); }

    void writeCounter(const std::string& text)
    {
      ::mkdir(folder.c_str(), 0700);
      std::ofstream(counterPath(), std::ios::trunc) << text;
    }

    std::string readCounter() const
    {
      std::ifstream in(counterPath());
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string tmp;
    std::string folder;
    std::string oldTmp;
    bool hadTmp = false;
  };
} // namespace

// The counter's content decides the first candidate; the successor of the
// port handed out is left in the file.
TEST_P(FreePortTest, CounterFileDecidesTheStart)
{
  struct Row
  {
    const char* content; // nullptr: no file at all
    int start;
  };
  const Row rows[] = {
    {nullptr, 1024},  {"", 1024},       {"junk", 1024},   {"80", 1024},
    {"5000", 5000},   {"  6001", 6001}, {"70000", 32767}, {"99999999999999999999", 32767},
    {"32767", 32767},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.content ? std::string("content '") + row.content + "'" : std::string("no file"));
    if (row.content)
      writeCounter(row.content);
    else
      ::unlink(counterPath().c_str());

    const int port = allocate(GetParam());
    ASSERT_GE(port, 1024);
    ASSERT_LE(port, 32767);
    // Another program on this machine may hold the start port: then a later one is chosen.
    if (looksFree(GetParam(), row.start) || port == row.start)
      EXPECT_EQ(port, row.start);
    else
      EXPECT_NE(port, row.start);
    EXPECT_EQ(readCounter(), std::to_string(successor(port)));
  }
  // 32767 is followed by 1024.
  EXPECT_EQ(successor(32767), 1024);
}

// A port taken on the loopback address alone is skipped.
TEST_P(FreePortTest, PortTakenOnLoopbackIsSkipped)
{
  int start = 20000;
  int holder = -1;
  for (; start < 20100; ++start)
  {
    if (!looksFree(GetParam(), start + 1))
      continue;
    holder = hold(GetParam(), "127.0.0.1", start);
    if (holder >= 0)
      break;
  }
  ASSERT_GE(holder, 0);
  writeCounter(std::to_string(start));
  const int port = allocate(GetParam());
  ::close(holder);
  EXPECT_NE(port, start);
  EXPECT_EQ(port, start + 1);
  EXPECT_EQ(readCounter(), std::to_string(start + 2));
}

// Consecutive calls walk up through the range.
TEST_P(FreePortTest, ConsecutiveCallsIncrease)
{
  writeCounter("12000");
  int previous = allocate(GetParam());
  for (int i = 0; i < 20; ++i)
  {
    const int port = allocate(GetParam());
    EXPECT_GT(port, previous);
    previous = port;
  }
}

// The counter folder belongs to the user alone: a symlink planted in its
// place is refused, and a folder open to others is closed again.
TEST_P(FreePortTest, CounterFolderIsPrivate)
{
  const std::string elsewhere = tmp + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
  const int port = allocate(GetParam());
  EXPECT_GE(port, 1024);
  EXPECT_LE(port, 32767);
  struct stat st{};
  EXPECT_NE(::stat((elsewhere + counterName(GetParam())).c_str(), &st), 0) << "wrote through the symlink";

  ASSERT_EQ(::unlink(folder.c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  allocate(GetParam());
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(counterPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// Threads of one process asking at once get different ports.
TEST_P(FreePortTest, ThreadsGetDistinctPorts)
{
  writeCounter("15000");
  std::vector<std::vector<int>> ports(4);
  std::vector<std::thread> threads;
  for (auto& list : ports)
    threads.emplace_back([&list, this] {
      for (int i = 0; i < 40; ++i)
        list.push_back(allocate(GetParam()));
    });
  for (auto& t : threads)
    t.join();
  std::set<int> all;
  for (const auto& list : ports)
    all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 160u);
}

// Two processes allocating many ports at the same time never get the same one.
TEST_P(FreePortTest, ProcessesGetDistinctPorts)
{
  writeCounter("8000");
  constexpr int perChild = 400;
  const char* proto = GetParam() == Proto::Tcp ? "tcp" : "udp";

  std::vector<std::string> outputs;
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child)
  {
    outputs.push_back(tmp + "/ports-" + std::to_string(child));
    const std::string env =
      "ZORV_FREEPORT_CHILD=" + std::string(proto) + ":" + std::to_string(perChild) + ":" + outputs.back();
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
      envStrings.emplace_back(*e);
    envStrings.push_back(env);
    std::vector<char*> envp;
    for (auto& s : envStrings)
      envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=FreePortChild.DISABLED_Allocate";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    children.push_back(pid);
  }
  for (pid_t pid : children)
  {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  std::set<int> all;
  size_t total = 0;
  for (const std::string& path : outputs)
  {
    std::ifstream in(path);
    int port = 0;
    size_t count = 0;
    while (in >> port)
    {
      EXPECT_GE(port, 1024);
      EXPECT_LE(port, 32767);
      all.insert(port);
      ++count;
    }
    EXPECT_EQ(count, static_cast<size_t>(perChild)) << path;
    total += count;
  }
  EXPECT_EQ(all.size(), total) << "some port was handed out twice";
}

INSTANTIATE_TEST_SUITE_P(Protocols, FreePortTest, ::testing::Values(Proto::Tcp, Proto::Udp),
                         [](const ::testing::TestParamInfo<Proto>& info) {
                           return info.param == Proto::Tcp ? "Tcp" : "Udp";
                         });

// Run only as a child of ProcessesGetDistinctPorts: allocates ports and
// writes them to the file that the parent named.
TEST(FreePortChild, DISABLED_Allocate)
{
  const QByteArray childArgs = qgetenv("ZORV_FREEPORT_CHILD");
  ASSERT_FALSE(childArgs.isEmpty());
  const QList<QByteArray> parts = childArgs.split(':');
  ASSERT_EQ(parts.size(), 3);
  const Proto proto = parts[0] == "tcp" ? Proto::Tcp : Proto::Udp;
  const int count = parts[1].toInt();
  std::ofstream out(parts[2].toStdString());
  for (int i = 0; i < count; ++i)
    out << allocate(proto) << '\n';
}
