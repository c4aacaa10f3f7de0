// Glimra/gl/CountArena.hpp - the per-frame store of the first-vertex and
// vertex-count arrays of multi-draw commands.
//
// One main block serves a frame; a frame that needs more opens overflow
// blocks, and the next reset grows the main block to what the frame used, so
// later frames of the same size allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Glimra
{
  class CountArena
  {
  public:
    static constexpr size_t InitialCapacity = 1024;

    CountArena();
    ~CountArena();
    CountArena(const CountArena&) = delete;
    CountArena& operator=(const CountArena&) = delete;

    /// `count` integers that stay valid until `reset`; null for 0.
    int32_t* allocate(size_t count);
    /// Frees the overflow blocks, growing the main block to the frame's use,
    /// and marks everything unused. Earlier results become invalid.
    void reset();

    size_t mainCapacity() const { return m_main.capacity; }
    size_t mainUsed() const { return m_main.used; }
    size_t overflowBlocks() const { return m_overflow.size(); }
    /// Capacity of overflow block `index`, in creation order.
    size_t overflowCapacity(size_t index) const { return m_overflow.at(index).capacity; }

  private:
    struct Block
    {
      std::unique_ptr<int32_t[]> data;
      size_t used = 0;
      size_t capacity = 0;

      explicit Block(size_t capacity);
      int32_t* take(size_t count);
      size_t free() const { return capacity - used; }
    };

    Block m_main;
    std::vector<Block> m_overflow;
  };
}
