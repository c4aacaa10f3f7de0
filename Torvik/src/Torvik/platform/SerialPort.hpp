// Torvik/platform/SerialPort.hpp - a serial device: open, configure, read and write
// with time-outs, interruptible from another thread.
#pragma once

#include <QtCore/QString>

#include <memory>

class QByteArray;
class QStringList;

namespace Torvik
{
  /// Talks to a serial device. One thread may read while another writes;
  /// a third may make a blocked read or write return with
  /// `interruptRead` / `interruptWrite`. `open`, `close` and the destructor
  /// must not run while another thread uses the port.
  ///
  /// With a trace name set, every byte read (">") or written ("<") is echoed
  /// to the log.
  class SerialPort
  {
  public:
    SerialPort();
    ~SerialPort();
    /// Takes over the device name and the open device of `other`, which is
    /// left closed with an empty name. The trace name moves along.
    SerialPort(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    SerialPort& operator=(SerialPort&&) = delete;

    /// The names of the serial ports of this machine (such as ttyS0 or
    /// ttyUSB0), from the tty class of sysfs (see DeviceUtils::sysfsRoot),
    /// sorted by name. Only entries backed by a device count; a built-in
    /// port that the kernel found no hardware for is left out.
    static QStringList scan();

    /// Opens the device `name` (a name from `scan`, taken under /dev, or an
    /// absolute path) exclusively and sets the baud rate, the byte size, even
    /// or no parity and one stop bit, in raw mode. `ignored` and the last two
    /// integers change nothing on this platform. False (logged, and the port
    /// closed) on any failure, also for a baud rate not in the list of
    /// supported rates.
    bool open(const char* name, bool ignored, bool evenParity, int baudRate, int byteSize, int ignored2 = 0,
              int ignored3 = 0);
    /// True when the port was not open or could be closed.
    bool close();
    bool isOpen() const;
    /// The full path of the device of the last `open`.
    const QString& deviceName() const { return m_deviceName; }
    /// Stores the pointer (not a copy; it must outlive its use); null stops
    /// the echo.
    void setTraceName(const char* name) { m_traceName = name; }

    /// Waits up to `timeoutSeconds` for data and returns what is there, at
    /// most `maxBytes`. 0 with `ok` true for a time-out or an interrupt; 0 with
    /// `ok` false for an error.
    int read(void* buffer, int maxBytes, double timeoutSeconds, bool* ok = nullptr);
    /// Waits up to `timeoutSeconds` for data, then appends to `data` as long
    /// as more keeps arriving at once, at most `maxBytes` in all when it is 1
    /// or more. False on an error (what came before it stays appended).
    bool read(QByteArray& data, double timeoutSeconds, int maxBytes = 0);
    /// Writes `count` bytes within `timeoutSeconds` (0 or less: no limit) and
    /// returns how many were written; `ok` false on an error.
    int write(const void* buffer, int count, double timeoutSeconds, bool* ok = nullptr);
    int write(const QByteArray& data, double timeoutSeconds, bool* ok = nullptr);

    /// Makes a read or write in progress on this port return (with `ok`
    /// true). Safe from any thread; nothing happens without an open port.
    void interruptRead();
    void interruptWrite();

  private:
    class D;
    QString m_deviceName;
    const char* m_traceName = nullptr;
    std::unique_ptr<D> m_d;
  };
}
