// restapi_frontend/handlers/DownloadAssetHandler.hpp - serving a file named by a
// file answer (downloads of assets, previews, mipmap levels, CSV exports).
//
// The file is opened once, without following it into a FIFO or device
// (regular files only), and every byte served comes from that descriptor:
// conditional requests (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since) answer 412 or 304, byte ranges (Range, If-Range) 206 with
// one range or a multipart/byteranges body, an unsatisfiable range 416.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace restapi_frontend
{
  struct Request;
  class ResponseWriter;

  struct ByteRange
  {
    uint64_t start = 0;
    uint64_t length = 0;

    bool operator==(const ByteRange&) const = default;
  };

  enum class RangeResult
  {
    /// No Range header: the whole file.
    None,
    /// The ranges to serve (overlapping ranges or ranges that sum past the
    /// file's size give None: the whole file).
    Ranges,
    /// Not a valid "bytes=" range set: 416.
    Invalid,
    /// No range overlaps the file: 416 with "Content-Range: bytes */size".
    NoOverlap
  };

  /// Reads a Range header for a file of `size` bytes.
  [[nodiscard]] RangeResult parseRangeHeader(std::string_view header, uint64_t size, std::vector<ByteRange>& ranges);

  /// The Content-Disposition value for `fileName`: "attachment" when it is
  /// empty, else attachment with a quoted ASCII filename and, for a name
  /// with other characters, filename* in UTF-8 (RFC 5987).
  [[nodiscard]] std::string contentDisposition(std::string_view fileName);

  /// The content type that a file name's extension gives, or empty.
  [[nodiscard]] std::string contentTypeByExtension(std::string_view fileName);

  /// An HTTP date (IMF-fixdate, RFC 850 or asctime form) as seconds since
  /// the epoch.
  [[nodiscard]] std::optional<int64_t> parseHttpDate(std::string_view text);
  [[nodiscard]] std::string formatHttpDate(int64_t seconds);

  /// Serves the file at `path` as the answer to `request` (status, headers
  /// and body), with headers set before kept.
  void serveFile(const std::string& path, ResponseWriter& writer, const Request& request);
}
