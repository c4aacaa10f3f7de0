// Tests of failureText: each state of a future gives the text its callers
// compare with ("<not ready>", "ok" or the exception's message).
#include <TestSupport/FailureText.hpp>

#include <Async/Promise.hpp>
#include <Async/Unit.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

TEST(FailureText, TellsEachStateOfAFuture)
{
  Async::Promise<int> waiting;
  const auto pending = waiting.getFuture();
  EXPECT_EQ(TestSupport::failureText(pending), "<not ready>");

  Async::Promise<int> valued;
  auto value = valued.getFuture();
  valued.setValue(7);
  EXPECT_EQ(TestSupport::failureText(value), "ok");

  Async::Promise<Async::Unit> failed;
  auto failure = failed.getFuture();
  failed.setException(std::make_exception_ptr(std::runtime_error("Connection lost")));
  EXPECT_EQ(TestSupport::failureText(failure), "Connection lost");
}
