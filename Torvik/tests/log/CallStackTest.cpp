// CallStackTest.cpp - capturing and formatting the calling thread's stack.
#include "support/TraceTestSupport.hpp"

#include <Torvik/log/CallStack.hpp>

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <thread>

using namespace Torvik;
using namespace TraceTestSupport;

namespace
{
  [[gnu::noinline]] QStringList stackOfKnownFunction()
  {
    QStringList lines = CallStack().toStringList();
    asm volatile("" ::: "memory"); // keep this frame: no tail call
    return lines;
  }

  // The index of the line of the construction itself: 0, unless a
  // sanitizer's interceptor of backtrace sits in front of it.
  int constructionFrame(const QStringList& lines)
  {
    for (int i = 0; i < lines.size() && i < 2; ++i)
    {
      if (lines[i].startsWith(QStringLiteral("#%1").arg(i, -2) + " Torvik::CallStack::CallStack()"))
        return i;
    }
    return -1;
  }

  // Recurses `depth` times, then captures; the additions after each call keep
  // every frame on the stack.
  [[gnu::noinline]] int recurseThenCapture(int depth, QStringList& lines)
  {
    if (depth == 0)
    {
      lines = CallStack().toStringList();
      return 0;
    }
    const int result = recurseThenCapture(depth - 1, lines) + 1;
    asm volatile("" ::: "memory");
    return result;
  }
}

TEST(CallStack, NamesTheCapturingFunctionWithFileAndLine)
{
  const QStringList lines = stackOfKnownFunction();
  const int first = constructionFrame(lines);
  ASSERT_GE(first, 0) << lines.join('\n').toStdString();
  ASSERT_GE(lines.size(), first + 2);

  // The frame of the known function: symbol, this source file and a line number.
  const QRegularExpression frame(
    R"(^#[0-9] +\(anonymous namespace\)::stackOfKnownFunction\(\) at .*CallStackTest\.cpp:([0-9]+)$)");
  const auto match = frame.match(lines[first + 1]);
  ASSERT_TRUE(match.hasMatch()) << lines.join('\n').toStdString();
  EXPECT_GT(match.captured(1).toInt(), 0);

  // Every line has the shape "#<index> <symbol> at <file>:<line>".
  const QRegularExpression shape(R"(^#([0-9]+) +.+ at .+:[0-9]+$)");
  for (int i = 0; i < lines.size(); ++i)
  {
    const auto m = shape.match(lines[i]);
    ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
    EXPECT_EQ(m.captured(1).toInt(), i);
  }
}

TEST(CallStack, KeepsTheInnermost32FramesAndPadsTheIndex)
{
  QStringList lines;
  recurseThenCapture(40, lines);
  ASSERT_EQ(lines.size(), 32);
  const int first = constructionFrame(lines);
  ASSERT_GE(first, 0) << lines.join('\n').toStdString();
  for (int i = first + 1; i < 32; ++i)
    EXPECT_TRUE(lines[i].contains("recurseThenCapture(int, QStringList&)")) << lines[i].toStdString();
  // The index fills two columns, then one blank.
  EXPECT_TRUE(lines[3].startsWith("#3  (anonymous namespace)::recurseThenCapture")) << lines[3].toStdString();
  EXPECT_TRUE(lines[12].startsWith("#12 (anonymous namespace)::recurseThenCapture")) << lines[12].toStdString();
}

TEST(CallStack, FormatsOnceAndCopiesKeepTheLines)
{
  const CallStack stack;
  const QStringList first = stack.toStringList();
  EXPECT_EQ(stack.toStringList(), first);
  const CallStack copy(stack);
  EXPECT_EQ(copy.toStringList(), first);
  CallStack assigned;
  assigned = copy;
  EXPECT_EQ(assigned.toStringList(), first);
}

TEST(CallStack, FramesWithoutSymbolsShowPlaceholders)
{
  // The outermost frames of a thread that this process did not start with
  // symbols may lack names; what matters is that every line is complete.
  QStringList lines;
  std::thread([&lines] { lines = CallStack().toStringList(); }).join();
  ASSERT_FALSE(lines.isEmpty());
  for (const QString& line : lines)
  {
    EXPECT_FALSE(line.contains(" at :")) << line.toStdString();
    if (line.contains(" at <unknown>:"))
    {
      EXPECT_TRUE(line.endsWith(" at <unknown>:0")) << line.toStdString();
    }
  }
}

TEST(CallStack, PrintLogsEachLineAsError)
{
  initializeBare();
  Capture capture;
  const CallStack stack;
  stack.print();
  const QStringList lines = stack.toStringList();
  std::vector<Torvik::Trace::Message> errors;
  for (const auto& message : capture.messages())
  {
    if (message.severity == Torvik::Trace::ERROR)
      errors.push_back(message);
  }
  ASSERT_EQ(errors.size(), static_cast<size_t>(lines.size()));
  for (int i = 0; i < lines.size(); ++i)
  {
    EXPECT_EQ(errors[i].text, lines[i]);
    EXPECT_EQ(errors[i].module, QByteArray());
  }
}

TEST(CallStack, CapturesFromManyThreadsAtOnce)
{
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
  {
    threads.emplace_back([&good] {
      for (int i = 0; i < 20; ++i)
      {
        if (stackOfKnownFunction().size() >= 2)
          good.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(good.load(), 160);
}
