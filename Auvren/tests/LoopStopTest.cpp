// Stopping the PortAudio loop returns, whatever its host does: on the ALSA
// file plugin, on a JACK server with its dummy driver, on one that shut down
// while the loop ran and on one that was paused (the library's close
// of such a stream waits for the host without end; the loop hands it to a
// closing thread of its own and says so).
#include "AuvrenTestSupport.hpp"

#include <Auvren/AudioLoop.hpp>
#include <Auvren/AudioLoopPortAudio.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include <unistd.h>

namespace
{
  enum class Host
  {
    FilePlugin,
    Jack,
    JackGone,
    JackPaused,
  };

  const char* hostName(Host host)
  {
    switch (host)
    {
    case Host::FilePlugin:
      return "FilePlugin";
    case Host::Jack:
      return "Jack";
    case Host::JackGone:
      return "JackGone";
    case Host::JackPaused:
      return "JackPaused";
    }
    return "";
  }

  /// A JACK server of this process's own name on the dummy driver (128
  /// frames at 44100 Hz), which the JACK clients of this process use. It is
  /// always ended with SIGTERM: a server killed outright keeps its slot in
  /// JACK's shared registry, and a few such slots keep every later server
  /// from starting.
  class JackServer
  {
  public:
    JackServer() : m_name(QStringLiteral("auvren-test-%1-%2").arg(::getpid()).arg(++s_servers)) {}
    ~JackServer()
    {
      if (m_process.state() != QProcess::NotRunning)
      {
        ::kill(pid_t(m_process.processId()), SIGCONT);
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
        {
          m_process.kill();
          m_process.waitForFinished(10000);
        }
      }
      // A client whose close never returned leaves its semaphore behind.
      for (const QString& name :
           QDir(QStringLiteral("/dev/shm")).entryList({QStringLiteral("jack_sem.*")}, QDir::Files))
        if (name.contains(QLatin1Char('_') + m_name + QLatin1Char('_')))
          QFile::remove(QStringLiteral("/dev/shm/") + name);
    }

    /// True once the server answers a port listing.
    bool start()
    {
      ::setenv("JACK_DEFAULT_SERVER", m_name.toUtf8().constData(), 1);
      ::setenv("JACK_NO_START_SERVER", "1", 1);
      m_process.setProcessChannelMode(QProcess::MergedChannels);
      m_process.start("/usr/bin/jackd", {"--no-realtime", "-n", m_name, "-d", "dummy", "-r", "44100", "-p", "128"});
      if (!m_process.waitForStarted(10000))
        return false;
      return TestSupport::waitUntil(
               [&] {
                 if (m_process.state() == QProcess::NotRunning)
                   return true;
                 QProcess list;
                 list.start("/usr/bin/jack_lsp", {"-s", m_name});
                 return list.waitForFinished(5000) && list.exitCode() == 0;
               },
               20000) &&
             m_process.state() == QProcess::Running;
    }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    QString output() { return QString::fromLocal8Bit(m_process.readAll()); }

  private:
    static inline int s_servers = 0;
    QString m_name;
    QProcess m_process;
  };

  class LoopStop : public ::testing::TestWithParam<Host>
  {};
} // namespace

TEST_P(LoopStop, StopReturnsAndClosesTheStreams)
{
  const Host host = GetParam();
  const bool jack = host != Host::FilePlugin;
  if (jack && !QFileInfo::exists("/usr/bin/jackd"))
    GTEST_SKIP() << "/usr/bin/jackd is not installed";
#ifdef __SANITIZE_THREAD__
  // The gone server's client is never closed (that is the case), so its
  // library thread is never joined: the thread checker reports that leak at
  // exit, which this case makes on purpose.
  if (host == Host::JackGone)
    GTEST_SKIP() << "leaves the JACK library's client thread unjoined by design";
#endif
  const auto& alsa = AuvrenTest::AlsaFiles::instance();
  QFile::remove(alsa.outRaw());
  JackServer server;
  if (jack)
  {
    ASSERT_TRUE(server.start()) << server.output().toStdString();
  }
  ::setenv("AUVREN_DEVICE", jack ? "system" : "auvren_out", 1);
  Auvren::AudioLoopPortAudio::setStopTimeoutMs(500);
  TestSupport::LogCapture log;

  auto network = Auvren::DSPNetwork::instance();
  auto tone = std::make_shared<AuvrenTest::ToneSource>("tone", 2);
  auto item = std::make_shared<Auvren::DSPNetwork::Item>();
  item->setModule(tone);
  network->addModule(item);
  ASSERT_TRUE(network->start());
  Auvren::AudioLoop* loop = network->audioLoop();
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->outChannels(), 2u);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return tone->processes >= 50; }, 60000));

  if (host == Host::JackGone)
    server.signal(SIGTERM);
  if (host == Host::JackPaused)
    server.signal(SIGSTOP);
  if (host == Host::JackGone || host == Host::JackPaused)
  {
    // The host no longer calls the loop.
    int before = 0;
    ASSERT_TRUE(TestSupport::waitUntil([&] {
      const int now = tone->processes.load();
      const bool still = now == before;
      before = now;
      // Time is what this checks: no call of the loop within a window of 100 ms.
      QThread::msleep(100);
      return still;
    }));
  }

  // The stop runs on a thread of its own, so a stop that hangs fails the
  // test instead of holding it.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread([loop, returned] {
    loop->stop();
    returned->store(true);
  }).detach();
  const bool stopped = TestSupport::waitUntil([&] { return returned->load(); }, 60000);
  if (!stopped && host == Host::JackPaused)
    server.signal(SIGCONT);
  ASSERT_TRUE(stopped) << "stop did not return";
  EXPECT_FALSE(loop->isRunning());
  EXPECT_EQ(loop->outChannels(), 0u);

  const bool silentHost = host == Host::JackGone || host == Host::JackPaused;
  EXPECT_EQ(Auvren::AudioLoopPortAudio::unclosedStreams(), silentHost ? 1 : 0);
  EXPECT_EQ(log.contains(QStringLiteral("1 streams did not finish within 500 ms")), silentHost);
  if (host == Host::JackPaused)
  {
    // Once the host calls again, the stream finishes and its close returns.
    server.signal(SIGCONT);
    EXPECT_TRUE(TestSupport::waitUntil([&] { return Auvren::AudioLoopPortAudio::unclosedStreams() == 0; }, 60000));
  }
  if (host == Host::FilePlugin)
  {
    // What the loop played reached the device file.
    QFile out(alsa.outRaw());
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_GT(out.size(), 0);
  }
  ::unsetenv("AUVREN_DEVICE");
}

INSTANTIATE_TEST_SUITE_P(Hosts, LoopStop,
                         // The case whose close never returns comes last: PortAudio stays
                         // initialised under it, so a later case in the same
                         // process would find the gone server's devices.
                         ::testing::Values(Host::FilePlugin, Host::Jack, Host::JackPaused, Host::JackGone),
                         [](const ::testing::TestParamInfo<Host>& info) { return hostName(info.param); });
