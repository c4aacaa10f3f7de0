// Glimra/render/RenderResource.cpp - registration of resources with the render manager.
#include <Glimra/render/RenderResource.hpp>

#include <Glimra/render/RenderManager.hpp>

namespace Glimra
{
  RenderResource::RenderResource(Type type) : m_resourceId(RenderManager::createResource(this)), m_resourceType(type) {}

  // The copy starts at the source's generation but under its own id, so drivers keep a separate
  // GPU object for it.
  RenderResource::RenderResource(const RenderResource& other)
    : m_generation(other.m_generation),
      m_resourceId(RenderManager::createResource(this)),
      m_resourceType(other.m_resourceType),
      m_expiration(other.m_expiration)
  {
  }

  RenderResource::RenderResource(RenderResource&& other) noexcept
    : m_generation(other.m_generation),
      m_resourceId(other.m_resourceId),
      m_resourceType(other.m_resourceType),
      m_expiration(other.m_expiration)
  {
    // An id has one owner: without this the source's destructor would destroy the id that now
    // belongs here.
    other.m_resourceId = NullId;
    // The registry still points at the source, so the entry is redirected. A source that was
    // itself moved from brings NullId, which must not be registered.
    if (m_resourceId != NullId)
      RenderManager::updateResource(m_resourceId, this);
  }

  RenderResource& RenderResource::operator=(const RenderResource& other)
  {
    if (this == &other)
      return *this;
    // The old id is dropped, not reused, because the copied generation may equal the current one:
    // with both at 2, a driver could not tell that the contents changed.
    if (m_resourceId != NullId)
      RenderManager::destroyResource(m_resourceId);
    m_generation = other.m_generation;
    m_resourceType = other.m_resourceType;
    m_expiration = other.m_expiration;
    m_resourceId = RenderManager::createResource(this);
    return *this;
  }

  RenderResource& RenderResource::operator=(RenderResource&& other) noexcept
  {
    // The library never moves a resource onto itself; doing so keeps it as it is.
    if (this == &other)
      return *this;
    // Must come before the id is overwritten below, or the old entry would stay registered with
    // this address.
    if (m_resourceId != NullId)
      RenderManager::destroyResource(m_resourceId);
    m_generation = other.m_generation;
    m_resourceId = other.m_resourceId;
    m_resourceType = other.m_resourceType;
    m_expiration = other.m_expiration;
    other.m_resourceId = NullId;
    if (m_resourceId != NullId)
      RenderManager::updateResource(m_resourceId, this);
    return *this;
  }

  RenderResource::~RenderResource()
  {
    if (m_resourceId != NullId)
      RenderManager::destroyResource(m_resourceId);
  }
}
