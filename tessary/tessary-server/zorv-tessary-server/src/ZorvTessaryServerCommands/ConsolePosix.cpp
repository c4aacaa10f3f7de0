// ZorvTessaryServerCommands/ConsolePosix.cpp - the terminal through termios
// and TIOCGWINSZ. The output needs no code page: the terminal takes UTF-8.
#include <ZorvTessaryServerCommands/Console.hpp>

#include <QtCore/QByteArray>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace TessaryConnect::Console
{
  namespace
  {
    constexpr char CtrlC = 3;
    constexpr char Backspace = 8;
    constexpr char Delete = 127;

    /// Raw, unechoed input on a terminal for the lifetime of the object; the
    /// old mode comes back however the read ends. Signals from keys are off
    /// too, so that Ctrl+C arrives as the character 3 and the old mode is
    /// always restored.
    class RawInput
    {
    public:
      explicit RawInput(int fd) : m_fd(fd)
      {
        if (::isatty(fd) == 0 || ::tcgetattr(fd, &m_old) != 0)
          return;
        termios raw = m_old;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
        raw.c_iflag &= ~tcflag_t(IXON | ICRNL | INLCR);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        m_active = ::tcsetattr(fd, TCSAFLUSH, &raw) == 0;
      }
      ~RawInput()
      {
        if (m_active)
          ::tcsetattr(m_fd, TCSAFLUSH, &m_old);
      }
      RawInput(const RawInput&) = delete;
      RawInput& operator=(const RawInput&) = delete;

    private:
      int m_fd;
      termios m_old = {};
      bool m_active = false;
    };

    /// One byte of input; false at the end of the input or on an error.
    bool readByte(char& byte)
    {
      for (;;)
      {
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 1)
          return true;
        if (n < 0 && errno == EINTR)
          continue;
        return false;
      }
    }

    void print(const char* text)
    {
      std::fputs(text, stdout);
      std::fflush(stdout);
    }

    bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
  } // namespace

  int width()
  {
    winsize size = {};
    if (::isatty(STDOUT_FILENO) == 0 || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0)
      return 0;
    return size.ws_col;
  }

  QByteArray readPassword(const QByteArray& prompt)
  {
    QByteArray password;
    {
      const RawInput raw(STDIN_FILENO);
      print(prompt.constData());
      char byte = 0;
      while (readByte(byte))
      {
        if (byte == CtrlC)
        {
          // Nothing typed is kept.
          password.fill('\0');
          print("\n");
          throw std::runtime_error("Cancel");
        }
        if (byte == Backspace || byte == Delete)
        {
          // A whole UTF-8 character goes, not one of its bytes.
          while (!password.isEmpty() && isContinuationByte(password.back()))
            password.chop(1);
          if (!password.isEmpty())
            password.chop(1);
          print("\b \b");
          continue;
        }
        const auto code = static_cast<unsigned char>(byte);
        if (code < 0x20)
          break;
        password.append(byte);
        if (!isContinuationByte(byte))
          print("*");
      }
    }
    print("\n");
    return password;
  }
} // namespace TessaryConnect::Console
