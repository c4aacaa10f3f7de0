// AssetMessagesTest.cpp - the exact bytes of the asset messages 800 to 806,
// read and written, and the bounds of their fields.
//
// Every expected byte string is written out by hand from the wire layout
// (little-endian words, length-prefixed fields padded to 4 bytes).
#include <Tandel/messages/EngineMessagesAsset.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "support/CodecTestSupport.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace Tandel;

namespace
{
  using CodecTest::expectThrow;
  using CodecTest::golden;
  using CodecTest::GoldenRow;
  using CodecTest::hex;
  using CodecTest::spaced;

  // Expected when a binary's length prefix is over the field's limit; the writer reports its own
  // refusals with the separate text below.
  const char* const BINARY_TOO_LONG = "BundleReaderCore::readBinary # too many characters";
  const char* const WRITE_TOO_LONG = "Too long text field";

  // The type word is part of what a message writes, so the packet begins with it: an asset set
  // starts with 20030000, which is 0x320 or 800. Tests that pass a packet on to readBody cut these
  // 4 bytes off first.
  QByteArray writeMessage(const MessageObject& message, uint32_t version = ProtocolVersion_3_2_0)
  {
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, nullptr, version);
    message.write(writer);
    return bundle.packet();
  }

  // Takes the bytes after the type word, because a message's read starts at its first field. The
  // version has to match the layout of the body, since it decides which fields are read.
  void readBody(MessageObject& message, const QByteArray& body, uint32_t version = ProtocolVersion_3_2_0)
  {
    const Wendrel::BundleCore bundle(body);
    MessageReader reader(bundle, nullptr, version);
    message.read(reader);
  }

  const std::vector<GoldenRow>& goldenRows()
  {
    static const std::vector<GoldenRow> rows = {
      golden<MessageAssetSet>(
        "set", MESSAGE_ASSET_SET,
        [](MessageAssetSet& m) {
          m.requestId = 7;
          m.attributeId = 9;
          // The length prefix counts the 5 bytes without padding; the text then fills two words,
          // 612e706e and 67000000, the last three bytes being zeros.
          m.fileName = QStringLiteral("a.png");
          m.privateHash = hex("0102");
          // A value above 32 bits shows the word order of the 64-bit field: the low word 02000000
          // comes first, then the high word 01000000.
          m.size = 0x100000002ull;
        },
        "20030000 07000000 09000000 05000000 612e706e 67000000 02000000 01020000"
        "02000000 01000000"),
      golden<MessageAssetSetResponse>(
        "set-response", MESSAGE_ASSET_SET_RESPONSE,
        [](MessageAssetSetResponse& m) {
          m.requestId = 3;
          m.size = 10;
          m.status = 1;
        },
        "21030000 03000000 0a000000 00000000 01000000"),
      golden<MessageAssetDownload>(
        "download", MESSAGE_ASSET_DOWNLOAD,
        [](MessageAssetDownload& m) {
          m.requestId = 4;
          m.publicHash = hex("aa");
          m.offset = 5;
          // The float goes out as its IEEE 754 bits: -2.0 is 0xc0000000, so the bytes are
          // 000000c0.
          m.priority = -2.0f;
        },
        "22030000 04000000 01000000 aa000000 05000000 00000000 000000c0"),
      golden<MessageAssetDownloadResponse>(
        "download-response", MESSAGE_ASSET_DOWNLOAD_RESPONSE,
        [](MessageAssetDownloadResponse& m) {
          m.requestId = 6;
          m.status = 1;
          // Part of the bytes because the rows are written for protocol 3.2.0; the same message
          // for 3.1.0 ends after the status.
          m.text = QStringLiteral("no");
        },
        "23030000 06000000 01000000 02000000 6e6f0000"),
      golden<MessageAssetDataChunk>(
        "chunk", MESSAGE_ASSET_DATA_CHUNK,
        [](MessageAssetDataChunk& m) {
          m.publicHash = hex("abcd");
          m.offset = 16;
          m.data = "xyz";
        },
        "24030000 02000000 abcd0000 10000000 00000000 03000000 78797a00"),
      golden<MessageAssetDataChunkError>(
        "chunk-error", MESSAGE_ASSET_DATA_CHUNK_ERROR,
        [](MessageAssetDataChunkError& m) {
          m.publicHash = hex("01");
          m.code = 1;
          // Eight bytes fill two words exactly, so no padding follows.
          m.text = QStringLiteral("Canceled");
        },
        "25030000 01000000 01000000 01000000 08000000 43616e63 656c6564"),
      golden<MessageAssetDuplicate>(
        "duplicate", MESSAGE_ASSET_DUPLICATE,
        [](MessageAssetDuplicate& m) {
          m.requestId = 2;
          m.attributeId = 8;
          m.publicHash = hex("ff");
        },
        "26030000 02000000 08000000 01000000 ff000000"),
    };
    return rows;
  }
} // namespace

// Each message writes exactly its bytes, and reading them back gives a
// message that writes the same bytes again.
TEST(AssetMessagesTest, GoldenBytesBothWays)
{
  for (const GoldenRow& row : goldenRows())
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(spaced(writeMessage(*row.make())), spaced(row.bytes));
    const Wendrel::BundleCore bundle(row.bytes);
    MessageReader reader(bundle, nullptr, ProtocolVersion_3_2_0);
    EXPECT_EQ(reader.readMessageType(), row.type);
    // A blank message makes sure that the bytes compared below come from the read and not from the
    // row's setter.
    auto message = row.blank();
    message->read(reader);
    // The position counts the type word too, so it has to equal the size of the whole packet; a
    // field left unread would stop short of it.
    EXPECT_EQ(reader.pos(), uint32_t(row.bytes.size()));
    EXPECT_EQ(spaced(writeMessage(*message)), spaced(row.bytes));
  }
}

// The download answer carries its text only above protocol 3.1.0.
TEST(AssetMessagesTest, DownloadResponseTextFollowsTheProtocol)
{
  MessageAssetDownloadResponse response;
  response.requestId = 6;
  response.status = 1;
  response.text = QStringLiteral("Permission denied");
  EXPECT_EQ(spaced(writeMessage(response, ProtocolVersion_3_1_0)), spaced(hex("23030000 06000000 01000000")));
  MessageAssetDownloadResponse read;
  // The field is filled beforehand to show that reading a body without a text clears it instead of
  // leaving the old value.
  read.text = QStringLiteral("stale");
  readBody(read, hex("06000000 01000000"), ProtocolVersion_3_1_0);
  EXPECT_EQ(read.requestId, 6u);
  EXPECT_EQ(read.status, 1u);
  EXPECT_TRUE(read.text.isEmpty());
}

// Fields over their maximum fail the whole message; texts are cut at a
// character boundary instead.
TEST(AssetMessagesTest, FieldBounds)
{
  MessageAssetDataChunk chunk;
  // The hash is a strict field: 65 bytes are refused on writing, and a length of 0x41 = 65 is
  // refused on reading further down.
  chunk.publicHash = QByteArray(65, 'h');
  chunk.data = "x";
  expectThrow<std::invalid_argument>([&] { (void)writeMessage(chunk); }, WRITE_TOO_LONG);

  // A data length of 64 MiB + 1 is refused before any data is read.
  MessageAssetDataChunk big;
  // The length bytes 01000004 are 0x04000001. No data follows them, so a reader without the limit
  // check would fail with a different error, that of running past the end.
  expectThrow<std::invalid_argument>([&] { readBody(big, hex("01000000 aa000000 00000000 00000000 01000004")); },
                                     BINARY_TOO_LONG);
  MessageAssetDataChunkError longHash;
  // 65 bytes padded to a multiple of 4 make 68, so the hash is complete in the body and its length
  // alone is the reason for the refusal.
  expectThrow<std::invalid_argument>([&] { readBody(longHash, hex("41000000") + QByteArray(68, 'h')); },
                                     BINARY_TOO_LONG);

  // 65535 one-byte characters and a two-byte one: the cut drops the last.
  MessageAssetDataChunkError error;
  error.publicHash = hex("01");
  // The last character takes two bytes in UTF-8, 65537 bytes in all. Cutting between these two
  // would leave a broken character, so the whole character goes.
  error.text = QString(65535, QLatin1Char('a')) + QChar(0xe9);
  MessageAssetDataChunkError back;
  const QByteArray bytes = writeMessage(error);
  readBody(back, bytes.mid(4));
  EXPECT_EQ(back.text, QString(65535, QLatin1Char('a')));

  MessageAssetSet set;
  // The file name is cut in the same way: 1023 + 2 = 1025 bytes shrink to 1023, and the write
  // succeeds where a long hash would throw.
  set.fileName = QString(1023, QLatin1Char('n')) + QChar(0xe9);
  set.privateHash = hex("01");
  MessageAssetSet setBack;
  readBody(setBack, writeMessage(set).mid(4));
  EXPECT_EQ(setBack.fileName, QString(1023, QLatin1Char('n')));
}
