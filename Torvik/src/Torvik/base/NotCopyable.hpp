// Torvik/base/NotCopyable.hpp - empty base class that forbids copying.
//
// Threads, tasks, thread pools, schedulers and sockets derive from it: each
// owns an operating-system resource that two copies could not share.
#pragma once

namespace Patterns
{
  class NotCopyable
  {
  public:
    NotCopyable(const NotCopyable&) = delete;
    NotCopyable& operator=(const NotCopyable&) = delete;

  protected:
    NotCopyable() = default;
    ~NotCopyable() = default;
  };
}
