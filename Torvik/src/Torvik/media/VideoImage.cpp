// VideoImage.cpp - plane layouts, allocation and copying of video frames.
#include <Torvik/media/VideoImage.hpp>

#include <Torvik/log/Trace.hpp>

#include <Geomi/Vector2T.hpp>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Torvik
{
  namespace
  {
    struct Extent
    {
      int rowBytes = 0;
      int rows = 0;
    };

    /// The bytes per row and rows that copyData moves for each plane. For the
    /// formats whose layout is not listed with copyData, plane 0 of the Bayer
    /// mosaic is one byte per sample and the 4:1:1 planar chroma planes are a
    /// quarter of the width, as planeSize says.
    bool copyExtent(ImageFormat format, int w, int h, int plane, Extent& out)
    {
      out = {};
      const bool chroma = plane == 1 || plane == 2;
      switch (format)
      {
      case FORMAT_UNKNOWN:
        return true;
      case FORMAT_GRAYSCALE:
      case FORMAT_BAYER:
        if (plane == 0)
          out = {w, h};
        return true;
      case FORMAT_YUV_411:
      case FORMAT_YUV_420:
        if (plane == 0)
          out = {w + w / 2, h};
        return true;
      case FORMAT_YUV_411P:
        if (plane == 0)
          out = {w, h};
        else if (chroma)
          out = {w / 4, h};
        return true;
      case FORMAT_YUV_420P:
        if (plane == 0)
          out = {w, h};
        else if (chroma)
          out = {w / 2, h / 2};
        return true;
      case FORMAT_YUV_422:
        if (plane == 0)
          out = {2 * w, h};
        return true;
      case FORMAT_YUV_422P:
        if (plane == 0)
          out = {w, h};
        else if (chroma)
          out = {w / 2, h};
        return true;
      case FORMAT_RGB:
      case FORMAT_BGR:
        if (plane == 0)
          out = {3 * w, h};
        return true;
      case FORMAT_RGBA:
      case FORMAT_BGRA:
        if (plane == 0)
          out = {4 * w, h};
        return true;
      }
      // A value outside the enumeration has no known layout.
      return false;
    }

    int absLineSize(const VideoImage::Plane& p) { return p.m_lineSize < 0 ? -p.m_lineSize : p.m_lineSize; }
  } // namespace

  void VideoImage::Plane::set(uint8_t* data, int lineSize, PlaneType type)
  {
    m_data = data;
    m_lineSize = lineSize;
    m_type = type;
  }

  void VideoImage::Plane::allocateMemory(int rowBytes, int rows, PlaneType type, std::size_t alignment)
  {
    m_type = type;
    if (alignment == 0)
      alignment = 1;
    const std::size_t row = rowBytes > 0 ? static_cast<std::size_t>(rowBytes) : 0;
    const std::size_t lines = rows > 0 ? static_cast<std::size_t>(rows) : 0;
    const std::size_t lineSize = (row + alignment - 1) / alignment * alignment;
    // The line size is kept as a signed 32-bit count, so larger rows cannot be
    // described; the total must not wrap either.
    if (lineSize > static_cast<std::size_t>(INT_MAX) || (lines != 0 && lineSize > SIZE_MAX / lines))
      throw std::bad_alloc();
    m_lineSize = static_cast<int32_t>(lineSize);
    const std::size_t bytes = lineSize * lines;
    if (bytes == 0)
    {
      m_data = nullptr;
      return;
    }
    // aligned_alloc takes any power-of-two alignment on this platform, and
    // the size is a whole number of lines, so a multiple of the alignment.
    void* p = std::aligned_alloc(alignment, bytes);
    if (!p)
      throw std::bad_alloc();
    m_data = static_cast<uint8_t*>(p);
  }

  void VideoImage::Plane::freeMemory()
  {
    std::free(m_data);
    m_data = nullptr;
  }

  VideoImage::VideoImage(ImageFormat format, int width, int height) : m_format(format), m_width(width), m_height(height)
  {
  }

  Geomi::Vector2T<int> VideoImage::geometry() const { return {m_width, m_height}; }

  uint32_t VideoImage::size() const
  {
    const uint32_t pixels = static_cast<uint32_t>(m_width) * static_cast<uint32_t>(m_height);
    switch (m_format)
    {
    case FORMAT_GRAYSCALE:
      return pixels;
    case FORMAT_RGB:
    case FORMAT_BGR:
      return pixels * 3;
    case FORMAT_RGBA:
    case FORMAT_BGRA:
      return pixels * 4;
    default:
      return 0;
    }
  }

  void VideoImage::setFormatRGB()
  {
    m_format = FORMAT_RGB;
    m_planes[0].m_type = PLANE_RGB;
  }

  void VideoImage::setFormatRGB24()
  {
    setFormatRGB();
    for (int i = 1; i < 4; ++i)
      m_planes[i].m_type = PLANE_UNKNOWN;
  }

  void VideoImage::setFormatRGBA()
  {
    m_format = FORMAT_RGBA;
    m_planes[0].m_type = PLANE_RGBA;
  }

  void VideoImage::setFormatBGR()
  {
    m_format = FORMAT_BGR;
    m_planes[0].m_type = PLANE_BGR;
  }

  void VideoImage::setFormatBGRA()
  {
    m_format = FORMAT_BGRA;
    m_planes[0].m_type = PLANE_BGRA;
  }

  void VideoImage::setFormatYUV420()
  {
    m_format = FORMAT_YUV_420;
    m_planes[0].m_type = PLANE_YUV420;
  }

  void VideoImage::setFormatYUV420P()
  {
    m_format = FORMAT_YUV_420P;
    m_planes[0].m_type = PLANE_Y;
    m_planes[1].m_type = PLANE_U;
    m_planes[2].m_type = PLANE_V;
    m_planes[3].m_type = PLANE_UNKNOWN;
  }

  void VideoImage::setFormatYUV422P()
  {
    setFormatYUV420P();
    m_format = FORMAT_YUV_422P;
  }

  bool VideoImage::allocateMemory(ImageFormat format, int width, int height, std::size_t alignment)
  {
    if (format == m_format && width == m_width && height == m_height)
      return true;

    freeMemory();
    reset();
    m_width = width;
    m_height = height;
    // A negative size would turn into a huge allocation.
    if (width < 0 || height < 0)
      return false;

    auto packed = [&](int bytesPerPixel, PlaneType type) {
      const long long rowBytes = static_cast<long long>(width) * bytesPerPixel;
      if (rowBytes > INT_MAX)
        throw std::bad_alloc();
      m_format = format;
      m_planes[0].allocateMemory(static_cast<int>(rowBytes), height, type, alignment);
      return true;
    };
    auto planar = [&](int chromaRows) {
      m_format = format;
      m_planes[0].allocateMemory(width, height, PLANE_Y, alignment);
      m_planes[1].allocateMemory(width / 2, chromaRows, PLANE_U, alignment);
      m_planes[2].allocateMemory(width / 2, chromaRows, PLANE_V, alignment);
      return true;
    };

    switch (format)
    {
    case FORMAT_GRAYSCALE:
      return packed(1, PLANE_GRAYSCALE);
    case FORMAT_RGB:
      return packed(3, PLANE_RGB);
    case FORMAT_BGR:
      return packed(3, PLANE_BGR);
    case FORMAT_RGBA:
      return packed(4, PLANE_RGBA);
    case FORMAT_BGRA:
      return packed(4, PLANE_BGRA);
    case FORMAT_YUV_420P:
      return planar(height / 2);
    case FORMAT_YUV_422P:
      return planar(height);
    default:
      return false;
    }
  }

  bool VideoImage::allocateMemory(const VideoImage& other, std::size_t alignment)
  {
    return allocateMemory(other.m_format, other.m_width, other.m_height, alignment);
  }

  void VideoImage::freeMemory()
  {
    for (Plane& p : m_planes)
      p.freeMemory();
  }

  void VideoImage::reset()
  {
    for (Plane& p : m_planes)
      p = Plane();
    m_format = FORMAT_UNKNOWN;
    m_width = 0;
    m_height = 0;
  }

  void VideoImage::zero()
  {
    int planes = 0;
    int chromaRows = 0;
    switch (m_format)
    {
    case FORMAT_GRAYSCALE:
    case FORMAT_RGB:
    case FORMAT_RGBA:
    case FORMAT_BGR:
    case FORMAT_BGRA:
      planes = 1;
      break;
    case FORMAT_YUV_420P:
      planes = 3;
      chromaRows = m_height / 2;
      break;
    case FORMAT_YUV_422P:
      planes = 3;
      chromaRows = m_height;
      break;
    default:
      Trace::error("VideoImage::zero # unsupported format");
      return;
    }
    for (int i = 0; i < planes; ++i)
    {
      Plane& p = m_planes[i];
      if (!p.m_data)
        continue;
      const int rows = i == 0 ? m_height : chromaRows;
      // Row by row, so that a plane stored bottom-up (negative line size)
      // is filled where its rows are.
      for (int r = 0; r < rows; ++r)
        std::memset(p.line(r), 0, static_cast<std::size_t>(absLineSize(p)));
    }
  }

  bool VideoImage::copyData(const VideoImage& source)
  {
    if (source.m_format != m_format || source.m_width != m_width || source.m_height != m_height)
      return false;
    if (m_width < 0 || m_height < 0)
      return false;

    Extent extents[4];
    for (int i = 0; i < 4; ++i)
    {
      if (!copyExtent(m_format, m_width, m_height, i, extents[i]))
        return false;
      const Extent& e = extents[i];
      if (e.rowBytes <= 0 || e.rows <= 0)
        continue;
      // Check every plane before copying any, so that a refused copy
      // changes nothing and never runs past a row.
      const Plane& src = source.m_planes[i];
      const Plane& dst = m_planes[i];
      if (!src.m_data || !dst.m_data || absLineSize(src) < e.rowBytes || absLineSize(dst) < e.rowBytes)
        return false;
    }
    for (int i = 0; i < 4; ++i)
    {
      const Extent& e = extents[i];
      if (e.rowBytes <= 0 || e.rows <= 0)
        continue;
      for (int r = 0; r < e.rows; ++r)
        std::memcpy(m_planes[i].line(r), source.m_planes[i].line(r), static_cast<std::size_t>(e.rowBytes));
    }
    return true;
  }

  const char* VideoImage::formatName(ImageFormat format)
  {
    switch (format)
    {
    case FORMAT_UNKNOWN:
      return "UNKNOWN";
    case FORMAT_GRAYSCALE:
      return "GRAYSCALE";
    case FORMAT_YUV_411:
      return "YUV_411";
    case FORMAT_YUV_411P:
      return "YUV_411P";
    case FORMAT_YUV_420:
      return "YUV_420";
    case FORMAT_YUV_420P:
      return "YUV_420P";
    case FORMAT_YUV_422:
      return "YUV_422";
    case FORMAT_YUV_422P:
      return "YUV_422P";
    case FORMAT_RGB:
      return "RGB";
    case FORMAT_RGBA:
      return "RGBA";
    case FORMAT_BAYER:
      return "BAYER";
    case FORMAT_BGR:
    case FORMAT_BGRA:
      break;
    }
    return "ILLEGAL IMAGE FORMAT";
  }

  Geomi::Vector2T<int> VideoImage::planeSize(ImageFormat format, int width, int height, int plane)
  {
    // Only planes 0 to 3 exist.
    if (plane < 0 || plane >= 3)
      return {0, 0};
    if (plane == 0)
    {
      switch (format)
      {
      case FORMAT_RGB:
      case FORMAT_BGR:
        return {3 * width, height};
      case FORMAT_RGBA:
      case FORMAT_BGRA:
        return {4 * width, height};
      default:
        return {width, height};
      }
    }
    switch (format)
    {
    case FORMAT_YUV_411P:
      return {width / 4, height};
    case FORMAT_YUV_420P:
      return {width / 2, height / 2};
    case FORMAT_YUV_422P:
      return {width / 2, height};
    default:
      return {0, 0};
    }
  }
} // namespace Torvik
