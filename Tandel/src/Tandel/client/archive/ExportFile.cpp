// Tandel/client/archive/ExportFile.cpp - writing and reading export archives.
//
// Layout (all numbers little-endian): the 10-byte start key, a format chunk
// (JSON object text, NUL), the metadata block and the nodes block (each a
// 4-byte length and the bytes), asset records ("ast" NUL, 4-byte hash
// length, hash, 4-byte name length, UTF-8 name, 8-byte size, data), and the
// end key ("end" NUL).
#include <Tandel/client/archive/ExportFile.hpp>

#include <Tandel/assets/AssetMigration.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/docstream/DocumentJSONImport.hpp>

#include <Async/Future.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/text/JsonPreScan.hpp>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QSaveFile>
#include <QtCore/QTemporaryFile>
#include <QtCore/QtEndian>

#include <atomic>

namespace Tandel
{
  namespace
  {
    // The NUL is listed by hand, so sizeof gives 10, the count that is written and compared.
    constexpr char StartKey[10] = {'w', 'i', 'd', 'e', 's', 'h', 'a', 'r', 'e', '\0'};
    // As a string literal this holds its NUL too: sizeof is 4, so writing sizeof bytes also writes
    // the terminator that readNullTerminatedString looks for.
    constexpr char AssetKey[] = "ast";
    constexpr char EndKey[] = "end";
    /// Asset data moves in pieces of at most this size.
    constexpr qint64 PieceBytes = 500000;
    /// Record keys are three letters; a longer run without NUL is no key.
    constexpr uint32_t MaxKeyBytes = 16;
    // Format 2 records must carry a hash of exactly this length; format 1 takes any hash that is
    // not empty.
    constexpr int PrivateHashBytes = 32;

    // Both counters belong to the process, not to one ExportFile, and grow piece by piece while
    // data moves. Bytes of an archive that fails later stay counted.
    std::atomic<uint64_t> s_exportedBytes{0};
    std::atomic<uint64_t> s_importedBytes{0};

    /// Bytes of the device after its position; 0 for a sequential device
    /// that has nothing buffered.
    qint64 bytesLeft(QIODevice& device)
    {
      if (device.isSequential())
        return device.bytesAvailable();
      // A position past the end gives 0 and not a negative count: size 100 at position 120 would
      // otherwise be -20.
      return std::max<qint64>(0, device.size() - device.pos());
    }

    // A device may hand over less than was asked, so the read repeats until `size` bytes are
    // there. An end of data or an error (0 or -1) fails at once, with part of the buffer possibly
    // filled. A size of 0 succeeds without a read.
    bool readExactly(QIODevice& device, char* data, qint64 size)
    {
      qint64 done = 0;
      while (done < size)
      {
        const qint64 got = device.read(data + done, size - done);
        if (got <= 0)
          return false;
        done += got;
      }
      return true;
    }

    template <typename T>
    bool readNumber(QIODevice& device, T& value)
    {
      // Going through single bytes keeps the archive little-endian on any host. On failure `value`
      // is left as it was.
      uchar bytes[sizeof(T)];
      if (!readExactly(device, reinterpret_cast<char*>(bytes), sizeof(T)))
        return false;
      value = qFromLittleEndian<T>(bytes);
      return true;
    }

    template <typename T>
    bool writeNumber(QIODevice& device, T value)
    {
      uchar bytes[sizeof(T)];
      qToLittleEndian<T>(value, bytes);
      return device.write(reinterpret_cast<const char*>(bytes), sizeof(T)) == qint64(sizeof(T));
    }

    bool writeBytes(QIODevice& device, const QByteArray& bytes) { return device.write(bytes) == bytes.size(); }

    /// A 4-byte length, then that many bytes; the length must be within the
    /// limit and within what the device still holds.
    bool readBlock(QIODevice& device, uint32_t limit, QByteArray& out)
    {
      uint32_t length = 0;
      if (!readNumber(device, length))
        return false;
      // Both tests come before the resize, so a claimed length cannot cause an allocation by
      // itself. With the default metadata limit of 10,000, a length of 12,000 ends here. The cast
      // to 64 bits keeps lengths above 2 GiB positive in the comparison.
      if (length > limit || qint64(length) > bytesLeft(device))
        return false;
      out.resize(qsizetype(length));
      return readExactly(device, out.data(), length);
    }

    /// Moves forward by `bytes`, which the caller has checked against what
    /// is left.
    bool skip(QIODevice& device, uint64_t bytes)
    {
      if (!device.isSequential())
        return device.seek(device.pos() + qint64(bytes));
      // A sequential device cannot seek, so the bytes are read and dropped. With full reads,
      // 150,000 bytes go as 65,536, 65,536 and 18,928.
      uint64_t left = bytes;
      char buffer[64 * 1024];
      while (left > 0)
      {
        const qint64 got = device.read(buffer, qint64(std::min<uint64_t>(left, sizeof(buffer))));
        if (got <= 0)
          return false;
        left -= uint64_t(got);
      }
      return true;
    }

    // Cuts text that comes from an archive before it goes into a trace line.
    QString traceText(const QString& text) { return text.left(200); }
  } // namespace

  // Starts from the built-in limits and replaces just the inflation cap. A value that is not a
  // number leaves `ok` false and so counts as missing.
  ExportFile::Limits ExportFile::Limits::fromSettings(const Settings& settings)
  {
    Limits limits;
    bool ok = false;
    const qlonglong cap =
      settings.value(QStringLiteral("export-archive/max-inflated-bytes"), QVariant()).toLongLong(&ok);
    if (ok && cap > 0)
      limits.maxInflatedBytes = cap;
    return limits;
  }

  // State shared by writing and reading. The public methods set the device, the mode and the
  // store, then run writeInternal or readInternal; the results stay here for the getters after the
  // device is gone.
  class ExportFile::D
  {
  public:
    DocumentJSON document;
    /// The device being read or written; owned when `ownedDevice` holds it.
    QIODevice* device = nullptr;
    std::unique_ptr<QIODevice> ownedDevice;
    int32_t formatVersion = 1;
    QDateTime created;
    int32_t readMode = ReadFull;
    QString filePath;
    std::shared_ptr<AssetStorage> storage;
    QByteArray previewAssetId;
    bool previewFound = false;
    // Maps the hash in a format 1 record to the public hash the store gave the imported file.
    // Format 2 leaves it empty, and an empty map means the nodes need no rewriting.
    QHash<QByteArray, QByteArray> hashRemap;
    std::vector<std::shared_ptr<AssetStorageItem>> readAssets;
    Limits limits;
    /// The archive refused bytes while writing: the save is cancelled.
    bool archiveFailed = false;

    // Clears the plain pointer along with its owner, so `device` does not point at a deleted
    // object. A device borrowed from a caller is merely forgotten.
    void dropDevice()
    {
      device = nullptr;
      ownedDevice.reset();
    }

    // Writing.
    bool writeInternal();
    bool writeFormatChunk();
    void writeContents();
    bool writeAsset(const DocumentJSON::Asset& asset);

    // Reading.
    bool readInternal();
    bool readStartKey();
    bool readFormatChunk();
    bool readContents();
    bool readAsset();
    bool readAssetFormat1(const QByteArray& hash, const QString& name, uint64_t size);
    bool readAssetFormat2(const QByteArray& hash, const QString& name, uint64_t size);
    /// The bytes up to the next NUL, which is consumed; false when no NUL
    /// comes within `limit` bytes or the device ends first.
    bool readNullTerminatedString(uint32_t limit, QByteArray& out);
    bool checkMainPassword() const;
    bool getPreviewAssetId();
  };

  ExportFile::ExportFile() : m_d(std::make_unique<D>()) {}
  ExportFile::~ExportFile() = default;

  void ExportFile::setLimits(const Limits& limits) { m_d->limits = limits; }
  const ExportFile::Limits& ExportFile::limits() const { return m_d->limits; }
  const DocumentJSON& ExportFile::documentJSON() const { return m_d->document; }
  const std::vector<std::shared_ptr<AssetStorageItem>>& ExportFile::readAssets() const { return m_d->readAssets; }
  int32_t ExportFile::formatVersion() const { return m_d->formatVersion; }
  QDateTime ExportFile::created() const { return m_d->created; }
  const QString& ExportFile::filePath() const { return m_d->filePath; }
  const QByteArray& ExportFile::previewAssetId() const { return m_d->previewAssetId; }
  uint64_t ExportFile::exportedAssetBytes() { return s_exportedBytes.load(); }
  uint64_t ExportFile::importedAssetBytes() { return s_importedBytes.load(); }

  // --- writing ---------------------------------------------------------------

  bool ExportFile::write(const QString& path, const DocumentJSON& document, std::shared_ptr<AssetStorage> storage,
                         bool overwrite)
  {
    m_d->dropDevice();
    m_d->archiveFailed = false;
    m_d->document = document;
    m_d->storage = std::move(storage);
    m_d->filePath = overwrite ? path : Torvik::FileUtils::makeFilenameUnique(path);
    // QSaveFile writes to a temporary file and puts it at the final path on commit, so an existing
    // file there survives an export that fails.
    auto file = std::make_unique<QSaveFile>(m_d->filePath);
    if (!file->open(QIODevice::WriteOnly))
      return false;
    // Keeps the concrete type at hand: cancelWriting and commit do not exist on QIODevice, and
    // ownership moves away on the next line.
    QSaveFile* save = file.get();
    m_d->ownedDevice = std::move(file);
    m_d->device = save;
    const bool written = m_d->writeInternal();
    if (!written)
      save->cancelWriting();
    // Also called after cancelWriting: commit then discards the temporary file and returns false.
    const bool committed = save->commit();
    m_d->dropDevice();
    m_d->storage.reset();
    return written && committed;
  }

  // Writes the parts in the order readInternal expects them. The end key comes last, and a full
  // read succeeds only if it meets that key.
  bool ExportFile::D::writeInternal()
  {
    if (device->write(StartKey, sizeof(StartKey)) != qint64(sizeof(StartKey)))
      return false;
    if (!writeFormatChunk())
      return false;
    // Returns nothing; trouble with the archive itself is reported through `archiveFailed`.
    writeContents();
    // A piece of asset data that the archive refused fails the whole
    // archive, even when the device took later writes again.
    if (archiveFailed)
      return false;
    return device->write(EndKey, sizeof(EndKey)) == qint64(sizeof(EndKey));
  }

  bool ExportFile::D::writeFormatChunk()
  {
    formatVersion = 2;
    created = QDateTime::currentDateTime();
    QJsonObject chunk;
    // The version is written as a string because readFormatChunk takes it with toString, which
    // gives an empty string for a JSON number.
    chunk.insert(QStringLiteral("version"), QStringLiteral("2"));
    chunk.insert(QStringLiteral("created"), created.toString(Qt::ISODateWithMs));
    QByteArray text = QJsonDocument(chunk).toJson(QJsonDocument::Indented);
    // The NUL marks the end of the chunk, which has no length field. JSON text escapes control
    // characters, so no earlier NUL can end it too soon.
    text.append('\0');
    return writeBytes(*device, text);
  }

  void ExportFile::D::writeContents()
  {
    // The order of the operands is the order in the file: length before bytes, metadata before
    // nodes. Both blocks are stored as the document holds them, with no compression here.
    if (!writeNumber<uint32_t>(*device, uint32_t(document.metadata.size())) ||
        !writeBytes(*device, document.metadata) || !writeNumber<uint32_t>(*device, uint32_t(document.nodes.size())) ||
        !writeBytes(*device, document.nodes))
    {
      archiveFailed = true;
      return;
    }
    for (const auto& asset : document.assets)
    {
      // The result is not used. An asset that writeAsset turns down before its record begins has
      // put nothing into the archive, so the loop goes on with the next one; `archiveFailed` stops
      // it.
      writeAsset(asset);
      if (archiveFailed)
        return;
    }
  }

  bool ExportFile::D::writeAsset(const DocumentJSON::Asset& asset)
  {
    // The store is searched by the public hash, which is derived from the asset's private hash.
    // The record itself carries the private one, from which readAssetFormat2 derives the public
    // hash again.
    const QByteArray publicHash = AssetStorage::publicHash(asset.hash);
    auto item = storage && !publicHash.isEmpty() ? storage->item(publicHash) : nullptr;
    if (!item)
    {
      Torvik::Trace::error("ExportFile::writeAsset # asset %s not found", shortHexHash(publicHash).constData());
      return false;
    }
    QFile source(item->filePath);
    if (!source.open(QIODevice::ReadOnly))
    {
      Torvik::Trace::error("ExportFile::writeAsset # Could not open source asset %s: %s",
                           qUtf8Printable(item->filePath), qUtf8Printable(source.errorString()));
      return false;
    }
    // Compared before the first byte of the record goes out: the record states asset.size, and a
    // reader counts on that number to find the next key.
    if (uint64_t(source.size()) != asset.size)
    {
      Torvik::Trace::error("ExportFile::writeAsset # Asset size mismatch %s", qUtf8Printable(item->filePath));
      return false;
    }
    const QByteArray name = asset.name.toUtf8();
    // For a 32-byte hash and a 5-byte name this puts 4 + 4 + 32 + 4 + 5 + 8 = 57 bytes before the
    // data. A failure here may leave half a record, so it fails the archive and not just the
    // asset.
    if (!writeBytes(*device, QByteArray(AssetKey, sizeof(AssetKey))) ||
        !writeNumber<uint32_t>(*device, uint32_t(asset.hash.size())) || !writeBytes(*device, asset.hash) ||
        !writeNumber<uint32_t>(*device, uint32_t(name.size())) || !writeBytes(*device, name) ||
        !writeNumber<uint64_t>(*device, asset.size))
    {
      archiveFailed = true;
      return false;
    }
    uint64_t copied = 0;
    while (!source.atEnd())
    {
      // Keeps memory use at one piece, however large the asset: 1,200,000 bytes go as 500,000,
      // 500,000 and 200,000.
      const QByteArray piece = source.read(PieceBytes);
      if (piece.isEmpty())
        break;
      // A partial write counts as a failure too, since the rest of the piece would be missing from
      // the middle of the data.
      if (device->write(piece) != piece.size())
      {
        Torvik::Trace::error("ExportFile::writeAsset # Writing to %s failed after %lld bytes", qUtf8Printable(filePath),
                             static_cast<long long>(device->pos()));
        archiveFailed = true;
        return false;
      }
      copied += uint64_t(piece.size());
      s_exportedBytes.fetch_add(uint64_t(piece.size()));
    }
    return copied == asset.size;
  }

  // --- reading ---------------------------------------------------------------

  bool ExportFile::read(const QString& path, std::shared_ptr<AssetStorage> storage)
  {
    // One ExportFile can serve several runs, so results of an earlier one are cleared first.
    // Assets left in `readAssets` or entries in `hashRemap` would otherwise mix with the new
    // document.
    m_d->dropDevice();
    m_d->document = DocumentJSON();
    m_d->readAssets.clear();
    m_d->previewFound = false;
    m_d->hashRemap.clear();
    m_d->readMode = ReadFull;
    m_d->filePath = path;
    m_d->storage = std::move(storage);
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
    {
      Torvik::Trace::error("ExportFile::read # Could not open %s", qUtf8Printable(path));
      m_d->storage.reset();
      return false;
    }
    // Taken before the move, which leaves `file` empty.
    m_d->device = file.get();
    m_d->ownedDevice = std::move(file);
    const bool ok = m_d->readInternal();
    m_d->dropDevice();
    // Lets go of the store on success and failure alike, so this object does not keep it alive
    // after the read. The items in `readAssets` remain.
    m_d->storage.reset();
    return ok;
  }

  // The one path behind read, readMetadata and seekPreview; `readMode` decides how far
  // readContents goes. The device must stand at the start key.
  bool ExportFile::D::readInternal()
  {
    if (!readStartKey())
    {
      Torvik::Trace::error("ExportFile::readInternal # Issue with the start key");
      return false;
    }
    if (!readFormatChunk())
    {
      Torvik::Trace::error("ExportFile::readInternal # Issue with format chunk");
      return false;
    }
    if (!readContents())
    {
      // In the other modes stopping early is an ordinary outcome, such as an archive that has no
      // preview, so it is not traced as an error.
      if (readMode == ReadFull)
        Torvik::Trace::error("ExportFile::readInternal # Issue with contents");
      return false;
    }
    return true;
  }

  bool ExportFile::D::readStartKey()
  {
    // Compares all ten bytes including the NUL, which is stricter than canRead with its nine
    // letters.
    char key[sizeof(StartKey)];
    return readExactly(*device, key, sizeof(key)) && std::equal(key, key + sizeof(key), StartKey);
  }

  bool ExportFile::D::readNullTerminatedString(uint32_t limit, QByteArray& out)
  {
    out.clear();
    char c = 0;
    // Reads in blocks where the device can seek back, byte by byte otherwise.
    if (!device->isSequential())
    {
      const qint64 start = device->pos();
      while (uint32_t(out.size()) <= limit)
      {
        // Asks for at most one byte more than the limit, the place of a NUL after a string of full
        // length. With a limit of 16, the first read takes up to 17 bytes.
        const QByteArray block = device->read(std::min<qint64>(4096, qint64(limit) + 1 - out.size()));
        if (block.isEmpty())
          return false;
        const qsizetype nul = block.indexOf('\0');
        if (nul >= 0)
        {
          out.append(block.constData(), nul);
          // The block may reach into the next field, so the device goes back to just behind the
          // NUL. For "ast" read from position 100 that is 100 + 3 + 1 = 104, where the hash length
          // starts. `out` also counts bytes from earlier blocks.
          return device->seek(start + out.size() + 1);
        }
        out.append(block);
      }
      return false;
    }
    // Accepts the same strings as the block version: 16 characters and a NUL pass a limit of 16,
    // while a 17th character ends the loop with false.
    while (uint32_t(out.size()) <= limit)
    {
      if (!device->getChar(&c))
        return false;
      if (c == '\0')
        return true;
      out.append(c);
    }
    return false;
  }

  bool ExportFile::D::readFormatChunk()
  {
    QByteArray text;
    if (!readNullTerminatedString(limits.maxFormatChunkBytes, text) || text.isEmpty())
    {
      // `text` is also empty when the device ended at once, so that case is traced too. A chunk
      // that is too long fails without this trace.
      if (text.isEmpty())
        Torvik::Trace::error("ExportFile::readFormatChunk # Empty chunk");
      return false;
    }
    // Scanned first: Qt's parser keeps memory on keys that repeat.
    QString error;
    const QJsonDocument json = Torvik::JsonPreScan::parse(text, &error);
    if (json.isNull())
    {
      Torvik::Trace::error("ExportFile::readFormatChunk # %s", qUtf8Printable(error));
      return false;
    }
    if (!json.isObject())
      return false;
    const QJsonObject chunk = json.object();
    bool ok = false;
    formatVersion = chunk.value(QStringLiteral("version")).toString().toInt(&ok);
    if (!ok)
      formatVersion = 0;
    // A missing or malformed date gives an invalid QDateTime, which refuses the archive below.
    created = QDateTime::fromString(chunk.value(QStringLiteral("created")).toString(), Qt::ISODateWithMs);
    // Only formats 1 and 2 have rules for their records: a version of 0 or
    // less (also one given as a number) is refused with the newer ones.
    return formatVersion >= 1 && formatVersion <= 2 && created.isValid();
  }

  // Reads the blocks in file order and then records until the end key. Each mode leaves at its own
  // point: metadata only after the first block, a preview search at the matching record.
  bool ExportFile::D::readContents()
  {
    if (!readBlock(*device, limits.maxMetadataBytes, document.metadata))
      return false;
    if (readMode == ReadMetadataOnly)
      return true;
    if (!readBlock(*device, limits.maxNodesBytes, document.nodes))
      return false;
    // The id comes from the metadata, so it must be known before the records are walked. Without
    // one there is nothing to search for.
    if (readMode == ReadPreviewSearch && !getPreviewAssetId())
      return false;
    // Only the end key leads out to the steps below. An archive cut between two records fails in
    // the key read, though the assets stored so far remain in the store.
    for (;;)
    {
      QByteArray key;
      if (!readNullTerminatedString(MaxKeyBytes, key))
        return false;
      if (key == EndKey)
        break;
      if (key != AssetKey)
        return false;
      if (!readAsset())
      {
        Torvik::Trace::error("ExportFile::readContents # Issue with an asset");
        return false;
      }
      // Returns before anything else touches the device, which keeps it at the first byte of the
      // preview data as seekPreview promises.
      if (previewFound)
        return true;
    }
    // Nodes of a format 1 archive refer to assets by the archive's own hashes. They are changed to
    // the store's public hashes once all records are in and the map is complete.
    if (!hashRemap.isEmpty())
    {
      auto json = DocumentJSONImport::uncompress(document.nodes, limits.maxInflatedBytes);
      if (!json)
      {
        Torvik::Trace::error("ExportFile::readContents # Nodes %s", qUtf8Printable(json.error()));
        return false;
      }
      // Nodes are compressed again only if the rewrite reports a change; otherwise the original
      // bytes stay.
      if (rewriteAssetHashesInJsonNodes(*json, hashRemap))
        document.nodes = qCompress(*json);
    }
    return true;
  }

  bool ExportFile::D::readAsset()
  {
    QByteArray hash;
    QByteArray name;
    uint64_t size = 0;
    if (!readBlock(*device, limits.maxHashBytes, hash) || !readBlock(*device, limits.maxNameBytes, name) ||
        !readNumber(*device, size))
      return false;
    // A size past the end of the archive is read as far as the data goes: an
    // archive that is still being copied, or was cut, stores what it holds
    // and a later read resumes there. The store's largest asset size bounds
    // the claim; the data itself is streamed, never allocated whole.
    if (storage && storage->maxAssetSize() != 0 && size > storage->maxAssetSize())
      return false;
    const QString label = QString::fromUtf8(name);
    switch (readMode)
    {
    case ReadPreviewSearch:
      // The first matching record wins. Its data is left unread for the caller.
      if (hash == previewAssetId)
      {
        previewFound = true;
        return true;
      }
      return skip(*device, size);
    case ReadFull:
      // Format 1 data has to be imported before its hash in the store is known. Format 2 names the
      // private hash up front, so the store can be asked first what it already holds.
      return formatVersion == 1 ? readAssetFormat1(hash, label, size) : readAssetFormat2(hash, label, size);
    default:
      Torvik::Trace::error("ExportFile::readAsset # Invalid mode %d", readMode);
      return false;
    }
  }

  // Collects the data in a temporary file, has the store import it and notes which hash it got
  // there. The call blocks until the import is done.
  bool ExportFile::D::readAssetFormat1(const QByteArray& hash, const QString& name, uint64_t size)
  {
    if (!storage || hash.isEmpty())
      return false;
    // The store imports the file on the shared background scheduler: a
    // process that gave it no workers would wait here without end.
    if (Torvik::BGThread::instance()->threads() == 0)
    {
      Torvik::Trace::error("ExportFile::readAsset # No background workers to import %s",
                           qUtf8Printable(traceText(name)));
      return false;
    }
    QTemporaryFile temporary;
    if (!temporary.open())
    {
      Torvik::Trace::error("ExportFile::readAsset # Failed to create a temporary file");
      return false;
    }
    uint64_t left = size;
    while (left > 0)
    {
      const QByteArray piece = device->read(qint64(std::min<uint64_t>(left, PieceBytes)));
      // A data end before `size` bytes fails the asset, and the temporary file removes itself
      // because auto-removal is still on.
      if (piece.isEmpty() || temporary.write(piece) != piece.size())
        return false;
      left -= uint64_t(piece.size());
      s_importedBytes.fetch_add(uint64_t(piece.size()));
    }
    // From here the file is handed over by its path, so the temporary object must not delete it
    // when it goes out of scope. Both ways out of the import remove the path instead.
    temporary.setAutoRemove(false);
    const QString path = temporary.fileName();
    // Flushes what is still buffered, so the import sees the whole content.
    temporary.close();
    AssetStorage::ItemPtr item;
    try
    {
      // get() waits for the import and throws its error again here, where the catch below turns it
      // into a plain false.
      item = storage->importFile(path, name, AssetStorage::ImportMove).get();
    }
    catch (const std::exception& error)
    {
      QFile::remove(path);
      Torvik::Trace::error("ExportFile::readAsset # %s: %s", typeid(error).name(), error.what());
      return false;
    }
    QFile::remove(path);
    if (!item)
      return false;
    // Two different hashes are kept: the map for the nodes gets the public hash, while the
    // document's asset list gets the private one.
    hashRemap.insert(hash, item->publicHash);
    document.assets.push_back({item->privateHash, size, name});
    readAssets.push_back(item);
    return true;
  }

  // Streams the data straight into the store and continues behind the bytes it already has.
  // Nothing is added to `hashRemap`, as the hashes stay the same.
  bool ExportFile::D::readAssetFormat2(const QByteArray& hash, const QString& name, uint64_t size)
  {
    if (!storage || hash.size() != PrivateHashBytes)
      return false;
    document.assets.push_back({hash, size, name});
    const QByteArray publicHash = AssetStorage::publicHash(hash);
    try
    {
      auto item = storage->createOrFindItem(hash, publicHash, size, name);
      // An item known under this hash but with another size cannot take this data.
      if (!item || item->size != size)
        return false;
      readAssets.push_back(item);
      const uint64_t stored = item->receivedSize.load();
      // Nothing to store, but the data must still be passed over so that the next key is found. An
      // empty asset takes this way as well, since 0 >= 0.
      if (stored >= size)
        return skip(*device, size);
      // Writer and archive must start at the same offset. With 700,000 of 1,200,000 bytes stored,
      // the writer begins at 700,000, the skip passes as many bytes in the archive, and the loop
      // copies the last 500,000.
      auto writer = storage->createAssetWriterSync(publicHash, stored);
      if (!skip(*device, stored))
        return false;
      uint64_t left = size - stored;
      while (left > 0)
      {
        const QByteArray piece = device->read(qint64(std::min<uint64_t>(left, PieceBytes)));
        if (piece.isEmpty())
          return false;
        if (!writer->write(piece))
        {
          Torvik::Trace::error("ExportFile::readAsset # writeSync failed");
          return false;
        }
        left -= uint64_t(piece.size());
        s_importedBytes.fetch_add(uint64_t(piece.size()));
      }
      auto done = writer->future();
      // Looks at the future without waiting: an exception that is already there fails the asset.
      if (done.isReady() && done.hasException())
      {
        Torvik::Trace::error("ExportFile::readAsset # %s", done.result().exception().what().c_str());
        return false;
      }
      return true;
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::error("ExportFile::readAsset # %s", error.what());
      return false;
    }
  }

  // Works on a borrowed device and without a store, since no asset record is reached. The position
  // is restored after a failure as well.
  bool ExportFile::readMetadata(QIODevice& device)
  {
    const qint64 position = device.pos();
    m_d->dropDevice();
    m_d->device = &device;
    m_d->document = DocumentJSON();
    m_d->storage.reset();
    m_d->readMode = ReadMetadataOnly;
    m_d->previewFound = false;
    const bool ok = m_d->readInternal();
    device.seek(position);
    m_d->device = nullptr;
    return ok;
  }

  // The metadata must be read first, as the check looks at the document it fills. False covers
  // both an archive without a password and one that cannot be read.
  bool ExportFile::hasMainPassword(QIODevice& device) { return readMetadata(device) && m_d->checkMainPassword(); }

  bool ExportFile::seekPreview(QIODevice& device)
  {
    m_d->dropDevice();
    m_d->device = &device;
    m_d->document = DocumentJSON();
    m_d->storage.reset();
    m_d->readMode = ReadPreviewSearch;
    m_d->previewFound = false;
    // The result is ignored because `previewFound` alone says whether the record was met. Unlike
    // readMetadata, the device is not moved back, on failure either.
    m_d->readInternal();
    m_d->device = nullptr;
    return m_d->previewFound;
  }

  // Tests that hash and salt are both present and not null; it does not check a password. Metadata
  // that cannot be inflated gives an empty object and so false.
  bool ExportFile::D::checkMainPassword() const
  {
    const QJsonObject metadataObject = byteArrayToJsonObject(document.metadata, limits.maxInflatedBytes);
    const auto hash = metadataObject.value(QStringLiteral("main_password_hash"));
    const auto salt = metadataObject.value(QStringLiteral("main_password_salt"));
    return !hash.isUndefined() && !hash.isNull() && !salt.isUndefined() && !salt.isNull();
  }

  // Takes the hex id under "preview", or else the first entry of "auxiliary_assets" with the role
  // "preview" and a usable hash. The ids become raw bytes because records hold raw hashes: "0a1b"
  // turns into two bytes.
  bool ExportFile::D::getPreviewAssetId()
  {
    const QJsonObject metadataObject = byteArrayToJsonObject(document.metadata, limits.maxInflatedBytes);
    QByteArray id = QByteArray::fromHex(metadataObject.value(QStringLiteral("preview")).toString().toLatin1());
    if (id.isEmpty())
    {
      for (const auto& value : metadataObject.value(QStringLiteral("auxiliary_assets")).toArray())
      {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("role")).toString() != QLatin1String("preview"))
          continue;
        id = QByteArray::fromHex(
          entry.value(QStringLiteral("asset")).toObject().value(QStringLiteral("hash")).toString().toLatin1());
        if (!id.isEmpty())
          break;
      }
    }
    // Stored even when empty, so the id of an archive searched earlier does not remain.
    previewAssetId = id;
    return !id.isEmpty();
  }

  void ExportFile::setDocumentName(const QString& name)
  {
    if (m_d->document.metadata.isEmpty())
      return;
    QJsonObject object = byteArrayToJsonObject(m_d->document.metadata, m_d->limits.maxInflatedBytes);
    // An empty object may mean that the metadata could not be read. Going on would replace it with
    // an object holding nothing but the name.
    if (object.isEmpty())
      return;
    object.insert(QStringLiteral("name"), name);
    m_d->document.metadata = jsonObjectToByteArray(object);
  }

  bool ExportFile::canRead(QIODevice& device)
  {
    const QByteArray head = device.peek(sizeof(StartKey));
    // Ten bytes must be there although nine are compared, so a device holding just the nine
    // letters is refused.
    return head.size() == qsizetype(sizeof(StartKey)) && head.startsWith(QByteArray(StartKey, 9));
  }

  uint64_t ExportFile::estimateExportFileSize(const DocumentJSON& document)
  {
    // The 8 covers the two 4-byte block lengths, and 2000 is a flat addition. Metadata of 500
    // bytes and nodes of 3,000 give 5,508 before assets; one of 10,000 bytes with a 5-byte name
    // and a 32-byte hash adds 10,053.
    uint64_t total = uint64_t(document.metadata.size()) + uint64_t(document.nodes.size()) + 8 + 2000;
    for (const auto& asset : document.assets)
      total += asset.size + uint64_t(asset.name.toUtf8().size()) + uint64_t(asset.hash.size()) + 16;
    return total;
  }

  // Callers cannot tell a failure from an object that is really empty; JSON whose root is an array
  // also comes back as an empty object.
  QJsonObject ExportFile::byteArrayToJsonObject(const QByteArray& compressed, int64_t maxInflatedBytes)
  {
    auto text = DocumentJSONImport::uncompress(compressed, maxInflatedBytes);
    if (!text)
    {
      Torvik::Trace::error("ExportFile::byteArrayToJsonObject # Parse error: %s",
                           qUtf8Printable(traceText(text.error())));
      return {};
    }
    QString error;
    const QJsonDocument json = Torvik::JsonPreScan::parse(*text, &error);
    if (json.isNull())
    {
      Torvik::Trace::error("ExportFile::byteArrayToJsonObject # Parse error: %s", qUtf8Printable(error));
      return {};
    }
    return json.object();
  }

  QByteArray ExportFile::jsonObjectToByteArray(const QJsonObject& object)
  {
    // qCompress puts the uncompressed length in four big-endian bytes before the zlib data.
    return qCompress(QJsonDocument(object).toJson(QJsonDocument::Indented));
  }
} // namespace Tandel
