// Glimra/render/VertexArray.cpp - bindings and the generation rules.
#include <Glimra/render/VertexArray.hpp>

#include <Glimra/render/Buffer.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace Glimra
{
  class VertexArray::D
  {
  public:
    std::vector<Binding> bindings;
    /// 0 when no index buffer is set.
    RenderResource::Id indexBuffer = 0;
  };

  VertexArray::VertexArray() : RenderResource(TYPE_VERTEXARRAY), m_d(std::make_unique<D>()) {}

  // The moved-from array is left without a D, so it may only be destroyed or assigned to.
  VertexArray::VertexArray(VertexArray&& other) noexcept : RenderResource(std::move(other)), m_d(std::move(other.m_d))
  {
  }

  VertexArray& VertexArray::operator=(VertexArray&& other) noexcept
  {
    if (this == &other)
      return *this;
    RenderResource::operator=(std::move(other));
    // The swap hands the old bindings to `other`, which frees them when it is destroyed.
    std::swap(m_d, other.m_d);
    return *this;
  }

  VertexArray::~VertexArray() = default;

  // A second call for the same buffer does not update its layout; to change it, remove the binding
  // first.
  void VertexArray::addBinding(const Buffer& buffer, const VertexDescription& description)
  {
    const RenderResource::Id id = buffer.resourceId();
    const bool present = std::any_of(m_d->bindings.begin(), m_d->bindings.end(),
                                     [id](const Binding& binding) { return binding.buffer == id; });
    if (present)
      return;
    m_d->bindings.push_back(Binding{id, description});
    invalidate();
  }

  void VertexArray::removeBinding(const Buffer& buffer)
  {
    const RenderResource::Id id = buffer.resourceId();
    auto it = std::find_if(m_d->bindings.begin(), m_d->bindings.end(),
                           [id](const Binding& binding) { return binding.buffer == id; });
    if (it == m_d->bindings.end())
      return;
    // Later bindings move down by one index, and references obtained from `binding` to them or to
    // the erased one become invalid.
    m_d->bindings.erase(it);
    invalidate();
  }

  // The index buffer stays set; only the vertex bindings go.
  void VertexArray::clear()
  {
    if (m_d->bindings.empty())
      return;
    m_d->bindings.clear();
    invalidate();
  }

  void VertexArray::setIndexBuffer(const Buffer& buffer)
  {
    m_d->indexBuffer = buffer.resourceId();
    invalidate();
  }

  std::size_t VertexArray::bindingCount() const { return m_d->bindings.size(); }
  // The index is not checked; it must be below `bindingCount()`.
  const VertexArray::Binding& VertexArray::binding(std::size_t index) const { return m_d->bindings[index]; }
  RenderResource::Id VertexArray::indexBuffer() const { return m_d->indexBuffer; }
}
