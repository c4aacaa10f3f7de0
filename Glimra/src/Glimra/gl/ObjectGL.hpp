// Glimra/gl/ObjectGL.hpp - the head every GL object of a driver starts with.
//
// A GL object (buffer, texture, vertex array, program, frame and render
// buffer) belongs to one driver's context. The head holds that driver's state
// cache, the GL name, when the object was last used, how long it may stay
// unused (whole seconds, 0: never expires by age), a busy count that users
// which must outlive a release keep above 0, and whether a release found it
// busy. Each class deletes its own GL name in its destructor.
#pragma once

#include <Torvik/base/NotCopyable.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <atomic>
#include <cstdint>

namespace Glimra
{
  class StateGL;

  class ObjectGL : public Patterns::NotCopyable
  {
  public:
    /// Last use is the state's frame time.
    explicit ObjectGL(StateGL& state);
    /// Takes over the name (the source keeps 0), last use and expiration;
    /// starts with busy count 0 and no release request.
    ObjectGL(ObjectGL&& other) noexcept;
    /// Exchanges names, last use and expiration.
    ObjectGL& operator=(ObjectGL&& other) noexcept;
    ~ObjectGL();

    StateGL& state() const { return *m_state; }
    uint32_t handle() const { return m_handle; }

    Torvik::TimeStamp lastUsed() const { return m_lastUsed; }
    /// Stamps the last use with the state's frame time.
    void touch();
    void setLastUsed(Torvik::TimeStamp time) { m_lastUsed = time; }

    int32_t expiration() const { return m_expiration; }
    void setExpiration(int32_t seconds) { m_expiration = seconds; }

    int32_t busy() const { return m_busy.load(); }
    void addBusy() { ++m_busy; }
    void removeBusy() { --m_busy; }

    bool releaseRequested() const { return m_releaseRequested; }
    void setReleaseRequested(bool requested) { m_releaseRequested = requested; }

    /// Idle-expired: not busy, and either a release was requested or the
    /// whole seconds from the last use to the state's frame time exceed a
    /// positive expiration.
    bool isExpired() const;

  protected:
    StateGL* m_state;
    uint32_t m_handle = 0;
    Torvik::TimeStamp m_lastUsed;
    int32_t m_expiration = 3;
    std::atomic<int32_t> m_busy{0};
    bool m_releaseRequested = false;
  };
}
