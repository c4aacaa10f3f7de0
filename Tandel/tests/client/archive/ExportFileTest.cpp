// ExportFileTest.cpp - the export archive against byte layouts built here from
// its table: writing, reading formats 2 and 1 (with the hash remap in the
// nodes), resuming an interrupted read, the metadata and preview looks, free
// names, a write that fails under a file-size limit, and hostile archives.
#include "support/AssetStoreTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/client/archive/ExportFile.hpp>

#include <TestSupport/LogCapture.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QtEndian>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <zlib.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  constexpr uint32_t AssetType = 51;

  QByteArray le32(uint32_t v)
  {
    QByteArray b(4, '\0');
    qToLittleEndian<uint32_t>(v, reinterpret_cast<uchar*>(b.data()));
    return b;
  }

  QByteArray le64(uint64_t v)
  {
    QByteArray b(8, '\0');
    qToLittleEndian<uint64_t>(v, reinterpret_cast<uchar*>(b.data()));
    return b;
  }

  QByteArray compressJson(const QJsonObject& object) { return qCompress(QJsonDocument(object).toJson()); }

  /// An archive put together byte by byte from the layout table.
  struct ArchiveBytes
  {
    QByteArray bytes;

    ArchiveBytes& startKey()
    {
      bytes.append("wideshare", 9).append('\0');
      return *this;
    }
    ArchiveBytes& formatChunk(const QByteArray& json)
    {
      bytes.append(json).append('\0');
      return *this;
    }
    ArchiveBytes& format(const char* version)
    {
      return formatChunk(QByteArray("{\"version\": \"") + version + "\", \"created\": \"2026-12-16T10:11:12.345\"}");
    }
    ArchiveBytes& block(const QByteArray& data)
    {
      bytes.append(le32(uint32_t(data.size()))).append(data);
      return *this;
    }
    ArchiveBytes& record(const QByteArray& hash, const QByteArray& name, const QByteArray& data)
    {
      bytes.append("ast", 3).append('\0');
      block(hash);
      block(name);
      bytes.append(le64(uint64_t(data.size()))).append(data);
      return *this;
    }
    ArchiveBytes& endKey()
    {
      bytes.append("end", 3).append('\0');
      return *this;
    }
  };

  QString writeFile(const QString& path, const QByteArray& bytes)
  {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_EQ(file.write(bytes), bytes.size());
    return path;
  }

  QByteArray readFile(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  QByteArray patterned(int size, int seed)
  {
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
      data[i] = char((i * 31 + seed * 7 + (i >> 9)) & 0xff);
    return data;
  }

  QJsonObject sampleMetadata()
  {
    return QJsonObject{{QStringLiteral("name"), QStringLiteral("Plans")},
                       {QStringLiteral("id"), QStringLiteral("doc-1")}};
  }

  QJsonObject sampleNodes()
  {
    return QJsonObject{
      {QStringLiteral("nodes"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("n1")}}}}};
  }

  QString encodeAsset(const QString& text)
  {
    const Wendrel::TypeRegistry registry;
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    registry.createVariantSerializer(AssetType)(writer, text);
    return QString::fromLatin1(bundle.packet().toBase64());
  }

  QString decodeAsset(const QString& value)
  {
    const Wendrel::TypeRegistry registry;
    const QByteArray bytes = QByteArray::fromBase64(value.toLatin1());
    Wendrel::BundleReaderCore reader(bytes);
    return registry.createVariantDeserializer(AssetType)(reader).toString();
  }

  /// Store items of the contents, imported through the store.
  AssetStorage::ItemPtr addAsset(AssetStorage& store, const QByteArray& content, const QString& name)
  {
    return await(store.importData(content, name));
  }

  /// The files below a folder, as paths relative to it.
  QStringList filesBelow(const QString& folder)
  {
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
      files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
  }

  class ExportFileTest : public ::testing::Test
  {
  protected:
    void SetUp() override { ensureBackgroundWorkers(); }
    AssetStoreFixture source;
    AssetStoreFixture target;
  };
} // namespace

// A written archive has exactly the table's layout: start key, a format
// chunk naming version "2" with a creation time, both blocks as given, one
// record per asset the store has (a missing one is left out), the end key.
TEST_F(ExportFileTest, WritesTheLayoutOfTheTable)
{
  const Content first(patterned(1'200'000, 1));
  const Content second(QByteArray("small asset"));
  auto a = addAsset(*source.store, first.bytes, "photo.png");
  auto b = addAsset(*source.store, second.bytes, "notes.txt");
  ASSERT_TRUE(a && b);

  DocumentJSON document;
  document.metadata = compressJson(sampleMetadata());
  document.nodes = compressJson(sampleNodes());
  document.assets = {{first.privateHash, uint64_t(first.bytes.size()), "photo.png"},
                     {Content("not stored").privateHash, 10, "missing.bin"},
                     {second.privateHash, uint64_t(second.bytes.size()), QString::fromUtf8("n\xC3\xB6tes.txt")}};
  const QString path = source.scratch("out.archive");
  const uint64_t exportedBefore = ExportFile::exportedAssetBytes();
  ExportFile file;
  ASSERT_TRUE(file.write(path, document, source.store, true));
  EXPECT_EQ(ExportFile::exportedAssetBytes() - exportedBefore, uint64_t(first.bytes.size() + second.bytes.size()));

  const QByteArray bytes = readFile(path);
  ASSERT_TRUE(bytes.startsWith(QByteArray("wideshare\0", 10)));
  const qsizetype nul = bytes.indexOf('\0', 10);
  ASSERT_GT(nul, 10);
  const QJsonObject chunk = QJsonDocument::fromJson(bytes.mid(10, nul - 10)).object();
  EXPECT_EQ(chunk.value("version").toString(), "2");
  EXPECT_TRUE(QDateTime::fromString(chunk.value("created").toString(), Qt::ISODateWithMs).isValid());
  EXPECT_EQ(file.formatVersion(), 2);

  ArchiveBytes expected;
  expected.block(document.metadata).block(document.nodes);
  expected.record(first.privateHash, "photo.png", first.bytes);
  expected.record(second.privateHash, QString::fromUtf8("n\xC3\xB6tes.txt").toUtf8(), second.bytes);
  expected.endKey();
  EXPECT_EQ(bytes.mid(nul + 1), expected.bytes);
  EXPECT_EQ(ExportFile::estimateExportFileSize(document),
            uint64_t(document.metadata.size() + document.nodes.size() + 8 + 2000) + uint64_t(first.bytes.size()) + 9 +
              32 + 16 + 10 + 11 + 32 + 16 + uint64_t(second.bytes.size()) +
              uint64_t(QString::fromUtf8("n\xC3\xB6tes.txt").toUtf8().size()) + 32 + 16);
}

// A format-2 archive built by hand reads into an empty store: every asset
// stored under its hashes with the archive's bytes (checked with b3sum),
// the blocks and the asset list as in the archive. Read again into the same
// store, nothing is imported but every asset is still listed.
TEST_F(ExportFileTest, ReadsFormatTwoAndSkipsWhatTheStoreHas)
{
  const Content first(patterned(700'000, 2));
  const Content second(QByteArray("second"));
  ArchiveBytes archive;
  archive.startKey().format("2").block(compressJson(sampleMetadata())).block(compressJson(sampleNodes()));
  archive.record(first.privateHash, "a.png", first.bytes).record(second.privateHash, "b.txt", second.bytes).endKey();
  const QString path = writeFile(source.scratch("in.archive"), archive.bytes);

  const uint64_t before = ExportFile::importedAssetBytes();
  ExportFile file;
  ASSERT_TRUE(file.read(path, target.store));
  EXPECT_EQ(ExportFile::importedAssetBytes() - before, uint64_t(first.bytes.size() + second.bytes.size()));
  ASSERT_EQ(file.documentJSON().assets.size(), 2u);
  EXPECT_EQ(file.documentJSON().assets[0].hash, first.privateHash);
  EXPECT_EQ(file.documentJSON().assets[1].name, "b.txt");
  EXPECT_EQ(ExportFile::byteArrayToJsonObject(file.documentJSON().metadata), sampleMetadata());
  EXPECT_EQ(ExportFile::byteArrayToJsonObject(file.documentJSON().nodes), sampleNodes());
  ASSERT_EQ(file.readAssets().size(), 2u);
  for (const auto& [content, index] : {std::pair{&first, 0}, std::pair{&second, 1}})
  {
    auto item = target.store->item(content->publicHash);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->verified.load());
    EXPECT_EQ(file.readAssets()[size_t(index)].get(), item.get());
    EXPECT_EQ(b3sum(item->filePath), content->privateHash.toHex());
  }

  const uint64_t again = ExportFile::importedAssetBytes();
  ExportFile second_read;
  ASSERT_TRUE(second_read.read(path, target.store));
  EXPECT_EQ(ExportFile::importedAssetBytes(), again);
  EXPECT_EQ(second_read.documentJSON().assets.size(), 2u);
  EXPECT_EQ(second_read.readAssets().size(), 2u);
}

// An archive written by one store reads into another with equal files.
TEST_F(ExportFileTest, RoundTripBetweenStores)
{
  const Content content(patterned(1'100'001, 3));
  ASSERT_TRUE(addAsset(*source.store, content.bytes, "clip.mp4"));
  DocumentJSON document;
  document.metadata = compressJson(sampleMetadata());
  document.nodes = compressJson(sampleNodes());
  document.assets = {{content.privateHash, uint64_t(content.bytes.size()), "clip.mp4"}};
  const QString path = source.scratch("round.archive");
  ASSERT_TRUE(ExportFile().write(path, document, source.store, true));
  ExportFile in;
  ASSERT_TRUE(in.read(path, target.store));
  EXPECT_EQ(in.documentJSON().metadata, document.metadata);
  EXPECT_EQ(in.documentJSON().nodes, document.nodes);
  auto item = target.store->item(content.publicHash);
  ASSERT_TRUE(item);
  EXPECT_EQ(b3sum(item->filePath), b3sum(source.store->item(content.publicHash)->filePath));
  EXPECT_EQ(item->originalFilename, "clip.mp4");
}

// Format 1: the records carry the older identifiers; each asset is imported
// by its content, and the references in the nodes are rewritten to the new
// public hashes. Without records, the nodes stay byte for byte.
TEST_F(ExportFileTest, FormatOneRemapsTheHashesInTheNodes)
{
  const Content content(patterned(90'000, 4));
  const QByteArray oldHash = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
                                                 "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  const QJsonObject attribute{{"name", "source"}, {"value", encodeAsset("3-" + oldHash.toHex() + ".jpg")}};
  const QJsonObject nodes{
    {"nodes", QJsonArray{QJsonObject{{"type", "tessary_image_asset"}, {"attributes", QJsonArray{attribute}}}}}};
  ArchiveBytes archive;
  archive.startKey().format("1").block(compressJson(sampleMetadata())).block(compressJson(nodes));
  archive.record(oldHash, "old.jpg", content.bytes).endKey();
  ExportFile file;
  ASSERT_TRUE(file.read(writeFile(source.scratch("v1.archive"), archive.bytes), target.store));
  EXPECT_EQ(file.formatVersion(), 1);
  ASSERT_EQ(file.documentJSON().assets.size(), 1u);
  EXPECT_EQ(file.documentJSON().assets[0].hash, content.privateHash);
  auto item = target.store->item(content.publicHash);
  ASSERT_TRUE(item);
  EXPECT_EQ(b3sum(item->filePath), content.privateHash.toHex());
  const QJsonObject read = ExportFile::byteArrayToJsonObject(file.documentJSON().nodes);
  const QString value = read.value("nodes")
                          .toArray()
                          .at(0)
                          .toObject()
                          .value("attributes")
                          .toArray()
                          .at(0)
                          .toObject()
                          .value("value")
                          .toString();
  EXPECT_EQ(decodeAsset(value), QString::fromLatin1(content.publicHash.toHex()));

  ArchiveBytes bare;
  const QByteArray bareNodes = compressJson(nodes);
  bare.startKey().format("1").block(compressJson(sampleMetadata())).block(bareNodes).endKey();
  ExportFile plain;
  ASSERT_TRUE(plain.read(writeFile(source.scratch("v1bare.archive"), bare.bytes), target.store));
  EXPECT_EQ(plain.documentJSON().nodes, bareNodes);
}

// A read cut in the middle of an asset's data stores what came; reading the
// whole archive then writes only the missing tail.
TEST_F(ExportFileTest, InterruptedReadResumesWithTheTail)
{
  const Content content(patterned(2'000'000, 5));
  ArchiveBytes archive;
  archive.startKey().format("2").block(compressJson(sampleMetadata())).block(compressJson(sampleNodes()));
  archive.record(content.privateHash, "big.bin", content.bytes).endKey();
  const qsizetype cut = archive.bytes.size() - 4 - 1'200'000;
  ExportFile broken;
  EXPECT_FALSE(broken.read(writeFile(source.scratch("cut.archive"), archive.bytes.left(cut)), target.store));
  auto item = target.store->item(content.publicHash);
  ASSERT_TRUE(item);
  const uint64_t stored = item->receivedSize.load();
  EXPECT_EQ(stored, 800'000u);
  EXPECT_FALSE(item->verified.load());

  const uint64_t before = ExportFile::importedAssetBytes();
  ExportFile whole;
  ASSERT_TRUE(whole.read(writeFile(source.scratch("whole.archive"), archive.bytes), target.store));
  EXPECT_EQ(ExportFile::importedAssetBytes() - before, uint64_t(content.bytes.size()) - stored);
  EXPECT_TRUE(item->verified.load());
  EXPECT_EQ(b3sum(item->filePath), content.privateHash.toHex());
}

// readMetadata leaves the device where it was, also on failure; seekPreview
// stands at the preview's first data byte; hasMainPassword needs both keys
// present and not null.
TEST_F(ExportFileTest, MetadataAndPreviewPositions)
{
  const Content preview(QByteArray("PREVIEW-BYTES"));
  const Content other(patterned(5000, 6));
  QJsonObject metadata = sampleMetadata();
  metadata.insert(
    "auxiliary_assets",
    QJsonArray{QJsonObject{{"role", "thumbnail"}},
               QJsonObject{{"role", "preview"},
                           {"asset", QJsonObject{{"hash", QString::fromLatin1(preview.privateHash.toHex())}}}}});
  metadata.insert("main_password_hash", "h");
  metadata.insert("main_password_salt", "s");
  ArchiveBytes archive;
  archive.bytes = "lead";
  archive.startKey().format("2").block(compressJson(metadata)).block(compressJson(sampleNodes()));
  archive.record(other.privateHash, "other", other.bytes).record(preview.privateHash, "p.png", preview.bytes).endKey();

  QBuffer buffer(&archive.bytes);
  ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
  ASSERT_TRUE(buffer.seek(4));
  EXPECT_TRUE(ExportFile::canRead(buffer));
  ExportFile file;
  ASSERT_TRUE(file.readMetadata(buffer));
  EXPECT_EQ(buffer.pos(), 4);
  EXPECT_EQ(ExportFile::byteArrayToJsonObject(file.documentJSON().metadata).value("name").toString(), "Plans");
  EXPECT_TRUE(file.documentJSON().nodes.isEmpty());
  EXPECT_TRUE(file.hasMainPassword(buffer));
  EXPECT_EQ(buffer.pos(), 4);
  ASSERT_TRUE(buffer.seek(5));
  EXPECT_FALSE(file.readMetadata(buffer));
  EXPECT_EQ(buffer.pos(), 5);

  ASSERT_TRUE(buffer.seek(4));
  ASSERT_TRUE(file.seekPreview(buffer));
  EXPECT_EQ(buffer.read(preview.bytes.size()), preview.bytes);

  // Without a preview in the metadata, no record is read; a null salt is no
  // main password.
  metadata.remove("auxiliary_assets");
  metadata.insert("main_password_salt", QJsonValue::Null);
  ArchiveBytes plain;
  plain.startKey().format("2").block(compressJson(metadata)).block(compressJson(sampleNodes())).endKey();
  QBuffer plainBuffer(&plain.bytes);
  ASSERT_TRUE(plainBuffer.open(QIODevice::ReadOnly));
  EXPECT_FALSE(file.seekPreview(plainBuffer));
  EXPECT_FALSE(file.hasMainPassword(plainBuffer));
}

// Without overwrite an existing file stays and the archive gets a free name;
// with overwrite the file is replaced. setDocumentName changes "name" only.
TEST_F(ExportFileTest, FreeNameWithoutOverwriteAndRenaming)
{
  const QString path = source.scratch("doc.archive");
  writeFile(path, "keep me");
  DocumentJSON document;
  document.metadata = compressJson(sampleMetadata());
  document.nodes = compressJson(sampleNodes());
  ExportFile file;
  ASSERT_TRUE(file.write(path, document, source.store, false));
  EXPECT_NE(file.filePath(), path);
  EXPECT_EQ(readFile(path), "keep me");
  EXPECT_TRUE(readFile(file.filePath()).startsWith("wideshare"));
  ASSERT_TRUE(file.write(path, document, source.store, true));
  EXPECT_TRUE(readFile(path).startsWith("wideshare"));

  ExportFile in;
  ASSERT_TRUE(in.read(path, target.store));
  in.setDocumentName("Copy of Plans");
  QJsonObject renamed = sampleMetadata();
  renamed.insert("name", "Copy of Plans");
  EXPECT_EQ(ExportFile::byteArrayToJsonObject(in.documentJSON().metadata), renamed);
}

// Under a file-size limit the archive cannot be written whole: write fails
// and neither the archive nor a temporary file is left in the folder.
TEST_F(ExportFileTest, WriteFailingUnderAFileSizeLimitLeavesNoFile)
{
  const Content content(patterned(3'000'000, 7));
  ASSERT_TRUE(addAsset(*source.store, content.bytes, "large.bin"));
  DocumentJSON document;
  document.metadata = compressJson(sampleMetadata());
  document.nodes = compressJson(sampleNodes());
  document.assets = {{content.privateHash, uint64_t(content.bytes.size()), "large.bin"}};
  QTemporaryDir folder;
  const QString path = folder.filePath("limited.archive");

  struct rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  limited.rlim_cur = 1'000'000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool written = ExportFile().write(path, document, source.store, true);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_EQ(filesBelow(folder.path()), QStringList());
}

namespace
{
  /// Deflates `size` bytes at `data` into `stream`, with `flush`.
  QByteArray deflatePiece(z_stream& stream, const char* data, uInt size, int flush)
  {
    QByteArray out;
    QByteArray buffer(1 << 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = size;
    do
    {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = uInt(buffer.size());
      deflate(&stream, flush);
      out.append(buffer.constData(), buffer.size() - qsizetype(stream.avail_out));
    } while (stream.avail_out == 0);
    return out;
  }

  /// A qCompress block whose zlib stream inflates to `bytes` zeros, made
  /// piece by piece so that the test never holds the inflated text. Each
  /// mebibyte of zeros ends with a full flush, which clears the history, so
  /// every such piece deflates to the same bytes: the piece is deflated once
  /// and repeated, and the stream's checksum is combined from the piece's.
  QByteArray inflatingBlock(uint64_t bytes)
  {
    QByteArray out(4, '\0');
    qToBigEndian<uint32_t>(uint32_t(std::min<uint64_t>(bytes, 0xffffffffu)), reinterpret_cast<uchar*>(out.data()));
    // The zlib header of the best compression; the deflate data is raw.
    out.append("\x78\xda", 2);
    constexpr uint64_t pieceSize = 1 << 20;
    const QByteArray zeros(qsizetype(pieceSize), '\0');
    const auto zerosAdler = [&](uint64_t size) {
      return adler32_z(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.constData()), size);
    };
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    uLong adler = adler32(0, nullptr, 0);
    const uLong pieceAdler = zerosAdler(pieceSize);
    QByteArray piece;
    uint64_t done = 0;
    for (; bytes - done > pieceSize; done += pieceSize)
    {
      if (piece.isEmpty())
        piece = deflatePiece(stream, zeros.constData(), uInt(pieceSize), Z_FULL_FLUSH);
      out += piece;
      adler = adler32_combine(adler, pieceAdler, z_off_t(pieceSize));
    }
    const uint64_t rest = bytes - done;
    out += deflatePiece(stream, zeros.constData(), uInt(rest), Z_FINISH);
    adler = adler32_combine(adler, zerosAdler(rest), z_off_t(rest));
    deflateEnd(&stream);
    QByteArray trailer(4, '\0');
    qToBigEndian<uint32_t>(uint32_t(adler), reinterpret_cast<uchar*>(trailer.data()));
    return out + trailer;
  }

  long maxRssKilobytes()
  {
    struct rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  }
} // namespace

// Hostile archives are refused without crashing, without allocating what a
// length claims, and without writing outside the store.
TEST_F(ExportFileTest, HostileArchivesAreRefused)
{
  const Content content(QByteArray("payload"));
  target.store->setMaxAssetSize(1ull << 30);
  const QByteArray meta = compressJson(sampleMetadata());
  const QByteArray nodes = compressJson(sampleNodes());
  auto head = [&](const char* version = "2") {
    ArchiveBytes a;
    a.startKey().format(version).block(meta).block(nodes);
    return a;
  };
  auto lengthPastEnd = [&](uint32_t claimed) {
    ArchiveBytes a;
    a.startKey().format("2");
    a.bytes.append(le32(claimed)).append("short");
    return a.bytes;
  };
  auto recordWith = [&](const QByteArray& hash, uint32_t nameLength, uint64_t size) {
    ArchiveBytes a = head();
    a.bytes.append("ast", 3).append('\0');
    a.block(hash);
    a.bytes.append(le32(nameLength)).append(QByteArray(int(std::min<uint32_t>(nameLength, 64)), 'n'));
    a.bytes.append(le64(size)).append("data");
    return a.bytes;
  };
  struct Case
  {
    const char* what;
    QByteArray bytes;
  };
  const std::vector<Case> cases = {
    {"wrong start key", QByteArray("wideshareX{}\0", 13)},
    {"no NUL after the format chunk", QByteArray("wideshare\0", 10) + QByteArray(200'000, ' ')},
    {"version 0", head("0").endKey().bytes},
    {"version 3", head("3").endKey().bytes},
    {"version as a number", ArchiveBytes()
                              .startKey()
                              .formatChunk("{\"version\": 2, \"created\": \"2026-12-16T10:11:12.345\"}")
                              .block(meta)
                              .block(nodes)
                              .endKey()
                              .bytes},
    {"no created",
     ArchiveBytes().startKey().formatChunk("{\"version\": \"2\"}").block(meta).block(nodes).endKey().bytes},
    {"metadata length past the end", lengthPastEnd(4'000'000'000u)},
    {"metadata over its limit",
     ArchiveBytes().startKey().format("2").block(QByteArray(20'000, 'm')).block(nodes).endKey().bytes},
    {"nodes length past the end",
     [&] {
       ArchiveBytes a;
       a.startKey().format("2").block(meta);
       a.bytes.append(le32(99'000'000)).append("x");
       return a.bytes;
     }()},
    {"unknown record key", head().bytes + QByteArray("zip\0", 4) + QByteArray(40, 'z')},
    {"no end key", head().bytes},
    {"hash over its limit", recordWith(QByteArray(2000, 'h'), 4, 4)},
    {"hash not 32 bytes in format 2", recordWith(QByteArray(33, 'h'), 4, 4)},
    {"name over its limit", recordWith(content.privateHash, 5000, 4)},
    {"name length past the end", recordWith(content.privateHash, 900, 4)},
    {"size over the store's largest asset", recordWith(content.privateHash, 4, 1ull << 40)},
    {"size past the end by one", recordWith(content.privateHash, 4, 9)},
    {"data not matching the hash", head().record(content.privateHash, "x", QByteArray("PAYLOAD")).endKey().bytes},
  };
  int index = 0;
  for (const auto& c : cases)
  {
    const QString path = writeFile(source.scratch(QStringLiteral("hostile-%1").arg(index++)), c.bytes);
    ExportFile file;
    EXPECT_FALSE(file.read(path, target.store)) << c.what;
    QFile device(path);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    ExportFile look;
    look.seekPreview(device);
    device.seek(0);
    look.readMetadata(device);
    EXPECT_EQ(device.pos(), 0) << c.what;
  }
  EXPECT_FALSE(target.store->item(content.publicHash) && target.store->item(content.publicHash)->verified.load());

  // A name is a label: an asset named like a path lands in the store only.
  const Content labelled(QByteArray("labelled payload"));
  const QString outside = QDir(target.assetDir()).absoluteFilePath("../escape.sh");
  ArchiveBytes named = head();
  named.record(labelled.privateHash, "../../escape.sh", labelled.bytes).endKey();
  ExportFile file;
  ASSERT_TRUE(file.read(writeFile(source.scratch("named"), named.bytes), target.store));
  auto item = target.store->item(labelled.publicHash);
  ASSERT_TRUE(item);
  EXPECT_TRUE(QFileInfo(item->filePath).absoluteFilePath().startsWith(QDir(target.assetDir()).absolutePath() + "/"));
  EXPECT_FALSE(QFile::exists(outside));
  EXPECT_EQ(item->originalFilename, "../../escape.sh");
}

// Texts of the archive in which keys repeat (what Qt's parser keeps memory
// on) are refused by the scan before Qt parses them, and the log says why:
// the format chunk fails the read, the metadata gives an empty object.
TEST_F(ExportFileTest, RepeatedKeysAreRefusedBeforeParsing)
{
  TestSupport::LogCapture log;
  QByteArray repeated;
  for (int i = 0; i < 2000; ++i)
    repeated += "\"k\": [], ";
  const QByteArray chunk = "{" + repeated + "\"version\": \"2\", \"created\": \"2026-12-16T10:11:12.345\"}";
  ArchiveBytes archive;
  archive.startKey().formatChunk(chunk).block(compressJson(sampleMetadata())).block(compressJson(sampleNodes()));
  archive.endKey();
  ASSERT_LT(archive.bytes.size(), 64 * 1024);
  ExportFile file;
  EXPECT_FALSE(file.read(writeFile(source.scratch("repeated-chunk.archive"), archive.bytes), target.store));
  EXPECT_TRUE(log.contains(QStringLiteral("ExportFile::readFormatChunk # a key repeats in one object (at byte 12)")))
    << log.texts().join('\n').toStdString();

  const QByteArray metadata = qCompress("{" + repeated + "\"name\": \"Plans\"}");
  EXPECT_TRUE(ExportFile::byteArrayToJsonObject(metadata).isEmpty());
  EXPECT_TRUE(log.contains(
    QStringLiteral("ExportFile::byteArrayToJsonObject # Parse error: a key repeats in one object (at byte 12)")))
    << log.texts().join('\n').toStdString();

  // The nodes of format 1, read for the hash remap, are left as they came.
  const Content content(QByteArray("v1 asset"));
  const QByteArray nodes = qCompress("{" + repeated + "\"nodes\": []}");
  ArchiveBytes formatOne;
  formatOne.startKey().format("1").block(compressJson(sampleMetadata())).block(nodes);
  formatOne.record(QByteArray(64, '\x01'), "a.bin", content.bytes).endKey();
  ExportFile old;
  ASSERT_TRUE(old.read(writeFile(source.scratch("repeated-nodes.archive"), formatOne.bytes), target.store));
  EXPECT_EQ(old.documentJSON().nodes, nodes);
  EXPECT_TRUE(log.contains(
    QStringLiteral("rewriteAssetHashesInJsonNodes # The nodes do not read: a key repeats in one object (at byte 12)")))
    << log.texts().join('\n').toStdString();
}

// A block that inflates to gigabytes is cut at the cap: the metadata looks
// give an empty object and a format-1 read fails, with the process's memory
// staying far below the claimed size.
TEST_F(ExportFileTest, InflatingBlocksStayUnderTheCap)
{
  const QByteArray bomb = inflatingBlock(2ull << 30);
  ASSERT_LT(bomb.size(), 10'000'000);
  const long rssBefore = maxRssKilobytes();

  EXPECT_TRUE(ExportFile::byteArrayToJsonObject(bomb, 64 << 20).isEmpty());

  const Content content(QByteArray("v1 asset"));
  ArchiveBytes archive;
  archive.startKey().format("1").block(compressJson(sampleMetadata())).block(bomb);
  archive.record(QByteArray("old-id"), "a.bin", content.bytes).endKey();
  ExportFile file;
  ExportFile::Limits limits;
  limits.maxInflatedBytes = 64 << 20;
  file.setLimits(limits);
  EXPECT_FALSE(file.read(writeFile(source.scratch("bomb.archive"), archive.bytes), target.store));

  ArchiveBytes small;
  const QByteArray metadataBomb = inflatingBlock(9'000'000);
  ASSERT_LT(metadataBomb.size(), 10'000);
  // The blocks are whole zlib streams of zeros, checksum included.
  EXPECT_EQ(qUncompress(metadataBomb), QByteArray(9'000'000, '\0'));
  small.startKey().format("2").block(metadataBomb).block(compressJson(sampleNodes())).endKey();
  ExportFile capped;
  ExportFile::Limits tight;
  tight.maxInflatedBytes = 1 << 20;
  capped.setLimits(tight);
  ASSERT_TRUE(capped.read(writeFile(source.scratch("meta.archive"), small.bytes), target.store));
  capped.setDocumentName("new");
  EXPECT_EQ(capped.documentJSON().metadata, metadataBomb);
  EXPECT_LT(maxRssKilobytes() - rssBefore, 300 * 1024);
}
