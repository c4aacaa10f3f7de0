/*
 * Turns what a handler wrote into an HTTP answer, either as items for the connection's send queue
 * or as a kept record for an in-process caller. Body text gathers in a buffer until a flush, a
 * file or the end forces the head out, and that moment decides the framing: a known total gives
 * Content-Length, an early flush gives chunks, or a closing connection for HTTP/1.0. The head is
 * settled once, and later output must follow the framing it chose. Once the answer has ended,
 * further calls do nothing.
 */
#include <restapi_frontend/server/HttpResponse.hpp>

#include <restapi_frontend/server/InProcessExchange.hpp>

#include <interop/Format.hpp>

#include <boost/beast/http/status.hpp>

#include <algorithm>

namespace restapi_frontend
{
  namespace
  {
    namespace http = boost::beast::http;

    template <class View>
    std::string str(const View& view)
    {
      return std::string(view.data(), view.size());
    }

    // A line break inside a name or value would let it start a header line of its own or end the
    // head early.
    bool validHeaderText(std::string_view text)
    {
      return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    }
  } // namespace

  SendItem bytesItem(std::string bytes)
  {
    SendItem item;
    item.bytes = std::move(bytes);
    return item;
  }

  template <class Line>
  bool ServerResponseWriter::settleHead(std::optional<uint64_t> contentLength, std::string_view sniffFrom, Line&& line)
  {
    // With no bytes to sniff, such as an empty body, no Content-Type is added.
    if (!m_headers.get("Content-Type") && !sniffFrom.empty())
      m_headers.set("Content-Type", detectContentType(sniffFrom.substr(0, 512)));
    // Framing belongs to the writer: values a handler set for these two are dropped, and its
    // Content-Length is replaced or removed below, so the head cannot contradict the bytes that
    // follow.
    m_headers.remove("Transfer-Encoding");
    m_headers.remove("Connection");
    if (contentLength)
      m_headers.set("Content-Length", std::to_string(*contentLength));
    else
    {
      m_headers.remove("Content-Length");
      if (m_http10)
        m_closeAfter = true; // the end of the body is the end of the connection
      else
      {
        m_headers.set("Transfer-Encoding", "chunked");
        m_chunked = true;
      }
    }
    for (const auto& [name, value] : m_headers.all())
    {
      if (name.empty() || !validHeaderText(name) || !validHeaderText(value))
      {
        // A header that would split the answer is not sent.
        m_log.logError("HttpServer::head # the header %q holds a line break or a zero byte; not sent", name);
        continue;
      }
      line(name, value);
    }
    // Set only after the lines are handed out; from here writeHeader and writeError no longer
    // change the status.
    m_headerSent = true;
    return m_closeAfter;
  }

  std::string ServerResponseWriter::head(std::optional<uint64_t> contentLength, std::string_view sniffFrom)
  {
    const int status = m_status == 0 ? 200 : m_status;
    std::string text = interop::format("%v %v %v\r\n", m_http10 ? "HTTP/1.0" : "HTTP/1.1", status,
                                       str(http::obsolete_reason(http::int_to_status(unsigned(status)))));
    // settleHead has to run before the closing lines are added, because it may itself decide that
    // the connection closes.
    const bool close = settleHead(contentLength, sniffFrom, [&text](const std::string& name, const std::string& value) {
      text.append(name).append(": ").append(value).append("\r\n");
    });
    if (close)
      text.append("Connection: close\r\n");
    text.append("\r\n");
    return text;
  }

  void ServerResponseWriter::keepHead(std::optional<uint64_t> contentLength, std::string_view sniffFrom)
  {
    m_into->status = m_status == 0 ? 200 : m_status;
    // One extra place is for the "Connection" entry that may follow.
    m_into->headers.reserve(m_headers.all().size() + 1);
    const bool close = settleHead(contentLength, sniffFrom, [this](const std::string& name, const std::string& value) {
      m_into->headers.emplace_back(name, value);
    });
    if (close)
      m_into->headers.emplace_back("Connection", "close");
    m_into->closeAfter = close;
  }

  void ServerResponseWriter::sendChunk(std::string_view bytes)
  {
    // A chunk of size zero marks the end of a chunked body, so empty input must send nothing.
    if (bytes.empty())
      return;
    if (!m_chunked)
      return m_send(bytesItem(std::string(bytes)));
    char size[32];
    // The size line is hexadecimal: 26 bytes are announced as "1a".
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    std::string chunk(size, size_t(n));
    chunk.append(bytes).append("\r\n");
    m_send(bytesItem(std::move(chunk)));
  }

  void ServerResponseWriter::flush()
  {
    // An in-process answer is handed over whole at its end.
    if (m_ended || m_into)
      return;
    if (!m_headerSent)
    {
      if (m_status == 0)
        m_status = 200;
      // The length is passed as unknown because more may be written. The buffer is only sniffed
      // here; its bytes follow through sendChunk.
      m_send(bytesItem(head(std::nullopt, m_body)));
    }
    sendChunk(m_body);
    m_body.clear();
  }

  void ServerResponseWriter::writeFile(std::shared_ptr<const OpenFile> file, std::vector<FilePart> parts)
  {
    if (m_ended)
      return;
    // The total covers prefixes and file ranges alike, as it becomes Content-Length: a prefix of
    // 80 bytes with a range of 100 counts 180.
    uint64_t total = 0;
    for (const FilePart& part : parts)
      total += part.prefix.size() + part.length;
    if (!m_headerSent)
    {
      if (m_status == 0)
        m_status = 200;
      std::string sniff;
      if (!m_headers.get("Content-Type"))
      {
        // The type is guessed from the first part only: from its prefix, or else from up to 512
        // bytes of its file range. pread leaves the descriptor's position alone, and a failed read
        // just leaves nothing to sniff.
        sniff = parts.empty() ? std::string() : parts.front().prefix;
        if (sniff.empty() && !parts.empty() && parts.front().length > 0)
        {
          sniff.resize(size_t(std::min<uint64_t>(parts.front().length, 512)));
          const ssize_t n = ::pread(file->fd(), sniff.data(), sniff.size(), off_t(parts.front().offset));
          sniff.resize(n > 0 ? size_t(n) : 0);
        }
      }
      // Text written but not yet flushed is dropped, since the total counts the parts alone.
      m_body.clear();
      if (m_into)
      {
        keepHead(total, sniff);
        m_into->file = std::move(file);
        m_into->parts = std::move(parts);
        m_ended = true;
        return;
      }
      m_send(bytesItem(head(total, sniff)));
    }
    else
    {
      // With the head already out, buffered text goes first so that the order of writing is kept.
      sendChunk(m_body);
      m_body.clear();
    }
    for (FilePart& part : parts)
    {
      SendItem item;
      if (!part.prefix.empty())
      {
        // The prefix is framed as a chunk of its own; the file range is left for the sender to
        // frame, told by `chunked`.
        if (m_chunked)
        {
          char size[32];
          const int n = std::snprintf(size, sizeof size, "%zx\r\n", part.prefix.size());
          item.bytes.assign(size, size_t(n));
          item.bytes.append(part.prefix).append("\r\n");
        }
        else
          item.bytes = std::move(part.prefix);
      }
      // Each item shares ownership of the file, so the descriptor outlives this call for as long
      // as an item is queued.
      item.file = file;
      item.offset = part.offset;
      item.length = part.length;
      item.chunked = m_chunked;
      if (!item.bytes.empty() || item.length > 0)
        m_send(std::move(item));
    }
    // The zero chunk ends the body and must come after the last part.
    if (m_chunked)
      m_send(bytesItem("0\r\n\r\n"));
    m_ended = true;
  }

  void ServerResponseWriter::finish(bool closeAfter)
  {
    if (m_ended)
      return;
    m_ended = true;
    // This must precede the head, which writes "Connection: close" from this flag. If the head is
    // already out, the flag only shows in keepsConnection.
    if (closeAfter)
      m_closeAfter = true;
    if (m_into)
    {
      // The size and the sniffed type are taken from the buffer before it is moved away on the
      // next line.
      keepHead(m_body.size(), m_body);
      m_into->body = std::move(m_body);
      m_body.clear();
      return;
    }
    if (!m_headerSent)
    {
      // Nothing was flushed, so the whole length is known, and head and body leave as one item. An
      // empty body gives Content-Length 0.
      std::string bytes = head(m_body.size(), m_body);
      bytes.append(m_body);
      m_send(bytesItem(std::move(bytes)));
    }
    else
    {
      // After an earlier flush only the remainder is sent, followed by the end mark if the body is
      // chunked.
      sendChunk(m_body);
      if (m_chunked)
        m_send(bytesItem("0\r\n\r\n"));
    }
    m_body.clear();
  }
}
