// restapi_frontend/base/ResponseWriter.hpp - where a handler writes its answer.
//
// The HTTP server's writer sends the status and headers with the first
// bytes (status 200 when none was set; a Content-Type sniffed from the first
// bytes when none was set), keeps what is written until flush() or the end
// of the request, and then sends it (with Content-Length when the whole
// answer is known at the end, chunked otherwise). Calls come only from the
// request's own task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace restapi_frontend
{
  /// Response headers: names kept as set, matched without regard to case.
  class Headers
  {
  public:
    /// Replaces every value of `name` with `value`.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& all() const { return m_fields; }

  private:
    std::vector<std::pair<std::string, std::string>> m_fields;
  };

  /// An open regular file that a download serves from; closed when the last
  /// holder lets go.
  class OpenFile
  {
  public:
    explicit OpenFile(int fd) : m_fd(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    [[nodiscard]] int fd() const { return m_fd; }

  private:
    int m_fd;
  };

  /// One piece of a file answer: `prefix` bytes, then `length` bytes of the
  /// file from `offset` (length 0: the prefix only, as for the closing
  /// boundary of a multipart/byteranges answer).
  struct FilePart
  {
    std::string prefix;
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  class ResponseWriter
  {
  public:
    virtual ~ResponseWriter() = default;
    /// The headers sent with the status; changes after that have no effect.
    virtual Headers& headers() = 0;
    /// Sets the status; only the first call counts, and none once sent.
    virtual void writeHeader(int status) = 0;
    virtual void write(std::string_view bytes) = 0;
    /// Sends status, headers and what was written so far at once.
    virtual void flush() = 0;
    /// True once the status and headers have gone to the client.
    [[nodiscard]] virtual bool headerSent() const = 0;
    /// Sends `parts` of `file` as the body after the status and headers set
    /// before; the answer's Content-Length is the sum of the parts. Ends
    /// what the handler writes for this answer.
    virtual void writeFile(std::shared_ptr<const OpenFile> file, std::vector<FilePart> parts) = 0;
  };

  /// The content type of a body that begins with `head` (at most its first
  /// 512 bytes count), by the usual signatures: HTML, XML, PDF, images,
  /// audio, video, archives, fonts; "text/plain; charset=utf-8" for text
  /// without binary bytes, else "application/octet-stream".
  [[nodiscard]] std::string detectContentType(std::string_view head);
}
