// Glimra/memory/MemoryManager.hpp - the process's physical-memory watch and its
// profiles.
//
// A background check compares the machine's memory with the settings of the
// current profile and publishes how many bytes the process should give back.
// Whenever that number is positive the node event "out-of-memory" is sent,
// and caches (the mipmap levels) release data.
#pragma once

#include <Attrix/Node.hpp>

#include <cstdint>
#include <memory>

namespace Torvik::PlatformUtils
{
  struct MemInfo;
}

namespace Glimra
{
  class MemoryManager : public Attrix::Node
  {
  public:
    /// Follows the application state: active, open but not in front, and
    /// hidden, suspended or minimised.
    enum Profile
    {
      PROFILE_NORMAL = 0,
      PROFILE_INACTIVE = 1,
      PROFILE_HIDDEN = 2,
    };

    struct ProfileSettings
    {
      /// Share of physical memory in use above which memory is over-allocated.
      float maxUsageRatio = 0.85f;
      /// Memory that should stay available.
      uint64_t minFreeMiB = 1024;
      double checkIntervalSecs = 1.0;
    };

    /// The live manager, made when there is none.
    static std::shared_ptr<MemoryManager> instance();
    /// Never creates a manager.
    static std::weak_ptr<MemoryManager> weakInstance();

    /// Takes the check off the background scheduler, waiting for a running one.
    ~MemoryManager() override;

    Profile currentProfile() const;
    ProfileSettings profileSettings(Profile profile) const;
    ProfileSettings currentProfileSettings() const;
    /// Changing the current profile's settings runs a check at once.
    void setProfileSettings(Profile profile, const ProfileSettings& settings);

    bool isMinimized() const;
    void setMinimized(bool minimized);

    /// As a change of the GUI application's state (a Qt::ApplicationState
    /// value), for processes that have no GUI application.
    void setApplicationStateForTesting(int state);

    /// The over-allocation in bytes found by the last check.
    uint64_t overallocatedBytes() const;

    /// The check's rule: the larger of the free-memory and the usage
    /// shortfall, in bytes; the largest value when the memory query failed
    /// (total 0) and the usage limit is below 1.
    static uint64_t overallocation(const Torvik::PlatformUtils::MemInfo& memory, const ProfileSettings& settings);
    /// "normal", "inactive" or "hidden".
    static const char* profileName(Profile profile);

  private:
    MemoryManager();

    class D;
    std::unique_ptr<D> m_d;
  };
}
