// TessaryServerChild.cpp - a second process for the server core's tests.
//
//     TessaryServerChild lock <configuration file>
//         makes a server object on the file, prints "LOCKED" or "NOT LOCKED",
//         then holds it until its standard input ends.
//     TessaryServerChild prepare-twice <configuration file> <configuration file>
//         runs `init` of a core loaded from each file, one after the other, in
//         this fresh process, and prints the configured pen presets as
//         "PRESETS <r,g,b,a>;..." and the number of errors logged as "ERRORS n".
#include <ZorvTessaryServerLib/TessaryServer.hpp>
#include <ZorvTessaryServerLib/TessaryServerCore.hpp>

#include <Fabrel/canvas/ColorPresetDefaults.hpp>

#include <Tandel/base/Settings.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>

#include <atomic>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  std::atomic<int> errors{0};
  Torvik::Trace::addFilter(
    [&errors](Torvik::Trace::Message& message) {
      if (message.severity >= Torvik::Trace::ERROR)
        ++errors;
      return true;
    },
    -1000.0f);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  if (argc == 3 && std::strcmp(argv[1], "lock") == 0)
  {
    TessaryServer::TessaryServer server{QFileInfo(QString::fromLocal8Bit(argv[2]))};
    std::printf("%s\n", server.isLocked() ? "LOCKED" : "NOT LOCKED");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin))
    {
    }
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "prepare-twice") == 0)
  {
    for (int i = 2; i < 4; ++i)
    {
      TessaryServer::TessaryServerCore core;
      std::optional<Tandel::Settings> loaded = Tandel::Settings::load(QString::fromLocal8Bit(argv[i]));
      if (!loaded)
        return 2;
      core.settings() = *loaded;
      if (!core.init())
        return 3;
    }
    std::printf("PRESETS ");
    for (const Torvik::ColorPMA& color : Fabrel::configuredColorPresetDefaults().annotationPresets)
      std::printf("%g,%g,%g,%g;", color.red(), color.green(), color.blue(), color.alpha());
    std::printf("\nERRORS %d\n", errors.load());
    return 0;
  }
  std::fprintf(stderr, "usage: TessaryServerChild lock <file> | prepare-twice <file> <file>\n");
  return 2;
}
