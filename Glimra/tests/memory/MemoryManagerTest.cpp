// MemoryManagerTest.cpp - the over-allocation rule, the profiles and the
// life of the process-wide memory manager.
#include <Glimra/memory/MemoryManager.hpp>
#include <Glimra/mipmap/MipmapReleaseTask.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/platform/PlatformUtils.hpp>

#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

namespace
{
  using Glimra::MemoryManager;
  using Settings = MemoryManager::ProfileSettings;

  constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

  struct Case
  {
    const char* name;
    uint64_t totalKb, availableKb;
    Settings settings;
    uint64_t expected;
    // Allowed distance from `expected` (the usage rule works in float).
    uint64_t tolerance;
  };
}

// The larger of the free-memory and the usage rule, never their sum; a
// failed query reports everything or the whole minimum.
TEST(MemoryManager, OverallocationRule)
{
  const uint64_t total16 = 16 * GiB / KiB;
  const Case cases[] = {
    {"free rule satisfied", total16, 2 * GiB / KiB, {2.0f, 1024, 1.0}, 0, 0},
    {"free rule short", total16, 512 * MiB / KiB, {2.0f, 1024, 1.0}, 512 * MiB, 0},
    {"usage 0.9 over 0.85", total16, total16 / 10, {0.85f, 0, 1.0}, uint64_t(0.05 * 16 * GiB), 4 * MiB},
    {"larger rule wins", total16, total16 / 10, {0.85f, 2048, 1.0}, uint64_t(0.05 * 16 * GiB), 4 * MiB},
    {"free rule larger", total16, total16 / 10, {0.85f, 4096, 1.0}, 4 * GiB - 16 * GiB / 10, 1 * MiB},
    {"usage below limit", total16, total16 / 2, {0.85f, 0, 1.0}, 0, 0},
    {"query failed", 0, 0, {0.85f, 1024, 1.0}, std::numeric_limits<uint64_t>::max(), 0},
    {"query failed, no usage limit", 0, 0, {1.0f, 1024, 1.0}, 1024 * MiB, 0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Torvik::PlatformUtils::MemInfo memory;
    memory.totalPhysicalKb = c.totalKb;
    memory.availablePhysicalKb = c.availableKb;
    const uint64_t over = MemoryManager::overallocation(memory, c.settings);
    if (c.expected != std::numeric_limits<uint64_t>::max())
    {
      EXPECT_EQ(over % 1024, 0u);
    }
    const uint64_t distance = over > c.expected ? over - c.expected : c.expected - over;
    EXPECT_LE(distance, c.tolerance) << over;
  }
}

// Without a GUI application the manager runs the "hidden" profile with its
// own defaults; minimising changes nothing there.
TEST(MemoryManager, HiddenWithoutGuiApplication)
{
  ASSERT_EQ(qobject_cast<QGuiApplication*>(QCoreApplication::instance()), nullptr);
  auto manager = MemoryManager::instance();
  EXPECT_EQ(manager->currentProfile(), MemoryManager::PROFILE_HIDDEN);
  const Settings hidden = manager->currentProfileSettings();
  EXPECT_FLOAT_EQ(hidden.maxUsageRatio, 0.1f);
  EXPECT_EQ(hidden.minFreeMiB, 1024u);
  EXPECT_DOUBLE_EQ(hidden.checkIntervalSecs, 1.0);
  for (auto profile : {MemoryManager::PROFILE_NORMAL, MemoryManager::PROFILE_INACTIVE})
  {
    const Settings s = manager->profileSettings(profile);
    EXPECT_FLOAT_EQ(s.maxUsageRatio, 0.85f);
    EXPECT_EQ(s.minFreeMiB, 1024u);
  }
  manager->setMinimized(true);
  EXPECT_TRUE(manager->isMinimized());
  EXPECT_EQ(manager->currentProfile(), MemoryManager::PROFILE_HIDDEN);
  manager->setMinimized(false);
  EXPECT_EQ(manager->currentProfile(), MemoryManager::PROFILE_HIDDEN);
  EXPECT_STREQ(MemoryManager::profileName(MemoryManager::PROFILE_INACTIVE), "inactive");
}

// The application state chooses the profile; minimising hides whatever the
// state; the same minimised value twice changes nothing.
TEST(MemoryManager, ProfileFollowsApplicationState)
{
  auto manager = MemoryManager::instance();
  struct Reset
  {
    std::shared_ptr<MemoryManager> manager;
    ~Reset()
    {
      manager->setMinimized(false);
      manager->setApplicationStateForTesting(Qt::ApplicationHidden);
    }
  } reset{manager};
  struct Step
  {
    const char* name;
    std::function<void()> change;
    MemoryManager::Profile expected;
  };
  const Step steps[] = {
    {"active", [&] { manager->setApplicationStateForTesting(Qt::ApplicationActive); }, MemoryManager::PROFILE_NORMAL},
    {"minimised", [&] { manager->setMinimized(true); }, MemoryManager::PROFILE_HIDDEN},
    {"minimised again", [&] { manager->setMinimized(true); }, MemoryManager::PROFILE_HIDDEN},
    {"restored", [&] { manager->setMinimized(false); }, MemoryManager::PROFILE_NORMAL},
    {"inactive", [&] { manager->setApplicationStateForTesting(Qt::ApplicationInactive); },
     MemoryManager::PROFILE_INACTIVE},
    {"suspended", [&] { manager->setApplicationStateForTesting(Qt::ApplicationSuspended); },
     MemoryManager::PROFILE_HIDDEN},
    {"active again", [&] { manager->setApplicationStateForTesting(Qt::ApplicationActive); },
     MemoryManager::PROFILE_NORMAL},
  };
  TestSupport::LogCapture log;
  for (const Step& step : steps)
  {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(manager->currentProfile(), step.expected);
  }
  EXPECT_TRUE(
    log.contains(Torvik::Trace::DEBUG, QStringLiteral("MemoryManager # Changing profile from normal to hidden")));
  EXPECT_TRUE(
    log.contains(Torvik::Trace::DEBUG, QStringLiteral("MemoryManager # Changing profile from inactive to hidden")));
  EXPECT_TRUE(log.contains(
    Torvik::Trace::DEBUG,
    QStringLiteral("MemoryManager::D::applicationStateChanged # Application state changed to ApplicationInactive")));
  EXPECT_FALSE(log.contains(QStringLiteral("from hidden to hidden")));
}

// Changing the current profile's settings checks at once (the interval here
// is an hour): an unreachable free minimum sends "out-of-memory", a
// satisfiable one brings the count back to 0.
TEST(MemoryManager, CurrentSettingsCheckAtOnce)
{
  auto manager = MemoryManager::instance();
  std::atomic<int> events{0};
  manager->eventAddListener("out-of-memory", [&events] { ++events; });
  const auto profile = manager->currentProfile();
  manager->setProfileSettings(profile, {2.0f, uint64_t(1) << 40, 3600.0});
  EXPECT_TRUE(TestSupport::waitUntil([&] { return events.load() > 0; }));
  EXPECT_GT(manager->overallocatedBytes(), uint64_t(1) << 50);

  manager->setProfileSettings(profile, {2.0f, 0, 3600.0});
  EXPECT_TRUE(TestSupport::waitUntil([&] { return manager->overallocatedBytes() == 0; }));
  const int seen = events.load();
  manager->setProfileSettings(profile, {2.0f, 0, 3600.0});
  manager->setProfileSettings(MemoryManager::PROFILE_NORMAL, {2.0f, 0, 3600.0});
  EXPECT_EQ(manager->profileSettings(MemoryManager::PROFILE_NORMAL).checkIntervalSecs, 3600.0);
  EXPECT_EQ(events.load(), seen);
}

// The manager ends with its last holder; the next one starts from the defaults.
TEST(MemoryManager, LivesWhileHeld)
{
  // The mipmap release task holds the manager for the rest of the process.
  if (Glimra::MipmapReleaseTask::instance())
    GTEST_SKIP() << "a Mipmap test ran earlier in this process";
  auto manager = MemoryManager::instance();
  EXPECT_EQ(MemoryManager::instance(), manager);
  manager->setProfileSettings(MemoryManager::PROFILE_NORMAL, {0.5f, 7, 2.0});
  std::weak_ptr<MemoryManager> weak = MemoryManager::weakInstance();
  EXPECT_EQ(weak.lock(), manager);
  weak.reset();
  manager.reset();
  EXPECT_TRUE(MemoryManager::weakInstance().expired());
  manager = MemoryManager::instance();
  EXPECT_FLOAT_EQ(manager->profileSettings(MemoryManager::PROFILE_NORMAL).maxUsageRatio, 0.85f);
  EXPECT_EQ(manager->profileSettings(MemoryManager::PROFILE_NORMAL).minFreeMiB, 1024u);
}
