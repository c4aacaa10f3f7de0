#include <Temvo/Executors.hpp>

#include <Temvo/LimitedTimeExecutor.hpp>

#include <Async/ManualExecutor.hpp>

namespace Temvo
{
  namespace
  {
    // The seven executors, created when the library is loaded in the order of
    // the members and destroyed at unload in the reverse order.
    struct Executors
    {
      Async::ManualExecutor beforeProcessInput;
      Async::ManualExecutor beforeInput;
      Async::ManualExecutor afterUpdate;
      Async::ManualExecutor beforeUpdate;
      Async::ManualExecutor beforeRender;
      Async::ManualExecutor afterRender;
      LimitedTimeExecutor mainThread;
    };

    Executors s_executors;
  }

  Async::ManualExecutor* beforeInput() { return &s_executors.beforeInput; }

  Async::ManualExecutor* beforeProcessInput() { return &s_executors.beforeProcessInput; }

  Async::ManualExecutor* beforeUpdate() { return &s_executors.beforeUpdate; }

  Async::ManualExecutor* afterUpdate() { return &s_executors.afterUpdate; }

  Async::ManualExecutor* beforeRender() { return &s_executors.beforeRender; }

  Async::ManualExecutor* afterRender() { return &s_executors.afterRender; }

  LimitedTimeExecutor* mainThread() { return &s_executors.mainThread; }
}
