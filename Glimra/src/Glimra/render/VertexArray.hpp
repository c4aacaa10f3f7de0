// Glimra/render/VertexArray.hpp - which buffers feed a draw call with which vertex
// layout, and the optional index buffer.
//
// Buffers are held by resource id, never by pointer: the driver looks them
// up through the render manager when it builds its vertex array object.
#pragma once

#include <Glimra/render/RenderResource.hpp>
#include <Glimra/render/VertexDescription.hpp>

#include <cstddef>
#include <memory>

namespace Glimra
{
  class Buffer;

  class VertexArray : public RenderResource
  {
  public:
    struct Binding
    {
      RenderResource::Id buffer = 0;
      VertexDescription description;
    };

    VertexArray();
    VertexArray(const VertexArray&) = delete;
    VertexArray& operator=(const VertexArray&) = delete;
    VertexArray(VertexArray&& other) noexcept;
    VertexArray& operator=(VertexArray&& other) noexcept;
    ~VertexArray() override;

    /// Appends a binding unless that buffer has one already (the first
    /// description stays); raises the generation only when appended.
    void addBinding(const Buffer& buffer, const VertexDescription& description);
    /// Removes the first binding of that buffer; the generation rises only
    /// when one was removed.
    void removeBinding(const Buffer& buffer);
    /// Removes every binding; an empty array is left untouched.
    void clear();
    /// Raises the generation, also when the id does not change.
    void setIndexBuffer(const Buffer& buffer);

    std::size_t bindingCount() const;
    const Binding& binding(std::size_t index) const;
    /// The index buffer's id, 0 for none.
    RenderResource::Id indexBuffer() const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
