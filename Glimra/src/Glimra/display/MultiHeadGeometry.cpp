// Where the areas of a display layout lie in the graphics space, which
// window pixels they cover, their view transforms, and the conversions of
// points between desktop, window and graphics coordinates.
#include <Glimra/display/MultiHead.hpp>
#include <Glimra/display/MultiHeadPrivate.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Glimra
{
  namespace
  {
    // Widens a running rectangle: an empty one takes the other, an empty
    // other is skipped.
    Geomi::RectT<float> displayFold(const Geomi::RectT<float>& running, const Geomi::RectT<float>& other)
    {
      // Without the two early returns an empty rectangle at (0, 0) would pull the result to the
      // origin: folded with (500, 0)-(900, 300) it would give a low x of 0 instead of 500.
      if (running.isEmpty())
        return other;
      if (other.isEmpty())
        return running;
      return Geomi::RectT<float>(std::min(running.low.x, other.low.x), std::min(running.low.y, other.low.y),
                                 std::max(running.high.x, other.high.x), std::max(running.high.y, other.high.y));
    }

    bool geometryIsFinite(const Geomi::Matrix4T<float>& m)
    {
      for (float v : m.m)
        if (!std::isfinite(v))
          return false;
      return true;
    }

    Geomi::Matrix4T<float> displayTranslate(float x, float y, float z)
    {
      // Entries are given row by row with the offset in the last column, so in a product the
      // right-hand matrix acts first.
      return Geomi::Matrix4T<float>(1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1);
    }

    Geomi::Matrix4T<float> displayScale(float x, float y, float z)
    {
      return Geomi::Matrix4T<float>(x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1);
    }
  } // namespace

  // -------------------------------------------------------------------- Area

  void MultiHead::Area::updateBBox()
  {
    // The seams widen the area outwards: x on the left, y on the right, z at the high y edge, w at
    // the low y edge. Location (100, 0), size (800, 600) and seams (10, 20, 30, 40) give (90, -40)
    // to (920, 630). graphicsBounds, viewTransform and the point conversions read this stored
    // rectangle instead of the attributes, so it must be recomputed when one of the three changes.
    const Geomi::Vector2T<float> gl = d->graphicsLocation.value();
    const Geomi::Vector2T<float> gs = d->graphicsSize.value();
    const Geomi::Vector4T<float> s = d->seams.value();
    d->bounds = Geomi::RectT<float>(gl.x - s.x, gl.y - s.w, gl.x + gs.x + s.y, gl.y + gs.y + s.z);
    // An area that is not yet in an owned window updates its bounds silently, which lets a caller
    // set it up before adding it.
    if (Window* w = window(); w && w->owner())
      w->owner()->eventSend("graphics-bounds-changed");
  }

  const Geomi::RectT<float>& MultiHead::Area::graphicsBounds() const { return d->bounds; }

  Geomi::Vector2T<float> MultiHead::Area::graphicsLocation(bool withSeams) const
  {
    const Geomi::Vector2T<float> gl = d->graphicsLocation.value();
    if (!withSeams)
      return gl;
    // The same low corner as in updateBBox, but taken from the attributes, so it does not depend
    // on the stored bounds.
    const Geomi::Vector4T<float> s = d->seams.value();
    return Geomi::Vector2T<float>(gl.x - s.x, gl.y - s.w);
  }

  Geomi::SizeT<float> MultiHead::Area::graphicsSize(bool withSeams) const
  {
    const Geomi::Vector2T<float> gs = d->graphicsSize.value();
    if (!withSeams)
      return Geomi::SizeT<float>(gs.x, gs.y);
    const Geomi::Vector4T<float> s = d->seams.value();
    return Geomi::SizeT<float>(gs.x + s.x + s.y, gs.y + s.z + s.w);
  }

  float MultiHead::Area::maxSeam() const
  {
    const Geomi::Vector4T<float> s = d->seams.value();
    return std::max(std::max(s.x, s.y), std::max(s.z, s.w));
  }

  Geomi::RectT<int> MultiHead::Area::viewport() const
  {
    // The y location counts from the window's lower edge, as the conversions below show by
    // subtracting it from the window height. It is not flipped here.
    const Geomi::Vector2T<int> loc = d->location.value();
    const Geomi::Vector2T<int> size = d->size.value();
    return Geomi::RectT<int>(loc.x, loc.y, loc.x + size.x, loc.y + size.y);
  }

  Geomi::Matrix4T<float> MultiHead::Area::viewTransform() const
  {
    const Geomi::RectT<float>& b = d->bounds;
    // The high y edge takes the role of the bottom, which turns the axis over: graphics y grows
    // downwards, view y upwards.
    const float l = b.low.x, r = b.high.x, bo = b.high.y, t = b.low.y, n = -1.0f, f = 1.0f;
    if (r == l || t == bo)
      return Geomi::Matrix4T<float>::identity(); // a zero-size area shows nothing
    // Read right to left: the corner at low x and high y moves to the origin, the bounds shrink to
    // 0..1, and v stretches that to -1..1. With bounds 0..1920 by 0..1080, y 1080 becomes -1, y 0
    // becomes 1 and x 960 becomes 0.
    const Geomi::Matrix4T<float> u =
      displayScale(1.0f / (r - l), 1.0f / (t - bo), 1.0f / (f - n)) * displayTranslate(-l, -bo, -n);
    const Geomi::Matrix4T<float> v = displayTranslate(-1, -1, -1) * displayScale(2, 2, 2);
    const Geomi::Matrix4T<float> p = v * u;
    // Bounds read from a file may be tiny or huge: a transform that is not
    // finite draws nothing sensible, so the area is drawn untransformed.
    if (!geometryIsFinite(p))
      return Geomi::Matrix4T<float>::identity();
    if (d->method.value() != 1)
      return p;
    // The keystone matrix works on 0..1, so c and bm bring -1..1 there and dm takes it back. The
    // -1 entries of dm sit in the w column, so the shift still holds after the perspective divide:
    // (2x - w) / w is 2(x / w) - 1.
    const Geomi::Matrix4T<float> c = displayTranslate(1, 1, 0);
    const Geomi::Matrix4T<float> bm = displayScale(0.5f, 0.5f, 0.5f);
    const Geomi::Matrix4T<float> dm(2, 0, 0, -1, 0, 2, 0, -1, 0, 0, 2, 0, 0, 0, 0, 1);
    const Geomi::Matrix4T<float> result = dm * d->keyStone.matrix() * bm * c * p;
    return geometryIsFinite(result) ? result : p;
  }

  Geomi::Vector2T<float> MultiHead::Area::windowToGraphics(Geomi::Vector2T<float> p, int windowHeight, bool& ok) const
  {
    // p counts y from the top of the window but the area's location counts from the bottom, hence
    // the top edge at h - loc.y - size.y. For a window 1080 high and an area at y 0 with height
    // 540 that edge is 540, so p.y 540 gives v 1 and p.y 1080 gives v 0.
    const Geomi::Vector2T<float> loc(d->location.value());
    const Geomi::Vector2T<float> size(d->size.value());
    const float h = float(windowHeight);
    const float u = (p.x - loc.x) / size.x;
    const float v = 1.0f - (p.y - (h - loc.y - size.y)) / size.y;
    bool inverted = false;
    Geomi::Matrix4T<float> kinv = d->keyStone.matrix().inverse(&inverted, 1.1920929e-7f);
    // A keystone that cannot be inverted is treated as no correction, so the point still maps
    // linearly.
    if (!inverted)
      kinv = Geomi::Matrix4T<float>::identity();
    const Geomi::Vector4T<float> q = GLKeyStone::projectCorrected(kinv, Geomi::Vector2T<float>(u, v));
    const float f = q.x, g = q.y;
    // Both edges count as inside, so a point on a shared border can belong to two areas, and the
    // order in which the caller asks them decides.
    ok = f >= 0.0f && f <= 1.0f && g >= 0.0f && g <= 1.0f;
    const Geomi::RectT<float>& b = d->bounds;
    // 1 - g makes y grow downwards again, so g 1 is the low y edge. The point is worked out even
    // when ok is false and may then lie outside the bounds.
    return Geomi::Vector2T<float>(b.low.x + (b.high.x - b.low.x) * f, b.low.y + (b.high.y - b.low.y) * (1.0f - g));
  }

  Geomi::Vector2T<float> MultiHead::Area::graphicsToWindow(Geomi::Vector2T<float> g, int windowHeight, bool& ok) const
  {
    // The reverse of windowToGraphics: normalise within the bounds, apply the keystone itself
    // rather than its inverse, then place the result in the window with y from the top. In the
    // same example the low y edge gives l 1 without a keystone, and so a window y of 540.
    const Geomi::RectT<float>& b = d->bounds;
    const float u = (g.x - b.low.x) / (b.high.x - b.low.x);
    const float v = 1.0f - (g.y - b.low.y) / (b.high.y - b.low.y);
    const Geomi::Vector4T<float> q = GLKeyStone::projectCorrected(d->keyStone.matrix(), Geomi::Vector2T<float>(u, v));
    const float h = q.x, l = q.y;
    ok = h >= 0.0f && h <= 1.0f && l >= 0.0f && l <= 1.0f;
    const Geomi::Vector2T<float> loc(d->location.value());
    const Geomi::Vector2T<float> size(d->size.value());
    return Geomi::Vector2T<float>(size.x * h + loc.x, float(windowHeight) - size.y - loc.y + size.y * (1.0f - l));
  }

  // ------------------------------------------------------------------ Window

  Geomi::RectT<int> MultiHead::Window::getRect() const
  {
    // The high corner is location plus size, one past the last pixel, unlike QRect::right().
    const Geomi::Vector2T<int> loc = d->location.value();
    const Geomi::Vector2T<int> size = d->size.value();
    return Geomi::RectT<int>(loc.x, loc.y, loc.x + size.x, loc.y + size.y);
  }

  Geomi::RectT<float> MultiHead::Window::graphicsBounds() const
  {
    if (areas_.empty())
      return Geomi::RectT<float>(0, 0, 99, 99);
    Geomi::RectT<float> bounds = areas_.front()->graphicsBounds();
    for (size_t i = 1; i < areas_.size(); ++i)
      bounds = displayFold(bounds, areas_[i]->graphicsBounds());
    return bounds;
  }

  Geomi::Vector2T<float> MultiHead::Window::windowToGraphics(Geomi::Vector2T<float> p, bool& ok) const
  {
    // The first area that contains the point wins, so the order of the areas matters where they
    // overlap. If none does, ok is false and the result is the last area's point, or (0, 0) for a
    // window without areas.
    Geomi::Vector2T<float> result(0, 0);
    const int height = d->size.value().y;
    for (const std::unique_ptr<Area>& a : areas_)
    {
      bool inside = false;
      result = a->windowToGraphics(p, height, inside);
      if (inside)
      {
        ok = true;
        return result;
      }
    }
    ok = false;
    return result;
  }

  QPointF MultiHead::Window::windowToGraphics(QPointF p, bool& ok) const
  {
    const Geomi::Vector2T<float> g = windowToGraphics(Geomi::Vector2T<float>(float(p.x()), float(p.y())), ok);
    return QPointF(g.x, g.y);
  }

  Geomi::Vector2T<float> MultiHead::Window::desktopToGraphics(Geomi::Vector2T<float> p, bool& ok) const
  {
    const Geomi::Vector2T<float> loc(d->location.value());
    return windowToGraphics(p - loc, ok);
  }

  // --------------------------------------------------------------- MultiHead

  Geomi::RectT<float> MultiHead::graphicsBounds() const
  {
    if (windows_.empty())
      return Geomi::RectT<float>(0, 0, 100, 100);
    Geomi::RectT<float> bounds = windows_.front()->graphicsBounds();
    for (size_t i = 1; i < windows_.size(); ++i)
      bounds = displayFold(bounds, windows_[i]->graphicsBounds());
    return bounds;
  }

  int MultiHead::width() const
  {
    float largest = -1000000.0f, smallest = 1000000.0f;
    for (const std::unique_ptr<Window>& w : windows_)
      for (size_t i = 0; i < w->areaCount(); ++i)
      {
        const Area& a = w->area(i);
        const Geomi::Vector2T<float> gl = a.graphicsLocationValue(), gs = a.graphicsSizeValue();
        const Geomi::Vector4T<float> s = a.seams();
        smallest = std::min(smallest, gl.x - s.x);
        largest = std::max(largest, gl.x + gs.x + s.y);
      }
    // The cast drops the fraction: a span of 100.7 gives 100.
    return static_cast<int>(largest - smallest);
  }

  int MultiHead::height() const
  {
    float largest = -1000000.0f, smallest = 1000000.0f;
    for (const std::unique_ptr<Window>& w : windows_)
      for (size_t i = 0; i < w->areaCount(); ++i)
      {
        const Area& a = w->area(i);
        const Geomi::Vector2T<float> gl = a.graphicsLocationValue(), gs = a.graphicsSizeValue();
        const Geomi::Vector4T<float> s = a.seams();
        smallest = std::min(smallest, gl.y - s.w);
        largest = std::max(largest, gl.y + gs.y + s.z);
      }
    return static_cast<int>(largest - smallest);
  }

  Geomi::SizeT<float> MultiHead::size() const { return Geomi::SizeT<float>(float(width()), float(height())); }

  Geomi::RectT<float> MultiHead::layerSize() const
  {
    // Only (0, 0) counts as unset and falls back to the graphics bounds. A size with one zero side
    // is used as it stands.
    const Geomi::Vector2T<int> l = d->layerSize.value();
    // 64-bit squares: a huge stored size must not overflow.
    const int64_t squares = int64_t(l.x) * l.x + int64_t(l.y) * l.y;
    if (static_cast<float>(std::sqrt(double(squares))) != 0.0f)
      return Geomi::RectT<float>(0, 0, float(l.x), float(l.y));
    return graphicsBounds();
  }

  void MultiHead::adjustGraphicsToOrigin()
  {
    // Taken once, as a copy, before an area moves: recomputed inside the loop, the offset would
    // change after the first move. Areas at x -1920 and 0 end at 0 and 1920. The bounds include
    // the seams, so with a left seam of 10 the outermost area ends at x 10 and its seam edge at 0.
    const Geomi::RectT<float> bounds = graphicsBounds();
    for (const std::unique_ptr<Window>& w : windows_)
      for (size_t i = 0; i < w->areaCount(); ++i)
      {
        Area& a = w->area(i);
        a.setGraphicsLocation(a.graphicsLocationValue() - bounds.low);
      }
  }

  MultiHead::GraphicsPoint MultiHead::desktopToGraphics(Geomi::Vector2T<float> p, int screen) const
  {
    GraphicsPoint result;
    // Without a matching window the caller gets the desktop point back, marked as not valid.
    result.point = p;
    result.valid = false;
    const Window* chosen = nullptr;
    float best = 0;
    for (const std::unique_ptr<Window>& w : windows_)
    {
      // Negative screen numbers count as 0 on both sides, so a window with screen -1 answers for
      // screen 0.
      if (w->isVirtual() || std::max(w->screenNumber(), 0) != std::max(screen, 0))
        continue;
      const Geomi::RectT<float> r(w->getRect());
      if (p.x >= r.low.x && p.x <= r.high.x && p.y >= r.low.y && p.y <= r.high.y)
      {
        // Replaces a nearest window remembered earlier and ends the search, so of overlapping
        // windows the first wins.
        chosen = w.get();
        break;
      }
      const float dx = p.x < r.low.x ? r.low.x - p.x : (p.x > r.high.x ? p.x - r.high.x : 0.0f);
      const float dy = p.y < r.low.y ? r.low.y - p.y : (p.y > r.high.y ? p.y - r.high.y : 0.0f);
      // The larger of the two axis gaps is the distance: 30 to the side and 10 below counts as 30.
      // At equal distance the earlier window stays.
      const float distance = std::max(dx, dy);
      if (!chosen || distance < best)
      {
        chosen = w.get();
        best = distance;
      }
    }
    if (chosen)
    {
      bool ok = false;
      result.point = chosen->desktopToGraphics(p, ok);
      result.valid = ok;
    }
    return result;
  }

  MultiHead::DesktopPoint MultiHead::graphicsToDesktop(Geomi::Vector2T<float> g) const
  {
    // The first area of a non-virtual window that contains the point wins. Failing that, the point
    // of the first such area is returned with valid false, and if there is no such area g comes
    // back with screen -1.
    DesktopPoint result;
    result.screen = -1;
    result.point = g;
    result.valid = false;
    bool first = true;
    for (const std::unique_ptr<Window>& w : windows_)
    {
      if (w->isVirtual())
        continue;
      const Geomi::Vector2T<float> loc(w->location());
      for (size_t i = 0; i < w->areaCount(); ++i)
      {
        bool ok = false;
        const Geomi::Vector2T<float> p = w->area(i).graphicsToWindow(g, w->size().y, ok) + loc;
        if (ok)
        {
          result.screen = w->screenNumber();
          result.point = p;
          result.valid = true;
          return result;
        }
        if (first)
        {
          result.screen = w->screenNumber();
          result.point = p;
          first = false;
        }
      }
    }
    return result;
  }
} // namespace Glimra
