// Pdf/PDFImagePool.hpp - the buffers of rendered page images, kept for the
// next page of the same size.
//
// Not API: this header may change without notice. The tests include it to
// watch the reuse.
#pragma once

#include <QtGui/QImage>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Pdf::detail
{
  /// A page image at 1583 x 2048 pixels is 13 MB. A fresh buffer of that size
  /// costs a page fault for every 4 KiB the first time it is written, about a
  /// third of a render; pages rendered one after the other are mostly of one
  /// size, so their buffers are kept and handed out again.
  ///
  /// `take` gives an image whose buffer comes from the pool (or is new); the
  /// buffer comes back only when the last copy of that image is destroyed,
  /// so an image handed out is never written by a later render while
  /// anybody holds it. A holder that modifies a shared copy detaches as with
  /// any QImage. Idle buffers are kept up to `idleBudget` bytes (the oldest
  /// go first) and freed once idle for `idleTime`.
  ///
  /// Thread-safe. The pool's mutex is taken only for its own lists, never
  /// with a call into the PDF engine, so images may be released on any
  /// thread, with or without the global PDF lock.
  class PageImagePool
  {
  public:
    static constexpr size_t idleBudget = size_t(64) << 20;
    static constexpr std::chrono::seconds idleTime{5};

    /// The process-wide pool; never destroyed, so that images released while
    /// the process ends still find it.
    static PageImagePool& instance();

    PageImagePool();
    ~PageImagePool();
    PageImagePool(const PageImagePool&) = delete;
    PageImagePool& operator=(const PageImagePool&) = delete;

    /// An image of `width` x `height` pixels of a 32-bit `format` with
    /// undefined pixels, 4 × `width` bytes per line; null when a side is not
    /// positive or the memory is not there.
    [[nodiscard]] QImage take(int width, int height, QImage::Format format);

    /// Frees the buffers idle for `idleTime` or longer; all of them when `all`.
    void releaseIdle(bool all = false);

    /// Idle buffers and their bytes.
    [[nodiscard]] size_t idleBuffers() const;
    [[nodiscard]] size_t idleBytes() const;
    /// Images handed out on a reused buffer, and on a new one, so far.
    [[nodiscard]] uint64_t reusedCount() const;
    [[nodiscard]] uint64_t newCount() const;

  private:
    struct Lease;
    static void giveBack(void* lease);
    void keep(std::unique_ptr<unsigned char[]> bytes, size_t size);
    /// Schedules `releaseIdle` on the shared background scheduler, again
    /// and again while idle buffers are left.
    void releaseLater();

    class D;
    std::unique_ptr<D> m_d;
  };
}
