/*
 * Answers questions about a pixel format, such as its channel count, its size in bytes and whether
 * it has alpha, by switching over the enumerators. The compression is looked at first and the
 * layout counts only when no listed compressed format decides the answer. Values outside the
 * tables give 0 or a null name instead of an error, so callers that divide or allocate by a result
 * must expect 0.
 */
#include <Glimra/image/PixelFormat.hpp>

#include <QtCore/QString>

namespace Glimra
{
  namespace
  {
    // Null means a value that is no enumerator, which is distinct from LAYOUT_UNKNOWN; toString
    // relies on the difference. A new layout needs a case here and in channelsOfLayout.
    const char* layoutName(int layout)
    {
      switch (layout)
      {
      case PixelFormat::LAYOUT_UNKNOWN:
        return "LAYOUT_UNKNOWN";
      case PixelFormat::LAYOUT_STENCIL_INDEX:
        return "LAYOUT_STENCIL_INDEX";
      case PixelFormat::LAYOUT_DEPTH_COMPONENT:
        return "LAYOUT_DEPTH_COMPONENT";
      case PixelFormat::LAYOUT_RED:
        return "LAYOUT_RED";
      case PixelFormat::LAYOUT_GREEN:
        return "LAYOUT_GREEN";
      case PixelFormat::LAYOUT_BLUE:
        return "LAYOUT_BLUE";
      case PixelFormat::LAYOUT_ALPHA:
        return "LAYOUT_ALPHA";
      case PixelFormat::LAYOUT_RGB:
        return "LAYOUT_RGB";
      case PixelFormat::LAYOUT_RGBA:
        return "LAYOUT_RGBA";
      case PixelFormat::LAYOUT_BGR:
        return "LAYOUT_BGR";
      case PixelFormat::LAYOUT_BGRA:
        return "LAYOUT_BGRA";
      case PixelFormat::LAYOUT_RED_GREEN:
        return "LAYOUT_RED_GREEN";
      }
      return nullptr;
    }

    const char* typeName(int type)
    {
      switch (type)
      {
      case PixelFormat::TYPE_UNKNOWN:
        return "TYPE_UNKNOWN";
      case PixelFormat::TYPE_BYTE:
        return "TYPE_BYTE";
      case PixelFormat::TYPE_UBYTE:
        return "TYPE_UBYTE";
      case PixelFormat::TYPE_SHORT:
        return "TYPE_SHORT";
      case PixelFormat::TYPE_USHORT:
        return "TYPE_USHORT";
      case PixelFormat::TYPE_INT:
        return "TYPE_INT";
      case PixelFormat::TYPE_UINT:
        return "TYPE_UINT";
      case PixelFormat::TYPE_FLOAT:
        return "TYPE_FLOAT";
      case PixelFormat::TYPE_DOUBLE:
        return "TYPE_DOUBLE";
      }
      return nullptr;
    }
  }

  int PixelFormat::channelsOfLayout(int layout)
  {
    switch (layout)
    {
    case LAYOUT_STENCIL_INDEX:
    case LAYOUT_DEPTH_COMPONENT:
    case LAYOUT_RED:
    case LAYOUT_GREEN:
    case LAYOUT_BLUE:
    case LAYOUT_ALPHA:
      return 1;
    case LAYOUT_RED_GREEN:
      return 2;
    case LAYOUT_RGB:
    case LAYOUT_BGR:
      return 3;
    case LAYOUT_RGBA:
    case LAYOUT_BGRA:
      return 4;
    default:
      return 0;
    }
  }

  // With channelsOfLayout this gives the pixel size: LAYOUT_RGB with TYPE_USHORT is 3 * 2 = 6
  // bytes.
  int PixelFormat::bytesOfType(int type)
  {
    switch (type)
    {
    case TYPE_BYTE:
    case TYPE_UBYTE:
      return 1;
    case TYPE_SHORT:
    case TYPE_USHORT:
      return 2;
    case TYPE_INT:
    case TYPE_UINT:
    case TYPE_FLOAT:
      return 4;
    case TYPE_DOUBLE:
      return 8;
    default:
      return 0;
    }
  }

  // A format built from a compression keeps LAYOUT_UNKNOWN, whose channel count is 0, so the
  // compression has to be asked before the layout.
  int PixelFormat::numChannels() const
  {
    switch (m_compression)
    {
    case COMPRESSED_RGB_DXT1:
      return 3;
    case COMPRESSED_RGBA_DXT1:
    case COMPRESSED_RGBA_DXT3:
    case COMPRESSED_RGBA_DXT5:
      return 4;
    default:
      break;
    }
    return channelsOfLayout(m_layout);
  }

  int PixelFormat::bytesPerPixel() const
  {
    if (m_compression != COMPRESSION_NONE)
      return 0;
    return numChannels() * bytesOfType(m_type);
  }

  bool PixelFormat::hasAlpha() const
  {
    switch (m_compression)
    {
    case COMPRESSED_RGBA_DXT1:
    case COMPRESSED_RGBA_DXT3:
    case COMPRESSED_RGBA_DXT5:
      return true;
    default:
      break;
    }
    // LAYOUT_ALPHA counts although it has a single channel. COMPRESSED_RGB_DXT1 also arrives here
    // and gives false through its unknown layout.
    return m_layout == LAYOUT_ALPHA || m_layout == LAYOUT_RGBA || m_layout == LAYOUT_BGRA;
  }

  // A compressed format prints as LAYOUT_UNKNOWN and TYPE_UNKNOWN, so two different compressions
  // can give the same text. Do not use it as a key.
  QString PixelFormat::toString() const
  {
    const char* layout = layoutName(m_layout);
    const char* type = typeName(m_type);
    if (!layout || !type)
      return QStringLiteral("Invalid value (should never happen)");
    return QStringLiteral("PixelFormat(%1, %2, %3)")
      .arg(QLatin1String(layout), QLatin1String(type),
           m_premultiplied ? QStringLiteral("pre-multiplied") : QStringLiteral("post-multiplied"));
  }
}
