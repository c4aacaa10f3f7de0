/*
 * Runs a reverse proxy inside the test process, gives it a scriptable backend to forward to, and
 * drives it with the curl command. A request goes from curl to the loopback acceptor of ProxyRun,
 * through proxyHTTP, and on to a TestBackend when the settings point there; the backend records
 * each head and answers with what it received or with a digest of it. Settings, logger and
 * listener are handed over through free functions, so the objects here set them up on
 * construction, and logger and settings are withdrawn at the end. Teardown order matters
 * throughout, because threads and queued handlers refer to members of these objects.
 */
#include "reverse_proxy/HttpTestSupport.hpp"

#include <reverse_proxy/core/RunContext.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace ProxyHttpTest
{
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;

  // Builds the logger on the recorder's table, so m_recorder has to be constructed before
  // m_logger. The proxy is given a plain pointer to the member, which is why the object must stay
  // alive and in place while the proxy may log.
  ProxyLog::ProxyLog() : m_logger(m_recorder.table()) { reverse_proxy::setProxyLogger(&m_logger); }

  // Withdraws the pointer before the members are destroyed. It clears whatever logger is set, so
  // two overlapping ProxyLog objects would disturb each other.
  ProxyLog::~ProxyLog() { reverse_proxy::setProxyLogger(nullptr); }

  bool ProxyLog::hasLineContaining(const std::string& text) const
  {
    for (const auto& line : m_recorder.lines())
      if (line.find(text) != std::string::npos)
        return true;
    return false;
  }

  ProxyRun::ProxyRun(const std::string& settings)
  {
    auto parsed = reverse_proxy::parseCSettings(settings);
    // Bad settings throw here, before anything is published or a thread is started, so there is
    // nothing to undo.
    if (!parsed)
      throw std::runtime_error("settings: " + parsed.error());
    auto record = std::make_shared<const reverse_proxy::reverseProxySettings>(*parsed);
    // Settings and listener are in place before the thread below starts, so startHTTPProxy can
    // find them from its first step. The run context shares the same record.
    reverse_proxy::publishSettings(record);
    m_ctx = std::make_shared<reverse_proxy::RunContext>(record);
    m_done = std::make_shared<reverse_proxy::EndSignal>();
    reverse_proxy::setListener(reverse_proxy::newQueueListener());
    // The thread holds its own shared references to the context and the end signal, and does not
    // depend on `this`.
    m_task = std::thread([ctx = m_ctx, done = m_done] { reverse_proxy::startHTTPProxy(ctx, done); });
    // On a strand: the stop's close and an accept's next accept never run at
    // once on two of the I/O threads.
    m_acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(reverse_proxy::proxyIo()),
                                                 tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Binding to port 0 lets the kernel pick a port, so the real number has to be read back.
    m_port = m_acceptor->local_endpoint().port();
    acceptNext();
  }

  // Keeps one accept pending at a time: each success hands its socket to the proxy and queues the
  // next. An error, including the abort caused by closing the acceptor, ends the chain without
  // touching the object.
  void ProxyRun::acceptNext()
  {
    m_acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec)
        return;
      reverse_proxy::proxyHTTP(std::move(socket), std::string());
      acceptNext();
    });
  }

  // Stops the proxy first and the acceptor second. It may be called early by a test and again by
  // the destructor; the second call does nothing. It must not run on the acceptor's strand, since
  // it blocks until a handler posted there has run.
  void ProxyRun::stop()
  {
    if (m_stopped)
      return;
    m_stopped = true;
    m_ctx->cancel();
    m_done->wait();
    if (m_task.joinable())
      m_task.join();
    std::promise<void> closed;
    asio::post(m_acceptor->get_executor(), [this, &closed] {
      boost::system::error_code ignored;
      m_acceptor->close(ignored);
      closed.set_value();
    });
    // The handler refers to the local promise and to `this`, so returning before it has run would
    // leave it with dangling references.
    closed.get_future().wait();
    reverse_proxy::publishSettings(nullptr);
  }

  ProxyRun::~ProxyRun() { stop(); }

  TestBackend::TestBackend(Mode mode)
    : m_silent(mode == Mode::Silent), m_digest(mode == Mode::Digest), m_closeSecond(mode == Mode::CloseSecond)
  {
    // The socket listens before the accept thread starts, so a client can connect as soon as the
    // constructor returns.
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_listen, 64);
    socklen_t length = sizeof address;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
      while (true)
      {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown of the listening socket wakes accept with an error. A
        // connection that arrives while stopping is closed here, because it never gets into
        // m_open.
        if (fd < 0 || m_stopping)
        {
          if (fd >= 0)
            ::close(fd);
          return;
        }
        ++m_connections;
        // m_mutex guards m_open, m_workers and m_heads. The descriptor is stored in m_open because
        // workers do not close it themselves; the destructor does.
        std::lock_guard lock(m_mutex);
        m_open.push_back(fd);
        m_workers.emplace_back([this, fd] {
          serve(fd);
          ++m_ended;
        });
      }
    });
  }

  TestBackend::~TestBackend()
  {
    m_stopping = true;
    ::shutdown(m_listen, SHUT_RDWR);
    // Once the accept thread is gone, no connection or worker can be added, so the lists below are
    // complete.
    m_thread.join();
    ::close(m_listen);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(m_mutex);
      // Shutting the connections down wakes workers blocked in recv, which then return. Closing
      // waits until they are joined, so a descriptor number cannot be reused while a worker still
      // holds it.
      for (const int fd : m_open)
        ::shutdown(fd, SHUT_RDWR);
      // The workers are moved out so that they can be joined without the lock. A worker may still
      // need m_mutex to record a head, and joining while holding it would deadlock.
      workers.swap(m_workers);
    }
    for (auto& worker : workers)
      worker.join();
    for (const int fd : m_open)
      ::close(fd);
  }

  // Returns a copy made under the lock, since workers may append meanwhile.
  std::vector<std::string> TestBackend::heads() const
  {
    std::lock_guard lock(m_mutex);
    return m_heads;
  }

  // Answers requests on one connection until the peer ends it or the mode says to stop. Bytes read
  // past the current request stay in `buffer` and begin the next one, so pipelined requests work.
  void TestBackend::serve(int fd)
  {
    std::string buffer;
    char block[16384];
    for (int served = 0;; ++served)
    {
      size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
      {
        const ssize_t got = ::recv(fd, block, sizeof block, 0);
        if (got <= 0)
          return;
        buffer.append(block, size_t(got));
      }
      // The 4 keeps the blank line that ends the head, so head plus body is later echoed as it
      // came in.
      const std::string head = buffer.substr(0, headEnd + 4);
      buffer.erase(0, headEnd + 4);
      {
        std::lock_guard lock(m_mutex);
        m_heads.push_back(head);
      }
      // `served` counts from 0, so the first request on a connection is answered and the second is
      // recorded, then dropped without an answer.
      if (m_closeSecond && served == 1)
      {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      if (m_silent)
      {
        // Holds the request until the proxy gives up on it.
        while (::recv(fd, block, sizeof block, 0) > 0)
        {
        }
        return;
      }
      // Header names are matched in lower case, while `head` keeps the original spelling for the
      // echo.
      std::string lower = head;
      for (auto& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("\r\nupgrade: ") != std::string::npos)
      {
        // Switches protocols and echoes every byte back.
        const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: "
                                     "websocket\r\n\r\n" +
                                     buffer;
        // Bytes that arrived right behind the head are already in `buffer` and go out with the
        // 101, or they would be lost to the echo. MSG_NOSIGNAL turns a write to a closed peer into
        // an error instead of a SIGPIPE that would end the test process.
        if (::send(fd, switched.data(), switched.size(), MSG_NOSIGNAL) != ssize_t(switched.size()))
          return;
        while (true)
        {
          const ssize_t got = ::recv(fd, block, sizeof block, 0);
          if (got <= 0 || ::send(fd, block, size_t(got), MSG_NOSIGNAL) != got)
            return;
        }
      }
      if (m_digest)
      {
        serveDigest(fd, std::move(buffer), lower);
        return;
      }
      size_t bodyLength = 0;
      // The 17 is the length of the searched text, counting its CR and LF; stoul skips the space
      // before the number.
      if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        bodyLength = std::stoul(lower.substr(at + 17));
      std::string body;
      if (lower.find("transfer-encoding: chunked") != std::string::npos)
      {
        while (buffer.find("0\r\n\r\n") == std::string::npos)
        {
          const ssize_t got = ::recv(fd, block, sizeof block, 0);
          if (got <= 0)
            return;
          buffer.append(block, size_t(got));
        }
        // The body keeps its chunk framing: "3\r\nabc\r\n0\r\n\r\n" is echoed as all 13 bytes, the
        // last 5 being the end marker.
        body = buffer.substr(0, buffer.find("0\r\n\r\n") + 5);
        buffer.erase(0, body.size());
      }
      else
      {
        while (buffer.size() < bodyLength)
        {
          const ssize_t got = ::recv(fd, block, sizeof block, 0);
          if (got <= 0)
            return;
          buffer.append(block, size_t(got));
        }
        body = buffer.substr(0, bodyLength);
        buffer.erase(0, bodyLength);
      }
      const std::string answer = head + body;
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Backend: test\r\nContent-Length: " +
                              std::to_string(answer.size()) + "\r\n\r\n" + answer;
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size()))
        return;
    }
  }

  // Hashes the body as it arrives instead of collecting it, so large uploads need little memory.
  // The answer is the decoded byte count, a space and the SHA-256 in hex; a body cut short gets no
  // answer.
  void TestBackend::serveDigest(int fd, std::string buffer, const std::string& lowerHead)
  {
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
    char block[65536];
    // Bytes of the body from `buffer` first, then from the socket.
    auto more = [&]() {
      const ssize_t got = ::recv(fd, block, sizeof block, 0);
      if (got <= 0)
        return false;
      buffer.append(block, size_t(got));
      return true;
    };
    uint64_t total = 0;
    // Consumes exactly `wanted` body bytes, in pieces as large as the buffer allows, and leaves
    // what follows, such as the next chunk's size line, in place. False means the connection ended
    // first.
    auto take = [&](uint64_t wanted) {
      while (wanted > 0)
      {
        if (buffer.empty() && !more())
          return false;
        const size_t n = size_t(std::min<uint64_t>(wanted, buffer.size()));
        EVP_DigestUpdate(digest, buffer.data(), n);
        buffer.erase(0, n);
        wanted -= n;
        total += n;
      }
      return true;
    };
    auto line = [&](std::string& out) {
      size_t end;
      while ((end = buffer.find("\r\n")) == std::string::npos)
        if (!more())
          return false;
      out = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      return true;
    };
    bool whole = true;
    if (lowerHead.find("transfer-encoding: chunked") != std::string::npos)
    {
      std::string size;
      while ((whole = line(size)))
      {
        // Chunk sizes are hexadecimal, and parsing stops at the first other character, so an
        // extension after the size is ignored. For "3\r\nabc\r\n0\r\n\r\n", only "abc" is hashed
        // and the total is 3.
        const uint64_t n = std::stoull(size, nullptr, 16);
        if (n == 0)
        {
          whole = line(size); // the empty line after the last chunk
          break;
        }
        // The line read after the data takes the CRLF that closes the chunk, so the next pass
        // starts at a size.
        if (!(whole = take(n) && line(size)))
          break;
      }
    }
    else if (const size_t at = lowerHead.find("\r\ncontent-length:"); at != std::string::npos)
      whole = take(std::stoull(lowerHead.substr(at + 17)));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    EVP_DigestFinal_ex(digest, out, &outLength);
    EVP_MD_CTX_free(digest);
    if (!whole)
      return;
    static constexpr char hex[] = "0123456789abcdef";
    std::string answer = std::to_string(total) + " ";
    // High half of the byte first: 0xa5 gives "a5".
    for (unsigned i = 0; i < outLength; ++i)
      answer += {hex[out[i] >> 4], hex[out[i] & 15]};
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(answer.size()) + "\r\n\r\n" + answer;
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  // Gives the same lower-case hex form as serveDigest, so a test can compare its own bytes with
  // the backend's answer.
  std::string sha256Hex(std::string_view bytes)
  {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &outLength, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < outLength; ++i)
      text += {hex[out[i] >> 4], hex[out[i] & 15]};
    return text;
  }

  std::optional<std::string> CurlResult::header(const std::string& name) const
  {
    // The last header block (after interim answers such as a 101).
    const size_t last = headers.rfind("HTTP/");
    return FrontendTest::responseHeader(headers.substr(last == std::string::npos ? 0 : last), name);
  }

  // Runs curl with the caller's arguments after the fixed ones. Headers go to a temporary file and
  // a status line is appended to the output, which keeps both apart from the body. Without that
  // line the result stays at its defaults.
  CurlResult curl(const std::vector<std::string>& args)
  {
    TempFolder folder;
    const std::string headerFile = (folder.path() / "headers").string();
    std::vector<std::string> argv = {"curl", "-s",       "--max-time", "20",
                                     "-D",   headerFile, "-w",         "\n@@%{http_code} %{http_version}"};
    argv.insert(argv.end(), args.begin(), args.end());
    FrontendTest::Child child(argv);
    // The condition never holds, so no content in the output ends the reading early.
    const std::string out = child.readUntil([](const std::string&) { return false; });
    child.wait();
    CurlResult result;
    // Searching from the end keeps a body that itself contains the marker whole. A tail of "200
    // 1.1" gives status 200, as atoi stops at the space, and version "1.1".
    const size_t marker = out.rfind("\n@@");
    if (marker == std::string::npos)
      return result;
    result.body = out.substr(0, marker);
    const std::string tail = out.substr(marker + 3);
    result.status = std::atoi(tail.c_str());
    result.version = tail.substr(tail.find(' ') + 1);
    std::ifstream in(headerFile, std::ios::binary);
    result.headers.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
  }

  namespace
  {
    /// Whether nothing is bound to `port` on any address (bound for a
    /// moment, without address reuse, and let go).
    bool portIsFree(uint16_t port)
    {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Failing to get a socket counts as not free, so an unchecked port is not reported as
      // usable.
      if (fd < 0)
        return false;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      address.sin_port = htons(port);
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      return bound;
    }

    /// The first port of the kernel's ephemeral range (what bind to port 0
    /// and connect hand out).
    uint32_t ephemeralFloor()
    {
      std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
      uint32_t first = 0;
      // An unreadable range file falls back to 32768.
      return range >> first ? first : 32768;
    }
  }

  uint16_t closedPort()
  {
    // A port of the ephemeral range, found free and let go, can be handed to
    // another test process's socket (a connect, a bind to port 0) before the
    // proxy binds it. The port is taken below that range instead, from a
    // start that the process id spreads apart, where only another explicit
    // choice could meet it.
    constexpr uint32_t lowest = 10000;
    const uint32_t floor = ephemeralFloor();
    if (floor > lowest + 1000)
    {
      // Shared by all calls in the process, so successive calls try successive ports, and unsigned
      // wrap-around is harmless. With a floor of 32768 and process id 1000, the start is 7919000 %
      // 22768 = 18504, which gives port 28504.
      static std::atomic<uint32_t> next{uint32_t(::getpid()) * 7919u};
      for (int attempt = 0; attempt < 500; ++attempt)
      {
        const auto port = uint16_t(lowest + next.fetch_add(1) % (floor - lowest));
        if (portIsFree(port))
          return port;
      }
    }
    // Reached when the range below the floor is too small or 500 tries found nothing: the kernel
    // picks a loopback port, which is let go before returning.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }

  TempFolder::TempFolder()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv-proxy-http-XXXXXX").string();
    // mkdtemp creates the folder and writes the chosen name over the X's, so it needs the string's
    // own writable buffer.
    if (!::mkdtemp(pattern.data()))
      throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }

  TempFolder::~TempFolder()
  {
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ignored);
  }

  // Creates missing parent folders and replaces an existing file. `relative` must not be absolute,
  // because joining would then discard m_path and write outside the folder.
  void TempFolder::write(const std::filesystem::path& relative, const std::string& bytes) const
  {
    const auto target = m_path / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    out << bytes;
  }
}
