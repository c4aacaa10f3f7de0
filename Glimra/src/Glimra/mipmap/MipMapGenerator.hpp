#pragma once

// MipMapGenerator.hpp: a background task that reads a source image,
// compresses it and every halved level with DXT1, DXT3 or DXT5 and writes
// all levels into one DDS file.

#include <Glimra/image/Image.hpp>
#include <Glimra/image/PixelFormat.hpp>

#include <Torvik/executors/Task.hpp>

#include <QtCore/QString>

#include <functional>
#include <vector>

namespace Glimra
{
  class MipMapGenerator : public Torvik::Task
  {
  public:
    /// Called on the generator's thread with the result and what was written.
    using Listener = std::function<void(bool ok, const ImageInfo& info)>;

    MipMapGenerator(const QString& source, const QString& target);
    MipMapGenerator(const QString& source, const QString& target, const PixelFormat& format);
    ~MipMapGenerator() override;

    void setListener(Listener listener);
    void doTask() override;

    /// DXT3 for four-channel images, DXT1 otherwise.
    static PixelFormat chooseMipmapFormat(const Image& image);
    static float defaultPriority() { return 250.0f; }

  private:
    void fail(const ImageInfo& info);

    QString m_source;
    QString m_target;
    /// All zero when none was requested.
    PixelFormat m_format;
    std::vector<unsigned char> m_buffer;
    size_t m_writePos = 0;
    Listener m_listener;
    int m_flags = 0;
  };
}
