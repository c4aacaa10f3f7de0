// WsFanOutReaders.cpp - one note change fanned out by the server program to
// the readers of one canvas, driven over the server's public TLS port (not
// run by CI; scripts/bench-wsfanout.sh runs it). The writer and every reader
// are in this process, so that the readers keep up with the server.
//
//     FANOUT_PASSWORD=<password> WsFanOutReaders <port> <cert> <email> <mode>:<readers> [...]
//
// The program signs in, makes a canvas with one note and, per run:
//   - mode "ws": opens the readers as websockets on /ws (the upgrade, then
//     one "join" message with the canvas and the access token, so they are
//     the clients of one room, which the gateway feeds from one REST
//     stream); mode "rest": each reader reads a REST stream of its own
//     (/api/v1/canvases/<id>/widgets?subscribe=true&annotations=1);
//   - primes: the writer changes the note until every reader has seen a
//     change (a join has no answer; the changes show when the room delivers
//     to each reader), one change at a time, the next when the readers have
//     not all seen one within 50 ms;
//   - measures: the writer patches the note's text with a new marker
//     ("fanout-change-<k>-") over its own keep-alive connection, waits
//     until every reader has received the frame that holds it, then patches
//     the next (sequential changes). The latency of a change is the time
//     from the writer's send to the last reader's receipt (the read that
//     brought the marker's last byte), and, as first_p50_ms, to the first
//     reader's.
// Prints one line per run:
//   RESULT mode=<ws|rest> readers=<n> changes=<n> p50_ms=... p99_ms=... first_p50_ms=... threads=<n>
//          server_cpu=<cores> server_cpu_ms=<ms per change>
// where server_cpu (with SERVER_PID set) is the CPU time the server process
// spent over the measured changes divided by their wall time, and
// server_cpu_ms the same CPU time per change (what a change costs the
// server, less swayed than the latency by other work on its cores).
//
// Readers are spread over a few threads (READER_THREADS, at most; one per
// 100 readers), each owning its sockets: they connect, shake hands and send
// their request one after the other (blocking, with time-outs), then switch
// to non-blocking reads served by the thread's epoll set. A websocket reader
// answers the server's pings.
//
// Variables: CHANGES (measured changes per run, default 200), WARMUP
// (default 20), READER_THREADS (default 4), CHANGE_TIMEOUT_S (a change not
// seen by every reader within it fails the run, default 10), SERVER_PID.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "WsBenchTls.hpp"

using namespace WsBench;

namespace
{
  constexpr int kMaxReaders = 10000;
  /// Largest websocket frame accepted.
  constexpr size_t kMaxFrame = size_t(16) << 20;
  /// The end of the bytes before that is kept to find a marker split
  /// between two reads (a marker with its number is far shorter).
  constexpr size_t kMarkerTail = 64;
  constexpr std::string_view kMarker = "fanout-change-";
  /// Time-outs of the readers' set-up and of the priming changes.
  constexpr int kSetUpTimeoutSec = 300;
  constexpr int kPrimeTimeoutSec = 60;
  constexpr auto kPrimeInterval = std::chrono::milliseconds(50);

  int envInt(const char* name, int fallback, int low, int high)
  {
    const char* value = std::getenv(name);
    if (!value || !*value)
      return fallback;
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    if (*end || parsed < low || parsed > high)
      throw std::runtime_error(std::string(name) + " must be a number from " + std::to_string(low) + " to " +
                               std::to_string(high));
    return int(parsed);
  }

  struct Round
  {
    /// The change the readers wait for (any change from it on counts); 0
    /// while none.
    std::atomic<int64_t> target{0};
    /// Readers that have not seen the target yet.
    std::atomic<int> remaining{0};
    /// The first and the last reader's receipt of the target (ns).
    std::atomic<int64_t> firstReceipt{0};
    std::atomic<int64_t> lastReceipt{0};
    /// Readers that have finished their set-up, and those that failed.
    std::atomic<int> setUp{0};
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    /// The first failure's text.
    std::string failure;

    void wake()
    {
      std::lock_guard lock(mutex);
      changed.notify_all();
    }

    void fail(const std::string& text)
    {
      {
        std::lock_guard lock(mutex);
        if (failure.empty())
          failure = text;
      }
      failures.fetch_add(1);
      wake();
    }

    /// Waits until `done()` or a failure or the deadline; true when done.
    template <class F>
    bool waitFor(F done, std::chrono::steady_clock::duration timeout)
    {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, timeout, [&] { return done() || failures.load() > 0; }) && failures.load() == 0;
    }
  };

  Round g_round;

  void storeMax(std::atomic<int64_t>& value, int64_t candidate)
  {
    int64_t seen = value.load(std::memory_order_relaxed);
    while (candidate > seen && !value.compare_exchange_weak(seen, candidate))
    {
    }
  }

  void storeMinNonZero(std::atomic<int64_t>& value, int64_t candidate)
  {
    int64_t seen = value.load(std::memory_order_relaxed);
    while ((seen == 0 || candidate < seen) && !value.compare_exchange_weak(seen, candidate))
    {
    }
  }

  enum class Mode
  {
    Websocket,
    RestStream
  };

  std::string base64(const unsigned char* bytes, size_t size)
  {
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, int(size));
    text.resize(size_t(written));
    return text;
  }

  /// One reader: its connection and what its stream has brought so far.
  /// Owned by one reader thread.
  class Reader
  {
  public:
    explicit Reader(Mode mode) : m_mode(mode) {}

    /// Connects and subscribes, blocking: the upgrade and the join, or the
    /// REST stream's request and its answer's head.
    void open(SSL_CTX* context, uint16_t port, const std::string& canvas, const std::string& token)
    {
      m_conn.open(context, port);
      const std::string host = "127.0.0.1:" + std::to_string(port);
      if (m_mode == Mode::Websocket)
      {
        unsigned char nonce[16];
        if (RAND_bytes(nonce, sizeof nonce) != 1)
          throw std::runtime_error(sslError("RAND_bytes"));
        const std::string key = base64(nonce, sizeof nonce);
        m_conn.writeAll("GET /ws HTTP/1.1\r\nHost: " + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        const Head head = m_conn.readHead(m_in);
        if (head.status != 101)
          throw std::runtime_error("the upgrade was answered " + std::to_string(head.status));
        const std::string proof = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(proof.data()), proof.size(), digest);
        if (head.header("sec-websocket-accept") != base64(digest, sizeof digest))
          throw std::runtime_error("the upgrade's Sec-WebSocket-Accept is wrong");
        const nlohmann::json join = {{"action", "join"}, {"canvasId", canvas}, {"token", token}};
        sendFrame(0x1, join.dump());
      }
      else
      {
        m_conn.writeAll("GET /api/v1/canvases/" + canvas + "/widgets?subscribe=true&annotations=1 HTTP/1.1\r\nHost: " +
                        host + "\r\nPrivate-Token: " + token + "\r\n\r\n");
        const Head head = m_conn.readHead(m_in);
        if (head.status != 200)
          throw std::runtime_error("the subscription was answered " + std::to_string(head.status));
        const auto encoding = head.header("transfer-encoding");
        m_chunked = encoding && startsWithNoCase(*encoding, "chunked");
      }
      m_conn.setNonBlocking();
    }

    /// Reads all that is there; every marker found counts at this read's
    /// time.
    void onReadable()
    {
      char buffer[65536];
      for (;;)
      {
        const size_t got = m_conn.readSome(buffer, sizeof buffer);
        if (got == 0)
          return;
        const int64_t now = nowNs();
        consume(std::string_view(buffer, got), now);
      }
    }

    /// The bytes read with the answer's head, before the stream's own reads.
    void consumeEarly() { consume({}, nowNs()); }

    [[nodiscard]] int fd() const { return m_conn.fd(); }

  private:
    void consume(std::string_view bytes, int64_t now)
    {
      if (m_mode == Mode::RestStream)
      {
        std::string decoded = std::move(m_in);
        m_in.clear();
        if (m_chunked)
        {
          std::string raw = std::move(decoded);
          decoded.clear();
          for (const std::string_view part : {std::string_view(raw), bytes})
          {
            if (m_chunks.feed(part, decoded) == ChunkDecoder::npos)
              throw std::runtime_error("a malformed chunked stream");
            if (m_chunks.done())
              throw std::runtime_error("the subscription ended");
          }
        }
        else
          decoded.append(bytes);
        scan(decoded, now);
        return;
      }
      m_in.append(bytes);
      size_t at = 0;
      for (;;)
      {
        const size_t left = m_in.size() - at;
        if (left < 2)
          break;
        const auto* head = reinterpret_cast<const unsigned char*>(m_in.data() + at);
        const int opcode = head[0] & 0x0f;
        if (head[1] & 0x80)
          throw std::runtime_error("the server masked a frame");
        uint64_t length = head[1] & 0x7f;
        size_t headSize = 2;
        if (length == 126)
        {
          if (left < 4)
            break;
          length = (uint64_t(head[2]) << 8) | head[3];
          headSize = 4;
        }
        else if (length == 127)
        {
          if (left < 10)
            break;
          length = 0;
          for (int i = 2; i < 10; ++i)
            length = (length << 8) | head[i];
          headSize = 10;
        }
        if (length > kMaxFrame)
          throw std::runtime_error("a frame is too long");
        if (left < headSize + length)
          break;
        const std::string_view payload(m_in.data() + at + headSize, size_t(length));
        at += headSize + size_t(length);
        switch (opcode)
        {
        case 0x1:
        case 0x2:
          // A new message: nothing before it continues into it.
          m_tail.clear();
          [[fallthrough]];
        case 0x0:
          scan(payload, now);
          break;
        case 0x8:
          throw std::runtime_error("the server closed the websocket");
        case 0x9:
          sendFrame(0xa, payload);
          break;
        case 0xa:
          break;
        default:
          throw std::runtime_error("a frame of an unknown kind");
        }
      }
      m_in.erase(0, at);
    }

    /// Finds the markers in the tail of the bytes before and `bytes`.
    void scan(std::string_view bytes, int64_t now)
    {
      m_tail.append(bytes);
      const std::string_view text = m_tail;
      for (size_t at = text.find(kMarker); at != std::string_view::npos; at = text.find(kMarker, at + 1))
      {
        const size_t digits = at + kMarker.size();
        const size_t end = text.find('-', digits);
        if (end == std::string_view::npos || end == digits || end - digits > 18)
          continue;
        int64_t k = 0;
        bool number = true;
        for (size_t i = digits; i < end && number; ++i)
        {
          number = std::isdigit(static_cast<unsigned char>(text[i]));
          k = k * 10 + (text[i] - '0');
        }
        if (number)
          seen(k, now);
      }
      if (m_tail.size() > kMarkerTail)
        m_tail.erase(0, m_tail.size() - kMarkerTail);
    }

    /// Change `k` reached this reader at `now`: it counts once for the round
    /// whose target it reaches.
    void seen(int64_t k, int64_t now)
    {
      if (k <= m_latest)
        return;
      const int64_t before = m_latest;
      m_latest = k;
      const int64_t target = g_round.target.load(std::memory_order_acquire);
      if (target <= 0 || before >= target || k < target)
        return;
      storeMinNonZero(g_round.firstReceipt, now);
      storeMax(g_round.lastReceipt, now);
      if (g_round.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
        g_round.wake();
    }

    /// Sends one masked frame (a client's frames are masked).
    void sendFrame(int opcode, std::string_view payload)
    {
      std::string frame;
      frame.push_back(char(0x80 | opcode));
      if (payload.size() < 126)
        frame.push_back(char(0x80 | payload.size()));
      else if (payload.size() < 65536)
      {
        frame.push_back(char(0x80 | 126));
        frame.push_back(char(payload.size() >> 8));
        frame.push_back(char(payload.size() & 0xff));
      }
      else
        throw std::runtime_error("a message to the server is too long");
      unsigned char mask[4];
      if (RAND_bytes(mask, sizeof mask) != 1)
        throw std::runtime_error(sslError("RAND_bytes"));
      frame.append(reinterpret_cast<const char*>(mask), sizeof mask);
      for (size_t i = 0; i < payload.size(); ++i)
        frame.push_back(char(payload[i] ^ char(mask[i % 4])));
      m_conn.writeAll(frame);
    }

    Mode m_mode;
    TlsConn m_conn;
    /// Websocket: bytes of frames not yet whole. REST stream: the bytes
    /// read with the answer's head, until the first consume().
    std::string m_in;
    bool m_chunked = false;
    ChunkDecoder m_chunks;
    std::string m_tail;
    /// The highest change seen.
    int64_t m_latest = 0;
  };

  /// A reader thread: sets its readers up one after the other, then serves
  /// their sockets until the round stops.
  void serveReaders(std::vector<Reader*> readers, SSL_CTX* context, uint16_t port, const std::string& canvas,
                    const std::string& token)
  {
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    try
    {
      if (epollFd < 0)
        throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
      for (Reader* reader : readers)
      {
        if (g_round.stop.load() || g_round.failures.load() > 0)
          break;
        reader->open(context, port, canvas, token);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = reader;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, reader->fd(), &event) != 0)
          throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
        reader->consumeEarly();
        g_round.setUp.fetch_add(1);
        g_round.wake();
      }
      std::vector<epoll_event> events(256);
      while (!g_round.stop.load(std::memory_order_relaxed))
      {
        const int count = epoll_wait(epollFd, events.data(), int(events.size()), 5);
        if (count < 0 && errno != EINTR)
          throw std::runtime_error(std::string("epoll_wait: ") + std::strerror(errno));
        for (int i = 0; i < count; ++i)
          static_cast<Reader*>(events[size_t(i)].data.ptr)->onReadable();
      }
    }
    catch (const std::exception& error)
    {
      g_round.fail(error.what());
    }
    if (epollFd >= 0)
      ::close(epollFd);
  }

  double median(std::vector<double> values)
  {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }

  double percentile(std::vector<double> values, double q)
  {
    std::sort(values.begin(), values.end());
    const size_t index = size_t(std::llround(q / 100 * double(values.size() - 1)));
    return values[std::min(values.size() - 1, index)];
  }

  /// CPU seconds (user and system) that process `pid` has used; negative
  /// when unknown.
  double cpuSeconds(long pid)
  {
    if (pid <= 0)
      return -1;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
      return -1;
    // The fields after the command, which may hold spaces, in parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
      return -1;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < line.size())
    {
      size_t end = line.find(' ', at);
      if (end == std::string::npos)
        end = line.size();
      fields.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    // utime and stime are fields 14 and 15 of the line, 12 and 13 here.
    if (fields.size() < 13)
      return -1;
    return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
  }

  struct Settings
  {
    int changes = 200;
    int warmup = 20;
    int threads = 4;
    int changeTimeoutSec = 10;
    long serverPid = 0;
  };

  std::string marker(int64_t k) { return std::string(kMarker) + std::to_string(k) + "-"; }

  /// One run: `count` readers of `mode`; k is the last change made and
  /// advances.
  void run(const Settings& settings, SSL_CTX* context, uint16_t port, Api& writer, const std::string& canvas,
           const std::string& note, const std::string& token, Mode mode, int count, int64_t& k)
  {
    g_round.target.store(0);
    g_round.setUp.store(0);
    g_round.failures.store(0);
    g_round.stop.store(false);
    std::vector<std::unique_ptr<Reader>> readers;
    readers.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
      readers.push_back(std::make_unique<Reader>(mode));
    const int threadCount = std::clamp(count / 100, 1, settings.threads);
    std::vector<std::vector<Reader*>> parts(static_cast<size_t>(threadCount));
    for (int i = 0; i < count; ++i)
      parts[size_t(i % threadCount)].push_back(readers[size_t(i)].get());
    std::vector<std::thread> threads;
    for (auto& part : parts)
      threads.emplace_back(serveReaders, part, context, port, std::cref(canvas), std::cref(token));
    const auto stopReaders = [&] {
      g_round.stop.store(true);
      for (auto& thread : threads)
        thread.join();
      threads.clear();
    };
    try
    {
      if (!g_round.waitFor([&] { return g_round.setUp.load() == count; }, std::chrono::seconds(kSetUpTimeoutSec)))
        throw std::runtime_error(g_round.failures.load()
                                   ? g_round.failure
                                   : "not every reader was set up in " + std::to_string(kSetUpTimeoutSec) + " s");
      const std::string path = "/canvases/" + canvas + "/notes/" + note;
      // Priming: from this change on, every reader must have seen one.
      g_round.remaining.store(count);
      g_round.target.store(k + 1, std::memory_order_release);
      const auto primeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPrimeTimeoutSec);
      for (bool primed = false; !primed;)
      {
        if (std::chrono::steady_clock::now() > primeDeadline)
          throw std::runtime_error("not every reader received the priming changes in " +
                                   std::to_string(kPrimeTimeoutSec) + " s");
        const nlohmann::json body = {{"text", marker(++k)}};
        writer.call("PATCH", path, &body);
        primed = g_round.waitFor([&] { return g_round.remaining.load() <= 0; }, kPrimeInterval);
        if (g_round.failures.load())
          throw std::runtime_error(g_round.failure);
      }
      std::vector<double> latencies;
      std::vector<double> firsts;
      double cpuStart = -1;
      int64_t wallStart = 0;
      for (int i = 0; i < settings.warmup + settings.changes; ++i)
      {
        if (i == settings.warmup)
        {
          cpuStart = cpuSeconds(settings.serverPid);
          wallStart = nowNs();
        }
        ++k;
        g_round.firstReceipt.store(0);
        g_round.lastReceipt.store(0);
        g_round.remaining.store(count);
        g_round.target.store(k, std::memory_order_release);
        const nlohmann::json body = {{"text", marker(k)}};
        int64_t sent = 0;
        writer.call("PATCH", path, &body, &sent);
        if (!g_round.waitFor([&] { return g_round.remaining.load() <= 0; },
                             std::chrono::seconds(settings.changeTimeoutSec)))
          throw std::runtime_error(g_round.failures.load() ? g_round.failure
                                                           : "change " + std::to_string(k) + ": " +
                                                               std::to_string(count - g_round.remaining.load()) +
                                                               " of " + std::to_string(count) + " readers in " +
                                                               std::to_string(settings.changeTimeoutSec) + " s");
        if (i >= settings.warmup)
        {
          latencies.push_back(double(g_round.lastReceipt.load() - sent) / 1e6);
          firsts.push_back(double(g_round.firstReceipt.load() - sent) / 1e6);
        }
      }
      const double cpuEnd = cpuSeconds(settings.serverPid);
      const double wall = double(nowNs() - wallStart) / 1e9;
      stopReaders();
      char cpu[32] = "-";
      char cpuPerChange[32] = "-";
      if (cpuStart >= 0 && cpuEnd >= 0 && wall > 0)
      {
        std::snprintf(cpu, sizeof cpu, "%.2f", (cpuEnd - cpuStart) / wall);
        std::snprintf(cpuPerChange, sizeof cpuPerChange, "%.3f", (cpuEnd - cpuStart) * 1000 / double(settings.changes));
      }
      std::printf("RESULT mode=%s readers=%d changes=%zu p50_ms=%.3f p99_ms=%.3f first_p50_ms=%.3f threads=%d "
                  "server_cpu=%s server_cpu_ms=%s\n",
                  mode == Mode::Websocket ? "ws" : "rest", count, latencies.size(), median(latencies),
                  percentile(latencies, 99), median(firsts), threadCount, cpu, cpuPerChange);
      std::fflush(stdout);
    }
    catch (...)
    {
      stopReaders();
      throw;
    }
  }

  std::string idText(const nlohmann::json& value)
  {
    const auto& id = value.at("id");
    return id.is_string() ? id.get<std::string>() : id.dump();
  }

  int usage()
  {
    std::fprintf(stderr, "usage: FANOUT_PASSWORD=<password> WsFanOutReaders <port> <cert> <email> "
                         "<ws|rest>:<readers> [...]\n");
    return 2;
  }
}

int main(int argc, char** argv)
{
  const char* password = std::getenv("FANOUT_PASSWORD");
  if (argc < 5 || !password || !*password)
    return usage();
  // A write to a connection the server closed fails with EPIPE, not the
  // signal.
  std::signal(SIGPIPE, SIG_IGN);
  try
  {
    const int portNumber = std::atoi(argv[1]);
    if (portNumber <= 0 || portNumber > 65535)
      return usage();
    const auto port = uint16_t(portNumber);
    std::vector<std::pair<Mode, int>> plans;
    for (int i = 4; i < argc; ++i)
    {
      const std::string_view arg = argv[i];
      const size_t colon = arg.find(':');
      const std::string_view mode = arg.substr(0, colon);
      const int count = colon == std::string_view::npos ? 0 : std::atoi(std::string(arg.substr(colon + 1)).c_str());
      if ((mode != "ws" && mode != "rest") || count < 1 || count > kMaxReaders)
      {
        std::fprintf(stderr, "bad run '%s': want ws:<readers> or rest:<readers>, 1 to %d readers\n", argv[i],
                     kMaxReaders);
        return 2;
      }
      plans.emplace_back(mode == "ws" ? Mode::Websocket : Mode::RestStream, count);
    }
    Settings settings;
    settings.changes = envInt("CHANGES", 200, 1, 1000000);
    settings.warmup = envInt("WARMUP", 20, 0, 1000000);
    settings.threads = envInt("READER_THREADS", 4, 1, 64);
    settings.changeTimeoutSec = envInt("CHANGE_TIMEOUT_S", 10, 1, 3600);
    settings.serverPid = envInt("SERVER_PID", 0, 0, 1 << 30);

    // Every reader is a descriptor.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context || SSL_CTX_load_verify_locations(context.get(), argv[2], nullptr) != 1)
      throw std::runtime_error(sslError("the certificate file"));
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);

    Api writer(context.get(), port);
    const nlohmann::json login = {{"email", argv[3]}, {"password", password}};
    const std::string token = writer.call("POST", "/users/login", &login).at("token").get<std::string>();
    writer.setToken(token);
    const nlohmann::json canvasBody = {{"title", "fan-out bench"}};
    const std::string canvas = idText(writer.call("POST", "/canvases", &canvasBody));
    const nlohmann::json noteBody = {{"text", "start"}};
    const std::string note = idText(writer.call("POST", "/canvases/" + canvas + "/notes", &noteBody));
    int64_t k = 0;
    for (const auto& [mode, count] : plans)
      run(settings, context.get(), port, writer, canvas, note, token, mode, count, k);
  }
  catch (const std::exception& error)
  {
    std::fprintf(stderr, "WsFanOutReaders # %s\n", error.what());
    return 1;
  }
  return 0;
}
