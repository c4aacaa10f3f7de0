// Glimra/display/DesktopScreens.hpp - the desktop as the display layout's
// maintenance sees it: the screens' full and available rectangles, read from
// the GUI application's screens, or a list a caller (a test) puts in place.
#pragma once

#include <QtCore/QPoint>
#include <QtCore/QRect>

#include <optional>
#include <vector>

namespace Glimra
{
  class DesktopScreens
  {
  public:
    struct Screen
    {
      QRect geometry;
      QRect available;
    };

    /// The screens, the primary one first; nothing when there is no desktop
    /// (no GUI application and no list put in place).
    static std::optional<std::vector<Screen>> current();
    /// Replaces the desktop by `screens` until `clearOverride`.
    static void setOverride(std::vector<Screen> screens);
    static void clearOverride();

    /// The index of the screen containing `p`, else the nearest one; 0 for
    /// an empty list.
    static int screenNumber(const std::vector<Screen>& screens, QPoint p);
  };
} // namespace Glimra
