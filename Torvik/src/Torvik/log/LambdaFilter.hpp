// Torvik/log/LambdaFilter.hpp - a trace filter that calls a function.
#pragma once

#include <Torvik/log/TraceFilter.hpp>

#include <functional>

namespace Torvik::Trace
{
  /// Made by `Trace::addFilter(function, priority)`. `trace` returns the
  /// function's result; an empty function throws std::bad_function_call.
  class LambdaFilter : public Filter
  {
  public:
    LambdaFilter(std::function<bool(Message&)> fn, float priority);
    ~LambdaFilter() override;

    bool trace(Message& message) override;

  private:
    std::function<bool(Message&)> m_fn;
  };
}
