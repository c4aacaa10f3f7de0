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
// renders straight into that file; the server maps it read-only, only when
// it is sealed against growing and shrinking and of exactly the size the
// header gives, so the pixels cross without a copy and a reader cannot fault
// the server by cutting the file short. The reader keeps its files for the
// next images of the same size (fresh pages cost a fault each): every file
// has a number, the server names the files whose images it has dropped in
// its next request, and the reader writes only into files so named or new.
// Every size that a side reads is checked against the request before
// anything is allocated or mapped for it.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtGui/QImage>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
  /// Most rows files one request gives back.
  inline constexpr uint32_t s_uploadReaderMaxReleased = 16;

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
    /// Rows files (`UploadReaderAnswer::rowsId`) that the server no longer
    /// maps, the first `releasedCount` of `released`.
    uint32_t releasedCount = 0;
    uint32_t released[s_uploadReaderMaxReleased] = {};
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
    /// The reader's number of that file, given back once the server has
    /// dropped the image (`UploadReaderRequest::released`).
    uint32_t rowsId = 0;
    /// 1 when the file was read (or refused) as a PDF.
    uint32_t isPdf = 0;
  };

  /// Whether rows of this image format are sent as they are; the reader
  /// converts any other format to ARGB32 (with alpha) or RGB32 first.
  bool isRowFormat(QImage::Format format);
  /// Bytes of one row as a QImage of this format and width lays it out
  /// (padded to 32 bits), or 0 when the width or format is refused.
  uint64_t rowStride(QImage::Format format, int width);

  /// A memory file for image rows and the reader's writable mapping of it.
  struct RowsFile
  {
    int file = -1;
    uchar* address = nullptr;
    size_t length = 0;
  };
  /// A memory file of `bytes` bytes, sealed against growing and shrinking,
  /// mapped writable with its pages in place (the reader's side); no file
  /// when the memory is not there.
  RowsFile createRowsFile(uint64_t bytes);
  /// Unmaps and closes the file.
  void destroyRowsFile(RowsFile& rows);
  /// The bytes of the rows of `width` x `height` pixels of `format` laid out
  /// `bytesPerLine` apart, or 0 when the sizes are refused.
  uint64_t rowsBytes(int width, int height, QImage::Format format, uint64_t bytesPerLine);
  /// The server's mapping of one reader's rows file whose image was
  /// dropped, kept for that reader's next image; unmapped with the last
  /// holder. Thread-safe: images are dropped on any thread.
  class RowsMappings;
  std::shared_ptr<RowsMappings> makeRowsMappings();
  /// Mappings larger than this are not kept: the reader does not keep such
  /// files either, and a kept mapping would hold the file's memory.
  constexpr size_t s_keptRowsMappingBytes = size_t(64) << 20;
  /// The server's side: an image over a read-only mapping of `file`, which
  /// must be a memory file sealed against growing and shrinking and of
  /// exactly `bytesPerLine` × `height` bytes, with `bytesPerLine` equal to
  /// `rowStride(format, width)`. Null otherwise. The file may be closed
  /// afterwards; the mapping goes with the last copy of the image, and then
  /// `released` (when set) is called, on whichever thread drops it.
  ///
  /// With `kept`, the mapping of a dropped image stays there (one at a time,
  /// of at most `s_keptRowsMappingBytes`), and the next image over the same
  /// file takes it instead of a new one: a reader writes the pages of one
  /// document into the same file, and mapping it anew puts each of its pages
  /// in place again. Any other file lets go of the kept mapping.
  QImage mapSharedRows(int file, int width, int height, uint64_t bytesPerLine, QImage::Format format,
                       std::function<void()> released = {}, std::shared_ptr<RowsMappings> kept = {});

  /// Sends all of `size` bytes, with `descriptor` attached when it is not
  /// -1. False once the peer is gone.
  bool sendAll(int socket, const void* data, size_t size, int descriptor = -1);
  /// Receives exactly `size` bytes before `deadline` (none: waits for ever);
  /// the descriptor attached to them, if any, goes to `descriptor` (else -1).
  /// False on end of stream, an error or the deadline.
  bool receiveAll(int socket, void* data, size_t size, std::optional<std::chrono::steady_clock::time_point> deadline,
                  int* descriptor = nullptr);
}
