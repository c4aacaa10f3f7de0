// Scans the screens of a GUI application (started on whatever platform
// QT_QPA_PLATFORM names) and prints one line per record:
// name|gpu|gpuName|connection|keyIndex|left top right bottom|number|rotation
#include <Glimra/display/ScreenDetector.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtGui/QGuiApplication>

#include <cstdio>

int main(int argc, char** argv)
{
  QGuiApplication app(argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  Glimra::ScreenDetector detector;
  detector.scan(false);
  for (const Glimra::ScreenInfo& s : detector.results())
    std::printf("%s|%s|%s|%s|%d|%d %d %d %d|%d|%d\n", qPrintable(s.name), qPrintable(s.gpu), qPrintable(s.gpuName),
                qPrintable(s.connection), s.keyIndex, s.geometry.left, s.geometry.top, s.geometry.right,
                s.geometry.bottom, s.number, s.rotation);
  return 0;
}
