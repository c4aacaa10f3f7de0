#pragma once

// The errors of promises, futures and Try values. They are grouped in one header
// because each is a one-line class and users catch them together.

#include <stdexcept>
#include <string>
#include <typeinfo>

namespace Async
{
  /// Base of every error that the futures themselves raise (as opposed to the
  /// exceptions that travel through them).
  class FutureException : public std::logic_error
  {
  public:
    explicit FutureException(const std::string& message);
    ~FutureException() override;
  };

  /// Set on a future whose promise was destroyed without being fulfilled, for
  /// example because the executor that should have run the work dropped it.
  class BrokenPromise : public FutureException
  {
  public:
    /// "Broken promise"
    BrokenPromise();
    /// "Broken promise for type name `<type>`"
    explicit BrokenPromise(const std::type_info& valueType);
    ~BrokenPromise() override;
  };

  /// `Future::get(timeout)` found the future still pending when the time was up.
  class FutureTimeout : public FutureException
  {
  public:
    FutureTimeout();
    ~FutureTimeout() override;
  };

  /// What `Future::cancel()` raises towards the promise's interrupt handler.
  class FutureCancellation : public FutureException
  {
  public:
    FutureCancellation();
    ~FutureCancellation() override;
  };

  /// `Promise::getFuture()` was called a second time.
  class FutureAlreadyRetrieved : public FutureException
  {
  public:
    FutureAlreadyRetrieved();
    ~FutureAlreadyRetrieved() override;
  };

  /// A promise was fulfilled a second time.
  class PromiseAlreadySatisfied : public FutureException
  {
  public:
    PromiseAlreadySatisfied();
    ~PromiseAlreadySatisfied() override;
  };

  /// `value()` or `result()` on a future that is still pending.
  class FutureNotReady : public FutureException
  {
  public:
    FutureNotReady();
    ~FutureNotReady() override;
  };

  /// Use of a default-constructed or moved-from future.
  class FutureInvalid : public FutureException
  {
  public:
    FutureInvalid();
    ~FutureInvalid() override;
  };

  /// Use of a moved-from promise.
  class PromiseInvalid : public FutureException
  {
  public:
    PromiseInvalid();
    ~PromiseInvalid() override;
  };

  /// `value()` or `exception()` on a Try that holds neither.
  class UsingUninitializedTry : public FutureException
  {
  public:
    UsingUninitializedTry();
    ~UsingUninitializedTry() override;
  };
}
