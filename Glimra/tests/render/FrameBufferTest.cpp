// Frame buffers and render buffers: attachment formats, generation rules and
// the propagation of size and sample changes.
#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/FrameBuffer.hpp>
#include <Glimra/render/RenderBuffer.hpp>
#include <Glimra/render/Texture.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{
  using FB = Glimra::FrameBuffer;

  // A new frame buffer is unsized, single-sampled and bound for both.
  TEST(FrameBuffer, Defaults)
  {
    const FB fb(FB::FRAMEBUFFER_TYPE_WINDOW);
    EXPECT_EQ(fb.targetType(), FB::FRAMEBUFFER_TYPE_WINDOW);
    EXPECT_EQ(fb.targetBind(), FB::FRAMEBUFFER_BIND_READ_DRAW);
    EXPECT_EQ(fb.size(), Geomi::SizeT<int>(-1, -1));
    EXPECT_EQ(fb.samples(), 0u);
    EXPECT_EQ(fb.resourceType(), Glimra::RenderResource::TYPE_FRAMEBUFFER);
    const Glimra::RenderBuffer rb;
    EXPECT_EQ(rb.size(), Geomi::SizeT<int>(-1, -1));
    EXPECT_EQ(rb.format(), 0u);
    EXPECT_EQ(rb.samples(), 0);
  }

  // The format an owned render buffer gets per attachment point; a non-zero
  // format is used unchanged.
  TEST(FrameBuffer, RenderBufferAttachmentFormats)
  {
    struct Row
    {
      const char* name;
      unsigned attachment;
      unsigned format;
      unsigned expected;
    };
    const Row rows[] = {
      {"depth", 0x8D00, 0, 0x1902},    {"stencil", 0x8D20, 0, 0x1901},  {"depth-stencil", 0x821A, 0, 0x88F0},
      {"colour 0", 0x8CE0, 0, 0x1908}, {"colour 3", 0x8CE3, 0, 0x1908}, {"given format", 0x8D00, 0x81A6, 0x81A6},
    };
    for (const Row& row : rows)
    {
      FB fb(FB::FRAMEBUFFER_TYPE_NORMAL);
      fb.setSize(Geomi::SizeT<int>(64, 32));
      fb.setSamples(2);
      const int generation = fb.generation();
      Glimra::RenderBuffer& rb = fb.createRenderBufferAttachment(row.attachment, row.format);
      EXPECT_EQ(rb.format(), row.expected) << row.name;
      EXPECT_EQ(rb.size(), Geomi::SizeT<int>(64, 32)) << row.name;
      EXPECT_EQ(rb.samples(), 2) << row.name;
      EXPECT_EQ(fb.generation(), generation + 1) << row.name;
      EXPECT_EQ(fb.renderBuffer(row.attachment), &rb) << row.name;
      EXPECT_EQ(fb.renderBufferAttachments().value(row.attachment), rb.resourceId()) << row.name;
    }
  }

  // A render buffer that already matches keeps its generation; the frame
  // buffer's rises either way. One that differs is set from the frame buffer.
  TEST(FrameBuffer, AttachRenderBufferGenerations)
  {
    FB fb(FB::FRAMEBUFFER_TYPE_NORMAL);
    fb.setSize(Geomi::SizeT<int>(16, 16));
    Glimra::RenderBuffer matching;
    matching.setStorageFormat(Geomi::SizeT<int>(16, 16), 0x1908, 0);
    const int before = matching.generation();
    int fbGeneration = fb.generation();
    fb.attach(FB::ATTACHMENT_COLOR0, matching);
    EXPECT_EQ(matching.generation(), before);
    EXPECT_EQ(fb.generation(), ++fbGeneration);

    Glimra::RenderBuffer other;
    const int otherBefore = other.generation();
    fb.attach(FB::ATTACHMENT_DEPTH, other);
    EXPECT_EQ(other.generation(), otherBefore + 1);
    EXPECT_EQ(other.format(), 0x1902u);
    EXPECT_EQ(other.size(), Geomi::SizeT<int>(16, 16));
    EXPECT_EQ(fb.generation(), ++fbGeneration);

    Glimra::RenderBuffer copy(other);
    EXPECT_NE(copy.resourceId(), other.resourceId());
    EXPECT_EQ(copy.format(), 0x1902u);
    const int copyGeneration = copy.generation();
    copy.setStorageFormat(copy.size(), copy.format(), copy.samples());
    EXPECT_EQ(copy.generation(), copyGeneration);
  }

  // setSize: the current size changes nothing and logs nothing; a new size
  // resizes every attachment, raises the generation by one and logs one line.
  TEST(FrameBuffer, SetSizePropagates)
  {
    TestSupport::LogCapture log;
    FB fb(FB::FRAMEBUFFER_TYPE_NORMAL);
    fb.setSize(Geomi::SizeT<int>(8, 8));
    Glimra::Texture& colour = fb.createTextureAttachment(FB::ATTACHMENT_COLOR0, Glimra::PixelFormat::rgbaUByte(true));
    Glimra::RenderBuffer& depth = fb.createRenderBufferAttachment(FB::ATTACHMENT_DEPTH, 0);
    log.clear();

    const int generation = fb.generation();
    const int colourGeneration = colour.generation();
    const int depthGeneration = depth.generation();
    fb.setSize(Geomi::SizeT<int>(8, 8));
    EXPECT_EQ(fb.generation(), generation);
    EXPECT_EQ(colour.generation(), colourGeneration);
    EXPECT_TRUE(log.texts().isEmpty()) << log.texts().join('\n').toStdString();

    fb.setSize(Geomi::SizeT<int>(640, 480));
    EXPECT_EQ(fb.generation(), generation + 1);
    EXPECT_EQ(colour.width(), 640u);
    EXPECT_EQ(colour.height(), 480u);
    EXPECT_GT(colour.generation(), colourGeneration);
    EXPECT_EQ(colour.dataFormat(), Glimra::PixelFormat::rgbaUByte(true));
    EXPECT_EQ(depth.size(), Geomi::SizeT<int>(640, 480));
    EXPECT_EQ(depth.format(), 0x1902u);
    EXPECT_EQ(depth.generation(), depthGeneration + 1);
    EXPECT_EQ(log.texts(Torvik::Trace::DEBUG),
              QStringList{QStringLiteral("FrameBuffer::setSize # FB-RESIZE 640x480 (invalidate fix active)")});
  }

  // setSamples raises every texture's generation and that of each render
  // buffer whose samples differ, but not the frame buffer's own.
  TEST(FrameBuffer, SetSamplesPropagates)
  {
    FB fb(FB::FRAMEBUFFER_TYPE_NORMAL);
    fb.setSize(Geomi::SizeT<int>(4, 4));
    Glimra::Texture& colour = fb.createTextureAttachment(FB::ATTACHMENT_COLOR0, Glimra::PixelFormat::rgbaUByte(true));
    Glimra::RenderBuffer& depth = fb.createRenderBufferAttachment(FB::ATTACHMENT_DEPTH, 0);
    Glimra::RenderBuffer already;
    already.setStorageFormat(Geomi::SizeT<int>(4, 4), 0x1901, 4);
    fb.attach(FB::ATTACHMENT_STENCIL, already);
    // Attaching set the frame buffer's samples (0) on it.
    already.setStorageFormat(Geomi::SizeT<int>(4, 4), 0x1901, 4);

    const int generation = fb.generation();
    const int colourGeneration = colour.generation();
    const int depthGeneration = depth.generation();
    const int alreadyGeneration = already.generation();
    fb.setSamples(4);
    EXPECT_EQ(fb.samples(), 4u);
    EXPECT_EQ(fb.generation(), generation);
    EXPECT_EQ(colour.generation(), colourGeneration + 1);
    EXPECT_EQ(colour.samples(), 4u);
    EXPECT_EQ(depth.generation(), depthGeneration + 1);
    EXPECT_EQ(depth.samples(), 4);
    EXPECT_EQ(already.generation(), alreadyGeneration);
  }

  // Lookups: null without an attachment and after the attached texture died;
  // a second texture at the same point replaces the first.
  TEST(FrameBuffer, TextureLookupsAndReplacement)
  {
    FB fb(FB::FRAMEBUFFER_TYPE_NORMAL);
    fb.setSize(Geomi::SizeT<int>(2, 2));
    EXPECT_EQ(fb.texture(FB::ATTACHMENT_COLOR0), nullptr);
    auto first = std::make_unique<Glimra::Texture>();
    fb.attach(FB::ATTACHMENT_COLOR0, *first);
    EXPECT_EQ(fb.texture(FB::ATTACHMENT_COLOR0), first.get());
    EXPECT_EQ(first->width(), 2u);
    Glimra::Texture second;
    fb.attach(FB::ATTACHMENT_COLOR0, second);
    EXPECT_EQ(fb.textureAttachments().size(), 1);
    EXPECT_EQ(fb.textureAttachments().value(FB::ATTACHMENT_COLOR0), second.resourceId());
    Glimra::Texture third;
    fb.attach(FB::ATTACHMENT_COLOR0 + 1, third);
    third.setData(1, 1, Glimra::PixelFormat::rgbaUByte(true), nullptr);
    {
      Glimra::Texture gone;
      fb.attach(FB::ATTACHMENT_COLOR0 + 2, gone);
    }
    EXPECT_EQ(fb.texture(FB::ATTACHMENT_COLOR0 + 2), nullptr);
    EXPECT_EQ(fb.texture(FB::ATTACHMENT_COLOR0 + 1), &third);
    fb.setSize(Geomi::SizeT<int>(3, 3));
    EXPECT_EQ(third.width(), 3u);
  }

  // A frame buffer moved inside a growing list still raises its own
  // generation, and its owned attachments keep their ids.
  TEST(FrameBuffer, MovedFrameBufferKeepsWorking)
  {
    std::vector<FB> list;
    list.emplace_back(FB::FRAMEBUFFER_TYPE_NORMAL);
    list.front().setSize(Geomi::SizeT<int>(4, 4));
    Glimra::Texture& owned =
      list.front().createTextureAttachment(FB::ATTACHMENT_COLOR0, Glimra::PixelFormat::rgbaUByte(true));
    const Glimra::RenderResource::Id id = list.front().resourceId();
    for (int i = 0; i < 8; ++i)
      list.emplace_back(FB::FRAMEBUFFER_TYPE_NORMAL);
    FB& moved = list.front();
    EXPECT_EQ(moved.resourceId(), id);
    const int generation = moved.generation();
    moved.createRenderBufferAttachment(FB::ATTACHMENT_DEPTH, 0);
    EXPECT_EQ(moved.generation(), generation + 1);
    EXPECT_EQ(moved.texture(FB::ATTACHMENT_COLOR0), &owned);
    moved.setTargetBind(FB::FRAMEBUFFER_BIND_READ);
    moved.setTargetBind(FB::FRAMEBUFFER_BIND_READ);
    EXPECT_EQ(moved.generation(), generation + 2);
  }
}
