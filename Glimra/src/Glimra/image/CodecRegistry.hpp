#pragma once

// CodecRegistry.hpp: the image codecs of the process in registration order
// and by file suffix, and the library's one-time initialisation.

#include <QtCore/QMultiMap>
#include <QtCore/QString>

#include <memory>
#include <vector>

class QFile;

namespace Glimra
{
  class ImageCodec;
  using ImageCodecPtr = std::shared_ptr<ImageCodec>;

  class CodecRegistry
  {
  public:
    CodecRegistry();
    CodecRegistry(const CodecRegistry& other);
    CodecRegistry& operator=(const CodecRegistry& other);
    ~CodecRegistry();

    /// Appends the codec and files it under every suffix of `extensions()`.
    void registerCodec(ImageCodecPtr codec);
    /// The codec registered first under the file name's suffix (case kept)
    /// when it can read `file`, else the first codec in registration order
    /// that can; without a file only the suffix counts. Empty when none fits.
    ImageCodecPtr getCodec(const QString& fileName, QFile* file = nullptr) const;
    /// Every codec in registration order.
    const std::vector<ImageCodecPtr>& codecs() const { return m_codecs; }

  private:
    ImageCodecPtr suffixCodec(const QString& suffix) const;

    std::vector<ImageCodecPtr> m_codecs;
    /// Suffix to the index in m_codecs; the smallest index wins.
    QMultiMap<QString, size_t> m_suffixes;
  };

  /// Registers the built-in codecs once per process; every read, ping, write
  /// and lookup calls it first.
  void initDefaultImageCodecs();
  /// The codecs, then an attempt to load the "nvapi64" library (ignored).
  void initGlimra();
  bool isGlimraInitialized();
}
