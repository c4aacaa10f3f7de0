// Exact bytes of the handshake texts and frame headers, and which texts parse.
#include "BriskoTestSupport.hpp"

#include <Brisko/BufferedStream.hpp>
#include <Brisko/WireProtocol.hpp>

#include <QtCore/QBuffer>

#include <gtest/gtest.h>

using namespace Brisko;
using BriskoTest::words;

// These tests pin the wire format byte for byte, so that a change which would break communication
// with a peer shows up here. Handshake texts and frame headers are compared with fixed bytes, and
// tables of good and bad texts settle what the parsers accept. The last test covers the buffer
// that collects outgoing bytes and hands them to a device in one flush.
TEST(WireProtocolTest, HandshakeTextsGolden)
{
  ProtocolOffer offer;
  offer.versions << protocolVersion();
  EXPECT_EQ(offer.toText(), QByteArray("brisko-protocol-offer:1.0.0"));
  ProtocolSelect select;
  select.chosen = protocolVersion();
  select.versions << protocolVersion();
  EXPECT_EQ(select.toText(), QByteArray("brisko-select-protocol:1.0.0:1.0.0"));
}

TEST(WireProtocolTest, FrameHeadersGolden)
{
  struct Row
  {
    const char* name;
    FrameHeader header;
    QByteArray bytes;
  };
  // A header is four 16-bit numbers, low byte first. In the first row 258 is 0x0102 and becomes 02
  // 01, and 1000 is 0x03e8 and becomes e8 03. The values 65535 and 65527 check that the upper half
  // of the range survives unsigned.
  const Row rows[] = {
    {"data stream 3 seq 258 end", {3, 258, 1, 1000}, QByteArray::fromHex("030002010100e803")},
    {"data stream 15 continued", {15, 65535, 0, 65527}, QByteArray::fromHex("0f00ffff0000f7ff")},
    {"acknowledgement of 2 entries", {FRAME_ACKNOWLEDGEMENT, 0, 1, 8}, QByteArray::fromHex("48ee000001000800")},
    {"ping id 7", {FRAME_PING, 7, 1, 0}, QByteArray::fromHex("49ee070001000000")},
    {"ping reply id 7", {FRAME_PING_REPLY, 7, 1, 8}, QByteArray::fromHex("4aee070001000800")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    char out[8];
    row.header.write(out);
    // Comparing hex text keeps a failure message readable.
    EXPECT_EQ(QByteArray(out, 8).toHex(), row.bytes.toHex());
    EXPECT_EQ(FrameHeader::read(row.bytes.constData()), row.header);
  }
  // The helper must give the same bytes as the acknowledgement row above, so that frames built
  // with it match real headers.
  EXPECT_EQ(words({61000, 0, 1, 8}), QByteArray::fromHex("48ee000001000800"));
}

TEST(WireProtocolTest, OfferParsing)
{
  struct Row
  {
    const char* name;
    QByteArray text;
    bool readable;
    QList<QByteArray> versions;
  };
  // The text has to split at colons into exactly the tag and a list. Empty list entries are
  // dropped, and a list with nothing left makes the offer unreadable.
  const Row rows[] = {
    {"one version", "brisko-protocol-offer:1.0.0", true, {"1.0.0"}},
    {"two versions", "brisko-protocol-offer:0.9,1.0.0", true, {"0.9", "1.0.0"}},
    {"empty parts dropped", "brisko-protocol-offer:,2.0,,", true, {"2.0"}},
    {"three parts", "brisko-protocol-offer:1.0.0:x", false, {}},
    {"nothing after colon", "brisko-protocol-offer:", false, {}},
    {"wrong tag", "brisko-protocol-offers:1.0.0", false, {}},
    {"no colon", "brisko-protocol-offer", false, {}},
    {"empty", "", false, {}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    auto offer = ProtocolOffer::parse(row.text);
    // Unreadable rows end with this check; their version list is not compared.
    ASSERT_EQ(offer.has_value(), row.readable);
    if (offer)
    {
      EXPECT_EQ(offer->versions, row.versions);
    }
  }
}

TEST(WireProtocolTest, SelectParsing)
{
  struct Row
  {
    const char* name;
    QByteArray text;
    bool readable;
    QByteArray chosen;
  };
  // The choice comes before the version list, which the second row shows by using different
  // values. Both parts have to be non-empty.
  const Row rows[] = {
    {"normal", "brisko-select-protocol:1.0.0:1.0.0", true, "1.0.0"},
    {"other choice", "brisko-select-protocol:2.0:1.0.0,2.0", true, "2.0"},
    {"empty version list", "brisko-select-protocol:1.0.0:", false, ""},
    {"empty choice", "brisko-select-protocol::1.0.0", false, ""},
    {"two parts", "brisko-select-protocol:1.0.0", false, ""},
    {"wrong tag", "brisko-protocol-offer:1.0.0:1.0.0", false, ""},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    auto select = ProtocolSelect::parse(row.text);
    ASSERT_EQ(select.has_value(), row.readable);
    if (select)
    {
      EXPECT_EQ(select->chosen, row.chosen);
    }
  }
}

namespace
{
  /// Accepts at most `limit` bytes per write.
  class ShortDevice : public QBuffer
  {
  public:
    qint64 limit = 3;
    int writes = 0;

  protected:
    qint64 writeData(const char* data, qint64 size) override
    {
      ++writes;
      // The shortened count is returned to the caller, as a device that takes part of the data
      // would do.
      return QBuffer::writeData(data, std::min(size, limit));
    }
  };
}

TEST(BufferedStreamTest, Flush)
{
  BufferedStream stream;
  ShortDevice closed;
  EXPECT_TRUE(stream.flush(closed)); // empty: no device call, even closed
  EXPECT_EQ(closed.writes, 0);

  stream.write("", 0);
  EXPECT_EQ(stream.bufferedBytes(), 0u);

  QBuffer whole;
  whole.open(QIODevice::WriteOnly);
  // Two writes have to reach the device joined and in order.
  stream.write("abc", 3);
  stream.write("de", 2);
  EXPECT_TRUE(stream.flush(whole));
  EXPECT_EQ(whole.data(), QByteArray("abcde"));
  EXPECT_EQ(stream.bufferedBytes(), 0u);

  ShortDevice partial;
  partial.open(QIODevice::WriteOnly);
  stream.write("12345", 5);
  // The device takes 123 of the five bytes. The flush reports failure after a single attempt and
  // empties the buffer, so 45 is not kept for a later flush.
  EXPECT_FALSE(stream.flush(partial));
  EXPECT_EQ(partial.writes, 1);
  EXPECT_EQ(stream.bufferedBytes(), 0u);

  BufferedStream moved;
  stream.write("xy", 2);
  moved = std::move(stream);
  EXPECT_EQ(moved.bufferedBytes(), 2u);
  // The source has to be empty after the move, or the same bytes could be sent twice.
  EXPECT_EQ(stream.bufferedBytes(), 0u);
}
