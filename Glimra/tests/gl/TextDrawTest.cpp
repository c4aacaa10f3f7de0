// The render context's text drawing: the passes and their blocks, glyph
// batches per command, the outline limit, layouts of an old atlas, and the
// drawn ink against Qt's painter.
#include "gl/RenderContextFixture.hpp"

#include <Glimra/gl/BufferGL.hpp>
#include <Glimra/gl/CommandBuffersGL.hpp>
#include <Glimra/gl/ProgramGL.hpp>
#include <Glimra/gl/RenderDriverGLPrivate.hpp>
#include <Glimra/gl/TextStyle.hpp>
#include <Glimra/render/RenderCommand.hpp>
#include <Glimra/text/FontCache.hpp>
#include <Glimra/text/SimpleTextLayout.hpp>

#include <Attrix/Node.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/executors/BGThread.hpp>

#include <QtCore/QTemporaryDir>
#include <QtGui/QFontDatabase>
#include <QtGui/QPainter>

#include <array>
#include <cstring>

namespace
{
  /// What one recorded text command carries: its record, its program and the
  /// uniform buffer its block lies in.
  struct TextDrawCommand
  {
    Glimra::RenderCommand command;
    Glimra::ProgramGL* program = nullptr;
    uint32_t uniformBuffer = 0;
    int textures = 0;
    /// The 196 bytes of the block, read after the flush uploaded them.
    std::array<float, 49> block{};
  };

  class TextDraw : public GlimraGLTest::RenderContextFixture
  {
  protected:
    static void SetUpTestSuite()
    {
      ASSERT_GE(QFontDatabase::addApplicationFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"), 0);
      // The glyph cache makes its glyphs on the shared scheduler.
      s_scheduler = new std::shared_ptr<Torvik::BGThread>(Torvik::BGThread::instance());
      if ((*s_scheduler)->threads() == 0)
        (*s_scheduler)->run(2);
      s_cache = new QTemporaryDir;
      Glimra::FontCache::setCachePath(s_cache->path());
      Glimra::FontCache::setGlyphPersistenceEnabled(false);
    }
    static void TearDownTestSuite()
    {
      Glimra::FontCache::deinitialize();
      Glimra::FontCache::setGlyphPersistenceEnabled(true);
      (*s_scheduler)->shutdown();
      delete s_scheduler;
      delete s_cache;
    }

    void SetUp() override
    {
      RenderContextFixture::SetUp();
      setDirectRendering(true);
      makeContext();
      Glimra::FontCache::setMaximumGlyphHighResSize(512);
      m_font = QFont("DejaVu Sans");
      m_font.setPixelSize(64);
      m_style.setFont(m_font);
      m_style.setFillColor(1, 1, 1, 1);
    }

    Glimra::CommandBuffersGL& commands() { return *driver->d().commands; }

    /// A laid-out text whose glyphs are all there.
    std::unique_ptr<Glimra::SimpleTextLayout> layout(const QString& text, float width = 1000, float height = 100)
    {
      auto made =
        std::make_unique<Glimra::SimpleTextLayout>(text, Geomi::SizeT<float>(width, height), m_font, QTextOption());
      EXPECT_TRUE(TestSupport::waitUntil([&] {
        made->generate();
        return made->isComplete();
      }));
      Attrix::Node::processQueue();
      return made;
    }

    /// The commands `draw` records, with their blocks as uploaded.
    std::vector<TextDrawCommand> record(const std::function<void(Glimra::RenderContext&)>& draw,
                                        const Glimra::FrameBuffer* into = nullptr)
    {
      std::vector<TextDrawCommand> recorded;
      drawFrame(
        [&](Glimra::RenderContext& rc) {
          const size_t before = commands().translucent.size();
          draw(rc);
          for (size_t i = before; i < commands().translucent.size(); ++i)
          {
            const Glimra::SortEntryGL& entry = commands().translucent[i];
            TextDrawCommand c;
            c.command = commands().renderCommands[size_t(entry.renderIndex)];
            c.program = entry.key.program;
            c.uniformBuffer = entry.key.uniformBuffer->handle();
            for (Glimra::TextureGL* texture : entry.key.textures)
              c.textures += texture ? 1 : 0;
            recorded.push_back(c);
          }
        },
        1, into);
      for (TextDrawCommand& c : recorded)
      {
        gl().glBindBuffer(GL_UNIFORM_BUFFER, c.uniformBuffer);
        gl().glGetBufferSubData(GL_UNIFORM_BUFFER, c.command.uniformOffsetBytes, 196, c.block.data());
        gl().glBindBuffer(GL_UNIFORM_BUFFER, 0);
      }
      return recorded;
    }

    static std::array<float, 4> colourOf(const TextDrawCommand& c)
    {
      return {c.block[32], c.block[33], c.block[34], c.block[35]};
    }
    static std::array<float, 4> edgesOf(const TextDrawCommand& c)
    {
      return {c.block[44], c.block[45], c.block[46], c.block[47]};
    }

    static std::shared_ptr<Torvik::BGThread>* s_scheduler;
    static QTemporaryDir* s_cache;
    QFont m_font;
    Glimra::TextStyle m_style;
  };

  std::shared_ptr<Torvik::BGThread>* TextDraw::s_scheduler = nullptr;
  QTemporaryDir* TextDraw::s_cache = nullptr;

  // A plain style draws one text pass; shadow and glow come first, in that
  // order, each with its colour and edges, the text in front of them.
  TEST_F(TextDraw, PassesShadowGlowText)
  {
    auto text = layout("Hg");
    const Geomi::RectT<float> view(0, 0, 1000, 100);
    const Geomi::Vector2T<float> origin(0, 0);
    const auto drawPlain = [&](Glimra::RenderContext& rc) { rc.drawText(*text, origin, view, m_style, false); };
    std::vector<TextDrawCommand> plain = record(drawPlain);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].program, &driver->handle(renderContext->fontShader()));
    EXPECT_EQ(colourOf(plain[0]), (std::array<float, 4>{1, 1, 1, 1}));
    EXPECT_EQ(edgesOf(plain[0]), (std::array<float, 4>{0.5f, 0.5f, 1.0f, 0.0f}));
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(plain[0].block[40 + i], (i < 2 ? -1 : 1) * std::numeric_limits<float>::infinity()) << i;

    m_style.setShadowColor(Torvik::ColorPMA(0, 0, 0.5f, 0.5f));
    m_style.setShadowBlur(0.2f);
    m_style.setShadowOffset({3, 4});
    m_style.setGlow(0.4f);
    m_style.setGlowColor(Torvik::ColorPMA(0, 0.25f, 0, 0.25f));
    m_style.setThickness(17.5f);
    m_style.setClip(1);
    std::vector<TextDrawCommand> all = record([&](Glimra::RenderContext& rc) {
      rc.pushOpacity(0.5f);
      rc.drawText(*text, {10, 20}, view, m_style, false);
      rc.popOpacity();
    });
    ASSERT_EQ(all.size(), 3u);
    const float g = 0.5f - 0.1f;
    EXPECT_EQ(colourOf(all[0]), (std::array<float, 4>{0, 0, 0.25f, 0.25f}));
    EXPECT_NEAR(all[0].block[44], g - 0.1f, 1e-6);
    EXPECT_NEAR(all[0].block[45], g + 0.1f, 1e-6);
    EXPECT_EQ(colourOf(all[1]), (std::array<float, 4>{0, 0.125f, 0, 0.125f}));
    EXPECT_NEAR(all[1].block[44], 0.6f * g, 1e-6);
    EXPECT_NEAR(all[1].block[45], g, 1e-6);
    EXPECT_EQ(colourOf(all[2]), (std::array<float, 4>{0.5f, 0.5f, 0.5f, 0.5f}));
    EXPECT_NEAR(all[2].block[44], g, 1e-6);
    // Each later pass lies in front; the shadow's model moves by its offset.
    EXPECT_GT(all[0].block[48], all[1].block[48]);
    EXPECT_GT(all[1].block[48], all[2].block[48]);
    // Model matrix, column by column: the translation is in column 3.
    EXPECT_EQ(all[0].block[16 + 12], 13.0f);
    EXPECT_EQ(all[0].block[16 + 13], 24.0f);
    EXPECT_EQ(all[2].block[16 + 12], 10.0f);
    EXPECT_EQ(all[2].block[16 + 13], 20.0f);
    // Clipped to the view rectangle.
    EXPECT_EQ(all[2].block[40], 0.0f);
    EXPECT_EQ(all[2].block[42], 1000.0f);
  }

  // 2,500 glyphs: commands of 1000, 1000 and 500 glyphs, 6n - 2 indices each.
  TEST_F(TextDraw, GlyphsInBatchesOf1000)
  {
    m_font.setPixelSize(8);
    auto text = layout(QString(2500, QChar('x')), 100000, 100000);
    ASSERT_EQ(text->groupCount(), 1);
    ASSERT_EQ(text->items(0).size(), 2500u);
    std::vector<TextDrawCommand> recorded = record([&](Glimra::RenderContext& rc) {
      rc.drawText(*text, {0, 0}, Geomi::RectT<float>(0, 0, 100, 100), m_style, false);
    });
    ASSERT_EQ(recorded.size(), 3u);
    const uint64_t indices[3] = {5998, 5998, 2998};
    for (int i = 0; i < 3; ++i)
    {
      EXPECT_EQ(recorded[size_t(i)].command.primitiveCount, indices[i]) << i;
      EXPECT_TRUE(recorded[size_t(i)].command.indexed);
      EXPECT_EQ(recorded[size_t(i)].command.primitiveType, Glimra::PRIMITIVE_TRIANGLE_STRIP);
      EXPECT_EQ(recorded[size_t(i)].textures, 1);
    }
  }

  // The outline: a stroke of 350 is limited to e = 1; none gives edge 0.
  TEST_F(TextDraw, StrokeWidthLimitsTheOutline)
  {
    auto text = layout("o");
    const struct
    {
      float stroke;
      float lower;
      float outline;
    } rows[] = {{0, 0.5f, 0}, {35, 0.3f, 0.5f}, {350, -0.5f, 0.5f}};
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.stroke);
      m_style.setStrokeWidth(row.stroke);
      m_style.setStrokeColor(1, 0, 0, 1);
      std::vector<TextDrawCommand> recorded = record([&](Glimra::RenderContext& rc) {
        rc.drawText(*text, {0, 0}, Geomi::RectT<float>(0, 0, 100, 100), m_style, false);
      });
      ASSERT_EQ(recorded.size(), 1u);
      EXPECT_NEAR(recorded[0].block[44], row.lower, 1e-6);
      EXPECT_NEAR(recorded[0].block[45], row.lower, 1e-6);
      EXPECT_EQ(recorded[0].block[47], row.outline);
      EXPECT_EQ(recorded[0].block[36], 1.0f);
    }
  }

  // A layout built for an older atlas generation draws nothing until generated again.
  TEST_F(TextDraw, OldAtlasLayoutDrawsNothing)
  {
    auto text = layout("Hg");
    Glimra::FontCache::init();
    const Geomi::RectT<float> view(0, 0, 100, 100);
    EXPECT_TRUE(record([&](Glimra::RenderContext& rc) { rc.drawText(*text, {0, 0}, view, m_style, false); }).empty());
    text->generate();
    EXPECT_EQ(record([&](Glimra::RenderContext& rc) { rc.drawText(*text, {0, 0}, view, m_style, false); }).size(), 1u);
  }

  // "Hg" at 64 pixels: the drawn ink box lies within 2 pixels of the box Qt's
  // painter inks for the same font and place.
  TEST_F(TextDraw, InkBoxMatchesThePainter)
  {
    const int w = 200, h = 100;
    Glimra::FrameBuffer big{Glimra::FrameBuffer::FRAMEBUFFER_TYPE_NORMAL};
    makeTarget(big, w, h);
    QFont font = m_font;
    font.setHintingPreference(QFont::PreferNoHinting);
    auto text = layout("Hg", float(w), float(h));
    record(
      [&](Glimra::RenderContext& rc) {
        rc.drawText(*text, {10, 5}, Geomi::RectT<float>(0, 0, float(w), float(h)), m_style, false);
      },
      &big);
    const GlimraGLTest::Pixels pixels = read(big);

    QImage reference(w, h, QImage::Format_ARGB32_Premultiplied);
    reference.fill(Qt::transparent);
    {
      QPainter painter(&reference);
      painter.setFont(font);
      painter.setPen(Qt::white);
      painter.drawText(QRectF(10, 5, w, h), Qt::AlignLeft | Qt::AlignTop, "Hg");
    }
    struct Box
    {
      int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
      void add(int x, int y)
      {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
    } drawn, painted;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
      {
        // Frame buffers hold layout row y in GL row y.
        if (pixels.at(x, y)[3] > 127)
          drawn.add(x, y);
        if (qAlpha(reference.pixel(x, y)) > 127)
          painted.add(x, y);
      }
    ASSERT_GE(painted.x1, 0);
    ASSERT_GE(drawn.x1, 0) << "nothing drawn";
    EXPECT_NEAR(drawn.x0, painted.x0, 2);
    EXPECT_NEAR(drawn.y0, painted.y0, 2);
    EXPECT_NEAR(drawn.x1, painted.x1, 2);
    EXPECT_NEAR(drawn.y1, painted.y1, 2);
  }
} // namespace
