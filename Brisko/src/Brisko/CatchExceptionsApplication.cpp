#include <Brisko/CatchExceptionsApplication.hpp>

#include <Torvik/log/Trace.hpp>

#include <exception>

namespace Brisko::TransportTestUtils
{
  CatchExceptionsApplication::CatchExceptionsApplication(int& argc, char** argv) : QCoreApplication(argc, argv) {}

  CatchExceptionsApplication::~CatchExceptionsApplication() = default;

  bool CatchExceptionsApplication::notify(QObject* receiver, QEvent* event)
  {
    try
    {
      return QCoreApplication::notify(receiver, event);
    }
    catch (const std::exception& e)
    {
      Torvik::Trace::fatal("CatchExceptionsApplication::notify # [%s]", e.what());
    }
  }
}
