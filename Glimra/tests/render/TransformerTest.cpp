// The matrix stack: hook counts per operation, operand orders of the
// multiplying operations, the 2D view and project/unproject.
#include <Glimra/render/Transformer.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace
{
  class CountingTransformer : public Glimra::Transformer
  {
  public:
    int hooks = 0;

  protected:
    void beforeTransformChange() override { ++hooks; }
  };

  Geomi::Matrix4f translation(float x, float y)
  {
    return Geomi::Matrix4f(1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, 0, 0, 0, 0, 1);
  }

  Geomi::Matrix4f scaling(float s) { return Geomi::Matrix4f(s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1); }

  // A new transformer holds one identity matrix.
  TEST(Transformer, StartsWithOneIdentity)
  {
    const Glimra::Transformer t;
    EXPECT_EQ(t.stackSize(), 1u);
    EXPECT_EQ(t.transform(), Geomi::Matrix4f::identity());
  }

  // Each row: an operation on a stack whose top is T (a translation), with
  // the hook count, stack size and new top it must leave. M is a scaling, so
  // T.M and M.T differ and pin the operand order.
  TEST(Transformer, OperationTable)
  {
    const Geomi::Matrix4f T = translation(3, 4);
    const Geomi::Matrix4f M = scaling(2);
    const Geomi::Matrix3f M3(2, 0, 0, 0, 2, 0, 0, 0, 1);
    struct Row
    {
      const char* name;
      std::function<void(Glimra::Transformer&)> op;
      int hooks;
      size_t size;
      Geomi::Matrix4f top;
    };
    const Row rows[] = {
      {"pushTransform()", [](Glimra::Transformer& t) { t.pushTransform(); }, 0, 3, T},
      {"pushTransform(m)", [&](Glimra::Transformer& t) { t.pushTransform(M); }, 1, 3, M},
      {"pushTransform(m3)", [&](Glimra::Transformer& t) { t.pushTransform(M3); }, 1, 3, M},
      {"pushTransformLeftMul", [&](Glimra::Transformer& t) { t.pushTransformLeftMul(M); }, 1, 3, M * T},
      {"pushTransformLeftMul3", [&](Glimra::Transformer& t) { t.pushTransformLeftMul(M3); }, 1, 3, M * T},
      {"pushTransformRightMul", [&](Glimra::Transformer& t) { t.pushTransformRightMul(M); }, 1, 3, T * M},
      {"pushTransformRightMul3", [&](Glimra::Transformer& t) { t.pushTransformRightMul(M3); }, 1, 3, T * M},
      {"popTransform", [](Glimra::Transformer& t) { t.popTransform(); }, 1, 1, Geomi::Matrix4f::identity()},
      {"setTransform", [&](Glimra::Transformer& t) { t.setTransform(M); }, 1, 2, M},
      // The opposite order of the push variant with the same word.
      {"leftMul", [&](Glimra::Transformer& t) { t.leftMul(M); }, 1, 2, T * M},
      {"rightMul", [&](Glimra::Transformer& t) { t.rightMul(M); }, 1, 2, M * T},
      {"resetTransform", [](Glimra::Transformer& t) { t.resetTransform(); }, 1, 1, Geomi::Matrix4f::identity()},
    };
    for (const Row& row : rows)
    {
      CountingTransformer t;
      t.pushTransform(T);
      t.hooks = 0;
      row.op(t);
      EXPECT_EQ(t.hooks, row.hooks) << row.name;
      EXPECT_EQ(t.stackSize(), row.size) << row.name;
      EXPECT_EQ(t.transform(), row.top) << row.name;
    }
  }

  // A push and a pop restore the top and call the hook once, for the pop.
  TEST(Transformer, PushPopRestoresTop)
  {
    CountingTransformer t;
    t.setTransform(translation(1, 2));
    t.hooks = 0;
    t.pushTransform();
    t.leftMul(scaling(3));
    t.hooks = 0;
    t.popTransform();
    EXPECT_EQ(t.hooks, 1);
    EXPECT_EQ(t.transform(), translation(1, 2));
  }

  // Copies take the whole stack; a reset of five matrices leaves one identity.
  TEST(Transformer, CopyAndReset)
  {
    Glimra::Transformer t;
    for (int i = 0; i < 4; ++i)
      t.pushTransform(translation(float(i), 0));
    Glimra::Transformer copy(t);
    EXPECT_EQ(copy.stackSize(), 5u);
    EXPECT_EQ(copy.transform(), translation(3, 0));
    Glimra::Transformer assigned;
    assigned = t;
    assigned = assigned;
    EXPECT_EQ(assigned.stackSize(), 5u);
    t.resetTransform();
    EXPECT_EQ(t.stackSize(), 1u);
    EXPECT_EQ(t.transform(), Geomi::Matrix4f::identity());
    EXPECT_EQ(copy.stackSize(), 5u);
  }

  // The 2D view takes rows and columns 0, 1 and 3; a 3x3 push widens back.
  TEST(Transformer, TwoDimensionalView)
  {
    Glimra::Transformer t;
    t.setTransform(Geomi::Matrix4f(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16));
    EXPECT_EQ(t.transform3(), Geomi::Matrix3f(1, 2, 4, 5, 6, 8, 13, 14, 16));
    const Geomi::Matrix3f a(1, 2, 3, 4, 5, 6, 7, 8, 9);
    EXPECT_EQ(Glimra::Transformer::widen(a), Geomi::Matrix4f(1, 2, 0, 3, 4, 5, 0, 6, 0, 0, 1, 0, 7, 8, 0, 9));
  }

  // Entering a local frame with a translation maps the origin to the old top
  // applied to the offset.
  TEST(Transformer, RightMulTranslationProjectsOrigin)
  {
    Glimra::Transformer t;
    t.setTransform(scaling(2));
    t.pushTransformRightMul(translation(5, -1));
    const Geomi::Vector2f p = t.project(Geomi::Vector2f(0, 0));
    EXPECT_FLOAT_EQ(p.x, 10.0f);
    EXPECT_FLOAT_EQ(p.y, -2.0f);
  }

  // project then unproject gives the point back under random invertible
  // perspective 2D transforms (fixed seed).
  TEST(Transformer, ProjectUnprojectRoundTrip)
  {
    std::mt19937 random(48);
    std::uniform_real_distribution<float> coefficient(-1.0f, 1.0f);
    std::uniform_real_distribution<float> coordinate(-10.0f, 10.0f);
    int checked = 0;
    while (checked < 200)
    {
      Geomi::Matrix3f m(1 + coefficient(random), coefficient(random), 10 * coefficient(random), coefficient(random),
                        1 + coefficient(random), 10 * coefficient(random), 0.05f * coefficient(random),
                        0.05f * coefficient(random), 1.0f);
      const float det = m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) -
                        m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
                        m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
      if (std::abs(det) < 0.1f)
        continue;
      Glimra::Transformer t;
      t.pushTransform(m);
      const Geomi::Vector2f p(coordinate(random), coordinate(random));
      const float w = m(2, 0) * p.x + m(2, 1) * p.y + m(2, 2);
      if (std::abs(w) < 0.2f)
        continue;
      const Geomi::Vector2f back = t.unproject(t.project(p));
      EXPECT_NEAR(back.x, p.x, 1e-3f) << "case " << checked;
      EXPECT_NEAR(back.y, p.y, 1e-3f) << "case " << checked;
      ++checked;
    }
  }

  // A singular 2D view is undone with the unscaled adjugate (no division by
  // a zero determinant): the result is still the adjugate's mapping.
  TEST(Transformer, UnprojectSingularUsesAdjugate)
  {
    Glimra::Transformer t;
    t.pushTransform(Geomi::Matrix3f(1, 2, 0, 2, 4, 0, 0, 0, 1));
    const Geomi::Vector2f p = t.unproject(Geomi::Vector2f(1, 1));
    // adjugate = [4 -2 0; -2 1 0; 0 0 0]: (2, -1, 0), then divided by w = 0.
    EXPECT_TRUE(std::isinf(p.x));
    EXPECT_TRUE(std::isinf(p.y));
  }
}
