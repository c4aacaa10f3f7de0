// Tests of SerialPort over a pseudo-terminal pair: bytes both ways, time-outs,
// interrupts, the echo to the log, and the port list of a fixture sysfs tree.
#include <Torvik/platform/SerialPort.hpp>

#include <Torvik/io/TemporaryDir.hpp>
#include <Torvik/platform/DeviceUtils.hpp>

#include "support/TraceTestSupport.hpp"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using Torvik::SerialPort;

namespace
{
  class SerialPortTest : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { TraceTestSupport::initializeBare(); }

    void SetUp() override
    {
      termios raw{};
      ::cfmakeraw(&raw);
      ASSERT_EQ(::openpty(&m_master, &m_slave, m_name, &raw, nullptr), 0);
      ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
      ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    }

    void TearDown() override
    {
      if (m_master >= 0)
        ::close(m_master);
      if (m_slave >= 0)
        ::close(m_slave);
    }

    /// Writes to the far end of the pair.
    void send(const QByteArray& bytes)
    {
      ASSERT_EQ(::write(m_master, bytes.constData(), static_cast<size_t>(bytes.size())), bytes.size());
    }

    /// Reads `count` bytes from the far end, waiting up to 10 s.
    QByteArray receive(int count)
    {
      QByteArray got;
      QElapsedTimer timer;
      timer.start();
      while (got.size() < count && timer.elapsed() < 10000)
      {
        pollfd fd{m_master, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0)
          continue;
        char buffer[4096];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0)
          got.append(buffer, static_cast<int>(n));
      }
      return got;
    }

    int m_master = -1;
    int m_slave = -1;
    char m_name[256] = {};
  };
}

TEST_F(SerialPortTest, OpenRejectsBadRateAndMissingDevice)
{
  TraceTestSupport::Capture capture;
  SerialPort port;
  EXPECT_TRUE(port.close());
  EXPECT_FALSE(port.open(m_name, false, false, 9601, 8));
  EXPECT_FALSE(port.isOpen());
  EXPECT_TRUE(capture.texts().contains("SerialPort::open # Invalid baud rate (9601)"));

  EXPECT_FALSE(port.open("/nonexistent/tty", false, false, 9600, 8));
  EXPECT_FALSE(port.isOpen());
  EXPECT_TRUE(capture.texts().last().startsWith("SerialPort::open # Failed to open serial port (/nonexistent/tty): "));

  // A file that is no terminal has no serial settings.
  Torvik::TemporaryDir dir;
  QFile plain(dir.path() + "/plain");
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  EXPECT_FALSE(port.open(plain.fileName().toUtf8().constData(), false, false, 9600, 8));
  EXPECT_TRUE(capture.texts().last().startsWith("SerialPort::open # Failed to get serial port state"));

  bool ok = true;
  char buffer[4];
  EXPECT_EQ(port.read(buffer, 4, 0.0, &ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(capture.texts().last(), "SerialPort::read # device not open");
  EXPECT_EQ(port.write("x", 1, 0.0, &ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(capture.texts().last(), "SerialPort::write # device not open");
}

// Every rate of the list is accepted, also those that need the extended
// settings, and the device is configured raw. A pseudo-terminal keeps 8 bits
// without parity, so asking it for 7 bits with even parity is refused
// instead of being reported as done.
TEST_F(SerialPortTest, OpenSetsRateAndRawMode)
{
  for (int rate : {110, 9600, 14400, 56000, 115200, 128000, 256000})
  {
    SCOPED_TRACE(rate);
    TraceTestSupport::Capture capture;
    SerialPort port;
    ASSERT_TRUE(port.open(m_name, false, false, rate, 8)) << capture.texts().join("\n").toStdString();
    EXPECT_EQ(port.deviceName(), QString::fromUtf8(m_name));
    termios settings{};
    ASSERT_EQ(::tcgetattr(m_slave, &settings), 0);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(settings.c_cflag & (PARENB | CSTOPB));
    EXPECT_FALSE(settings.c_lflag & (ICANON | ECHO));
    EXPECT_FALSE(settings.c_oflag & OPOST);
    EXPECT_TRUE(port.close());
    EXPECT_FALSE(port.isOpen());
  }

  TraceTestSupport::Capture capture;
  SerialPort port;
  EXPECT_FALSE(port.open(m_name, false, true, 9600, 7));
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(capture.texts().last(), "SerialPort::open # Failed to set serial port state (" + QString(m_name) + ")");
  EXPECT_FALSE(port.open(m_name, false, false, 9600, 9));
}

TEST_F(SerialPortTest, BytesBothWays)
{
  SerialPort port;
  ASSERT_TRUE(port.open(m_name, false, false, 115200, 8));

  bool ok = false;
  const QByteArray out("hello\0world\n", 12);
  EXPECT_EQ(port.write(out, 5.0, &ok), 12);
  EXPECT_TRUE(ok);
  EXPECT_EQ(receive(12), out);

  send("reply");
  char buffer[64];
  EXPECT_EQ(port.read(buffer, sizeof buffer, 10.0, &ok), 5);
  EXPECT_TRUE(ok);
  EXPECT_EQ(QByteArray(buffer, 5), "reply");

  // Into an array: at most the maximum, the rest stays for the next read.
  send(QByteArray(25, 'x'));
  QByteArray data("pre");
  ASSERT_TRUE(port.read(data, 10.0, 10));
  EXPECT_EQ(data, "pre" + QByteArray(10, 'x'));
  QByteArray rest;
  QElapsedTimer timer;
  timer.start();
  while (rest.size() < 15 && timer.elapsed() < 10000)
  {
    ASSERT_TRUE(port.read(rest, 1.0, 3000));
  }
  EXPECT_EQ(rest, QByteArray(15, 'x'));

  // More than one step of 1024 bytes in one call.
  const QByteArray big(3000, 'y');
  send(big);
  QByteArray all;
  timer.restart();
  while (all.size() < big.size() && timer.elapsed() < 10000)
  {
    ASSERT_TRUE(port.read(all, 1.0, 3000));
  }
  EXPECT_EQ(all, big);
}

TEST_F(SerialPortTest, ReadTimesOut)
{
  SerialPort port;
  ASSERT_TRUE(port.open(m_name, false, false, 9600, 8));
  bool ok = false;
  char buffer[8];
  QElapsedTimer timer;
  timer.start();
  EXPECT_EQ(port.read(buffer, sizeof buffer, 0.5, &ok), 0);
  EXPECT_TRUE(ok);
  EXPECT_GE(timer.elapsed(), 450);
  QByteArray data;
  EXPECT_TRUE(port.read(data, 0.0));
  EXPECT_TRUE(data.isEmpty());
}

// A read waiting without end returns, with ok true, once another thread
// interrupts it; an interrupt with no read waiting is not kept.
TEST_F(SerialPortTest, InterruptRead)
{
  SerialPort port;
  ASSERT_TRUE(port.open(m_name, false, false, 9600, 8));
  port.interruptRead();
  std::atomic<bool> done{false};
  bool ok = false;
  int got = -1;
  std::thread reader([&] {
    char buffer[8];
    got = port.read(buffer, sizeof buffer, 60.0, &ok);
    done = true;
  });
  QElapsedTimer timer;
  timer.start();
  while (!done && timer.elapsed() < 20000)
  {
    port.interruptRead();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(ok);
  EXPECT_LT(timer.elapsed(), 20000);

  // Nothing left over: the next read waits for its own time-out.
  char buffer[8];
  timer.restart();
  EXPECT_EQ(port.read(buffer, sizeof buffer, 0.3, &ok), 0);
  EXPECT_GE(timer.elapsed(), 250);
}

// A write blocked on a full device returns what it wrote once interrupted.
TEST_F(SerialPortTest, InterruptWrite)
{
  SerialPort port;
  ASSERT_TRUE(port.open(m_name, false, false, 9600, 8));
  const QByteArray huge(4 << 20, 'z'); // far more than the terminal buffers
  std::atomic<bool> done{false};
  bool ok = false;
  int written = -1;
  std::thread writer([&] {
    written = port.write(huge, 0.0, &ok);
    done = true;
  });
  QElapsedTimer timer;
  timer.start();
  while (!done && timer.elapsed() < 20000)
  {
    port.interruptWrite();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_GE(written, 0);
  EXPECT_LT(written, huge.size());

  // With a time-out instead, the write returns after it.
  timer.restart();
  EXPECT_LT(port.write(huge, 0.3, &ok), huge.size());
  EXPECT_TRUE(ok);
  EXPECT_GE(timer.elapsed(), 250);
}

TEST_F(SerialPortTest, EchoToLog)
{
  SerialPort port;
  ASSERT_TRUE(port.open(m_name, false, false, 9600, 8));
  static const char traceName[] = "modem";
  port.setTraceName(traceName);
  TraceTestSupport::Capture capture;
  EXPECT_EQ(port.write(QByteArray("a\0b", 3), 5.0), 3);
  EXPECT_EQ(capture.texts(), (QStringList{"modem<: a", "modem<: \\0", "modem<: b"}));
  EXPECT_EQ(receive(3), QByteArray("a\0b", 3));

  send(QByteArray("\0\0x", 3));
  QByteArray data;
  QElapsedTimer timer;
  timer.start();
  while (data.size() < 3 && timer.elapsed() < 10000)
  {
    ASSERT_TRUE(port.read(data, 1.0));
  }
  EXPECT_EQ(capture.texts().mid(3), (QStringList{"modem>: \\0", "modem>: \\0", "modem>: x"}));

  port.setTraceName(nullptr);
  EXPECT_EQ(port.write("q", 1, 5.0), 1);
  EXPECT_EQ(capture.texts().size(), 6);
}

TEST_F(SerialPortTest, MoveTakesOverThePort)
{
  SerialPort first;
  ASSERT_TRUE(first.open(m_name, false, false, 9600, 8));
  SerialPort second(std::move(first));
  EXPECT_FALSE(first.isOpen());
  EXPECT_TRUE(first.deviceName().isEmpty());
  ASSERT_TRUE(second.isOpen());
  EXPECT_EQ(second.deviceName(), QString::fromUtf8(m_name));
  EXPECT_EQ(second.write("m", 1, 5.0), 1);
  EXPECT_EQ(receive(1), "m");
}

// The list holds the tty entries backed by a device, without built-in ports
// whose hardware is missing; a missing class folder is logged.
TEST(SerialPortScanTest, ListFromFixtureSysfs)
{
  TraceTestSupport::initializeBare();
  Torvik::TemporaryDir dir;
  const QString root = dir.path();
  auto makeTty = [&](const QString& name, bool withDevice, const char* type) {
    const QString folder = root + "/class/tty/" + name;
    ASSERT_TRUE(QDir().mkpath(folder));
    if (withDevice)
    {
      ASSERT_TRUE(QDir().mkpath(folder + "/device"));
    }
    if (type)
    {
      QFile file(folder + "/type");
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(type);
    }
  };
  makeTty("tty0", false, nullptr);
  makeTty("ttyS0", true, "4\n");
  makeTty("ttyS1", true, "0\n");
  makeTty("ttyUSB0", true, nullptr);
  makeTty("ptmx", false, nullptr);

  const QString oldRoot = Torvik::DeviceUtils::sysfsRoot();
  Torvik::DeviceUtils::setSysfsRoot(root);
  EXPECT_EQ(SerialPort::scan(), (QStringList{"ttyS0", "ttyUSB0"}));

  TraceTestSupport::Capture capture;
  Torvik::DeviceUtils::setSysfsRoot(root + "/missing");
  EXPECT_TRUE(SerialPort::scan().isEmpty());
  EXPECT_EQ(capture.texts(), QStringList{"SerialPort::scan # Failed to open \"" + root + "/missing/class/tty\""});
  Torvik::DeviceUtils::setSysfsRoot(oldRoot);
}
