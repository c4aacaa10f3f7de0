// The operations on a whole display layout: a Full HD default, filling in
// what a layout file leaves open from the desktop, taking over another
// layout while keeping matching objects, and dropping contained areas.
#include <Glimra/display/DesktopScreens.hpp>
#include <Glimra/display/MultiHead.hpp>
#include <Glimra/display/MultiHeadPrivate.hpp>

#include <Attrix/XMLArchive.hpp>

#include <QtCore/QSet>

#include <algorithm>
#include <cmath>

namespace Glimra
{
  namespace
  {
    // Rounds half away from zero, as the layout's filled-in values do.
    int maintenanceRound(double v) { return static_cast<int>(std::round(v)); }

    // The exact centre: the integer centre of a rectangle of even width lies
    // half a pixel to the left, which would put a full-screen window at -1.
    double maintenanceCentreX(const QRect& r) { return r.left() + r.width() * 0.5; }
    double maintenanceCentreY(const QRect& r) { return r.top() + r.height() * 0.5; }

    // True only for a value on the user layer. A value found on another layer alone still counts
    // as open and gets filled in.
    bool maintenanceIsSet(const Attrix::Attribute& a) { return a.isValueDefinedOnLayer(Attrix::Attribute::USER); }

    MultiHead::Window* maintenanceWindowNamed(const MultiHead& layout, const QByteArray& name)
    {
      // Of several windows with the same name the first is returned. The window stays owned by the
      // layout, and the result is null if no name matches.
      for (size_t i = 0; i < layout.windowCount(); ++i)
        if (layout.window(i).name() == name)
          return &layout.window(i);
      return nullptr;
    }
  } // namespace

  void MultiHead::createFullHDConfig()
  {
    // The new window is added to those the layout already has and does not replace them.
    auto window = std::make_unique<Window>(nullptr);
    window->setLocation(Geomi::Vector2T<int>(0, 0));
    window->setSize(Geomi::Vector2T<int>(1920, 1080));
    auto area = std::make_unique<Area>();
    area->setLocation(Geomi::Vector2T<int>(0, 0));
    area->setSize(Geomi::SizeT<int>(1920, 1080));
    area->setGraphicsGeometry(0, 0, 1920, 1080);
    window->addArea(std::move(area));
    addWindow(std::move(window));
  }

  void MultiHead::autoFillValues()
  {
    // The union of the window rectangles: left, top, right, bottom.
    int unionLeft = 0, unionTop = 0, unionRight = -1, unionBottom = -1;
    if (const std::optional<std::vector<DesktopScreens::Screen>> screens = DesktopScreens::current();
        screens && !screens->empty())
    {
      // This loop has to finish before areas are created: their positions are relative to the
      // union of the windows, and a later window may lie further left.
      for (const std::unique_ptr<Window>& w : windows_)
      {
        const bool full = w->fullscreen() || w->frameless();
        auto reference = [&](int screen) {
          // Negative numbers, such as the -1 passed below, pick the first screen.
          const DesktopScreens::Screen& s = (*screens)[static_cast<size_t>(std::max(screen, 0))];
          return full ? s.geometry : s.available;
        };
        const bool locationSet = maintenanceIsSet(w->locationAttribute());
        const bool sizeSet = maintenanceIsSet(w->sizeAttribute());
        if (!locationSet && !sizeSet)
        {
          // An ordinary window gets 80 percent of the available space, centred: 1920 by 1040 at
          // (0, 0) gives a size of 1536 by 832 at (192, 104). Full-screen and frameless windows
          // cover the whole screen.
          const QRect r = reference(-1);
          const double cx = maintenanceCentreX(r), cy = maintenanceCentreY(r);
          double width = r.width(), height = r.height();
          if (!full)
          {
            width *= 0.8;
            height *= 0.8;
          }
          w->setLocation(Geomi::Vector2T<int>(maintenanceRound(cx - width * 0.5), maintenanceRound(cy - height * 0.5)));
          w->setSize(Geomi::Vector2T<int>(maintenanceRound(width), maintenanceRound(height)));
        }
        else if (sizeSet && !locationSet)
        {
          const QRect r = reference(-1);
          const double cx = maintenanceCentreX(r), cy = maintenanceCentreY(r);
          // The clamp to 0 matters when the window is larger than the screen: 2400 wide on 1920
          // would otherwise start at x -240.
          const Geomi::Vector2T<int> size = w->size();
          w->setLocation(Geomi::Vector2T<int>(std::max(0, maintenanceRound(cx - size.x * 0.5)),
                                              std::max(0, maintenanceRound(cy - size.y * 0.5))));
        }
        else if (locationSet && !sizeSet)
        {
          const Geomi::Vector2T<int> loc = w->location();
          const QRect r = reference(DesktopScreens::screenNumber(*screens, QPoint(loc.x, loc.y)));
          const float e = full ? 0.0f : 0.1f;
          // The window reaches from its location to a tenth of the width before the right edge, or
          // to the edge itself if full. The + 1 is needed because QRect::right() is the last
          // pixel. On 1920 pixels starting at 0, x 100 gives 1628, while x 1500 gives 228 and so
          // ends up with half the width, 960.
          const int widthCandidate = static_cast<int>(float(r.right()) + 1.0f - e * float(r.width()) - float(loc.x));
          const int heightCandidate = static_cast<int>(float(r.bottom()) + 1.0f - e * float(r.height()) - float(loc.y));
          w->setSize(
            Geomi::Vector2T<int>(std::max(r.width() / 2, widthCandidate), std::max(r.height() / 2, heightCandidate)));
        }
        const Geomi::Vector2T<int> loc = w->location(), size = w->size();
        const int left = loc.x, top = loc.y, right = loc.x + size.x, bottom = loc.y + size.y;
        // The start values, with right below left, mark an empty union, so the first window is
        // taken over whole instead of being merged with the point (0, 0).
        if (unionRight < unionLeft || unionBottom < unionTop)
        {
          unionLeft = left;
          unionTop = top;
          unionRight = right;
          unionBottom = bottom;
        }
        else if (right >= left && bottom >= top)
        {
          unionLeft = std::min(unionLeft, left);
          unionTop = std::min(unionTop, top);
          unionRight = std::max(unionRight, right);
          unionBottom = std::max(unionBottom, bottom);
        }
      }
    }

    bool created = false;
    for (const std::unique_ptr<Window>& w : windows_)
    {
      const Geomi::Vector2T<int> loc = w->location(), size = w->size();
      if (w->areaCount() == 0)
      {
        // Filled in before the area joins the window, so that only the one
        // event below reports the new area.
        auto area = std::make_unique<Area>();
        area->setName("Area");
        area->setSize(Geomi::SizeT<int>(size.x, size.y));
        // Windows at x 1920 and 3840 get areas at 0 and 1920. Without screen information the union
        // keeps its start values, the offset is 0 and the window location is used unchanged.
        area->setGraphicsLocation(Geomi::Vector2T<float>(float(loc.x - unionLeft), float(loc.y - unionTop)));
        area->setGraphicsSize(Geomi::SizeT<float>(float(size.x), float(size.y)));
        w->addArea(std::move(area));
        created = true;
      }
      for (size_t i = 0; i < w->areaCount(); ++i)
      {
        Area& a = w->area(i);
        // The pixel size comes first because the graphics size below is copied from it.
        if (!maintenanceIsSet(a.sizeAttribute()))
          a.setSize(Geomi::SizeT<int>(size.x, size.y));
        if (!maintenanceIsSet(a.graphicsSizeAttribute()))
          a.setGraphicsSize(Geomi::SizeT<float>(float(a.size().width), float(a.size().height)));
        if (!maintenanceIsSet(a.graphicsLocationAttribute()))
          a.setGraphicsLocation(Geomi::Vector2T<float>(float(loc.x), float(loc.y)));
      }
    }
    if (created)
      eventSend("graphics-bounds-changed");
  }

  void MultiHead::mergeConfiguration(const MultiHead& other)
  {
    // Windows are matched by name. With A and B here and B and C in the other layout, A is
    // dropped, B stays the same object and C is created, after which `common` holds B and C.
    QSet<QByteArray> mine, theirs;
    for (const std::unique_ptr<Window>& w : windows_)
      mine.insert(w->name());
    for (size_t i = 0; i < other.windowCount(); ++i)
      theirs.insert(other.window(i).name());
    QSet<QByteArray> common = mine;
    common.intersect(theirs);

    windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                  [&common](const std::unique_ptr<Window>& w) { return !common.contains(w->name()); }),
                   windows_.end());
    for (size_t i = 0; i < other.windowCount(); ++i)
    {
      const QByteArray name = other.window(i).name();
      if (common.contains(name))
        continue;
      auto window = std::make_unique<Window>(this);
      window->setName(name);
      addWindow(std::move(window));
      // This also keeps a second window of the same name in the other layout from being created
      // again.
      common.insert(name);
    }
    // Windows are looked up by name among the windows themselves: a name is
    // taken from a file and must not be read as an attribute path.
    for (const QByteArray& name : common)
    {
      const Window* from = maintenanceWindowNamed(other, name);
      Window* to = maintenanceWindowNamed(*this, name);
      if (from && to)
        Attrix::Node::copyValues(*from, *to);
    }
    for (const auto& [name, child] : other.attributes())
    {
      // This layout keeps its own identity, as `copyValues` keeps the target's.
      if (!child || name == "id")
        continue;
      Attrix::Attribute* target = nullptr;
      // Windows are matched by their own name, other children by attribute key. The cast in the
      // loop below keeps a child that is not a window from being read into a window under the same
      // key.
      if (const Window* w = dynamic_cast<const Window*>(child))
        target = maintenanceWindowNamed(*this, w->name());
      else
        for (const auto& [ownName, ownChild] : attributes())
          if (ownName == name && !dynamic_cast<Window*>(ownChild))
          {
            target = ownChild;
            break;
          }
      if (!target)
        continue;
      Attrix::XMLArchive archive(4);
      const Attrix::ArchiveElement element = child->serialize(archive);
      // A child that serialises to nothing leaves its target as it was.
      if (!element.isNull())
        target->deserialize(element);
    }
    removeDuplicateAreas();
  }

  void MultiHead::removeDuplicateAreas()
  {
    // An area is dropped when it lies wholly within another area of the same window and is
    // strictly smaller. Two areas with the same rectangle therefore both stay.
    for (const std::unique_ptr<Window>& w : windows_)
    {
      for (size_t a = 0; a < w->areaCount(); ++a)
      {
        size_t j = 0;
        while (j < w->areaCount())
        {
          if (j == a)
          {
            ++j;
            continue;
          }
          // Fetched anew in each round, because a removal shifts the areas and ends the life of
          // one of them.
          const Area& p = w->area(a);
          const Area& q = w->area(j);
          const Geomi::Vector2T<int> pl = p.location(), ql = q.location();
          const Geomi::SizeT<int> ps = p.size(), qs = q.size();
          const bool inside =
            ql.x >= pl.x && ql.x + qs.width <= pl.x + ps.width && ql.y >= pl.y && ql.y + qs.height <= pl.y + ps.height;
          if (inside && int64_t(qs.width) * qs.height < int64_t(ps.width) * ps.height)
          {
            // The next area moves down to j, so j is not advanced. If the removed area came before
            // a, a steps back to keep naming the same area: with a 1 and j 0, a becomes 0.
            w->removeArea(j);
            if (j < a)
              --a;
            continue;
          }
          ++j;
        }
      }
    }
  }
} // namespace Glimra
