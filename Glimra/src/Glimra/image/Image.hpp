#pragma once

// Image.hpp: the CPU-side image of the library: size, pixel format, row
// stride and a pixel buffer that the image owns or borrows, plus an optional
// texture mirror that follows every change of buffer, size or format.

#include <Glimra/image/PixelFormat.hpp>

#include <Geomi/Vector4T.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QSize>

#include <cstdint>
#include <memory>

class QString;

namespace Glimra
{
  class CodecRegistry;
  class Texture;

  /// What a codec's ping reports. Callers set `mipmaps` to 1 before a ping;
  /// only mipmap files change it.
  struct ImageInfo
  {
    int width = 0;
    int height = 0;
    int mipmaps = 1;
    PixelFormat pixelFormat;
  };

  class Image
  {
  public:
    Image();
    Image(const Image& other);
    Image(Image&& other) noexcept;
    Image& operator=(const Image& other);
    Image& operator=(Image&& other) noexcept;
    virtual ~Image();

    int width() const { return m_width; }
    int height() const { return m_height; }
    QSize size() const { return QSize(m_width, m_height); }
    float aspect() const { return float(m_width) / float(m_height); }
    /// Bytes from one row to the next (width x bytes per pixel unless a
    /// borrowed buffer set another stride).
    int lineSize() const { return m_lineSize ? m_lineSize : m_width * m_format.bytesPerPixel(); }
    const PixelFormat& pixelFormat() const { return m_format; }
    unsigned char* data() { return m_data; }
    const unsigned char* data() const { return m_data; }
    unsigned char* bytes() { return m_data; }
    const unsigned char* bytes() const { return m_data; }
    unsigned char* line(int row) { return m_data + ptrdiff_t(row) * lineSize(); }
    const unsigned char* line(int row) const { return m_data + ptrdiff_t(row) * lineSize(); }
    bool isEmpty() const { return m_data == nullptr; }
    bool hasAlpha() const { return m_format.hasAlpha(); }
    bool hasPreMultipliedAlpha() const { return m_format.isPremultipliedAlpha(); }
    uint64_t generation() const { return m_generation; }
    void changed() { ++m_generation; }
    bool hasTexture() const;
    /// The texture mirror, created on first call.
    Texture& texture();
    const Texture& constTexture() const;

    /// A zeroed buffer of width x bytes per pixel x height bytes (the buffer is
    /// kept when the byte count is unchanged). Negative sizes, sizes above the
    /// pixel budget and failed allocations leave the image empty in `format`
    /// and return false.
    bool allocate(int width, int height, const PixelFormat& format);
    /// Borrows `buffer` (the caller keeps it alive); the stride may be negative.
    void setData(unsigned char* buffer, int width, int height, PixelFormat format, int lineSize);
    bool fromData(const unsigned char* source, int width, int height, const PixelFormat& format);
    void clear();
    void zero();

    Geomi::Vector4T<float> pixel(int x, int y) const;
    /// (0, 0, 0, 0) outside the image.
    Geomi::Vector4T<float> safePixel(int x, int y) const;
    unsigned char pixelAlpha(float u, float v) const;
    void setPixel(int x, int y, const Geomi::Vector4T<float>& value);

    bool setPixelFormat(const PixelFormat& format);
    void toPreMultipliedAlpha();
    void toPostMultipliedAlpha();
    void flipVertical();

    bool copyResample(const Image& source, int width, int height);
    void minify(const Image& source, int width, int height);
    bool quarterSize(const Image& source);

    bool read(const QString& path, bool premultiply = false);
    static bool ping(const QString& path, ImageInfo& info);
    bool write(const QString& path) const;
    static CodecRegistry& codecs();

    /// The largest width x height that any image of the process may hold;
    /// readers refuse larger headers before they allocate anything.
    static uint64_t pixelBudget();
    static void setPixelBudget(uint64_t pixels);
    /// Whether a width x height image of `bytesPerPixel` may be allocated:
    /// both non-negative, within the pixel budget, and its rows addressable
    /// with a 32-bit stride. Logs the reason under `who` when not.
    static bool checkSize(int64_t width, int64_t height, int bytesPerPixel, const char* who);

  private:
    /// Destroys the texture mirror. It is defined with the mirror's other
    /// functions beside the textures (ImageTexture.cpp), so that the image
    /// and its codecs need only the texture's declaration.
    struct TextureDelete
    {
      void operator()(Texture* texture) const noexcept;
    };

    void freeBuffer();
    void updateTexture();
    void markDirty();
    void markDirty(int x, int y, int width, int height);
    /// Makes the texture mirror a copy of the one of `other`, which has one.
    void copyTexture(const Image& other);

    int m_width = 0;
    int m_height = 0;
    int m_lineSize = 0;
    PixelFormat m_format;
    unsigned char* m_data = nullptr;
    bool m_borrowed = false;
    uint64_t m_generation = 0;
    std::unique_ptr<Texture, TextureDelete> m_texture;
    /// Guards creation and copying of the texture mirror only.
    mutable Torvik::Mutex m_mutex;
  };
}
