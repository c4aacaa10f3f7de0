// TestSupport/ThreadState.cpp - thread states from /proc/self/task.
#include <TestSupport/ThreadState.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace TestSupport
{
  namespace
  {
    /// The contents of a small /proc file, empty when it cannot be read
    /// (the thread has ended).
    std::string readProcFile(const std::string& path)
    {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        return {};
      char buffer[1024];
      const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
      ::close(fd);
      return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }

    /// The state letter of the thread (R, S, D, Z, ...), or 'X' once it is gone.
    char stateOf(int threadId)
    {
      const std::string stat = readProcFile("/proc/self/task/" + std::to_string(threadId) + "/stat");
      // "tid (name) S ...": the name may hold spaces and brackets, the state
      // follows its last closing bracket.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size())
        return 'X';
      return stat[close + 2];
    }

    bool sleepsOrEnded(int threadId)
    {
      const char state = stateOf(threadId);
      return state == 'S' || state == 'Z' || state == 'X';
    }
  } // namespace

  int systemThreadId() { return int(::syscall(SYS_gettid)); }

  std::vector<int> threadsNamed(const char* prefix)
  {
    std::vector<int> ids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
      return ids;
    while (const dirent* entry = ::readdir(tasks))
    {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
        continue;
      const std::string name = readProcFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
      if (name.compare(0, std::strlen(prefix), prefix) == 0)
        ids.push_back(std::stoi(entry->d_name));
    }
    ::closedir(tasks);
    return ids;
  }

  bool waitUntilBlocked(int threadId, int timeoutMs) { return waitUntilBlocked(std::vector<int>{threadId}, timeoutMs); }

  bool waitUntilBlocked(const std::vector<int>& threadIds, int timeoutMs)
  {
    if (threadIds.empty())
      return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
      bool all = true;
      for (int id : threadIds)
        all = all && sleepsOrEnded(id);
      if (all)
        return true;
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      // A short step, so that the polled thread gets the core it may need
      // to reach its wait.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
} // namespace TestSupport
