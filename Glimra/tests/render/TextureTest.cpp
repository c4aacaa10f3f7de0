// TextureTest.cpp - the texture's fields, its two counters, sizes, dirty
// regions, and the atlas packer and its group.
#include <Glimra/image/Image.hpp>
#include <Glimra/render/RenderManager.hpp>
#include <Glimra/render/Texture.hpp>
#include <Glimra/render/TextureAtlas.hpp>

#include <Torvik/formats/ColorPMA.hpp>

#include <QtCore/QRect>
#include <QtGui/QRegion>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using Glimra::PixelFormat;
using Glimra::Texture;
using Glimra::TextureAtlas;

namespace
{
  const PixelFormat rgba{PixelFormat::LAYOUT_RGBA, PixelFormat::TYPE_UBYTE, false};
  const PixelFormat rgb{PixelFormat::LAYOUT_RGB, PixelFormat::TYPE_UBYTE, false};
  const PixelFormat alpha{PixelFormat::LAYOUT_ALPHA, PixelFormat::TYPE_UBYTE, false};
}

// A new texture has no data, RGB bytes, linear filters and clamping.
TEST(Texture, Defaults)
{
  Texture texture;
  EXPECT_EQ(texture.resourceType(), Glimra::RenderResource::TYPE_TEXTURE);
  EXPECT_EQ(texture.dimensions(), 0u);
  EXPECT_FALSE(texture.isValid());
  EXPECT_EQ(texture.dataFormat(), rgb);
  EXPECT_EQ(texture.getMinFilter(), Texture::FILTER_LINEAR);
  EXPECT_EQ(texture.getMagFilter(), Texture::FILTER_LINEAR);
  Texture::Wrap s, t, r;
  texture.getWrap(s, t, r);
  EXPECT_EQ(std::vector<int>({s, t, r}), std::vector<int>(3, Texture::WRAP_CLAMP));
  EXPECT_EQ(texture.paramsGeneration(), 0);
  EXPECT_EQ(texture.generation(), 0);
  // No driver: an index at or beyond the driver count gives an empty region.
  EXPECT_EQ(Glimra::RenderManager::driverCount(), 0u);
  texture.addDirtyRect(QRect(0, 0, 1, 1));
  EXPECT_TRUE(texture.dirtyRegion(0).isEmpty());
  EXPECT_TRUE(texture.takeDirtyRegion(5).isEmpty());
}

// setData: dimensions, translucency from the format, borrowed or shared data.
TEST(Texture, SetData)
{
  std::vector<unsigned char> pixels(256 * 128 * 4);
  Texture texture;
  texture.setTranslucency(false);
  texture.setData(256, 128, rgba, pixels.data());
  EXPECT_EQ(texture.dimensions(), 2u);
  EXPECT_EQ(texture.depth(), 1u);
  EXPECT_TRUE(texture.translucent());
  EXPECT_FALSE(texture.allowAsyncUpload());
  EXPECT_EQ(texture.generation(), 1);
  EXPECT_EQ(texture.data().get(), pixels.data());
  EXPECT_TRUE(texture.isValid());
  texture.setData(256, 128, rgb, pixels.data());
  EXPECT_FALSE(texture.translucent());
  EXPECT_EQ(texture.generation(), 2);
  texture.setData(16, rgb, pixels.data());
  EXPECT_EQ(texture.dimensions(), 1u);
  EXPECT_EQ(texture.height(), 1u);

  std::weak_ptr<const void> watch;
  {
    auto shared = std::make_shared<std::vector<unsigned char>>(16);
    watch = shared;
    texture.setData(2, 2, rgba, std::shared_ptr<const void>(shared, shared->data()));
  }
  EXPECT_TRUE(texture.allowAsyncUpload());
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(texture.dataInfo().dataSize, 16u);
  texture.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(texture.dimensions(), 0u);
  EXPECT_EQ(texture.dataFormat(), PixelFormat());
  EXPECT_EQ(texture.generation(), 4);
}

// Storage changes raise the generation, sampling changes the parameter
// generation, each only when the value changes (setSamples always).
TEST(Texture, Counters)
{
  Texture texture;
  struct Step
  {
    const char* name;
    std::function<void()> change;
    int generation, params;
  };
  const Step steps[] = {
    {"same min filter", [&] { texture.setMinFilter(Texture::FILTER_LINEAR); }, 0, 0},
    {"new min filter", [&] { texture.setMinFilter(Texture::FILTER_NEAREST); }, 0, 1},
    {"new mag filter", [&] { texture.setMagFilter(Texture::FILTER_NEAREST); }, 0, 2},
    {"same wrap", [&] { texture.setWrap(Texture::WRAP_CLAMP, Texture::WRAP_CLAMP, Texture::WRAP_CLAMP); }, 0, 2},
    {"new wrap r", [&] { texture.setWrap(Texture::WRAP_CLAMP, Texture::WRAP_CLAMP, Texture::WRAP_REPEAT); }, 0, 3},
    {"same border", [&] { texture.setBorderColor(Torvik::ColorPMA(0, 0, 0, 0)); }, 0, 3},
    {"new border", [&] { texture.setBorderColor(Torvik::ColorPMA(0, 0, 0, 1)); }, 0, 4},
    {"NaN border", [&] { texture.setBorderColor(Torvik::ColorPMA(NAN, 0, 0, 1)); }, 0, 5},
    {"NaN border again", [&] { texture.setBorderColor(Torvik::ColorPMA(NAN, 0, 0, 1)); }, 0, 6},
    {"samples", [&] { texture.setSamples(4); }, 1, 6},
    {"samples again", [&] { texture.setSamples(4); }, 2, 6},
    {"same line size", [&] { texture.setLineSizeBytes(0); }, 2, 6},
    {"new line size", [&] { texture.setLineSizeBytes(64); }, 3, 6},
    {"internal format", [&] { texture.setInternalFormat(0x8058); }, 4, 6},
    {"same internal format", [&] { texture.setInternalFormat(0x8058); }, 4, 6},
    {"mipmaps", [&] { texture.setMipmapsEnabled(true); }, 5, 6},
    {"same mipmaps", [&] { texture.setMipmapsEnabled(true); }, 5, 6},
    {"translucency", [&] { texture.setTranslucency(true); }, 5, 6},
  };
  for (const Step& step : steps)
  {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(texture.generation(), step.generation);
    EXPECT_EQ(texture.paramsGeneration(), step.params);
  }
}

// Data sizes of compressed and plain formats; the line size falls back to
// width x bytes per pixel.
TEST(Texture, DataSize)
{
  struct Case
  {
    unsigned width, height, depth;
    PixelFormat format;
    size_t expected;
  };
  const Case cases[] = {
    {5, 5, 1, PixelFormat(PixelFormat::COMPRESSED_RGB_DXT1, false), 32},
    {5, 5, 1, PixelFormat(PixelFormat::COMPRESSED_RGBA_DXT1, false), 32},
    {5, 5, 1, PixelFormat(PixelFormat::COMPRESSED_RGBA_DXT3, false), 64},
    {5, 5, 1, PixelFormat(PixelFormat::COMPRESSED_RGBA_DXT5, false), 64},
    {5, 5, 7, PixelFormat(PixelFormat::COMPRESSED_RGBA_DXT5, false), 64},
    {100, 10, 3, rgba, 12000},
    {3, 2, 1, rgb, 18},
  };
  for (const Case& c : cases)
  {
    Texture texture;
    texture.setData(c.width, c.height, c.depth, c.format, nullptr);
    EXPECT_EQ(texture.dataSize(), c.expected) << c.width << "x" << c.height << "x" << c.depth;
  }
  Texture texture;
  texture.setData(10, 2, rgba, nullptr);
  texture.setLineSizeBytes(48);
  EXPECT_EQ(texture.lineSizeBytes(), 48u);
  EXPECT_EQ(texture.dataSize(), 96u);
  texture.setLineSizeBytes(0);
  EXPECT_EQ(texture.lineSizeBytes(), 40u);
}

// Dirty rectangles are clipped to the texture and reach every thread; a
// thread takes only its own; setData and a new driver list empty them.
TEST(Texture, DirtyRegions)
{
  struct Reset
  {
    ~Reset() { Glimra::RenderManager::setDrivers({}); }
  } reset;
  // The drivers are never called here: the list only sizes the arrays.
  Glimra::RenderManager::setDrivers({nullptr, nullptr});
  Texture texture;
  texture.setData(100, 50, rgba, nullptr);
  texture.addDirtyRect(QRect(90, 40, 20, 20));
  texture.addDirtyRect(QRect(200, 0, 5, 5));
  for (unsigned thread : {0u, 1u})
    EXPECT_EQ(texture.dirtyRegion(thread), QRegion(90, 40, 10, 10));
  EXPECT_EQ(texture.takeDirtyRegion(1), QRegion(90, 40, 10, 10));
  EXPECT_TRUE(texture.dirtyRegion(1).isEmpty());
  EXPECT_EQ(texture.dirtyRegion(0), QRegion(90, 40, 10, 10));
  Texture copy(texture);
  EXPECT_EQ(copy.dirtyRegion(0), QRegion(90, 40, 10, 10));
  EXPECT_NE(copy.resourceId(), texture.resourceId());
  EXPECT_EQ(copy.generation(), texture.generation());
  texture.setData(100, 50, rgba, nullptr);
  EXPECT_TRUE(texture.dirtyRegion(0).isEmpty());
  Glimra::RenderManager::setDrivers({nullptr, nullptr, nullptr});
  EXPECT_TRUE(copy.dirtyRegion(0).isEmpty());
  EXPECT_TRUE(copy.dirtyRegion(2).isEmpty());
}

// The image's own texture shows its pixels and follows its changes.
TEST(Texture, ImageTexture)
{
  Glimra::Image image;
  ASSERT_TRUE(image.allocate(8, 4, rgba));
  const Texture& texture = image.texture();
  EXPECT_EQ(texture.width(), 8u);
  EXPECT_EQ(texture.height(), 4u);
  EXPECT_EQ(texture.data().get(), image.data());
  EXPECT_EQ(Glimra::RenderManager::getResource<Texture>(texture.resourceId()), &texture);
  const int generation = texture.generation();
  ASSERT_TRUE(image.allocate(16, 4, rgba));
  EXPECT_GT(image.texture().generation(), generation);
  EXPECT_EQ(image.texture().width(), 16u);
  EXPECT_EQ(image.texture().data().get(), image.data());
}

namespace
{
  struct Placed
  {
    int x, y, width, height;
    bool operator==(const Placed&) const = default;
  };

  Placed placed(const std::shared_ptr<TextureAtlas::Node>& node)
  {
    return node ? Placed{node->location.x, node->location.y, node->size.width, node->size.height}
                : Placed{0, 0, -1, -1};
  }
}

// The root covers the atlas inside the padding; a request that fills it
// takes it whole and nothing fits afterwards.
TEST(TextureAtlas, RootAndFullInsert)
{
  TextureAtlas atlas(Geomi::SizeT<int>(64, 64), alpha, 1);
  EXPECT_EQ(atlas.size(), Geomi::SizeT<int>(64, 64));
  EXPECT_EQ(atlas.padding(), 1);
  EXPECT_EQ(atlas.texture().width(), 64u);
  EXPECT_EQ(atlas.texture().data().get(), atlas.image().data());
  EXPECT_EQ(atlas.image().data()[64 * 64 - 1], 0);
  EXPECT_EQ(placed(atlas.insert({62, 62})), (Placed{1, 1, 62, 62}));
  EXPECT_FALSE(atlas.insert({1, 1}));
}

// Splits: across when there is more room across, down otherwise; slack up
// to the padding takes a leaf whole; removed areas are not reused.
TEST(TextureAtlas, Splits)
{
  struct Case
  {
    const char* name;
    std::vector<Geomi::SizeT<int>> requests;
    std::vector<Placed> expected;
  };
  const Case cases[] = {
    {"across first", {{10, 20}, {10, 42}, {10, 41}}, {{1, 1, 10, 20}, {12, 1, 10, 42}, {1, 22, 10, 41}}},
    {"down on a tie", {{20, 20}, {62, 41}}, {{1, 1, 20, 20}, {1, 22, 62, 41}}},
    {"slack of the padding", {{61, 61}, {1, 1}}, {{1, 1, 61, 61}, {0, 0, -1, -1}}},
    {"slack of padding + 1", {{60, 61}, {1, 61}}, {{1, 1, 60, 61}, {62, 1, 1, 61}}},
    {"too large", {{63, 1}}, {{0, 0, -1, -1}}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    TextureAtlas atlas(Geomi::SizeT<int>(64, 64), alpha, 1);
    std::vector<Placed> got;
    for (auto request : c.requests)
      got.push_back(placed(atlas.insert(request)));
    EXPECT_EQ(got, c.expected);
  }
  TextureAtlas atlas(Geomi::SizeT<int>(64, 64), alpha, 1);
  auto node = atlas.insert({10, 20});
  EXPECT_EQ(placed(node), (Placed{1, 1, 10, 20}));
  atlas.remove(std::move(node));
  EXPECT_EQ(placed(atlas.insert({10, 20})), (Placed{1, 22, 10, 20}));
}

namespace
{
  struct Item
  {
    TextureAtlas* atlas = nullptr;
    std::shared_ptr<TextureAtlas::Node> node;
  };
}

// A group grows by one atlas per insert that fits nowhere: 4096 first,
// 8192 after; a request beyond 8190 comes back unplaced.
TEST(TextureAtlas, Group)
{
  Glimra::TextureAtlasGroup<Item> group(alpha);
  Item& first = group.insert({4000, 4000});
  ASSERT_NE(first.atlas, nullptr);
  EXPECT_EQ(first.atlas->size(), Geomi::SizeT<int>(4096, 4096));
  Item& small = group.insert({90, 90});
  EXPECT_EQ(small.atlas, first.atlas);
  Item& second = group.insert({5000, 100});
  ASSERT_NE(second.atlas, nullptr);
  EXPECT_EQ(second.atlas->size(), Geomi::SizeT<int>(8192, 8192));
  EXPECT_EQ(placed(second.node), (Placed{1, 1, 5000, 100}));
  Item& huge = group.insert({8191, 10});
  EXPECT_EQ(huge.atlas, nullptr);
  EXPECT_FALSE(huge.node);
  EXPECT_EQ(group.items().size(), 4u);
  EXPECT_EQ(group.atlases().size(), 3u);
  EXPECT_EQ(group.atlases().back().size(), Geomi::SizeT<int>(8192, 8192));
}
