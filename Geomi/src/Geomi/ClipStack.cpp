#include <Geomi/ClipStack.hpp>

#include <algorithm>
#include <stdexcept>

namespace Geomi
{
  namespace
  {
    bool boxesOverlap(const Rectf& clip, const Rectf& b)
    {
      if (clip.low.x > b.high.x || b.low.x > clip.high.x)
        return false;
      return !(clip.low.y > b.high.y || b.low.y > clip.high.y);
    }
  }

  ClipStack& ClipStack::push(const Rectangle& r)
  {
    Rectf box = r.boundingBox();
    if (!m_entries.empty())
    {
      const Rectf& top = m_entries.back().clip;
      box = Rectf(std::max(box.low.x, top.low.x), std::max(box.low.y, top.low.y), std::min(box.high.x, top.high.x),
                  std::min(box.high.y, top.high.y));
    }
    m_entries.push_back(Entry{r, box});
    return *this;
  }

  ClipStack& ClipStack::pop()
  {
    if (!m_entries.empty())
      m_entries.pop_back();
    return *this;
  }

  std::size_t ClipStack::stackDepth() const { return m_entries.size(); }

  const Rectangle& ClipStack::stackRectangle(std::size_t index) const
  {
    if (index >= m_entries.size())
      throw std::out_of_range("ClipStack::stackRectangle # index out of range");
    return m_entries[index].rectangle;
  }

  Rectf ClipStack::boundingBox() const
  {
    if (m_entries.empty())
      return Rectf();
    return m_entries.back().clip;
  }

  bool ClipStack::isVisible(const Vector2f& p) const
  {
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
    {
      if (!it->clip.contains(p) || !it->rectangle.contains(p))
        return false;
    }
    return true;
  }

  bool ClipStack::isVisible(const Rectangle& r) const
  {
    if (m_entries.empty())
      return true;
    if (r.extent0() <= 0.0f || r.extent1() <= 0.0f)
      return false;
    const Rectf b = r.boundingBox();
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
    {
      if (!boxesOverlap(it->clip, b) || !it->rectangle.intersects(r))
        return false;
    }
    return true;
  }
}
