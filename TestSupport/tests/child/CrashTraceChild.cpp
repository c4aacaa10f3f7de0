// CrashTraceChild.cpp - a program with the test support's crash trace that
// crashes on purpose: "segv" writes through a null pointer from a function
// with a name the trace must show, while a second thread waits, "abort"
// aborts, "exit" ends normally.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

namespace
{
  std::atomic<bool> s_waiterRunning{false};

  int* volatile s_nowhere = nullptr;

  [[gnu::noinline]] void crashTraceChildWritesThroughNull() { *s_nowhere = 42; }

  [[gnu::noinline]] void crashTraceChildWaiter()
  {
    s_waiterRunning = true;
    // Stays blocked (no signal is meant for this thread) until the process
    // dies, so that the trace shows a second thread in this function.
    for (;;)
      ::pause();
  }
} // namespace

int main(int argc, char** argv)
{
  const char* what = argc > 1 ? argv[1] : "";
  if (std::strcmp(what, "segv") == 0)
  {
    std::thread waiter(crashTraceChildWaiter);
    waiter.detach();
    while (!s_waiterRunning)
      std::this_thread::yield();
    crashTraceChildWritesThroughNull();
  }
  else if (std::strcmp(what, "abort") == 0)
    std::abort();
  std::puts("no crash");
  return 0;
}
