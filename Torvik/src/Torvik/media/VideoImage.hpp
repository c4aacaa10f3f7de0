// VideoImage.hpp - one frame of video in memory: format, size, up to four planes.
//
// A VideoImage owns no memory by itself. Its planes point either at memory of
// somebody else (a decoder's frame) or at buffers that allocateMemory made;
// those stay until freeMemory, or an allocateMemory to another format or size,
// releases them. Destroying, resetting, copying or assigning an image releases
// and duplicates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include <Geomi/Forward.hpp>

namespace Torvik
{
  enum ImageFormat
  {
    FORMAT_UNKNOWN = 0,
    /// Plane 0, one byte per pixel.
    FORMAT_GRAYSCALE = 1,
    /// Plane 0 packed: per four pixels of a row chroma, two luma, chroma, two luma.
    FORMAT_YUV_411 = 10,
    /// Y in plane 0; U and V in planes 1 and 2, one byte per four pixels of every row.
    FORMAT_YUV_411P = 11,
    /// Plane 0 packed: per four pixels of a row the four luma bytes, then two chroma bytes.
    FORMAT_YUV_420 = 12,
    /// Y in plane 0; U and V in planes 1 and 2 at half width and half height.
    FORMAT_YUV_420P = 13,
    /// Plane 0 packed, two bytes per pixel.
    FORMAT_YUV_422 = 14,
    /// Y in plane 0; U and V in planes 1 and 2 at half width and full height.
    FORMAT_YUV_422P = 15,
    FORMAT_RGB = 128,
    FORMAT_RGBA = 129,
    FORMAT_BGR = 130,
    FORMAT_BGRA = 131,
    /// Plane 0, one byte per sample of an RG/GB colour mosaic.
    FORMAT_BAYER = 256,
  };

  enum PlaneType
  {
    PLANE_UNKNOWN = 0,
    PLANE_GRAYSCALE = 1,
    PLANE_Y = 10,
    PLANE_U = 11,
    PLANE_V = 12,
    /// The packed plane of FORMAT_YUV_420.
    PLANE_YUV420 = 13,
    PLANE_RGB = 131,
    PLANE_BGR = 132,
    PLANE_RGBA = 133,
    PLANE_BGRA = 134,
  };

  class VideoImage
  {
  public:
    /// Alignment of the rows that allocateMemory makes when none is given.
    static constexpr std::size_t defaultAlignment = 16;

    class Plane
    {
    public:
      void set(uint8_t* data, int lineSize, PlaneType type);

      /// data + row * line size.
      uint8_t* line(int row) { return m_data + static_cast<std::ptrdiff_t>(row) * m_lineSize; }
      const uint8_t* line(int row) const { return m_data + static_cast<std::ptrdiff_t>(row) * m_lineSize; }

      /// Sets the type, rounds `rowBytes` up to a multiple of `alignment` as
      /// the line size and allocates line size * rows bytes aligned to
      /// `alignment` (a power of two). An earlier buffer is not released.
      /// Throws std::bad_alloc when the buffer cannot be made.
      void allocateMemory(int rowBytes, int rows, PlaneType type, std::size_t alignment);
      /// Releases the buffer and sets the pointer to null; line size and type stay.
      void freeMemory();

      /// First byte of the first row; null when the plane is unused.
      uint8_t* m_data = nullptr;
      /// Bytes from the start of one row to the start of the next.
      int32_t m_lineSize = 0;
      PlaneType m_type = PLANE_UNKNOWN;
    };

    explicit VideoImage(ImageFormat format = FORMAT_UNKNOWN, int width = 0, int height = 0);

    int width() const { return m_width; }
    int height() const { return m_height; }
    Geomi::Vector2T<int> geometry() const;
    int pixels() const { return m_width * m_height; }
    /// Bytes of a packed image: width * height * 1, 3 or 4 for the grayscale,
    /// RGB/BGR and RGBA/BGRA formats; 0 for every other format.
    uint32_t size() const;

    /// These set the format and plane types only: they allocate, release and
    /// resize nothing.
    void setFormatRGB();
    /// As setFormatRGB, and planes 1 to 3 become PLANE_UNKNOWN.
    void setFormatRGB24();
    void setFormatRGBA();
    void setFormatBGR();
    void setFormatBGRA();
    void setFormatYUV420();
    void setFormatYUV420P();
    void setFormatYUV422P();

    /// Lays out and allocates the planes of `format` at width x height, rows
    /// aligned to `alignment` bytes. Keeps everything and returns true when
    /// format and size are already these. Otherwise releases the old buffers
    /// first; returns false, leaving no planes and FORMAT_UNKNOWN, for a format
    /// it cannot lay out or a negative size. Throws std::bad_alloc when a
    /// buffer cannot be made.
    bool allocateMemory(ImageFormat format, int width, int height, std::size_t alignment = defaultAlignment);
    /// The same with the format and size of `other`.
    bool allocateMemory(const VideoImage& other, std::size_t alignment = defaultAlignment);
    /// Releases the buffers of all four planes; line sizes, types, format and size stay.
    void freeMemory();
    /// Sets every field to zero without releasing anything.
    void reset();
    /// Fills the pixel bytes with zero; logs and changes nothing for formats
    /// other than grayscale, RGB(A), BGR(A), YUV 4:2:0 and 4:2:2 planar.
    void zero();
    /// Copies the pixel bytes of `source`, row by row at each side's line size.
    /// False, copying nothing, when format or size differ, or when a plane
    /// to copy is missing or its line size is shorter than its row.
    bool copyData(const VideoImage& source);

    static const char* formatName(ImageFormat format);
    /// (line width in bytes, rows) of plane `plane` of such an image.
    static Geomi::Vector2T<int> planeSize(ImageFormat format, int width, int height, int plane);

    Plane m_planes[4];
    ImageFormat m_format = FORMAT_UNKNOWN;
    int32_t m_width = 0;
    int32_t m_height = 0;
  };
} // namespace Torvik
