/*
 * Checks vectors, sizes, rectangles and matrices against results small enough to work out by hand.
 * EXPECT_EQ on geometry values goes through their own operator==, hence tolerant for
 * floating-point components, whereas on a bare float or double it is exact. Where a calculation
 * rounds, the tests turn to EXPECT_NEAR on single components. The matrix tests rely on shared
 * conventions: rows give output coordinates, elements are stored row by row and a default matrix
 * is the identity.
 */
#include <Geomi/Matrix2T.hpp>
#include <Geomi/Matrix3T.hpp>
#include <Geomi/Matrix4T.hpp>
#include <Geomi/RectT.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

using namespace Geomi;

// Float components compare within 2^-23, double within 2^-52, int exactly.
TEST(Geometry, EqualityTolerance)
{
  // The float tolerance is about 1.2e-7, so a difference of 1e-8 passes and 1e-6 does not.
  EXPECT_EQ(Vector2f(0, 1), Vector2f(1e-8f, 1));
  EXPECT_NE(Vector2f(0, 1), Vector2f(1e-6f, 1));
  // The bound itself still counts as equal, while twice the bound does not.
  EXPECT_EQ(Vector3f(0, 0, 0), Vector3f(0, 0, 0x1p-23f));
  EXPECT_NE(Vector3f(0, 0, 0), Vector3f(0, 0, 0x1p-22f));
  EXPECT_EQ(Vector4d(0, 0, 0, 0), Vector4d(0, 0, 0, 1e-17));
  EXPECT_NE(Vector4d(0, 0, 0, 0), Vector4d(0, 0, 0, 1e-15));
  EXPECT_NE(Vector2i(1, 2), Vector2i(1, 3));
  EXPECT_EQ(SizeF(2, 3), SizeF(2, 3 + 1e-8f));
  EXPECT_EQ(Rectf(0, 0, 1e-8f, 1), Rectf(0, 0, 0, 1));
  EXPECT_NE(Rectf(0, 0, 1e-6f, 1), Rectf(0, 0, 0, 1));

  Matrix3f a;
  Matrix3f b;
  b(2, 1) = 1e-8f;
  EXPECT_EQ(a, b);
  b(2, 1) = 1e-6f;
  EXPECT_NE(a, b);

  // Both range comparisons are false for NaN, so a vector holding one differs even from an
  // identical vector.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(Vector2f(nan, 0), Vector2f(nan, 0));
}

TEST(Geometry, VectorArithmetic)
{
  EXPECT_EQ(Vector2f(1, 2) + Vector2f(3, 4), Vector2f(4, 6));
  EXPECT_EQ(Vector2f(1, 2) - Vector2f(3, 5), Vector2f(-2, -3));
  EXPECT_EQ(2.0f * Vector2f(1, 2), Vector2f(2, 4));
  EXPECT_EQ(Vector2f(1, 2) * Vector2f(3, 4), Vector2f(3, 8));
  EXPECT_EQ(Vector2i(7, 9) / 2, Vector2i(3, 4));
  EXPECT_EQ(-Vector3i(1, -2, 3), Vector3i(-1, 2, -3));
  EXPECT_EQ(Vector2f(1, 2).dot(Vector2f(3, 4)), 11.0f);
  EXPECT_EQ(cross(Vector2f(1, 0), Vector2f(0, 1)), 1.0f);
  EXPECT_EQ(Vector3f(1, 0, 0).cross(Vector3f(0, 1, 0)), Vector3f(0, 0, 1));
  EXPECT_EQ(dot(Vector4f(1, 2, 3, 4), Vector4f(1, 1, 1, 1)), 10.0f);
  // The square root is taken in double for int components, so the expected value is a double.
  EXPECT_EQ(Vector2i(3, 4).length(), 5.0);
  EXPECT_EQ(Vector2f(Vector2i(3, -4)), Vector2f(3, -4));
  EXPECT_EQ(Vector4d(1, 1, 1, 1).length(), 2.0);
}

// Normalising scales to the given length; a zero vector stays unchanged.
TEST(Geometry, NormalizeToLength)
{
  EXPECT_EQ(Vector2f(3, 4).normalized(10), Vector2f(6, 8));
  EXPECT_EQ(Vector2f(0, 0).normalized(10), Vector2f(0, 0));
  Vector3d v(0, 0, -2);
  v.normalize();
  EXPECT_EQ(v, Vector3d(0, 0, -1));
  EXPECT_EQ(Vector3f(0, 0, 0).normalized(), Vector3f(0, 0, 0));
  // The length of (1, 2, 3, 4) is sqrt(30), which float cannot hold exactly, so the rescaled
  // length is compared with a margin.
  EXPECT_NEAR(Vector4f(1, 2, 3, 4).normalized(3).length(), 3.0f, 1e-6);
}

TEST(Geometry, RectangleEmptinessAndHelpers)
{
  EXPECT_TRUE(Rectf().isEmpty());
  EXPECT_TRUE(Recti().isEmpty());
  // A default rectangle is empty because high lies below low, whereas equal corners still enclose
  // one point.
  EXPECT_EQ(Recti().low, Vector2i(0, 0));
  EXPECT_EQ(Recti().high, Vector2i(-1, -1));
  EXPECT_FALSE(Recti(0, 0, 0, 0).isEmpty());
  // Arguments are low x, low y, high x, high y. One reversed axis is enough for emptiness: here y,
  // in the next line x.
  EXPECT_TRUE(Rectf(0, 1, 5, 0.5f).isEmpty());
  EXPECT_TRUE(Rectf(1, 0, 0.5f, 5).isEmpty());

  const Rectf r(1, 2, 5, 8);
  EXPECT_EQ(r.width(), 4.0f);
  EXPECT_EQ(r.height(), 6.0f);
  EXPECT_EQ(r.size(), SizeF(4, 6));
  EXPECT_EQ(r.center(), Vector2f(3, 5));
  // Both the low and the high edges belong to the rectangle.
  EXPECT_TRUE(r.contains(Vector2f(1, 2)));
  EXPECT_TRUE(r.contains(Vector2f(5, 8)));
  EXPECT_FALSE(r.contains(Vector2f(5.5f, 8)));
  EXPECT_TRUE(r.contains(Rectf(2, 3, 4, 4)));
  EXPECT_FALSE(r.contains(Rectf(2, 3, 6, 4)));
  EXPECT_FALSE(r.contains(Rectf()));

  EXPECT_EQ(r.intersection(Rectf(4, 0, 10, 3)), Rectf(4, 2, 5, 3));
  EXPECT_TRUE(r.intersection(Rectf(6, 0, 10, 3)).isEmpty());
  EXPECT_TRUE(r.intersects(Rectf(5, 8, 9, 9))); // one shared corner
  EXPECT_FALSE(r.intersects(Rectf(6, 0, 10, 3)));
  EXPECT_EQ(r.united(Rectf(-1, 3, 2, 10)), Rectf(-1, 2, 5, 10));
  // An empty operand must leave the other rectangle as it is and not stretch it with its own
  // corners.
  EXPECT_EQ(r.united(Rectf()), r);
  EXPECT_EQ(Rectf().united(r), r);
  EXPECT_EQ(r.translated(Vector2f(1, -1)), Rectf(2, 1, 6, 7));

  Recti grow;
  // The first point replaces the empty range; were (0, 0) kept as low, the result would be (0, 0,
  // 3, 4).
  grow.expand(Vector2i(3, 4));
  EXPECT_EQ(grow, Recti(3, 4, 3, 4));
  grow.expand(Vector2i(-1, 6));
  EXPECT_EQ(grow, Recti(-1, 4, 3, 6));
}

TEST(Geometry, ProjectiveAndAffineMapping)
{
  const Matrix3f identity;
  EXPECT_EQ(identity, Matrix3f::identity());
  EXPECT_EQ(identity.mapProjective(Vector2f(0, 0)), Vector2f(0, 0));
  EXPECT_EQ(identity.mapProjective(Vector2f(3, -7)), Vector2f(3, -7));

  const Matrix3f halve(1, 0, 0, 0, 1, 0, 0, 0, 2);
  // The third coordinate becomes 2, so the projective mapping divides (4, 6) by 2; the affine
  // mapping ignores the last row and keeps (4, 6).
  EXPECT_EQ(halve.mapProjective(Vector2f(4, 6)), Vector2f(2, 3));
  EXPECT_EQ(halve.mapAffine(Vector2f(4, 6)), Vector2f(4, 6));

  // Rows give output coordinates: m02 and m12 translate.
  const Matrix3f shift(1, 0, 10, 0, 1, 20, 0, 0, 1);
  EXPECT_EQ(shift.mapAffine(Vector2f(1, 2)), Vector2f(11, 22));
  EXPECT_EQ(shift * Vector3f(1, 2, 1), Vector3f(11, 22, 1));

  const Matrix4f shift4(1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 2);
  EXPECT_EQ(shift4.mapAffine(Vector3f(1, 1, 1)), Vector3f(2, 3, 4));
  EXPECT_EQ(shift4.mapProjective(Vector3f(1, 1, 1)), Vector3f(1, 1.5f, 2));
  EXPECT_EQ(Matrix2f(0, -1, 1, 0) * Vector2f(1, 0), Vector2f(0, 1));
}

// A point mapped by A * B is mapped by B first, then by A.
TEST(Geometry, ProductOrderAndTranspose)
{
  const Matrix3d shift(1, 0, 5, 0, 1, 0, 0, 0, 1);
  const Matrix3d scale(2, 0, 0, 0, 3, 0, 0, 0, 1);
  const Vector2d p(1, 1);
  EXPECT_EQ((shift * scale).mapAffine(p), shift.mapAffine(scale.mapAffine(p)));
  // Scaling first gives (2, 3), then the shift adds 5 to x; in the other order x is (1 + 5) * 2 =
  // 12.
  EXPECT_EQ((shift * scale).mapAffine(p), Vector2d(7, 3));
  EXPECT_EQ((scale * shift).mapAffine(p), Vector2d(12, 3));

  const Matrix3f m(1, 2, 3, 4, 5, 6, 7, 8, 9);
  EXPECT_EQ(m.transposed(), Matrix3f(1, 4, 7, 2, 5, 8, 3, 6, 9));
  EXPECT_EQ(m.transposed().transposed(), m);
  Matrix4f m4;
  m4(0, 3) = 7;
  EXPECT_EQ(m4.transposed()(3, 0), 7.0f);
  EXPECT_EQ(Matrix2f(1, 2, 3, 4).transposed(), Matrix2f(1, 3, 2, 4));
  EXPECT_EQ(Matrix2f(1, 2, 3, 4) * Matrix2f(), Matrix2f(1, 2, 3, 4));
  EXPECT_EQ(Matrix2f(1, 2, 3, 4) * Matrix2f(0, 1, 1, 0), Matrix2f(2, 1, 4, 3));
}

TEST(Geometry, InverseWithTolerance)
{
  // Determinant 1e-9 fails with the tolerance 1e-8 and gives the adjugate.
  const Matrix3d tiny(1e-9, 0, 0, 0, 1, 0, 0, 0, 1);
  // Starts as true so that the failing call must write the flag.
  bool ok = true;
  const Matrix3d adj = tiny.inverse(&ok, 1e-8);
  EXPECT_FALSE(ok);
  EXPECT_EQ(adj, tiny.adjugate());
  // The adjugate of a diagonal matrix holds the products of the other two diagonal entries: 1 * 1,
  // then 1e-9 * 1 twice.
  EXPECT_EQ(adj, Matrix3d(1, 0, 0, 0, 1e-9, 0, 0, 0, 1e-9));
  // The same matrix is invertible with a smaller tolerance.
  tiny.inverse(&ok, 1e-10);
  EXPECT_TRUE(ok);

  const Matrix3d m(2, 1, 0, 0, 1, 3, 1, 0, 1);
  // Expanding along the first row: 2 * (1 * 1 - 3 * 0) - 1 * (0 * 1 - 3 * 1) = 5.
  EXPECT_DOUBLE_EQ(m.determinant(), 5.0);
  const Matrix3d inv = m.inverse(&ok, 1e-8);
  EXPECT_TRUE(ok);
  const Matrix3d product = m * inv;
  for (int i = 0; i < 9; ++i)
    EXPECT_NEAR(product.m[i], Matrix3d().m[i], 1e-12) << i;

  // The second row is twice the first, so the determinant is 0.
  const Matrix3f singular(1, 2, 3, 2, 4, 6, 0, 0, 1);
  singular.inverse(&ok);
  EXPECT_FALSE(ok);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN determinant has to count as failure too, although it compares neither below nor above a
  // tolerance.
  Matrix3f(nan, 0, 0, 0, 1, 0, 0, 0, 1).inverse(&ok);
  EXPECT_FALSE(ok);

  const Matrix2d m2(4, 7, 2, 6);
  const Matrix2d inv2 = m2.inverse(&ok);
  EXPECT_TRUE(ok);
  // The determinant is 4 * 6 - 7 * 2 = 10, which divides the adjugate (6, -7, -2, 4).
  EXPECT_EQ(inv2, Matrix2d(0.6, -0.7, -0.2, 0.4));
  const Matrix2d product2 = m2 * inv2;
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(product2.m[i], Matrix2d().m[i], 1e-12) << i;
  Matrix2d(1e-9, 0, 0, 1).inverse(&ok, 1e-8);
  EXPECT_FALSE(ok);

  const Matrix4d m4(2, 0, 0, 1, 0, 3, 0, 0, 1, 0, 1, 0, 0, 0, 0, 4);
  EXPECT_DOUBLE_EQ(m4.determinant(), 24.0);
  const Matrix4d inv4 = m4.inverse(&ok);
  EXPECT_TRUE(ok);
  const Matrix4d product4 = m4 * inv4;
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR(product4.m[i], Matrix4d().m[i], 1e-12) << i;
  Matrix4d(1e-9, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1).inverse(&ok, 1e-8);
  EXPECT_FALSE(ok);
}

// The memory image of each value is its components in order.
TEST(Geometry, MemoryLayout)
{
  const float f4[4] = {1, 2, 3, 4};
  Rectf rect;
  std::memcpy(&rect, f4, sizeof(rect));
  EXPECT_EQ(rect, Rectf(1, 2, 3, 4));
  Vector4f v4;
  std::memcpy(&v4, f4, sizeof(v4));
  EXPECT_EQ(v4, Vector4f(1, 2, 3, 4));
  SizeF size;
  std::memcpy(&size, f4, sizeof(size));
  EXPECT_EQ(size, SizeF(1, 2));

  const int i3[3] = {-1, 5, 9};
  Vector3i v3;
  std::memcpy(&v3, i3, sizeof(v3));
  EXPECT_EQ(v3, Vector3i(-1, 5, 9));

  const Matrix3f m(0, 1, 2, 3, 4, 5, 6, 7, 8);
  float raw[9];
  static_assert(sizeof(raw) == sizeof(m));
  std::memcpy(raw, &m, sizeof(raw));
  // Each element was set to its own row-major index, so a column-major layout would fail here.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(raw[r * 3 + c], float(r * 3 + c));
  EXPECT_EQ(m(1, 2), 5.0f);
  EXPECT_EQ(sizeof(Matrix4d), 16 * sizeof(double));
  EXPECT_EQ(sizeof(Vector2d), 2 * sizeof(double));
}

// The projection matrix takes the unit square's corners onto the four given
// points, in order.
TEST(Geometry, Matrix3ProjectionOfTheUnitSquare)
{
  // The quads are the unit square itself, an axis-aligned rectangle and a quadrilateral without
  // parallel sides, which needs a true perspective row.
  const std::array<Vector2f, 4> quads[] = {
    {Vector2f(0, 0), Vector2f(1, 0), Vector2f(1, 1), Vector2f(0, 1)},
    {Vector2f(10, 20), Vector2f(110, 20), Vector2f(110, 70), Vector2f(10, 70)},
    {Vector2f(3, 1), Vector2f(9, 2), Vector2f(8, 7), Vector2f(1, 5)},
  };
  const Vector2f unit[4] = {Vector2f(0, 0), Vector2f(1, 0), Vector2f(1, 1), Vector2f(0, 1)};
  for (const auto& quad : quads)
  {
    const Matrix3f m = Matrix3f::makeProjectionMatrix(quad);
    for (int i = 0; i < 4; ++i)
    {
      const Vector2f q = m.mapProjective(unit[i]);
      EXPECT_NEAR(q.x, quad[i].x, 1e-4f) << i;
      EXPECT_NEAR(q.y, quad[i].y, 1e-4f) << i;
    }
  }
  // A rectangle gives the plain affine matrix.
  const Matrix3f rect = Matrix3f::makeProjectionMatrix(quads[1]);
  // Width 100 and height 50 scale the unit square, and the corner (10, 20) becomes the
  // translation.
  EXPECT_EQ(rect, Matrix3f(100, 0, 10, 0, 50, 20, 0, 0, 1));
}

TEST(Geometry, Matrix3MapCorrespondingPoints)
{
  struct Case
  {
    std::array<Vector2f, 4> from;
    std::array<Vector2f, 4> to;
    bool ok;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The first case is a quarter turn between a 1920 by 1080 area and its neighbour: x becomes 3840
  // - y * 1920 / 1080 and y becomes x * 1080 / 1920.
  const Case cases[] = {
    {{Vector2f(0, 0), Vector2f(0, 1080), Vector2f(1920, 1080), Vector2f(1920, 0)},
     {Vector2f(3840, 0), Vector2f(1920, 0), Vector2f(1920, 1080), Vector2f(3840, 1080)},
     true},
    {{Vector2f(3, 1), Vector2f(9, 2), Vector2f(8, 7), Vector2f(1, 5)},
     {Vector2f(0, 0), Vector2f(1, 0), Vector2f(1, 1), Vector2f(0, 1)},
     true},
    // A square of no size, a line and a NaN corner span no area.
    {{Vector2f(5, 5), Vector2f(5, 5), Vector2f(5, 5), Vector2f(5, 5)},
     {Vector2f(0, 0), Vector2f(1, 0), Vector2f(1, 1), Vector2f(0, 1)},
     false},
    {{Vector2f(0, 0), Vector2f(1, 0), Vector2f(2, 0), Vector2f(3, 0)},
     {Vector2f(0, 0), Vector2f(1, 0), Vector2f(1, 1), Vector2f(0, 1)},
     false},
    {{Vector2f(nan, 0), Vector2f(1, 0), Vector2f(1, 1), Vector2f(0, 1)},
     {Vector2f(0, 0), Vector2f(1, 0), Vector2f(1, 1), Vector2f(0, 1)},
     false},
  };
  for (const Case& c : cases)
  {
    // Starts as the opposite of the expected value, so a call that leaves the flag unwritten
    // fails.
    bool ok = !c.ok;
    const Matrix3f m = Matrix3f::mapCorrespondingPoints(c.from, c.to, &ok);
    EXPECT_EQ(ok, c.ok) << c.from[0].x;
    if (!c.ok)
      continue;
    for (int i = 0; i < 4; ++i)
    {
      const Vector2f q = m.mapProjective(c.from[i]);
      // Coordinates reach 3840, where neighbouring floats are about 2.4e-4 apart, hence a wider
      // margin than for the small quads.
      EXPECT_NEAR(q.x, c.to[i].x, 1e-2f) << i;
      EXPECT_NEAR(q.y, c.to[i].y, 1e-2f) << i;
    }
  }
  // Without ok the matrix is still made.
  const Matrix3f m = Matrix3f::mapCorrespondingPoints(cases[0].from, cases[0].to);
  EXPECT_NEAR(m.mapProjective(Vector2f(0, 0)).x, 3840.0f, 1e-2f);
}
