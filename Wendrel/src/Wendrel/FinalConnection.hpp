// Wendrel/FinalConnection.hpp - the most-derived layer of every protocol
// connection: it ends the connection's threads before any subclass part goes.
//
// A connection's own thread calls `parse` and the hooks of its subclass, and
// its writer thread delivers "data-written" and "error" straight to
// `eventProcess`. The base class's destructor runs only after every subclass
// part is gone, so a thread still running then calls into a half-destroyed
// object (the thread checker reports a data race on the vtable pointer). This
// wrapper's destructor runs first and waits for both threads, so a subclass
// never has to remember to do it in its own destructor.
#pragma once

#include <Wendrel/ConnectionThread.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace Wendrel
{
  template <class T>
  class FinalConnection final : public T
  {
    static_assert(std::is_base_of_v<ConnectionThread, T>, "FinalConnection wraps protocol connections only");

  public:
    /// Forwards to T's constructor, which may be protected (made through a
    /// factory of T).
    template <class... Args>
    explicit FinalConnection(Args&&... args) : T(std::forward<Args>(args)...)
    {
    }
    ~FinalConnection() override { this->stopAndWait(); }
  };

  /// The one way to make a protocol connection held by shared pointer.
  template <class T, class... Args>
  [[nodiscard]] std::shared_ptr<T> makeConnection(Args&&... args)
  {
    return std::make_shared<FinalConnection<T>>(std::forward<Args>(args)...);
  }
}
