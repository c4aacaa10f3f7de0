// The text layout base: glyph quads from glyph runs, grouped by atlas texture
// and colour, the completeness flags against the glyph cache, link regions.
#include <Glimra/text/TextLayout.hpp>

#include <Glimra/text/FontCache.hpp>

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtGui/QGlyphRun>
#include <QtGui/QRawFont>
#include <QtGui/QTextCharFormat>

#include <gtest/gtest.h>

#include <functional>

Q_GUI_EXPORT int qt_defaultDpiY();

namespace
{
  using Glimra::FontCache;
  using Glimra::TextLayout;

  const char* const textLayoutTestFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

  /// A layout whose text is a list of glyph runs, each with an optional format.
  class RunLayout : public TextLayout
  {
  public:
    struct Run
    {
      QGlyphRun run;
      std::optional<QTextCharFormat> format;
      Geomi::Vector2T<float> origin;
    };

    RunLayout() : TextLayout(Geomi::SizeT<float>(500, 100)) {}

    void setRuns(std::vector<Run> runs)
    {
      m_runs = std::move(runs);
      invalidate();
    }
    int layouts = 0;

  protected:
    void generateInternal() const override
    {
      if (!isLayoutReady())
      {
        ++const_cast<RunLayout*>(this)->layouts;
        setBoundingBox(Geomi::RectT<float>(0, 0, 10, 10));
        setLayoutReady(true);
        clearGlyphs();
      }
      if (isComplete())
        return;
      clearGlyphs();
      bool missing = false;
      for (const Run& r : m_runs)
        missing |= generateGlyphs(r.origin, r.run, 100, r.format ? &*r.format : nullptr);
      setGlyphsReady(!missing);
    }

  private:
    std::vector<Run> m_runs;
  };

  class TextLayoutTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(m_dir.isValid());
      FontCache::deinitialize();
      FontCache::setGlyphPersistenceEnabled(false);
      FontCache::setMaximumGlyphHighResSize(256);
      FontCache::setCachePath(m_dir.path());
      m_font = QRawFont(QString(textLayoutTestFont), 32);
      ASSERT_TRUE(m_font.isValid());
    }
    void TearDown() override
    {
      FontCache::deinitialize();
      FontCache::setGlyphPersistenceEnabled(true);
    }

    QGlyphRun run(const QString& text, QPointF start = QPointF()) const
    {
      QGlyphRun r;
      r.setRawFont(m_font);
      const QVector<quint32> indexes = m_font.glyphIndexesForString(text);
      QVector<QPointF> advances = m_font.advancesForGlyphIndexes(indexes);
      QVector<QPointF> positions;
      QPointF pen = start;
      for (const QPointF& advance : advances)
      {
        positions << pen;
        pen += advance;
      }
      r.setGlyphIndexes(indexes);
      r.setPositions(positions);
      return r;
    }

    static bool completeAfterPasses(TextLayout& layout)
    {
      return TestSupport::waitUntil([&] {
        layout.generate();
        return layout.isComplete();
      });
    }

    QTemporaryDir m_dir;
    QRawFont m_font;
  };

  // A new layout: empty box, no groups, built for no atlas generation.
  TEST_F(TextLayoutTest, NewLayoutIsEmptyAndForNoAtlas)
  {
    RunLayout layout;
    EXPECT_EQ(layout.groupCount(), 0);
    EXPECT_FALSE(layout.correctAtlas());
    EXPECT_FALSE(layout.isLayoutReady());
    EXPECT_FALSE(layout.isComplete());
    EXPECT_EQ(layout.layouts, 0);
    // Asking for the box lays out first, and sends "layout" once.
    int events = 0;
    layout.eventAddListener("layout", [&] { ++events; });
    const Geomi::RectT<float> box = layout.boundingBox();
    EXPECT_EQ(box.high.x, 10.0f);
    EXPECT_EQ(layout.layouts, 1);
    EXPECT_EQ(events, 1);
    layout.boundingBox();
    EXPECT_EQ(layout.layouts, 1);
  }

  // A glyph's quad runs from pen + c * location to pen + c * (location + size)
  // with the atlas corners in order; missing glyphs leave the layout
  // incomplete until a later pass finds them all.
  TEST_F(TextLayoutTest, QuadsSitAtThePenPositionsOnceAllGlyphsAreThere)
  {
    RunLayout layout;
    const QGlyphRun glyphs = run("Hgw", QPointF(3, 40));
    layout.setRuns({{glyphs, std::nullopt, Geomi::Vector2T<float>(5, 7)}});
    layout.generate();
    EXPECT_TRUE(layout.isLayoutReady());
    EXPECT_FALSE(layout.isComplete());
    EXPECT_TRUE(layout.correctAtlas());
    ASSERT_TRUE(completeAfterPasses(layout));
    ASSERT_EQ(layout.groupCount(), 1);
    EXPECT_FALSE(layout.group(0).colour.isValid());
    const std::vector<TextLayout::Item>& items = layout.items(0);
    ASSERT_EQ(items.size(), 3u);
    FontCache& cache = FontCache::acquire(m_font, 100);
    const float c = 32.0f / 128.0f;
    for (int i = 0; i < 3; ++i)
    {
      SCOPED_TRACE(i);
      const FontCache::Glyph* glyph = cache.glyph(m_font, glyphs.glyphIndexes()[i]);
      ASSERT_NE(glyph, nullptr);
      EXPECT_EQ(layout.texture(0), &glyph->atlas->texture());
      const QPointF pen = glyphs.positions()[i] + QPointF(5, 7);
      const float x0 = float(pen.x()) + c * glyph->location.x, y0 = float(pen.y()) + c * glyph->location.y;
      const float x1 = x0 + c * glyph->size.x, y1 = y0 + c * glyph->size.y;
      const float expected[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
      for (int v = 0; v < 4; ++v)
      {
        EXPECT_NEAR(items[size_t(i)].vertices[v][0], expected[v][0], 1e-4);
        EXPECT_NEAR(items[size_t(i)].vertices[v][1], expected[v][1], 1e-4);
        EXPECT_EQ(items[size_t(i)].vertices[v][2], glyph->textureCoordinates[size_t(v)].x);
        EXPECT_EQ(items[size_t(i)].vertices[v][3], glyph->textureCoordinates[size_t(v)].y);
        EXPECT_EQ(items[size_t(i)].vertices[v][4], 1.0f / 32.0f);
      }
    }
  }

  // Spaces only: no items, complete once the cache answered with the empty glyph.
  TEST_F(TextLayoutTest, SpacesGiveNoItems)
  {
    RunLayout layout;
    layout.setRuns({{run("   "), std::nullopt, {}}});
    ASSERT_TRUE(completeAfterPasses(layout));
    EXPECT_EQ(layout.groupCount(), 0);
  }

  // A new atlas generation makes the layout wrong for the atlases until the
  // next generate() rebuilt its glyphs.
  TEST_F(TextLayoutTest, NewAtlasGenerationNeedsARebuild)
  {
    RunLayout layout;
    layout.setRuns({{run("ab"), std::nullopt, {}}});
    ASSERT_TRUE(completeAfterPasses(layout));
    FontCache::init();
    EXPECT_FALSE(layout.correctAtlas());
    EXPECT_FALSE(layout.isComplete());
    layout.generate();
    EXPECT_TRUE(layout.correctAtlas());
    EXPECT_EQ(layout.layouts, 1);
  }

  // Groups by texture and colour, in the order of first use.
  TEST_F(TextLayoutTest, GroupsByTextureAndColourInFirstUseOrder)
  {
    QTextCharFormat red, blue, red2;
    red.setForeground(QBrush(Qt::red));
    blue.setForeground(QBrush(Qt::blue));
    red2.setForeground(QBrush(QColor(255, 0, 0)));
    RunLayout layout;
    layout.setRuns({{run("ab"), red, {}},
                    {run("cd"), blue, {0, 40}},
                    {run("ef"), red2, {0, 80}},
                    {run("gh"), std::nullopt, {0, 120}}});
    ASSERT_TRUE(completeAfterPasses(layout));
    ASSERT_EQ(layout.groupCount(), 3);
    EXPECT_EQ(layout.group(0).colour, QColor(Qt::red));
    EXPECT_EQ(layout.items(0).size(), 4u);
    EXPECT_EQ(layout.group(1).colour, QColor(Qt::blue));
    EXPECT_EQ(layout.items(1).size(), 2u);
    EXPECT_FALSE(layout.group(2).colour.isValid());
    EXPECT_EQ(layout.items(2).size(), 2u);
  }

  // Link regions: the first region holding the point wins, borders included;
  // new text leaves no region of the old.
  TEST_F(TextLayoutTest, FindUrlTakesTheFirstRegionHoldingThePoint)
  {
    QTextCharFormat first, second;
    first.setAnchorHref("https://first.invalid/");
    second.setAnchorHref("https://second.invalid/");
    RunLayout layout;
    layout.setRuns({{run("AB", QPointF(0, 40)), first, {}}, {run("AB", QPointF(10, 40)), second, {}}});
    ASSERT_TRUE(completeAfterPasses(layout));
    ASSERT_EQ(layout.items(0).size(), 4u);
    // The first run's quads: the region is their union.
    const TextLayout::Item& a = layout.items(0)[0];
    const TextLayout::Item& b = layout.items(0)[1];
    const Geomi::Vector2T<float> low(a.vertices[0][0], a.vertices[0][1]), high(b.vertices[3][0], b.vertices[3][1]);
    EXPECT_EQ(layout.findUrl(low), QUrl("https://first.invalid/"));
    EXPECT_EQ(layout.findUrl(high), QUrl("https://first.invalid/"));
    const TextLayout::Item& d = layout.items(0)[3];
    EXPECT_EQ(layout.findUrl(Geomi::Vector2T<float>(d.vertices[3][0], d.vertices[3][1])),
              QUrl("https://second.invalid/"));
    EXPECT_EQ(layout.findUrl(Geomi::Vector2T<float>(-1000, -1000)), QUrl());
    layout.setRuns({{run("AB", QPointF(0, 40)), std::nullopt, {}}});
    ASSERT_TRUE(completeAfterPasses(layout));
    EXPECT_EQ(layout.findUrl(low), QUrl());
  }

  // Points and pixels at the default resolution.
  TEST_F(TextLayoutTest, PixelsAndPointsConvertAtTheDefaultResolution)
  {
    const float dpi = float(qt_defaultDpiY());
    EXPECT_FLOAT_EQ(TextLayout::pixelToPointSize(96), 96 * 96 / dpi);
    EXPECT_FLOAT_EQ(TextLayout::pointToPixelSize(TextLayout::pixelToPointSize(37)), 37);
  }
} // namespace
