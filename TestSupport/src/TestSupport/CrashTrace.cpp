// TestSupport/CrashTrace.cpp - the stacks of a test program that crashes.
//
// A test that dies of a signal in a CI run leaves only "SEGFAULT" behind.
// Every test program links this file (the support library's link options
// pull it in): at start-up it installs handlers for the fatal signals that,
// before the process dies as it would have, write the crashing thread's
// frames to standard error and, where gdb is installed, the stacks of every
// thread by attaching gdb to the dying process. Races show in the other
// threads' stacks, which is why the whole process is traced.
//
// Not installed under AddressSanitizer or ThreadSanitizer (they report a
// crash with its stacks themselves), in the child of a gtest death test
// (which is meant to die; a forked one is recognised by its process id) or
// when ZORV_NO_CRASH_TRACE is set.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORV_CRASH_TRACE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORV_CRASH_TRACE_SANITIZED 1
#endif
#endif

// Named by the support library's link options, so that the linker takes this
// file from the static library into every test program.
extern "C"
{
  int zorv_test_crash_trace = 0;
}

namespace
{
#ifndef ZORV_CRASH_TRACE_SANITIZED
  constexpr int FatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
  constexpr const char* GdbPath = "/usr/bin/gdb";
  // gdb reads the test program's line tables first, which takes a few
  // seconds for the large ones; a gdb that hangs is killed after this.
  constexpr int GdbSeconds = 90;

  pid_t s_pidValue = 0;
  char s_pid[16];
  bool s_gdb = false;
  volatile sig_atomic_t s_crashing = 0;

  void writeText(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

  void writeNumber(unsigned long value)
  {
    char digits[24];
    int at = sizeof digits;
    digits[--at] = '\0';
    do
    {
      digits[--at] = char('0' + value % 10);
      value /= 10;
    } while (value != 0 && at > 0);
    writeText(digits + at);
  }

  void writeHex(unsigned long value)
  {
    char digits[24];
    int at = sizeof digits;
    digits[--at] = '\0';
    do
    {
      digits[--at] = "0123456789abcdef"[value % 16];
      value /= 16;
    } while (value != 0 && at > 2);
    digits[--at] = 'x';
    digits[--at] = '0';
    writeText(digits + at);
  }

  /// gdb on this process, its output on standard error, waited for with a
  /// bound. Only async-signal-safe calls between the fork and the exec.
  void traceAllThreads()
  {
    const pid_t child = ::fork();
    if (child < 0)
      return;
    if (child == 0)
    {
      ::dup2(STDERR_FILENO, STDOUT_FILENO);
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0)
        ::dup2(null, STDIN_FILENO);
      ::execl(GdbPath, GdbPath, "-batch", "-nx", "-p", s_pid, "-ex", "set pagination off", "-ex",
              "thread apply all bt 40", "-ex", "detach", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int waited = 0; waited < GdbSeconds * 10; ++waited)
    {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child)
        return;
      const timespec step{0, 100 * 1000 * 1000};
      ::nanosleep(&step, nullptr);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    writeText("*** gdb did not finish; its trace is cut off\n");
  }

  void onFatalSignal(int signal, siginfo_t* info, void*)
  {
    // A second fatal signal (in another thread, or in this handler) dies at
    // once with the default action, and so does a forked child (a gtest
    // death test of the fast style, which is meant to die).
    if (s_crashing || ::getpid() != s_pidValue)
    {
      std::signal(signal, SIG_DFL);
      ::raise(signal);
      return;
    }
    s_crashing = 1;
    writeText("\n*** fatal signal ");
    writeNumber(static_cast<unsigned long>(signal));
    writeText(" (");
    writeText(strsignal(signal));
    writeText(") in process ");
    writeText(s_pid);
    writeText(", thread ");
    writeNumber(static_cast<unsigned long>(::gettid()));
    if (signal == SIGSEGV || signal == SIGBUS)
    {
      writeText(", address ");
      writeHex(reinterpret_cast<unsigned long>(info->si_addr));
    }
    writeText("\n*** the crashing thread:\n");
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    if (s_gdb)
    {
      writeText("*** every thread (gdb):\n");
      traceAllThreads();
    }
    writeText("*** end of the crash trace\n");
    std::signal(signal, SIG_DFL);
    ::raise(signal);
  }

  bool isDeathTestChild()
  {
    const int fd = ::open("/proc/self/cmdline", O_RDONLY);
    if (fd < 0)
      return false;
    char buffer[8192];
    const ssize_t size = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (size <= 0)
      return false;
    // The arguments are separated by NULs; search across them.
    for (ssize_t i = 0; i < size; ++i)
      if (buffer[i] == '\0')
        buffer[i] = ' ';
    buffer[size] = '\0';
    return std::strstr(buffer, "internal_run_death_test") != nullptr;
  }

  struct Installer
  {
    Installer()
    {
      if (std::getenv("ZORV_NO_CRASH_TRACE") || isDeathTestChild())
        return;
      s_pidValue = ::getpid();
      std::snprintf(s_pid, sizeof s_pid, "%d", static_cast<int>(s_pidValue));
      s_gdb = ::access(GdbPath, X_OK) == 0;
      // A kernel that only lets ancestors trace a process lets gdb, our
      // child, attach to us.
      if (s_gdb)
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
      // backtrace() loads the unwinder on its first call: do that now, not
      // inside a signal handler.
      void* frame[1];
      (void)::backtrace(frame, 1);
      // The handlers run on a stack of their own, so a stack overflow is
      // traced too.
      static char alternate[64 * 1024];
      stack_t stack{};
      stack.ss_sp = alternate;
      stack.ss_size = sizeof alternate;
      ::sigaltstack(&stack, nullptr);
      struct sigaction action = {};
      action.sa_sigaction = &onFatalSignal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      for (int signal : FatalSignals)
        ::sigaction(signal, &action, nullptr);
    }
  };

  const Installer s_installer;
#endif
} // namespace
