// Pdf/UploadReaderPool.hpp - the server's readers of uploaded files: image
// measures and decodes and PDF page measures and renders, each done in a
// child process (the program zorv-upload-reader), never in the server.
//
// The pool holds up to `Limits::workers` reader processes, started when a
// request finds none idle; each serves one request at a time. A request is
// given the file by descriptor and answered over the reader's socket. A
// reader is limited to its start-up footprint plus `memoryBytes` of address
// space and to `cpuSeconds` of processor time per request, and a request
// that has not been answered by its deadline has its reader killed. A reader
// that ends inside a request (its limit, a crash) or is killed is replaced
// by a new one on the next request; the request fails with a `Limit`
// failure that names the limit the file needed more than. So one file never
// holds more than one reader, the memory of concurrent reads is bounded by
// `workers` times `memoryBytes`, and a file that overruns costs nobody else.
//
// A request that finds no reader it may take fails at once with `Busy`, so
// that the caller can try again later; a reader program that cannot be
// started gives `Unavailable`. Neither says anything about the file.
//
// The readers are shared between users (each request names its user; 0
// stands for requests of no user). While others wait, a user holds at most
// a fair share of the readers (the readers divided by the users that hold or
// want one, at least one each), a free reader goes to the waiting user served
// longest ago (round robin), and a waiting user who holds none takes a reader
// from a user above the share: that user's newest request is ended and
// answers `Busy`, to be asked again. A user's reader time in the last minute
// is bounded by `Limits::userTimePerMinute`: past it, the user's requests
// answer `Busy` until the minute has room again, so one user who keeps
// sending costly files is slowed, not everyone else.
//
// Thread-safe: any thread may make requests; each blocks its caller until
// the answer or the deadline.
#pragma once

#include <Geomi/SizeT.hpp>

#include <QtCore/QSize>
#include <QtCore/QString>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

class QImage;

namespace Pdf
{
  class UploadReaderPool
  {
  public:
    struct Limits
    {
      /// Most reader processes at once (at least 1).
      int workers = 3;
      /// Address space each reader may map beyond its start-up footprint;
      /// 0 sets no limit.
      uint64_t memoryBytes = uint64_t(1024) << 20;
      /// Processor seconds one request may use; 0 sets no limit.
      uint32_t cpuSeconds = 60;
      /// Longest wait for the answer of one image request, and of one PDF
      /// request, from the moment the reader has it (a reader's start is not
      /// counted); zero or less waits for ever.
      std::chrono::milliseconds imageDeadline{std::chrono::seconds(60)};
      std::chrono::milliseconds pdfDeadline{std::chrono::seconds(60)};
      /// Reader time one user may use in any minute (the requests that ran
      /// in it, and the running ones so far); zero or less sets no bound.
      std::chrono::milliseconds userTimePerMinute{std::chrono::seconds(60)};
    };

    enum class FailureKind
    {
      /// The reader refused the file: the file's answer.
      Refused,
      /// The file's reader ended at a limit (or crashed) or was killed at the
      /// deadline: the file's answer, naming the limit.
      Limit,
      /// No reader was free for the request's user (every reader busy, the
      /// user at its share or past its time of the minute), or its reader was
      /// given to another user; nothing is known of the file.
      Busy,
      /// No reader could be started; nothing was read.
      Unavailable,
    };

    struct Failure
    {
      FailureKind kind = FailureKind::Refused;
      QString text;
      /// The reader took the file for a PDF (`measureUpload`).
      bool pdf = false;
    };

    /// What `measureUpload` finds.
    struct UploadMeasure
    {
      /// A PDF (its page's size and page count), else an image (its size).
      bool pdf = false;
      QSize imageSize;
      Geomi::SizeT<float> pageSize;
      int pageCount = 0;
    };

    /// Counts for tests and benchmarks.
    struct Statistics
    {
      /// Reader processes started.
      uint64_t started = 0;
      /// Readers that ended or were killed inside a request.
      uint64_t lost = 0;
      /// Requests whose reader was given to a user who held none.
      uint64_t preempted = 0;
      /// Readers that hold a request now.
      int busy = 0;
    };

    /// The user a request is made for; 0 is no user.
    using User = int64_t;

    explicit UploadReaderPool(const Limits& limits);
    /// Ends every reader (idle ones by closing their socket, busy ones are
    /// killed once their request returns) and waits for them.
    ~UploadReaderPool();
    UploadReaderPool(const UploadReaderPool&) = delete;
    UploadReaderPool& operator=(const UploadReaderPool&) = delete;

    /// Applies to requests started afterwards; readers beyond a smaller
    /// count end as they become idle.
    void setLimits(const Limits& limits);
    [[nodiscard]] Limits limits() const;

    /// The reader program: "zorv-upload-reader" in the folder of the running
    /// program or in "../bin" of this library, where the build tree and an
    /// installation put it; never from the working folder or PATH. Empty
    /// when it is not there.
    [[nodiscard]] static QString programPath();

    /// An image file's size as `measureImage` gives it, or for any other file
    /// its PDF page as `measurePdfPage` does: the reader tells which it is.
    [[nodiscard]] std::expected<UploadMeasure, Failure> measureUpload(const QString& path, int page, uint64_t maxPixels,
                                                                      User user = 0);
    /// The size that a decode of the image file gives within `maxPixels`
    /// (Glimra::BoundedImageReader::measure).
    [[nodiscard]] std::expected<QSize, Failure> measureImage(const QString& path, uint64_t maxPixels, User user = 0);
    /// The image file's first image within `maxPixels`.
    [[nodiscard]] std::expected<QImage, Failure> decodeImage(const QString& path, uint64_t maxPixels, User user = 0);
    /// (page size in points, page count) of a PDF file's page.
    [[nodiscard]] std::expected<std::pair<Geomi::SizeT<float>, int>, Failure> measurePdfPage(const QString& path,
                                                                                             int page, User user = 0);
    /// The PDF page fitted into `target` over `background` (0xAARRGGBB), at
    /// most `maxPixels` pixels, as PDFManager::renderPageSync draws it.
    [[nodiscard]] std::expected<QImage, Failure> renderPdfPage(const QString& path, int page,
                                                               const Geomi::SizeT<int>& target, unsigned int background,
                                                               uint64_t maxPixels, User user = 0);

    [[nodiscard]] Statistics statistics() const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
