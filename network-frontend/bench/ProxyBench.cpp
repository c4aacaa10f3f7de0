// The reverse proxy's benchmark (Google Benchmark; not run by CI): native
// throughput over many connections at once, straight to the engine port,
// through this proxy and, when Debian's haproxy is installed, through it in
// TCP mode in the same run; and the CPU cost of the two queries the engine
// and its transport make for every forwarded connection.
//
// The engine port is a stand-in on 127.0.0.1 that, for every connection,
// sends the bytes each client expects and reads what the client sends.
#include <interop/NetworkFrontend.h>

#include <reverse_proxy/admission/Accept.hpp>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;

  constexpr int connectionCount = 500;
  // Bytes each way per connection.
  constexpr size_t bytesPerConnection = 1u << 20;
  constexpr size_t chunkBytes = 64 * 1024;

  // The stand-in engine: per connection it reads bytesPerConnection + 8
  // bytes and writes bytesPerConnection bytes, both at once.
  class BenchEngine
  {
  public:
    BenchEngine() : m_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
    {
      m_acceptor.listen(1024);
      accept();
      for (int i = 0; i < 4; ++i)
        m_threads.emplace_back([this] { m_io.run(); });
    }

    ~BenchEngine()
    {
      m_io.stop();
      for (auto& thread : m_threads)
        thread.join();
    }

    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

  private:
    struct Session : std::enable_shared_from_this<Session>
    {
      explicit Session(tcp::socket s) : socket(std::move(s)) {}
      tcp::socket socket;
      std::vector<char> in = std::vector<char>(chunkBytes);
      std::vector<char> out = std::vector<char>(chunkBytes, 'e');
      size_t read = 0;
      size_t written = 0;

      void start()
      {
        readMore();
        writeMore();
      }

      void readMore()
      {
        socket.async_read_some(asio::buffer(in),
                               [self = shared_from_this()](boost::system::error_code error, size_t n) {
                                 self->read += n;
                                 if (!error)
                                   self->readMore();
                               });
      }

      void writeMore()
      {
        if (written >= bytesPerConnection)
          return;
        const size_t n = std::min(out.size(), bytesPerConnection - written);
        asio::async_write(socket, asio::buffer(out.data(), n),
                          [self = shared_from_this()](boost::system::error_code error, size_t n) {
                            self->written += n;
                            if (!error)
                              self->writeMore();
                          });
      }
    };

    void accept()
    {
      m_acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
        if (!error)
          std::make_shared<Session>(std::move(socket))->start();
        accept();
      });
    }

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::vector<std::thread> m_threads;
  };

  // One round: connectionCount clients, each sending "brisko-b" and
  // bytesPerConnection bytes and reading bytesPerConnection bytes.
  bool runRound(uint16_t port)
  {
    asio::io_context io;
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    struct Client : std::enable_shared_from_this<Client>
    {
      explicit Client(asio::io_context& io) : socket(io) {}
      tcp::socket socket;
      std::vector<char> out = std::vector<char>(bytesPerConnection + 8, 'c');
      std::vector<char> in = std::vector<char>(bytesPerConnection);
    };
    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < connectionCount; ++i)
    {
      auto client = std::make_shared<Client>(io);
      std::memcpy(client->out.data(), "brisko-b", 8);
      client->socket.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port),
        [client, &done, &failed](boost::system::error_code error) {
          if (error)
          {
            failed = true;
            ++done;
            return;
          }
          auto halves = std::make_shared<std::atomic<int>>(0);
          auto finish = [halves, &done, &failed](boost::system::error_code error) {
            if (error)
              failed = true;
            if (++*halves == 2)
              ++done;
          };
          asio::async_write(client->socket, asio::buffer(client->out),
                            [client, finish](boost::system::error_code error, size_t) { finish(error); });
          asio::async_read(client->socket, asio::buffer(client->in),
                           [client, finish](boost::system::error_code error, size_t) { finish(error); });
        });
      clients.push_back(std::move(client));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads)
      thread.join();
    return !failed && done == connectionCount;
  }

  // The proxy under test and, when present, haproxy, both in front of one
  // engine stand-in for the whole program.
  struct Setup
  {
    BenchEngine engine;
    std::thread proxyThread;
    uint16_t proxyPort = 0;
    pid_t haproxy = -1;
    uint16_t haproxyPort = 0;
    std::string folder;

    Setup()
    {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);

      const std::string settings =
        "{\"Host\": \"127.0.0.1\", \"Port\": 0, \"TessaryServerPort\": " + std::to_string(engine.port()) + "}";
      proxyThread = std::thread([settings] { StartReverseProxy(nullptr, settings.c_str()); });
      while ((proxyPort = reverse_proxy::publicPort()) == 0)
        std::this_thread::yield();

      if (::access("/usr/sbin/haproxy", X_OK) == 0)
      {
        tcp::acceptor probe(engineIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        haproxyPort = probe.local_endpoint().port();
        probe.close();
        char pattern[] = "/tmp/proxy-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        std::ofstream config(folder + "/haproxy.cfg");
        config << "global\n  maxconn 4096\n  nbthread 4\n"
               << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
               << "listen native\n  bind 127.0.0.1:" << haproxyPort << "\n  server engine 127.0.0.1:" << engine.port()
               << "\n";
        config.close();
        haproxy = ::fork();
        if (haproxy == 0)
        {
          const std::string path = folder + "/haproxy.cfg";
          ::execl("/usr/sbin/haproxy", "haproxy", "-db", "-q", "-f", path.c_str(), nullptr);
          ::_exit(127);
        }
        // Ready once it accepts.
        for (;;)
        {
          tcp::socket socket(engineIo);
          boost::system::error_code error;
          socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), haproxyPort), error);
          if (!error)
            break;
          std::this_thread::yield();
        }
      }
    }

    ~Setup()
    {
      StopReverseProxy();
      proxyThread.join();
      if (haproxy > 0)
      {
        ::kill(haproxy, SIGTERM);
        ::waitpid(haproxy, nullptr, 0);
        std::remove((folder + "/haproxy.cfg").c_str());
        ::rmdir(folder.c_str());
      }
    }

    asio::io_context engineIo;
  };

  Setup& setup()
  {
    static Setup instance;
    return instance;
  }

  void throughput(benchmark::State& state, uint16_t port)
  {
    if (port == 0)
    {
      state.SkipWithError("not available");
      return;
    }
    for (auto _ : state)
      if (!runRound(port))
        state.SkipWithError("a round failed");
    // Both directions count.
    state.SetBytesProcessed(int64_t(state.iterations()) * connectionCount * 2 * int64_t(bytesPerConnection));
  }

  void BM_NativeDirect(benchmark::State& state) { throughput(state, setup().engine.port()); }
  void BM_NativeThroughProxy(benchmark::State& state) { throughput(state, setup().proxyPort); }
  void BM_NativeThroughHaproxy(benchmark::State& state) { throughput(state, setup().haproxyPort); }

  uint16_t registeredPort()
  {
    // A connection through the proxy, kept open for the program's life; the
    // stand-in engine does not tell its peer port, so the registry is asked
    // for every port the proxy could have used.
    static asio::io_context io;
    static tcp::socket client(io);
    static uint16_t port = [] {
      client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), setup().proxyPort));
      asio::write(client, asio::buffer("brisko-q", 8));
      for (;;)
        for (int candidate = 1024; candidate < 65536; ++candidate)
        {
          char buffer[64];
          size_t size = sizeof buffer;
          if (GetReverseProxyRealIp(candidate, buffer, &size) == 1)
            return uint16_t(candidate);
        }
    }();
    return port;
  }

  void BM_GetReverseProxyOverlappedInfo(benchmark::State& state)
  {
    const uint16_t port = registeredPort();
    for (auto _ : state)
    {
      int32_t buffered = 0;
      uint32_t isb = 131072;
      benchmark::DoNotOptimize(GetReverseProxyOverlappedInfo(port, &buffered, &isb));
    }
  }

  void BM_GetReverseProxyRealIp(benchmark::State& state)
  {
    const uint16_t port = registeredPort();
    for (auto _ : state)
    {
      char buffer[256];
      size_t size = sizeof buffer;
      benchmark::DoNotOptimize(GetReverseProxyRealIp(port, buffer, &size));
    }
  }
}

BENCHMARK(BM_NativeDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NativeThroughProxy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NativeThroughHaproxy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GetReverseProxyOverlappedInfo);
BENCHMARK(BM_GetReverseProxyRealIp);

BENCHMARK_MAIN();
