// RestStartRaceTest.cpp - the start of the server program with the REST API
// while another process takes the loopback ports handed out for the engine
// and the REST front end: the start still serves, and its console says no
// error.
#include "RestProgramTestSupport.hpp"

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace RestProgramTest
{
  // Another process takes every loopback port the shared counter hands out,
  // right after it is handed out: between the start's try of the engine's
  // and the REST front end's ports and their listens. The start still
  // serves (each listen takes the next port), and its console holds the
  // ready line and no error: the tried ports' failures are in the log only.
  TEST(RestStartRace, InternalPortsTakenBeforeTheListenStillStart)
  {
    KilledInstallation served(Series::FilesRandom);
    const QString temporary = served.installation.dir.filePath(QStringLiteral("tmp"));
    const QString counterFolder = temporary + QStringLiteral("/zorv-%1").arg(::geteuid());
    ASSERT_TRUE(QDir().mkpath(counterFolder));
    ASSERT_TRUE(
      QFile::setPermissions(counterFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString counter = counterFolder + QStringLiteral("/.brimwork-random-tcp-port");
    const unsigned first = 26000 + std::random_device()() % 4000;
    {
      QFile file(counter);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(QByteArray::number(first));
    }
    served.env.insert(QStringLiteral("TMPDIR"), temporary);

    std::atomic<bool> stop{false};
    std::vector<int> held;
    std::thread taker([&] {
      unsigned last = first;
      while (!stop)
      {
        QFile file(counter);
        const unsigned now = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toUInt() : last;
        if (now > 1025 && now != last)
        {
          // The port handed out is the one before the counter's new value.
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in address = {};
          address.sin_family = AF_INET;
          address.sin_port = htons(uint16_t(now - 1));
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(fd, 1) == 0)
            held.push_back(fd);
          else if (fd >= 0)
            ::close(fd);
          last = now;
        }
        // The counter is a file another process writes, with nothing to
        // wait on: it is read again every half millisecond.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    const ::testing::AssertionResult started = served.start();
    stop = true;
    taker.join();
    EXPECT_TRUE(started);
    EXPECT_GE(held.size(), 1u) << "no port was taken";
    EXPECT_TRUE(TestSupport::waitUntil(
      [&] { return consoleOf(served).contains(QStringLiteral("zorv-tessary-server: serving on ")); }, 30000))
      << consoleOf(served).toStdString();
    const QStringList errors = consoleOf(served)
                                 .split(QLatin1Char('\n'))
                                 .filter(QRegularExpression(QStringLiteral("^zorv-tessary-server: (?!serving on )")));
    EXPECT_EQ(errors, QStringList()) << consoleOf(served).toStdString();
    const QString log = served.logText();
    EXPECT_TRUE(log.contains(QStringLiteral("the front end could not listen")) ||
                log.contains(QStringLiteral("listening on port")))
      << log.right(3000).toStdString();
    EXPECT_EQ(served.stop(), 0);
    for (const int fd : held)
      ::close(fd);
  }
} // namespace RestProgramTest
