#pragma once

#include <Geomi/RectT.hpp>
#include <Geomi/Rectangle.hpp>

#include <cstddef>
#include <vector>

namespace Geomi
{
  /// A stack of oriented clip rectangles. Each entry caches the running
  /// intersection of the bounding boxes from the bottom up to it, so that
  /// visibility tests reject by boxes before the oriented test.
  class ClipStack
  {
  public:
    /// An empty stack; copies are deep.
    ClipStack() = default;

    /// Adds r on top; its clip box is its bounding box intersected with the
    /// clip box below (possibly empty).
    ClipStack& push(const Rectangle& r);
    /// Removes the top entry; does nothing on an empty stack.
    ClipStack& pop();

    std::size_t stackDepth() const;
    /// The rectangle of entry index, counted from the bottom. Throws
    /// std::out_of_range when index >= stackDepth().
    const Rectangle& stackRectangle(std::size_t index) const;
    /// The clip box of the top entry; the empty (0, 0)-(-1, -1) when the stack
    /// is empty.
    Rectf boundingBox() const;

    /// True when p lies in every entry's clip box and rectangle; an empty
    /// stack shows everything.
    bool isVisible(const Vector2f& p) const;
    /// True when r has positive extents and every entry's clip box overlaps
    /// r's bounding box and every entry's rectangle intersects r. Each entry
    /// is tested on its own. An empty stack shows everything.
    bool isVisible(const Rectangle& r) const;

  private:
    struct Entry
    {
      Rectangle rectangle;
      /// Intersection of this entry's bounding box with the clip box below.
      Rectf clip;
    };
    /// Bottom first.
    std::vector<Entry> m_entries;
  };
}
