// ConfigureDbChild.cpp - runs the database set-up on the configuration file
// given as the argument, as the server program's "--configure-db" does
// (template first when the file is missing); prints "ERROR: <message>" and
// exits 1 on failure. The tests run it on a pseudo-terminal to type at its
// password prompt.
#include <ZorvTessaryServerCommands/DatabaseSetup.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  // Logging runs without a printer: the terminal shows only the prompt, the
  // echo and the outcome.
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>());
  if (argc != 2)
    return 2;
  const QString path = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
  try
  {
    if (!QFileInfo::exists(path))
      TessaryConnect::createTemplateConfigFile(path);
    TessaryConnect::configureDatabase(path);
  }
  catch (const std::exception& error)
  {
    std::printf("ERROR: %s\n", error.what());
    std::fflush(stdout);
    return 1;
  }
  std::printf("DONE\n");
  std::fflush(stdout);
  return 0;
}
