// CalloryBenchSupport.hpp - what every REST benchmark needs of its process:
// the installation's document types from the source tree, a Qt core
// application for the engine's event loop, and a trace that shows warnings
// and worse only, so that logging does not weigh on the figures.
#pragma once

#include <Torvik/log/SeverityFilter.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>

#include <QtCore/QCoreApplication>

#include <memory>

namespace CalloryBench
{
  /// Prepares the process once; later calls do nothing.
  inline void prepareProcess()
  {
    static bool prepared = false;
    if (prepared)
      return;
    prepared = true;
    if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
      qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
    if (!QCoreApplication::instance())
    {
      static int argc = 1;
      static char name[] = "CalloryBench";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);
    }
    auto severity = std::make_shared<Torvik::Trace::SeverityFilter>();
    severity->setMinimumSeverityLevel(Torvik::Trace::WARNING);
    Torvik::Trace::addFilter(severity);
    Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  }
} // namespace CalloryBench
