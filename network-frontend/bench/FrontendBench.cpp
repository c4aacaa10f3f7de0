// The front end's benchmark program, through its C exports with a callback
// table of its own.
//
//   NetworkFrontendBench serve FILE    serves until its input closes: server
//                                      information answered inside the slot,
//                                      and /api/v1/assets/<any> answered with
//                                      FILE; prints "port N" first
//   NetworkFrontendBench latency N     opens N subscription streams and
//                                      prints the answer-to-socket latency
//                                      (p50, p99) of answers sent to all of
//                                      them at once, over several rounds
#include <interop/NetworkFrontend.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
  using Clock = std::chrono::steady_clock;

  std::string gFileAnswer;
  std::mutex gIdsMutex;
  std::vector<int32_t> gStreamIds;
  std::atomic<uint16_t> gPort{0};

  void logNothing(const char*) {}
  void logInfo(const char* message)
  {
    const std::string text(message);
    if (const size_t at = text.find("listening on "); at != std::string::npos)
      gPort = uint16_t(std::stoi(text.substr(text.rfind(':') + 1)));
  }
  void logError(const char* message) { std::fprintf(stderr, "error: %s\n", message); }

  const GoClientLoggerIntf gLogger{logNothing, logInfo, logError, logError};

  GoCalloryIntf makeTable()
  {
    GoCalloryIntf table{};
    table.unsubscribe = [](void*, int32_t) {};
    table.get_server_info = [](void*, int32_t id) {
      HttpFrontendReceiveData(id, R"({"name":"bench","version":"1.0"})");
    };
    table.get_asset_by_hash = [](void*, const GoRequest* request, const char*, const char*) {
      HttpFrontendReceiveData(request->requestId, gFileAnswer.c_str());
    };
    table.get_element_list = [](void*, const GoRequest* request, bool, const GoDocumentLocator*, GoElementType,
                                const char*) {
      std::lock_guard lock(gIdsMutex);
      gStreamIds.push_back(request->requestId);
    };
    return table;
  }

  GoCalloryIntf gTable = makeTable();

  std::future<int32_t> startFrontend()
  {
    auto run = std::async(std::launch::async, [] {
      return StartHttpFrontend(const_cast<GoClientLoggerIntf*>(&gLogger), &gTable,
                               R"({"Host": "127.0.0.1", "Port": 0, "KeepAlive": 3600})");
    });
    while (gPort == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return run;
  }

  int connectTo(uint16_t port)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
      std::perror("connect");
      std::exit(1);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  int serve(const std::string& file)
  {
    gFileAnswer = nlohmann::json{{"msg", file}}.dump();
    auto run = startFrontend();
    std::printf("port %u\n", unsigned(gPort.load()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line))
    {
    }
    StopHttpFrontend();
    return run.get();
  }

  double percentile(std::vector<double> values, double p)
  {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
  }

  int latency(size_t streams)
  {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto run = startFrontend();

    const std::string request = "GET /api/v1/canvases/c1/notes?subscribe=1 HTTP/1.1\r\nHost: b\r\n"
                                "Private-Token: bench\r\n\r\n";
    std::vector<int> fds;
    for (size_t i = 0; i < streams; ++i)
    {
      fds.push_back(connectTo(gPort));
      if (::send(fds.back(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return 1;
    }
    while (true)
    {
      std::lock_guard lock(gIdsMutex);
      if (gStreamIds.size() == streams)
        break;
    }
    // The slot calls come in any order: the first answer, with the head,
    // tells which socket a request id belongs to.
    std::vector<int32_t> idOfSocket(streams, -1);
    {
      std::lock_guard lock(gIdsMutex);
      for (const int32_t id : gStreamIds)
        HttpFrontendReceiveData(id, ("{\"id\":" + std::to_string(id) + "}").c_str());
    }
    for (size_t i = 0; i < streams; ++i)
    {
      std::string head;
      char buffer[4096];
      while (head.find("}\n") == std::string::npos)
      {
        const ssize_t got = ::recv(fds[i], buffer, sizeof buffer, 0);
        if (got <= 0)
          return 1;
        head.append(buffer, size_t(got));
      }
      const size_t at = head.find("{\"id\":");
      idOfSocket[i] = std::stoi(head.substr(at + 6));
    }

    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < streams; ++i)
    {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      ::epoll_ctl(poller, EPOLL_CTL_ADD, fds[i], &event);
    }
    std::vector<double> latencies;
    const int rounds = streams >= 1000 ? 20 : 100;
    const std::string answer = R"({"widget":{"id":"n1","text":"a change of one note","x":10,"y":20}})";
    for (int round = 0; round < rounds; ++round)
    {
      std::vector<Clock::time_point> sent(streams);
      std::vector<bool> seen(streams, false);
      std::thread sender([&] {
        for (size_t i = 0; i < streams; ++i)
        {
          sent[i] = Clock::now();
          HttpFrontendReceiveData(idOfSocket[i], answer.c_str());
        }
      });
      size_t arrived = 0;
      std::vector<epoll_event> events(256);
      std::vector<Clock::time_point> arrival(streams);
      while (arrived < streams)
      {
        const int n = ::epoll_wait(poller, events.data(), int(events.size()), 5000);
        if (n <= 0)
          return 1;
        const auto now = Clock::now();
        for (int e = 0; e < n; ++e)
        {
          const size_t i = events[size_t(e)].data.u64;
          char buffer[4096];
          while (::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT) > 0)
          {
          }
          if (!seen[i])
          {
            seen[i] = true;
            arrival[i] = now;
            ++arrived;
          }
        }
      }
      sender.join();
      for (size_t i = 0; i < streams; ++i)
        latencies.push_back(std::chrono::duration<double, std::micro>(arrival[i] - sent[i]).count());
    }
    std::printf("streams %zu answers %zu latency p50 %.1f us p99 %.1f us\n", streams, latencies.size(),
                percentile(latencies, 0.5), percentile(latencies, 0.99));
    for (const int fd : fds)
      ::close(fd);
    ::close(poller);
    StopHttpFrontend();
    return run.get();
  }
}

int main(int argc, char** argv)
{
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3)
    return serve(argv[2]);
  if (mode == "latency" && argc == 3)
    return latency(std::stoul(argv[2]));
  std::fprintf(stderr, "usage: %s serve FILE | latency STREAMS\n", argv[0]);
  return 2;
}
