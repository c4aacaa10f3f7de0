// Runs the image library as a server process does: a core application and
// no display. Every codec reads and writes, a texture mirror is made, an SVG
// with text is refused with its message, and no GL driver is mapped. Prints
// one line per failure and exits with their count.

#include <Glimra/image/CodecRegistry.hpp>
#include <Glimra/image/CompressedImage.hpp>
#include <Glimra/image/Image.hpp>
#include <Glimra/image/ImageCodec.hpp>
#include <Glimra/mipmap/MipMapGenerator.hpp>
#include <Glimra/render/Texture.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTextStream>

#include <cstdio>
#include <memory>

namespace
{
  int s_failures = 0;

  void fail(const QString& what)
  {
    ++s_failures;
    std::printf("FAIL %s\n", what.toUtf8().constData());
  }

  Glimra::Image picture()
  {
    Glimra::Image image;
    image.allocate(16, 16, Glimra::PixelFormat::rgbaUByte(false));
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
      {
        unsigned char* p = image.line(y) + 4 * x;
        p[0] = uint8_t(x * 16);
        p[1] = uint8_t(y * 16);
        p[2] = 128;
        p[3] = 255;
      }
    return image;
  }

  /// Writes through every codec that writes and reads each file back.
  void everyCodec(const QTemporaryDir& dir)
  {
    const Glimra::Image source = picture();
    int written = 0;
    for (const Glimra::ImageCodecPtr& codec : Glimra::Image::codecs().codecs())
    {
      const QString suffix = codec->extensions().split(' ').value(0);
      if (suffix == "svg" || suffix == "dds")
        continue;
      const QString file = dir.filePath("every." + suffix);
      if (!source.write(file))
      {
        fail("write " + suffix);
        continue;
      }
      Glimra::Image back;
      if (!back.read(file) || back.size() != source.size())
        fail("read " + suffix);
      ++written;
    }
    std::printf("codecs written and read: %d\n", written);

    auto generator = std::make_shared<Glimra::MipMapGenerator>(dir.filePath("every.png"), dir.filePath("every.dds"));
    generator->runNow(true);
    Glimra::CompressedImage level;
    if (!level.read(dir.filePath("every.dds"), 0) || level.width() != 16 || level.datasize() != 16 * 16)
      fail("dds");

    QFile svg(dir.filePath("rect.svg"));
    svg.open(QIODevice::WriteOnly);
    svg.write(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><rect width=\"8\" height=\"8\"/></svg>");
    svg.close();
    Glimra::Image rect;
    if (!rect.read(svg.fileName()) || rect.size() != QSize(8, 8) || rect.data()[3] != 255)
      fail("svg");
  }

  void svgText(const QTemporaryDir& dir)
  {
    QFile svg(dir.filePath("text.svg"));
    svg.open(QIODevice::WriteOnly);
    svg.write("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\"><text y=\"15\">Hi</text></svg>");
    svg.close();
    TestSupport::LogCapture log;
    Glimra::Image image;
    if (image.read(svg.fileName()))
      fail("svg text rendered");
    if (!log.contains(Torvik::Trace::ERROR, "ImageCodecSVG::read # cannot render text without a GUI application"))
      fail("svg text message");
  }

  void texture()
  {
    Glimra::Image image = picture();
    const Glimra::Texture& t = image.texture();
    if (t.width() != 16 || t.height() != 16 || t.data().get() != image.data() || t.dataSize() != 16 * 16 * 4)
      fail("texture");
  }

  /// No Mesa or other GL driver may be mapped, nor the project's own GL
  /// library. Qt Gui's own dependencies (the GL dispatch stub and the X
  /// client libraries it needs) may be.
  void maps()
  {
    QFile file("/proc/self/maps");
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
    {
      fail("open /proc/self/maps");
      return;
    }
    const QString text = QString::fromUtf8(file.readAll());
    for (const QString& line : text.split('\n'))
    {
      if (line.contains("/dri/") || line.contains("_dri.so") || line.contains("mesa", Qt::CaseInsensitive) ||
          line.contains("gallium") || line.contains("nvidia", Qt::CaseInsensitive) || line.contains("libGlimraGL"))
        fail("mapped: " + line.section(' ', -1));
    }
  }
}

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  if (qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
    fail("a display is set");
  Glimra::initGlimra();
  QTemporaryDir dir;
  everyCodec(dir);
  svgText(dir);
  texture();
  maps();
  std::printf("failures: %d\n", s_failures);
  return s_failures;
}
