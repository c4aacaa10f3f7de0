// The rich-text layout: a document laid out by Qt, coloured and linked
// fragments, list bullets, and the document's copy per thread.
#include <Glimra/text/RichTextLayout.hpp>

#include <Glimra/text/FontCache.hpp>

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QFontDatabase>
#include <QtGui/QGlyphRun>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QTextLayout>
#include <QtGui/QTextList>

#include <gtest/gtest.h>

#include <thread>

namespace
{
  using Glimra::FontCache;
  using Glimra::RichTextLayout;
  using Glimra::TextLayout;

  // Fixture over process-wide state: the glyph cache and its settings are static, so each test
  // starts from a deinitialised cache pointing at its own temporary folder. Glyphs are made in the
  // background, so a test that looks at quads first has to go through `completeAfterPasses`.
  class RichTextLayoutTest : public ::testing::Test
  {
  protected:
    // Registered once per suite because the documents ask for the font by family name, not by
    // file. `addApplicationFont` returns -1 on failure, hence the check against 0.
    static void SetUpTestSuite()
    {
      ASSERT_GE(QFontDatabase::addApplicationFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"), 0);
    }
    void SetUp() override
    {
      ASSERT_TRUE(m_dir.isValid());
      FontCache::deinitialize();
      FontCache::setGlyphPersistenceEnabled(false);
      FontCache::setMaximumGlyphHighResSize(256);
      FontCache::setCachePath(m_dir.path());
    }
    // Persistence is switched back on because the setting is static and would otherwise carry over
    // into later tests in the same process.
    void TearDown() override
    {
      FontCache::deinitialize();
      FontCache::setGlyphPersistenceEnabled(true);
    }

    static void setUp(RichTextLayout& layout, const QString& html)
    {
      QTextDocument& document = layout.document();
      QFont font("DejaVu Sans");
      font.setPixelSize(20);
      // A new default font replaces the one the layout gave its document, and with it the
      // no-hinting preference, so the preference is set again here.
      font.setHintingPreference(QFont::PreferNoHinting);
      document.setDefaultFont(font);
      document.setHtml(html);
    }

    // Runs generate passes until no glyph is outstanding. A pass that meets a glyph not yet in the
    // cache stays incomplete and has to be repeated; false means the wait gave up.
    static bool completeAfterPasses(TextLayout& layout)
    {
      return TestSupport::waitUntil([&] {
        layout.generate();
        return layout.isComplete();
      });
    }

    // Quads over all groups. Fragments of different colours land in different groups, so one
    // group's size says little about the whole text.
    static size_t itemCount(const TextLayout& layout)
    {
      size_t count = 0;
      for (int i = 0; i < layout.groupCount(); ++i)
        count += layout.items(i).size();
      return count;
    }

    QTemporaryDir m_dir;
  };

  // A fresh layout makes its document on first use; its box is that
  // document's size.
  TEST_F(RichTextLayoutTest, FreshLayoutHasTheEmptyDocumentsSize)
  {
    RichTextLayout layout(Geomi::SizeT<float>(300, 100));
    // Asked before `document()` is called, so the box has to cope with a document nobody has
    // requested yet.
    const Geomi::RectT<float> box = layout.boundingBox();
    const QSizeF size = layout.document().documentLayout()->documentSize();
    EXPECT_EQ(box.low.x, 0.0f);
    EXPECT_EQ(box.high.x, float(size.width()));
    EXPECT_EQ(box.high.y, float(size.height()));
    EXPECT_TRUE(layout.document().defaultTextOption().useDesignMetrics());
    EXPECT_EQ(layout.document().defaultFont().hintingPreference(), QFont::PreferNoHinting);
  }

  // A change of the document's content clears layout ready; with
  // auto-generate on it lays out again at once.
  TEST_F(RichTextLayoutTest, ContentChangeInvalidates)
  {
    RichTextLayout layout(Geomi::SizeT<float>(300, 100));
    setUp(layout, "one");
    layout.generate();
    ASSERT_TRUE(layout.isLayoutReady());
    // The edit goes straight to the document and the layout is not told, so it has to notice the
    // change through the document itself.
    layout.document().setPlainText("two");
    EXPECT_FALSE(layout.isLayoutReady());
    layout.generate();
    EXPECT_TRUE(layout.isLayoutReady());
    layout.setAutoGenerate(true);
    layout.document().setPlainText("three lines\nof\ntext");
    // No `generate()` stands between the edit and this check; ready can only come from the
    // automatic pass.
    EXPECT_TRUE(layout.isLayoutReady());
    EXPECT_EQ(layout.boundingBox().high.y, float(layout.document().documentLayout()->documentSize().height()));
  }

  // Coloured fragments have groups of their colour; a link's region is found.
  TEST_F(RichTextLayoutTest, ColouredAndLinkedFragments)
  {
    RichTextLayout layout(Geomi::SizeT<float>(400, 100));
    setUp(layout, "ab<span style=\"color:#00ff00\">cde</span><a href=\"https://link.invalid/\">fg</a>");
    ASSERT_TRUE(completeAfterPasses(layout));
    size_t green = 0;
    for (int i = 0; i < layout.groupCount(); ++i)
      if (layout.group(i).colour == QColor(0, 255, 0))
        green += layout.items(i).size();
    EXPECT_EQ(green, 3u);
    // "ab", "cde" and "fg" give 2 + 3 + 2 = 7 quads, of which the span's three are green.
    EXPECT_EQ(itemCount(layout), 7u);
    // The link's glyphs are the last two quads; their centre lies in its region.
    const TextLayout::Item* last = nullptr;
    // Finds the rightmost quad by its left edge. Groups are split by colour, so the last item of
    // the last group need not be the last glyph of the text.
    for (int i = 0; i < layout.groupCount(); ++i)
      for (const TextLayout::Item& item : layout.items(i))
        if (!last || item.vertices[0][0] > last->vertices[0][0])
          last = &item;
    ASSERT_NE(last, nullptr);
    // Vertices 0 and 3 are opposite corners, so their mean is the quad's centre.
    const Geomi::Vector2T<float> centre((last->vertices[0][0] + last->vertices[3][0]) / 2,
                                        (last->vertices[0][1] + last->vertices[3][1]) / 2);
    EXPECT_EQ(layout.findUrl(centre), QUrl("https://link.invalid/"));
    EXPECT_EQ(layout.findUrl(Geomi::Vector2T<float>(-500, -500)), QUrl());
  }

  // Three list items, three bullets 1.5 bullet widths before the indented text.
  TEST_F(RichTextLayoutTest, ListItemsGetBullets)
  {
    RichTextLayout layout(Geomi::SizeT<float>(400, 300));
    setUp(layout, "<ul><li>x</li><li>x</li><li>x</li></ul>");
    ASSERT_TRUE(completeAfterPasses(layout));
    // One quad for each "x" and one for each bullet: 3 + 3.
    EXPECT_EQ(itemCount(layout), 6u);

    QTextDocument& document = layout.document();
    const QTextBlock first = document.begin();
    ASSERT_NE(first.textList(), nullptr);
    const QRectF rect = document.documentLayout()->blockBoundingRect(first);
    // Lays the bullet out separately with Qt, to get its right edge and pen position independently
    // of the layout under test.
    QTextLayout bullet(QString(QChar(0x2219)), first.charFormat().font());
    bullet.beginLayout();
    QTextLine line = bullet.createLine();
    line.setLineWidth(qreal(TextLayout::pointToPixelSize(float(first.charFormat().font().pointSizeF()))));
    line.setPosition(QPointF(0, 0));
    bullet.endLayout();
    const QRectF b = bullet.boundingRect();
    // Only the indent product is truncated. With an indent width of 40, indent 1 and a bullet
    // whose right edge is at 6, the origin is left + 40 - 9 = left + 31.
    const float originX =
      float(rect.left() + std::trunc(document.indentWidth() * first.textList()->format().indent()) - b.right() * 1.5);
    const QGlyphRun run = bullet.glyphRuns().value(0);
    ASSERT_EQ(run.glyphIndexes().size(), 1);
    // The stretch is part of the cache key, so the 0 must match what the layout asked for. The
    // glyph is then already loaded and a single request without waiting returns it.
    const FontCache::Glyph* glyph = FontCache::acquire(run.rawFont(), 0).glyph(run.rawFont(), run.glyphIndexes()[0]);
    ASSERT_NE(glyph, nullptr);
    // Glyph locations are in units of a 128-pixel font, so a 32-pixel font scales them by 0.25
    // before they are added to the pen position.
    const float expectedX0 =
      originX + float(run.positions()[0].x()) + float(run.rawFont().pixelSize()) / 128.0f * glyph->location.x;
    int bullets = 0;
    for (int i = 0; i < layout.groupCount(); ++i)
      for (const TextLayout::Item& item : layout.items(i))
        if (std::abs(item.vertices[0][0] - expectedX0) < 1e-3f)
          ++bullets;
    EXPECT_EQ(bullets, 3);
  }

  // A new bullet text waits for the next glyph pass.
  TEST_F(RichTextLayoutTest, NewBulletAppearsWithTheNextGlyphPass)
  {
    RichTextLayout layout(Geomi::SizeT<float>(400, 300));
    setUp(layout, "<ul><li>x</li></ul>");
    ASSERT_TRUE(completeAfterPasses(layout));
    ASSERT_EQ(itemCount(layout), 2u);
    layout.setListBullet("--");
    // Still complete: the new bullet alone does not make the existing quads outdated.
    EXPECT_TRUE(layout.isComplete());
    layout.generate();
    EXPECT_EQ(itemCount(layout), 2u);
    // Brings on the new glyph pass; the `generate()` before it kept the old bullet. Afterwards
    // "--" gives two quads and "x" one, hence 3.
    FontCache::init();
    ASSERT_TRUE(completeAfterPasses(layout));
    EXPECT_EQ(itemCount(layout), 3u);
  }

  // Another thread gets its own copy of the document, with the same content.
  TEST_F(RichTextLayoutTest, SecondThreadWorksOnACopy)
  {
    RichTextLayout layout(Geomi::SizeT<float>(400, 300));
    setUp(layout, "shared text");
    // Taken on this thread first, so the original belongs to it and the other thread is the one
    // that needs a copy.
    const QTextDocument* original = &layout.document();
    const QTextDocument* copy = nullptr;
    QString text;
    std::thread other([&] {
      copy = &layout.document();
      // The text is read while the thread still runs. After the join only the pointer's value is
      // compared, so the test does not depend on how long the copy lives.
      text = copy->toPlainText();
    });
    other.join();
    EXPECT_NE(copy, original);
    EXPECT_EQ(text, QString("shared text"));
  }
} // namespace
