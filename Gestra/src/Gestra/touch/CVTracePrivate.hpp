// Gestra/touch/CVTracePrivate.hpp - not API: whether debug messages of the module
// "CV" reach anyone.
//
// Readers of samples log a debug line per section and per marker; asking
// once per read keeps them from formatting texts that every filter drops.
#pragma once

#include <Torvik/log/SeverityFilter.hpp>
#include <Torvik/log/TraceFilter.hpp>

namespace Gestra::CVTracePrivate
{
  /// False only when a severity filter is installed and drops debug
  /// messages of "CV".
  inline bool debugEnabled()
  {
    const auto filter = Torvik::Trace::findFilter<Torvik::Trace::SeverityFilter>();
    return !filter || filter->isVerbose("CV");
  }
} // namespace Gestra::CVTracePrivate
