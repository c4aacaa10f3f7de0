// RawWire.hpp - the engine's wire as the benchmarks' raw client programs
// speak it, without the engine's libraries: transport frame types, the
// handshake's message numbers, the little-endian words of a bundle, and the
// non-blocking loopback connect the programs open.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace RawWire
{
  // Transport frame types above the sixteen stream numbers.
  constexpr uint16_t FRAME_ACK = 61000;
  constexpr uint16_t FRAME_PING = 61001;
  constexpr int HEADER = 8;
  constexpr int MAX_PAYLOAD = 65535;

  // Handshake messages.
  constexpr uint32_t CONNECT = 500;
  constexpr uint32_t CONNECT_RESPONSE = 502;
  constexpr uint32_t SET_TOKEN = 503;
  constexpr uint32_t SET_CONNECTION_ID = 504;
  constexpr uint32_t INIT_KEY = 505;
  constexpr uint32_t CREDENTIALS_SEND = 506;
  constexpr uint32_t CREDENTIALS_RESPONSE = 507;
  constexpr uint32_t CONNECTION_SHUTDOWN = 508;
  constexpr uint32_t CONFIG = 509;
  constexpr uint32_t MIGRATIONS_LIST = 510;

  inline int64_t nowNs()
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
  }

  // ---- bundle words: little-endian 32-bit numbers, byte strings padded to 4 ----

  inline void putU32(std::string& out, uint32_t v)
  {
    const char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
    out.append(b, 4);
  }

  inline void putBytes(std::string& out, const std::string& bytes)
  {
    putU32(out, uint32_t(bytes.size()));
    out += bytes;
    while (out.size() % 4)
      out.push_back('\0');
  }

  inline void putU16(std::string& out, uint16_t v)
  {
    out.push_back(char(v & 0xff));
    out.push_back(char(v >> 8));
  }

  inline uint16_t getU16(const char* p) { return uint16_t(uint8_t(p[0]) | (uint16_t(uint8_t(p[1])) << 8)); }

  /// Reads a bundle's words; a read past the end clears `ok` and yields 0 or
  /// nothing from then on.
  struct Reader
  {
    const char* p;
    size_t size;
    size_t pos = 0;
    bool ok = true;

    uint32_t u32()
    {
      if (!ok || pos + 4 > size)
      {
        ok = false;
        return 0;
      }
      const auto* b = reinterpret_cast<const uint8_t*>(p + pos);
      pos += 4;
      return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    }
    std::string bytes()
    {
      const uint32_t n = u32();
      const size_t padded = (size_t(n) + 3) / 4 * 4;
      if (!ok || pos + padded > size)
      {
        ok = false;
        return {};
      }
      std::string out(p + pos, n);
      pos += padded;
      return out;
    }
    void skipBytes() { (void)bytes(); }
    void skipMap()
    {
      const uint32_t count = u32();
      for (uint32_t i = 0; i < count && ok; ++i)
      {
        skipBytes();
        skipBytes();
      }
    }
  };

  // ---- transport frames ----

  /// One frame as it came: its header's four words and its payload, which
  /// points into the buffer it was read from.
  struct Frame
  {
    uint16_t type = 0;
    uint16_t sequence = 0;
    uint16_t end = 0;
    uint16_t length = 0;
    const char* payload = nullptr;
  };

  /// The frame at `pos` in `in`, and `pos` past it; false (`pos` as it was)
  /// while the frame has not come whole.
  inline bool nextFrame(const std::string& in, size_t& pos, Frame& frame)
  {
    if (in.size() - pos < size_t(HEADER))
      return false;
    const char* h = in.data() + pos;
    frame.type = getU16(h);
    frame.sequence = getU16(h + 2);
    frame.end = getU16(h + 4);
    frame.length = getU16(h + 6);
    if (in.size() - pos < size_t(HEADER) + frame.length)
      return false;
    frame.payload = h + HEADER;
    pos += size_t(HEADER) + frame.length;
    return true;
  }

  /// The frame that acknowledges the (stream, sequence) pairs in `acks`.
  inline std::string ackFrame(const std::string& acks)
  {
    std::string frame;
    putU16(frame, FRAME_ACK);
    putU16(frame, 0);
    putU16(frame, 1);
    putU16(frame, uint16_t(acks.size()));
    return frame + acks;
  }

  /// The answer to the ping with `sequence`: this end's clock as 40.24
  /// fixed-point seconds since 1970.
  inline std::string pingReply(uint16_t sequence)
  {
    const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
    const uint64_t stamp = (uint64_t(ms / 1000) << 24) + uint64_t(ms % 1000) * 16777216 / 1000;
    std::string reply;
    putU16(reply, FRAME_PING + 1);
    putU16(reply, sequence);
    putU16(reply, 1);
    putU16(reply, 8);
    for (int i = 0; i < 8; ++i)
      reply.push_back(char((stamp >> (8 * i)) & 0xff));
    return reply;
  }

  /// Takes every whole frame from the front of `in`. A data frame (a stream
  /// below 16) is acknowledged and handed to `data`, any other frame to
  /// `other`; the acknowledgements leave through `send` (in frames of at
  /// most MAX_PAYLOAD bytes) once the frames are taken.
  template <typename Data, typename Other, typename Send>
  void takeFrames(std::string& in, Data&& data, Other&& other, Send&& send)
  {
    std::string acks;
    size_t pos = 0;
    Frame frame;
    while (nextFrame(in, pos, frame))
    {
      if (frame.type < 16)
      {
        putU16(acks, frame.type);
        putU16(acks, frame.sequence);
        data(frame);
      }
      else
      {
        other(frame);
      }
      if (acks.size() >= size_t(MAX_PAYLOAD - 4))
      {
        send(ackFrame(acks));
        acks.clear();
      }
    }
    in.erase(0, pos);
    if (!acks.empty())
      send(ackFrame(acks));
  }

  // ---- the handshake's opening ----

  /// Takes the server's protocol selection (its text up to the NUL) from the
  /// front of `in`: 1 when taken, 0 while it has not all come, -1 when it
  /// selects another protocol.
  inline int takeProtocolSelection(std::string& in)
  {
    const size_t zero = in.find('\0');
    if (zero == std::string::npos)
      return 0;
    if (in.compare(0, 29, "brisko-select-protocol:1.0.0:") != 0)
      return -1;
    in.erase(0, zero + 1);
    return 1;
  }

  /// The first handshake bundle: the key and the client's connect request.
  inline std::string connectBundle()
  {
    std::string bundle;
    putU32(bundle, INIT_KEY);
    putBytes(bundle, "Tandel-Handshake-Key1");
    putU32(bundle, CONNECT);
    putU32(bundle, 1);
    putBytes(bundle, "3.2.0");
    return bundle;
  }

  /// The version a.b.c as a * 10000 + b * 100 + c; 0 when it is no version.
  inline uint32_t versionNumber(const std::string& text)
  {
    uint32_t number = 0;
    uint32_t part = 0;
    int dots = 0;
    for (char c : text)
    {
      if (c == '.')
      {
        number = number * 100 + part;
        part = 0;
        ++dots;
      }
      else if (c >= '0' && c <= '9')
        part = part * 10 + uint32_t(c - '0');
      else
        return 0;
    }
    return dots == 2 ? number * 100 + part : 0;
  }
  /// Starts a non-blocking connect to 127.0.0.1:`port` with Nagle off: the
  /// socket, or -1 with errno set and `failed` naming the step that failed
  /// ("socket", "connect").
  inline int startLoopbackConnect(uint16_t port, const char*& failed)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
      failed = "socket";
      return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
    {
      const int error = errno;
      ::close(fd);
      errno = error;
      failed = "connect";
      return -1;
    }
    return fd;
  }

  /// The outcome of a connect started by startLoopbackConnect, once its
  /// socket reports: 0 when connected, else the error.
  inline int connectError(int fd)
  {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
  }
} // namespace RawWire
