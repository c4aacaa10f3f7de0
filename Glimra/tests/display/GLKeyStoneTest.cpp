/*
 * Checks how GLKeyStone turns four movable corners of the unit square into a projective matrix.
 * Corners are indexed 0 to 3 from (0, 0) through (1, 0) and (1, 1) to (0, 1). setVertex changes a
 * corner only, so calculateMatrix has to follow before the matrix is read, while moveVertex
 * updates both.
 */
#include <Glimra/display/GLKeyStone.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Attrix/XMLArchive.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace
{
  // Uses x and y as they are, so it relies on projectCorrected having divided by w already.
  Geomi::Vector2T<float> keystoneMapped(const Glimra::GLKeyStone& k, float u, float v)
  {
    const Geomi::Vector4T<float> p = Glimra::GLKeyStone::projectCorrected(k.matrix(), Geomi::Vector2T<float>(u, v));
    return Geomi::Vector2T<float>(p.x, p.y);
  }

  void expectIdentity(const Geomi::Matrix4T<float>& m)
  {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        EXPECT_FLOAT_EQ(m(r, c), r == c ? 1.0f : 0.0f) << r << "," << c;
  }
} // namespace

TEST(GLKeyStone, StartsAsTheIdentity)
{
  Glimra::GLKeyStone k(nullptr, "keystone");
  expectIdentity(k.matrix());
  EXPECT_EQ(k.estimateRotation(), 0);
  EXPECT_EQ(k.rotations(), 0);
  const Geomi::Vector4T<float> p = k.project(Geomi::Vector2T<float>(0.3f, 0.7f));
  EXPECT_FLOAT_EQ(p.x, 0.3f);
  EXPECT_FLOAT_EQ(p.y, 0.7f);
  EXPECT_FLOAT_EQ(p.z, 0.5f);
  EXPECT_FLOAT_EQ(p.w, 1.0f);
}

TEST(GLKeyStone, TrapezoidNarrowerAtTheTop)
{
  Glimra::GLKeyStone k(nullptr, "keystone");
  k.setVertex(0, 0, 0);
  k.setVertex(1, 1, 0);
  k.setVertex(2, 0.9f, 1);
  k.setVertex(3, 0.1f, 1);
  k.calculateMatrix();
  struct Row
  {
    float u, v, x, y;
  };
  // The centre maps to where the diagonals of the trapezoid cross, not to half its height: the
  // line from (0, 0) to (0.9, 1) reaches x = 0.5 at y = 0.5 / 0.9 = 5/9. An affine or bilinear
  // mapping would miss this row.
  const Row rows[] = {{0.5f, 1, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 5.0f / 9.0f}, {0, 1, 0.1f, 1}, {0, 0, 0, 0}, {1, 0, 1, 0},
                      {1, 1, 0.9f, 1}};
  for (const Row& row : rows)
  {
    const Geomi::Vector2T<float> m = keystoneMapped(k, row.u, row.v);
    EXPECT_NEAR(m.x, row.x, 1e-6) << row.u << "," << row.v;
    EXPECT_NEAR(m.y, row.y, 1e-6) << row.u << "," << row.v;
  }
}

TEST(GLKeyStone, MoveSelectAndRotate)
{
  Glimra::GLKeyStone k(nullptr, "keystone");
  // The point is closest to corner 1 at (1, 0), which gets selected and moved in one call.
  EXPECT_TRUE(k.moveVertex(Geomi::Vector2T<float>(0.95f, 0.05f)));
  EXPECT_EQ(k.selected(), 1);
  EXPECT_FLOAT_EQ(k.vertex(1).x, 0.95f);
  EXPECT_NEAR(keystoneMapped(k, 1, 0).x, 0.95f, 1e-6);

  Glimra::GLKeyStone s(nullptr, "keystone");
  s.selectVertex(Geomi::Vector2T<float>(1, 1));
  EXPECT_EQ(s.selected(), 2);
  // The centre is equally far from all four corners. The move is refused, no corner changes, and
  // the earlier selection of corner 2 falls back to 0.
  EXPECT_FALSE(s.moveVertex(Geomi::Vector2T<float>(0.5f, 0.5f)));
  EXPECT_EQ(s.selected(), 0);
  EXPECT_FLOAT_EQ(s.vertex(0).x, 0.0f);
  EXPECT_FLOAT_EQ(s.vertex(0).y, 0.0f);
  s.selectNextVertex();
  EXPECT_EQ(s.selected(), 1);
  // From corner 1 the three steps visit 2 and 3 and wrap round to 0.
  for (int i = 0; i < 3; ++i)
    s.selectNextVertex();
  EXPECT_EQ(s.selected(), 0);

  Glimra::GLKeyStone r(nullptr, "keystone");
  r.rotateVertices();
  // Each index takes over the corner of the next one, and index 3 takes that of index 0.
  const Geomi::Vector2T<float> expected[4] = {{1, 0}, {1, 1}, {0, 1}, {0, 0}};
  for (int i = 0; i < 4; ++i)
  {
    EXPECT_FLOAT_EQ(r.vertex(i).x, expected[i].x) << i;
    EXPECT_FLOAT_EQ(r.vertex(i).y, expected[i].y) << i;
  }
  // The two values differ after a single turn: rotations counts it as 1, estimateRotation answers
  // 3.
  EXPECT_EQ(r.rotations(), 1);
  EXPECT_EQ(r.estimateRotation(), 3);
}

TEST(GLKeyStone, SetVertexLeavesTheMatrixUntilRecomputed)
{
  Glimra::GLKeyStone k(nullptr, "keystone");
  k.setVertex(2, 0.8f, 0.8f);
  expectIdentity(k.matrix());
  k.calculateMatrix();
  const Geomi::Vector2T<float> m = keystoneMapped(k, 1, 1);
  EXPECT_NEAR(m.x, 0.8f, 1e-6);
  EXPECT_NEAR(m.y, 0.8f, 1e-6);
}

// Corners v2, v3 and v4 on one line have no projective map: the matrix
// stays finite (the identity) and a warning says why.
TEST(GLKeyStone, CornersOnOneLineKeepTheIdentity)
{
  // Has to exist before calculateMatrix runs, or the warning is not captured.
  TestSupport::LogCapture log;
  Glimra::GLKeyStone k(nullptr, "keystone");
  k.setVertex(0, 0, 0);
  k.setVertex(1, 1, 0);
  k.setVertex(2, 0.5f, 0.5f);
  k.setVertex(3, 0, 1);
  k.calculateMatrix();
  expectIdentity(k.matrix());
  EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, "GLKeyStone::calculateMatrix # "))
    << log.texts().join('\n').toStdString();
}

TEST(GLKeyStone, CornersSurviveAnArchive)
{
  Glimra::GLKeyStone k(nullptr, "keystone");
  k.setVertex(2, 0.8f, 0.9f);
  // The turn moves the changed corner from index 2 to index 1, which is where it is looked for
  // after loading.
  k.rotateVertices();
  QByteArray xml;
  ASSERT_TRUE(k.saveToMemoryXML(xml));
  Glimra::GLKeyStone back(nullptr, "keystone");
  ASSERT_TRUE(back.loadFromMemoryXML(xml)) << xml.toStdString();
  EXPECT_EQ(back.rotations(), 1);
  EXPECT_FLOAT_EQ(back.vertex(1).x, 0.8f);
  EXPECT_FLOAT_EQ(back.vertex(1).y, 0.9f);
  // The loaded object must have the same matrix without a call to calculateMatrix.
  for (int i = 0; i < 16; ++i)
    EXPECT_FLOAT_EQ(back.matrix().m[i], k.matrix().m[i]) << i;
}
