#include <Async/Executor.hpp>

#include <Async/InlineExecutor.hpp>
#include <Async/SequencedExecutor.hpp>

#include <stdexcept>

namespace Async
{
  Executor::~Executor() = default;

  void Executor::addWithPriority(Function<void()>, int8_t)
  {
    throw std::runtime_error("addWithPriority() is not implemented for this Executor");
  }

  uint8_t Executor::getNumPriorities() const { return 1; }

  bool Executor::keepAliveAcquire() noexcept { return false; }

  void Executor::keepAliveRelease() noexcept
  {
    // Only reached for executors that counted the token in keepAliveAcquire,
    // and those override this as well.
  }

  SequencedExecutor::~SequencedExecutor() = default;

  InlineExecutor& InlineExecutor::instance() noexcept
  {
    // Never destroyed, so it stays usable from other static destructors.
    static InlineExecutor* const executor = new InlineExecutor;
    return *executor;
  }

  void InlineExecutor::add(Function<void()> func) { func(); }
}
