// zorv-upload-reader - reads uploaded images and PDFs for the server.
//
// Started by Pdf::UploadReaderPool with the socket it serves and its memory
// limit; it ends when the server closes the socket or ends itself. See
// Pdf/UploadReaderWorker.hpp for its limits.
#include <Pdf/UploadReaderWorker.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

namespace
{
  struct Options
  {
    int socket = -1;
    uint64_t memoryBytes = 0;
  };

  bool parseOptions(int argc, char** argv, Options& options)
  {
    for (int i = 1; i < argc; ++i)
    {
      const QByteArray argument(argv[i]);
      bool ok = false;
      if (argument.startsWith("--socket="))
        options.socket = argument.mid(9).toInt(&ok);
      else if (argument.startsWith("--memory-bytes="))
        options.memoryBytes = argument.mid(15).toULongLong(&ok);
      if (!ok)
        return false;
    }
    return options.socket >= 0;
  }
}

int main(int argc, char** argv)
{
  // The reader goes with the server, also when the server is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1)
    return 0;
  // One malloc arena: each further one reserves address space that the
  // memory limit would count.
  ::mallopt(M_ARENA_MAX, 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  QCoreApplication app(argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  Options options;
  if (!parseOptions(argc, argv, options))
  {
    Torvik::Trace::error("UploadReader::main # Usage: zorv-upload-reader --socket=<fd> [--memory-bytes=<n>]");
    return 2;
  }
  return Pdf::UploadReaderWorker::run(options.socket, options.memoryBytes);
}
