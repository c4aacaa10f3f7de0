// WatchdogTest.cpp - the watchdog's singleton, listeners, switch and pause, and
// the abort of a process whose host stopped reporting (death tests).
#include "support/BGThreadTestSupport.hpp"
#include "support/TraceTestSupport.hpp"

#include <Torvik/thread/WatchDog.hpp>

#include <QtCore/QByteArray>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

using namespace Torvik;
using namespace BGThreadTestSupport;

namespace
{
  // In a death-test child: sends every logged text to standard error, where
  // the parent matches it.
  void logToStderr()
  {
    TraceTestSupport::initializeBare();
    Trace::addFilter(
      [](Trace::Message& message) {
        std::fprintf(stderr, "%s\n", message.text.toUtf8().constData());
        std::fflush(stderr);
        return true;
      },
      10.0f);
  }

  void say(const char* text)
  {
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
  }

  // A new watchdog checks first after its default interval of 60 s. Pausing
  // cuts the current sleep short, and the check that follows takes the new
  // interval; so after this the watchdog checks every `interval` seconds.
  void shortenFirstCheck(WatchDog& dog, float interval)
  {
    dog.setInterval(interval);
    dog.pause();
    // Time is the watchdog's pace: it sees the pause only between its naps of 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    dog.unpause();
  }

  int countChecks(const TraceTestSupport::Capture& capture)
  {
    int checks = 0;
    for (const auto& message : capture.messages())
      checks += (message.text == "WATCHDOG CHECK" && message.module == "Torvik") ? 1 : 0;
    return checks;
  }
}

TEST(WatchdogTest, WeakSingletonWithListenerIds)
{
  std::weak_ptr<WatchDog> weak;
  {
    auto dog = WatchDog::instance();
    EXPECT_EQ(dog, WatchDog::instance());
    EXPECT_EQ(WatchDog::weakInstance().lock(), dog);
    EXPECT_TRUE(dog->isRunning());
    EXPECT_EQ(dog->addListener([] {}), 0);
    EXPECT_EQ(dog->addListener([] {}), 1);
    dog->removeListener(0);
    EXPECT_EQ(dog->addListener([] {}), 2);
    EXPECT_FALSE(dog->paused());
    dog->pause();
    EXPECT_TRUE(dog->paused());
    weak = dog;
  }
  // Released: destroyed and stopped; the next one is new.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(WatchDog::weakInstance().expired());
  auto dog = WatchDog::instance();
  EXPECT_EQ(dog->addListener([] {}), 0);
  dog->stop();
  EXPECT_FALSE(dog->isRunning());
  dog->stop();
}

// With the switch off, a host that never reports does not end the process:
// the checks run and only log their DEBUG line.
TEST(WatchdogTest, SwitchedOffIgnoresSilentHost)
{
  TraceTestSupport::initializeBare();
  TraceTestSupport::Capture capture;
  WatchDog::setEnabled(false);
  EXPECT_FALSE(WatchDog::isEnabled());
  int host = 0;
  {
    auto dog = WatchDog::instance();
    dog->hostIsAlive(&host, "silent");
    shortenFirstCheck(*dog, 1.0f);
    EXPECT_TRUE(waitUntil([&] { return countChecks(capture) >= 3; }, std::chrono::seconds(60)));
    dog->forgetHost(&host);
  }
  WatchDog::setEnabled(true);
}

// A host that reports in time keeps the process alive through many checks.
TEST(WatchdogTest, ReportingHostKeepsProcessAlive)
{
  TraceTestSupport::initializeBare();
  TraceTestSupport::Capture capture;
  int host = 0;
  auto dog = WatchDog::instance();
  dog->hostIsAlive(&host, "busy");
  shortenFirstCheck(*dog, 3.0f);
  EXPECT_TRUE(waitUntil(
    [&] {
      dog->hostIsAlive(&host, "busy");
      return countChecks(capture) >= 2;
    },
    std::chrono::seconds(60)));
  dog->forgetHost(&host);
}

// A host that stops reporting ends the process after the two errors and the
// listeners (in id order, the one after a throwing listener still called).
// While paused nothing happens; the abort follows the unpause. The host keeps
// the name it was first entered with.
TEST(WatchdogDeathTest, AbortsWhenHostStopsReporting)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
    {
      logToStderr();
      auto dog = WatchDog::instance();
      dog->addListener([] {
        say("listener A");
        throw std::runtime_error("boom");
      });
      dog->addListener([] { say("listener B"); });
      static int host = 0;
      dog->hostIsAlive(&host, "first-name");
      dog->hostIsAlive(&host, "second-name");
      dog->setInterval(1.0f);
      dog->pause();
      // Time is what this checks: no abort while paused, past twice the interval.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      say("survived pause");
      dog->unpause();
      // The time-out of the abort: the child ends by the watchdog long before it.
      std::this_thread::sleep_for(std::chrono::seconds(120));
      say("watchdog did not fire");
    },
    "survived pause.*WATCHDOG: THE APPLICATION HAS BEEN UNRESPONSIVE FOR 1\nSECONDS\\. IT HAS PROBABLY LOCKED, "
    "SHUTTING DOWN NOW\\..*WATCHDOG: Unresponsive items: first-name\n.*listener A.*"
    "WatchDog::childLoop # Listener 0 threw: boom.*listener B");
}

// Of two hosts only the silent one is named.
TEST(WatchdogDeathTest, NamesOnlyTheSilentHosts)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
    {
      logToStderr();
      auto dog = WatchDog::instance();
      static int silent = 0;
      static int busy = 0;
      dog->hostIsAlive(&silent, "silent");
      dog->hostIsAlive(&busy, "busy");
      shortenFirstCheck(*dog, 2.0f);
      for (int i = 0; i < 1200; ++i)
      {
        dog->hostIsAlive(&busy, "busy");
        // Time is the point: the busy host reports at a pace well inside the interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      say("watchdog did not fire");
    },
    "Unresponsive items: silent\n");
}
