#pragma once

// PixelFormat.hpp: how the bytes of one pixel are laid out. The enumerator
// values are the OpenGL enumeration values; they are stored in image files
// and passed to OpenGL unchanged, so they must keep these numbers.

class QString;

namespace Glimra
{
  class PixelFormat
  {
  public:
    enum ChannelLayout
    {
      LAYOUT_UNKNOWN = 0,
      LAYOUT_STENCIL_INDEX = 6401,
      LAYOUT_DEPTH_COMPONENT = 6402,
      LAYOUT_RED = 6403,
      LAYOUT_GREEN = 6404,
      LAYOUT_BLUE = 6405,
      LAYOUT_ALPHA = 6406,
      LAYOUT_RGB = 6407,
      LAYOUT_RGBA = 6408,
      LAYOUT_BGR = 32992,
      LAYOUT_BGRA = 32993,
      LAYOUT_RED_GREEN = 33319,
    };

    enum ChannelType
    {
      TYPE_UNKNOWN = 0,
      TYPE_BYTE = 5120,
      TYPE_UBYTE = 5121,
      TYPE_SHORT = 5122,
      TYPE_USHORT = 5123,
      TYPE_INT = 5124,
      TYPE_UINT = 5125,
      TYPE_FLOAT = 5126,
      TYPE_DOUBLE = 5130,
    };

    enum Compression
    {
      COMPRESSION_NONE = 0,
      COMPRESSED_RGB_DXT1 = 33776,
      COMPRESSED_RGBA_DXT1 = 33777,
      COMPRESSED_RGBA_DXT3 = 33778,
      COMPRESSED_RGBA_DXT5 = 33779,
    };

    constexpr PixelFormat() = default;
    constexpr PixelFormat(ChannelLayout layout, ChannelType type, bool premultiplied)
      : m_layout(layout), m_type(type), m_premultiplied(premultiplied)
    {
    }
    constexpr PixelFormat(Compression compression, bool premultiplied)
      : m_compression(compression), m_premultiplied(premultiplied)
    {
    }

    bool operator==(const PixelFormat& o) const
    {
      return m_layout == o.m_layout && m_type == o.m_type && m_compression == o.m_compression &&
             m_premultiplied == o.m_premultiplied;
    }
    bool operator!=(const PixelFormat& o) const { return !(*this == o); }

    static PixelFormat alphaUByte(bool premultiplied) { return {LAYOUT_ALPHA, TYPE_UBYTE, premultiplied}; }
    static PixelFormat redUByte(bool premultiplied) { return {LAYOUT_RED, TYPE_UBYTE, premultiplied}; }
    static PixelFormat greenUByte(bool premultiplied) { return {LAYOUT_GREEN, TYPE_UBYTE, premultiplied}; }
    static PixelFormat blueUByte(bool premultiplied) { return {LAYOUT_BLUE, TYPE_UBYTE, premultiplied}; }
    static PixelFormat redGreenUByte(bool premultiplied) { return {LAYOUT_RED_GREEN, TYPE_UBYTE, premultiplied}; }
    static PixelFormat rgbUByte(bool premultiplied) { return {LAYOUT_RGB, TYPE_UBYTE, premultiplied}; }
    static PixelFormat bgrUByte(bool premultiplied) { return {LAYOUT_BGR, TYPE_UBYTE, premultiplied}; }
    static PixelFormat rgbaUByte(bool premultiplied) { return {LAYOUT_RGBA, TYPE_UBYTE, premultiplied}; }
    static PixelFormat bgraUByte(bool premultiplied) { return {LAYOUT_BGRA, TYPE_UBYTE, premultiplied}; }
    static PixelFormat redFloat(bool premultiplied) { return {LAYOUT_RED, TYPE_FLOAT, premultiplied}; }
    static PixelFormat redGreenFloat(bool premultiplied) { return {LAYOUT_RED_GREEN, TYPE_FLOAT, premultiplied}; }

    ChannelLayout layout() const { return m_layout; }
    ChannelType type() const { return m_type; }
    Compression compression() const { return m_compression; }
    bool isPremultipliedAlpha() const { return m_premultiplied; }
    void setPremultipliedAlpha(bool premultiplied) { m_premultiplied = premultiplied; }

    /// Channels of the layout, or of the compressed format; 0 for values
    /// outside the tables.
    int numChannels() const;
    /// Channels times bytes per channel; 0 for an unknown type and for every
    /// compressed format (compressed sizes are counted per level).
    int bytesPerPixel() const;
    bool hasAlpha() const;
    /// "PixelFormat(LAYOUT_RGBA, TYPE_UBYTE, post-multiplied)"; the compression
    /// is not shown.
    QString toString() const;

    static int channelsOfLayout(int layout);
    static int bytesOfType(int type);

  private:
    ChannelLayout m_layout = LAYOUT_UNKNOWN;
    ChannelType m_type = TYPE_UNKNOWN;
    Compression m_compression = COMPRESSION_NONE;
    bool m_premultiplied = false;
  };
}
