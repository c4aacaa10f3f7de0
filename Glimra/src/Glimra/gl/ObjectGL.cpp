// Glimra/gl/ObjectGL.cpp - the head every GL object of a driver starts with.
#include <Glimra/gl/ObjectGL.hpp>
#include <Glimra/gl/StateGL.hpp>

#include <utility>

namespace Glimra
{
  ObjectGL::ObjectGL(StateGL& state) : m_state(&state), m_lastUsed(state.frameTime) {}

  // The source's name becomes 0, so only one of the two objects still refers to the GL object.
  ObjectGL::ObjectGL(ObjectGL&& other) noexcept
    : m_state(other.m_state),
      m_handle(std::exchange(other.m_handle, 0)),
      m_lastUsed(other.m_lastUsed),
      m_expiration(other.m_expiration)
  {
  }

  // Swapping leaves this object's former name with `other`, whose destructor then deals with it.
  // The state pointer, busy count and release request stay put.
  ObjectGL& ObjectGL::operator=(ObjectGL&& other) noexcept
  {
    std::swap(m_handle, other.m_handle);
    std::swap(m_lastUsed, other.m_lastUsed);
    std::swap(m_expiration, other.m_expiration);
    return *this;
  }

  ObjectGL::~ObjectGL() = default;

  void ObjectGL::touch() { m_lastUsed = m_state->frameTime; }

  bool ObjectGL::isExpired() const
  {
    if (m_busy.load() > 0)
      return false;
    if (m_releaseRequested)
      return true;
    // With an expiration of 3, an age of 3 seconds is kept and 4 has expired.
    return m_expiration > 0 && (m_state->frameTime - m_lastUsed).seconds() > m_expiration;
  }
}
