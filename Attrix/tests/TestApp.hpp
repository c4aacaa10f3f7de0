// TestApp.hpp - one Qt application for the tests that need an event loop
// (file watching, system bus signals), created on first use and kept for the
// rest of the test program.
#pragma once

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QCoreApplication>

#include <functional>

namespace AttrixTest
{
  inline QCoreApplication& app()
  {
    static int argc = 1;
    static char name[] = "AttrixTests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return *instance;
  }

  /// Runs the event loop (of the application made on first use) until done()
  /// holds or the time is up; returns done().
  inline bool processEventsUntil(const std::function<bool()>& done, int timeoutMs = 20000)
  {
    app();
    return TestSupport::waitUntil(done, timeoutMs);
  }
}
