/*
 * Pins the byte layout of bundles in both directions: written values are compared with hex texts,
 * and fixed wire bytes are read back. The core reader and writer are tested on bare fields, and
 * `Bundle` with its own reader and writer on packets that start with a 16-byte header. Numbers are
 * little-endian, variable-length fields start with a four-byte length, and fields are padded with
 * zeros to whole words. Refusals are matched by exception type and exact message, often together
 * with the offset and output left behind.
 */
#include <Wendrel/Bundle.hpp>
#include <Wendrel/BundleReader.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriter.hpp>
#include <Wendrel/BundleWriterCore.hpp>

#include "WendrelTestUtil.hpp"

#include <QtCore/QString>

#include <gtest/gtest.h>

#include <cstdint>

namespace
{
  using Wendrel::Bundle;
  using Wendrel::BundleCore;
  using Wendrel::BundleReaderCore;
  using Wendrel::BundleWriterCore;
  using WendrelTest::bytes;
  using WendrelTest::hex;
  using WendrelTest::thrownMessage;

  // The same text is expected from `read`, `readValue`, `readBinary` and `readString` when the
  // bytes run out.
  const std::string PAST_END = "BundleReader::read # tried to read past the end";

  // Byte strings and texts: exact bytes written, and the offset after reading.
  TEST(BundleEncoding, ByteStringsAndTextsRoundTrip)
  {
    struct Row
    {
      const char* name;
      QByteArray value;
      const char* wire;
    };
    // The length word counts the bytes without their padding: "a" has length 1 but takes a full
    // word after it, while "abcd" needs no padding.
    const Row rows[] = {
      {"empty", QByteArray(), "00 00 00 00"},
      {"one byte", QByteArray("a"), "01 00 00 00 61 00 00 00"},
      {"four bytes", QByteArray("abcd"), "04 00 00 00 61 62 63 64"},
      {"five bytes", QByteArray("abcde"), "05 00 00 00 61 62 63 64 65 00 00 00"},
      {"utf-8", QString::fromUtf8("\xc3\xa9").toUtf8(), "02 00 00 00 c3 a9 00 00"},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      BundleCore asBytes;
      BundleWriterCore(asBytes).writeAll(row.value);
      EXPECT_EQ(hex(asBytes.packet()), row.wire);
      // A text travels as its UTF-8 bytes, so the same wire bytes are expected as for the byte
      // string.
      BundleCore asText;
      BundleWriterCore(asText).writeAll(QString::fromUtf8(row.value));
      EXPECT_EQ(hex(asText.packet()), row.wire);

      BundleReaderCore reader(asBytes);
      // Old content shows that a read replaces the output rather than adding to it, for the empty
      // field too.
      QByteArray out("junk");
      reader.read(out);
      EXPECT_EQ(out, row.value);
      // The offset includes the padding: after "a" it is 8, not 5.
      EXPECT_EQ(reader.pos(), uint32_t(asBytes.packet().size()));
      EXPECT_TRUE(reader.atEnd());

      BundleReaderCore textReader(asText);
      QString text;
      textReader.readString(text, 100);
      EXPECT_EQ(text, QString::fromUtf8(row.value));
      EXPECT_EQ(textReader.pos(), uint32_t(asText.packet().size()));
    }
  }

  TEST(BundleEncoding, FixedSizeValuesArePaddedToWords)
  {
    BundleCore bundle;
    BundleWriterCore writer(bundle);
    // A single byte still takes a whole word, 01 followed by three zeros.
    writer.writeValue(uint8_t(1));
    writer.writeValue(uint32_t(0x01020304));
    writer.writeValue(int64_t(-2));
    // `writeData` stores no length, so the reader below has to know that three bytes follow. With
    // a size of 0 it adds nothing at all.
    writer.writeData("xyz", 3);
    writer.writeData("ignored", 0);
    EXPECT_EQ(hex(bundle.packet()), "01 00 00 00 04 03 02 01 fe ff ff ff ff ff ff ff 78 79 7a 00");
    // 4 + 4 + 8 + 4 bytes, padding included.
    EXPECT_EQ(writer.pos(), 20u);

    BundleReaderCore reader(bundle);
    EXPECT_EQ(reader.readValue<uint8_t>(), 1);
    EXPECT_EQ(reader.pos(), 4u);
    EXPECT_EQ(reader.readValue<uint32_t>(), 0x01020304u);
    EXPECT_EQ(reader.readValue<int64_t>(), -2);
    EXPECT_EQ(QByteArray(reader.read(3), 3), QByteArray("xyz"));
    EXPECT_TRUE(reader.atEnd());
  }

  // The last field may lack its padding; a read beyond the end fails and
  // leaves the offset where it was.
  TEST(BundleEncoding, ReadAtTheEnd)
  {
    const QByteArray five("abcde");
    BundleReaderCore exact(five);
    EXPECT_NO_THROW(exact.read(5));
    // The offset is rounded up to 8 although only five bytes exist, so `remaining` must yield 0
    // instead of wrapping on 5 - 8.
    EXPECT_EQ(exact.pos(), 8u);
    EXPECT_TRUE(exact.atEnd());
    EXPECT_EQ(exact.remaining(), 0u);
    EXPECT_EQ(thrownMessage<std::out_of_range>([&] { exact.read(1); }), PAST_END);
    EXPECT_EQ(exact.pos(), 8u);
    // Reading nothing succeeds even with the offset past the end.
    EXPECT_NO_THROW(exact.read(0));

    BundleReaderCore tooShort(five);
    EXPECT_EQ(thrownMessage<std::out_of_range>([&] { tooShort.read(6); }), PAST_END);
    EXPECT_EQ(tooShort.pos(), 0u);
    // Rounded up to a whole word in 32 bits, this size would wrap to 0 and look as if it fitted.
    EXPECT_EQ(thrownMessage<std::out_of_range>([&] { tooShort.read(0xffffffffu); }), PAST_END);
    EXPECT_EQ(tooShort.pos(), 0u);

    const QByteArray empty;
    BundleReaderCore none(empty);
    EXPECT_TRUE(none.atEnd());
    EXPECT_EQ(thrownMessage<std::out_of_range>([&] { none.readValue<uint32_t>(); }), PAST_END);
    QByteArray out("kept");
    // Here the length word itself is missing; the output must stay untouched.
    EXPECT_EQ(thrownMessage<std::out_of_range>([&] { none.read(out); }), PAST_END);
    EXPECT_EQ(out, QByteArray("kept"));
  }

  TEST(BundleEncoding, BoundedWritesRefuseLongFields)
  {
    const QString hundred(100, QLatin1Char('x'));
    BundleCore bundle;
    BundleWriterCore writer(bundle);
    EXPECT_NO_THROW(writer.write(hundred, 100));
    // Four bytes of length and 100 of text; the limit itself is still allowed.
    EXPECT_EQ(writer.pos(), 104u);
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { writer.write(hundred + QLatin1Char('y'), 100); }),
              "Too long text field");
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { writer.write(QByteArray(101, 'z'), 100); }),
              "Too long text field");
    // An e-acute is two UTF-8 bytes: the limit counts bytes, not characters.
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { writer.write(QString::fromUtf8("\xc3\xa9"), 1); }),
              "Too long text field");
    // A refused field leaves nothing behind, not even its length word.
    EXPECT_EQ(writer.pos(), 104u);
  }

  TEST(BundleEncoding, TruncatedWritesCutAtCharacterBoundaries)
  {
    struct Row
    {
      const char* name;
      const char* utf8;
      unsigned int max;
      const char* wire;
    };
    // A cut inside a character moves back to where that character starts. "a" with an e-acute is
    // 61 c3 a9: a limit of 2 would split c3 a9, so only 61 is kept. The three-byte euro sign under
    // a limit of 2 leaves an empty field.
    const Row rows[] = {
      {"a e-acute, max 2", "a\xc3\xa9", 2, "01 00 00 00 61 00 00 00"},
      {"a e-acute, max 3", "a\xc3\xa9", 3, "03 00 00 00 61 c3 a9 00"},
      {"a e-acute, max 1", "a\xc3\xa9", 1, "01 00 00 00 61 00 00 00"},
      {"max 0", "abc", 0, "00 00 00 00"},
      {"fits", "abc", 10, "03 00 00 00 61 62 63 00"},
      {"only continuation bytes before the cut", "\xe2\x82\xac", 2, "00 00 00 00"},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      BundleCore bundle;
      BundleWriterCore(bundle).writeTruncated(QString::fromUtf8(row.utf8), row.max);
      EXPECT_EQ(hex(bundle.packet()), row.wire);
    }
    // Byte strings have no characters to respect, so the cut falls exactly at the limit and c3
    // stays behind alone.
    BundleCore raw;
    BundleWriterCore(raw).writeTruncated(QByteArray("a\xc3\xa9"), 2);
    EXPECT_EQ(hex(raw.packet()), "02 00 00 00 61 c3 00 00");
  }

  TEST(BundleEncoding, PatchingWords)
  {
    BundleCore bundle;
    BundleWriterCore writer(bundle);
    // The usual way to store a size known only later: remember the offset, write a placeholder,
    // then patch it. Here that is 12 - 0 - 4 = 8 bytes after the placeholder.
    const uint32_t at = writer.pos();
    writer.writeValue(uint32_t(0));
    writer.writeAll(QByteArray("ab"));
    writer.writeDataAt(at, writer.pos() - at - 4);
    EXPECT_EQ(hex(bundle.packet()), "08 00 00 00 02 00 00 00 61 62 00 00");
    // The bundle has 12 bytes, so 8 is the last offset where a word fits; at 9 it would need 13.
    EXPECT_NO_THROW(writer.writeDataAt(8, uint32_t(7)));
    EXPECT_EQ(thrownMessage<std::out_of_range>([&] { writer.writeDataAt(9, uint32_t(7)); }),
              "BundleWriterCore::writeDataAt # tried to write past the end");
    // In 32 bits this offset plus 4 wraps to 2, which would pass a plain comparison with the size.
    EXPECT_EQ(thrownMessage<std::out_of_range>([&] { writer.writeDataAt(0xfffffffeu, uint32_t(7)); }),
              "BundleWriterCore::writeDataAt # tried to write past the end");
    // Only the write at offset 8 took effect, replacing the word that held "ab".
    EXPECT_EQ(hex(bundle.packet()), "08 00 00 00 02 00 00 00 07 00 00 00");
  }

  TEST(BundleEncoding, ProtocolHeader)
  {
    // A new bundle already has its header, all zeros, and so describes an empty payload.
    EXPECT_EQ(hex(Bundle().packet()), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(thrownMessage<std::invalid_argument>([] { Bundle(QByteArray(15, '\0')); }),
              "Bundle::Bundle # Corrupted packet, header is missing");
    EXPECT_NO_THROW(Bundle(QByteArray(16, '\0')));
    // The header announces no payload, yet four bytes follow it; the announced size must match
    // exactly.
    EXPECT_EQ(thrownMessage<std::invalid_argument>([] { Bundle(QByteArray(20, '\0')); }),
              "Bundle::Bundle # Corrupted packet");
    // In 32 bits the announced size plus the 16 header bytes would wrap to 15.
    EXPECT_EQ(thrownMessage<std::invalid_argument>([] { Bundle(bytes("ffffffff 00000000 00000000 00000000")); }),
              "Bundle::Bundle # Corrupted packet");

    // The first header word is the payload size: 4, for the single word 2a (42) after the header.
    const Bundle received(bytes("04000000 05000000 06000000 07000000 2a000000"));
    EXPECT_EQ(received.header()[0], 4u);
    EXPECT_EQ(received.header()[1], 5u);
    EXPECT_EQ(received.header()[2], 6u);
    EXPECT_EQ(received.header()[3], 7u);
    // Unlike the core reader, this one starts behind the header.
    Wendrel::BundleReader reader(received);
    EXPECT_EQ(reader.pos(), 16u);
    EXPECT_EQ(reader.readValue<uint32_t>(), 42u);
    EXPECT_TRUE(reader.atEnd());

    Bundle produced;
    Wendrel::BundleWriter writer(produced);
    writer.writeAll(QByteArray("x"));
    // The size word isn't kept up to date while writing, so it is patched before the packet can be
    // parsed. The field takes 8 bytes: 24 - 16.
    writer.writeDataAt(0, writer.pos() - Bundle::HEADER_SIZE);
    EXPECT_NO_THROW(Bundle(produced.packet()));
    // Rewinding drops the header along with the payload, so the result no longer parses as a
    // bundle.
    writer.rewind();
    EXPECT_EQ(produced.packet().size(), 0);
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { Bundle(produced.packet()); }),
              "Bundle::Bundle # Corrupted packet, header is missing");
    EXPECT_EQ(Bundle::align4(0), 0u);
    EXPECT_EQ(Bundle::align4(5), 8u);
    EXPECT_EQ(Bundle::align4(8), 8u);
  }

  // Copies share the array until one side writes.
  TEST(BundleEncoding, CopiesShareUntilWritten)
  {
    BundleCore original(QByteArray("abcd"));
    BundleCore copy = original;
    // Equal data pointers prove that the copy shares the array instead of duplicating it.
    EXPECT_EQ(copy.packet().constData(), original.packet().constData());
    // A writer on a bundle with content appends to it: the copy grows from 4 to 8 bytes, and the
    // original keeps its own.
    BundleWriterCore(copy).writeValue(uint32_t(1));
    EXPECT_EQ(original.packet(), QByteArray("abcd"));
    EXPECT_EQ(copy.packet().size(), 8);
  }

  // Bounded reads: the length is checked against the maximum, then against
  // the bytes present, before anything is allocated.
  TEST(BoundedReads, LengthRules)
  {
    struct Row
    {
      const char* name;
      const char* wire;
      unsigned int max;
      const char* expected; // null when the read must fail
      uint32_t posAfter;
    };
    // The maximum is inclusive. The row without final padding has only 7 bytes, but the offset
    // still ends at 8.
    const Row rows[] = {
      {"length 0 with max 0", "00000000", 0, "", 4},
      {"length 3", "03000000 616263 00", 3, "abc", 8},
      {"length 3 without final padding", "03000000 616263", 3, "abc", 8},
      {"length equal to the maximum", "04000000 61626364", 4, "abcd", 8},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const QByteArray wire = bytes(row.wire);
      QByteArray binary;
      BundleReaderCore binaryReader(wire);
      binaryReader.readBinary(binary, row.max);
      EXPECT_EQ(binary, QByteArray(row.expected));
      EXPECT_EQ(binaryReader.pos(), row.posAfter);
      QByteArray string;
      BundleReaderCore stringReader(wire);
      stringReader.readString(string, row.max);
      EXPECT_EQ(string, QByteArray(row.expected));
      EXPECT_EQ(stringReader.pos(), row.posAfter);
    }
  }

  TEST(BoundedReads, RefusedFields)
  {
    const QByteArray tooLong = bytes("05000000 6162636465 000000");
    {
      BundleReaderCore reader(tooLong);
      QByteArray out("kept");
      EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { reader.readBinary(out, 4); }),
                "BundleReaderCore::readBinary # too many characters");
      // The length word has been consumed but the payload hasn't, so the reader stands between the
      // two.
      EXPECT_EQ(reader.pos(), 4u);
      EXPECT_EQ(out, QByteArray("kept"));
    }
    {
      BundleReaderCore reader(tooLong);
      QString out = QStringLiteral("kept");
      EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { reader.readString(out, 4); }),
                "BundleReaderCore::readString # too many characters");
      EXPECT_EQ(reader.pos(), 4u);
      EXPECT_EQ(out, QStringLiteral("kept"));
    }
    // A zero byte inside a text: the field is consumed and the bytes kept.
    const QByteArray withZero = bytes("04000000 61620063");
    {
      BundleReaderCore reader(withZero);
      QByteArray out;
      EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { reader.readString(out, 10); }),
                "BundleReaderCore::readString # size mismatch");
      EXPECT_EQ(reader.pos(), 8u);
      EXPECT_EQ(out, QByteArray("ab\0c", 4));
      // The same bytes pass as binary data; only texts refuse a zero byte.
      BundleReaderCore binary(withZero);
      EXPECT_NO_THROW(binary.readBinary(out, 10));
      EXPECT_EQ(out, QByteArray("ab\0c", 4));
    }
  }

  // Hostile length fields: a 4-byte length must never make the reader
  // allocate more than the bundle holds, nor read past it.
  TEST(BoundedReads, HostileLengthsFailWithoutAllocating)
  {
    const char* const wires[] = {
      "ffffffff",          // 4 GiB asked, nothing there
      "ffffffff 61626364", // 4 GiB asked, 4 bytes there
      "fdffffff 00",       // align4 of the length would wrap in 32 bits
      "00000080 00000000", // 2 GiB, the sign bit of a signed size
      "05000000 61626364", // one byte short
      "010000",            // the length word itself is short
    };
    for (const char* wire : wires)
    {
      SCOPED_TRACE(wire);
      const QByteArray data = bytes(wire);
      QByteArray out("kept");
      // Each method gets a reader of its own, since a failed read may already have consumed the
      // length word.
      BundleReaderCore plain(data);
      EXPECT_EQ(thrownMessage<std::out_of_range>([&] { plain.read(out); }), PAST_END);
      BundleReaderCore binary(data);
      // With the largest possible maximum no length is too long, so the refusal has to come from
      // the check against the bytes present.
      EXPECT_EQ(thrownMessage<std::out_of_range>([&] { binary.readBinary(out, 0xffffffffu); }), PAST_END);
      BundleReaderCore string(data);
      EXPECT_EQ(thrownMessage<std::out_of_range>([&] { string.readString(out, 0xffffffffu); }), PAST_END);
      EXPECT_EQ(out, QByteArray("kept"));
      // At most the length word was consumed.
      EXPECT_LE(binary.pos(), 4u);
    }
  }
}
