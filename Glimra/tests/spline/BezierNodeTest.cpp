/*
 * Pins a spline node's memory layout, binary form and text form to one shared sample, so a
 * reordered field or changed number format fails at compile time or in a test.
 */
#include <Glimra/BezierNode.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <sstream>

// Three vectors of three 4-byte floats make 36 bytes with no padding, so the whole-object memcmp
// below compares only real data.
static_assert(sizeof(Glimra::BezierNode) == 36);
static_assert(offsetof(Glimra::BezierNode, controlIn) == 0);
static_assert(offsetof(Glimra::BezierNode, point) == 12);
static_assert(offsetof(Glimra::BezierNode, controlOut) == 24);
static_assert(std::is_trivially_copyable_v<Glimra::BezierNode>);

namespace
{
  // Each component is exactly representable in binary, so the round trips can be compared with
  // strict equality.
  const Glimra::BezierNode goldenNode(Geomi::Vector3f(1, 2, 3), Geomi::Vector3f(-1, 0.5f, 0),
                                      Geomi::Vector3f(0.25f, -2, 4));
  const char goldenNodeHex[] = "0000803f0000004000004040000080bf0000003f000000000000803e000000c000008040";
} // namespace

// The node's 36 bytes are its nine floats in wire order, little-endian, and
// the same as its memory image.
TEST(BezierNode, GoldenBytes)
{
  const QByteArray bytes = goldenNode.toBytes();
  EXPECT_EQ(bytes.toHex().toStdString(), goldenNodeHex);
  // Must stop the test on a mismatch, since the memcmp reads 36 bytes from this buffer.
  ASSERT_EQ(bytes.size(), Glimra::BezierNode::wireSize);
  EXPECT_EQ(std::memcmp(bytes.constData(), &goldenNode, sizeof goldenNode), 0);

  Glimra::BezierNode read;
  ASSERT_TRUE(read.fromBytes(QByteArray::fromHex(goldenNodeHex)));
  EXPECT_EQ(read, goldenNode);
  EXPECT_EQ(read.controlIn.x, 1.0f);
  EXPECT_EQ(read.point.y, 0.5f);
  EXPECT_EQ(read.controlOut.z, 4.0f);
  // One byte short of a node: the read must report failure and keep the earlier value.
  EXPECT_FALSE(read.fromBytes(bytes.left(35)));
  EXPECT_EQ(read, goldenNode);
}

// The text form is the nine numbers in wire order.
TEST(BezierNode, TextForm)
{
  std::ostringstream out;
  Attrix::ValueTextTraits<Glimra::BezierNode>::write(out, goldenNode);
  EXPECT_EQ(out.str(), "1 2 3 -1 0.5 0 0.25 -2 4");
  std::istringstream in(out.str());
  Glimra::BezierNode read;
  ASSERT_TRUE(Attrix::ValueTextTraits<Glimra::BezierNode>::read(in, read));
  EXPECT_EQ(read, goldenNode);
}
