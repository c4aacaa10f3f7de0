// Torvik/platform/SerialPortPosix.cpp - the serial port over a Linux tty.
//
// The device is opened non-blocking and waited on with poll. Each direction
// has an eventfd beside the device: interruptRead / interruptWrite signal it,
// and the waiting read or write sees it in its poll set and returns, as a
// cancelled operation would.
#include <Torvik/platform/SerialPort.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/DeviceUtils.hpp>
#include <Torvik/platform/SerialPortBaudPosix.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace Torvik
{
  namespace
  {
    void logError(const char* step)
    {
      Trace::error("SerialPort Win32 error in %s: %s", step, StringUtils::getLastErrorMessage().toUtf8().constData());
    }

    /// The termios constant of a baud rate, or 0 for the rates that only the
    /// extended settings can set.
    speed_t standardSpeed(int baud)
    {
      switch (baud)
      {
      case 110:
        return B110;
      case 300:
        return B300;
      case 600:
        return B600;
      case 1200:
        return B1200;
      case 2400:
        return B2400;
      case 4800:
        return B4800;
      case 9600:
        return B9600;
      case 19200:
        return B19200;
      case 38400:
        return B38400;
      case 57600:
        return B57600;
      case 115200:
        return B115200;
      default:
        return 0;
      }
    }

    bool supportedBaudRate(int baud)
    {
      static constexpr int rates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                      19200, 38400, 56000, 57600, 115200, 128000, 256000};
      return std::find(std::begin(rates), std::end(rates), baud) != std::end(rates);
    }

    /// Milliseconds of a time-out in seconds, truncated; negative counts as 0.
    int timeoutMs(double seconds)
    {
      if (!(seconds > 0.0))
        return 0;
      const double ms = seconds * 1000.0;
      return ms >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int>(ms);
    }

    /// Reads and so clears a signalled eventfd.
    void drain(int fd)
    {
      uint64_t value = 0;
      while (::read(fd, &value, sizeof value) < 0 && errno == EINTR)
      {
      }
    }

    void signal(int fd)
    {
      const uint64_t one = 1;
      while (::write(fd, &one, sizeof one) < 0 && errno == EINTR)
      {
      }
    }

    enum class Wait
    {
      Ready,
      TimedOut,
      Interrupted,
      Error,
    };

    /// Waits until `fd` has `events`, `wakeFd` is signalled or `ms` passed
    /// (-1: without limit). Signals that break into poll restart it with the
    /// time that is left.
    Wait waitFor(int fd, short events, int wakeFd, int ms)
    {
      using Clock = std::chrono::steady_clock;
      const auto deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
      for (;;)
      {
        int left = -1;
        if (ms >= 0)
          left = static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int rc = ::poll(fds, 2, left);
        if (rc < 0 && errno == EINTR)
          continue;
        if (rc < 0)
          return Wait::Error;
        if (fds[1].revents & POLLIN)
        {
          drain(wakeFd);
          return Wait::Interrupted;
        }
        // A hang-up or error on the device is reported by the read or write
        // that follows.
        if (fds[0].revents)
          return Wait::Ready;
        if (rc == 0)
          return Wait::TimedOut;
      }
    }
  }

  class SerialPort::D
  {
  public:
    D() : readWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), writeWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
      if (readWake < 0 || writeWake < 0)
        logError("SerialPort - eventfd");
    }
    ~D()
    {
      if (fd >= 0)
        ::close(fd);
      if (readWake >= 0)
        ::close(readWake);
      if (writeWake >= 0)
        ::close(writeWake);
    }

    /// The device; -1 when closed.
    int fd = -1;
    /// Signalled by interruptRead; waited on beside the device by reads.
    int readWake = -1;
    /// Signalled by interruptWrite; waited on beside the device by writes.
    int writeWake = -1;
  };

  namespace
  {
    /// Logs the bytes cut at their NUL bytes: each run between NULs as text,
    /// each NUL as a line of its own.
    void echo(const char* traceName, const char* marker, const char* data, int count)
    {
      int start = 0;
      for (int i = 0; i <= count; ++i)
      {
        if (i < count && data[i] != '\0')
          continue;
        if (i > start)
          Trace::info("%s%s: %.*s", traceName, marker, i - start, data + start);
        if (i < count)
          Trace::info("%s%s: \\0", traceName, marker);
        start = i + 1;
      }
    }
  }

  SerialPort::SerialPort() : m_d(std::make_unique<D>()) {}

  SerialPort::~SerialPort() = default;

  SerialPort::SerialPort(SerialPort&& other) noexcept
    : m_deviceName(std::move(other.m_deviceName)), m_traceName(other.m_traceName), m_d(std::make_unique<D>())
  {
    m_d->fd = other.m_d->fd;
    other.m_d->fd = -1;
    other.m_deviceName.clear();
  }

  QStringList SerialPort::scan()
  {
    const QString folder = DeviceUtils::sysfsRoot() + QStringLiteral("/class/tty");
    QDir dir(folder);
    if (!dir.exists())
    {
      Trace::error("SerialPort::scan # Failed to open \"%s\"", folder.toUtf8().constData());
      return {};
    }
    QStringList names;
    const QStringList entries = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString& name : entries)
    {
      const QString entry = folder + QLatin1Char('/') + name;
      // Virtual terminals and pseudo-terminals have no device behind them.
      if (!QFileInfo::exists(entry + QStringLiteral("/device")))
        continue;
      // A built-in UART that the kernel found no hardware for has type 0.
      QFile type(entry + QStringLiteral("/type"));
      if (type.open(QIODevice::ReadOnly) && type.readAll().trimmed() == "0")
        continue;
      names << name;
    }
    return names;
  }

  bool SerialPort::open(const char* name, bool, bool evenParity, int baudRate, int byteSize, int, int)
  {
    const QString given = QString::fromUtf8(name ? name : "");
    Trace::trace("Torvik", Trace::DEBUG, "SerialPort::open(%s)", given.toUtf8().constData());
    close();

    m_deviceName = given.startsWith(QLatin1Char('/')) ? given : QStringLiteral("/dev/") + given;
    const QByteArray path = QFile::encodeName(m_deviceName);
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || (::isatty(fd) && ::ioctl(fd, TIOCEXCL) != 0))
    {
      Trace::error("%s # Failed to open serial port (%s): %s", "SerialPort::open", given.toUtf8().constData(),
                   StringUtils::getLastErrorMessage().toUtf8().constData());
      if (fd >= 0)
        ::close(fd);
      return false;
    }
    m_d->fd = fd;

    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
    {
      Trace::error("%s # Failed to get serial port state (%s)", "SerialPort::open", given.toUtf8().constData());
      close();
      return false;
    }
    if (!supportedBaudRate(baudRate))
    {
      Trace::error("%s # Invalid baud rate (%d)", "SerialPort::open", baudRate);
      close();
      return false;
    }

    // Raw bytes both ways: no line editing, echo or character translation,
    // which a serial device on the other platforms never has either. Flow
    // control stays as the device had it.
    const tcflag_t flowControl = settings.c_cflag & CRTSCTS;
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD | flowControl;
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    bool sizeOk = true;
    switch (byteSize)
    {
    case 5:
      settings.c_cflag |= CS5;
      break;
    case 6:
      settings.c_cflag |= CS6;
      break;
    case 7:
      settings.c_cflag |= CS7;
      break;
    case 8:
      settings.c_cflag |= CS8;
      break;
    default:
      sizeOk = false;
      break;
    }
    if (evenParity)
      settings.c_cflag |= PARENB;
    const speed_t speed = standardSpeed(baudRate);
    if (speed != 0)
      ::cfsetspeed(&settings, speed);
    // Reads never block inside the driver; waiting is done with poll.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    // tcsetattr succeeds when any part of the settings was taken, so read
    // them back: a device that keeps another byte size, parity or speed
    // refuses the configuration.
    termios applied{};
    const tcflag_t checked = CSIZE | PARENB | PARODD | CSTOPB;
    if (!sizeOk || ::tcsetattr(fd, TCSANOW, &settings) != 0 || ::tcgetattr(fd, &applied) != 0 ||
        (applied.c_cflag & checked) != (settings.c_cflag & checked) ||
        (speed != 0 && ::cfgetospeed(&applied) != speed) ||
        (speed == 0 && SerialPortBaud::setCustomBaudRate(fd, baudRate) != 0))
    {
      Trace::error("%s # Failed to set serial port state (%s)", "SerialPort::open", given.toUtf8().constData());
      close();
      return false;
    }
    if (applied.c_cc[VMIN] != 0 || applied.c_cc[VTIME] != 0)
    {
      Trace::error("%s # Failed to set serial port timeouts (%s)", "SerialPort::open", given.toUtf8().constData());
      close();
      return false;
    }
    return true;
  }

  bool SerialPort::close()
  {
    if (m_d->fd < 0)
      return true;
    if (::close(m_d->fd) != 0 && errno != EINTR)
    {
      logError("Close");
      return false;
    }
    // After EINTR Linux has released the descriptor all the same.
    m_d->fd = -1;
    return true;
  }

  bool SerialPort::isOpen() const { return m_d->fd >= 0; }

  namespace
  {
    /// Reads what has arrived, at most `count` bytes: the count, 0 when
    /// nothing is there, -1 (logged) on an error.
    int readAvailable(int fd, char* buffer, int count)
    {
      for (;;)
      {
        const ssize_t n = ::read(fd, buffer, static_cast<size_t>(count));
        if (n >= 0)
          return static_cast<int>(n);
        if (errno == EINTR)
          continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          return 0;
        logError("Read - read");
        return -1;
      }
    }
  }

  int SerialPort::read(void* buffer, int maxBytes, double timeoutSeconds, bool* ok)
  {
    if (ok)
      *ok = true;
    if (m_d->fd < 0)
    {
      Trace::error("SerialPort::read # device not open");
      if (ok)
        *ok = false;
      return 0;
    }
    if (maxBytes <= 0 || !buffer)
      return 0;
    // An interrupt that came while no read was waiting is not kept for the
    // next one.
    drain(m_d->readWake);
    switch (waitFor(m_d->fd, POLLIN, m_d->readWake, timeoutMs(timeoutSeconds)))
    {
    case Wait::TimedOut:
    case Wait::Interrupted:
      return 0;
    case Wait::Error:
      logError("Read - poll");
      if (ok)
        *ok = false;
      return 0;
    case Wait::Ready:
      break;
    }
    const int n = readAvailable(m_d->fd, static_cast<char*>(buffer), maxBytes);
    if (n < 0)
    {
      if (ok)
        *ok = false;
      return 0;
    }
    if (m_traceName && n > 0)
      echo(m_traceName, ">", static_cast<const char*>(buffer), n);
    return n;
  }

  bool SerialPort::read(QByteArray& data, double timeoutSeconds, int maxBytes)
  {
    if (m_d->fd < 0)
    {
      Trace::error("SerialPort::read # device not open");
      return false;
    }
    drain(m_d->readWake);
    switch (waitFor(m_d->fd, POLLIN, m_d->readWake, timeoutMs(timeoutSeconds)))
    {
    case Wait::TimedOut:
    case Wait::Interrupted:
      return true;
    case Wait::Error:
      logError("Read - poll");
      return false;
    case Wait::Ready:
      break;
    }
    constexpr int step = 1024;
    int appended = 0;
    for (;;)
    {
      int ask = step;
      if (maxBytes >= 1)
        ask = std::min(ask, maxBytes - appended);
      if (ask <= 0)
        return true;
      const qsizetype before = data.size();
      data.resize(before + ask);
      const int n = readAvailable(m_d->fd, data.data() + before, ask);
      data.resize(before + std::max(n, 0));
      if (n < 0)
        return false;
      if (n == 0)
        return true;
      if (m_traceName)
        echo(m_traceName, ">", data.constData() + before, n);
      appended += n;
    }
  }

  int SerialPort::write(const void* buffer, int count, double timeoutSeconds, bool* ok)
  {
    if (ok)
      *ok = true;
    if (m_d->fd < 0)
    {
      Trace::error("SerialPort::write # device not open");
      if (ok)
        *ok = false;
      return 0;
    }
    if (count <= 0 || !buffer)
      return 0;
    drain(m_d->writeWake);
    using Clock = std::chrono::steady_clock;
    const int ms = timeoutMs(timeoutSeconds);
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    const char* bytes = static_cast<const char*>(buffer);
    int written = 0;
    bool failed = false;
    while (written < count)
    {
      const ssize_t n = ::write(m_d->fd, bytes + written, static_cast<size_t>(count - written));
      if (n > 0)
      {
        written += static_cast<int>(n);
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      {
        logError("Write - write");
        failed = true;
        break;
      }
      int left = -1;
      if (ms > 0)
      {
        left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0)
          break;
      }
      const Wait wait = waitFor(m_d->fd, POLLOUT, m_d->writeWake, left);
      if (wait == Wait::TimedOut || wait == Wait::Interrupted)
        break;
      if (wait == Wait::Error)
      {
        logError("Write - poll");
        failed = true;
        break;
      }
    }
    if (m_traceName && written > 0)
      echo(m_traceName, "<", bytes, written);
    if (failed)
    {
      if (ok)
        *ok = false;
      return 0;
    }
    return written;
  }

  int SerialPort::write(const QByteArray& data, double timeoutSeconds, bool* ok)
  {
    return write(data.constData(), static_cast<int>(data.size()), timeoutSeconds, ok);
  }

  void SerialPort::interruptRead()
  {
    if (m_d->fd >= 0)
      signal(m_d->readWake);
  }

  void SerialPort::interruptWrite()
  {
    if (m_d->fd >= 0)
      signal(m_d->writeWake);
  }
}
