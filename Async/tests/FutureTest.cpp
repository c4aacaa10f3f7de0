/*
 * Checks futures and promises together: chains of continuations, errors, waiting, broken promises
 * and interrupts. A test completes a promise, or starts from a ready future, and looks at what
 * arrives at the other end of the chain. Continuations run inline on the thread that completes the
 * pair, or on the executor given with via(), which the tests drive by hand. Values and exceptions
 * travel forwards through the shared states, interrupts backwards to the first promise. Two small
 * executors that refuse their work show that a lost continuation still completes the next future.
 */
#include <Async/Future.hpp>
#include <Async/ManualExecutor.hpp>
#include <Async/Promise.hpp>

#include <TestSupport/ThreadState.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

using namespace std::chrono_literals;

namespace
{
  // Destroys what it is given without running it, as an executor that was shut down.
  class DroppingExecutor : public Async::Executor
  {
  public:
    // The parameter is destroyed on return, and the queued task with it. The destructor of the
    // task then drops the continuation.
    void add(Async::Function<void()>) override {}
  };

  class ThrowingExecutor : public Async::Executor
  {
  public:
    // Leads to the same end through an exception: unwinding destroys the task, and the shared
    // state swallows what add throws.
    void add(Async::Function<void()>) override { throw std::runtime_error("executor stopped"); }
  };

  // The exact dynamic type of what get() throws.
  template <typename T>
  std::string thrownType(Async::Future<T>&& future)
  {
    // EXPECT_THROW would also accept a derived type. typeid on the caught reference gives the
    // dynamic type, so a test can ask for exactly one.
    try
    {
      std::move(future).get();
    }
    catch (const std::exception& e)
    {
      return typeid(e).name();
    }
    // Reached when get() returned a value, so that the comparison in the test fails with a
    // readable word.
    return "nothing";
  }
}

TEST(Future, ContinuationsRunInOrderOnCompletingThread)
{
  Async::Promise<int> promise;
  std::vector<std::string> order;
  // The value 1 gives "a1" and goes on as 2, which gives "b2" and goes on as the string "20". That
  // gives "c20", and its size 2 is the final result.
  auto future = promise.getFuture()
                  .thenValue([&](int v) {
                    order.push_back("a" + std::to_string(v));
                    return v + 1;
                  })
                  .thenValue([&](int v) {
                    order.push_back("b" + std::to_string(v));
                    return std::to_string(v * 10);
                  })
                  .thenTry([&](Async::Try<std::string>&& t) {
                    order.push_back("c" + t.value());
                    return t.value().size();
                  });
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(future.isReady());

  // Written by the other thread and read after join(), which orders the two, so it needs no lock.
  std::thread::id ranOn;
  std::thread setter([&] {
    ranOn = std::this_thread::get_id();
    promise.setValue(1);
  });
  // Has to be read before join(); a joined std::thread no longer reports the id of its thread.
  const auto setterId = setter.get_id();
  setter.join();
  EXPECT_EQ(ranOn, setterId);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b2", "c20"}));
  EXPECT_EQ(std::move(future).get(), 2u);
}

TEST(Future, ReadyFutureRunsContinuationOnAttach)
{
  bool ran = false;
  // The result is there before the continuation, so attaching it is what dispatches it. With no
  // executor set it runs before thenValue returns.
  auto future = Async::makeFuture(3).thenValue([&](int v) {
    ran = true;
    return v * 2;
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(future.isReady());
  EXPECT_TRUE(future.hasValue());
  EXPECT_FALSE(future.hasException());
  // value() and result() read the future without using it up, so both can be asked in turn.
  EXPECT_EQ(future.value(), 6);
  EXPECT_EQ(future.result().value(), 6);
}

// Continuations of a future given an executor run there, one hop per run, and
// the executor carries over to the rest of the chain.
TEST(Future, ViaRunsContinuationsOnExecutor)
{
  Async::ManualExecutor executor;
  std::vector<std::thread::id> ranOn;
  auto future = Async::makeFuture(1)
                  .via(&executor)
                  .thenValue([&](int v) {
                    ranOn.push_back(std::this_thread::get_id());
                    return v + 1;
                  })
                  .thenValue([&](int v) {
                    ranOn.push_back(std::this_thread::get_id());
                    return v + 1;
                  });
  // The input was ready, but with an executor set the continuation is queued instead of run on
  // attach.
  EXPECT_TRUE(ranOn.empty());
  EXPECT_FALSE(future.isReady());

  std::thread driver([&] {
    // The second continuation is queued while the first one runs. run() takes what was there when
    // it was called, so the two hops need two calls, and the third finds nothing.
    EXPECT_EQ(executor.run(), 1u);
    EXPECT_EQ(executor.run(), 1u);
    EXPECT_EQ(executor.run(), 0u);
  });
  const auto driverId = driver.get_id();
  driver.join();
  EXPECT_EQ(ranOn, (std::vector<std::thread::id>{driverId, driverId}));
  EXPECT_EQ(std::move(future).get(), 3);
}

TEST(Future, ViaKeepAliveAndSwitchingExecutors)
{
  Async::ManualExecutor first;
  Async::ManualExecutor second;
  std::vector<int> order;
  // The first continuation takes no argument, which is allowed for a Unit, while the last one
  // spells the Unit out. Each via() applies to the continuations attached after it.
  auto future = Async::makeFuture()
                  .via(Async::getKeepAliveToken(first))
                  .thenValue([&] { order.push_back(1); })
                  .via(&second)
                  .thenValue([&](Async::Unit) { order.push_back(2); });
  // Nothing can be queued on `second` before the continuation on `first` has produced its result.
  EXPECT_EQ(second.drain(), 0u);
  EXPECT_EQ(first.drain(), 1u);
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(second.drain(), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(future.isReady());
}

// An exception skips every thenValue and arrives with its own type.
TEST(Future, ExceptionsKeepTheirTypeThroughThenValue)
{
  int skipped = 0;
  auto future = Async::makeFuture(1)
                  .thenValue([](int) -> int { throw std::invalid_argument("bad input"); })
                  .thenValue([&](int v) {
                    ++skipped;
                    return v;
                  })
                  .thenValue([&](int) { ++skipped; });
  // The chain began with a ready future, so the exception has already passed both later
  // continuations by now.
  EXPECT_TRUE(future.hasException());
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(thrownType(std::move(future)), typeid(std::invalid_argument).name());

  Async::Promise<int> promise;
  // The same rule for a chain that was built while the promise was still pending.
  auto chained = promise.getFuture().thenValue([](int v) { return v; });
  promise.setException(std::out_of_range("range"));
  EXPECT_THROW(std::move(chained).get(), std::out_of_range);
}

TEST(Future, ThenErrorByType)
{
  // Makes a new failed future per call, because thenError uses up the future it is called on.
  const auto failing = [] { return Async::makeFuture<int>(std::invalid_argument("bad")); };

  // Exact type and base type both match.
  EXPECT_EQ(failing()
              .thenError(Async::tag<std::invalid_argument>,
                         [](const std::invalid_argument& e) { return std::string(e.what()) == "bad" ? 1 : -1; })
              .get(),
            1);
  // The tag may also be written as an object of tag_t, and the handler may take the exception by
  // non-const reference.
  EXPECT_EQ(failing().thenError(Async::tag_t<std::logic_error>{}, [](std::logic_error&) { return 2; }).get(), 2);

  // A type that does not match passes the exception through untouched.
  bool called = false;
  // The handler does not match, so it must not be called, and the exception must come out as
  // invalid_argument and not as some wrapping type.
  auto passed = failing().thenError(Async::tag<std::runtime_error>, [&](const std::runtime_error&) {
    called = true;
    return 3;
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(thrownType(std::move(passed)), typeid(std::invalid_argument).name());

  // A value passes through as well.
  EXPECT_EQ(Async::makeFuture(4).thenError(Async::tag<std::exception>, [](const std::exception&) { return 0; }).get(),
            4);

  // A handler may throw another exception or return a future.
  EXPECT_THROW(failing()
                 .thenError(Async::tag<std::invalid_argument>,
                            [](const std::invalid_argument&) -> int { throw std::runtime_error("again"); })
                 .get(),
               std::runtime_error);
  Async::Promise<int> later;
  // The handler returns a future that is still pending, so `recovered` waits for it instead of
  // holding a future as its value.
  auto recovered = failing().thenError(Async::tag<std::invalid_argument>,
                                       [&](const std::invalid_argument&) { return later.getFuture(); });
  EXPECT_FALSE(recovered.isReady());
  later.setValue(5);
  EXPECT_EQ(std::move(recovered).get(), 5);

  // The first matching handler wins, later ones see a value.
  EXPECT_EQ(failing()
              .thenError(Async::tag<std::logic_error>, [](const std::logic_error&) { return 6; })
              .thenError(Async::tag<std::invalid_argument>, [](const std::invalid_argument&) { return 7; })
              .get(),
            6);
}

TEST(Future, ThenErrorWithoutTag)
{
  // Without a tag the handler receives any exception, inside a wrapper.
  auto future = Async::makeFuture<std::string>(std::runtime_error("x")).thenError([](Async::ExceptionWrapper ew) {
    return "recovered " + ew.what();
  });
  EXPECT_EQ(std::move(future).get(), "recovered x");

  // A handler that returns nothing recovers a Future<Unit>: the failure becomes a plain "done".
  auto unit = Async::makeFuture<Async::Unit>(std::runtime_error("y")).thenError([](const Async::ExceptionWrapper&) {});
  EXPECT_TRUE(unit.hasValue());

  // Flattening works without a tag too; the result is the 8 and not a future of it.
  auto viaFuture = Async::makeFuture<int>(std::runtime_error("z")).thenError([](const Async::ExceptionWrapper&) {
    return Async::makeFuture(8);
  });
  EXPECT_EQ(std::move(viaFuture).get(), 8);
}

TEST(Future, EnsureRunsAlwaysAndPassesThrough)
{
  int runs = 0;
  EXPECT_EQ(Async::makeFuture(1).ensure([&] { ++runs; }).get(), 1);
  EXPECT_THROW(Async::makeFuture<int>(std::domain_error("d")).ensure([&] { ++runs; }).get(), std::domain_error);
  // One run after a value and one after an exception.
  EXPECT_EQ(runs, 2);
  // An exception thrown by the function given to ensure() replaces the value 1 that would have
  // passed through.
  EXPECT_THROW(Async::makeFuture(1).ensure([] { throw std::runtime_error("ensure"); }).get(), std::runtime_error);
}

// A continuation returning a future gives that future's outcome, whenever and
// wherever it completes.
TEST(Future, ContinuationReturningFutureIsFlattened)
{
  Async::Promise<std::string> inner;
  // The inner lambda copies `v`, because it runs when `inner` is completed, long after the outer
  // lambda has returned. "x" then becomes "x2".
  Async::Future<std::string> outer = Async::makeFuture(2).thenValue(
    [&](int v) { return inner.getFuture().thenValue([v](std::string s) { return s + std::to_string(v); }); });
  EXPECT_FALSE(outer.isReady());
  // Joined in the same statement, so the outcome has to be in `outer` when the next line looks.
  std::thread([&] { inner.setValue("x"); }).join();
  ASSERT_TRUE(outer.isReady());
  EXPECT_EQ(std::move(outer).get(), "x2");

  auto fromTry = Async::makeFuture(1).thenTry([](Async::Try<int>&& t) { return Async::makeFuture(t.value() + 1); });
  EXPECT_EQ(std::move(fromTry).get(), 2);

  // A failure of the returned future becomes the failure of the outer one.
  auto innerFails = Async::makeFuture(1).thenValue([](int) { return Async::makeFuture<int>(std::length_error("l")); });
  EXPECT_THROW(std::move(innerFails).get(), std::length_error);

  // Here the continuation throws before there is a future to wait for; the exception has to reach
  // the result all the same.
  auto throwsBeforeFuture =
    Async::makeFuture(1).thenValue([](int) -> Async::Future<int> { throw std::overflow_error("o"); });
  EXPECT_THROW(std::move(throwsBeforeFuture).get(), std::overflow_error);

  // A returned future without a shared state could not complete, so the outer one fails with
  // FutureInvalid instead of staying pending.
  auto invalid = Async::makeFuture(1).thenValue([](int) { return Async::Future<int>(); });
  EXPECT_THROW(std::move(invalid).get(), Async::FutureInvalid);
}

TEST(Future, ValueTypesAndMakeFuture)
{
  // void continuations give Future<Unit>; Future<Unit> continuations may take no argument.
  Async::Future<Async::Unit> unit = Async::makeFuture(1).thenValue([](int) {});
  // The continuation takes no argument although the future formally carries a Unit.
  Async::Future<int> fromUnit = std::move(unit).thenValue([] { return 9; });
  EXPECT_EQ(std::move(fromUnit).get(), 9);

  // The unique_ptr is moved through the whole chain and out of get(); a copy anywhere would not
  // compile.
  auto moveOnly = Async::makeFuture(std::make_unique<int>(4)).thenValue([](std::unique_ptr<int> p) {
    *p += 1;
    return p;
  });
  EXPECT_EQ(*std::move(moveOnly).get(), 5);

  // Continuations may take their argument by const reference, and Try<void> for Try<Unit>.
  EXPECT_EQ(Async::makeFuture(std::string("ref")).thenValue([](const std::string& s) { return s.size(); }).get(), 3u);
  // The future holds a Try<Unit>, and the continuation may still ask for it as Try<void>.
  EXPECT_TRUE(Async::makeFuture().thenTry([](Async::Try<void>&& t) { return t.hasValue(); }).get());

  EXPECT_EQ(Async::makeFutureWith([] { return 3; }).get(), 3);
  EXPECT_TRUE(Async::makeFutureWith([] {}).hasValue());
  EXPECT_THROW(Async::makeFutureWith([]() -> int { throw std::underflow_error("u"); }).get(), std::underflow_error);
  // A function that returns a future is flattened here as well, so get() gives the string itself.
  EXPECT_EQ(Async::makeFutureWith([] { return Async::makeFuture(std::string("f")); }).get(), "f");
  EXPECT_THROW(Async::makeFuture<int>(Async::ExceptionWrapper(std::bad_alloc())).get(), std::bad_alloc);
  // A std::exception_ptr is unpacked: the future fails with the range_error it points at, not with
  // the pointer as an exception object.
  EXPECT_THROW(Async::makeFuture<int>(std::make_exception_ptr(std::range_error("r"))).get(), std::range_error);
  EXPECT_EQ(Async::makeFuture(Async::Try<int>(5)).get(), 5);
  EXPECT_TRUE(Async::makeFuture().isReady());
}

TEST(Future, WaitGetAndTimeouts)
{
  Async::Promise<int> promise;
  auto future = promise.getFuture();
  // value() and result() do not wait; on a pending future they throw.
  EXPECT_THROW(future.value(), Async::FutureNotReady);
  EXPECT_THROW(future.result(), Async::FutureNotReady);
  // A wait that times out leaves the future usable and just not ready.
  EXPECT_FALSE(future.wait(10ms).isReady());
  EXPECT_FALSE(future.hasValue());
  // get() uses up the future even when it times out, as the check of valid() below shows. To try
  // again later, wait() has to be used instead.
  EXPECT_THROW(std::move(future).get(5ms), Async::FutureTimeout);
  EXPECT_FALSE(future.valid());

  Async::Promise<int> later;
  auto waited = later.getFuture();
  // Has to be taken on the thread that will sleep in wait(), not inside the lambda.
  const int waiting = TestSupport::systemThreadId();
  std::thread setter([&] {
    // The value comes while this thread sleeps in wait().
    EXPECT_TRUE(TestSupport::waitUntilBlocked(waiting)) << "wait() did not block";
    later.setValue(7);
  });
  EXPECT_TRUE(waited.wait().isReady());
  EXPECT_EQ(waited.value(), 7);
  setter.join();

  Async::Promise<int> soon;
  auto timed = soon.getFuture();
  std::thread soonSetter([&] { soon.setValue(8); });
  // The long timeout is a mere upper bound: get() returns as soon as the value is there, whether
  // it came before or during the wait.
  EXPECT_EQ(std::move(timed).get(std::chrono::minutes(5)), 8);
  soonSetter.join();

  // The largest number of hours does not fit into the clock's nanoseconds, and the next line waits
  // for a negative time. A ready future has to return from both.
  EXPECT_EQ(Async::makeFuture(1).wait(std::chrono::hours::max()).value(), 1);
  EXPECT_TRUE(Async::makeFuture(1).wait(-5s).isReady());

  Async::Future<int> invalid;
  EXPECT_FALSE(invalid.valid());
  // A default-constructed future has no shared state, so even asking whether it is ready throws.
  EXPECT_THROW(invalid.isReady(), Async::FutureInvalid);
  EXPECT_THROW(std::move(invalid).thenValue([](int) {}), Async::FutureInvalid);
}

TEST(Future, BrokenPromise)
{
  Async::Future<int> future;
  {
    Async::Promise<int> promise;
    // The promise dies at the end of this scope without a result. Its BrokenPromise then passes
    // through the continuation like any other exception.
    future = promise.getFuture().thenValue([](int v) { return v; });
  }
  ASSERT_TRUE(future.isReady());
  try
  {
    std::move(future).get();
    ADD_FAILURE() << "no exception";
  }
  catch (const Async::BrokenPromise& e)
  {
    EXPECT_STREQ(e.what(), "Broken promise for type name `int`");
  }

  // Moving a promise over an unfulfilled one breaks the overwritten one.
  Async::Promise<std::string> first;
  auto firstFuture = first.getFuture();
  // The assignment destroys the old unfulfilled state, whose future must fail, not wait for the
  // new promise.
  first = Async::Promise<std::string>();
  EXPECT_THROW(std::move(firstFuture).get(), Async::BrokenPromise);

  // A Promise<void> hands out a Future<Unit>, and overwriting it breaks it in the same way.
  Async::Promise<void> voidPromise;
  Async::Future<Async::Unit> voidFuture = voidPromise.getFuture();
  voidPromise = Async::Promise<void>();
  EXPECT_TRUE(voidFuture.result().exception().is<std::logic_error>());
}

// Work an executor drops without running fails the next future instead of
// leaving it pending forever.
TEST(Future, DroppedContinuationBreaksNextFuture)
{
  DroppingExecutor dropping;
  // The input is ready, so thenValue hands the task to the executor at once. The task dies unrun,
  // the continuation and the next promise go with it, and `dropped` is ready with BrokenPromise
  // when the call returns.
  auto dropped = Async::makeFuture(1).via(&dropping).thenValue([](int v) { return v; });
  ASSERT_TRUE(dropped.isReady());
  EXPECT_THROW(std::move(dropped).get(), Async::BrokenPromise);

  ThrowingExecutor throwing;
  // Left pending so that the executor throws inside setValue, where the caller could see it.
  Async::Promise<int> promise;
  auto refused = promise.getFuture().via(&throwing).thenValue([](int v) { return v; });
  // The promise itself is fulfilled correctly, so the refusal must not surface here; it shows up
  // in the next future.
  EXPECT_NO_THROW(promise.setValue(1));
  ASSERT_TRUE(refused.isReady());
  EXPECT_THROW(std::move(refused).get(), Async::BrokenPromise);
}

TEST(Promise, Misuse)
{
  Async::Promise<int> promise;
  EXPECT_FALSE(promise.isFulfilled());
  auto future = promise.getFuture();
  // A promise gives out its future once.
  EXPECT_THROW(promise.getFuture(), Async::FutureAlreadyRetrieved);
  promise.setValue(1);
  EXPECT_TRUE(promise.isFulfilled());
  // The second result is refused before anything is stored, so the future still gives 1 below.
  EXPECT_THROW(promise.setValue(2), Async::PromiseAlreadySatisfied);
  EXPECT_THROW(promise.setException(std::runtime_error("late")), Async::PromiseAlreadySatisfied);
  EXPECT_EQ(std::move(future).get(), 1);

  Async::Promise<int> empty;
  // A Try with neither value nor exception is no result. The refusal leaves the promise
  // unfulfilled, which is why `moved` can still take a value at the end.
  EXPECT_THROW(empty.setTry(Async::Try<int>()), Async::UsingUninitializedTry);
  Async::Promise<int> moved = std::move(empty);
  // The shared state went to `moved`, so the old promise has none and its setters throw
  // PromiseInvalid.
  EXPECT_FALSE(empty.valid());
  EXPECT_THROW(empty.setValue(1), Async::PromiseInvalid);
  moved.setValue(1);
}

TEST(Promise, SetWithAndExceptions)
{
  Async::Promise<int> withValue;
  withValue.setWith([] { return 4; });
  // The future is retrieved after the promise was fulfilled; the result waits in the shared state.
  EXPECT_EQ(withValue.getFuture().get(), 4);

  Async::Promise<int> withThrow;
  withThrow.setWith([]() -> int { throw std::invalid_argument("setWith"); });
  EXPECT_THROW(withThrow.getFuture().get(), std::invalid_argument);

  Async::Promise<void> unitWith;
  unitWith.setWith([] {});
  EXPECT_TRUE(unitWith.getFuture().hasValue());

  Async::Promise<int> fromPtr;
  // Exception pointers and wrappers have overloads of their own. If the general one took them, the
  // future would throw the pointer or the wrapper and not the exception inside.
  fromPtr.setException(std::make_exception_ptr(std::domain_error("ptr")));
  EXPECT_THROW(fromPtr.getFuture().get(), std::domain_error);

  Async::Promise<int> fromWrapper;
  fromWrapper.setException(Async::ExceptionWrapper(std::length_error("wrapped")));
  EXPECT_THROW(fromWrapper.getFuture().get(), std::length_error);

  Async::Promise<Async::Unit> unitPromise;
  auto unitFuture = unitPromise.getFuture();
  // The form without an argument exists just for promises of Unit.
  unitPromise.setValue();
  EXPECT_EQ(std::move(unitFuture).get(), Async::unit);
}

TEST(Promise, InterruptHandler)
{
  // cancel() reaches the handler, which here fails the promise with the interrupt.
  Async::Promise<int> promise;
  std::vector<std::string> seen;
  // The handler is called with the mutex of the shared state released; otherwise setException on
  // the same promise would deadlock.
  promise.setInterruptHandler([&](const Async::ExceptionWrapper& ew) {
    seen.push_back(ew.what());
    promise.setException(ew);
  });
  auto future = promise.getFuture();
  future.cancel();
  // The first interrupt alone counts, so `seen` must end up with one entry.
  future.cancel();
  EXPECT_EQ(seen, (std::vector<std::string>{"Future was cancelled"}));
  EXPECT_THROW(std::move(future).get(), Async::FutureCancellation);

  // An interrupt raised before the handler is delivered when it is set.
  Async::Promise<int> early;
  auto earlyFuture = early.getFuture();
  // No handler is set yet, so the interrupt is kept in the shared state. Setting the handler then
  // calls it at once on this thread, and `earlySeen` is filled when the call returns.
  earlyFuture.raise(Async::ExceptionWrapper(std::runtime_error("stop")));
  std::string earlySeen;
  early.setInterruptHandler([&](const Async::ExceptionWrapper& ew) { earlySeen = ew.what(); });
  EXPECT_EQ(earlySeen, "stop");

  // After fulfilment interrupts are ignored.
  Async::Promise<int> done;
  bool called = false;
  done.setInterruptHandler([&](const Async::ExceptionWrapper&) { called = true; });
  auto doneFuture = done.getFuture();
  // Storing the result also drops the handler, so the cancel() below has nothing left to call.
  done.setValue(1);
  doneFuture.cancel();
  EXPECT_FALSE(called);
}

// Interrupts travel from the end of a chain back to the first promise, and into
// a future that a continuation returned.
TEST(Promise, InterruptTravelsThroughChain)
{
  Async::ManualExecutor executor;
  Async::Promise<int> source;
  std::string sourceSeen;
  source.setInterruptHandler([&](const Async::ExceptionWrapper& ew) { sourceSeen = ew.what(); });
  // The executor is not driven before the check: the interrupt has to pass both hops directly and
  // not as queued work.
  auto chained =
    source.getFuture().via(&executor).thenValue([](int v) { return v; }).thenValue([](int v) { return v; });
  chained.raise(Async::ExceptionWrapper(std::runtime_error("from the end")));
  EXPECT_EQ(sourceSeen, "from the end");

  Async::Promise<int> inner;
  bool innerCancelled = false;
  inner.setInterruptHandler(
    [&](const Async::ExceptionWrapper& ew) { innerCancelled = ew.is<Async::FutureCancellation>(); });
  // The continuation has already run, so the interrupt can no longer stop it and has to go on into
  // the future it returned.
  auto outer = Async::makeFuture(1).thenValue([&](int) { return inner.getFuture(); });
  outer.cancel();
  EXPECT_TRUE(innerCancelled);
  // The handler merely took note of the interrupt. It is a request and not a result, so the
  // promise can still be fulfilled with 2.
  inner.setValue(2);
  EXPECT_EQ(std::move(outer).get(), 2);
}

// Whether a promise's outcome can still be seen: until the future is
// retrieved, while a future holds it or a continuation waits for it; not
// once the future went without a continuation, nor for a moved-from promise.
TEST(Promise, IsObserved)
{
  // One case of the table. `observed` builds its own promise, so the cases share no state.
  struct Row
  {
    const char* name;
    std::function<bool()> observed;
    bool expected;
  };
  const std::vector<Row> rows{
    {"future not retrieved", [] { return Async::Promise<int>().isObserved(); }, true},
    {"future held",
     [] {
       Async::Promise<int> promise;
       // The named variable keeps the future alive past the query; in the next case the temporary
       // is gone at the end of its statement.
       const Async::Future<int> future = promise.getFuture();
       return promise.isObserved();
     },
     true},
    {"future dropped",
     [] {
       Async::Promise<int> promise;
       (void)promise.getFuture();
       return promise.isObserved();
     },
     false},
    {"continuation waits",
     [] {
       // The future returned by thenValue is dropped as well, but the continuation stays attached
       // to the promise and would still see the outcome.
       Async::Promise<int> promise;
       (void)promise.getFuture().thenValue([](int) {});
       return promise.isObserved();
     },
     true},
    {"continuation on an executor waits",
     [] {
       // Declared before the promise so that it is destroyed after it: the dying promise still
       // sends BrokenPromise to the continuation, which is queued on this executor.
       Async::ManualExecutor executor;
       Async::Promise<int> promise;
       (void)promise.getFuture().via(&executor).thenValue([](int) {});
       return promise.isObserved();
     },
     true},
    {"moved from",
     [] {
       Async::Promise<int> promise;
       const Async::Future<int> future = promise.getFuture();
       // The future is still held and `taker` has the shared state, so the answer false comes from
       // the moved-from promise alone.
       Async::Promise<int> taker(std::move(promise));
       return promise.isObserved(); // NOLINT(bugprone-use-after-move): the moved-from state is the case
     },
     false},
  };
  for (const Row& row : rows)
  {
    // Adds the name of the case to a failure message, since all cases fail on the same line.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.observed(), row.expected);
  }
}
