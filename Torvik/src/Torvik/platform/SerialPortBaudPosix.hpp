// Torvik/platform/SerialPortBaudPosix.hpp - setting any baud rate on a Linux tty.
//
// Not API. The kernel's extended terminal settings (termios2) cannot be
// declared next to the C library's termios, so they live in a file of their
// own behind this one function.
#pragma once

namespace Torvik::SerialPortBaud
{
  /// Sets input and output speed of the open tty `fd` to `baudRate` through
  /// the extended settings; returns 0 or the errno of the failing call.
  int setCustomBaudRate(int fd, int baudRate);
}
