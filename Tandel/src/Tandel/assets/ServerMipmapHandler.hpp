// Tandel/assets/ServerMipmapHandler.hpp - the server's mipmap and preview
// service for image and PDF assets.
//
// For each asset key (public hash and page index) the handler measures the
// asset once (`mipmapInfo`) and writes the files of all its levels once (the
// first `mipmapLevel`), on tasks of the shared background scheduler, however
// many requests arrive at the same time: later requests wait on the same
// work. Level 0 is the full-size preview (an image, or a PDF page fitted into
// a square of the raster resolution); each further level halves the one
// before, down to the first whose longer side is at most 128 pixels or whose
// shorter side is 1. Results and failures are kept in a bounded table;
// failures are forgotten after a settable time so that a fixed file is tried
// again. The level files live in a `ServerMipmapCache`.
//
// Uploaded files are hostile until decoded: the service never measures,
// decodes or renders one in the server's process. That work goes to the
// reader processes of a `Pdf::UploadReaderPool` (a few, each with limits on
// memory, processor time and time per request); an image whose header gives
// more pixels than a limit is refused before it is decoded (the PDF library
// refuses cyclic or unbounded page trees before its engine sees them). A
// file the reader refused, or whose reader ended at a limit, keeps that
// failure (until it is forgotten). A task that finds every reader busy gives
// its scheduler worker back and tries again a little later; once it has
// waited longer than `Limits::queueWait`, or when no reader can be started,
// its requests fail with `BusyError` and nothing is kept, so the next
// request tries the file again. The readers are shared fairly between the
// users that ask (see `Pdf::UploadReaderPool`), each request naming its user.
//
// Level making holds the decoded image, its halves and the coder's state in
// this process: a server-wide budget (`Limits::levelMemoryBytes`) bounds what
// the jobs hold at once. Each key's levels are admitted by the size of its
// level 0, in the order they were asked for, before anything is decoded; a
// job that does not fit waits its turn, and one larger than the whole budget
// is made alone. The WebP coder keeps its tokens (the bytes Qt's writer
// gives) for an image whose levels fit in the budget that way, and codes in
// its low-memory mode only above: the same image and setting always give the
// same files.
#pragma once

#include <Async/Future.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QSet>
#include <QtCore/QSize>
#include <QtCore/QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace Tandel
{
  class ServerMipmapCache;

  class ServerMipmapHandler
  {
  public:
    /// What a scan finds out about an asset key.
    struct MipmapInfo
    {
      /// Pixel size of level 0.
      QSize resolution{-1, -1};
      /// Highest valid level: the levels are 0 to `maxLevel`.
      uint32_t maxLevel = 0;
      /// Pages of the asset, 1 for an image.
      uint32_t pages = 1;
    };

    /// The failure of a request whose file was not read because the readers
    /// were busy or not available: it says nothing about the file, and
    /// asking again later may succeed.
    class BusyError : public std::runtime_error
    {
    public:
      using std::runtime_error::runtime_error;
      /// With the seconds after which asking again is worth it (0: none
      /// given).
      BusyError(const std::string& text, int retryAfterSeconds)
        : std::runtime_error(text), m_retryAfterSeconds(retryAfterSeconds)
      {
      }
      ~BusyError() override;
      [[nodiscard]] int retryAfterSeconds() const { return m_retryAfterSeconds; }

    private:
      int m_retryAfterSeconds = 0;
    };

    /// Bounds on the work one hostile upload can cause.
    struct Limits
    {
      /// Most pixels (width times height, from the file's header) of an
      /// image that is decoded; a JPEG above it is decoded at the largest
      /// half, quarter or eighth within it.
      uint64_t maxPixels = uint64_t(1) << 26;
      /// Longest time one decode of an image may take in its reader; zero
      /// means no bound.
      std::chrono::milliseconds decodeTime{std::chrono::seconds(60)};
      /// Longest time one PDF page measure or render may take in its reader;
      /// zero means no bound.
      std::chrono::milliseconds pdfTime{std::chrono::seconds(60)};
      /// Reader processes at once (at least 1).
      int readers = 3;
      /// Memory each reader may map beyond its start-up footprint (0: none).
      uint64_t readerMemoryBytes = uint64_t(1024) << 20;
      /// Processor seconds one request may use in its reader (0: no bound).
      uint32_t readerCpuSeconds = 60;
      /// How long a task waits for a free reader before its requests fail
      /// with `BusyError`.
      std::chrono::milliseconds queueWait{std::chrono::seconds(30)};
      /// How long a failure is answered from memory before the asset is
      /// tried again.
      std::chrono::milliseconds failureMemory{std::chrono::minutes(5)};
      /// Memory that the making of levels may hold at once, over all jobs.
      uint64_t levelMemoryBytes = uint64_t(1024) << 20;
      /// Reader time one user may use in any minute (zero: no bound).
      std::chrono::milliseconds readerTimePerUserMinute{std::chrono::seconds(60)};
    };

    /// Work counts, for tests and benchmarks.
    struct Statistics
    {
      uint64_t scans = 0;
      uint64_t generations = 0;
      /// The most memory that admitted level jobs held at once (by their
      /// estimates), and the jobs that had to wait for the budget.
      uint64_t peakLevelMemory = 0;
      uint64_t levelJobsDeferred = 0;
    };

    /// The user a request is made for (its id); 0 is no user.
    using User = int64_t;

    /// The most memory that the making of an image's levels may hold, by
    /// the size of level 0 (what a transparent picture needs).
    [[nodiscard]] static uint64_t levelMemoryCost(const QSize& size);

    /// `cacheBytes` is the budget of the level files; `pdfResolution` the side
    /// of the square into which PDF pages are rendered. Level files of hashes
    /// outside `knownHashes` are deleted from the cache folder.
    ServerMipmapHandler(const QString& cacheDir, uint64_t cacheBytes, int pdfResolution,
                        const QSet<QByteArray>& knownHashes);
    /// Cancels queued tasks and waits for running ones; requests still
    /// waiting then fail with `Async::BrokenPromise`. Must not run before the
    /// last request has been made.
    ~ServerMipmapHandler();
    ServerMipmapHandler(const ServerMipmapHandler&) = delete;
    ServerMipmapHandler& operator=(const ServerMipmapHandler&) = delete;

    /// Replaces the limits; applies to work started afterwards.
    void setLimits(const Limits& limits);
    [[nodiscard]] Limits limits() const;

    /// Size, highest level and page count of the asset file at `source`.
    /// Fails with `std::runtime_error` carrying the scan's message, or with
    /// `BusyError`.
    [[nodiscard]] Async::Future<MipmapInfo> mipmapInfo(const QString& source, const QByteArray& hash, uint32_t page,
                                                       User user = 0);
    /// Absolute path of the level file; the first request of a key writes all
    /// levels first. Fails with `std::invalid_argument` "Invalid mipmap level"
    /// above the highest level, with `std::runtime_error` "Mipmap not found",
    /// "Asset deleted" or the scan's or generation's message otherwise, and
    /// with `BusyError`.
    [[nodiscard]] Async::Future<QString> mipmapLevel(const QString& source, const QByteArray& hash, uint32_t page,
                                                     uint32_t level, User user = 0);
    /// Forgets the keys of the hashes (every page), fails their waiting
    /// requests with "Asset deleted" and deletes their level files.
    void deleteAssets(const QSet<QByteArray>& hashes);

    /// The highest level of an image of `size`.
    [[nodiscard]] static uint32_t maxLevelForSize(const QSize& size);

    [[nodiscard]] ServerMipmapCache& cache();
    [[nodiscard]] Statistics statistics() const;

  private:
    class D;
    std::shared_ptr<D> m_d;
  };
} // namespace Tandel
