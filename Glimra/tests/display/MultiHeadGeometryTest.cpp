/*
 * Checks the arithmetic that links desktop pixels, window pixels and graphics units in a MultiHead
 * layout. A window places its areas on the desktop, and each area maps its pixel size onto a
 * rectangle in graphics units, so conversions pass through window and area in turn. The helpers
 * build these objects detached; once they are moved into a window or layout, tests reach them
 * through window(i) and area(i). Conversions report whether a point was really inside and still
 * return coordinates when it was not.
 */
#include <Glimra/display/GLKeyStone.hpp>
#include <Glimra/display/MultiHead.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace
{
  // The first four values are graphics units, the last two pixels; their ratio is the area's
  // scale. The location inside the window is not set here.
  std::unique_ptr<Glimra::MultiHead::Area> geometryArea(float gx, float gy, float gw, float gh, int w, int h)
  {
    auto area = std::make_unique<Glimra::MultiHead::Area>();
    area->setGraphicsLocation(Geomi::Vector2T<float>(gx, gy));
    area->setGraphicsSize(Geomi::SizeT<float>(gw, gh));
    area->setSize(Geomi::SizeT<int>(w, h));
    return area;
  }

  std::unique_ptr<Glimra::MultiHead::Window> geometryWindow(const char* name, int x, int y, int w, int h)
  {
    auto window = std::make_unique<Glimra::MultiHead::Window>();
    window->setName(name);
    window->setLocation(Geomi::Vector2T<int>(x, y));
    window->setSize(Geomi::Vector2T<int>(w, h));
    return window;
  }

  // Returns the homogeneous result undivided, so with a keystone the caller has to divide by w.
  Geomi::Vector4T<float> geometryApply(const Geomi::Matrix4T<float>& m, float x, float y, float z)
  {
    return m * Geomi::Vector4T<float>(x, y, z, 1);
  }
} // namespace

TEST(MultiHeadGeometry, BoundsAndExtentWithoutAreas)
{
  Glimra::MultiHead layout;
  // A layout without windows ends at 100, whereas a window without areas ends at 99.
  EXPECT_EQ(layout.graphicsBounds().high.x, 100.0f);
  layout.addWindow(geometryWindow("w", 0, 0, 10, 10));
  const Geomi::RectT<float> b = layout.window(0).graphicsBounds();
  EXPECT_EQ(b.low.x, 0.0f);
  EXPECT_EQ(b.high.x, 99.0f);
  EXPECT_EQ(b.high.y, 99.0f);
  // With no areas the extent is a large negative number and not 0, so a test for zero does not
  // detect this state.
  EXPECT_EQ(layout.width(), -2000000);
  EXPECT_EQ(layout.height(), -2000000);
}

TEST(MultiHeadGeometry, SeamRows)
{
  Glimra::MultiHead layout;
  auto w = geometryWindow("w", 0, 0, 1920, 1080);
  w->addArea(geometryArea(0, 0, 960, 1080, 960, 1080));
  w->addArea(geometryArea(960, 0, 960, 1080, 960, 1080));
  layout.addWindow(std::move(w));
  EXPECT_EQ(layout.width(), 1920);
  EXPECT_EQ(layout.height(), 1080);
  Glimra::MultiHead::Area& first = layout.window(0).area(0);
  // The second component is the right seam: it extends the area's graphics from 960 to 980, while
  // the layout stays 1920 wide.
  first.setSeams(Geomi::Vector4T<float>(0, 20, 0, 0));
  EXPECT_EQ(first.graphicsBounds().high.x, 980.0f);
  EXPECT_EQ(first.graphicsBounds().low.x, 0.0f);
  EXPECT_EQ(layout.width(), 1920);
  first.setSeams(Geomi::Vector4T<float>(0, 0, 5, 0));
  EXPECT_EQ(first.maxSeam(), 5.0f);

  // The seam goes only to the edge the two areas share, the right side of the first and the left
  // side of the second. The outer edges stay at 0.
  layout.window(0).setSeam(16);
  EXPECT_EQ(layout.window(0).area(0).seams().y, 16.0f);
  EXPECT_EQ(layout.window(0).area(0).seams().x, 0.0f);
  EXPECT_EQ(layout.window(0).area(1).seams().x, 16.0f);
  EXPECT_EQ(layout.window(0).area(1).seams().y, 0.0f);
}

// Graphics y runs downwards and the transformed y upwards, so the top left corner (0, 0) must land
// at (-1, 1). Both methods have to agree on the corners, and z passes through unchanged.
TEST(MultiHeadGeometry, ViewTransformCorners)
{
  for (int method : {0, 1})
  {
    Glimra::MultiHead::Area area;
    area.setGraphicsGeometry(0, 0, 1920, 1080);
    area.setMethod(method);
    const Geomi::Matrix4T<float> m = area.viewTransform();
    const Geomi::Vector4T<float> a = geometryApply(m, 0, 0, 0.25f);
    const Geomi::Vector4T<float> b = geometryApply(m, 1920, 1080, 0.25f);
    EXPECT_NEAR(a.x, -1.0f, 1e-6) << method;
    EXPECT_NEAR(a.y, 1.0f, 1e-6) << method;
    EXPECT_NEAR(a.z, 0.25f, 1e-6) << method;
    EXPECT_NEAR(b.x, 1.0f, 1e-6) << method;
    EXPECT_NEAR(b.y, -1.0f, 1e-6) << method;
  }
  // With a keystone, the top-right graphics corner lands where corner v3 says.
  Glimra::MultiHead::Area area;
  area.setGraphicsGeometry(0, 0, 100, 100);
  area.keyStone().setVertex(2, 0.8f, 0.9f);
  area.keyStone().calculateMatrix();
  const Geomi::Vector4T<float> c = geometryApply(area.viewTransform(), 100, 0, 0);
  // Corners are given from 0 to 1 and the result from -1 to 1: 0.8 becomes 0.6 and 0.9 becomes
  // 0.8. The division by w is needed because the keystone is projective.
  EXPECT_NEAR(c.x / c.w, 2 * 0.8f - 1, 1e-5);
  EXPECT_NEAR(c.y / c.w, 2 * 0.9f - 1, 1e-5);
  // A zero-size area has the identity as its view transform.
  Glimra::MultiHead::Area empty;
  // A width of 0 is enough to count as empty and would otherwise be a divisor.
  empty.setGraphicsGeometry(5, 5, 0, 10);
  const Geomi::Matrix4T<float> e = empty.viewTransform();
  // In a 16-element 4 by 4 matrix the diagonal sits at 0, 5, 10 and 15.
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(e.m[i], (i % 5 == 0) ? 1.0f : 0.0f) << i;
}

TEST(MultiHeadGeometry, WindowToGraphics)
{
  auto w = geometryWindow("w", 100, 50, 200, 100);
  // 200 by 100 pixels show 400 by 200 units, so each pixel is worth two units.
  w->addArea(geometryArea(1000, 500, 400, 200, 200, 100));
  bool ok = false;
  Geomi::Vector2T<float> g = w->windowToGraphics(Geomi::Vector2T<float>(0, 0), ok);
  EXPECT_TRUE(ok);
  EXPECT_FLOAT_EQ(g.x, 1000.0f);
  EXPECT_FLOAT_EQ(g.y, 500.0f);
  // The window's origin comes off first: (200, 100) - (100, 50) = (100, 50), doubled and added to
  // (1000, 500) gives (1200, 600).
  g = w->desktopToGraphics(Geomi::Vector2T<float>(200, 100), ok);
  EXPECT_TRUE(ok);
  EXPECT_FLOAT_EQ(g.x, 1200.0f);
  EXPECT_FLOAT_EQ(g.y, 600.0f);
  g = w->windowToGraphics(Geomi::Vector2T<float>(300, 50), ok);
  EXPECT_FALSE(ok);
  EXPECT_FLOAT_EQ(g.x, 1600.0f); // extrapolated by the last area
  // Graphics back to the window.
  const Geomi::Vector2T<float> p = w->area(0).graphicsToWindow(Geomi::Vector2T<float>(1200, 600), 100, ok);
  EXPECT_TRUE(ok);
  EXPECT_FLOAT_EQ(p.x, 100.0f);
  EXPECT_FLOAT_EQ(p.y, 50.0f);

  // A keystone without inverse is replaced by the identity.
  Glimra::MultiHead::Area& area = w->area(0);
  // All four corners on one point collapse the area, which leaves nothing to invert.
  for (int i = 0; i < 4; ++i)
    area.keyStone().setVertex(i, 0.5f, 0.5f);
  area.keyStone().calculateMatrix();
  g = w->windowToGraphics(Geomi::Vector2T<float>(0, 0), ok);
  EXPECT_TRUE(std::isfinite(g.x) && std::isfinite(g.y));
}

TEST(MultiHeadGeometry, DesktopAndGraphicsConversions)
{
  Glimra::MultiHead layout;
  auto left = geometryWindow("left", 0, 0, 100, 100);
  left->addArea(geometryArea(0, 0, 100, 100, 100, 100));
  auto right = geometryWindow("right", 300, 0, 100, 100);
  right->addArea(geometryArea(100, 0, 100, 100, 100, 100));
  right->setScreenNumber(0);
  auto hidden = geometryWindow("virtual", 130, 0, 40, 100);
  hidden->addArea(geometryArea(500, 0, 40, 100, 40, 100));
  hidden->setVirtual(true);
  // The virtual window is added first, so a search that did not skip it would meet it before the
  // others.
  layout.addWindow(std::move(hidden));
  layout.addWindow(std::move(left));
  layout.addWindow(std::move(right));

  // Between the windows, nearer the right one (Chebyshev 40 against 60);
  // the virtual window in between is never chosen.
  Attrix::GraphicsCoordinates::GraphicsPoint g = layout.desktopToGraphics(Geomi::Vector2T<float>(260, 50), -1);
  EXPECT_FALSE(g.valid);
  EXPECT_FLOAT_EQ(g.point.x, 60.0f); // 100 + (260 - 300)
  // Limited to screen 0, which only the right window has: 100 + (350 - 300) = 150.
  g = layout.desktopToGraphics(Geomi::Vector2T<float>(350, 20), 0);
  EXPECT_TRUE(g.valid);
  EXPECT_FLOAT_EQ(g.point.x, 150.0f);
  EXPECT_FLOAT_EQ(g.point.y, 20.0f);
  // No window is on screen 3, so the input point comes back unchanged and marked invalid.
  g = layout.desktopToGraphics(Geomi::Vector2T<float>(350, 20), 3);
  EXPECT_FALSE(g.valid);
  EXPECT_FLOAT_EQ(g.point.x, 350.0f);

  // The reverse of the conversion above: 300 + (150 - 100) = 350, together with the number of the
  // screen it lies on.
  Attrix::GraphicsCoordinates::DesktopPoint d = layout.graphicsToDesktop(Geomi::Vector2T<float>(150, 20));
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(d.screen, 0);
  EXPECT_FLOAT_EQ(d.point.x, 350.0f);
  EXPECT_FLOAT_EQ(d.point.y, 20.0f);
  d = layout.graphicsToDesktop(Geomi::Vector2T<float>(-50, 20));
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.screen, -1); // the left window's screen number, as the first area visited
  EXPECT_FLOAT_EQ(d.point.x, -50.0f);

  Glimra::MultiHead onlyVirtual;
  auto v = geometryWindow("v", 0, 0, 100, 100);
  v->addArea(geometryArea(0, 0, 100, 100, 100, 100));
  v->setScreenNumber(4);
  v->setVirtual(true);
  onlyVirtual.addWindow(std::move(v));
  // With only a virtual window the point is returned as given and the screen is -1, not the
  // window's 4.
  d = onlyVirtual.graphicsToDesktop(Geomi::Vector2T<float>(10, 10));
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.screen, -1);
  EXPECT_FLOAT_EQ(d.point.x, 10.0f);
  g = onlyVirtual.desktopToGraphics(Geomi::Vector2T<float>(10, 10), 4);
  EXPECT_FALSE(g.valid);
}

TEST(MultiHeadGeometry, LayerSizeAndOrigin)
{
  Glimra::MultiHead layout;
  auto w = geometryWindow("w", 0, 0, 100, 100);
  w->addArea(geometryArea(100, 50, 100, 100, 100, 100));
  w->addArea(geometryArea(200, 80, 100, 100, 100, 100));
  layout.addWindow(std::move(w));
  // Until a layer size is set, it is the rectangle around all areas: x starts at 100 and y ends at
  // 80 + 100 = 180.
  EXPECT_EQ(layout.layerSize().low.x, 100.0f);
  EXPECT_EQ(layout.layerSize().high.y, 180.0f);
  layout.setLayerSize(Geomi::Vector2T<int>(1920, 1080));
  EXPECT_EQ(layout.layerSize().low.x, 0.0f);
  EXPECT_EQ(layout.layerSize().high.x, 1920.0f);
  EXPECT_EQ(layout.layerSize().high.y, 1080.0f);

  // Shifts all areas by the lower bound (100, 50), which keeps their relative positions: (200, 80)
  // becomes (100, 30).
  layout.adjustGraphicsToOrigin();
  EXPECT_EQ(layout.graphicsBounds().low.x, 0.0f);
  EXPECT_EQ(layout.graphicsBounds().low.y, 0.0f);
  EXPECT_EQ(layout.window(0).area(1).graphicsLocation(false).x, 100.0f);
  EXPECT_EQ(layout.window(0).area(1).graphicsLocation(false).y, 30.0f);
}
