// Torvik/log/DuplicateFilter.hpp - drops immediate repetitions of a message.
#pragma once

#include <Torvik/log/TraceFilter.hpp>

#include <memory>

namespace Torvik::Trace
{
  /// Priority 1001. Consumes a message equal in severity, module and text to
  /// the one that passed just before it; the first different message passes
  /// and becomes the one compared against.
  class DuplicateFilter : public Filter
  {
  public:
    DuplicateFilter();
    ~DuplicateFilter() override;

    bool trace(Message& message) override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
