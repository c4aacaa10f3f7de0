// Pdf/UploadReaderProtocol.hpp - the messages between the server and its
// upload reader processes (`UploadReaderPool` and the program
// zorv-upload-reader), over one connected Unix stream socket each.
//
// Not API: this header may change without notice; both sides are built from
// the same sources, so no version is negotiated beyond the magic number.
//
// A request is one fixed header, the display name of the file (for error
// texts) and, attached to its first byte, the file's descriptor. An answer
// is one fixed header, the error or note text and, for an image, a memory
// file attached to the header's first byte that holds its rows as a QImage
// lays them out (`bytesPerLine` each, top to bottom). The reader decodes and
// renders straight into that file and seals it against every change before
// it sends it; the server maps it only when it is sealed and of exactly the
// size the header gives, so the pixels cross without a copy and a reader
// can neither shrink the mapping under the server nor change what it reads.
// Every size that a side reads is checked against the request before
// anything is allocated or mapped for it.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtGui/QImage>

#include <chrono>
#include <cstdint>
#include <optional>

namespace Pdf::detail
{
  enum class UploadReaderWork : uint32_t
  {
    MeasureImage = 1,
    DecodeImage = 2,
    MeasurePdfPage = 3,
    RenderPdfPage = 4,
    /// An image's size, or else a PDF page's size and the page count: the
    /// reader tells which the file is, so the server reads none of its bytes.
    MeasureUpload = 5,
  };

  enum class UploadReaderStatus : uint32_t
  {
    /// The work was done; the answer's values (and image rows) follow.
    Done = 0,
    /// The file was refused; the text says why.
    Refused = 1,
  };

  inline constexpr uint32_t s_uploadReaderMagic = 0x5a555231; // "ZUR1"
  /// Longest display name or answer text.
  inline constexpr uint32_t s_uploadReaderMaxText = 64 * 1024;
  /// Exit status of a reader that could not allocate.
  inline constexpr int s_uploadReaderOutOfMemory = 3;

  struct UploadReaderRequest
  {
    uint32_t magic = s_uploadReaderMagic;
    UploadReaderWork work = UploadReaderWork::MeasureImage;
    uint32_t page = 0;
    int32_t targetWidth = 0;
    int32_t targetHeight = 0;
    uint32_t background = 0;
    uint64_t maxPixels = 0;
    /// Processor seconds the reader may spend on this request.
    uint32_t cpuSeconds = 0;
    uint32_t nameLength = 0;
  };

  struct UploadReaderAnswer
  {
    uint32_t magic = s_uploadReaderMagic;
    UploadReaderStatus status = UploadReaderStatus::Done;
    uint32_t textLength = 0;
    /// Image: its size (rows follow when `hasRows`); PDF page measure: the
    /// page size in points as float bits, and `pageCount`.
    int32_t width = 0;
    int32_t height = 0;
    uint32_t widthBits = 0;
    uint32_t heightBits = 0;
    int32_t pageCount = 0;
    /// A `QImage::Format` for which `isRowFormat` holds.
    uint32_t format = 0;
    /// 1 when the rows' memory file is attached to the header.
    uint32_t hasRows = 0;
    /// Bytes of one row in that file: `rowStride(format, width)`.
    uint64_t bytesPerLine = 0;
    /// 1 when the file was read (or refused) as a PDF.
    uint32_t isPdf = 0;
  };

  /// Whether rows of this image format are sent as they are; the reader
  /// converts any other format to ARGB32 (with alpha) or RGB32 first.
  bool isRowFormat(QImage::Format format);
  /// Bytes of one row as a QImage of this format and width lays it out
  /// (padded to 32 bits), or 0 when the width or format is refused.
  uint64_t rowStride(QImage::Format format, int width);

  /// An image over a new memory file of its own (the reader's side), for a
  /// decoder or renderer to write into.
  struct SharedRows
  {
    /// The memory file; the caller closes it.
    int file = -1;
    /// Over the file's mapping, which goes with the last copy of the image.
    QImage image;
  };
  /// A memory file for `width` x `height` pixels of `format` (a row format)
  /// and an image over it, its pages already in place; a null image and no
  /// file when the sizes are refused or the memory is not there.
  SharedRows createSharedRows(int width, int height, QImage::Format format);
  /// Seals the memory file against any write, growth or shrinking (and any
  /// further seal). Every writable mapping must be gone: every copy of the
  /// image over it destroyed.
  bool sealSharedRows(int file);
  /// The server's side: an image over a read-only mapping of `file`, which
  /// must be a memory file sealed as `sealSharedRows` does and of exactly
  /// `bytesPerLine` × `height` bytes, with `bytesPerLine` equal to
  /// `rowStride(format, width)`. Null otherwise. The file may be closed
  /// afterwards; the mapping goes with the last copy of the image.
  QImage mapSharedRows(int file, int width, int height, uint64_t bytesPerLine, QImage::Format format);

  /// Sends all of `size` bytes, with `descriptor` attached when it is not
  /// -1. False once the peer is gone.
  bool sendAll(int socket, const void* data, size_t size, int descriptor = -1);
  /// Receives exactly `size` bytes before `deadline` (none: waits for ever);
  /// the descriptor attached to them, if any, goes to `descriptor` (else -1).
  /// False on end of stream, an error or the deadline.
  bool receiveAll(int socket, void* data, size_t size, std::optional<std::chrono::steady_clock::time_point> deadline,
                  int* descriptor = nullptr);
}
