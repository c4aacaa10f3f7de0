// Brisko/CatchExceptionsApplication.hpp - a Qt application that stops on an
// exception escaping an event handler, with the exception's message in the log.
#pragma once

#include <QtCore/QCoreApplication>

namespace Brisko::TransportTestUtils
{
  class CatchExceptionsApplication : public QCoreApplication
  {
  public:
    /// `argc` and `argv` must outlive the application (Qt keeps them).
    CatchExceptionsApplication(int& argc, char** argv);
    ~CatchExceptionsApplication() override;

    /// A std::exception that escapes the handler is logged as FATAL, which ends the process.
    bool notify(QObject* receiver, QEvent* event) override;
  };
}
