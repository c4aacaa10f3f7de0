// WsBenchTls.hpp - the benchmark's client side of the server's public TLS
// port: a blocking TLS connection, HTTP response heads, chunked bodies and
// the REST calls of the writer. Header-only; used by WsFanOutReaders.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace WsBench
{
  /// Largest response head and REST answer body accepted.
  constexpr size_t kMaxHead = 64 * 1024;
  constexpr size_t kMaxBody = size_t(16) << 20;
  /// Time-out of the blocking set-up steps and of the writer's answers.
  constexpr int kIoTimeoutSec = 30;

  inline int64_t nowNs()
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
  }

  inline std::string sslError(const char* what)
  {
    std::string text = what;
    if (const unsigned long code = ERR_get_error())
    {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      text += ": ";
      text += buffer;
    }
    else if (errno)
    {
      text += ": ";
      text += std::strerror(errno);
    }
    ERR_clear_error();
    return text;
  }

  inline bool startsWithNoCase(std::string_view text, std::string_view prefix)
  {
    if (text.size() < prefix.size())
      return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
        return false;
    return true;
  }

  inline std::string trim(std::string_view text)
  {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
      text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
      text.remove_suffix(1);
    return std::string(text);
  }

  /// A response head: the status and the headers' values by lowercase name
  /// (the last of a repeated name).
  struct Head
  {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    [[nodiscard]] std::optional<std::string> header(std::string_view name) const
    {
      for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (it->first.size() == name.size() && startsWithNoCase(it->first, name))
          return it->second;
      return std::nullopt;
    }
  };

  inline Head parseHead(std::string_view text)
  {
    Head head;
    const size_t lineEnd = text.find("\r\n");
    const std::string_view statusLine = text.substr(0, lineEnd);
    if (!statusLine.starts_with("HTTP/1.1 ") || statusLine.size() < 12)
      throw std::runtime_error("not an HTTP/1.1 answer: " + std::string(statusLine.substr(0, 80)));
    head.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    size_t at = lineEnd == std::string_view::npos ? text.size() : lineEnd + 2;
    while (at < text.size())
    {
      size_t end = text.find("\r\n", at);
      if (end == std::string_view::npos)
        end = text.size();
      const std::string_view line = text.substr(at, end - at);
      if (const size_t colon = line.find(':'); colon != std::string_view::npos)
        head.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      at = end + 2;
    }
    return head;
  }

  /// Decodes a chunked body as its bytes arrive; every chunk's data is
  /// passed on as it comes, never held by its announced size.
  class ChunkDecoder
  {
  public:
    static constexpr size_t npos = std::string_view::npos;

    /// Appends the data in `bytes` to `out`, up to the body's end: the bytes
    /// used (what follows the end is not), npos on a malformed body.
    size_t feed(std::string_view bytes, std::string& out)
    {
      size_t i = 0;
      while (i < bytes.size() && m_state != State::Done)
      {
        switch (m_state)
        {
        case State::Size:
        {
          const char c = bytes[i++];
          if (c == '\n')
          {
            if (!sizeLine())
              return npos;
            continue;
          }
          if (m_line.size() >= 1024)
            return npos;
          m_line.push_back(c);
          continue;
        }
        case State::Data:
        {
          const size_t take = size_t(std::min<uint64_t>(m_left, bytes.size() - i));
          out.append(bytes.data() + i, take);
          i += take;
          m_left -= take;
          if (m_left == 0)
            m_state = State::DataEnd;
          continue;
        }
        case State::DataEnd:
        {
          // The CRLF after a chunk's data.
          const char c = bytes[i++];
          if (c == '\n')
            m_state = State::Size;
          else if (c != '\r')
            return npos;
          continue;
        }
        case State::Trailer:
        {
          const char c = bytes[i++];
          if (c == '\n')
          {
            if (trim(m_line).empty())
              m_state = State::Done;
            m_line.clear();
          }
          else if (m_line.size() < 1024)
            m_line.push_back(c);
          else
            return npos;
          continue;
        }
        case State::Done:
          break;
        }
      }
      return i;
    }

    [[nodiscard]] bool done() const { return m_state == State::Done; }

  private:
    bool sizeLine()
    {
      std::string line = trim(m_line);
      m_line.clear();
      if (const size_t semicolon = line.find(';'); semicolon != std::string::npos)
        line.resize(semicolon);
      if (line.empty() || line.size() > 10)
        return false;
      uint64_t size = 0;
      for (const char c : line)
      {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                      : -1;
        if (digit < 0)
          return false;
        size = size * 16 + uint64_t(digit);
      }
      m_left = size;
      m_state = size == 0 ? State::Trailer : State::Data;
      return true;
    }

    enum class State
    {
      Size,
      Data,
      DataEnd,
      Trailer,
      Done
    };
    State m_state = State::Size;
    std::string m_line;
    uint64_t m_left = 0;
  };

  /// A TLS connection to the server's port on 127.0.0.1, whose certificate
  /// must be the given one's and name 127.0.0.1.
  class TlsConn
  {
  public:
    TlsConn() = default;
    TlsConn(const TlsConn&) = delete;
    TlsConn& operator=(const TlsConn&) = delete;
    ~TlsConn() { close(); }

    /// Connects and shakes hands, blocking, each step bounded by
    /// kIoTimeoutSec.
    void open(SSL_CTX* context, uint16_t port)
    {
      m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (m_fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
      const int one = 1;
      ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const timeval timeout{kIoTimeoutSec, 0};
      ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
      m_ssl = SSL_new(context);
      if (!m_ssl || !X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), "127.0.0.1") || !SSL_set_fd(m_ssl, m_fd))
        throw std::runtime_error(sslError("SSL_new"));
      errno = 0;
      if (SSL_connect(m_ssl) != 1)
        throw std::runtime_error(sslError("TLS handshake"));
    }

    /// From now on reads return at once when nothing is there.
    void setNonBlocking()
    {
      const int flags = ::fcntl(m_fd, F_GETFL);
      if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("fcntl: ") + std::strerror(errno));
      m_nonBlocking = true;
    }

    /// Writes all of `bytes`; on a non-blocking socket it waits for room, at
    /// most kIoTimeoutSec each time.
    void writeAll(std::string_view bytes)
    {
      while (!bytes.empty())
      {
        errno = 0;
        const int written = SSL_write(m_ssl, bytes.data(), int(std::min<size_t>(bytes.size(), 1 << 20)));
        if (written > 0)
        {
          bytes.remove_prefix(size_t(written));
          continue;
        }
        const int error = SSL_get_error(m_ssl, written);
        if (m_nonBlocking && (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ))
        {
          pollfd p{m_fd, short(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
          if (::poll(&p, 1, kIoTimeoutSec * 1000) <= 0)
            throw std::runtime_error("a write found no room in time");
          continue;
        }
        throw std::runtime_error(sslError("TLS write"));
      }
    }

    /// Reads what is there into `buffer`: the byte count, 0 when a
    /// non-blocking read found nothing; throws at the end of the stream or
    /// on an error (a blocking read that waited kIoTimeoutSec).
    size_t readSome(char* buffer, size_t size)
    {
      errno = 0;
      const int got = SSL_read(m_ssl, buffer, int(size));
      if (got > 0)
        return size_t(got);
      const int error = SSL_get_error(m_ssl, got);
      if (m_nonBlocking && (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE))
        return 0;
      if (error == SSL_ERROR_ZERO_RETURN)
        throw std::runtime_error("the server closed the connection");
      throw std::runtime_error(sslError("TLS read"));
    }

    /// Reads a response head; the bytes after it stay in `rest`.
    Head readHead(std::string& rest)
    {
      char buffer[16384];
      for (;;)
      {
        if (const size_t end = rest.find("\r\n\r\n"); end != std::string::npos)
        {
          Head head = parseHead(std::string_view(rest).substr(0, end));
          rest.erase(0, end + 4);
          return head;
        }
        if (rest.size() > kMaxHead)
          throw std::runtime_error("an answer's head is too long");
        const size_t got = readSome(buffer, sizeof buffer);
        rest.append(buffer, got);
      }
    }

    void close()
    {
      if (m_ssl)
        SSL_free(m_ssl);
      m_ssl = nullptr;
      if (m_fd >= 0)
        ::close(m_fd);
      m_fd = -1;
    }

    [[nodiscard]] int fd() const { return m_fd; }

  private:
    int m_fd = -1;
    SSL* m_ssl = nullptr;
    bool m_nonBlocking = false;
  };

  /// A keep-alive HTTPS connection to the REST API.
  class Api
  {
  public:
    Api(SSL_CTX* context, uint16_t port) : m_port(port) { m_conn.open(context, port); }

    void setToken(std::string token) { m_token = std::move(token); }

    /// Sends one request and reads its whole answer; a status other than
    /// 2xx throws. `sentAt` receives the time just before the request's
    /// first byte goes out.
    nlohmann::json call(std::string_view method, const std::string& path, const nlohmann::json* body = nullptr,
                        int64_t* sentAt = nullptr)
    {
      const std::string payload = body ? body->dump() : std::string();
      std::string request = std::string(method) + " /api/v1" + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                            "\r\nContent-Type: application/json\r\n";
      if (!m_token.empty())
        request += "Private-Token: " + m_token + "\r\n";
      if (body)
        request += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
      request += "\r\n" + payload;
      if (sentAt)
        *sentAt = nowNs();
      m_conn.writeAll(request);
      const Head head = m_conn.readHead(m_rest);
      const std::string answer = readBody(head);
      if (head.status / 100 != 2)
        throw std::runtime_error(std::string(method) + " " + path + ": " + std::to_string(head.status) + " " +
                                 answer.substr(0, 200));
      if (answer.empty())
        return nullptr;
      return nlohmann::json::parse(answer);
    }

  private:
    std::string readBody(const Head& head)
    {
      char buffer[16384];
      std::string body;
      if (const auto encoding = head.header("transfer-encoding"); encoding && startsWithNoCase(*encoding, "chunked"))
      {
        ChunkDecoder chunks;
        std::string pending = std::move(m_rest);
        m_rest.clear();
        for (;;)
        {
          const size_t used = chunks.feed(pending, body);
          if (used == ChunkDecoder::npos)
            throw std::runtime_error("a malformed chunked answer");
          if (chunks.done())
          {
            // What follows the body is the next answer's.
            m_rest = pending.substr(used);
            return body;
          }
          if (body.size() > kMaxBody)
            throw std::runtime_error("an answer's body is too long");
          pending.assign(buffer, m_conn.readSome(buffer, sizeof buffer));
        }
      }
      size_t length = 0;
      if (const auto declared = head.header("content-length"))
      {
        char* end = nullptr;
        const unsigned long long parsed = std::strtoull(declared->c_str(), &end, 10);
        if (*end || parsed > kMaxBody)
          throw std::runtime_error("an answer's length is out of bounds");
        length = size_t(parsed);
      }
      while (m_rest.size() < length)
        m_rest.append(buffer, m_conn.readSome(buffer, std::min(sizeof buffer, length - m_rest.size())));
      body = m_rest.substr(0, length);
      m_rest.erase(0, length);
      return body;
    }

    uint16_t m_port;
    TlsConn m_conn;
    std::string m_token;
    /// Bytes read beyond the last answer.
    std::string m_rest;
  };

  /// The sequential round the readers count down, shared by the writer (the
  /// main thread) and the reader threads.
} // namespace WsBench
