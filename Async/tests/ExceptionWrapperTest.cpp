/*
 * Checks the types that carry an outcome: ExceptionWrapper, which holds an exception of any type,
 * Try, which holds a value, an exception or nothing, and ScopeGuard and the future exceptions
 * beside them. The wrapper is queried by type, copied, moved and rethrown, and the exception must
 * keep its own type throughout. Try builds on the wrapper for its failed state, and makeTryWith
 * fills a Try from what a function returns or throws.
 */
#include <Async/ExceptionWrapper.hpp>
#include <Async/FutureException.hpp>
#include <Async/ScopeGuard.hpp>
#include <Async/Try.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace
{
  // Does not derive from std::exception, so it exercises the wrapper where there is no what() to
  // call.
  struct NotStandard
  {
    int code;
  };
}

// Type queries follow the class hierarchy and refuse unrelated types.
TEST(ExceptionWrapper, MatchesByTypeAndBase)
{
  Async::ExceptionWrapper ew(std::invalid_argument("bad"));
  ASSERT_TRUE(ew);
  EXPECT_TRUE(ew.is<std::invalid_argument>());
  EXPECT_TRUE(ew.is<std::logic_error>());
  EXPECT_TRUE(ew.is<std::exception>());
  EXPECT_FALSE(ew.is<std::runtime_error>());
  EXPECT_FALSE(ew.is<NotStandard>());
  // A type that does not match gives a null pointer, not an exception, so the result has to be
  // tested before use.
  EXPECT_EQ(ew.get_exception<std::runtime_error>(), nullptr);
  ASSERT_NE(ew.get_exception<std::logic_error>(), nullptr);
  EXPECT_STREQ(ew.get_exception<std::logic_error>()->what(), "bad");
  EXPECT_EQ(ew.what(), "bad");

  // Copies share the one exception object.
  const Async::ExceptionWrapper copy = ew;
  // Compares addresses, not messages: both wrappers must point at the same object.
  EXPECT_EQ(copy.get_exception<std::invalid_argument>(), ew.get_exception<std::invalid_argument>());

  // A moved-from wrapper is empty and no longer points at the exception.
  Async::ExceptionWrapper moved = std::move(ew);
  EXPECT_FALSE(ew);
  EXPECT_FALSE(ew.is<std::exception>());
  EXPECT_TRUE(moved.is<std::invalid_argument>());
}

TEST(ExceptionWrapper, FromExceptionPtrKeepsOriginalType)
{
  Async::ExceptionWrapper ew;
  try
  {
    throw std::out_of_range("range");
  }
  catch (...)
  {
    // std::current_exception() refers to the exception being handled, so the wrapper has to be
    // filled inside the catch block.
    ew = Async::ExceptionWrapper(std::current_exception());
  }
  EXPECT_TRUE(ew.is<std::out_of_range>());
  EXPECT_THROW(ew.throw_exception(), std::out_of_range);
  EXPECT_EQ(ew.to_exception_ptr() != nullptr, true);
}

TEST(ExceptionWrapper, NonStandardExceptionTypes)
{
  Async::ExceptionWrapper ew(NotStandard{7});
  EXPECT_TRUE(ew.is<NotStandard>());
  EXPECT_FALSE(ew.is<std::exception>());
  ASSERT_NE(ew.get_exception<NotStandard>(), nullptr);
  EXPECT_EQ(ew.get_exception<NotStandard>()->code, 7);
  // Without a what() the text names the type. The type sits in an unnamed namespace, whose
  // spelling may surround the name, so a part of the text is searched for.
  EXPECT_NE(ew.what().find("NotStandard"), std::string::npos) << ew.what();
  EXPECT_THROW(ew.throw_exception(), NotStandard);

  // Even a type that is not a class can be held and read back, here an int handed over as a
  // std::exception_ptr.
  Async::ExceptionWrapper number(std::make_exception_ptr(42));
  EXPECT_TRUE(number.is<int>());
  EXPECT_EQ(*number.get_exception<int>(), 42);
}

TEST(ExceptionWrapper, WithExceptionCallsOnlyOnMatch)
{
  Async::ExceptionWrapper ew(std::runtime_error("boom"));
  std::string seen;
  // The return value tells whether the handler was called; on a mismatch `seen` stays empty.
  EXPECT_FALSE(ew.with_exception<std::logic_error>([&](const std::logic_error&) { seen = "logic"; }));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(ew.with_exception<std::exception>([&](const std::exception& e) { seen = e.what(); }));
  EXPECT_EQ(seen, "boom");
  // The type can also come from the handler's parameter.
  EXPECT_TRUE(ew.with_exception([&](std::runtime_error& e) { seen = std::string("deduced ") + e.what(); }));
  EXPECT_EQ(seen, "deduced boom");
  // The type is deduced as invalid_argument, which a runtime_error is not, so the handler is
  // skipped and `seen` keeps its text.
  EXPECT_FALSE(ew.with_exception([&](const std::invalid_argument&) { seen = "wrong"; }));
  EXPECT_EQ(seen, "deduced boom");
}

TEST(ExceptionWrapper, EmptyWrapper)
{
  const Async::ExceptionWrapper ew;
  EXPECT_FALSE(ew);
  EXPECT_FALSE(ew.is<std::exception>());
  EXPECT_EQ(ew.get_exception(), nullptr);
  EXPECT_EQ(ew.what(), "");
  // There is nothing to rethrow, so the call throws a logic_error of its own; it does not return.
  EXPECT_THROW(ew.throw_exception(), std::logic_error);
}

TEST(Try, ValueExceptionAndNothing)
{
  Async::Try<std::string> value(std::string("v"));
  EXPECT_TRUE(value.hasValue());
  EXPECT_FALSE(value.hasException());
  EXPECT_EQ(value.value(), "v");
  EXPECT_EQ(value->size(), 1u);
  // Asking a Try with a value for its exception is a misuse and throws the same type as reading an
  // empty Try.
  EXPECT_THROW(value.exception(), Async::UsingUninitializedTry);

  Async::Try<std::string> failed(Async::ExceptionWrapper(std::invalid_argument("no")));
  EXPECT_TRUE(failed.hasException());
  EXPECT_TRUE(failed.hasException<std::logic_error>());
  EXPECT_FALSE(failed.hasException<std::runtime_error>());
  // value() on a failed Try rethrows the stored exception with its own type.
  EXPECT_THROW(failed.value(), std::invalid_argument);
  EXPECT_EQ(failed.exception().what(), "no");

  // The third state: both queries are false, so !hasValue() alone does not mean that there is an
  // exception.
  Async::Try<int> nothing;
  EXPECT_FALSE(nothing.hasValue());
  EXPECT_FALSE(nothing.hasException());
  EXPECT_THROW(nothing.value(), Async::UsingUninitializedTry);
}

TEST(Try, MoveOnlyValueAndVoid)
{
  Async::Try<std::unique_ptr<int>> t(std::make_unique<int>(3));
  // value() on an rvalue Try lets the unique_ptr be moved out; a copy would not compile.
  std::unique_ptr<int> p = std::move(t).value();
  EXPECT_EQ(*p, 3);

  // A Try<void> can be made from a Try<Unit>, and its value is then `unit`.
  Async::Try<void> done = Async::Try<Async::Unit>(Async::unit);
  EXPECT_TRUE(done.hasValue());
  EXPECT_EQ(done.value(), Async::unit);
}

TEST(Try, MakeTryWith)
{
  EXPECT_EQ(Async::makeTryWith([] { return 5; }).value(), 5);
  EXPECT_TRUE(Async::makeTryWith([] {}).hasValue());
  // The return type is spelled out because the body has no return statement; it would be deduced
  // as void otherwise.
  auto failed = Async::makeTryWith([]() -> int { throw std::range_error("r"); });
  EXPECT_TRUE(failed.exception().is<std::range_error>());
}

TEST(ScopeGuard, RunsUnlessDismissed)
{
  int runs = 0;
  {
    auto guard = Async::makeGuard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    auto guard = Async::makeGuard([&] { ++runs; });
    // After dismiss() the end of the scope leaves the count at 1.
    guard.dismiss();
  }
  EXPECT_EQ(runs, 1);
  try
  {
    // The guard runs while the stack unwinds, before the catch block is entered, which brings the
    // count to 2.
    Async::ScopeGuard guard([&] { ++runs; });
    throw std::runtime_error("unwind");
  }
  catch (const std::runtime_error&)
  {
  }
  EXPECT_EQ(runs, 2);
}

TEST(FutureException, Messages)
{
  EXPECT_STREQ(Async::BrokenPromise().what(), "Broken promise");
  EXPECT_STREQ(Async::BrokenPromise(typeid(int)).what(), "Broken promise for type name `int`");
  EXPECT_STREQ(Async::FutureTimeout().what(), "Timed out");
  // The const reference keeps the temporary alive to the end of the test, and the line compiles
  // just because BrokenPromise derives from std::logic_error.
  const std::logic_error& asLogic = Async::BrokenPromise();
  EXPECT_STREQ(asLogic.what(), "Broken promise");
}
