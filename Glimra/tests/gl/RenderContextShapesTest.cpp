// The render context's shapes: each drawn white on transparent black and
// compared with QPainter's rendering of the same geometry outside a
// 1.5-pixel band along its edges; then the commands and vertex counts the
// shapes make, and the dashed-line textures.
#include "gl/RenderContextFixture.hpp"

#include <Glimra/gl/CommandBuffersGL.hpp>
#include <Glimra/gl/RenderDriverGLPrivate.hpp>
#include <Glimra/gl/Style.hpp>
#include <Glimra/render/RenderCommand.hpp>

#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector4T.hpp>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <cmath>
#include <numbers>

namespace
{
  using GlimraGLTest::Rgba;
  using V2 = Geomi::Vector2T<float>;
  using Rect = Geomi::RectT<float>;

  // The larger target used here is 64 x 64, since the fixture's own is only 16 x 16. Every shape
  // in the table keeps inside 0 to 64 on both axes.
  constexpr int shapeSide = 64;
  constexpr float shapePi = std::numbers::pi_v<float>;

  // One shape drawn twice: draw sends it through the render context, reference paints the same
  // geometry with QPainter. Both use the same coordinates with y upwards, because the test flips
  // the painter before calling reference, so a change to one side needs the same change to the
  // other.
  struct ShapeRow
  {
    const char* name;
    std::function<void(Glimra::RenderContext&, const Glimra::Style&)> draw;
    std::function<void(QPainter&)> reference;
    /// Stroke width of the style (the fill is white unless the row strokes).
    float stroke = 0.0f;
  };

  // Qt's default square cap would lengthen a 4-wide line by 2 pixels at both ends, further than
  // the skipped edge band reaches. Flat caps stop the line at its end points.
  QPen shapePen(float width)
  {
    QPen pen(Qt::white, width);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    return pen;
  }

  void shapeFill(QPainter& p, const QPainterPath& path) { p.fillPath(path, Qt::white); }

  // Under the odd-even rule the area inside both rectangles stays empty. The stroked rectangle
  // from 20 to 30 with width 2 becomes outer 19 to 31 and inner 21 to 29, half the width on either
  // side of the edge.
  QPainterPath shapeRing(const QRectF& outer, const QRectF& inner)
  {
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    path.addRect(outer);
    path.addRect(inner);
    return path;
  }

  std::vector<ShapeRow> shapeRows()
  {
    return {
      {"rectangle", [](auto& c, auto& s) { c.drawRect(V2(10, 12), V2(50, 40), s); },
       [](QPainter& p) { p.fillRect(QRectF(10, 12, 40, 28), Qt::white); }},
      {"rectangle stroke", [](auto& c, auto& s) { c.drawRect(V2(20, 20), V2(30, 30), s); },
       [](QPainter& p) { shapeFill(p, shapeRing(QRectF(19, 19, 12, 12), QRectF(21, 21, 8, 8))); }, 2.0f},
      {"rectangle with hole", [](auto& c, auto& s) { c.drawRectWithHole(Rect(8, 8, 56, 56), Rect(20, 24, 40, 44), s); },
       [](QPainter& p) { shapeFill(p, shapeRing(QRectF(8, 8, 48, 48), QRectF(20, 24, 20, 20))); }},
      {"rounded rectangle",
       [](auto& c, auto& s) {
         c.drawRoundedRect({8, 12, 56, 52}, Geomi::Vector4T<float>(10, 10, 10, 10), V2(0, 1000), s);
       },
       [](QPainter& p) {
         QPainterPath path;
         // The context's rectangle is given by two corners, QRectF by origin and size: 56 - 8 = 48
         // wide and 52 - 12 = 40 high.
         path.addRoundedRect(QRectF(8, 12, 48, 40), 10, 10);
         shapeFill(p, path);
       }},
      {"circle", [](auto& c, auto& s) { c.drawCircle(V2(32, 30), 20, s, 0, 0, 2 * shapePi); },
       [](QPainter& p) {
         QPainterPath path;
         path.addEllipse(QPointF(32, 30), 20, 20);
         shapeFill(p, path);
       }},
      {"donut",
       [](auto& c, auto& s) {
         c.drawDonut(V2(32, 32), V2(22, 0), 14, 6, s, 0, 0, 2 * shapePi, Glimra::RenderContext::TEXTURE_MAPPING_PLANAR);
       },
       [](QPainter& p) {
         // The pen is centred on the ellipse, so a width of 6 on radii 22 and 14 covers 19 to 25
         // along x and 11 to 17 along y.
         p.setPen(shapePen(6));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QPointF(32, 32), 22, 14);
       }},
      {"rotated ellipse", [](auto& c, auto& s) { c.drawEllipse(V2(32, 32), V2(20, 12), 10, s, 0, 0, 2 * shapePi); },
       [](QPainter& p) {
         // The context takes the first half axis as a vector, so its direction is the rotation
         // (about 31 degrees) and its length, about 23.3, the radius. Translating first makes the
         // ellipse turn about its own centre.
         p.translate(32, 32);
         p.rotate(std::atan2(12.0, 20.0) * 180.0 / std::numbers::pi);
         QPainterPath path;
         path.addEllipse(QPointF(0, 0), std::sqrt(20.0 * 20.0 + 12.0 * 12.0), 10);
         shapeFill(p, path);
       }},
      {"arc", [](auto& c, auto& s) { c.drawArc(V2(32, 20), 20, 0, shapePi, s, 0); },
       [](QPainter& p) {
         QPainterPath path;
         path.arcMoveTo(QRectF(12, 0, 40, 40), 0);
         // Qt counts positive angles towards smaller y. The sweep is therefore -180, which runs
         // from (52, 20) through (32, 40) to (12, 20), like the context's arc from 0 to pi. The
         // pen is 6 wide for a stroke of 3, so the arc is expected to cover radius 17 to 23.
         path.arcTo(QRectF(12, 0, 40, 40), 0, -180);
         p.strokePath(path, shapePen(6));
       },
       3.0f},
      {"line", [](auto& c, auto& s) { c.drawLine(V2(8, 8), V2(56, 40), s); },
       [](QPainter& p) {
         p.setPen(shapePen(4));
         p.drawLine(QPointF(8, 8), QPointF(56, 40));
       },
       4.0f},
      {"quad",
       [](auto& c, auto& s) {
         // The corners go in zigzag order, two low ones and then two high ones from left to right.
         // The reference polygon walks round the outline, so its last two points are swapped.
         const V2 corners[4] = {{10, 10}, {50, 14}, {8, 50}, {54, 54}};
         c.drawQuad(corners, nullptr, s);
       },
       [](QPainter& p) {
         QPainterPath path;
         path.addPolygon(QPolygonF({{10, 10}, {50, 14}, {54, 54}, {8, 50}}));
         shapeFill(p, path);
       }},
    };
  }

  class RenderContextShapes : public GlimraGLTest::RenderContextFixture
  {
  protected:
    void SetUp() override
    {
      RenderContextFixture::SetUp();
      setDirectRendering(true);
      makeContext();
      makeTarget(big, shapeSide, shapeSide);
    }

    Glimra::CommandBuffersGL& commands() { return *driver->d().commands; }

    /// Runs `draw` in a frame and gives the primitive counts of the commands
    /// it recorded.
    std::vector<uint64_t> recordedCounts(const std::function<void(Glimra::RenderContext&)>& draw)
    {
      // The frame may already hold commands when draw runs, as drawFrame clears the target first.
      // Only commands added after that point are counted, and they are read before the frame ends.
      std::vector<uint64_t> counts;
      drawFrame([&](Glimra::RenderContext& rc) {
        const size_t before = commands().renderCommands.size();
        draw(rc);
        for (size_t i = before; i < commands().renderCommands.size(); ++i)
          counts.push_back(commands().renderCommands[i].primitiveCount);
      });
      return counts;
    }

    Glimra::FrameBuffer big{Glimra::FrameBuffer::FRAMEBUFFER_TYPE_NORMAL};
  };

  // Every shape covers what QPainter covers, away from its edges.
  TEST_F(RenderContextShapes, MatchReference)
  {
    for (const ShapeRow& row : shapeRows())
    {
      SCOPED_TRACE(row.name);
      Glimra::Style style;
      if (row.stroke > 0.0f)
      {
        style.setStrokeColor(1, 1, 1, 1);
        style.setStrokeWidth(row.stroke);
      }
      else
      {
        style.setFillColor(1, 1, 1, 1);
      }
      drawFrame([&](Glimra::RenderContext& rc) { row.draw(rc, style); }, 1, &big);
      const GlimraGLTest::Pixels pixels = read(big);

      QImage reference(shapeSide, shapeSide, QImage::Format_ARGB32_Premultiplied);
      reference.fill(Qt::transparent);
      {
        QPainter painter(&reference);
        painter.setRenderHint(QPainter::Antialiasing);
        // y upwards, as in the frame buffer.
        painter.translate(0, shapeSide);
        // Together with the translation this maps y = 0 to the image's lower edge and y = 64 to
        // its upper one. Row 12 of the frame buffer is then image row 64 - 1 - 12 = 51, which is
        // the lookup alpha makes.
        painter.scale(1, -1);
        row.reference(painter);
      }
      auto alpha = [&](int x, int y) { return qAlpha(reference.pixel(x, shapeSide - 1 - y)); };
      auto inside = [&](int x, int y) { return alpha(x, y) >= 128; };
      int compared = 0;
      // A pixel is skipped if it or one of its eight neighbours is partly covered, or if a
      // neighbour lies on the other side of the edge. Neighbours beyond the target are passed
      // over, so the border itself is no edge. countMismatches calls this once per pixel, which
      // lets it also count the pixels really compared.
      auto nearEdge = [&](int x, int y) {
        for (int dy = -1; dy <= 1; ++dy)
        {
          for (int dx = -1; dx <= 1; ++dx)
          {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= shapeSide || ny >= shapeSide)
              continue;
            const int a = alpha(nx, ny);
            if ((a > 0 && a < 255) || inside(nx, ny) != inside(x, y))
              return true;
          }
        }
        ++compared;
        return false;
      };
      const auto expected = [&](int x, int y) { return inside(x, y) ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 0}; };
      EXPECT_EQ(GlimraGLTest::countMismatches(pixels, expected, 8, nearEdge), 0);
      // More than 2048 of the 4096 pixels must have been compared. Without this, a reference that
      // made nearly everything count as edge would pass unnoticed.
      EXPECT_GT(compared, shapeSide * shapeSide / 2);
    }
  }

  // The commands and vertex counts the shapes make.
  TEST_F(RenderContextShapes, CommandsAndVertexCounts)
  {
    Glimra::Style invisible;
    // With neither fill nor stroke set, a rectangle records no command at all, while a line still
    // records one with four vertices.
    EXPECT_EQ(recordedCounts([&](auto& rc) { rc.drawRect(V2(0, 0), V2(10, 10), invisible); }), std::vector<uint64_t>{});
    EXPECT_EQ(recordedCounts([&](auto& rc) { rc.drawLine(V2(0, 0), V2(10, 10), invisible); }),
              std::vector<uint64_t>{4});

    Glimra::Style fill;
    fill.setFillColor(1, 1, 1, 1);
    EXPECT_EQ(recordedCounts([&](auto& rc) { rc.drawCircle(V2(5, 5), 0.05f, fill, 0, 0, 2 * shapePi); }),
              std::vector<uint64_t>{18});
    EXPECT_EQ(recordedCounts([&](auto& rc) { rc.drawArc(V2(5, 5), 3, 0, shapePi, fill, 0); }),
              std::vector<uint64_t>{66});
    // Four vertices even with full corner radii: the rounding adds no geometry.
    EXPECT_EQ(recordedCounts([&](auto& rc) {
                rc.drawRoundedRect({0, 0, 10, 10}, Geomi::Vector4T<float>(5, 5, 5, 5), V2(0, 100), fill);
              }),
              std::vector<uint64_t>{4});

    // A ring no wider than its line has no inner edge: one stroke strip.
    Glimra::Style stroke;
    stroke.setStrokeColor(1, 1, 1, 1);
    stroke.setStrokeWidth(1);
    // Half the line width, 2, uses up the minor radius of 2, leaving no inner edge. In the next
    // case 6 - 2 = 4 and 8 - 2 = 6 remain, so both edges are stroked, with 40 vertices each.
    EXPECT_EQ(recordedCounts([&](auto& rc) {
                rc.drawDonut(V2(5, 5), V2(3, 0), 2, 4, stroke, 20, 0, 2 * shapePi,
                             Glimra::RenderContext::TEXTURE_MAPPING_PLANAR);
              }),
              std::vector<uint64_t>{40});
    EXPECT_EQ(recordedCounts([&](auto& rc) {
                rc.drawDonut(V2(5, 5), V2(8, 0), 6, 4, stroke, 20, 0, 2 * shapePi,
                             Glimra::RenderContext::TEXTURE_MAPPING_PLANAR);
              }),
              (std::vector<uint64_t>{40, 40}));
  }

  // Dashed-line textures: white in the low k x k corner, one texture per
  // fraction; a textured rectangle with it is translucent.
  TEST_F(RenderContextShapes, DashedLineTextures)
  {
    Glimra::RenderContext& rc = *renderContext;
    // Addresses are compared, as a repeated request must return the very same texture object.
    EXPECT_EQ(&rc.dashedLineTexture(0.5f), &rc.dashedLineTexture(0.5f));
    EXPECT_NE(&rc.dashedLineTexture(0.5f), &rc.dashedLineTexture(2.0f));
    struct Row
    {
      const char* name;
      float fraction;
      int whiteSide;
    };
    // The texture is stretched over the whole target, so 0.5 gives 0.5 * 64 = 32 white pixels a
    // side. A fraction of 2 cannot go beyond the full 64.
    for (const Row& row : {Row{"half", 0.5f, 32}, Row{"beyond one", 2.0f, 64}})
    {
      SCOPED_TRACE(row.name);
      const Glimra::Texture& texture = rc.dashedLineTexture(row.fraction);
      size_t translucent = 0;
      drawFrame(
        [&](Glimra::RenderContext& c) {
          Glimra::Style style;
          style.setFillColor(1, 1, 1, 1);
          style.setTexture("tex", &texture);
          c.drawRect(V2(0, 0), V2(shapeSide, shapeSide), style);
          // Read inside the frame, while the recorded commands are still listed.
          translucent = commands().translucent.size();
        },
        1, &big);
      // The expected count follows the texture's own flag, so it holds for a texture that is white
      // all over as well.
      EXPECT_EQ(translucent, texture.translucent() ? 1u : 0u);
      EXPECT_EQ(GlimraGLTest::countMismatches(
                  read(big),
                  [&](int x, int y) {
                    return x < row.whiteSide && y < row.whiteSide ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 0};
                  },
                  0,
                  [&](int x, int y) {
                    // The tolerance is 0, so pixels beside the white square's border are left out.
                    // For 32 these are columns 31 to 33 up to row 32 and the matching rows; for 64
                    // only column 63 and row 63 exist to be skipped.
                    return (std::abs(x - row.whiteSide) <= 1 && y <= row.whiteSide) ||
                           (std::abs(y - row.whiteSide) <= 1 && x <= row.whiteSide);
                  }),
                0);
    }
  }
}
