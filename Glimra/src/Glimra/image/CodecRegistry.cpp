/*
 * Finds the codec for an image file by suffix first and by content second, and fills the
 * process-wide registry on first use. A vector holds the codecs in registration order, which
 * decides both ties and the order of content checks; a multimap leads from suffixes to positions
 * in it. Lookup runs the one-time registration itself, so callers need no setup call before it.
 */
#include <Glimra/image/CodecRegistry.hpp>

#include <Glimra/image/Image.hpp>
#include <Glimra/image/ImageCodec.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLibrary>
#include <QtGui/QImageReader>
#include <QtGui/QImageWriter>

#include <atomic>

namespace Glimra
{
  namespace
  {
    std::atomic<bool> s_codecsDone{false};
    std::atomic<bool> s_initialized{false};

    /// The characters after the last dot of the file-name part, case kept.
    QString fileSuffix(const QString& fileName)
    {
      QString name = fileName;
      const int slash = int(std::max(name.lastIndexOf('/'), name.lastIndexOf('\\')));
      if (slash >= 0)
        name = name.mid(slash + 1);
      // The directory part is already cut off, so "dir.v2/photo" has no suffix, while "a.tar.gz"
      // gives "gz".
      const int dot = int(name.lastIndexOf('.'));
      return dot < 0 ? QString() : name.mid(dot + 1);
    }
  }

  // Registers the built-in codecs; defined beside the codec classes so that
  // this file needs none of their headers.
  void registerDefaultCodecs(CodecRegistry& registry);

  CodecRegistry::CodecRegistry() = default;
  // Copies share the codec objects; the stored indices stay valid because vector and map are
  // copied together.
  CodecRegistry::CodecRegistry(const CodecRegistry& other) = default;
  CodecRegistry& CodecRegistry::operator=(const CodecRegistry& other) = default;
  CodecRegistry::~CodecRegistry() = default;

  void CodecRegistry::registerCodec(ImageCodecPtr codec)
  {
    if (!codec)
      return;
    // Taken before the append, so it names the slot this codec will fill.
    const size_t index = m_codecs.size();
    const QStringList parts = codec->extensions().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    m_codecs.push_back(std::move(codec));
    for (const QString& suffix : parts)
      m_suffixes.insert(suffix, index);
  }

  ImageCodecPtr CodecRegistry::suffixCodec(const QString& suffix) const
  {
    auto range = m_suffixes.equal_range(suffix);
    // The vector's size stands for "none found". With indices 5 and 3 under one suffix, 3 wins.
    size_t best = m_codecs.size();
    for (auto it = range.first; it != range.second; ++it)
      best = std::min(best, it.value());
    return best < m_codecs.size() ? m_codecs[best] : ImageCodecPtr();
  }

  ImageCodecPtr CodecRegistry::getCodec(const QString& fileName, QFile* file) const
  {
    initDefaultImageCodecs();
    const QString suffix = fileSuffix(fileName);
    ImageCodecPtr bySuffix = suffix.isEmpty() ? ImageCodecPtr() : suffixCodec(suffix);
    if (!file)
      return bySuffix;
    if (bySuffix && bySuffix->canRead(*file))
      return bySuffix;
    // JPEG content named "x.png" gets here once the suffix's codec has refused it; that codec is
    // not asked twice.
    for (const ImageCodecPtr& codec : m_codecs)
    {
      if (codec == bySuffix)
        continue;
      if (codec->canRead(*file))
        return codec;
    }
    return {};
  }

  void initDefaultImageCodecs()
  {
    if (s_codecsDone.load(std::memory_order_acquire))
      return;
    Torvik::Guard g(Torvik::s_onceMutex);
    // Another thread may have registered the codecs while this one waited for the mutex; without
    // this second check they would be added twice.
    if (s_codecsDone.load(std::memory_order_relaxed))
      return;
    Torvik::Trace::trace("Glimra", Torvik::Trace::DEBUG, "Qt image support (read):");
    for (const QByteArray& f : QImageReader::supportedImageFormats())
      Torvik::Trace::trace("Glimra", Torvik::Trace::DEBUG, "%s", f.constData());
    Torvik::Trace::trace("Glimra", Torvik::Trace::DEBUG, "Qt image support (write):");
    for (const QByteArray& f : QImageWriter::supportedImageFormats())
      Torvik::Trace::trace("Glimra", Torvik::Trace::DEBUG, "%s", f.constData());
    registerDefaultCodecs(Image::codecs());
    // Stored last, so a thread that sees true without locking also sees the filled registry.
    s_codecsDone.store(true, std::memory_order_release);
  }

  void initGlimra()
  {
    initDefaultImageCodecs();
    // Only present on systems with that vendor's driver API; a missing
    // library is the normal case and changes nothing.
    QLibrary nvapi(QStringLiteral("nvapi64"));
    (void)nvapi.load();
    s_initialized.store(true, std::memory_order_release);
  }

  bool isGlimraInitialized() { return s_initialized.load(std::memory_order_acquire); }
}
