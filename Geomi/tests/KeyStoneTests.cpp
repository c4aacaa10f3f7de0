#include <Geomi/KeyStone.hpp>
#include <Geomi/LensCorrection.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace Geomi;

namespace
{
  void expectNear(const Vector2f& a, const Vector2f& b, float eps)
  {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
  }

  /// A keystone with an identity lens and no centre shift.
  KeyStone plainKeyStone(const Vector2f (&corners)[4], int camW, int camH, int dpyW, int dpyH, int dpyX = 0,
                         int dpyY = 0)
  {
    KeyStone k;
    k.setLensParam(1, 0.0f);
    k.setUseCenterShift(false);
    k.setVertices(corners, camW, camH, dpyW, dpyH, dpyX, dpyY);
    return k;
  }
}

TEST(KeyStone, Defaults)
{
  const KeyStone k;
  EXPECT_EQ(k.original(0), Vector2f(0, 0));
  EXPECT_EQ(k.original(1), Vector2f(639, 0));
  EXPECT_EQ(k.original(2), Vector2f(639, 479));
  EXPECT_EQ(k.original(3), Vector2f(0, 479));
  EXPECT_EQ(k.lensCorrection().center(), Vector2f(319.5f, 239.5f));
  EXPECT_EQ(k.lensCorrection().params(), Vector4f(0, 0.1f, 0, 0.9f));
  EXPECT_EQ(k.generation(), 3);
  EXPECT_EQ(k.outputBounds(), Rectf(0, 0, 1920, 1080));
  EXPECT_EQ(k.displayCenter(), Vector2f(960, 540));
  EXPECT_EQ(k.limits().size(), 480u);
  EXPECT_EQ(k.centerShift(), Vector3f(0, 0, 10));
}

// The four marked corners of a known projective mapping recover it: points
// inside the quadrilateral map back to their unit-square and display
// coordinates.
TEST(KeyStone, CalibrationRecoversKnownMapping)
{
  const Matrix3f known(420, -40, 100, -20, 340, 80, 0.1f, 0.05f, 1);
  Vector2f corners[4];
  const Vector2f unit[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int i = 0; i < 4; ++i)
    corners[i] = known.mapProjective(unit[i]);

  const KeyStone k = plainKeyStone(corners, 640, 480, 1920, 1080, 100, 50);
  for (float u : {0.0f, 0.1f, 0.5f, 0.77f, 1.0f})
  {
    for (float v : {0.0f, 0.3f, 0.5f, 0.9f, 1.0f})
    {
      SCOPED_TRACE(testing::Message() << u << " " << v);
      const Vector2f camera = known.mapProjective(Vector2f(u, v));
      expectNear(k.project01(camera), Vector2f(u, v), 1e-4f);
      expectNear(k.project(camera), Vector2f(u * 1920 + 100, v * 1080 + 50), 0.2f);
    }
  }
  EXPECT_EQ(k.topLeft(), corners[0]);
  EXPECT_EQ(k.bottomRight(), corners[2]);
  int order[4];
  k.getCornerOrdering(order);
  EXPECT_EQ(order[0], 0);
  EXPECT_EQ(order[1], 1);
  EXPECT_EQ(order[2], 2);
  EXPECT_EQ(order[3], 3);
}

TEST(KeyStone, UnitSquareCameraAndCentreShift)
{
  const Vector2f corners[4] = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
  KeyStone k = plainKeyStone(corners, 101, 101, 1000, 1000);
  expectNear(k.project01(Vector2f(50, 50)), Vector2f(0.5f, 0.5f), 1e-6f);
  expectNear(k.project(Vector2f(50, 50)), Vector2f(500, 500), 1e-3f);

  k.setCenterShift(Vector3f(10, 20, 30));
  k.setUseCenterShift(true);
  // Full offset at the display centre, none at the span or beyond.
  expectNear(k.project(Vector2f(50, 50)), Vector2f(510, 520), 1e-3f);
  expectNear(k.project(Vector2f(53, 50)), Vector2f(530, 500), 1e-3f);
  expectNear(k.project(Vector2f(54, 50)), Vector2f(540, 500), 1e-3f);
  // Half way out, cos(pi / 2) weighs half the offset.
  expectNear(k.project(Vector2f(51.5f, 50)), Vector2f(520, 510), 1e-2f);
}

// Display points mapped back land on the lens-corrected camera point, within
// 0.01 camera pixels over the whole camera image.
TEST(KeyStone, LensCorrectionRoundTrip)
{
  KeyStone k;
  k.setUseCenterShift(false);
  k.setVertices("30 20  610 40  600 470  20 450", 640, 480, 1920, 1080, 0, 0);
  for (float x = 0; x <= 640; x += 80)
  {
    for (float y = 0; y <= 480; y += 60)
    {
      SCOPED_TRACE(testing::Message() << x << " " << y);
      const Vector2f corrected = k.lensCorrection().correct(Vector2f(x, y));
      expectNear(k.projectInverse(k.project(Vector2f(x, y))), corrected, 1e-2f);
    }
  }
}

TEST(LensCorrection, Model)
{
  LensCorrection lens;
  lens.setCameraResolution(641, 481);
  EXPECT_EQ(lens.center(), Vector2f(320, 240));
  EXPECT_FLOAT_EQ(lens.scale(), 1.0f / 400.0f);
  // Within 1e-4 of the centre (scaled) the centre itself comes back.
  EXPECT_EQ(lens.correct(Vector2f(320.01f, 240)), Vector2f(320, 240));
  // r = 1 at the corner: f = a + b + c + d = 1, the corner stays.
  expectNear(lens.correct(Vector2f(0, 0)), Vector2f(0, 0), 1e-3f);
  // r = 0.5: f = 0.1 * 0.25 + 0.9 = 0.925.
  expectNear(lens.correct(Vector2f(520, 240)), Vector2f(320 + 200 * 0.925f, 240), 1e-3f);

  lens.setParams(0.1f, 0.2f, 0.3f);
  EXPECT_EQ(lens.params(), Vector4f(0.1f, 0.2f, 0.3f, 0.4f));
  lens.setParam(2, 0.0f);
  EXPECT_EQ(lens.params(), Vector4f(0.1f, 0.2f, 0, 0.7f));
  lens.setParam(7, 5.0f);
  EXPECT_EQ(lens.params(), Vector4f(0.1f, 0.2f, 0, 0.7f));
  lens.setIdentity();
  EXPECT_EQ(lens.correct(Vector2f(3, 4)), Vector2f(3, 4));
}

TEST(KeyStone, CornerEditing)
{
  KeyStone k;
  // Equal distance from corners 0 and 1: the lower index wins.
  EXPECT_EQ(k.closestCorner(Vector2f(319.5f, 0)), 0);
  EXPECT_EQ(k.closestCorner(Vector2f(600, 470)), 2);

  k.addExtra(0, 150);
  k.addExtra(1, -5);
  EXPECT_EQ(k.extraBorders(), Vector4f(100, 0, 0, 0));

  const int g = k.generation();
  k.flipHorizontal();
  EXPECT_EQ(k.original(0), Vector2f(639, 0));
  EXPECT_EQ(k.original(2), Vector2f(0, 479));
  k.flipHorizontal();
  EXPECT_EQ(k.original(0), Vector2f(0, 0));
  EXPECT_EQ(k.generation(), g + 6);

  k.rotate(1);
  EXPECT_EQ(k.original(0), Vector2f(639, 0));
  EXPECT_EQ(k.dpyWidth(), 1080);
  k.rotate(3);
  EXPECT_EQ(k.original(0), Vector2f(0, 0));
  EXPECT_EQ(k.original(3), Vector2f(0, 479));
  EXPECT_EQ(k.dpySize(), Vector2i(1920, 1080));
  EXPECT_EQ(k.generation(), g + 10);

  k.moveCorner(Vector2f(20, 10));
  EXPECT_EQ(k.original(0), Vector2f(20, 10));
  EXPECT_EQ(k.originalCenter(), Vector2f((20 + 639 + 639) / 4.0f, (10 + 479 + 479) / 4.0f));
}

// Limits of a marked area between pixel centres: rows 20..60 hold columns
// 10..50; a right-hand extra border of 5 camera pixels widens the extra
// limits' runs by 5 columns.
TEST(KeyStone, LimitsAndExtraBorders)
{
  const Vector2f corners[4] = {{9.5f, 19.5f}, {50.5f, 19.5f}, {50.5f, 60.5f}, {9.5f, 60.5f}};
  KeyStone k = plainKeyStone(corners, 101, 101, 1000, 1000);
  ASSERT_EQ(k.limits().size(), 101u);
  EXPECT_EQ(k.limits()[19], Vector2i(0, 0));
  EXPECT_EQ(k.limits()[20], Vector2i(10, 41));
  EXPECT_EQ(k.limits()[60], Vector2i(10, 41));
  EXPECT_EQ(k.limits()[61], Vector2i(0, 0));
  EXPECT_EQ(k.containedPixelCount(), 41 * 41);
  EXPECT_EQ(k.boundsROI(), Rectf(0, 0, 51, 60));
  EXPECT_EQ(k.extraLimits()[30], Vector2i(10, 41));

  const int g = k.generation();
  k.setExtraBorders(Vector4f(5, 0, 0, 0));
  EXPECT_EQ(k.generation(), g + 2);
  EXPECT_EQ(k.extraLimits()[30], Vector2i(10, 46));
  EXPECT_EQ(k.extraLimits()[19], Vector2i(0, 0));
  EXPECT_EQ(k.limits()[30], Vector2i(10, 41));
  EXPECT_EQ(k.containedPixelCount(), 41 * 41);
}

// After calibration, the camera points that were shown at the measured
// display points are shown at the target points.
TEST(KeyStone, OutputCalibration)
{
  const Vector2f corners[4] = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
  KeyStone k = plainKeyStone(corners, 101, 101, 1000, 1000);
  const Vector2f target[4] = {{100, 100}, {900, 100}, {900, 900}, {100, 900}};
  const Vector2f measured[4] = {{110, 95}, {905, 120}, {880, 890}, {95, 910}};
  Vector2f camera[4];
  for (int i = 0; i < 4; ++i)
    camera[i] = k.projectInverse(measured[i]);
  k.calibrateOutput(target, measured);
  for (int i = 0; i < 4; ++i)
  {
    SCOPED_TRACE(i);
    expectNear(k.project(camera[i]), target[i], 0.05f);
  }
}
