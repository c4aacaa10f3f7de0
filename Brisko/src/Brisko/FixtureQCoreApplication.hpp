// Brisko/FixtureQCoreApplication.hpp - a Qt application for transport test
// programs: a 10 ms tick with callbacks, and a counted shutdown.
#pragma once

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace Brisko::TransportTestUtils
{
  class FixtureQCoreApplication
  {
  public:
    /// Creates the process's application (a CatchExceptionsApplication) unless
    /// one exists already, and starts the tick timer on this thread.
    FixtureQCoreApplication();
    virtual ~FixtureQCoreApplication();

    FixtureQCoreApplication(const FixtureQCoreApplication&) = delete;
    FixtureQCoreApplication& operator=(const FixtureQCoreApplication&) = delete;

    /// Runs the application's event loop until it quits.
    int exec();
    /// Appended to the callbacks run on every tick, in the order added.
    void addTickCallback(std::function<void()> callback);
    /// One tick: before quitting tick() and the callbacks; while quitting the
    /// count-down of the post-quit ticks, which ends the event loop at 0.
    void runTick();
    /// Starts quitting: quit() runs now, the event loop ends after the post-quit ticks.
    void runQuit();
    [[nodiscard]] bool isQuitting() const;
    [[nodiscard]] int rounds() const;

    /// Loopback addresses with ports chosen once per process.
    static QString tcpUrl();
    static QString wsUrl();
    static QString wssUrl();
    /// tcpUrl() with the scheme "delayedtcp".
    static QString delayedTcpUrl();
    static bool isRunningInsideValgrind();

  protected:
    virtual void tick();
    virtual void quit();
    /// Ticks between the start of quitting and the end of the event loop.
    void setPostQuitTicks(int ticks);

  private:
    class D;
    std::unique_ptr<D> d;
  };
}
