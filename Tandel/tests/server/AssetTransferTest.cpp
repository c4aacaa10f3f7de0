// AssetTransferTest.cpp - asset bytes between an engine server on PostgreSQL
// and raw clients over TCP on 127.0.0.1: announcing an upload, chunks on
// stream 9 up and down, resuming after a broken connection, two senders, a
// repeated offset, the inactivity time-out, corrupt content, and who may send
// or fetch which asset.
//
// The clients write their own messages (words built here from the wire
// layout) on the raw engine client's own transport framing; hashes come from
// `b3sum`, never from the code under test.
#include "support/AssetTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/EngineMigrations.hpp>
#include <Tandel/sync/HolderT.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <TestSupport/B3sum.hpp>
#include <TestSupport/LogCapture.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

using namespace Tandel;
using TandelTest::ServerFixture;
using TandelTest::ServerStorage;

namespace
{
  constexpr uint32_t SimpleChangeType = 103;
  constexpr uint32_t TransactionBeginType = 200;
  constexpr uint32_t TransactionEndType = 201;
  constexpr uint32_t ActiveType = 220;
  constexpr uint32_t SetType = 800;
  constexpr uint32_t SetResponseType = 801;
  constexpr uint32_t DownloadType = 802;
  constexpr uint32_t DownloadResponseType = 803;
  constexpr uint32_t ChunkType = 804;
  constexpr uint32_t ChunkErrorType = 805;
  constexpr uint32_t DuplicateType = 806;
  constexpr uint32_t Wire = 1;
  constexpr int MiB = 1 << 20;

  // The client's own messages.

  void putU64(RawEngine::Encoder& e, uint64_t value) { e.u32(uint32_t(value)).u32(uint32_t(value >> 32)); }

  QByteArray active(uint32_t wire) { return RawEngine::Encoder().u32(ActiveType).u32(wire).data(); }

  QByteArray assetSet(uint32_t request, uint32_t attribute, const QByteArray& name, const QByteArray& privateHash,
                      uint64_t size)
  {
    RawEngine::Encoder e;
    e.u32(SetType).u32(request).u32(attribute).bytes(name).bytes(privateHash);
    putU64(e, size);
    return e.data();
  }

  QByteArray duplicate(uint32_t request, uint32_t attribute, const QByteArray& publicHash)
  {
    return RawEngine::Encoder().u32(DuplicateType).u32(request).u32(attribute).bytes(publicHash).data();
  }

  QByteArray download(uint32_t request, const QByteArray& publicHash, uint64_t offset)
  {
    RawEngine::Encoder e;
    e.u32(DownloadType).u32(request).bytes(publicHash);
    putU64(e, offset);
    e.u32(0); // priority 0.0f
    return e.data();
  }

  QByteArray chunk(const QByteArray& publicHash, uint64_t offset, const QByteArray& data)
  {
    RawEngine::Encoder e;
    e.u32(ChunkType).bytes(publicHash);
    putU64(e, offset);
    e.bytes(data);
    return e.data();
  }

  // Hashes, from the oracle.

  using TestSupport::b3sumDigest;
  using TestSupport::b3sumDigestOf;

  /// Deterministic content of `size` bytes written to `path`.
  bool writeContent(const QString& path, qint64 size, uint32_t seed)
  {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      return false;
    QByteArray block(MiB, Qt::Uninitialized);
    uint64_t state = 0x9e3779b97f4a7c15ull ^ seed;
    for (qint64 done = 0; done < size;)
    {
      auto* words = reinterpret_cast<uint64_t*>(block.data());
      for (int i = 0; i < MiB / 8; ++i)
      {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        words[i] = state;
      }
      const qint64 n = std::min<qint64>(size - done, MiB);
      if (file.write(block.constData(), n) != n)
        return false;
      done += n;
    }
    return true;
  }

  /// One asset the test sends: its content file and hashes.
  struct Asset
  {
    QString path;
    qint64 size = 0;
    QByteArray privateHash;
    QByteArray publicHash;
  };

  struct ChunkError
  {
    QByteArray hash;
    int32_t code = 0;
    QString text;
  };

  /// A raw client over TCP and what it received on streams 2 and 9.
  struct Peer
  {
    RawEngine::Client* engine = nullptr;
    std::shared_ptr<ServerToClientConnection> connection;
    std::shared_ptr<ServerDocumentConnection> document;
    /// request id -> (size, status) of 801.
    QMap<uint32_t, std::pair<uint64_t, uint32_t>> setAnswers;
    /// request id -> (status, text) of 803.
    QMap<uint32_t, std::pair<uint32_t, QString>> downloadAnswers;
    QList<ChunkError> errors;
    /// Downloaded bytes go here in order; a gap or overlap is a fault.
    QFile* sink = nullptr;
    uint64_t received = 0;
    QStringList faults;

    /// Reads the messages of a node-sync bundle that an asset request can
    /// meet (the value change the answer follows, announcements,
    /// transaction brackets, the two answers).
    void takeNodeSync(const QByteArray& bundle)
    {
      RawEngine::Decoder d(bundle);
      while (!d.atEnd() && d.ok())
      {
        const uint32_t type = d.u32();
        if (type == SetResponseType)
        {
          const uint32_t request = d.u32();
          const uint64_t low = d.u32();
          const uint64_t size = low | (uint64_t(d.u32()) << 32);
          const uint32_t status = d.u32();
          if (d.ok())
            setAnswers.insert(request, {size, status});
        }
        else if (type == DownloadResponseType)
        {
          const uint32_t request = d.u32();
          const uint32_t status = d.u32();
          const QString text = QString::fromUtf8(d.bytes());
          if (d.ok())
            downloadAnswers.insert(request, {status, text});
        }
        else if (type == SimpleChangeType)
        {
          d.u32();
          d.bytes();
        }
        else if (type == ActiveType)
        {
          d.u32();
        }
        else if (type == TransactionBeginType)
        {
          d.u32();
          d.u32();
        }
        else if (type == TransactionEndType)
        {
          d.u32();
          d.u32();
          d.u32();
          const uint32_t count = d.u32();
          for (uint32_t i = 0; i < count && d.ok(); ++i)
          {
            d.bytes();
            d.bytes();
          }
        }
        else
        {
          // Introductions of the asset node come before the answer in the
          // same bundle; the answer is then its last five words.
          takeTrailingSetAnswer(bundle);
          return;
        }
      }
    }

    void takeTrailingSetAnswer(const QByteArray& bundle)
    {
      if (bundle.size() < 20)
        return;
      RawEngine::Decoder d(bundle.right(20));
      if (d.u32() != SetResponseType)
        return;
      const uint32_t request = d.u32();
      const uint64_t low = d.u32();
      const uint64_t size = low | (uint64_t(d.u32()) << 32);
      setAnswers.insert(request, {size, d.u32()});
    }

    void takeAssets(const QByteArray& bundle)
    {
      RawEngine::Decoder d(bundle);
      while (!d.atEnd() && d.ok())
      {
        const uint32_t type = d.u32();
        if (type == ChunkType)
        {
          d.bytes();
          const uint64_t low = d.u32();
          const uint64_t offset = low | (uint64_t(d.u32()) << 32);
          const QByteArray data = d.bytes();
          if (data.isEmpty())
            faults << QStringLiteral("empty chunk");
          if (offset != received)
            faults << QStringLiteral("chunk at %1, expected %2").arg(offset).arg(received);
          if (sink)
            sink->write(data);
          received = offset + uint64_t(data.size());
        }
        else if (type == ChunkErrorType)
        {
          ChunkError error;
          error.hash = d.bytes();
          error.code = d.i32();
          error.text = QString::fromUtf8(d.bytes());
          errors << error;
        }
        else
        {
          faults << QStringLiteral("unknown message %1 on stream 9").arg(type);
          return;
        }
      }
    }

    QStringList errorTexts() const
    {
      QStringList texts;
      for (const ChunkError& e : errors)
        texts << QStringLiteral("%1 %2").arg(e.code).arg(e.text);
      return texts;
    }
  };

} // namespace

class AssetTransferTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    AssetTest::useAssetTypes(fixture);
    ASSERT_TRUE(fixture.start());
    ASSERT_TRUE(fixture.waitUntil([&] { return fixture.tandel().isReady(); }));
    store = fixture.tandel().assetStorage();
    ASSERT_TRUE(store);
  }

  void TearDown() override
  {
    AssetWriterAsync::setInactivityTimeout(300.0);
    peers.clear();
    fixture.dropClients();
  }

  std::shared_ptr<ServerDocument> makeDocument(const QByteArray& id) { return AssetTest::storeDocument(fixture, id); }
  static std::shared_ptr<ServerAttribute> pictureOf(const ServerDocument& document)
  {
    return AssetTest::pictureOf(document);
  }

  Peer& addPeer()
  {
    auto peer = std::make_unique<Peer>();
    Peer* p = peer.get();
    p->engine = fixture.addTcpClient(
      {{2, [p](const QByteArray& b) { p->takeNodeSync(b); }}, {9, [p](const QByteArray& b) { p->takeAssets(b); }}});
    if (p->engine)
      p->connection = RawEngine::Client::connectionOf(fixture.tandel(), p->engine->connectionId());
    peers.push_back(std::move(peer));
    return *p;
  }

  /// Opens the document for the peer under wire id 1 as a subscription
  /// would, and binds the server's ids as the client's own (what a client
  /// replica does with the ids it receives). Returns the client's id of the
  /// "picture" attribute.
  uint32_t open(Peer& peer, const std::shared_ptr<ServerDocument>& document, bool viewOnly = false)
  {
    auto sync = std::dynamic_pointer_cast<ServerNodeSyncHandler>(
      peer.connection->receiver(ServerToClientConnection::STREAM_NODE_SYNC));
    if (!sync)
      return 0;
    peer.connection->documents().add(Wire, document->documentId(), document);
    peer.document = sync->addDocumentConnection(Wire, viewOnly);
    document->sendDocumentToNewSubscriber(peer.document.get());
    AttributeIdTable& attributes = peer.document->attributeIds();
    for (const auto& holder : QList(attributes.byId.values()))
    {
      if (holder->readId == 0 && holder->writeId != 0 && !attributes.byReadId.contains(holder->writeId))
        attributes.addItemByReadId(holder->writeId, holder->item->id(), holder->item);
    }
    return peer.document->attributeWriteId(*pictureOf(*document));
  }

  /// Sends 800 and waits for its answer; nullopt without one.
  std::optional<std::pair<uint64_t, uint32_t>> announce(Peer& peer, uint32_t request, uint32_t attribute,
                                                        const Asset& asset)
  {
    peer.engine->send(2, active(Wire) +
                           assetSet(request, attribute, "photo.bin", asset.privateHash, uint64_t(asset.size)));
    if (!fixture.waitUntil([&] { return peer.setAnswers.contains(request); }))
      return std::nullopt;
    return peer.setAnswers.value(request);
  }

  /// Sends the asset's bytes from `from` to `to` in chunks of `step`.
  bool upload(Peer& peer, const Asset& asset, qint64 from, qint64 to, int step = MiB)
  {
    QFile file(asset.path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
      return false;
    for (qint64 at = from; at < to;)
    {
      const QByteArray data = file.read(std::min<qint64>(step, to - at));
      if (data.isEmpty() || !peer.engine->sendFragmented(9, chunk(asset.publicHash, uint64_t(at), data)))
        return false;
      at += data.size();
      // The peer keeps answering pings while it sends, as a client's event
      // loop does: a slow build sending 200 MB would otherwise pass the
      // server's ping time-out.
      fixture.processEvents(1);
    }
    return true;
  }

  Asset makeAsset(const QString& name, qint64 size, uint32_t seed)
  {
    Asset asset;
    asset.path = fixture.dir.filePath(name);
    asset.size = size;
    if (!writeContent(asset.path, size, seed))
      return asset;
    asset.privateHash = b3sumDigest(asset.path);
    asset.publicHash = b3sumDigestOf(asset.privateHash);
    return asset;
  }

  bool waitVerified(const QByteArray& publicHash, std::chrono::milliseconds timeout = std::chrono::seconds(120))
  {
    return fixture.waitUntil(
      [&] {
        const auto item = store->item(publicHash);
        return item && item->verified && item->writer.expired();
      },
      timeout);
  }

  QString rowOf(const QByteArray& publicHash) const
  {
    return fixture.database->exec(
      QStringLiteral("SELECT private_hash || ' ' || size || ' ' || verified FROM asset_files WHERE public_hash = '%1'")
        .arg(QString::fromLatin1(publicHash.toHex())));
  }

  ServerFixture fixture{ServerStorage::Postgres};
  std::shared_ptr<AssetStorage> store;
  std::vector<std::unique_ptr<Peer>> peers;
};

// 200 MB go up in chunks and are verified with a row that vouches for the
// file; a download of the same asset brings back exactly those bytes.
TEST_F(AssetTransferTest, UploadAndDownloadTwoHundredMegabytes)
{
  const Asset asset = makeAsset(QStringLiteral("big.bin"), 200LL * 1000 * 1000, 1);
  ASSERT_EQ(asset.privateHash.size(), 32);
  auto document = makeDocument("big-doc");
  Peer& peer = addPeer();
  ASSERT_TRUE(peer.engine && peer.connection);
  const uint32_t picture = open(peer, document);
  ASSERT_NE(picture, 0u);

  const auto answer = announce(peer, 1, picture, asset);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, 0u);
  EXPECT_EQ(answer->second, 1u) << "a new asset is to be uploaded";
  ASSERT_TRUE(upload(peer, asset, 0, asset.size));
  ASSERT_TRUE(waitVerified(asset.publicHash, std::chrono::seconds(300)));
  EXPECT_TRUE(peer.errors.isEmpty()) << peer.errorTexts().join('\n').toStdString();

  const auto item = store->item(asset.publicHash);
  EXPECT_EQ(b3sumDigest(item->filePath), asset.privateHash);
  ASSERT_TRUE(fixture.waitUntil([&] {
    return rowOf(asset.publicHash) ==
           QStringLiteral("%1 %2 true").arg(QString::fromLatin1(asset.privateHash.toHex())).arg(asset.size);
  }))
    << rowOf(asset.publicHash).toStdString();
  // The attribute now names the asset for every connection.
  EXPECT_EQ(AssetTest::assetText(*pictureOf(*document)), QString::fromLatin1(asset.publicHash.toHex()));

  QFile sink(fixture.dir.filePath(QStringLiteral("down.bin")));
  ASSERT_TRUE(sink.open(QIODevice::WriteOnly | QIODevice::Truncate));
  peer.sink = &sink;
  peer.engine->send(2, download(7, asset.publicHash, 0));
  ASSERT_TRUE(fixture.waitUntil([&] { return peer.downloadAnswers.contains(7); }));
  EXPECT_EQ(peer.downloadAnswers.value(7), std::make_pair(0u, QString()));
  ASSERT_TRUE(fixture.waitUntil([&] { return peer.received >= uint64_t(asset.size); }, std::chrono::seconds(300)));
  sink.close();
  EXPECT_TRUE(peer.faults.isEmpty()) << peer.faults.join('\n').toStdString();
  EXPECT_EQ(peer.received, uint64_t(asset.size));
  EXPECT_EQ(b3sumDigest(sink.fileName()), asset.privateHash);
}

// A client that vanishes in the middle leaves the bytes it sent; a new
// connection learns the stored size from its announcement and sends only
// the rest.
TEST_F(AssetTransferTest, ResumesAfterTheClientVanished)
{
  const Asset asset = makeAsset(QStringLiteral("resume.bin"), 6 * MiB, 2);
  auto document = makeDocument("resume-doc");
  Peer& first = addPeer();
  ASSERT_TRUE(first.engine);
  const uint32_t picture = open(first, document);
  ASSERT_TRUE(announce(first, 1, picture, asset));
  ASSERT_TRUE(upload(first, asset, 0, 3 * MiB));
  ASSERT_TRUE(fixture.waitUntil([&] {
    const auto item = store->item(asset.publicHash);
    return item && item->receivedSize == uint64_t(3 * MiB);
  }));
  first.engine->close();
  ASSERT_TRUE(fixture.waitUntil([&] { return store->item(asset.publicHash)->writer.expired(); }));

  Peer& second = addPeer();
  ASSERT_TRUE(second.engine);
  const uint32_t again = open(second, document);
  const auto answer = announce(second, 2, again, asset);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, uint64_t(3 * MiB));
  EXPECT_EQ(answer->second, 1u);
  ASSERT_TRUE(upload(second, asset, qint64(answer->first), asset.size));
  ASSERT_TRUE(waitVerified(asset.publicHash));
  EXPECT_TRUE(second.errors.isEmpty()) << second.errorTexts().join('\n').toStdString();
  EXPECT_EQ(b3sumDigest(store->item(asset.publicHash)->filePath), asset.privateHash);
}

// While one connection uploads an asset, a second sender is turned away
// with code 1 and the first transfer completes undisturbed.
TEST_F(AssetTransferTest, SecondSenderGetsCodeOne)
{
  const Asset asset = makeAsset(QStringLiteral("two.bin"), 2 * MiB, 3);
  auto document = makeDocument("two-doc");
  Peer& a = addPeer();
  Peer& b = addPeer();
  ASSERT_TRUE(a.engine && b.engine);
  ASSERT_TRUE(announce(a, 1, open(a, document), asset));
  ASSERT_TRUE(announce(b, 1, open(b, document), asset));
  ASSERT_TRUE(upload(a, asset, 0, MiB));
  ASSERT_TRUE(fixture.waitUntil([&] { return !store->item(asset.publicHash)->writer.expired(); }));
  ASSERT_TRUE(upload(b, asset, 0, MiB));
  ASSERT_TRUE(fixture.waitUntil([&] { return !b.errors.isEmpty(); }));
  EXPECT_EQ(b.errorTexts(), QStringList{QStringLiteral("1 Asset file is already being written to")});
  ASSERT_TRUE(upload(a, asset, MiB, asset.size));
  ASSERT_TRUE(waitVerified(asset.publicHash));
  EXPECT_TRUE(a.errors.isEmpty()) << a.errorTexts().join('\n').toStdString();
  EXPECT_EQ(b3sumDigest(store->item(asset.publicHash)->filePath), asset.privateHash);
}

// A chunk that repeats the offset of the one before stops the transfer:
// first the offset error, then "Canceled" once the writer is released; a
// later chunk at the stored size starts a new writer that completes.
TEST_F(AssetTransferTest, RepeatedOffsetCancels)
{
  const Asset asset = makeAsset(QStringLiteral("repeat.bin"), 2 * MiB, 4);
  auto document = makeDocument("repeat-doc");
  Peer& peer = addPeer();
  ASSERT_TRUE(peer.engine);
  ASSERT_TRUE(announce(peer, 1, open(peer, document), asset));
  ASSERT_TRUE(upload(peer, asset, 0, MiB));
  ASSERT_TRUE(upload(peer, asset, 0, MiB));
  ASSERT_TRUE(fixture.waitUntil([&] { return peer.errors.size() >= 2; }));
  EXPECT_EQ(peer.errorTexts(),
            (QStringList{QStringLiteral("0 MessageAssetDataChunk: wrong offset"), QStringLiteral("0 Canceled")}));
  ASSERT_TRUE(fixture.waitUntil([&] { return store->item(asset.publicHash)->writer.expired(); }));
  // The cancelled writer may or may not have written the first chunk.
  const uint64_t stored = store->item(asset.publicHash)->receivedSize;
  EXPECT_TRUE(stored == 0 || stored == uint64_t(MiB)) << stored;
  ASSERT_TRUE(upload(peer, asset, qint64(stored), asset.size));
  ASSERT_TRUE(waitVerified(asset.publicHash));
  EXPECT_EQ(peer.errors.size(), 2);
  EXPECT_EQ(b3sumDigest(store->item(asset.publicHash)->filePath), asset.privateHash);
}

// A transfer that stalls past the inactivity time-out (shortened here) ends
// with "Operation timed out"; the bytes received stay for a resume.
TEST_F(AssetTransferTest, StalledTransferTimesOut)
{
  AssetWriterAsync::setInactivityTimeout(1.0);
  const Asset asset = makeAsset(QStringLiteral("stall.bin"), 2 * MiB, 5);
  auto document = makeDocument("stall-doc");
  Peer& peer = addPeer();
  ASSERT_TRUE(peer.engine);
  ASSERT_TRUE(announce(peer, 1, open(peer, document), asset));
  ASSERT_TRUE(upload(peer, asset, 0, MiB / 2));
  ASSERT_TRUE(fixture.waitUntil([&] { return !peer.errors.isEmpty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(peer.errorTexts(), QStringList{QStringLiteral("0 Operation timed out")});
  const auto item = store->item(asset.publicHash);
  EXPECT_FALSE(item->verified);
  EXPECT_EQ(item->receivedSize, uint64_t(MiB / 2));
}

// Content that does not match its announced hash is refused and its file
// deleted; a verified asset beside it keeps its file, and a correct upload
// of the refused asset succeeds afterwards.
TEST_F(AssetTransferTest, CorruptUploadDeletesOnlyTheUnverifiedFile)
{
  const Asset good = makeAsset(QStringLiteral("good.bin"), MiB, 6);
  const Asset asset = makeAsset(QStringLiteral("corrupt.bin"), MiB + 5, 7);
  auto document = makeDocument("corrupt-doc");
  auto other = makeDocument("good-doc");
  Peer& peer = addPeer();
  ASSERT_TRUE(peer.engine);
  ASSERT_TRUE(announce(peer, 1, open(peer, other), good));
  ASSERT_TRUE(upload(peer, good, 0, good.size));
  ASSERT_TRUE(waitVerified(good.publicHash));
  const QString goodPath = store->item(good.publicHash)->filePath;

  Peer& sender = addPeer();
  ASSERT_TRUE(sender.engine);
  ASSERT_TRUE(announce(sender, 1, open(sender, document), asset));
  QFile file(asset.path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QByteArray flipped = file.readAll();
  flipped[1000] = char(flipped[1000] ^ 0x40);
  ASSERT_TRUE(sender.engine->sendFragmented(9, chunk(asset.publicHash, 0, flipped)));
  ASSERT_TRUE(fixture.waitUntil([&] { return !sender.errors.isEmpty(); }));
  EXPECT_EQ(sender.errorTexts(), QStringList{QStringLiteral("0 File corrupted")});
  const auto item = store->item(asset.publicHash);
  ASSERT_TRUE(fixture.waitUntil([&] { return item->writer.expired(); }));
  EXPECT_FALSE(item->verified);
  EXPECT_EQ(item->receivedSize, 0u);
  EXPECT_FALSE(QFile::exists(item->filePath));
  EXPECT_EQ(b3sumDigest(goodPath), good.privateHash);

  ASSERT_TRUE(upload(sender, asset, 0, asset.size));
  ASSERT_TRUE(waitVerified(asset.publicHash));
  EXPECT_EQ(b3sumDigest(item->filePath), asset.privateHash);
}

// Who may send data: a junk chunk at offset 0 for a verified asset, and
// chunks from a connection that neither announced the asset nor has a
// document with it open for editing, change no byte of the store.
TEST_F(AssetTransferTest, ChunksThatMayNotWriteLeaveTheFiles)
{
  const Asset done = makeAsset(QStringLiteral("done.bin"), MiB, 8);
  const Asset pending = makeAsset(QStringLiteral("pending.bin"), MiB, 9);
  auto document = makeDocument("rights-doc");
  Peer& owner = addPeer();
  ASSERT_TRUE(owner.engine);
  const uint32_t picture = open(owner, document);
  ASSERT_TRUE(announce(owner, 1, picture, done));
  ASSERT_TRUE(upload(owner, done, 0, done.size));
  ASSERT_TRUE(waitVerified(done.publicHash));
  const QString donePath = store->item(done.publicHash)->filePath;
  ASSERT_TRUE(announce(owner, 2, picture, pending));
  ASSERT_TRUE(upload(owner, pending, 0, MiB / 4));
  ASSERT_TRUE(fixture.waitUntil([&] { return store->item(pending.publicHash)->receivedSize == uint64_t(MiB / 4); }));

  struct Row
  {
    const char* name;
    bool owner;
    const Asset* asset;
    uint64_t offset;
    const char* error;
  };
  const Row rows[] = {
    {"junk at 0 for a verified asset, by its uploader", true, &done, 0, "0 Asset is already complete"},
    {"junk at 0 for a verified asset, by a stranger", false, &done, 0, "0 Asset upload not permitted"},
    {"junk at the stored size, by a stranger", false, &pending, MiB / 4, "0 Asset upload not permitted"},
  };
  Peer& stranger = addPeer();
  ASSERT_TRUE(stranger.engine);
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Peer& peer = row.owner ? owner : stranger;
    peer.errors.clear();
    const uint64_t before = store->item(row.asset->publicHash)->receivedSize;
    ASSERT_TRUE(peer.engine->sendFragmented(9, chunk(row.asset->publicHash, row.offset, QByteArray(4096, 'j'))));
    ASSERT_TRUE(fixture.waitUntil([&] { return !peer.errors.isEmpty(); }));
    EXPECT_EQ(peer.errorTexts().value(0), QString::fromLatin1(row.error));
    EXPECT_EQ(store->item(row.asset->publicHash)->receivedSize, before);
  }
  EXPECT_EQ(b3sumDigest(donePath), done.privateHash);
  EXPECT_TRUE(store->item(done.publicHash)->verified);
}

// A public hash alone grants nothing: 806 and 802 are refused to a
// connection that may read no document referring to the asset, and granted
// to one whose open document shows it.
TEST_F(AssetTransferTest, DuplicateAndDownloadNeedReadRights)
{
  const Asset asset = makeAsset(QStringLiteral("secret.bin"), MiB, 10);
  auto document = makeDocument("secret-doc");
  auto elsewhere = makeDocument("other-doc");
  Peer& owner = addPeer();
  ASSERT_TRUE(owner.engine);
  const uint32_t picture = open(owner, document);
  ASSERT_TRUE(announce(owner, 1, picture, asset));
  ASSERT_TRUE(upload(owner, asset, 0, asset.size));
  ASSERT_TRUE(waitVerified(asset.publicHash));
  ASSERT_TRUE(fixture.flushStorage());

  Peer& stranger = addPeer();
  ASSERT_TRUE(stranger.engine);
  const uint32_t foreign = open(stranger, elsewhere);
  stranger.engine->send(2, active(Wire) + duplicate(3, foreign, asset.publicHash));
  ASSERT_TRUE(fixture.waitUntil([&] { return stranger.setAnswers.contains(3); }));
  EXPECT_EQ(stranger.setAnswers.value(3).second, 2u);
  EXPECT_TRUE(AssetTest::assetText(*pictureOf(*elsewhere)).isEmpty());
  stranger.engine->send(2, download(4, asset.publicHash, 0));
  ASSERT_TRUE(fixture.waitUntil([&] { return stranger.downloadAnswers.contains(4); }));
  EXPECT_EQ(stranger.downloadAnswers.value(4), std::make_pair(1u, QStringLiteral("Permission denied")));
  EXPECT_EQ(stranger.received, 0u);

  // The owner's open document shows the asset: 806 points its attribute at
  // it, complete (status 0, full size).
  owner.engine->send(2, active(Wire) + duplicate(5, picture, asset.publicHash));
  ASSERT_TRUE(fixture.waitUntil([&] { return owner.setAnswers.contains(5); }));
  EXPECT_EQ(owner.setAnswers.value(5), std::make_pair(uint64_t(asset.size), 0u));
  owner.engine->send(2, download(6, QByteArray(32, '\x5a'), 0));
  ASSERT_TRUE(fixture.waitUntil([&] { return owner.downloadAnswers.contains(6); }));
  EXPECT_EQ(owner.downloadAnswers.value(6).first, 1u);
}

// What the server cannot use on stream 9 is logged and dropped without
// ending the connection: a message of another type, and a peer's error
// report for an asset that is not under way; a chunk after them still works.
TEST_F(AssetTransferTest, StrayStreamNineMessagesOnlyLog)
{
  const Asset asset = makeAsset(QStringLiteral("after.bin"), 4096, 11);
  auto document = makeDocument("stray-doc");
  Peer& peer = addPeer();
  ASSERT_TRUE(peer.engine);
  ASSERT_TRUE(announce(peer, 1, open(peer, document), asset));
  TestSupport::LogCapture log;
  ASSERT_TRUE(peer.engine->send(9, RawEngine::Encoder().u32(900).u32(1).data()));
  const QByteArray stranger(32, '\x33');
  ASSERT_TRUE(peer.engine->send(
    9, RawEngine::Encoder().u32(ChunkErrorType).bytes(stranger).i32(0).bytes("Disk full on the client").data()));
  ASSERT_TRUE(fixture.waitUntil([&] {
    return log.contains(QStringLiteral("AssetSyncHandler::receiveData # Exception! "
                                       "AssetSyncHandler::receiveData # Unknown message 9")) &&
           log.contains(QStringLiteral("Asset error from the peer: 333333333333: Disk full on the client"));
  }));
  ASSERT_TRUE(upload(peer, asset, 0, asset.size));
  ASSERT_TRUE(waitVerified(asset.publicHash));
  EXPECT_TRUE(peer.errors.isEmpty()) << peer.errorTexts().join('\n').toStdString();
  EXPECT_TRUE(peer.engine->isOpen());
}
