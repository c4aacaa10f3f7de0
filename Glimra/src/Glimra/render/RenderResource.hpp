// Glimra/render/RenderResource.hpp - the base of every GPU-side object description.
//
// A resource holds only a description (data, sizes, parameters). Each render
// driver keeps its own GPU object per resource, found by the resource's id and
// kept in step through the generation; the resource itself never talks to a
// driver.
#pragma once

#include <compare>
#include <cstdint>

namespace Glimra
{
  class RenderResource
  {
  public:
    using Id = uint64_t;

    /// A 16-byte digest (a program's identity on the GPU side), ordered as two
    /// 64-bit words, first then second.
    struct Hash
    {
      uint64_t first = 0;
      uint64_t second = 0;
      auto operator<=>(const Hash&) const = default;
    };

    /// The id of a resource that was moved from.
    static constexpr Id NullId = ~Id(0);

    enum Type
    {
      TYPE_VERTEXARRAY = 0,
      TYPE_BUFFER = 1,
      TYPE_PROGRAM = 2,
      TYPE_TEXTURE = 3,
      TYPE_RENDERBUFFER = 4,
      TYPE_FRAMEBUFFER = 5,
    };

    explicit RenderResource(Type type);
    RenderResource(const RenderResource& other);
    RenderResource(RenderResource&& other) noexcept;
    RenderResource& operator=(const RenderResource& other);
    RenderResource& operator=(RenderResource&& other) noexcept;
    virtual ~RenderResource();

    Id resourceId() const { return m_resourceId; }
    Type resourceType() const { return m_resourceType; }

    int generation() const { return m_generation; }
    void setGeneration(int generation) { m_generation = generation; }
    /// Makes every driver upload the resource again.
    void invalidate() { ++m_generation; }

    /// How long a driver keeps the GPU object after its last use.
    unsigned expiration() const { return m_expiration; }
    void setExpiration(unsigned expiration) { m_expiration = expiration; }

  private:
    int32_t m_generation = 0;
    Id m_resourceId;
    Type m_resourceType;
    uint32_t m_expiration = 3;
  };
}
