// Glimra/gl/CountArena.cpp - the per-frame store of multi-draw arrays.
#include <Glimra/gl/CountArena.hpp>

#include <algorithm>

namespace Glimra
{
  CountArena::Block::Block(size_t capacity) : data(new int32_t[std::max<size_t>(capacity, 1)]), capacity(capacity) {}

  int32_t* CountArena::Block::take(size_t count)
  {
    int32_t* result = data.get() + used;
    used += count;
    return result;
  }

  CountArena::CountArena() : m_main(InitialCapacity) {}

  CountArena::~CountArena() = default;

  int32_t* CountArena::allocate(size_t count)
  {
    if (count == 0)
      return nullptr;
    if (m_main.free() >= count)
      return m_main.take(count);
    if (m_main.used == 0)
    {
      // Nothing of the main block is handed out: replace it by one that
      // fits, so the request stays in a single block.
      m_main = Block(count);
      return m_main.take(count);
    }
    for (Block& block : m_overflow)
    {
      if (block.free() >= count)
        return block.take(count);
    }
    const size_t last = m_overflow.empty() ? m_main.capacity : m_overflow.back().capacity;
    m_overflow.emplace_back(std::max(2 * last, count));
    return m_overflow.back().take(count);
  }

  void CountArena::reset()
  {
    if (!m_overflow.empty())
    {
      size_t needed = m_main.used;
      for (const Block& block : m_overflow)
        needed += block.used;
      m_overflow.clear();
      m_main = Block(needed);
    }
    m_main.used = 0;
  }
}
