// Tests of the byte grid and its attribute: sizes checked in 64 bits, storage
// kept while large enough, copies, and the archive side that refuses reading.

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/AttributeGrid.hpp>
#include <Attrix/Node.hpp>
#include <Attrix/XMLArchive.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

using Attrix::MemGrid8u;

TEST(GridTest, ResizeKeepsLargeEnoughStorageAndRoundsToFourBytes)
{
  MemGrid8u grid;
  EXPECT_EQ(grid.data(), nullptr);
  EXPECT_EQ(grid.width(), 0u);
  EXPECT_EQ(grid.height(), 0u);

  ASSERT_TRUE(grid.resize(3, 2));
  EXPECT_EQ(grid.capacity(), 8u) << "6 bytes rounded up to a multiple of 4";
  EXPECT_EQ(reinterpret_cast<uintptr_t>(grid.data()) % MemGrid8u::alignment, 0u);
  for (int i = 0; i < 6; ++i)
    grid.data()[i] = static_cast<unsigned char>(i + 1);
  EXPECT_EQ(grid.at(2, 1), 6);

  unsigned char* storage = grid.data();
  ASSERT_TRUE(grid.resize(2, 3));
  EXPECT_EQ(grid.data(), storage) << "same size in bytes: storage and bytes kept";
  EXPECT_EQ(grid.at(1, 2), 6);
  ASSERT_TRUE(grid.resize(1, 1));
  EXPECT_EQ(grid.data(), storage);
  ASSERT_TRUE(grid.resize(5, 5));
  EXPECT_EQ(grid.capacity(), 28u);
  EXPECT_EQ(grid.width(), 5u);
  EXPECT_EQ(grid.height(), 5u);
}

// Width times height is computed in 64 bits: sizes whose 32-bit product would
// wrap to something small, and sizes beyond the limit, are refused unchanged.
TEST(GridTest, OversizedGridsAreRefused)
{
  TestSupport::LogCapture log;
  MemGrid8u grid;
  ASSERT_TRUE(grid.resize(4, 4));
  struct Row
  {
    uint32_t width;
    uint32_t height;
  };
  const Row rows[] = {{65536, 65536}, {0x80000000u, 2}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {(1u << 30) + 1, 1}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(testing::Message() << row.width << " x " << row.height);
    EXPECT_FALSE(MemGrid8u::fits(row.width, row.height));
    EXPECT_FALSE(grid.resize(row.width, row.height));
    EXPECT_EQ(grid.width(), 4u);
    EXPECT_EQ(grid.height(), 4u);
  }
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR).size(), 4);
  EXPECT_TRUE(MemGrid8u::fits(1u << 15, 1u << 15));
  EXPECT_TRUE(grid.resize(0, 0xFFFFFFFFu)) << "an empty grid needs no bytes";
}

TEST(GridTest, CopiesAndMovesOwnTheirBytes)
{
  MemGrid8u grid;
  ASSERT_TRUE(grid.resize(3, 1));
  std::memcpy(grid.data(), "abc", 3);
  MemGrid8u copy(grid);
  EXPECT_NE(copy.data(), grid.data());
  EXPECT_EQ(copy, grid);
  copy.at(0, 0) = 'x';
  EXPECT_EQ(grid.at(0, 0), 'a');
  EXPECT_FALSE(copy == grid);

  MemGrid8u moved(std::move(copy));
  EXPECT_EQ(moved.at(0, 0), 'x');
  EXPECT_EQ(copy.data(), nullptr);
  EXPECT_EQ(copy.width(), 0u);
  copy = moved;
  EXPECT_EQ(copy, moved);
}

// The attribute has no layers and no archive form: it writes nothing and
// refuses to read.
TEST(GridTest, AttributeTypeArchiveAndNotification)
{
  Attrix::Node node(nullptr, "root");
  Attrix::AttributeGrid<unsigned char> grid(&node, "mask");
  EXPECT_EQ(grid.type(), QByteArray("grid:unsigned char"));
  int changes = 0;
  grid.addListener([&changes] { ++changes; });
  ASSERT_TRUE(grid.grid().resize(2, 2));
  grid.emitChange();
  EXPECT_EQ(changes, 1);

  Attrix::XMLArchive archive;
  EXPECT_TRUE(grid.serialize(archive).isNull());
  Attrix::ArchiveElement element = archive.createElement(QStringLiteral("mask"));
  element.set(QStringLiteral("1 2 3 4"));
  EXPECT_FALSE(grid.deserialize(element));
  EXPECT_EQ(grid.grid().width(), 2u);
}
