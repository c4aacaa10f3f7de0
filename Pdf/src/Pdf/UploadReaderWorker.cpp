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
      /// The rows file of the image, sent with the answer (it stays the
      /// reader's); -1 when there are none.
      int rowsFile = -1;
    };

    Outcome refused(const QString& text)
    {
      Outcome outcome;
      outcome.answer.status = UploadReaderStatus::Refused;
      outcome.text = text;
      return outcome;
    }

    /// Rows files kept by their size for the next images, up to this many
    /// bytes (and at least the file just sent).
    constexpr size_t s_keptRowsBytes = size_t(64) << 20;

    /// The reader's rows files: those the server maps (in use until it
    /// names them in a request) and free ones of earlier images, written
    /// again by a later image of the same size without a fault per page.
    class RowsFiles
    {
    public:
      RowsFiles() = default;
      RowsFiles(const RowsFiles&) = delete;
      RowsFiles& operator=(const RowsFiles&) = delete;
      ~RowsFiles()
      {
        for (Entry& entry : m_entries)
          detail::destroyRowsFile(entry.rows);
      }

      /// An image over a free file of its size, or a new one, now in use;
      /// `id` names it. Null for a format whose rows are not sent as they
      /// are (the caller then makes an image of its own).
      QImage take(int width, int height, QImage::Format format, uint32_t& id)
      {
        const uint64_t stride = detail::rowStride(format, width);
        const uint64_t bytes = detail::rowsBytes(width, height, format, stride);
        if (bytes == 0)
          return QImage();
        Entry* found = nullptr;
        for (Entry& entry : m_entries)
        {
          if (!entry.inUse && entry.rows.length == bytes)
          {
            found = &entry;
            break;
          }
        }
        if (!found)
        {
          detail::RowsFile rows = detail::createRowsFile(bytes);
          if (!rows.address)
            return QImage();
          m_entries.push_back(Entry{m_nextId++, rows, false});
          found = &m_entries.back();
        }
        found->inUse = true;
        id = found->id;
        return QImage(found->rows.address, width, height, qsizetype(stride), format);
      }

      /// The file of `id`, or -1.
      int fileOf(uint32_t id) const
      {
        for (const Entry& entry : m_entries)
        {
          if (entry.id == id)
            return entry.rows.file;
        }
        return -1;
      }

      /// The file is free again: the server dropped its image, or it was not
      /// sent. An unknown number (a file already let go) is ignored.
      void release(uint32_t id)
      {
        for (Entry& entry : m_entries)
        {
          if (entry.id == id)
            entry.inUse = false;
        }
      }

      /// Lets go of files, the oldest and free ones first, until the kept
      /// ones fit in `s_keptRowsBytes`; `sent` (just attached to an answer)
      /// stays unless it alone is larger. A file in use that is let go
      /// stays alive in the server, which has its own descriptor.
      void trim(uint32_t sent)
      {
        size_t total = 0;
        for (const Entry& entry : m_entries)
          total += entry.rows.length;
        for (const bool inUse : {false, true})
        {
          for (auto it = m_entries.begin(); it != m_entries.end() && total > s_keptRowsBytes;)
          {
            if (it->inUse != inUse || it->id == sent)
            {
              ++it;
              continue;
            }
            total -= it->rows.length;
            detail::destroyRowsFile(it->rows);
            it = m_entries.erase(it);
          }
        }
        // The file just sent goes too when it alone is beyond the budget.
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        {
          if (it->id == sent && it->rows.length > s_keptRowsBytes)
          {
            detail::destroyRowsFile(it->rows);
            m_entries.erase(it);
            break;
          }
        }
      }

    private:
      struct Entry
      {
        uint32_t id = 0;
        detail::RowsFile rows;
        bool inUse = false;
      };
      std::vector<Entry> m_entries; // oldest first
      uint32_t m_nextId = 1;
    };

    RowsFiles& rowsFiles()
    {
      static RowsFiles files;
      return files;
    }

    /// The rows file that one request's decoder or renderer writes its image
    /// into; given back as free when the image went elsewhere.
    class RowsTarget
    {
    public:
      RowsTarget() = default;
      RowsTarget(const RowsTarget&) = delete;
      RowsTarget& operator=(const RowsTarget&) = delete;
      ~RowsTarget() { giveBack(); }

      QImage make(int width, int height, QImage::Format format)
      {
        giveBack();
        QImage image = rowsFiles().take(width, height, format, m_id);
        m_bits = image.constBits();
        if (image.isNull())
          m_id = 0;
        return image;
      }

      /// The number of the file when `image` is the one over it, else 0
      /// (and the file is free again).
      uint32_t take(const QImage& image)
      {
        const uint32_t id = m_id != 0 && image.constBits() == m_bits ? m_id : 0;
        if (id == 0)
          giveBack();
        m_id = 0;
        m_bits = nullptr;
        return id;
      }

    private:
      void giveBack()
      {
        if (m_id != 0)
          rowsFiles().release(m_id);
        m_id = 0;
        m_bits = nullptr;
      }

      uint32_t m_id = 0;
      const uchar* m_bits = nullptr;
    };

    /// The answer of a decoded or rendered image: its rows in a rows file,
    /// the one it was made in when it was, else one it is copied into (in a
    /// format whose rows are sent as they are: ARGB32 or RGB32 for any
    /// other).
    Outcome withImage(QImage image, RowsTarget& target)
    {
      Outcome outcome;
      if (image.isNull())
        return outcome;
      uint32_t id = target.take(image);
      if (id == 0)
      {
        if (!detail::isRowFormat(image.format()))
        {
          image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
          if (image.isNull())
            return refused(QStringLiteral("Could not convert the decoded image"));
        }
        QImage rows = rowsFiles().take(image.width(), image.height(), image.format(), id);
        if (rows.isNull())
          throw std::bad_alloc();
        const size_t rowBytes = size_t(std::min(image.bytesPerLine(), rows.bytesPerLine()));
        for (int y = 0; y < image.height(); ++y)
          std::memcpy(rows.scanLine(y), image.constScanLine(y), rowBytes);
      }
      outcome.answer.width = image.width();
      outcome.answer.height = image.height();
      outcome.answer.format = uint32_t(image.format());
      outcome.answer.bytesPerLine = detail::rowStride(image.format(), image.width());
      outcome.answer.hasRows = 1;
      outcome.answer.rowsId = id;
      outcome.rowsFile = rowsFiles().fileOf(id);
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
      // Files whose images the server dropped may be written again.
      for (uint32_t i = 0; i < std::min(request.releasedCount, detail::s_uploadReaderMaxReleased); ++i)
        rowsFiles().release(request.released[i]);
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
      // The server has its own descriptor of the rows file now.
      rowsFiles().trim(outcome.answer.rowsId);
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
