// Fills in a display layout from the desktop of a GUI application (started
// on whatever platform QT_QPA_PLATFORM names) and prints, one per line, the
// screens Qt reports and the window and area values the layout received.

#include <Glimra/display/DesktopScreens.hpp>
#include <Glimra/display/MultiHead.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtGui/QGuiApplication>

#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
  QGuiApplication app(argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  const std::optional<std::vector<Glimra::DesktopScreens::Screen>> screens = Glimra::DesktopScreens::current();
  if (!screens)
  {
    std::printf("no desktop\n");
    return 1;
  }
  for (const Glimra::DesktopScreens::Screen& s : *screens)
    std::printf("screen %d %d %d %d available %d %d %d %d\n", s.geometry.x(), s.geometry.y(), s.geometry.width(),
                s.geometry.height(), s.available.x(), s.available.y(), s.available.width(), s.available.height());
  Glimra::MultiHead layout;
  auto window = std::make_unique<Glimra::MultiHead::Window>();
  window->setName("w");
  window->setFrameless(false);
  layout.addWindow(std::move(window));
  layout.autoFillValues();
  const Glimra::MultiHead::Window& w = layout.window(0);
  std::printf("window %d %d %d %d\n", w.location().x, w.location().y, w.size().x, w.size().y);
  std::printf("areas %zu graphics %g %g\n", w.areaCount(), double(w.area(0).graphicsLocation(false).x),
              double(w.area(0).graphicsSize(false).width));
  return 0;
}
