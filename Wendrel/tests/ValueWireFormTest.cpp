// The wire form of every value type of the registry, one golden row per type
// id, checked through the variant writer and reader and through an attribute
// of the id's class (read into it, written back out); then hostile length
// fields and every prefix of every golden value.
#include <Wendrel/AttributeValueTypes.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/MetaTypes.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include "WendrelTestUtil.hpp"

#include <Attrix/Attribute.hpp>

#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace
{
  using Wendrel::BundleCore;
  using Wendrel::BundleReaderCore;
  using Wendrel::BundleWriterCore;
  using Wendrel::TypeRegistry;
  using WendrelTest::bytes;
  using WendrelTest::hex;

  // One expected encoding. The id cannot be told from the variant alone: ids 9 and 47 both hold an
  // int, 17 and 49 both a Geomi::Vector2f, 35 and 51 both a QString.
  struct GoldenRow
  {
    const char* name;
    unsigned int typeId;
    QVariant value;
    // Hex text for the `bytes` helper, which drops blanks, so the grouping is free. Numbers stand
    // with their low byte first, and padding bytes are part of the text.
    const char* wire;
    // Byte size expected for the type, 0 where the wire form carries its own length. It counts the
    // value without padding: the bool row has 1 here but four bytes on the wire.
    unsigned int valueSize;
    /// `asString` of the attribute after reading the value; null to skip.
    const char* text;
  };

  // Builds a grid from cells listed row after row. The copy takes its length from the list alone,
  // so a caller must pass no more than width * height cells.
  Attrix::MemGrid8u grid(uint32_t width, uint32_t height, std::initializer_list<unsigned char> cells)
  {
    Attrix::MemGrid8u g;
    EXPECT_TRUE(g.resize(width, height));
    std::copy(cells.begin(), cells.end(), g.data());
    return g;
  }

  // The meta type of the variant follows the static type of the argument, and GoldenTable compares
  // that meta type after decoding. This is why rows cast: `qlonglong(-2)` gives a 64-bit variant
  // where a plain -2 gives an int.
  template <typename T>
  QVariant var(const T& value)
  {
    return QVariant::fromValue(value);
  }

  // Variable-size rows start with a 32-bit length in bytes, not in elements, and the padding of
  // the last field is not counted. One Vector2f therefore has length 8. "abc" has length 3, then
  // 61 62 63 and one zero byte. The 3 x 2 grid has length 10, which is 4 for the width word plus 6
  // cells, followed by two padding bytes.
  std::vector<GoldenRow> goldenRows()
  {
    // Runs before the first variant of the table is built; keep it ahead of the list. In nested
    // lists the padding of inner texts does count: "a" and "bc" take 4 + 4 bytes each, giving the
    // outer length 16.
    Wendrel::registerMetaTypes();
    return {
      {"bool", 1, var(true), "01000000", 1, "1"},
      {"color", 2, var(Torvik::Color(1.0f, 0.5f, 0.0f, 0.25f)), "0000803f 0000003f 00000000 0000803e", 16,
       "rgba(255, 127.5, 0, 0.25)"},
      {"float", 3, var(0.5f), "0000003f", 4, "0.5"},
      {"double", 4, var(1.5), "00000000 0000f83f", 8, "1.5"},
      {"int", 9, var(-2), "feffffff", 4, "-2"},
      {"unsigned int", 10, var(4000000000u), "00286bee", 4, "4000000000"},
      {"int64", 11, var(qlonglong(-2)), "feffffff ffffffff", 8, "-2"},
      {"uint64", 12, var(qulonglong(0x0102030405060708ULL)), "08070605 04030201", 8, "72623859790382856"},
      {"rect int", 13, var(Geomi::Recti(1, 2, 3, 4)), "01000000 02000000 03000000 04000000", 16, "1 2 3 4"},
      {"rect float", 14, var(Geomi::Rectf(0.5f, 1.0f, 2.0f, -2.0f)), "0000003f 0000803f 00000040 000000c0", 16,
       "0.5 1 2 -2"},
      {"rect double", 15, var(Geomi::Rectd(1.5, 0.0, 0.0, -1.5)),
       "00000000 0000f83f 00000000 00000000 00000000 00000000 00000000 0000f8bf", 32, "1.5 0 0 -1.5"},
      {"vector2 int", 16, var(Geomi::Vector2i(-1, 2)), "ffffffff 02000000", 8, "-1 2"},
      {"vector2 float", 17, var(Geomi::Vector2f(0.5f, -2.0f)), "0000003f 000000c0", 8, "0.5 -2"},
      {"vector3 int", 19, var(Geomi::Vector3i(1, 2, 3)), "01000000 02000000 03000000", 12, "1 2 3"},
      {"vector3 float", 20, var(Geomi::Vector3f(1.0f, 0.5f, 2.0f)), "0000803f 0000003f 00000040", 12, "1 0.5 2"},
      {"vector4 int", 22, var(Geomi::Vector4i(1, 2, 3, 4)), "01000000 02000000 03000000 04000000", 16, "1 2 3 4"},
      {"vector4 float", 23, var(Geomi::Vector4f(1.0f, 2.0f, 0.5f, 0.25f)), "0000803f 00000040 0000003f 0000803e", 16,
       "1 2 0.5 0.25"},
      {"matrix2", 26, var(Geomi::Matrix2f(1.0f, 2.0f, 0.5f, 0.25f)), "0000803f 00000040 0000003f 0000803e", 16,
       "1 2\n0.5 0.25"},
      {"matrix3", 29, var(Geomi::Matrix3f()),
       "0000803f 00000000 00000000 00000000 0000803f 00000000 00000000 00000000 0000803f", 36, "1 0 0\n0 1 0\n0 0 1"},
      {"matrix4", 32, var(Geomi::Matrix4f()),
       "0000803f 00000000 00000000 00000000 00000000 0000803f 00000000 00000000 "
       "00000000 00000000 0000803f 00000000 00000000 00000000 00000000 0000803f",
       64, "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1"},
      {"time stamp", 34, var(Torvik::TimeStamp(16777216)), "00000001 00000000", 8, "16777216"},
      {"text", 35, var(QStringLiteral("abc")), "03000000 61626300", 0, "abc"},
      {"empty text", 35, var(QString()), "00000000", 0, ""},
      {"text list", 36, var(QStringList{QStringLiteral("a"), QStringLiteral("bc")}),
       "10000000 01000000 61000000 02000000 62630000", 0, "a bc"},
      {"empty text list", 36, var(QStringList()), "00000000", 0, ""},
      {"floats", 40, var(std::vector<float>{0.5f, 1.0f}), "08000000 0000003f 0000803f", 0, nullptr},
      {"empty floats", 40, var(std::vector<float>()), "00000000", 0, nullptr},
      {"points", 41, var(std::vector<Geomi::Vector2f>{Geomi::Vector2f(0.5f, -2.0f)}), "08000000 0000003f 000000c0", 0,
       nullptr},
      {"ints", 42, var(std::vector<int>{-1, 7}), "08000000 ffffffff 07000000", 0, nullptr},
      {"unsigned ints", 43, var(std::vector<unsigned int>{1u}), "04000000 01000000", 0, nullptr},
      {"texts", 44, var(std::vector<QString>{QString::fromUtf8("\xc3\xa9"), QString()}),
       "0c000000 02000000 c3a90000 00000000", 0, nullptr},
      {"grid 3 x 2", 45, var(grid(3, 2, {1, 2, 3, 4, 5, 6})), "0a000000 03000000 01020304 05060000", 0, nullptr},
      {"empty grid", 45, var(Attrix::MemGrid8u()), "04000000 00000000", 0, nullptr},
      {"spline", 46, var(QVector<Geomi::Vector2f>{Geomi::Vector2f(0, 0), Geomi::Vector2f(1, 1)}),
       "10000000 00000000 00000000 0000803f 0000803f", 0, nullptr},
      {"enumeration", 47, var(5), "05000000", 4, "5"},
      {"location", 49, var(Geomi::Vector2f(1.0f, 2.0f)), "0000803f 00000040", 8, "1 2"},
      {"size float", 50, var(Geomi::SizeF(2.0f, 0.5f)), "00000040 0000003f", 8, "2 0.5"},
      {"asset", 51, var(QStringLiteral("a/b.png")), "07000000 612f622e 706e6700", 0, "a/b.png"},
      {"size int", 52, var(Geomi::SizeI(5, 6)), "05000000 06000000", 8, "5 6"},
      {"color pma", 48, var(Torvik::ColorPMA(0.25f, 0.5f, 0.0f, 0.5f)), "0000803e 0000003f 00000000 0000003f", 16,
       "rgba_pma(63.75, 127.5, 0, 0.5)"},
    };
  }

  // Starts a new reader at the first byte on each call, so the same bytes can be decoded
  // repeatedly. Exceptions of the deserializer pass through to the caller.
  QVariant read(const Wendrel::VariantDeserializer& deserializer, const QByteArray& wire)
  {
    BundleReaderCore reader(wire);
    return deserializer(reader);
  }

  QByteArray encodeVariant(const TypeRegistry& registry, unsigned int typeId, const QVariant& value)
  {
    // A bundle of its own for each call, so the packet holds this one value and can be compared
    // whole with a golden row.
    BundleCore bundle;
    BundleWriterCore writer(bundle);
    registry.createVariantSerializer(typeId)(writer, value);
    return bundle.packet();
  }

  class ValueWireForm : public ::testing::Test
  {
  protected:
    // GoogleTest builds a new fixture object for each test, so the tests do not share a registry.
    TypeRegistry registry;
  };

  TEST_F(ValueWireForm, GoldenTable)
  {
    for (const GoldenRow& row : goldenRows())
    {
      // Names the row in failure output. The ASSERT checks below end the whole test, so rows after
      // such a failure are not tried; the EXPECT checks let the loop go on.
      SCOPED_TRACE(row.name);
      const QByteArray wire = bytes(row.wire);
      ASSERT_TRUE(registry.createVariantSerializer(row.typeId));
      ASSERT_TRUE(registry.createVariantDeserializer(row.typeId));

      // Encode: the variant writer gives the golden bytes.
      EXPECT_EQ(hex(encodeVariant(registry, row.typeId, row.value)), hex(wire));

      // Decode: the variant reader consumes exactly the value and gives a
      // variant of the value's meta type that encodes to the same bytes.
      BundleReaderCore variantReader(wire);
      const QVariant decoded = registry.createVariantDeserializer(row.typeId)(variantReader);
      // The position has to cover the padding too: after "abc" it is 8, not 7. Otherwise the next
      // value in a bundle would be read from the wrong place.
      EXPECT_EQ(variantReader.pos(), uint32_t(wire.size()));
      EXPECT_EQ(decoded.userType(), row.value.userType());
      // Encoding the decoded variant again stands in for comparing values, so no equality operator
      // is needed for the types in the table.
      EXPECT_EQ(hex(encodeVariant(registry, row.typeId, decoded)), hex(wire));

      // Attribute read and attribute write: an attribute of the id's class
      // takes the value and writes the same bytes back.
      std::unique_ptr<Attrix::Attribute> attribute(registry.createAttribute(row.typeId));
      ASSERT_NE(attribute, nullptr);
      // The deserializer writes into the attribute behind this raw pointer, while the unique_ptr
      // keeps ownership. The attribute must stay alive as long as the deserializer is called.
      const Wendrel::Deserializer deserializer = registry.createDeserializer(row.typeId, attribute.get());
      ASSERT_TRUE(deserializer);
      BundleReaderCore attributeReader(wire);
      deserializer(attributeReader);
      EXPECT_EQ(attributeReader.pos(), uint32_t(wire.size()));
      if (row.text)
      {
        EXPECT_EQ(attribute->asString().toStdString(), row.text);
      }

      unsigned int typeId = 0;
      // Both variables are filled in by `createSerializer`. No row uses id 0 or size 99, so a
      // value left unset shows up in the checks below.
      unsigned int valueSize = 99;
      // Here the id is worked out from the attribute instead of being passed in. This must follow
      // the read above, since the bytes written later are those of the value the attribute took.
      const Wendrel::Serializer serializer = registry.createSerializer(attribute.get(), typeId, valueSize);
      ASSERT_TRUE(serializer);
      // The enumeration id creates a plain integer attribute, announced as 9.
      EXPECT_EQ(typeId, row.typeId == 47 ? 9u : row.typeId);
      EXPECT_EQ(valueSize, row.valueSize);
      // The size announced for the attribute and the registry's own table have to agree with the
      // same column. For id 47 this compares the sizes of ids 9 and 47, which are both 4.
      EXPECT_EQ(registry.valueSizes.at(row.typeId), row.valueSize);
      BundleCore written;
      BundleWriterCore writer(written);
      serializer(writer);
      EXPECT_EQ(hex(written.packet()), hex(wire));
    }
  }

  // Every proper prefix of a golden value is refused with out_of_range, except
  // where only the padding of the last field is missing: then the value reads
  // whole. Nothing crashes.
  TEST_F(ValueWireForm, EveryPrefixFailsCleanly)
  {
    for (const GoldenRow& row : goldenRows())
    {
      SCOPED_TRACE(row.name);
      const QByteArray wire = bytes(row.wire);
      // Starts with the empty prefix and stops one byte short of the full value, which GoldenTable
      // covers.
      for (int size = 0; size < wire.size(); ++size)
      {
        SCOPED_TRACE(size);
        const QByteArray prefix = wire.left(size);
        // A new attribute for each prefix, so nothing from an earlier read can influence this one.
        std::unique_ptr<Attrix::Attribute> attribute(registry.createAttribute(row.typeId));
        const Wendrel::Deserializer deserializer = registry.createDeserializer(row.typeId, attribute.get());
        // Wraps both reading paths in one signature so that they go through the same checks; the
        // variant result is dropped. The lambda refers to `row` and the registry by reference and
        // is used only within this iteration.
        const auto readers = {
          std::function<void(BundleReaderCore&)>(deserializer),
          std::function<void(BundleReaderCore&)>(
            [&](BundleReaderCore& r) { registry.createVariantDeserializer(row.typeId)(r); }),
        };
        for (const auto& read : readers)
        {
          BundleReaderCore reader(prefix);
          // Only out_of_range counts as a refusal. Any other exception leaves the loop and fails
          // the test.
          try
          {
            read(reader);
            // Padding to four bytes is at most three bytes long, so a successful read can lack no
            // more than that. The 3 x 2 grid takes 16 bytes with two of padding, so prefixes of 14
            // and 15 bytes may still read whole.
            EXPECT_GE(size, wire.size() - 3) << "a value read from a short prefix";
            // The position moves by the padded size even when the padding is absent, so it can end
            // beyond the prefix: 8 for the 7-byte prefix of "abc".
            EXPECT_EQ(reader.pos(), uint32_t(wire.size()));
          }
          catch (const std::out_of_range&)
          {
          }
        }
      }
    }
  }

  // Runs `fn` in a child process whose address space is capped at what it uses
  // now plus 256 MiB: a reader that trusts a 4-byte length and allocates
  // gigabytes fails there instead of going unnoticed.
  bool runsWithinMemoryLimit(const std::function<void()>& fn)
  {
    // The child works on a copy of this process's memory, so whatever `fn` refers to is valid
    // there, but its changes are not seen here. Only the exit status comes back.
    const pid_t child = fork();
    if (child == 0)
    {
      // The first number in statm is the total size of the address space in pages. If it cannot be
      // read, this stays 0 and the cap is 256 MiB alone.
      long pages = 0;
      if (FILE* statm = fopen("/proc/self/statm", "r"))
      {
        if (fscanf(statm, "%ld", &pages) != 1)
          pages = 0;
        fclose(statm);
      }
      // With 50000 pages of 4096 bytes the cap is 204800000 + 268435456 = 473235456 bytes, far
      // below a 4 GiB request. It is set in the child, so the parent's own limit does not change.
      const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
      const rlimit cap{limit, limit};
      setrlimit(RLIMIT_AS, &cap);
      try
      {
        fn();
      }
      catch (...)
      {
        // `_exit` ends the child at once, without exit handlers or a second flush of output
        // buffers copied from the parent. Returning instead would let the child run the remaining
        // tests as well.
        _exit(2);
      }
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal has not exited normally, so a crash in `fn` gives false just like
    // an exception does.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Hostile length fields on every variable-size type: each read fails with
  // out_of_range (the grid's short count with its own message) and allocates
  // nothing near the announced size.
  TEST_F(ValueWireForm, HostileLengthFields)
  {
    struct Row
    {
      const char* name;
      unsigned int typeId;
      const char* wire;
    };
    // Several lengths are multiples of the element size, such as fcffffff = 4294967292 for floats
    // and f8ffffff = 4294967288 for points, so a divisibility check alone would not stop them.
    // Rounding ffffffff up to a multiple of 4 in 32 bits would wrap to 0. In the 65536-wide grid,
    // 4294967288 cell bytes make 65535 whole rows.
    const Row rows[] = {
      {"text of 4 GiB", 35, "ffffffff 61626364"},
      {"text of 2 GiB", 35, "00000080 61626364"},
      {"text list of 4 GiB", 36, "ffffffff 01000000 61000000"},
      {"text list whose text is 4 GiB", 36, "08000000 ffffffff 61000000"},
      {"floats of 4 GiB", 40, "fcffffff 0000803f"},
      {"points of 4 GiB", 41, "f8ffffff 0000803f 0000803f"},
      {"ints of 2 GiB", 42, "00000080"},
      {"unsigned ints, 1 GiB", 43, "00000040 01000000"},
      {"texts of 4 GiB", 44, "ffffffff 02000000 c3a90000"},
      {"texts whose text is 4 GiB", 44, "08000000 feffffff 61000000"},
      {"grid of 4 GiB, width 1", 45, "ffffffff 01000000 01020304"},
      {"grid of 65536 x 65535", 45, "fcffffff 00000100 01020304"},
      {"grid without data", 45, "08000000 02000000"},
      {"spline of 4 GiB", 46, "f8ffffff 0000803f 0000803f"},
      {"asset of 4 GiB", 51, "ffffffff 61626364"},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const QByteArray wire = bytes(row.wire);
      std::unique_ptr<Attrix::Attribute> attribute(registry.createAttribute(row.typeId));
      const Wendrel::Deserializer deserializer = registry.createDeserializer(row.typeId, attribute.get());
      const Wendrel::VariantDeserializer variantDeserializer = registry.createVariantDeserializer(row.typeId);
      // Succeeds only if the attribute path and the variant path both refuse the bytes. An
      // exception of another kind, such as bad_alloc, is not caught here and so also counts
      // against the row.
      const auto readBoth = [&] {
        int failures = 0;
        BundleReaderCore attributeReader(wire);
        try
        {
          deserializer(attributeReader);
        }
        catch (const std::out_of_range&)
        {
          ++failures;
        }
        // A new reader, because the failed attribute read may have moved the position of the first
        // one.
        BundleReaderCore variantReader(wire);
        try
        {
          variantDeserializer(variantReader);
        }
        catch (const std::out_of_range&)
        {
          ++failures;
        }
        // Thrown outside both try blocks, so it cannot be counted as a refusal. In the child it
        // turns into exit status 2.
        if (failures != 2)
          throw std::logic_error("a hostile value was accepted");
      };
      // The capped run yields just true or false. The second run, in this process, lets GoogleTest
      // report the exception itself.
      EXPECT_TRUE(runsWithinMemoryLimit(readBoth));
      EXPECT_NO_THROW(readBoth()) << "the same in this process";
    }
  }
}

namespace
{
  // The grid form's own edge cases, through the attribute and the variant.
  TEST(GridWireForm, LengthAndWidthRules)
  {
    const TypeRegistry registry;
    Attrix::AttributeGrid<unsigned char> attribute;
    int changes = 0;
    // Counts change notifications, so the test can require one for a whole read rather than one
    // for each of width, height and cells.
    attribute.addListener([&] { ++changes; });
    const Wendrel::Deserializer deserializer = registry.createDeserializer(45, &attribute);
    ASSERT_TRUE(deserializer);

    // L = 9 with width 2: two whole rows from the first 4 data bytes; the
    // position moves 8 bytes past the width word.
    const QByteArray nine = bytes("09000000 02000000 01020304 05000000 2a000000");
    BundleReaderCore reader(nine);
    deserializer(reader);
    EXPECT_EQ(attribute.grid().width(), 2u);
    EXPECT_EQ(attribute.grid().height(), 2u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(attribute.grid().data()), 4), bytes("01020304"));
    // 4 for the length, 4 for the width and 5 cell bytes rounded up to 8.
    EXPECT_EQ(reader.pos(), 16u);
    EXPECT_EQ(changes, 1);

    // Width 0: an empty grid, its data skipped.
    const QByteArray noWidth = bytes("08000000 00000000 01020304");
    BundleReaderCore skip(noWidth);
    deserializer(skip);
    EXPECT_EQ(attribute.grid().width(), 0u);
    EXPECT_EQ(attribute.grid().height(), 0u);
    // 4 + 4 + 4: the four data bytes are passed over although no cell is kept, so a following
    // value would still be found.
    EXPECT_EQ(skip.pos(), 12u);

    // A count below 4 has its own message; a failed read leaves the grid.
    EXPECT_TRUE(attribute.grid().resize(1, 1));
    // The length includes the 4-byte width word, so 3 cannot even hold the width, although four
    // more bytes do follow.
    const QByteArray three = bytes("03000000 01000000");
    BundleReaderCore shortReader(three);
    EXPECT_EQ(WendrelTest::thrownMessage<std::out_of_range>([&] { deserializer(shortReader); }),
              "AttributeGrid deserialize # not enough data");
    EXPECT_EQ(
      WendrelTest::thrownMessage<std::out_of_range>([&] { read(registry.createVariantDeserializer(45), three); }),
      "AttributeGrid deserialize # not enough data");
    // Announces width 3 and six cells but supplies three. The width can be read before the
    // shortage shows, which makes this the case where a grid could be changed too early.
    const QByteArray truncated = bytes("0a000000 03000000 010203");
    BundleReaderCore truncatedReader(truncated);
    EXPECT_THROW(deserializer(truncatedReader), std::out_of_range);
    // Still the width set by hand, not the 3 from the truncated bytes: the data must be known to
    // be complete before the attribute is touched.
    EXPECT_EQ(attribute.grid().width(), 1u);
  }
}
