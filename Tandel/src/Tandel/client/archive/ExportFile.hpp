// Tandel/client/archive/ExportFile.hpp - the export archive: one file that holds a
// whole document (its metadata and nodes as compressed JSON) and the content
// of every asset it uses. The writer streams asset files from the asset
// store into it; the reader streams them back into a store, skipping what
// the store already holds, so an interrupted import resumes where it ended.
//
// Archives come from users and from other servers: every length is checked
// against the bytes that are left and against a limit before anything is
// allocated, compressed texts are inflated under a cap, and the names of
// assets are labels that never become paths.
#pragma once

#include <Tandel/documents/DocumentJSON.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <cstdint>
#include <memory>
#include <vector>

class QIODevice;

namespace Tandel
{
  class AssetStorage;
  class AssetStorageItem;
  class Settings;

  class ExportFile
  {
  public:
    static constexpr int64_t DefaultMaxInflatedBytes = 256ll * 1024 * 1024;

    /// Bounds of what a read accepts.
    struct Limits
    {
      /// Bytes of the compressed metadata block.
      uint32_t maxMetadataBytes = 10'000;
      /// Bytes of the compressed nodes block.
      uint32_t maxNodesBytes = 100'000'000;
      /// Bytes of an asset record's hash and of its name.
      uint32_t maxHashBytes = 1'000;
      uint32_t maxNameBytes = 1'000;
      /// Bytes of the format chunk before its NUL.
      uint32_t maxFormatChunkBytes = 64 * 1024;
      /// Most bytes a compressed text may inflate to.
      int64_t maxInflatedBytes = DefaultMaxInflatedBytes;

      /// The cap of "export-archive/max-inflated-bytes"; a missing or
      /// non-positive value keeps the default.
      static Limits fromSettings(const Settings& settings);
    };

    /// What the reader does with the records.
    enum ReadMode : int32_t
    {
      ReadFull = 0,
      ReadPreviewSearch = 1,
      ReadMetadataOnly = 2,
    };

    ExportFile();
    ~ExportFile();
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;

    void setLimits(const Limits& limits);
    [[nodiscard]] const Limits& limits() const;

    /// Writes the archive with the assets taken from the store; with
    /// `overwrite` false an existing file is kept and a free name beside it
    /// is used. True only when the whole archive was written and saved;
    /// otherwise no file is left at the path.
    bool write(const QString& path, const DocumentJSON& document, std::shared_ptr<AssetStorage> storage,
               bool overwrite);
    /// Reads a whole archive, its assets into the store. True when it was
    /// read to its end key. What was stored before a failure stays.
    bool read(const QString& path, std::shared_ptr<AssetStorage> storage);
    /// Reads the start key, the format chunk and the metadata from the
    /// caller's open device, then moves it back to where it was.
    bool readMetadata(QIODevice& device);
    bool hasMainPassword(QIODevice& device);
    /// True when the preview asset's record was found; the device then
    /// stands at the first byte of its data.
    bool seekPreview(QIODevice& device);
    /// Sets "name" in the metadata; nothing when it is empty.
    void setDocumentName(const QString& name);

    [[nodiscard]] const DocumentJSON& documentJSON() const;
    [[nodiscard]] const std::vector<std::shared_ptr<AssetStorageItem>>& readAssets() const;
    [[nodiscard]] int32_t formatVersion() const;
    [[nodiscard]] QDateTime created() const;
    /// The path written or read (after `write`, the free name chosen).
    [[nodiscard]] const QString& filePath() const;
    /// The hash of the preview asset found in the metadata.
    [[nodiscard]] const QByteArray& previewAssetId() const;

    /// The next 10 bytes begin with the nine letters of the start key (the
    /// device is not moved).
    static bool canRead(QIODevice& device);
    static uint64_t estimateExportFileSize(const DocumentJSON& document);
    /// Asset content bytes written into and read out of archives by this
    /// process.
    static uint64_t exportedAssetBytes();
    static uint64_t importedAssetBytes();
    /// A compressed JSON object inflated under the cap; an empty object when
    /// it does not inflate or parse.
    static QJsonObject byteArrayToJsonObject(const QByteArray& compressed,
                                             int64_t maxInflatedBytes = DefaultMaxInflatedBytes);
    static QByteArray jsonObjectToByteArray(const QJsonObject& object);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
