// AssetUploadBoundsServerTest.cpp - raw clients over TCP on 127.0.0.1 that
// announce and upload more than the server's asset store should take, on
// both storage modes: an announcement beyond the free space, uploads beyond
// a connection's bounds, a partial upload left behind, and several clients
// uploading at once. A bystander client is served throughout.
//
// The clients write their own messages from the wire layout; hashes come
// from `b3sum`, never from the code under test.
#include "support/AssetStoreTestSupport.hpp"
#include "support/AssetTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetSyncHandler.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentActingScope.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>
#include <Tandel/sync/HolderT.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Attrix/AttributeAsset.hpp>

#include <TestSupport/B3sum.hpp>
#include <Torvik/formats/Blake3.hpp>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

using namespace Tandel;
using TandelTest::ServerFixture;
using TandelTest::ServerStorage;

// Names of their own: the test sources share unity units.
namespace AssetUploadBoundsServerTest
{
  constexpr uint32_t ActiveType = 220;
  constexpr uint32_t SetType = 800;
  constexpr uint32_t SetResponseType = 801;
  constexpr uint32_t ChunkType = 804;
  constexpr uint32_t ChunkErrorType = 805;
  constexpr uint32_t Wire = 1;
  constexpr int MiB = 1 << 20;

  void putU64(RawEngine::Encoder& e, uint64_t value) { e.u32(uint32_t(value)).u32(uint32_t(value >> 32)); }

  QByteArray assetSet(uint32_t request, uint32_t attribute, const QByteArray& privateHash, uint64_t size)
  {
    RawEngine::Encoder e;
    e.u32(ActiveType).u32(Wire);
    e.u32(SetType).u32(request).u32(attribute).bytes("upload.bin").bytes(privateHash);
    putU64(e, size);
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

  QByteArray contentOf(qint64 size, uint32_t seed)
  {
    QByteArray bytes(int(size), Qt::Uninitialized);
    uint64_t state = 0x9e3779b97f4a7c15ull ^ seed;
    auto* words = reinterpret_cast<uint64_t*>(bytes.data());
    for (qint64 i = 0; i < size / 8; ++i)
    {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      words[i] = state;
    }
    for (qint64 i = size / 8 * 8; i < size; ++i)
      bytes[int(i)] = char(i);
    return bytes;
  }

  /// Content the clients send, with its hashes from `b3sum`.
  struct Upload
  {
    Upload(QByteArray content, const QString& scratch) : bytes(std::move(content))
    {
      QFile file(scratch);
      if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size())
      {
        file.close();
        privateHash = TestSupport::b3sumDigest(scratch);
        publicHash = TestSupport::b3sumDigestOf(privateHash);
      }
      QFile::remove(scratch);
    }
    QByteArray bytes;
    QByteArray privateHash;
    QByteArray publicHash;
  };

  struct ChunkError
  {
    QByteArray hash;
    int32_t code = 0;
    QString text;
  };

  /// A raw client and what it got: the answers to 800 and the errors 805.
  struct Peer
  {
    RawEngine::Client* engine = nullptr;
    std::shared_ptr<ServerToClientConnection> connection;
    std::shared_ptr<ServerDocumentConnection> document;
    /// request id -> status of 801.
    QMap<uint32_t, uint32_t> setAnswers;
    QList<ChunkError> errors;

    void takeNodeSync(const QByteArray& bundle)
    {
      // The answer to 800 ends its bundle (the asset node's introduction may
      // come before it): five words.
      if (bundle.size() < 20)
        return;
      RawEngine::Decoder d(bundle.right(20));
      if (d.u32() != SetResponseType)
        return;
      const uint32_t request = d.u32();
      d.u32();
      d.u32();
      const uint32_t status = d.u32();
      if (d.ok())
        setAnswers.insert(request, status);
    }

    void takeAssets(const QByteArray& bundle)
    {
      RawEngine::Decoder d(bundle);
      while (!d.atEnd() && d.ok())
      {
        if (d.u32() != ChunkErrorType)
          return;
        ChunkError error;
        error.hash = d.bytes();
        error.code = d.i32();
        error.text = QString::fromUtf8(d.bytes());
        if (d.ok())
          errors << error;
      }
    }

    QStringList errorTexts(const QByteArray& hash = {}) const
    {
      QStringList texts;
      for (const ChunkError& e : errors)
      {
        if (hash.isEmpty() || e.hash == hash)
          texts << e.text;
      }
      return texts;
    }
  };

  /// Descriptors of this process (the server runs in it) open on files
  /// below `folder`.
  int descriptorsBelow(const QString& folder)
  {
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& name : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
    {
      if (QFileInfo(fds.filePath(name)).symLinkTarget().startsWith(folder + QLatin1Char('/')))
        ++count;
    }
    return count;
  }


  class AssetUploadBoundsServer : public ::testing::TestWithParam<ServerStorage>
  {
  protected:
    void TearDown() override
    {
      AssetWriterAsync::setInactivityTimeout(300.0);
      peers.clear();
      fixture.dropClients();
    }

    bool start(const std::function<void(Settings&)>& configure = {})
    {
      if (GetParam() == ServerStorage::Postgres)
        AssetTest::useAssetTypes(fixture);
      else
        fixture.useNodeTestTypes();
      if (configure)
        configure(fixture.settings);
      if (!fixture.start() || !fixture.waitUntil([&] { return fixture.tandel().isReady(); }))
        return false;
      store = fixture.tandel().assetStorage();
      return store != nullptr;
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

    /// Opens the document for the peer as a subscription would; the client's
    /// id of the "picture" attribute.
    uint32_t open(Peer& peer, const std::shared_ptr<ServerDocument>& document)
    {
      auto sync = std::dynamic_pointer_cast<ServerNodeSyncHandler>(
        peer.connection->receiver(ServerToClientConnection::STREAM_NODE_SYNC));
      if (!sync)
        return 0;
      peer.connection->documents().add(Wire, document->documentId(), document);
      peer.document = sync->addDocumentConnection(Wire, false);
      document->sendDocumentToNewSubscriber(peer.document.get());
      AttributeIdTable& attributes = peer.document->attributeIds();
      for (const auto& holder : QList(attributes.byId.values()))
      {
        if (holder->readId == 0 && holder->writeId != 0 && !attributes.byReadId.contains(holder->writeId))
          attributes.addItemByReadId(holder->writeId, holder->item->id(), holder->item);
      }
      return peer.document->attributeWriteId(*AssetTest::pictureOf(*document));
    }

    /// Sends 800 and waits for its answer's status.
    std::optional<uint32_t> announce(Peer& peer, uint32_t request, uint32_t attribute, const Upload& upload)
    {
      peer.engine->send(2, assetSet(request, attribute, upload.privateHash, uint64_t(upload.bytes.size())));
      if (!fixture.waitUntil([&] { return peer.setAnswers.contains(request); }))
        return std::nullopt;
      return peer.setAnswers.value(request);
    }

    bool send(Peer& peer, const Upload& upload, qint64 from, qint64 to)
    {
      for (qint64 at = from; at < to;)
      {
        const QByteArray data = upload.bytes.mid(int(at), int(std::min<qint64>(MiB, to - at)));
        if (!peer.engine->sendFragmented(9, chunk(upload.publicHash, uint64_t(at), data)))
          return false;
        at += data.size();
        fixture.processEvents(1);
      }
      return true;
    }

    bool waitVerified(const QByteArray& publicHash)
    {
      return fixture.waitUntil(
        [&] {
          const auto item = store->item(publicHash);
          return item && item->verified && item->writer.expired();
        },
        std::chrono::seconds(60));
    }

    /// The bystander's whole visit: a client of its own announces and uploads
    /// an asset, which the store verifies.
    bool bystanderServed(const std::shared_ptr<ServerDocument>& document, uint32_t seed)
    {
      const Upload upload(contentOf(MiB + 77, seed), fixture.dir.filePath(QStringLiteral("bystander.bin")));
      Peer& bystander = addPeer();
      if (!bystander.engine)
        return false;
      const auto status = announce(bystander, 1, open(bystander, document), upload);
      if (!status || *status != 1u || !send(bystander, upload, 0, upload.bytes.size()) ||
          !waitVerified(upload.publicHash))
        return false;
      return bystander.errors.isEmpty() &&
             TestSupport::b3sumDigest(store->item(upload.publicHash)->filePath) == upload.privateHash;
    }

    /// Rows of "asset_files" for the hash, read on the store's database thread.
    int rowCount(const QByteArray& publicHash)
    {
      SqlConnection& sql = *store->sql();
      return TandelTest::onSqlThread(sql, [&] {
        QSqlQuery& query = sql.preparedQueries().query("SELECT count(*) FROM asset_files WHERE public_hash = ?");
        query.addBindValue(QString::fromLatin1(publicHash.toHex()));
        int count = -1;
        if (execSql(query, __FILE__, __LINE__, "rowCount") && query.next())
          count = query.value(0).toInt();
        query.finish();
        return count;
      });
    }

    static qint64 sizeOnDisk(const QString& path) { return QFileInfo::exists(path) ? QFileInfo(path).size() : 0; }

    /// A stored document with the asset attribute "picture"; its id is a
    /// canonical one (what the file store takes) made from `name`.
    std::shared_ptr<ServerDocument> makeDocument(const QByteArray& name)
    {
      const QByteArray hex = Torvik::Blake3::hash(name).toHex();
      const QByteArray id =
        hex.left(8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-' + hex.mid(20, 12);
      return AssetTest::storeDocument(fixture, id);
    }

    ServerFixture fixture{GetParam()};
    std::shared_ptr<AssetStorage> store;
    std::vector<std::unique_ptr<Peer>> peers;
  };

  // An announcement beyond the store's free space less the reserve is refused
  // at once: the answer says so (status 2) and the asset stream carries the
  // reason; no item or row is made. Without the check (today's behaviour) the
  // same announcement was taken.
  TEST_P(AssetUploadBoundsServer, AnnouncementBeyondTheFreeSpaceIsRefused)
  {
    ASSERT_TRUE(start([](Settings& settings) { settings.setAssetFreeSpaceReserveMB(8); }));
    store->setFreeSpaceProbeForTesting([] { return uint64_t(96) * 1000 * 1000; });
    auto document = makeDocument("space-doc");
    Peer& peer = addPeer();
    ASSERT_TRUE(peer.engine);
    const uint32_t picture = open(peer, document);
    const Upload small(contentOf(4096, 1), fixture.dir.filePath(QStringLiteral("s.bin")));
    Upload huge = small;
    huge.privateHash = QByteArray(32, '\x42');
    huge.publicHash = AssetStorage::publicHash(huge.privateHash);
    // 64 GiB announced: only the size matters.
    peer.engine->send(2, assetSet(1, picture, huge.privateHash, uint64_t(64) << 30));
    ASSERT_TRUE(fixture.waitUntil([&] { return peer.setAnswers.contains(1) && !peer.errors.isEmpty(); }));
    EXPECT_EQ(peer.setAnswers.value(1), 2u);
    EXPECT_EQ(peer.errorTexts(huge.publicHash),
              QStringList{QStringLiteral("Not enough free space in the asset store for 68719476736 bytes (96000000 "
                                         "bytes free, 8388608 bytes kept in reserve)")});
    EXPECT_FALSE(store->item(huge.publicHash));
    EXPECT_EQ(rowCount(huge.publicHash), 0);

    // What fits is taken, and the bystander is served.
    EXPECT_EQ(announce(peer, 2, picture, small), 1u);
    EXPECT_TRUE(bystanderServed(document, 2));

    // Today's behaviour, for comparison: without a reserve the store does not
    // look at the free space and takes the announcement.
    store->setFreeSpaceProbeForTesting({});
    store->setFreeSpaceReserve(0);
    peer.engine->send(2, assetSet(3, picture, huge.privateHash, uint64_t(64) << 30));
    ASSERT_TRUE(fixture.waitUntil([&] { return peer.setAnswers.contains(3); }));
    EXPECT_EQ(peer.setAnswers.value(3), 1u);
    std::printf("[%s] 64 GiB announced on a 96 MB disk: without the check accepted (status %u), with it refused "
                "(status %u)\n",
                TandelTest::storageName(GetParam()), peer.setAnswers.value(3), peer.setAnswers.value(1));
  }

  // One connection may have a bounded number of uploads under way and a
  // bounded number of bytes still to come; a further upload is refused at
  // once with the reason, the others go on, and once they are done a new one
  // is taken. Idle uploads hold no descriptor.
  TEST_P(AssetUploadBoundsServer, UploadsBeyondTheConnectionBoundsAreRefused)
  {
    ASSERT_TRUE(start([](Settings& settings) {
      settings.setMaxOpenUploads(3);
      settings.setMaxUploadBytesInFlight(8 * MiB);
    }));
    auto document = makeDocument("bounds-doc");
    Peer& peer = addPeer();
    ASSERT_TRUE(peer.engine);
    const uint32_t picture = open(peer, document);

    // 12 MiB would be in flight at once: refused at the first chunk.
    const Upload big(contentOf(12 * MiB, 10), fixture.dir.filePath(QStringLiteral("big.bin")));
    ASSERT_EQ(announce(peer, 1, picture, big), 1u);
    ASSERT_TRUE(send(peer, big, 0, MiB));
    ASSERT_TRUE(fixture.waitUntil([&] { return !peer.errors.isEmpty(); }));
    EXPECT_EQ(peer.errorTexts(big.publicHash),
              QStringList{QStringLiteral("Uploads on this connection would hold 12582912 bytes not yet stored (at most "
                                         "8388608), try again later")});
    EXPECT_EQ(store->item(big.publicHash)->receivedSize, 0u);

    // Five uploads of 1 MiB started: three are taken, two refused.
    std::vector<Upload> uploads;
    for (uint32_t i = 0; i < 5; ++i)
      uploads.emplace_back(contentOf(MiB, 20 + i), fixture.dir.filePath(QStringLiteral("u.bin")));
    for (uint32_t i = 0; i < 5; ++i)
    {
      ASSERT_EQ(announce(peer, 10 + i, picture, uploads[i]), 1u) << i;
      ASSERT_TRUE(send(peer, uploads[i], 0, MiB / 4)) << i;
    }
    ASSERT_TRUE(fixture.waitUntil([&] { return peer.errors.size() >= 3; }));
    const QString tooMany =
      QStringLiteral("Too many uploads under way on this connection (at most 3), try again later");
    for (uint32_t i = 0; i < 5; ++i)
      EXPECT_EQ(peer.errorTexts(uploads[i].publicHash), i < 3 ? QStringList() : QStringList{tooMany}) << i;
    auto* handler = peer.connection->assetSyncHandler();
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->openUploadCount(), 3);
    const QString root = store->root();
    ASSERT_TRUE(fixture.waitUntil([&] { return descriptorsBelow(root) == 0; }, std::chrono::seconds(10)))
      << "idle uploads keep no file open";

    // The bystander is served meanwhile; the three complete, then a new one is taken.
    EXPECT_TRUE(bystanderServed(document, 30));
    for (uint32_t i = 0; i < 3; ++i)
    {
      ASSERT_TRUE(send(peer, uploads[i], MiB / 4, MiB)) << i;
      ASSERT_TRUE(waitVerified(uploads[i].publicHash)) << i;
      EXPECT_EQ(TestSupport::b3sumDigest(store->item(uploads[i].publicHash)->filePath), uploads[i].privateHash);
    }
    ASSERT_TRUE(send(peer, uploads[3], 0, MiB));
    ASSERT_TRUE(waitVerified(uploads[3].publicHash));
    EXPECT_EQ(peer.errorTexts(uploads[3].publicHash), QStringList{tooMany});

    // Today's behaviour, for comparison: without bounds every upload is taken
    // and each holds its file open while it waits for data.
    Peer& unbounded = addPeer();
    ASSERT_TRUE(unbounded.engine);
    const uint32_t other = open(unbounded, document);
    unbounded.connection->assetSyncHandler()->setUploadBounds(0, 0);
    std::vector<Upload> many;
    for (uint32_t i = 0; i < 6; ++i)
      many.emplace_back(contentOf(MiB, 40 + i), fixture.dir.filePath(QStringLiteral("m.bin")));
    for (uint32_t i = 0; i < 6; ++i)
    {
      ASSERT_EQ(announce(unbounded, 1 + i, other, many[i]), 1u) << i;
      ASSERT_TRUE(send(unbounded, many[i], 0, MiB / 4)) << i;
    }
    ASSERT_TRUE(fixture.waitUntil([&] { return unbounded.connection->assetSyncHandler()->openUploadCount() == 6; }));
    const int openNow = descriptorsBelow(root);
    std::printf("[%s] uploads under way on one connection: without bounds 6 (%d descriptors right after the "
                "chunks), with bounds 3 (0 descriptors once idle)\n",
                TandelTest::storageName(GetParam()), openNow);
    EXPECT_TRUE(unbounded.errors.isEmpty());
  }

  // A partial upload whose connection went away: after the writer time-out its
  // bytes go (the document still shows the asset, so the item starts over),
  // and once no document refers to it, item, file and row go. Without the
  // collection (today's behaviour) the partial file stayed.
  TEST_P(AssetUploadBoundsServer, PartialUploadOfAGoneConnectionIsCollected)
  {
    AssetWriterAsync::setInactivityTimeout(1.0);
    ASSERT_TRUE(start());
    auto document = makeDocument("gone-doc");
    const Upload left(contentOf(4 * MiB, 50), fixture.dir.filePath(QStringLiteral("left.bin")));
    const Upload kept(contentOf(4 * MiB, 51), fixture.dir.filePath(QStringLiteral("kept.bin")));

    // Today's behaviour first: without the collection the partial file stays.
    store->setCollectAbandonedUploads(false);
    {
      Peer& guest = addPeer();
      ASSERT_TRUE(guest.engine);
      ASSERT_EQ(announce(guest, 1, open(guest, document), kept), 1u);
      ASSERT_TRUE(send(guest, kept, 0, 3 * MiB));
      ASSERT_TRUE(fixture.waitUntil([&] { return store->item(kept.publicHash)->receivedSize == uint64_t(3 * MiB); }));
      guest.engine->close();
    }
    ASSERT_TRUE(fixture.waitUntil([&] { return store->item(kept.publicHash)->writer.expired(); }));
    const QString keptPath = store->item(kept.publicHash)->filePath;
    // Time is what this checks: three time-outs pass and nothing is collected.
    QElapsedTimer waited;
    waited.start();
    fixture.waitUntil([&] { return waited.elapsed() >= 3000; });
    const qint64 before = sizeOnDisk(keptPath);
    EXPECT_EQ(before, 3 * MiB);

    store->setCollectAbandonedUploads(true);
    Peer& guest = addPeer();
    ASSERT_TRUE(guest.engine);
    ASSERT_EQ(announce(guest, 1, open(guest, document), left), 1u);
    ASSERT_TRUE(send(guest, left, 0, 3 * MiB));
    ASSERT_TRUE(fixture.waitUntil([&] { return store->item(left.publicHash)->receivedSize == uint64_t(3 * MiB); }));
    const QString leftPath = store->item(left.publicHash)->filePath;
    guest.engine->close();
    ASSERT_TRUE(fixture.waitUntil(
      [&] {
        const auto item = store->item(left.publicHash);
        return (!item || item->receivedSize == 0u) && sizeOnDisk(leftPath) == 0;
      },
      std::chrono::seconds(30)));
    EXPECT_EQ(sizeOnDisk(keptPath), 0) << "partial files noted when the collection was turned on go as well";
    EXPECT_TRUE(bystanderServed(document, 52));

    // The document points elsewhere now: nothing holds the partial items, and
    // item, file and row go.
    {
      const ServerDocumentActingScope acting(*document, nullptr);
      Attrix::AttributeAsset value;
      value = QString(64, QLatin1Char('0'));
      AssetTest::pictureOf(*document)->asSimpleAttribute()->setValueFromAttr(value,
                                                                             ServerAttributeSimple::ServerClientId);
    }
    ASSERT_TRUE(fixture.waitUntil(
      [&] {
        return !store->item(left.publicHash) && !QFile::exists(leftPath) && !store->item(kept.publicHash) &&
               !QFile::exists(keptPath);
      },
      std::chrono::seconds(30)));
    EXPECT_EQ(rowCount(left.publicHash), 0);
    EXPECT_EQ(rowCount(kept.publicHash), 0);
    std::printf("[%s] partial upload of a gone connection: without collection %lld bytes stayed, with it 0\n",
                TandelTest::storageName(GetParam()), static_cast<long long>(before));
  }

  // Several clients upload at once, some the same content: every stored file
  // hashes (b3sum) to the private hash its name stands for.
  TEST_P(AssetUploadBoundsServer, ConcurrentUploadsStoreWhatTheirNamesSay)
  {
    ASSERT_TRUE(start());
    std::vector<std::shared_ptr<ServerDocument>> documents;
    std::vector<Upload> uploads;
    for (uint32_t i = 0; i < 4; ++i)
      uploads.emplace_back(contentOf(5 * MiB + 4099 * i, 60 + i), fixture.dir.filePath(QStringLiteral("c.bin")));
    // Peers 0-3 send their own content, peers 4 and 5 the content of peer 0.
    std::vector<Peer*> senders;
    std::vector<const Upload*> what;
    for (uint32_t i = 0; i < 6; ++i)
    {
      documents.push_back(makeDocument("concurrent-doc-" + QByteArray::number(i)));
      Peer& peer = addPeer();
      ASSERT_TRUE(peer.engine) << i;
      const Upload& upload = uploads[i < 4 ? i : 0];
      ASSERT_TRUE(announce(peer, 1, open(peer, documents.back()), upload)) << i;
      senders.push_back(&peer);
      what.push_back(&upload);
    }
    // Chunks of all of them interleaved, so that their writers run together.
    std::vector<qint64> at(senders.size(), 0);
    for (bool more = true; more;)
    {
      more = false;
      for (size_t i = 0; i < senders.size(); ++i)
      {
        const qint64 size = what[i]->bytes.size();
        // A sender turned away as a duplicate stops.
        if (at[i] >= size || !senders[i]->errors.isEmpty())
          continue;
        const QByteArray data = what[i]->bytes.mid(int(at[i]), 512 * 1024 + 1000 * int(i));
        ASSERT_TRUE(senders[i]->engine->sendFragmented(9, chunk(what[i]->publicHash, uint64_t(at[i]), data)));
        at[i] += data.size();
        more = more || at[i] < size;
      }
      fixture.processEvents(1);
    }
    for (const Upload& upload : uploads)
    {
      ASSERT_TRUE(waitVerified(upload.publicHash));
      const auto item = store->item(upload.publicHash);
      EXPECT_EQ(QFileInfo(item->filePath).fileName().left(64), QString::fromLatin1(upload.publicHash.toHex()));
      EXPECT_EQ(TestSupport::b3sumDigest(item->filePath), upload.privateHash);
      EXPECT_EQ(TestSupport::b3sumDigestOf(TestSupport::b3sumDigest(item->filePath)), upload.publicHash);
    }
    // The senders of content of their own are never turned away; of the three
    // with equal content one writes it and the others are told it is being
    // written (or already complete).
    for (size_t i = 1; i < 4; ++i)
      EXPECT_TRUE(senders[i]->errors.isEmpty()) << i << senders[i]->errorTexts().join('\n').toStdString();
  }

  INSTANTIATE_TEST_SUITE_P(Storage, AssetUploadBoundsServer,
                           testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                           [](const testing::TestParamInfo<ServerStorage>& info) {
                             return std::string(TandelTest::storageName(info.param));
                           });
} // namespace AssetUploadBoundsServerTest
