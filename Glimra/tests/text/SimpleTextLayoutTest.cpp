// The plain-text layout: line breaks, line height and letter spacing from
// style values, indent, eliding, selection colour, vertical alignment, glyph
// quads at Qt's pen positions, and the per-render-thread layout cache.
#include <Glimra/text/SimpleTextLayout.hpp>

#include <Glimra/render/RenderManager.hpp>
#include <Glimra/text/FontCache.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QTemporaryDir>
#include <QtGui/QFontDatabase>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGlyphRun>
#include <QtGui/QRawFont>
#include <QtGui/QTextLayout>

#include <gtest/gtest.h>

namespace
{
  using Attrix::StyleValue;
  using Glimra::FontCache;
  using Glimra::SimpleTextLayout;
  using Glimra::TextLayout;

  // Fixture for tests that compare the layout with Qt's own text classes. The glyph cache is
  // static, so it is reset around every test. Line geometry is there after one `generate()`, while
  // tests that look at quads repeat passes until the background glyphs have arrived.
  class SimpleTextLayoutTest : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      const int id = QFontDatabase::addApplicationFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
      ASSERT_GE(id, 0);
    }
    void SetUp() override
    {
      ASSERT_TRUE(m_dir.isValid());
      // Drops the glyphs and settings state of an earlier test before the new folder is set, so no
      // test finds glyphs another one made.
      FontCache::deinitialize();
      FontCache::setGlyphPersistenceEnabled(false);
      FontCache::setMaximumGlyphHighResSize(256);
      FontCache::setCachePath(m_dir.path());
      // No hinting preference is set here: the layout switches hinting off in its own copy of the
      // font, which is why several tests measure with `layout.font()` instead of `m_font`.
      m_font = QFont("DejaVu Sans");
      m_font.setPixelSize(20);
    }
    void TearDown() override
    {
      FontCache::deinitialize();
      FontCache::setGlyphPersistenceEnabled(true);
    }

    // The default width of 400 leaves short texts unwrapped, so a second line comes from a line
    // break in the text; tests of wrapping or eliding pass a narrower width.
    SimpleTextLayout make(const QString& text, float width = 400, float height = 300) const
    {
      return SimpleTextLayout(text, Geomi::SizeT<float>(width, height), m_font, QTextOption());
    }

    // Each poll runs a full pass, since a glyph that was missing in one pass can only be placed by
    // a later one. False means the wait gave up.
    static bool completeAfterPasses(TextLayout& layout)
    {
      return TestSupport::waitUntil([&] {
        layout.generate();
        return layout.isComplete();
      });
    }

    /// The y positions of the laid-out lines.
    static std::vector<double> lineTops(const SimpleTextLayout& layout)
    {
      // Positions inside the Qt layout, to which the vertical alignment offset is not added; only
      // the differences between them are used.
      std::vector<double> tops;
      for (int i = 0; i < layout.layout().lineCount(); ++i)
        tops.push_back(layout.layout().lineAt(i).y());
      return tops;
    }

    QTemporaryDir m_dir;
    QFont m_font;
  };

  // Every line break becomes U+2028; the same input again changes nothing.
  TEST_F(SimpleTextLayoutTest, LineBreaksBecomeLineSeparators)
  {
    const struct
    {
      const char* name;
      QString input;
    } rows[] = {{"CR LF", "a\r\nb"}, {"LF", "a\nb"}, {"CR", "a\rb"}};
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      // Starts empty so that the first `setText` is a real change.
      SimpleTextLayout layout = make(QString());
      layout.setText(row.input);
      // CR LF has to become a single separator; replacing each character by itself would give two
      // and an empty line between "a" and "b".
      EXPECT_EQ(layout.text(), QString("a") + QChar(0x2028) + "b");
      layout.generate();
      ASSERT_TRUE(layout.isLayoutReady());
      // The raw input differs from the stored text, which holds U+2028, yet it must count as
      // unchanged and keep the layout ready.
      layout.setText(row.input);
      EXPECT_TRUE(layout.isLayoutReady());
      // The counter-check: a text that does differ clears ready, so the check before it is not
      // true by default.
      layout.setText("c");
      EXPECT_FALSE(layout.isLayoutReady());
    }
  }

  // Vertical alignment; an empty text uses its first line's height.
  TEST_F(SimpleTextLayoutTest, VerticalOffsetFollowsTheAlignment)
  {
    const QFontMetricsF metrics(m_font);
    const struct
    {
      const char* name;
      QString text;
      Qt::Alignment alignment;
      bool bottom;
      bool centre;
    } rows[] = {{"top", "x", Qt::AlignTop, false, false},
                {"bottom", "x", Qt::AlignBottom, true, false},
                {"centre", "x", Qt::AlignVCenter, false, true},
                {"empty bottom", "", Qt::AlignBottom, true, false}};
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      // The box is 100 high, the figure the expected offsets are computed from.
      SimpleTextLayout layout(row.text, Geomi::SizeT<float>(200, 100), m_font, QTextOption(row.alignment));
      layout.generate();
      // Holds for the empty text too: it still has one line, whose height the bottom alignment
      // needs.
      ASSERT_EQ(layout.layout().lineCount(), 1);
      const float height = float(layout.layout().lineAt(0).height());
      const float expected = row.bottom ? 100 - height : row.centre ? (100 - height) * 0.5f : 0;
      EXPECT_NEAR(layout.verticalOffset(), expected, 1e-3);
    }
  }

  // Line height: fixed pixels, a factor as percent or bare number, the
  // natural height otherwise; em is refused with an error.
  TEST_F(SimpleTextLayoutTest, LineHeightFromStyleValues)
  {
    // The font's leading is added on top of a line height set by style, so the expected steps
    // contain it as a separate term.
    const float leading = float(QFontMetricsF(m_font).leading());
    SimpleTextLayout natural = make("one\ntwo");
    natural.generate();
    // Distance between line tops with no line height set; the rows that are refused or say
    // "normal" must fall back to it.
    const double naturalStep = lineTops(natural)[1] - lineTops(natural)[0];
    const double lineHeight = natural.layout().lineAt(0).height();
    const struct
    {
      const char* name;
      // A percent value is stored as a factor, so 150 % is 1.5 with the percent unit and gives the
      // same step as a bare 1.5.
      StyleValue value;
      // Expected distance between the two line tops. With a natural height of 24 and no leading, a
      // factor of 1.5 gives 36.
      double step;
      // Start of the one error the row must log, or null when it must log none.
      const char* error;
    } rows[] = {
      {"24 px", StyleValue(24.0f, Attrix::Attribute::UNIT_PX), 24 + leading, nullptr},
      {"150 %", StyleValue(1.5f, Attrix::Attribute::UNIT_PERCENT), lineHeight * 1.5 + leading, nullptr},
      {"1.5", StyleValue(1.5f, Attrix::Attribute::UNIT_NONE), lineHeight * 1.5 + leading, nullptr},
      {"normal", StyleValue(QByteArray("normal")), naturalStep, nullptr},
      {"empty", StyleValue(), naturalStep, nullptr},
      {"2 em", StyleValue(2.0f, Attrix::Attribute::UNIT_EM), naturalStep, "Unsupported unit for line-height: "},
      {"keyword", StyleValue(QByteArray("tall")), naturalStep, "Not a valid value for line-height: tall"},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      // A fresh capture for each row, opened before the value is set, so it sees an error whether
      // that is logged on setting or on generating, and none from the row before.
      TestSupport::LogCapture log;
      SimpleTextLayout layout = make("one\ntwo");
      layout.setLineHeight(row.value);
      layout.generate();
      const std::vector<double> tops = lineTops(layout);
      // Must stop the row on failure, as both entries are indexed next.
      ASSERT_EQ(tops.size(), 2u);
      EXPECT_NEAR(tops[1] - tops[0], row.step, 1e-3);
      const QStringList errors = log.texts(Torvik::Trace::ERROR);
      if (row.error)
      {
        // Exactly one: a refused value must not be reported again by a later step of the same
        // layout.
        ASSERT_EQ(errors.size(), 1);
        EXPECT_TRUE(errors[0].startsWith(row.error)) << errors[0].toStdString();
      }
      else
        EXPECT_EQ(errors, QStringList());
    }
  }

  // Letter spacing: absolute pixels, percent, "normal"; a bare number is refused.
  TEST_F(SimpleTextLayoutTest, LetterSpacingFromStyleValues)
  {
    const struct
    {
      const char* name;
      StyleValue value;
      QFont::SpacingType type;
      // The factor 1.1 becomes 110, as QFont counts percentage spacing from 100. A negative value
      // marks rows where the font must keep its spacing.
      double spacing;
      const char* error;
    } rows[] = {
      {"2 px", StyleValue(2.0f, Attrix::Attribute::UNIT_PX), QFont::AbsoluteSpacing, 2, nullptr},
      {"110 %", StyleValue(1.1f, Attrix::Attribute::UNIT_PERCENT), QFont::PercentageSpacing, 110, nullptr},
      {"normal", StyleValue(QByteArray("normal")), QFont::PercentageSpacing, 100, nullptr},
      {"bare number", StyleValue(3.0f, Attrix::Attribute::UNIT_NONE), QFont::PercentageSpacing, -1,
       "Not a valid value for letter-spacing: "},
      {"em", StyleValue(1.0f, Attrix::Attribute::UNIT_EM), QFont::PercentageSpacing, -1,
       "Unsupported unit for letter-spacing: "},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      TestSupport::LogCapture log;
      SimpleTextLayout layout = make("spaced");
      layout.setLetterSpacing(row.value);
      layout.generate();
      // Refused values leave the type at percentage, which is QFont's default, so this also shows
      // that nothing was applied.
      EXPECT_EQ(layout.font().letterSpacingType(), row.type);
      // -1: the spacing the font had.
      EXPECT_NEAR(layout.font().letterSpacing(), row.spacing < 0 ? m_font.letterSpacing() : row.spacing, 1e-3);
      const QStringList errors = log.texts(Torvik::Trace::ERROR);
      // This check does not end the test when it fails, so the condition after it tests for an
      // empty list before reading the first error.
      EXPECT_EQ(errors.size(), row.error ? 1 : 0);
      if (row.error && !errors.isEmpty())
      {
        EXPECT_TRUE(errors[0].startsWith(row.error)) << errors[0].toStdString();
      }
    }
  }

  // Eliding: an ellipsis at the end and the full width kept; the first line
  // starts at the indent and is that much narrower.
  TEST_F(SimpleTextLayoutTest, ElideAndIndent)
  {
    const QString text = "a rather long line of text that does not fit";
    // 120 pixels is far too narrow for the text: with eliding it is cut, and without it wraps into
    // several lines.
    SimpleTextLayout elided = make(text, 120);
    elided.setElideText(true);
    elided.setIndent(10);
    elided.generate();
    EXPECT_TRUE(elided.layout().text().endsWith(QChar(0x2026))) << elided.layout().text().toStdString();
    // Measured on the original text with the layout's own font, since the text held by the Qt
    // layout is already shortened.
    EXPECT_NEAR(elided.untruncatedWidth(), QFontMetricsF(elided.font()).horizontalAdvance(text), 1e-3);

    SimpleTextLayout wrapped = make(text, 120);
    wrapped.setIndent(10);
    wrapped.generate();
    ASSERT_GE(wrapped.layout().lineCount(), 2);
    EXPECT_EQ(wrapped.layout().lineAt(0).x(), 10);
    // The indent comes off the first line's width, 120 - 10 = 110, so its right edge stays at 120;
    // the second line has the full width again.
    EXPECT_EQ(wrapped.layout().lineAt(0).width(), 110);
    EXPECT_EQ(wrapped.layout().lineAt(1).x(), 0);
    EXPECT_EQ(wrapped.layout().lineAt(1).width(), 120);
    // Nothing is cut here, so the untruncated width is simply the width of the box around the
    // lines.
    EXPECT_NEAR(wrapped.untruncatedWidth(), wrapped.boundingBox().width(), 1e-3);
  }

  // The selection's glyphs get the selection colour; the rest none of their own.
  TEST_F(SimpleTextLayoutTest, SelectionHasItsColour)
  {
    SimpleTextLayout layout = make("abcdef");
    // Start 2 and length 3 select "cde", leaving "a", "b" and "f" as the three plain glyphs.
    layout.setSelection({2, 3, QColor(Qt::green)});
    ASSERT_TRUE(completeAfterPasses(layout));
    int selected = 0, plain = 0;
    for (int i = 0; i < layout.groupCount(); ++i)
    {
      // An invalid colour marks glyphs without a colour of their own. A group in some third colour
      // is added to neither sum, so the totals would come out short.
      if (layout.group(i).colour == QColor(Qt::green))
        selected += int(layout.items(i).size());
      else if (!layout.group(i).colour.isValid())
        plain += int(layout.items(i).size());
    }
    EXPECT_EQ(selected, 3);
    EXPECT_EQ(plain, 3);

    SimpleTextLayout none = make("abcdef");
    // A selection of length 0 covers no glyph and must not split the text: one group remains,
    // without a colour.
    none.setSelection({2, 0, QColor(Qt::green)});
    ASSERT_TRUE(completeAfterPasses(none));
    ASSERT_EQ(none.groupCount(), 1);
    EXPECT_FALSE(none.group(0).colour.isValid());
  }

  // Each quad sits at the pen position Qt's own layout gives for the same
  // font and text, within 1/64 pixel.
  TEST_F(SimpleTextLayoutTest, QuadsAtQtPenPositions)
  {
    // Pairs such as "AV", "Wa" and "To" are usually kerned, so adding up plain advances would miss
    // Qt's positions. The width of 1000 keeps it all on one line.
    const QString text = "Typography, kerning: AV Wa To.";
    SimpleTextLayout layout = make(text, 1000);
    ASSERT_TRUE(completeAfterPasses(layout));

    // The font as the layout used it: unhinted, its stretch settled.
    const QFont font = layout.font();
    ASSERT_EQ(font.hintingPreference(), QFont::PreferNoHinting);
    QTextOption option;
    // The reference has to use design metrics as the layout does; advances rounded to whole pixels
    // would drift apart along the line.
    option.setUseDesignMetrics(true);
    QTextLayout reference(text, font);
    reference.setTextOption(option);
    reference.beginLayout();
    QTextLine line = reference.createLine();
    line.setLineWidth(1000);
    line.setPosition(QPointF(0, 0));
    reference.endLayout();

    std::vector<std::pair<float, float>> expected;
    for (const QGlyphRun& run : reference.glyphRuns())
    {
      // The stretch comes from the layout's font because it is part of the cache key. Another
      // value would open a different cache, whose first request returns null.
      FontCache& cache = FontCache::acquire(run.rawFont(), font.stretch());
      // Cached locations are in units of a 128-pixel font. At 20 pixels the factor is 0.15625, so
      // the 60-unit margin around a glyph becomes 9.375 pixels.
      const float c = float(run.rawFont().pixelSize()) / 128.0f;
      for (int i = 0; i < run.glyphIndexes().size(); ++i)
      {
        const FontCache::Glyph* glyph = cache.glyph(run.rawFont(), run.glyphIndexes()[i]);
        ASSERT_NE(glyph, nullptr) << FontCache::fontKey(run.rawFont(), font.stretch()).toStdString() << " "
                                  << run.glyphIndexes()[i] << " " << run.rawFont().pixelSize();
        // A space yields the empty glyph with size 0, for which the layout makes no quad; counting
        // it would break the size comparison below.
        if (glyph->size.x > 0)
          expected.emplace_back(float(run.positions()[i].x()) + c * glyph->location.x,
                                float(run.positions()[i].y()) + c * glyph->location.y);
      }
    }
    std::vector<std::pair<float, float>> actual;
    for (int g = 0; g < layout.groupCount(); ++g)
      for (const TextLayout::Item& item : layout.items(g))
        actual.emplace_back(item.vertices[0][0], item.vertices[0][1]);
    // The loop below indexes both lists with one counter, so unequal sizes must end the test here.
    ASSERT_EQ(actual.size(), expected.size());
    // The layout lists quads by group and the reference by glyph run. Sorting both by x, then y,
    // pairs them without relying on either order.
    std::sort(actual.begin(), actual.end());
    std::sort(expected.begin(), expected.end());
    for (size_t i = 0; i < actual.size(); ++i)
    {
      EXPECT_NEAR(actual[i].first, expected[i].first, 1.0 / 64) << i;
      EXPECT_NEAR(actual[i].second, expected[i].second, 1.0 / 64) << i;
    }
  }

  // One cached layout per arguments and render thread.
  TEST_F(SimpleTextLayoutTest, CachedLayoutPerRenderThread)
  {
    const Geomi::SizeT<float> size(300, 50);
    // The cache hands out references to its own entries, so comparing addresses tells whether two
    // calls reached the same entry.
    SimpleTextLayout& a = SimpleTextLayout::cachedLayout("cached", size, m_font, QTextOption());
    EXPECT_EQ(&SimpleTextLayout::cachedLayout("cached", size, m_font, QTextOption()), &a);
    EXPECT_NE(&SimpleTextLayout::cachedLayout("cached!", size, m_font, QTextOption()), &a);
    // A cached layout comes back already generated; the test never calls `generate()`.
    EXPECT_TRUE(a.isLayoutReady());
    // The cache goes by the render thread index, not the actual thread, so changing the index is
    // enough to stand in for a second one.
    Glimra::RenderManager::setThreadIndex(1);
    SimpleTextLayout& b = SimpleTextLayout::cachedLayout("cached", size, m_font, QTextOption());
    // Set back before the last lookup, which must find the entry of index 0 again, and so that
    // later tests do not run under index 1.
    Glimra::RenderManager::setThreadIndex(0);
    EXPECT_NE(&b, &a);
    EXPECT_EQ(&SimpleTextLayout::cachedLayout("cached", size, m_font, QTextOption()), &a);
    // The cache is static and would outlive the test. `a` and `b` refer into it, so they must not
    // be used after this.
    SimpleTextLayout::clearCache();
  }

  // An entry unused for more than 400 frame-time units goes at the next purge;
  // a marked layout shows whether the cache made a new one.
  TEST_F(SimpleTextLayoutTest, PurgeDropsEntriesUnusedFor400Units)
  {
    const Geomi::SizeT<float> size(300, 50);
    // The indent is not among the lookup arguments, so 7 survives only while the same entry does.
    // The lookup is itself a use: every call renews the entry's time, or makes a new unmarked
    // entry if it was dropped.
    const auto marked = [&] {
      return SimpleTextLayout::cachedLayout("purged", size, m_font, QTextOption()).indent() == 7;
    };
    Glimra::RenderManager::setFrameTimeForTesting(1000);
    SimpleTextLayout::cachedLayout("purged", size, m_font, QTextOption()).setIndent(7);
    // Times are set in pairs because the purge measures from the frame before the current one.
    // Setting 1401 next makes 1400 the last frame: 1400 - 1000 = 400, which is not more than 400.
    Glimra::RenderManager::setFrameTimeForTesting(1400);
    Glimra::RenderManager::setFrameTimeForTesting(1401);
    SimpleTextLayout::purgeCacheForTest();
    ASSERT_TRUE(marked()) << "last use 1000, last frame 1400: kept";
    // The last frame is now 1401, 401 units after the first use, so the entry is kept only because
    // the check above used it again.
    Glimra::RenderManager::setFrameTimeForTesting(1401);
    Glimra::RenderManager::setFrameTimeForTesting(1402);
    SimpleTextLayout::purgeCacheForTest();
    ASSERT_TRUE(marked()) << "used again at 1401";
    // That last check ran at 1402, and 1802 - 1402 = 400 is again just within the limit.
    Glimra::RenderManager::setFrameTimeForTesting(1802);
    Glimra::RenderManager::setFrameTimeForTesting(1803);
    SimpleTextLayout::purgeCacheForTest();
    ASSERT_TRUE(marked()) << "last use 1402, last frame 1802: kept";
    // The check at 1803 was the last use, and 2204 - 1803 = 401 is the first distance over the
    // limit.
    Glimra::RenderManager::setFrameTimeForTesting(2204);
    Glimra::RenderManager::setFrameTimeForTesting(2205);
    SimpleTextLayout::purgeCacheForTest();
    EXPECT_FALSE(marked()) << "last use 1803, last frame 2204: purged";
    // The failed lookup has just made a new entry without the mark. It is marked here, otherwise
    // the check after `clearCache` would pass even if nothing had been cleared.
    SimpleTextLayout::cachedLayout("purged", size, m_font, QTextOption()).setIndent(7);
    SimpleTextLayout::clearCache();
    EXPECT_FALSE(marked());
    // The check above put an entry back into the cache, so it is cleared once more for the tests
    // that follow.
    SimpleTextLayout::clearCache();
  }
} // namespace
