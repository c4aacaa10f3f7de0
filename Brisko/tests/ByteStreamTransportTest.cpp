// The byte-stream transport over an in-memory device: handshake, frames,
// acknowledgements, duplicates, refusals, limits and adoption.
#include "BriskoTestSupport.hpp"
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Brisko/TransportManagerQIODevice.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Brisko/TransportStatistics.hpp>
#include <Brisko/WireProtocol.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Brisko;
using BriskoTest::PipeDevice;
using BriskoTest::RecordingReceiver;
using BriskoTest::words;
using TestSupport::LogCapture;
using TestSupport::waitUntil;

namespace
{
  // One frame cut out of a captured byte stream. The payload is kept apart from the raw bytes,
  // which include the 8-byte header, so that a test can check the content alone or compare whole
  // frames byte for byte.
  struct Frame
  {
    FrameHeader header;
    QByteArray payload;
    QByteArray bytes;
  };

  /// Splits bytes into whole frames; a trailing partial frame is left out.
  std::vector<Frame> parseFrames(const QByteArray& bytes)
  {
    // The position p stays on a frame boundary, so the input must begin with a header. Text in
    // front of the first frame, such as the handshake, has to be cut off by the caller.
    std::vector<Frame> frames;
    int p = 0;
    while (bytes.size() - p >= 8)
    {
      Frame f;
      f.header = FrameHeader::read(bytes.constData() + p);
      // The header is complete here but its payload may not be. With payloadLength 4 and only 3
      // bytes behind the header, the loop ends and the frame is left for a later call on a longer
      // capture.
      if (bytes.size() - p - 8 < f.header.payloadLength)
        break;
      f.payload = bytes.mid(p + 8, f.header.payloadLength);
      f.bytes = bytes.mid(p, 8 + f.header.payloadLength);
      frames.push_back(f);
      p += 8 + f.header.payloadLength;
    }
    return frames;
  }

  // Returns copies in their original order, so the result does not depend on the list passed in,
  // which is often a temporary.
  std::vector<Frame> ofType(const std::vector<Frame>& frames, uint16_t type)
  {
    std::vector<Frame> out;
    for (const Frame& f : frames)
    {
      if (f.header.type == type)
        out.push_back(f);
    }
    return out;
  }

  // Keeps the frames whose type is a stream index, 0 to 15. This filters out acknowledgements and
  // pings, which arrive at times that the tests do not control.
  std::vector<Frame> dataFrames(const std::vector<Frame>& frames)
  {
    std::vector<Frame> out;
    for (const Frame& f : frames)
    {
      if (f.header.type < 16)
        out.push_back(f);
    }
    return out;
  }

  /// Acknowledgement entries (stream, sequence) in arrival order.
  std::vector<std::pair<int, int>> acknowledged(const std::vector<Frame>& frames)
  {
    std::vector<std::pair<int, int>> out;
    for (const Frame& f : ofType(frames, FRAME_ACKNOWLEDGEMENT))
    {
      // Each entry takes 4 bytes. The bound i + 4 leaves out an incomplete entry at the end
      // instead of reading past the payload.
      for (int i = 0; i + 4 <= f.payload.size(); i += 4)
      {
        // An entry has the layout of the first two words of a frame header, so the header reader
        // decodes it. That reader takes 8 bytes, hence the four zero bytes added behind the entry.
        // The words 1, 0, 3, 0 give the pairs (1, 0) and (3, 0).
        const FrameHeader w = FrameHeader::read((f.payload.mid(i, 4) + QByteArray(4, '\0')).constData());
        out.push_back({w.type, w.sequence});
      }
    }
    return out;
  }

  // The zero byte ends a handshake text on the wire. It is added explicitly because a QByteArray
  // made from a literal does not count the literal's own terminator in its size.
  const QByteArray OFFER = QByteArray("brisko-protocol-offer:1.0.0") + '\0';
  // The master's answer to OFFER. Its size, terminator included, is also what framesAfter skips to
  // reach the first frame.
  const QByteArray SELECT = QByteArray("brisko-select-protocol:1.0.0:1.0.0") + '\0';

  // Builds a frame by hand: four header words (stream, sequence, end flag, payload length), then
  // the payload. An end of 1 marks the last frame of a message, and 0 says that more frames
  // follow.
  QByteArray dataFrame(unsigned stream, unsigned sequence, unsigned end, const QByteArray& payload)
  {
    return words({stream, sequence, end, unsigned(payload.size())}) + payload;
  }

  /// A master transport whose peer is a raw byte pipe driven by the test.
  struct RawPeerFixture
  {
    std::shared_ptr<TransportManagerQIODevice> transport;
    PipeDevice* raw = nullptr;
    // Owns the same device that raw points to; raw is only the shorter way to reach it.
    std::unique_ptr<PipeDevice> rawOwner;
    RecordingReceiver receiver;

    explicit RawPeerFixture(bool master = true)
    {
      auto [a, b] = PipeDevice::createPair();
      // The name matters: the expected log texts in the tests below contain "raw-test-master".
      transport = std::make_shared<TransportManagerQIODevice>(master ? "raw-test-master" : "raw-test-client", master);
      // The receiver is set before the device, so that a message arriving as soon as the device is
      // attached has somewhere to go.
      transport->setAllReceivers(&receiver);
      transport->setDevice(a);
      raw = b;
      rawOwner.reset(b);
    }

    ~RawPeerFixture()
    {
      // Resetting the pointer drops only this fixture's reference. Detaching first ensures that a
      // transport kept alive elsewhere no longer points to the receiver, which is destroyed with
      // the fixture.
      transport->setAllReceivers(nullptr);
      transport.reset();
    }

    /// Bytes the transport wrote after the handshake text, as frames.
    std::vector<Frame> framesAfter(const QByteArray& handshake) const
    {
      // Reading with unread leaves the bytes in place, so this can be polled and each call sees
      // everything since the handshake. Until the whole handshake text has arrived, mid yields
      // nothing and the result is empty. After takeAll the handshake is gone, and tests call
      // parseFrames directly.
      const QByteArray all = raw->unread();
      return parseFrames(all.mid(handshake.size()));
    }

    // Plays the client's side of the handshake, so it suits only a master transport. It returns
    // false if the connection is not up in time; callers assert on the result, since the steps
    // after it need a connected transport.
    bool connect()
    {
      raw->write(OFFER);
      return waitUntil([&] { return transport->state() == TransportManager::STATE_CONNECTED; });
    }
  };

  class ThrowingReceiver : public TransportReceiver
  {
  public:
    void receiveData(int, const QByteArray&) override { throw std::runtime_error("receiver broke"); }
  };
}

// A client and a master over an in-memory device exchange messages on all
// sixteen streams, in order, in both directions.
TEST(ByteStreamTransportTest, TwoEndpointsAllStreams)
{
  auto [a, b] = PipeDevice::createPair();
  auto master = std::make_shared<TransportManagerQIODevice>("memory-master", true);
  auto client = std::make_shared<TransportManagerQIODevice>("memory-client", false);
  // These are declared after the transports and so are destroyed before them. That is why the test
  // detaches both receivers at its end.
  RecordingReceiver atMaster, atClient;
  master->setAllReceivers(&atMaster);
  client->setAllReceivers(&atClient);
  master->setDevice(a);
  EXPECT_EQ(master->state(), TransportManager::STATE_HANDSHAKING);
  client->setDevice(b);
  // The client has to speak first: the master stays in its handshaking state until an offer
  // arrives.
  client->startHandShake();
  ASSERT_TRUE(waitUntil([&] {
    return master->state() == TransportManager::STATE_CONNECTED && client->state() == TransportManager::STATE_CONNECTED;
  }));
  // A frame's length is a 16-bit word, so 200000 bytes need at least four frames and the message
  // must be put together again at the other end. The varying bytes make the later comparison check
  // content as well as length.
  QByteArray big(200000, 'B');
  for (int i = 0; i < big.size(); ++i)
    big[i] = char(i * 7);
  for (int s = 0; s < 16; ++s)
  {
    client->addDataToWriteStream(s, "c" + QByteArray::number(s));
    client->addDataToWriteStream(s, big);
    master->addDataToWriteStream(s, "m" + QByteArray::number(s));
  }
  ASSERT_TRUE(waitUntil([&] {
    for (int s = 0; s < 16; ++s)
    {
      // The short message is a letter and the stream number, so it has 2 bytes for streams 0 to 9
      // and 3 from stream 10 on; the comparison adds that extra 1. On stream 12 the master expects
      // 3 + 200000 = 200003 bytes and the client 3.
      if (atMaster.bytesOn(s).size() != 2 + (s >= 10) + big.size() || atClient.bytesOn(s).size() != 2 + (s >= 10))
        return false;
    }
    return true;
  }));
  for (int s = 0; s < 16; ++s)
  {
    SCOPED_TRACE(s);
    EXPECT_EQ(atMaster.bytesOn(s), "c" + QByteArray::number(s) + big);
    EXPECT_EQ(atClient.bytesOn(s), "m" + QByteArray::number(s));
  }
  // The last acknowledgements may still be on their way when the data has been delivered, so this
  // is waited for and not checked at once.
  EXPECT_TRUE(waitUntil([&] { return client->getTansportStatistics().unacknowledgedBytes == 0; }));
  EXPECT_GT(master->getTansportStatistics().packetsReceived, 16u);
  master->setAllReceivers(nullptr);
  client->setAllReceivers(nullptr);
}

// A connection makes a stream's send state only when the stream first sends
// or receives data: the handshake and an idle connection make none, so that
// the sixteen streams of each idle reader cost a few words each.
TEST(ByteStreamTransportTest, StreamStateOnlyForStreamsInUse)
{
  RawPeerFixture f;
  EXPECT_EQ(f.transport->streamsWithStateForTest(), 0u);
  ASSERT_TRUE(f.connect());
  EXPECT_EQ(f.transport->streamsWithStateForTest(), 0u);
  ASSERT_TRUE(f.transport->addDataToWriteStream(3, "to the peer"));
  // The result is a bit mask with one bit per stream. Bit 3 is set as soon as data is queued,
  // without waiting for the peer to acknowledge it.
  EXPECT_EQ(f.transport->streamsWithStateForTest(), 1u << 3);
  f.raw->write(dataFrame(12, 0, 1, "from the peer"));
  ASSERT_TRUE(waitUntil([&] { return f.receiver.bytesOn(12) == "from the peer"; }));
  // Receiving on stream 12 adds its bit and keeps that of stream 3: 8 + 4096 = 4104.
  EXPECT_EQ(f.transport->streamsWithStateForTest(), (1u << 3) | (1u << 12));
}

// A raw peer that writes the offer (and a frame right behind it) gets the
// selection, an acknowledgement and pings; duplicates are acknowledged but
// not delivered, skipped numbers dropped, reserved frames ignored, pings answered.
TEST(ByteStreamTransportTest, RawPeerFrames)
{
  RawPeerFixture f;
  EXPECT_TRUE(f.transport->writePendingData()); // before the handshake: nothing, true
  // Offer and frame go out in one write, so the transport must keep what follows the terminator of
  // the handshake text and read it as frames.
  f.raw->write(OFFER + dataFrame(1, 0, 1, "hi"));
  ASSERT_TRUE(waitUntil([&] { return f.receiver.count() == 1; }));
  EXPECT_EQ(f.transport->state(), TransportManager::STATE_CONNECTED);
  EXPECT_EQ(f.receiver.bytesOn(1), QByteArray("hi"));
  ASSERT_TRUE(waitUntil([&] { return !ofType(f.framesAfter(SELECT), FRAME_PING).empty(); }));
  EXPECT_TRUE(f.raw->unread().startsWith(SELECT));
  // The list returned by ofType is a temporary, so the frame is copied; a reference into it would
  // dangle after this statement.
  const Frame ping = ofType(f.framesAfter(SELECT), FRAME_PING).front();
  EXPECT_EQ(ping.bytes, words({61001, 0, 1, 0}));

  // After "hi" with sequence 0 the transport expects 1 on this stream. Sequence 0 is therefore old
  // and the first 2 is too early; neither payload may reach the receiver. Sequences 1 and 2 then
  // arrive in order and form one message, since only the second has its end flag set.
  f.raw->write(dataFrame(1, 0, 1, "hi-again")    // duplicate
               + dataFrame(1, 2, 1, "skipped")   // skips 1
               + words({61003, 0, 1, 3}) + "xyz" // reserved
               + dataFrame(1, 1, 0, "par")       // continues ...
               + dataFrame(1, 2, 1, "t")         // ... and ends
               + words({61001, 5, 1, 0}));       // ping request
  ASSERT_TRUE(waitUntil([&] { return !ofType(f.framesAfter(SELECT), FRAME_PING_REPLY).empty(); }));
  // Waited for separately, because the ping reply may be seen before all acknowledgements are. One
  // belongs to "hi" and four to the data frames just written; the reserved frame and the ping add
  // none.
  ASSERT_TRUE(waitUntil([&] { return acknowledged(f.framesAfter(SELECT)).size() == 5; }));
  // Sequence 2 appears twice: once for the dropped frame and once for the accepted one. An
  // acknowledgement thus does not by itself show that a payload was delivered.
  EXPECT_EQ(acknowledged(f.framesAfter(SELECT)),
            (std::vector<std::pair<int, int>>{{1, 0}, {1, 0}, {1, 2}, {1, 1}, {1, 2}}));
  EXPECT_EQ(f.receiver.bytesOn(1), QByteArray("hipart"));
  // The receiver counts messages, not frames: "hi" and "part", although the latter came in two
  // frames.
  EXPECT_EQ(f.receiver.count(), 2u);
  const Frame reply = ofType(f.framesAfter(SELECT), FRAME_PING_REPLY).front();
  // The reply repeats the request's sequence 5 and has an 8-byte payload. That payload varies from
  // run to run, so only the header is compared.
  EXPECT_EQ(reply.bytes.left(8), words({61002, 5, 1, 8}));
  const FrameHeader ack = ofType(f.framesAfter(SELECT), FRAME_ACKNOWLEDGEMENT).front().header;
  EXPECT_EQ(ack.messageEnd, 1);
  EXPECT_EQ(ack.sequence, 0);
}

// Feeds a master one offer per row and checks the outcome. A malformed offer fails without the
// protocol failure flag, while a well-formed offer without a common version sets it. The first row
// shows that one match in a comma-separated list is enough.
TEST(ByteStreamTransportTest, MasterHandshakeRefusals)
{
  struct Row
  {
    const char* name;
    QByteArray offer;
    bool connected;
    bool protocolFailure;
    Torvik::Trace::Severity severity;
    QString log;
  };
  const Row rows[] = {
    {"two versions", "brisko-protocol-offer:0.9,1.0.0", true, false, Torvik::Trace::DEBUG, ""},
    {"three parts", "brisko-protocol-offer:1.0.0:x", false, false, Torvik::Trace::ERROR,
     "TransportManagerQIODevice::D::processHandShakeMaster # ProtocolOffer read failed "
     "[brisko-protocol-offer:1.0.0:x]"},
    {"nothing offered", "brisko-protocol-offer:", false, false, Torvik::Trace::ERROR,
     "TransportManagerQIODevice::D::processHandShakeMaster # ProtocolOffer read failed [brisko-protocol-offer:]"},
    {"no match", "brisko-protocol-offer:2.0", false, true, Torvik::Trace::WARNING,
     "TransportManagerQIODevice::D::processHandShakeMaster # None of the protocols match [brisko-protocol-offer:2.0]"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // Created before the fixture, so it captures messages from the transport's construction on and
    // is still there when the fixture is destroyed.
    LogCapture log;
    RawPeerFixture f;
    f.raw->write(row.offer + '\0');
    // Waits for the handshaking state to end, not for a particular result, so that a wrong outcome
    // shows up in the checks below instead of as a time-out.
    ASSERT_TRUE(waitUntil([&] { return f.transport->state() != TransportManager::STATE_HANDSHAKING; }));
    EXPECT_EQ(f.transport->state() == TransportManager::STATE_CONNECTED, row.connected);
    EXPECT_EQ(f.transport->protocolFailure(), row.protocolFailure);
    // An empty log text marks the row that connects. It has no message to look for, and its device
    // is expected to stay open.
    if (!row.log.isEmpty())
    {
      EXPECT_TRUE(log.contains(row.severity, row.log));
      EXPECT_FALSE(f.transport->device()->isOpen());
    }
  }
  TransportManager::clearConnectionFailure(QByteArray());
}

// A peer that never ends its handshake text is cut off at the limit.
TEST(ByteStreamTransportTest, HandshakeTextIsBounded)
{
  LogCapture log;
  RawPeerFixture f;
  // No zero byte is sent, so the text never ends; its 100000 bytes go far beyond the limit of 1024
  // named in the log.
  f.raw->write(QByteArray(100000, 'a'));
  ASSERT_TRUE(waitUntil([&] { return f.transport->state() == TransportManager::STATE_FAILED; }));
  EXPECT_TRUE(f.transport->protocolFailure());
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "Handshake text longer than 1024 bytes"));
  EXPECT_FALSE(f.transport->device()->isOpen());
  TransportManager::clearConnectionFailure(QByteArray());
}

// Feeds a client one reply per row. A reply starting with "Error:" is a refusal: the rest becomes
// the error string and the protocol failure flag stays clear. A malformed selection or an
// unsupported version sets the flag and gives a general error string.
TEST(ByteStreamTransportTest, ClientHandshakeReplies)
{
  struct Row
  {
    const char* name;
    QByteArray reply;
    TransportManager::State state;
    bool protocolFailure;
    QString errorString;
    Torvik::Trace::Severity severity;
    QString log;
  };
  const Row rows[] = {
    {"accepted", "brisko-select-protocol:1.0.0:1.0.0", TransportManager::STATE_CONNECTED, false, "",
     Torvik::Trace::DEBUG, ""},
    {"refusal", "Error:Server is full", TransportManager::STATE_FAILED, false, "Server is full", Torvik::Trace::DEBUG,
     ""},
    {"empty version list", "brisko-select-protocol:1.0.0:", TransportManager::STATE_FAILED, true,
     "Transport manager protocol failure", Torvik::Trace::ERROR,
     "TransportManagerQIODevice::D::processHandShakeClient # ProtocolSelect read failed "
     "[brisko-select-protocol:1.0.0:]"},
    {"empty choice", "brisko-select-protocol::1.0.0", TransportManager::STATE_FAILED, true,
     "Transport manager protocol failure", Torvik::Trace::ERROR,
     "TransportManagerQIODevice::D::processHandShakeClient # ProtocolSelect read failed "
     "[brisko-select-protocol::1.0.0]"},
    {"other version", "brisko-select-protocol:2.0:2.0", TransportManager::STATE_FAILED, true,
     "Transport manager protocol failure", Torvik::Trace::WARNING,
     "TransportManagerQIODevice::D::processHandShakeClient # The server did not match protocol "
     "[brisko-select-protocol:2.0:2.0]"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    LogCapture log;
    RawPeerFixture f(false);
    f.transport->startHandShake();
    // The comparison is for equality, so it also shows that the client sends nothing but its offer
    // before the server has answered.
    ASSERT_TRUE(waitUntil([&] { return f.raw->unread() == OFFER; }));
    f.raw->takeAll();
    f.raw->write(row.reply + '\0');
    ASSERT_TRUE(waitUntil([&] { return f.transport->state() != TransportManager::STATE_HANDSHAKING; }));
    EXPECT_EQ(f.transport->state(), row.state);
    EXPECT_EQ(f.transport->protocolFailure(), row.protocolFailure);
    if (row.state == TransportManager::STATE_FAILED)
    {
      EXPECT_EQ(f.transport->errorString(), row.errorString);
    }
    // The refusal row fails without an expected log text, so this condition is not the same as the
    // check for a failed state.
    if (!row.log.isEmpty())
    {
      EXPECT_TRUE(log.contains(row.severity, row.log));
    }
  }
  TransportManager::clearConnectionFailure(QByteArray());
}

// Frame types above 15 (other than the control types) break the protocol.
TEST(ByteStreamTransportTest, CorruptFrameType)
{
  LogCapture log;
  RawPeerFixture f;
  ASSERT_TRUE(f.connect());
  // Type 20 lies between the last stream index, 15, and the control types used here, which start
  // at 61000.
  f.raw->write(words({20, 0, 1, 0}));
  ASSERT_TRUE(waitUntil([&] { return f.transport->state() == TransportManager::STATE_FAILED; }));
  EXPECT_TRUE(f.transport->protocolFailure());
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "Corrupt stream index = 20"));
  // After a failure the result is false, whereas a transport still waiting for its handshake
  // returns true.
  EXPECT_FALSE(f.transport->writePendingData());
  TransportManager::clearConnectionFailure(QByteArray());
}

// A message whose frames add up beyond the size limit fails the connection
// with a protocol failure instead of growing without bound.
TEST(ByteStreamTransportTest, ReassembledMessageIsBounded)
{
  // The transport takes over the default limit while the fixture is built, so the small value must
  // be set before that.
  TransportManagerQIODevice::setDefaultMessageSizeLimit(1000);
  LogCapture log;
  RawPeerFixture f;
  // Raised again at once, so that transports made later do not get the small limit. The one just
  // built keeps 1000, as the expected log text shows.
  TransportManagerQIODevice::setDefaultMessageSizeLimit(64 * 1024 * 1024);
  ASSERT_TRUE(f.connect());
  // Each frame alone is within the limit, but 600 + 600 = 1200 exceeds it. Neither has its end
  // flag set, so the failure must come while the message is still incomplete.
  f.raw->write(dataFrame(2, 0, 0, QByteArray(600, 'x')) + dataFrame(2, 1, 0, QByteArray(600, 'y')));
  ASSERT_TRUE(waitUntil([&] { return f.transport->state() == TransportManager::STATE_FAILED; }));
  EXPECT_TRUE(f.transport->protocolFailure());
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "Message on stream 2 exceeds 1000 bytes"));
  EXPECT_EQ(f.receiver.count(), 0u);
  TransportManager::clearConnectionFailure(QByteArray());
}

// A receiver that throws closes its connection with an ERROR; the process goes on.
TEST(ByteStreamTransportTest, ThrowingReceiverClosesTheConnection)
{
  LogCapture log;
  RawPeerFixture f;
  ThrowingReceiver thrower;
  // Replaces the recording receiver for stream 4 only.
  f.transport->setReceiver(4, &thrower);
  ASSERT_TRUE(f.connect());
  f.raw->write(dataFrame(4, 0, 1, "boom"));
  ASSERT_TRUE(waitUntil([&] { return f.transport->state() == TransportManager::STATE_FAILED; }));
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR)
                .contains("TransportManagerQIODevice::D::readDataFromDevice # Exception! receiver broke "
                          "[raw-test-master] 4"));
  EXPECT_FALSE(f.transport->device()->isOpen());
  // The throwing receiver is declared after the fixture and is destroyed first, so the transport
  // must let go of it here.
  f.transport->setReceiver(4, nullptr);
  TransportManager::clearConnectionFailure(QByteArray());
}

// A new connection adopted by the transport it replaces: the handshake packet
// goes out on stream 0 from sequence 0, and every frame in flight on the
// other streams is resent byte for byte.
TEST(ByteStreamTransportTest, AdoptionResendsInFlightFrames)
{
  RawPeerFixture old;
  ASSERT_TRUE(old.connect());
  old.raw->takeAll();
  old.transport->addDataToWriteStream(0, "stream zero");
  old.transport->addDataToWriteStream(1, "first");
  old.transport->addDataToWriteStream(3, QByteArray(70000, 'z'));
  old.transport->addDataToWriteStream(1, "second");
  ASSERT_TRUE(waitUntil([&] { return dataFrames(parseFrames(old.raw->unread())).size() == 4; }));
  // A copy of the frames as first sent, kept for comparison with what appears on the new device.
  std::vector<Frame> sent = dataFrames(parseFrames(old.raw->unread()));
  // The link breaks: nothing was acknowledged.
  old.raw->setDelivering(false);

  RawPeerFixture fresh;
  ASSERT_TRUE(fresh.connect());
  // Removes the handshake text, so that the unread bytes start at a frame boundary and can be
  // parsed directly.
  fresh.raw->takeAll();
  // A transport of another kind is refused. The refusal leaves the old transport usable, since the
  // next adoption succeeds.
  EXPECT_FALSE(old.transport->adoptTransport(TransportManagerThreadToThread::create("in-process"), QByteArray()));
  ASSERT_TRUE(old.transport->adoptTransport(fresh.transport, "hello"));
  EXPECT_EQ(old.transport->state(), TransportManager::STATE_CONNECTED);
  ASSERT_TRUE(waitUntil([&] { return dataFrames(parseFrames(fresh.raw->unread())).size() >= 4; }));
  const std::vector<Frame> resent = dataFrames(parseFrames(fresh.raw->unread()));
  // The wait above accepts four or more; the exact count is checked here so that an extra data
  // frame is noticed.
  ASSERT_EQ(resent.size(), 4u);
  // Stream 0 starts again at sequence 0 although it has already sent data on the old connection.
  EXPECT_EQ(resent[0].bytes, dataFrame(0, 0, 1, "hello"));
  // Starts at 1 because the handshake packet takes the first place, where the old connection's
  // stream 0 frame was. That frame is not resent.
  for (size_t i = 1; i < 4; ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(resent[i].bytes, sent[i].bytes);
    EXPECT_NE(sent[i].header.type, 0);
  }
  // The adopting transport now reads from the new device.
  fresh.raw->write(dataFrame(5, 0, 1, "after"));
  // The bytes were written to the fresh fixture's peer but must reach the old fixture's receiver,
  // which stays attached across the adoption.
  ASSERT_TRUE(waitUntil([&] { return old.receiver.bytesOn(5) == "after"; }));
  // Acknowledgements settle the resent frames.
  fresh.raw->write(words({61000, 0, 1, 12}) + words({1, 0, 3, 0, 1, 1}));
  // The acknowledgement's 12 payload bytes hold three entries: (1, 0), (3, 0) and (1, 1).
  // Unacknowledged bytes are counted with their headers, so "hello" counts as 8 + 5 = 13.
  EXPECT_TRUE(waitUntil([&] {
    return old.transport->getTansportStatistics().unacknowledgedBytes ==
           int(resent[0].bytes.size() + resent[3].bytes.size());
  }));
}

// The handshake packet of an adoption must fit in one frame.
TEST(ByteStreamTransportTest, AdoptionRefusesOversizedHandshakePacket)
{
  LogCapture log;
  RawPeerFixture old;
  ASSERT_TRUE(old.connect());
  RawPeerFixture fresh;
  ASSERT_TRUE(fresh.connect());
  // One byte more than the 65535 that a 16-bit payload length can express.
  EXPECT_FALSE(old.transport->adoptTransport(fresh.transport, QByteArray(65536, 'h')));
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR)
                .contains("TransportManagerQIODevice::D::adoptTransport # too large handshake packet (65536 > 65535)"));
}

// Queues one very large message on a transport that has not finished its handshake, so nothing
// leaves the queue. Exceeding the space gives a warning, but the data is accepted and the call
// returns true.
TEST(ByteStreamTransportTest, OverfillWarnsButQueues)
{
  LogCapture log;
  RawPeerFixture f;
  const QByteArray big(9200001, 'o');
  EXPECT_TRUE(f.transport->addDataToWriteStream(6, big));
  EXPECT_TRUE(log.texts(Torvik::Trace::WARNING)
                .contains("TransportManagerQIODevice::addDataToWriteStream # raw-test-master # Trying to write too "
                          "eagerly to stream 6 (0 bytes already, adding 9200001)"));
  // Strictly greater than the payload size, so the count covers more than the payload bytes.
  EXPECT_GT(f.transport->bytesInWriteStream(6), 9200001);
  // The free space goes below zero when a stream is overfilled; callers must not treat it as an
  // unsigned amount.
  EXPECT_LT(f.transport->spaceInWriteStream(6), 0);
  f.transport->closeConnection();
  EXPECT_EQ(f.transport->state(), TransportManager::STATE_FAILED);
  TransportManager::clearConnectionFailure(QByteArray());
}

// Ping replies: the peer clock estimate, a clock too far away, a malformed
// reply, and the time-out without replies.
TEST(ByteStreamTransportTest, PingReplies)
{
  struct Row
  {
    const char* name;
    int64_t peerOffsetSeconds;
    int payloadLength;
    TransportManager::State state;
    bool protocolFailure;
    Torvik::Trace::Severity severity;
    QString logPart;
  };
  const Row rows[] = {
    {"31 s ahead", 31, 8, TransportManager::STATE_CONNECTED, false, Torvik::Trace::WARNING,
     // The logged change is the peer's 31 s less the reply's own delay, so a
     // slow machine may print -30.x: the estimate is checked to 2 s below.
     "TransportManagerQIODevice::D::processPingResponse # raw-test-master # Major peer time change: -3"},
    {"51 hours behind", -51 * 3600, 8, TransportManager::STATE_FAILED, true, Torvik::Trace::ERROR,
     "Time difference between server and client is too large. Dropping connection to "},
    {"short payload", 0, 4, TransportManager::STATE_FAILED, false, Torvik::Trace::ERROR,
     "TransportManagerQIODevice::D::processPingResponse # Incorrect payload size 4"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    LogCapture log;
    RawPeerFixture f;
    ASSERT_TRUE(f.connect());
    ASSERT_TRUE(waitUntil([&] { return !ofType(f.framesAfter(SELECT), FRAME_PING).empty(); }));
    // The reply has to carry the sequence of a ping that was really sent, so one is waited for and
    // its number is used.
    const Frame ping = ofType(f.framesAfter(SELECT), FRAME_PING).front();
    const Torvik::TimeStamp peerNow =
      Torvik::TimeStamp::currentTime() +
      Torvik::TimeStamp(row.peerOffsetSeconds * Torvik::TimeStamp::FRACTIONS_PER_SECOND);
    QByteArray stamp(8, '\0');
    // The time stamp is written as 8 bytes, lowest byte first: a value of 0x0102 becomes 02 01 and
    // six zero bytes. The cast to unsigned gives a negative value a defined bit pattern to shift.
    for (int i = 0; i < 8; ++i)
      stamp[i] = char((uint64_t(peerNow.value()) >> (8 * i)) & 0xff);
    // The length word and the payload are shortened together, so the frame itself stays well
    // formed and only the ping reply's content is wrong.
    f.raw->write(words({61002, ping.header.sequence, 1, unsigned(row.payloadLength)}) + stamp.left(row.payloadLength));
    // Waits for the log text because the first row stays connected and so has no change of state
    // to wait for.
    ASSERT_TRUE(waitUntil([&] { return log.contains(row.severity, row.logPart); }));
    EXPECT_EQ(f.transport->state(), row.state);
    EXPECT_EQ(f.transport->protocolFailure(), row.protocolFailure);
    if (row.state == TransportManager::STATE_CONNECTED)
    {
      const double ahead = (f.transport->currentPeerTime() - Torvik::TimeStamp::currentTime()).secondsD();
      EXPECT_NEAR(ahead, 31.0, 2.0);
    }
  }
  TransportManager::clearConnectionFailure(QByteArray());
}

// A ping reply counts once, for the latest unanswered ping of its slot (the
// sequence modulo 128): a repeated reply changes nothing, and a reply whose
// sequence is 128 past an unanswered ping answers that ping. Each counted
// reply here moves the peer clock by more than 30 s, which logs a warning.
TEST(ByteStreamTransportTest, PingRepliesAnswerTheirSlot)
{
  LogCapture log;
  RawPeerFixture f;
  // Long enough that no slot comes round again during the test.
  f.transport->setPingParameters(0.2, 600.0);
  ASSERT_TRUE(f.connect());
  // Two pings are needed: one to be answered twice, and one still unanswered whose slot the reply
  // 129 falls into.
  ASSERT_TRUE(waitUntil([&] { return ofType(f.framesAfter(SELECT), FRAME_PING).size() >= 2; }));
  const std::vector<Frame> pings = ofType(f.framesAfter(SELECT), FRAME_PING);
  EXPECT_EQ(pings[0].header.sequence, 0);
  EXPECT_EQ(pings[1].header.sequence, 1);
  // Takes the current time when called, so a reply should be built just before it is written; a
  // delay in between would count towards the measured offset.
  const auto reply = [](unsigned sequence, int64_t peerOffsetSeconds) {
    const Torvik::TimeStamp peerNow =
      Torvik::TimeStamp::currentTime() + Torvik::TimeStamp(peerOffsetSeconds * Torvik::TimeStamp::FRACTIONS_PER_SECOND);
    QByteArray stamp(8, '\0');
    for (int i = 0; i < 8; ++i)
      stamp[i] = char((uint64_t(peerNow.value()) >> (8 * i)) & 0xff);
    return words({61002, sequence, 1, 8}) + stamp;
  };
  const auto peerAhead = [&] { return (f.transport->currentPeerTime() - Torvik::TimeStamp::currentTime()).secondsD(); };
  const QString change = "raw-test-master # Major peer time change";

  f.raw->write(reply(0, 1000));
  ASSERT_TRUE(waitUntil([&] { return log.texts(Torvik::Trace::WARNING).filter(change).size() == 1; }));
  EXPECT_NEAR(peerAhead(), 1000.0, 2.0);
  // Ping 0 again (answered already), then 129 for the unanswered ping 1.
  f.raw->write(reply(0, -1000) + reply(129, 5000));
  // The replies are written in this order on one device, so once the estimate has passed 4000 the
  // repeated reply has been handled too. Of the offsets used, only 5000 can exceed that bound, and
  // 129 modulo 128 is slot 1.
  ASSERT_TRUE(waitUntil([&] { return peerAhead() > 4000.0; }));
  EXPECT_NEAR(peerAhead(), 5000.0, 2.0);
  // A third warning would mean that the repeated reply had moved the clock to -1000 on the way.
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING).filter(change).size(), 2);
  EXPECT_EQ(f.transport->state(), TransportManager::STATE_CONNECTED);
  EXPECT_GT(f.transport->getTansportStatistics().pingRoundTrip, 0.0f);
}

// The raw peer connects but never answers a ping. With short ping parameters the transport must
// notice this by itself, log the time-out, fail and close its device.
TEST(ByteStreamTransportTest, PingTimeOut)
{
  LogCapture log;
  RawPeerFixture f;
  f.transport->setPingParameters(0.1, 0.5);
  ASSERT_TRUE(f.connect());
  ASSERT_TRUE(waitUntil([&] { return f.transport->state() == TransportManager::STATE_FAILED; }));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "TransportManagerQIODevice::D::checkPing # raw-test-master # "));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "No ping response received in"));
  EXPECT_FALSE(f.transport->device()->isOpen());
  TransportManager::clearConnectionFailure(QByteArray());
}
