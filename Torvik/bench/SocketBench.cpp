// Benchmarks of the TCP socket: a frame round trip over the loopback address.
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/net/TCPSocket.hpp>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace
{
  int localPort(int fd)
  {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  /// Reads frames (a 4-byte count, then the bytes) and sends each one back,
  /// until the connection closes.
  void echo(Torvik::TCPSocket& socket)
  {
    std::vector<char> buffer;
    for (;;)
    {
      uint32_t count = 0;
      if (socket.read(&count, sizeof count, true) != sizeof count)
        return;
      buffer.resize(count);
      if (socket.read(buffer.data(), static_cast<int>(count), true) != static_cast<int>(count))
        return;
      if (socket.write(buffer.data(), static_cast<int>(count)) != static_cast<int>(count))
        return;
    }
  }
} // namespace

// Writes a frame of N bytes and waits until it came back whole.
static void BM_TcpFrameRoundTrip(benchmark::State& state)
{
  Torvik::TCPServerSocket server;
  if (server.open("127.0.0.1", 0, 4) != 0)
  {
    state.SkipWithError("cannot listen on 127.0.0.1");
    return;
  }
  Torvik::TCPSocket client;
  client.setNoDelay(true);
  if (client.open("127.0.0.1", localPort(server.socket())) != 0)
  {
    state.SkipWithError("cannot connect");
    return;
  }
  std::unique_ptr<Torvik::TCPSocket> peer(server.accept());
  peer->setNoDelay(true);
  std::thread echoer([&] { echo(*peer); });

  const uint32_t count = static_cast<uint32_t>(state.range(0));
  std::vector<char> frame(count, 'f');
  std::vector<char> back(count);
  for (auto _ : state)
  {
    client.write(&count, sizeof count);
    client.write(frame.data(), static_cast<int>(count));
    if (client.read(back.data(), static_cast<int>(count), true) != static_cast<int>(count))
    {
      state.SkipWithError("frame lost");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * 2);
  client.close();
  echoer.join();
}
BENCHMARK(BM_TcpFrameRoundTrip)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
