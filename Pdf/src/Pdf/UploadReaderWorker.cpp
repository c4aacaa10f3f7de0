// Pdf/UploadReaderWorker.cpp - the upload reader's side: its limits, and
// one request after the other read from the server's socket.
#include <Pdf/UploadReaderWorker.hpp>

#include <Pdf/PDFManagerPrivate.hpp>
#include <Pdf/UploadReaderProtocol.hpp>

#include <Glimra/image/BoundedImageReader.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QFile>
#include <QtCore/QSize>
#include <QtGui/QImageReader>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace Pdf
{
  namespace
  {
    using detail::UploadReaderAnswer;
    using detail::UploadReaderRequest;
    using detail::UploadReaderStatus;
    using detail::UploadReaderWork;

    /// Free heap memory kept between requests; above it the heap is trimmed.
    constexpr size_t s_keptFreeBytes = size_t(64) << 20;

    /// The bytes of address space the process has mapped now, from
    /// /proc/self/statm (its first field, in pages); 0 when unknown.
    uint64_t mappedBytes()
    {
      std::FILE* statm = std::fopen("/proc/self/statm", "re");
      if (!statm)
        return 0;
      unsigned long long pages = 0;
      const int read = std::fscanf(statm, "%llu", &pages);
      std::fclose(statm);
      return read == 1 ? uint64_t(pages) * uint64_t(::sysconf(_SC_PAGESIZE)) : 0;
    }

    /// Processor seconds used so far, rounded up.
    rlim_t usedCpuSeconds()
    {
      rusage usage = {};
      ::getrusage(RUSAGE_SELF, &usage);
      const double seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      return rlim_t(std::ceil(seconds));
    }

    /// Ends the process with SIGXCPU once this request has used its seconds
    /// (0: no limit). Only the soft limit moves, so that the next request can
    /// raise it again.
    void limitCpu(uint32_t seconds)
    {
      rlimit limit = {RLIM_INFINITY, RLIM_INFINITY};
      if (seconds > 0)
        limit.rlim_cur = usedCpuSeconds() + seconds;
      ::setrlimit(RLIMIT_CPU, &limit);
    }

    /// Loads every image plug-in now, so that their libraries are mapped
    /// before the address-space limit is taken.
    void loadImagePlugins() { (void)QImageReader::supportedImageFormats(); }

    struct Outcome
    {
      UploadReaderAnswer answer;
      QString text;
      /// The sealed memory file of the image's rows, sent with the answer;
      /// -1 when there are none.
      int rowsFile = -1;
    };

    Outcome refused(const QString& text)
    {
      Outcome outcome;
      outcome.answer.status = UploadReaderStatus::Refused;
      outcome.text = text;
      return outcome;
    }

    /// The memory file that a request's decoder or renderer writes its image
    /// into, so that the rows reach the server as they were written.
    class RowsTarget
    {
    public:
      RowsTarget() = default;
      RowsTarget(const RowsTarget&) = delete;
      RowsTarget& operator=(const RowsTarget&) = delete;
      ~RowsTarget() { closeFile(); }

      /// An image over a new memory file; null for a format whose rows are
      /// not sent as they are (the caller then makes its own image).
      QImage make(int width, int height, QImage::Format format)
      {
        closeFile();
        detail::SharedRows rows = detail::createSharedRows(width, height, format);
        if (rows.image.isNull())
          return QImage();
        m_file = rows.file;
        m_bits = rows.image.constBits();
        return std::move(rows.image);
      }

      /// Takes the file when `image` is the one over it.
      int take(const QImage& image)
      {
        if (m_file < 0 || image.constBits() != m_bits)
          return -1;
        const int file = m_file;
        m_file = -1;
        m_bits = nullptr;
        return file;
      }

    private:
      void closeFile()
      {
        if (m_file >= 0)
          ::close(m_file);
        m_file = -1;
        m_bits = nullptr;
      }

      int m_file = -1;
      const uchar* m_bits = nullptr;
    };

    /// The answer of a decoded or rendered image: its rows in a sealed
    /// memory file, the one it was made in when it was, else a new one it is
    /// copied into (in a format whose rows are sent as they are: ARGB32 or
    /// RGB32 for any other).
    Outcome withImage(QImage image, RowsTarget& target)
    {
      Outcome outcome;
      if (image.isNull())
        return outcome;
      int file = target.take(image);
      if (file < 0)
      {
        if (!detail::isRowFormat(image.format()))
        {
          image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
          if (image.isNull())
            return refused(QStringLiteral("Could not convert the decoded image"));
        }
        detail::SharedRows rows = detail::createSharedRows(image.width(), image.height(), image.format());
        if (rows.image.isNull())
          throw std::bad_alloc();
        const size_t rowBytes = size_t(std::min(image.bytesPerLine(), rows.image.bytesPerLine()));
        for (int y = 0; y < image.height(); ++y)
          std::memcpy(rows.image.scanLine(y), image.constScanLine(y), rowBytes);
        file = rows.file;
      }
      outcome.answer.width = image.width();
      outcome.answer.height = image.height();
      outcome.answer.format = uint32_t(image.format());
      outcome.answer.bytesPerLine = detail::rowStride(image.format(), image.width());
      // The seal needs every writable mapping gone: the last image over the
      // file goes here.
      image = QImage();
      if (!detail::sealSharedRows(file))
      {
        ::close(file);
        return refused(QStringLiteral("Could not hand over the decoded image"));
      }
      outcome.answer.hasRows = 1;
      outcome.rowsFile = file;
      return outcome;
    }

    /// The work of one request on the file `path` ("/proc/self/fd/N"); error
    /// texts name the file `name` instead.
    Outcome work(const UploadReaderRequest& request, const QString& path, const QString& name)
    {
      const auto named = [&](QString text) { return text.replace(path, name); };
      switch (request.work)
      {
      case UploadReaderWork::MeasureUpload:
      {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
          return refused(QStringLiteral("Failed to open %1: %2").arg(name, file.errorString()));
        const bool image = !Glimra::BoundedImageReader::formatOf(file).isEmpty();
        file.close();
        UploadReaderRequest as = request;
        as.work = image ? UploadReaderWork::MeasureImage : UploadReaderWork::MeasurePdfPage;
        Outcome outcome = work(as, path, name);
        outcome.answer.isPdf = image ? 0 : 1;
        return outcome;
      }
      case UploadReaderWork::MeasureImage:
      {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
          return refused(QStringLiteral("Failed to open %1: %2").arg(name, file.errorString()));
        const auto size = Glimra::BoundedImageReader::measure(file, request.maxPixels);
        if (!size)
          return refused(named(size.error()));
        Outcome outcome;
        outcome.answer.width = size->width();
        outcome.answer.height = size->height();
        return outcome;
      }
      case UploadReaderWork::DecodeImage:
      {
        RowsTarget target;
        auto decoded = Glimra::BoundedImageReader::decode(
          path, request.maxPixels, nullptr,
          [&](const QSize& size, QImage::Format format) { return target.make(size.width(), size.height(), format); });
        if (!decoded)
          return refused(named(decoded.error()));
        return withImage(std::move(*decoded), target);
      }
      case UploadReaderWork::MeasurePdfPage:
      {
        int pageCount = 0;
        const auto size = detail::runLockedSync<Geomi::SizeT<float>>(
          [&] { return detail::measurePage(path, int(request.page), &pageCount); });
        if (!size)
          return refused(named(size.error()));
        Outcome outcome;
        outcome.answer.widthBits = std::bit_cast<uint32_t>(size->width);
        outcome.answer.heightBits = std::bit_cast<uint32_t>(size->height);
        outcome.answer.pageCount = pageCount;
        return outcome;
      }
      case UploadReaderWork::RenderPdfPage:
      {
        PDFManager::setPixelBudget(int64_t(std::min<uint64_t>(request.maxPixels, uint64_t(INT64_MAX))));
        RowsTarget target;
        auto rendered = detail::runLockedSync<QImage>([&] {
          return detail::renderPageImage(
            path, int(request.page), Geomi::SizeT<int>(request.targetWidth, request.targetHeight), request.background,
            [&](int width, int height, QImage::Format format) { return target.make(width, height, format); });
        });
        if (!rendered)
          return refused(named(rendered.error()));
        return withImage(std::move(*rendered), target);
      }
      }
      return refused(QStringLiteral("Unknown request"));
    }

    bool sendOutcome(int socket, Outcome& outcome)
    {
      const QByteArray text = outcome.text.toUtf8().left(int(detail::s_uploadReaderMaxText));
      outcome.answer.textLength = uint32_t(text.size());
      return detail::sendAll(socket, &outcome.answer, sizeof(outcome.answer), outcome.rowsFile) &&
             detail::sendAll(socket, text.constData(), size_t(text.size()));
    }

    bool isRegularFile(int descriptor)
    {
      struct stat info = {};
      return ::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode);
    }

    /// Reads the stream to its end into a memory file, which replaces it;
    /// -1 when it cannot. Closes `descriptor`. The bytes are bounded by the
    /// process's processor limit and the server's deadline.
    int intoMemoryFile(int descriptor)
    {
      const int memory = ::memfd_create("upload", MFD_CLOEXEC);
      std::vector<char> buffer(1 << 16);
      bool ok = memory >= 0;
      while (ok)
      {
        const ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
        if (got == 0)
          break;
        if (got < 0)
        {
          ok = errno == EINTR;
          continue;
        }
        ok = ::write(memory, buffer.data(), size_t(got)) == got;
      }
      ::close(descriptor);
      if (!ok)
      {
        if (memory >= 0)
          ::close(memory);
        return -1;
      }
      return memory;
    }

    /// Serves one request; false once the socket is closed or broken.
    bool serveOne(int socket)
    {
      UploadReaderRequest request;
      int descriptor = -1;
      if (!detail::receiveAll(socket, &request, sizeof(request), std::nullopt, &descriptor))
        return false;
      if (request.magic != detail::s_uploadReaderMagic || request.nameLength > detail::s_uploadReaderMaxText ||
          descriptor < 0)
      {
        Torvik::Trace::error("UploadReaderWorker::serveOne # refused a malformed request");
        if (descriptor >= 0)
          ::close(descriptor);
        return false;
      }
      QByteArray name(int(request.nameLength), Qt::Uninitialized);
      if (!detail::receiveAll(socket, name.data(), size_t(name.size()), std::nullopt))
      {
        ::close(descriptor);
        return false;
      }
      limitCpu(request.cpuSeconds);
      Outcome outcome;
      {
        // The work reopens the file by its descriptor's name, which gives a
        // stream (a pipe) anew rather than its bytes: those are taken into
        // a memory file first.
        if (!isRegularFile(descriptor))
          descriptor = intoMemoryFile(descriptor);
        if (descriptor < 0)
        {
          outcome = refused(QStringLiteral("Could not read %1").arg(QString::fromUtf8(name)));
        }
        else
        {
          const QString path = QStringLiteral("/proc/self/fd/%1").arg(descriptor);
          outcome = work(request, path, QString::fromUtf8(name));
        }
      }
      if (descriptor >= 0)
        ::close(descriptor);
      const bool sent = sendOutcome(socket, outcome);
      // The server has its own reference to the rows' file now.
      if (outcome.rowsFile >= 0)
        ::close(outcome.rowsFile);
      outcome = Outcome();
      limitCpu(0);
      // What a large request freed goes back to the system, so that the
      // next request starts from about the same footprint. A little is
      // kept: a page of a document needs the same buffers as the page
      // before, and taking them from the system anew costs a fault for
      // every 4 KiB of them.
      if (const struct mallinfo2 heap = ::mallinfo2(); heap.fordblks > s_keptFreeBytes)
        ::malloc_trim(0);
      return sent;
    }
  }

  int UploadReaderWorker::run(int socket, uint64_t memoryBytes)
  {
    loadImagePlugins();
    if (memoryBytes > 0)
    {
      const uint64_t base = mappedBytes();
      const rlim_t bound = rlim_t(base + memoryBytes);
      const rlimit limit = {bound, bound};
      if (base == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
      {
        Torvik::Trace::error("UploadReaderWorker::run # could not limit the address space");
        return 2;
      }
    }
    // The greeting tells the pool that the limits are in place.
    const detail::UploadReaderAnswer greeting;
    if (!detail::sendAll(socket, &greeting, sizeof(greeting)))
      return 0;
    try
    {
      while (serveOne(socket))
      {
      }
    }
    catch (const std::bad_alloc&)
    {
      // The file needs more than the limit: the pool answers its request.
      ::_exit(detail::s_uploadReaderOutOfMemory);
    }
    return 0;
  }
}
