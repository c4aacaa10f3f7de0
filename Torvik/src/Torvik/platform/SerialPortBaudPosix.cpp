// Torvik/platform/SerialPortBaudPosix.cpp - arbitrary baud rates through termios2.
#include <Torvik/platform/SerialPortBaudPosix.hpp>

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace Torvik::SerialPortBaud
{
  int setCustomBaudRate(int fd, int baudRate)
  {
    struct termios2 settings{};
    if (::ioctl(fd, TCGETS2, &settings) != 0)
      return errno;
    // Both speed fields must be emptied before BOTHER goes in: they hold multi-bit codes, so
    // OR-ing over an old rate would leave a mixture. BOTHER makes the kernel take the plain
    // numbers in c_ispeed and c_ospeed.
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = static_cast<speed_t>(baudRate);
    settings.c_ospeed = static_cast<speed_t>(baudRate);
    if (::ioctl(fd, TCSETS2, &settings) != 0)
      return errno;
    return 0;
  }
}
