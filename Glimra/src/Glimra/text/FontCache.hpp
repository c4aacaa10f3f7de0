// Glimra/text/FontCache.hpp - signed-distance-field glyph images of one font,
// packed into the process-wide glyph atlases and kept on disk between runs.
//
// A glyph is asked for by index. The first request only queues work and
// answers null; background tasks load the glyph's image from the on-disk
// cache or render its outline at high resolution and compute the distance
// field, place it in an atlas and publish it. Callers ask again on their next
// pass. Every image is made for a normalised 128-pixel font; layouts scale
// the quads by the font's pixel size over 128.
#pragma once

#include <Glimra/render/TextureAtlas.hpp>

#include <Geomi/Vector2T.hpp>

#include <array>
#include <cstdint>
#include <memory>

class QRawFont;
class QString;

namespace Torvik
{
  class Mutex;
}

namespace Glimra
{
  class FontCache
  {
  public:
    /// A finished glyph. Records are owned by the atlas group and live until
    /// `deinitialize()`; a non-null glyph never changes.
    struct Glyph
    {
      /// Null for the empty glyph.
      TextureAtlas* atlas = nullptr;
      std::shared_ptr<TextureAtlas::Node> node;
      /// Corners of the image in the atlas: top-left, top-right, bottom-left,
      /// bottom-right.
      std::array<Geomi::Vector2T<float>, 4> textureCoordinates{};
      /// Top-left corner of the quad relative to the pen position on the
      /// baseline (y down), in units of the 128-pixel font.
      Geomi::Vector2T<float> location;
      /// Width and height of the quad in the same units; 0 x 0 for the empty glyph.
      Geomi::Vector2T<float> size;
    };

    class GlyphGenerator;
    class FileCacheLoader;
    class FileCacheIndexLoader;

    ~FontCache();
    FontCache(const FontCache&) = delete;
    FontCache& operator=(const FontCache&) = delete;

    /// The cache of the font's key ("family.style.weight.stretch.slant"),
    /// made on first use. Any thread.
    static FontCache& acquire(const QRawFont& font, int stretch);
    /// The finished glyph, or null while it is being made (the request then
    /// queues the work and never waits for it). Any thread.
    Glyph* glyph(const QRawFont& font, unsigned glyphIndex);
    /// The normalised font size the images are made for: 128.
    float pixelSize() const;

    /// Increments the atlas generation.
    static void init();
    /// Layouts built for another generation rebuild their glyphs.
    static int generation();
    /// Destroys every cache, every glyph record and every atlas, then empties
    /// the simple-layout cache, whose layouts refer to them.
    static void deinitialize();
    /// The shared glyph atlases, guarded by `atlasMutex()`.
    static TextureAtlasGroup<Glyph>& atlas();
    static Torvik::Mutex& atlasMutex();
    /// Glyphs waiting for generation, over all fonts.
    static uint64_t glyphGeneratorQueue();

    /// Start-up settings, before the first glyph request.
    /// Creates the folder with its parents and writes new glyphs there.
    static void setCachePath(const QString& path);
    /// A folder of prepared glyphs that is read first and never written.
    static void setReadOnlyCachePath(const QString& path);
    /// Whether newly generated glyphs are written to the writable folder (default true).
    static void setGlyphPersistenceEnabled(bool enabled);
    /// Side in pixels of the high-resolution rendering (default 3072).
    static void setMaximumGlyphHighResSize(int size);

    /// The key of a font as `acquire` computes it.
    static QString fontKey(const QRawFont& font, int stretch);

    class D;

  private:
    explicit FontCache(const QString& key);
    std::unique_ptr<D> m_d;
  };
}
