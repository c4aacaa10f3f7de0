#include <Glimra/display/Edid.hpp>

namespace Glimra::Edid
{
  QString productName(const QByteArray& edid)
  {
    static const char header[8] = {0, char(0xff), char(0xff), char(0xff), char(0xff), char(0xff), char(0xff), 0};
    if (edid.size() < baseBlockSize || !edid.startsWith(QByteArray(header, 8)))
      return QString();
    const auto* bytes = reinterpret_cast<const unsigned char*>(edid.constData());
    // Four 18-byte descriptors; a display descriptor starts with three
    // zero bytes, and tag 0xfc holds the product name in its last 13.
    for (int offset = 54; offset <= 108; offset += 18)
    {
      const unsigned char* d = bytes + offset;
      if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xfc)
        continue;
      QByteArray text;
      for (int i = 5; i < 18 && d[i] != 0x0a; ++i)
        text.append(char(d[i]));
      return QString::fromLatin1(text);
    }
    return QString();
  }
} // namespace Glimra::Edid
