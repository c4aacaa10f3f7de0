// VideoMessagesTest.cpp - the bytes of the five live video messages, their
// field limits and the stream error value.
//
// Every expected byte string is written out by hand from the wire layout
// (little-endian words, length-prefixed byte strings padded to 4 bytes).
#include <Tandel/messages/EngineMessagesVideo.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/video/VideoStreamException.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "support/CodecTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

using namespace Tandel;

namespace
{
  using CodecTest::expectThrow;
  using CodecTest::hex;
  using CodecTest::spaced;

  // The result starts with the type word, since write() puts it in front of the fields. The writer
  // gets the same nullptr and 30200 as the reader in videoRead(), so both ends work under equal
  // settings.
  QByteArray videoWrite(const MessageObject& message)
  {
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, nullptr, 30200);
    message.write(writer);
    return bundle.packet();
  }

  /// Reads the type word, checks it, then the body into `message`.
  void videoRead(const QByteArray& bytes, MessageVideoBasic& message)
  {
    const Wendrel::BundleCore bundle(bytes);
    MessageReader reader(bundle, nullptr, 30200);
    // Reading the type word also moves the reader on to the body, where read() begins. A mismatch
    // ends this helper only, not the test that called it. Exceptions from the reader pass through,
    // which the refusal tests rely on.
    ASSERT_EQ(uint32_t(reader.readMessageType()), uint32_t(message.messageType()));
    message.read(reader);
    // Bytes left over would mean that the writer and the reader disagree about the fields, even if
    // the values read look right.
    EXPECT_TRUE(reader.atEnd());
  }

  // Sets the fields common to the five messages. Tests give 0 as the frame id for start, stop and
  // exception, and a real number for packet and request.
  void videoFill(MessageVideoBasic& message, uint32_t frameId)
  {
    message.documentWireId = 1000001;
    message.nodeId = "ab";
    message.frameId = frameId;
  }

  // type, wire id 1000001 (0x000f4241), node id "ab", then the frame id.
  const char* const VIDEO_HEAD = "41420f00 02000000 61620000";

  TEST(VideoMessages, GoldenBytesOfTheFiveMessages)
  {
    MessageVideoStreamStart start;
    videoFill(start, 0);
    start.streamInfo = "xyz";
    MessageVideoStreamStop stop;
    videoFill(stop, 0);
    MessageVideoStreamPacket packet;
    videoFill(packet, 7);
    // Five bytes, so that the padding shows: the data takes eight bytes on the wire, the last
    // three of them zero, while the length word stays 5.
    packet.data = hex("0102030405");
    MessageVideoStreamRequestFrame request;
    videoFill(request, 8);
    MessageVideoStreamException error;
    videoFill(error, 0);
    error.severity = VideoStreamErrorSeverity::StreamError;
    error.errorFrameId = 9;
    error.message = QStringLiteral("bad");

    // The common part comes first in every message, with the frame id as its last word; whatever a
    // type adds follows it.
    const auto head = [](const char* type, const char* frame) {
      return hex((std::string(type) + VIDEO_HEAD + frame).c_str());
    };
    // The type word 58020000 is 0x258, or 600, low byte first. "xyz" is padded with one zero byte
    // that its length of 3 does not count.
    EXPECT_EQ(spaced(videoWrite(start)), spaced(head("58020000", "00000000") + hex("03000000 78797a00")));
    EXPECT_EQ(spaced(videoWrite(stop)), spaced(head("59020000", "00000000")));
    EXPECT_EQ(spaced(videoWrite(packet)), spaced(head("5a020000", "07000000") + hex("05000000 01020304 05000000")));
    EXPECT_EQ(spaced(videoWrite(request)), spaced(head("5b020000", "08000000")));
    // The body holds severity 1, then errorFrameId 9, then the text. The frame id in the common
    // part stays 0, so the two frame ids are not to be confused.
    EXPECT_EQ(spaced(videoWrite(error)),
              spaced(head("5c020000", "00000000") + hex("01000000 09000000 03000000 62616400")));
  }

  TEST(VideoMessages, RoundTripsGiveBackEveryField)
  {
    MessageVideoStreamStart start;
    videoFill(start, 0);
    start.streamInfo = QByteArray("stream information");
    MessageVideoStreamStart startBack;
    videoRead(videoWrite(start), startBack);
    EXPECT_EQ(startBack.documentWireId, 1000001u);
    EXPECT_EQ(startBack.nodeId, QByteArray("ab"));
    EXPECT_EQ(startBack.frameId, 0u);
    EXPECT_EQ(startBack.streamInfo, start.streamInfo);

    MessageVideoStreamPacket packet;
    videoFill(packet, 41);
    // 1001 is not a multiple of four, so padding is involved, and the zeros show that packet data
    // is read as binary: a text field would be refused at its first zero byte. The 'z' at the end
    // shows that the last byte before the padding survives.
    packet.data = QByteArray(1001, '\0');
    packet.data[1000] = 'z';
    MessageVideoStreamPacket packetBack;
    videoRead(videoWrite(packet), packetBack);
    EXPECT_EQ(packetBack.frameId, 41u);
    EXPECT_EQ(packetBack.data, packet.data);

    MessageVideoStreamRequestFrame request;
    videoFill(request, 42);
    MessageVideoStreamRequestFrame requestBack;
    videoRead(videoWrite(request), requestBack);
    EXPECT_EQ(requestBack.frameId, 42u);
    EXPECT_EQ(requestBack.nodeId, QByteArray("ab"));

    MessageVideoStreamException error;
    videoFill(error, 0);
    error.severity = VideoStreamErrorSeverity::FrameError;
    error.errorFrameId = 43;
    error.message = QStringLiteral("Failed to produce frame");
    MessageVideoStreamException errorBack;
    videoRead(videoWrite(error), errorBack);
    const VideoStreamException rebuilt = VideoStreamException::fromMessage(errorBack);
    // The rebuilt error takes its frame id from errorFrameId, 43 here, and not from the common
    // frame id, which is 0.
    EXPECT_EQ(rebuilt.severity(), VideoStreamException::FrameError);
    EXPECT_EQ(rebuilt.frameId(), 43u);
    EXPECT_EQ(rebuilt.message(), error.message);
    // what() keeps the text of the base class, so a handler that logs only what() loses the
    // reason; it has to be taken from message().
    EXPECT_STREQ(rebuilt.what(), std::exception().what());
  }

  TEST(VideoMessages, NodeIdOfHundredBytesPassesAndOneMoreIsRefusedByTheWriter)
  {
    MessageVideoStreamStop stop;
    stop.nodeId = QByteArray(100, 'n');
    MessageVideoStreamStop back;
    videoRead(videoWrite(stop), back);
    EXPECT_EQ(back.nodeId, stop.nodeId);

    stop.nodeId = QByteArray(101, 'n');
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, nullptr, 30200);
    expectThrow<std::invalid_argument>([&] { stop.write(writer); }, "Too long text field");
    // The length is checked before anything reaches the bundle: not even the type word is left
    // behind, so a refused message cannot go out in part.
    EXPECT_TRUE(bundle.packet().isEmpty());

    // A peer's 101-byte node id is refused by the reader as well.
    const QByteArray crafted = hex("59020000 01000000 65000000") + QByteArray(104, 'n') + hex("00000000");
    // The length word 0x65 is 101, and the data is padded to 104 bytes with a frame id after it.
    // The message is complete, so the limit is the one thing it can fail on.
    expectThrow<std::invalid_argument>(
      [&] {
        MessageVideoStreamStop read;
        videoRead(crafted, read);
      },
      "BundleReaderCore::readString # too many characters");
  }

  TEST(VideoMessages, StreamInformationWithAZeroByteIsWrittenButRefusedOnReading)
  {
    MessageVideoStreamStart start;
    videoFill(start, 0);
    // The explicit length 3 matters: without it the constructor would stop at the zero byte and
    // store "a" alone.
    start.streamInfo = QByteArray("a\0b", 3);
    const QByteArray bytes = videoWrite(start);
    // The last eight bytes are the length 3, then 61 00 62 and one byte of padding, so the writer
    // passes the inner zero on unchanged.
    EXPECT_EQ(spaced(bytes.right(8)), spaced(hex("03000000 61006200")));
    expectThrow<std::invalid_argument>(
      [&] {
        MessageVideoStreamStart back;
        videoRead(bytes, back);
      },
      "BundleReaderCore::readString # size mismatch");
  }

  TEST(VideoMessages, PacketOfFiftyMillionBytesPassesAndOneMoreIsRefusedOnBothEnds)
  {
    MessageVideoStreamPacket packet;
    videoFill(packet, 1);
    // The bound is 50000000 bytes and is itself allowed; the append below makes the packet one
    // byte too long.
    packet.data = QByteArray(int(VIDEO_PACKET_MAX_BYTES), 'p');
    MessageVideoStreamPacket back;
    videoRead(videoWrite(packet), back);
    EXPECT_EQ(back.data.size(), int(VIDEO_PACKET_MAX_BYTES));
    EXPECT_EQ(back.data, packet.data);

    packet.data.append('p');
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, nullptr, 30200);
    expectThrow<std::invalid_argument>([&] { packet.write(writer); }, "Too long text field");
    EXPECT_TRUE(bundle.packet().isEmpty());

    // A peer that announces one byte more is refused at the length word,
    // before the bytes are looked at or anything is allocated for them: the
    // message is cut after 16 bytes of data, so a reader that went on would
    // fail with "read past the end" instead.
    const QByteArray crafted =
      hex("5a020000 01000000 02000000 61620000 01000000") + hex("81f0fa02") /* 50000001 */ + QByteArray(16, 'p');
    expectThrow<std::invalid_argument>(
      [&] {
        MessageVideoStreamPacket read;
        videoRead(crafted, read);
      },
      "BundleReaderCore::readBinary # too many characters");
    // Within the bound, a length that the bytes do not back is refused too.
    const QByteArray truncated =
      hex("5a020000 01000000 02000000 61620000 01000000") + hex("80f0fa02") /* 50000000 */ + QByteArray(16, 'p');
    // The exception type tells the two refusals apart: invalid_argument for a length over the
    // bound, out_of_range for an allowed length with too few bytes behind it.
    expectThrow<std::out_of_range>(
      [&] {
        MessageVideoStreamPacket read;
        videoRead(truncated, read);
      },
      "BundleReader::read # tried to read past the end");
  }

  // Unlike a node id, an error text that is too long is shortened by the writer and not refused,
  // so the report still gets through.
  TEST(VideoMessages, LongErrorTextIsCutAtACharacterBoundary)
  {
    // 500 three-byte characters: 1500 bytes; 333 fit into 1000 bytes.
    MessageVideoStreamException error;
    videoFill(error, 0);
    error.message = QString(500, QChar(0x20AC));
    ASSERT_EQ(error.message.toUtf8().size(), 1500);
    MessageVideoStreamException back;
    videoRead(videoWrite(error), back);
    // 333 characters take 999 bytes and one more would make 1002. A plain cut at 1000 bytes would
    // leave the first byte of the 334th character, which is not valid UTF-8.
    EXPECT_EQ(back.message, QString(333, QChar(0x20AC)));
    EXPECT_LE(back.message.toUtf8().size(), 1000);
  }

  TEST(VideoMessages, SeverityTwoFailsTheWholeMessage)
  {
    // Everything but the sixth word, the severity, is well formed: type 604, wire id 1, "ab",
    // frame id 0, and after the severity a frame id and an empty text.
    const QByteArray crafted = hex("5c020000 01000000 02000000 61620000 00000000 02000000 00000000 00000000");
    expectThrow<std::invalid_argument>(
      [&] {
        MessageVideoStreamException read;
        videoRead(crafted, read);
      },
      "VideoStreamException::uintToSeverity failed");
    EXPECT_EQ(VideoStreamException::uintToSeverity(0), VideoStreamException::FrameError);
    EXPECT_EQ(VideoStreamException::uintToSeverity(1), VideoStreamException::StreamError);
    expectThrow<std::invalid_argument>([] { (void)VideoStreamException::uintToSeverity(2); },
                                       "VideoStreamException::uintToSeverity failed");
  }

  // In the first row the length word promises two bytes and one follows. In the second the node id
  // is whole with its padding, and the read of the frame id runs past the 16th byte. Both fail as
  // out_of_range, since no limit is broken.
  TEST(VideoMessages, TruncatedCommonFieldsAreRefused)
  {
    // Cut inside the node id and before the frame id.
    for (const char* bytes : {"5b020000 01000000 02000000 61", "5b020000 01000000 02000000 61620000"})
      expectThrow<std::out_of_range>(
        [&] {
          MessageVideoStreamRequestFrame read;
          videoRead(hex(bytes), read);
        },
        "BundleReader::read # tried to read past the end");
  }
} // namespace
