// restapi_frontend/server/HttpResponse.hpp - the HTTP server's answer writer
// (private to the library).
//
// One writer per request: status and headers go out with the first bytes
// (a sniffed Content-Type when none was set), Content-Length when the whole
// answer is known at its end, chunks otherwise; file parts follow their
// headers from the open descriptor. Everything it writes leaves through the
// connection's send queue, in order.
#pragma once

#include <restapi_frontend/base/Errors.hpp>
#include <restapi_frontend/base/ResponseWriter.hpp>

#include <interop/ClientLogger.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace restapi_frontend
{
  struct SendItem
  {
    std::string bytes;
    // A file part after the bytes (length 0: none), chunk-framed when
    // `chunked`.
    std::shared_ptr<const OpenFile> file;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool chunked = false;
    // How much of `bytes` went out already.
    size_t sent = 0;
  };

  /// An item of bytes only.
  SendItem bytesItem(std::string bytes);

  struct InProcessAnswer;

  // The ResponseWriter of one request. Its bytes go out in order through
  // the session's send queue.
  class ServerResponseWriter final : public ResponseWriter
  {
  public:
    /// `send` queues bytes (and file parts) on the connection in order;
    /// `log` takes the writer's own lines.
    ServerResponseWriter(std::function<void(SendItem)> send, const interop::ClientLogger& log, bool http10)
      : m_send(std::move(send)), m_log(log), m_http10(http10)
    {
    }
    /// A writer that keeps the whole answer in `into` (status, the header
    /// lines as they would be sent, the body or the file parts) for the
    /// reverse proxy of this process, instead of sending bytes.
    ServerResponseWriter(InProcessAnswer& into, const interop::ClientLogger& log) : m_log(log), m_into(&into) {}

    Headers& headers() override { return m_headers; }
    void writeHeader(int status) override
    {
      if (m_status == 0 && !m_headerSent)
        m_status = status;
    }
    void write(std::string_view bytes) override
    {
      if (m_ended)
        return;
      if (m_status == 0)
        m_status = 200;
      m_body.append(bytes);
    }
    void flush() override;
    [[nodiscard]] bool headerSent() const override { return m_headerSent; }
    void writeFile(std::shared_ptr<const OpenFile> file, std::vector<FilePart> parts) override;

    /// The error answer: status and headers when nothing was committed,
    /// else appended to what was written.
    void writeError(const Error& error)
    {
      if (m_ended)
        return;
      if (m_status == 0 && !m_headerSent)
      {
        m_status = error.httpStatus();
        m_headers.remove("Content-Length");
        m_headers.set("Content-Type", "text/plain; charset=utf-8");
        m_headers.set("X-Content-Type-Options", "nosniff");
        if (error.kind == ErrorKind::TooManyRequests ||
            (error.kind == ErrorKind::ServiceUnavailable && error.retryAfterSeconds > 0))
          m_headers.set("Retry-After", std::to_string(error.retryAfterSeconds));
      }
      m_body.append(error.body).append("\n");
    }

    /// Sends what is left and ends the answer.
    void finish(bool closeAfter);

    /// True when the connection can carry another request after this one.
    [[nodiscard]] bool keepsConnection() const { return !m_closeAfter; }

  private:
    std::string head(std::optional<uint64_t> contentLength, std::string_view sniffFrom);
    /// Settles the answer's headers (Content-Type sniffed from `sniffFrom`
    /// when none was set, the framing) and gives `line` each one that may
    /// be sent; true when "Connection: close" follows them.
    template <class Line>
    bool settleHead(std::optional<uint64_t> contentLength, std::string_view sniffFrom, Line&& line);
    /// The in-process answer's status and header lines.
    void keepHead(std::optional<uint64_t> contentLength, std::string_view sniffFrom);
    void sendChunk(std::string_view bytes);

    std::function<void(SendItem)> m_send;
    const interop::ClientLogger& m_log;
    bool m_http10;
    Headers m_headers;
    int m_status = 0;
    std::string m_body;
    bool m_headerSent = false;
    bool m_chunked = false;
    bool m_ended = false;
    bool m_closeAfter = false;
    InProcessAnswer* m_into = nullptr;
  };
}
