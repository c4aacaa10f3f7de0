/*
 * Gives the futures' errors their message texts, all passed through the base class to
 * `std::logic_error`, which keeps its own copy, so a temporary string is fine here.
 */
#include <Async/FutureException.hpp>

#include <Async/detail/Demangle.hpp>

namespace Async
{
  FutureException::FutureException(const std::string& message) : std::logic_error(message) {}
  // Defined out of line: under the Itanium C++ ABI this makes it the key function, so the vtable
  // and type_info are emitted in this object file only, not in each user of the header. The
  // derived classes do the same.
  FutureException::~FutureException() = default;

  BrokenPromise::BrokenPromise() : FutureException("Broken promise") {}
  // `Promise<T>` passes `typeid(T)` when it is dropped unfulfilled, so the text names the value
  // type; a `Promise<void>` reports `Unit`, as it is a `Promise<Unit>`.
  BrokenPromise::BrokenPromise(const std::type_info& valueType)
    : FutureException("Broken promise for type name `" + detail::demangle(valueType) + "`")
  {
  }
  BrokenPromise::~BrokenPromise() = default;

  FutureTimeout::FutureTimeout() : FutureException("Timed out") {}
  FutureTimeout::~FutureTimeout() = default;

  FutureCancellation::FutureCancellation() : FutureException("Future was cancelled") {}
  FutureCancellation::~FutureCancellation() = default;

  FutureAlreadyRetrieved::FutureAlreadyRetrieved() : FutureException("Future already retrieved") {}
  FutureAlreadyRetrieved::~FutureAlreadyRetrieved() = default;

  PromiseAlreadySatisfied::PromiseAlreadySatisfied() : FutureException("Promise already satisfied") {}
  PromiseAlreadySatisfied::~PromiseAlreadySatisfied() = default;

  FutureNotReady::FutureNotReady() : FutureException("Future not ready") {}
  FutureNotReady::~FutureNotReady() = default;

  FutureInvalid::FutureInvalid() : FutureException("Future invalid") {}
  FutureInvalid::~FutureInvalid() = default;

  PromiseInvalid::PromiseInvalid() : FutureException("Promise invalid") {}
  PromiseInvalid::~PromiseInvalid() = default;

  UsingUninitializedTry::UsingUninitializedTry() : FutureException("Using uninitialized try") {}
  UsingUninitializedTry::~UsingUninitializedTry() = default;
}
