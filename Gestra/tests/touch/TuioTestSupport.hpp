// TuioTestSupport.hpp - a TUIO sender and a raw datagram receiver for the
// tracker and writer tests.
#pragma once

#include <Torvik/net/UDPSocket.hpp>

#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace GestraTest
{
  // Encodes TUIO bundles with oscpack and sends each as one UDP datagram to a local port, and
  // reads raw datagrams back for tests that inspect a writer's output. The sender takes the alive
  // list and the set entries separately and does not check them against each other, so a test can
  // leave out a set or repeat one. The receiver is bound once constructed, so datagrams queue in
  // the kernel until they are read.
  struct TuioCursor
  {
    int32_t id;
    float x, y;
    float vx = 0, vy = 0;
  };

  struct TuioObject
  {
    int32_t id;
    // Signed on the wire: the tracker test sends -1 and expects a marker code with all 64 bits
    // set.
    int32_t classId;
    float x, y, angle;
  };

  /// One cursor bundle: ALIVE, SETs and (unless the number is -1) FSEQ.
  struct TuioFrame
  {
    int32_t fseq;
    std::vector<int32_t> alive;
    std::vector<TuioCursor> cursors;
  };

  class TuioSender
  {
  public:
    // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor does
    // not allow that.
    explicit TuioSender(int port) { EXPECT_EQ(socket.openClient("127.0.0.1", port), 0); }

    void send(const TuioFrame& frame) { sendCursors(frame.fseq, frame.alive, frame.cursors); }

    void sendCursors(int32_t fseq, const std::vector<int32_t>& alive, const std::vector<TuioCursor>& cursors)
    {
      // One cursor's set message takes 56 bytes with its size field, so about 65 cursors fill this
      // buffer; oscpack throws when it runs out.
      std::vector<char> buffer(4096);
      osc::OutboundPacketStream out(buffer.data(), buffer.size());
      out << osc::BeginBundle(1) << osc::BeginMessage("/tuio/2Dcur") << "alive";
      for (int32_t id : alive)
        out << id;
      out << osc::EndMessage;
      // The trailing zero is the motion acceleration that the 2Dcur profile puts after the
      // velocity.
      for (const TuioCursor& c : cursors)
        out << osc::BeginMessage("/tuio/2Dcur") << "set" << c.id << c.x << c.y << c.vx << c.vy << 0.0f
            << osc::EndMessage;
      if (fseq != -1)
        out << osc::BeginMessage("/tuio/2Dcur") << "fseq" << fseq << osc::EndMessage;
      out << osc::EndBundle;
      // ASSERT leaves only this function; the calling test runs on, though marked as failed.
      ASSERT_EQ(socket.writeDatagram(out.Data(), int(out.Size())), int(out.Size()));
    }

    void sendObjects(int32_t fseq, const std::vector<int32_t>& alive, const std::vector<TuioObject>& objects)
    {
      std::vector<char> buffer(4096);
      osc::OutboundPacketStream out(buffer.data(), buffer.size());
      out << osc::BeginBundle(1) << osc::BeginMessage("/tuio/2Dobj") << "alive";
      for (int32_t id : alive)
        out << id;
      out << osc::EndMessage;
      for (const TuioObject& o : objects)
        out << osc::BeginMessage("/tuio/2Dobj") << "set" << o.id << o.classId << o.x << o.y << o.angle << 0.0f << 0.0f
            << 0.0f << 0.0f << 0.0f << osc::EndMessage;
      // Unlike the cursor bundle, this one carries its frame number even when it is -1.
      out << osc::BeginMessage("/tuio/2Dobj") << "fseq" << fseq << osc::EndMessage << osc::EndBundle;
      ASSERT_EQ(socket.writeDatagram(out.Data(), int(out.Size())), int(out.Size()));
    }

    /// A bundle of one message "set" 1 at the address and a cursor frame number.
    void sendUnknown(const char* address, int32_t fseq)
    {
      std::vector<char> buffer(512);
      osc::OutboundPacketStream out(buffer.data(), buffer.size());
      out << osc::BeginBundle(1) << osc::BeginMessage(address) << "set" << osc::int32(1) << osc::EndMessage
          << osc::BeginMessage("/tuio/2Dcur") << "fseq" << fseq << osc::EndMessage << osc::EndBundle;
      ASSERT_EQ(socket.writeDatagram(out.Data(), int(out.Size())), int(out.Size()));
    }

    // Public so that tests can write handmade bytes, such as a malformed bundle, to the same port.
    Torvik::UDPSocket socket;
  };

  /// A bound datagram socket of 127.0.0.1 that takes datagrams of any size.
  class RawDatagramReceiver
  {
  public:
    RawDatagramReceiver()
    {
      port = Torvik::UDPSocket::randomOpenUDPPort();
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(uint16_t(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      const int size = 4 * 1024 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      // With this timeout a missing datagram makes recv return -1 instead of blocking the test for
      // good.
      timeval wait{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~RawDatagramReceiver() { ::close(fd); }
    /// The next datagram, or empty after 5 s.
    std::vector<char> receive()
    {
      // Larger than the 65507 bytes a UDP datagram can carry over IPv4, so recv cuts nothing off.
      std::vector<char> data(70000);
      const ssize_t n = ::recv(fd, data.data(), data.size(), 0);
      // A timeout, an error and a datagram without payload all come back as an empty vector.
      data.resize(n > 0 ? size_t(n) : 0);
      return data;
    }

    int port = 0;
    int fd = -1;
  };
} // namespace GestraTest
