/*
 * Answers which screens the desktop has and which of them a point belongs to. A list put in place
 * by setOverride wins over the application's screens until clearOverride; a mutex guards that
 * shared list, and callers receive copies. The nearest-screen search works only on the list it is
 * handed.
 */
#include <Glimra/display/DesktopScreens.hpp>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <algorithm>
#include <climits>
#include <mutex>

namespace Glimra
{
  namespace
  {
    std::mutex s_desktopOverrideMutex;
    std::optional<std::vector<DesktopScreens::Screen>> s_desktopOverride;
  } // namespace

  std::optional<std::vector<DesktopScreens::Screen>> DesktopScreens::current()
  {
    {
      std::lock_guard<std::mutex> lock(s_desktopOverrideMutex);
      // An empty list put in place still counts as a desktop, so the caller gets an empty vector
      // rather than nullopt.
      if (s_desktopOverride)
        return s_desktopOverride;
    }
    // A plain QCoreApplication has no screens, so the cast must succeed, not just the instance
    // exist.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
      return std::nullopt;
    std::vector<Screen> screens;
    for (QScreen* screen : QGuiApplication::screens())
      screens.push_back(Screen{screen->geometry(), screen->availableGeometry()});
    return screens;
  }

  void DesktopScreens::setOverride(std::vector<Screen> screens)
  {
    std::lock_guard<std::mutex> lock(s_desktopOverrideMutex);
    s_desktopOverride = std::move(screens);
  }

  void DesktopScreens::clearOverride()
  {
    std::lock_guard<std::mutex> lock(s_desktopOverrideMutex);
    s_desktopOverride.reset();
  }

  int DesktopScreens::screenNumber(const std::vector<Screen>& screens, QPoint p)
  {
    int best = 0;
    long long bestDistance = LLONG_MAX;
    for (size_t i = 0; i < screens.size(); ++i)
    {
      const QRect& r = screens[i].geometry;
      if (r.contains(p))
        return static_cast<int>(i);
      // QRect's right() is left + width - 1. For two 1920 x 1080 screens side by side, the point
      // (2000, 1200) is 81 and 121 away from the first (21202 squared) but 0 and 121 from the
      // second (14641), so index 1 wins.
      const long long dx = p.x() < r.left() ? r.left() - p.x() : (p.x() > r.right() ? p.x() - r.right() : 0);
      const long long dy = p.y() < r.top() ? r.top() - p.y() : (p.y() > r.bottom() ? p.y() - r.bottom() : 0);
      const long long distance = dx * dx + dy * dy;
      // The strict comparison gives a tie to the lower index.
      if (distance < bestDistance)
      {
        best = static_cast<int>(i);
        bestDistance = distance;
      }
    }
    return best;
  }
} // namespace Glimra
