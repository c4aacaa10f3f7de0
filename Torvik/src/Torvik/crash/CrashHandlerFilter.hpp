// Torvik/crash/CrashHandlerFilter.hpp - the log filter that feeds the crash report's log ring.
#pragma once

#include <Torvik/log/TraceFilter.hpp>

#include <memory>

namespace Torvik::Trace
{
  /// Priority 2000; never consumes. Writes each message as one dated line
  /// into a ring buffer of `CrashHandler::attachmentMaxSize()` bytes that is
  /// attached to crash reports as "Application log" while the filter lives.
  class CrashHandlerFilter : public Filter
  {
  public:
    CrashHandlerFilter();
    ~CrashHandlerFilter() override;

    bool trace(Message& message) override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
