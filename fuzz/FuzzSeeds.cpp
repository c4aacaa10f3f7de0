// FuzzSeeds.cpp - writes the seed corpus of every fuzz target into
// <folder>/<target>/: the checked-in test files of the tree (stored
// documents, node types, settings files) and the bytes the tests build (the
// handshake and flush bundles of the raw protocol client, written from the
// wire forms; every engine message as its writer writes it; transport frames
// from their documented layout).
//   ZorvFuzzSeeds <folder>
#include "EngineFuzzSupport.hpp"
#include "FuzzSupport.hpp"
#include "ReaderSeeds.hpp"

#include "support/RawEngineClient.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/messages/EngineMessagesAttribute.hpp>
#include <Tandel/messages/EngineMessagesDocumentStream.hpp>
#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/messages/EngineMessagesVideo.hpp>
#include <Tandel/messages/MessageObject.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/video/VideoEncoder.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/media/VideoImage.hpp>

#include <Attrix/Attribute.hpp>
#include <Attrix/AttributeT.hpp>

#include <Wendrel/Bundle.hpp>
#include <Wendrel/BundleController.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/Connection.hpp>
#include <Wendrel/RemoteNode.hpp>
#include <Wendrel/TypeRegistry.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <TestSupport/HostileFiles.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QImage>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

using namespace Tandel;

namespace
{
  QString root;
  int written = 0;

  const QByteArray SEPARATOR(ZorvFuzz::DELIVERY_SEPARATOR);

  /// One seed, named by its content so that reruns write the same files.
  void seed(const char* target, const QByteArray& bytes)
  {
    const QString dir = root + QLatin1Char('/') + QLatin1String(target);
    QDir().mkpath(dir);
    const QString name = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
    if (!ZorvFuzz::writeFile(dir + QLatin1Char('/') + name, bytes))
    {
      std::fprintf(stderr, "ZorvFuzzSeeds: cannot write into %s\n", qPrintable(dir));
      std::exit(1);
    }
    ++written;
  }

  QByteArray readSource(const QString& relative)
  {
    QFile file(ZorvFuzz::sourceFolder() + QLatin1Char('/') + relative);
    if (!file.open(QIODevice::ReadOnly))
    {
      std::fprintf(stderr, "ZorvFuzzSeeds: cannot read %s\n", qPrintable(relative));
      std::exit(1);
    }
    return file.readAll();
  }

  QByteArray joined(std::initializer_list<QByteArray> parts)
  {
    QByteArray out;
    for (const QByteArray& part : parts)
    {
      if (!out.isEmpty())
        out += SEPARATOR;
      out += part;
    }
    return out;
  }

  // Transport frames: four little-endian u16 words, then the payload.
  QByteArray frame(unsigned type, unsigned sequence, unsigned end, const QByteArray& payload)
  {
    QByteArray out;
    for (unsigned v : {type, sequence, end, unsigned(payload.size())})
    {
      out.append(char(v & 0xff));
      out.append(char((v >> 8) & 0xff));
    }
    return out + payload;
  }

  void transportSeeds()
  {
    const QByteArray offer = QByteArray("brisko-protocol-offer:1.0.0") + '\0';
    const QByteArray select = QByteArray("brisko-select-protocol:1.0.0:1.0.0") + '\0';
    const QByteArray frames = frame(3, 0, 1, "abc") + frame(0, 0, 0, "first part ") + frame(0, 1, 1, "second part") +
                              frame(61000, 0, 1, QByteArray::fromHex("0300000000000100")) +
                              frame(61001, 7, 1, QByteArray()) + frame(61002, 7, 1, QByteArray(8, '\x01')) +
                              frame(15, 0, 1, QByteArray(100, 'x')) + frame(61003, 0, 1, "r");
    for (char mode : {char(0), char(2), char(18)})
    {
      seed("TransportReceiveFuzz", mode + offer + frames);
      seed("TransportReceiveFuzz", char(mode | 1) + select + frames);
    }
    seed("TransportReceiveFuzz", char(0) + QByteArray("brisko-protocol-offer:0.9,1.0.0") + '\0' + frame(2, 0, 1, "x"));
  }

  /// Every message class as its writer writes a default one.
  QList<QPair<uint32_t, QByteArray>> defaultMessages()
  {
    QList<QPair<uint32_t, QByteArray>> out;
    for (const auto& [type, factory] : ZorvFuzz::messageFactories())
    {
      Wendrel::BundleCore bundle;
      MessageWriter writer(bundle, nullptr, ProtocolVersion_3_2_0);
      try
      {
        factory()->write(writer);
      }
      catch (const std::exception&)
      {
        continue;
      }
      out << qMakePair(type, bundle.packet());
    }
    return out;
  }

  void messageSeeds()
  {
    for (const auto& [type, bytes] : defaultMessages())
      for (char version : {char(0), char(3)})
        seed("EngineMessagesFuzz", version + bytes);
    seed("EngineMessagesFuzz", char(0) + RawEngine::initKey(RawEngine::sharedInitKey()) +
                                 RawEngine::connect({"3.2.0", "3.1.0"}) + RawEngine::credentials("door", "token") +
                                 RawEngine::migrationsList({{"engine-test-groups", 2}}) + RawEngine::flush(5));
  }

  void handShakeSeeds()
  {
    const QByteArray key = RawEngine::initKey(RawEngine::sharedInitKey());
    const QByteArray connect = RawEngine::connect({"3.2.0"});
    const QByteArray lists = RawEngine::migrationsList({{"engine-test-groups", 2}});
    seed("HandShakeFuzz", joined({key, connect, RawEngine::credentials("", ""), lists}));
    seed("HandShakeFuzz", joined({key, connect, RawEngine::credentials("", "fuzz-token"), lists}));
    seed("HandShakeFuzz", joined({key + connect, RawEngine::credentials("wrong", "")}));
    seed("HandShakeFuzz", joined({key, RawEngine::reconnect("fuzz-reconnect-token")}));
    seed("HandShakeFuzz", joined({key, RawEngine::connect({"9.9.9", "3.1.0"}), lists}));
  }

  QByteArray written32(std::initializer_list<const MessageObject*> messages)
  {
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, nullptr, ProtocolVersion_3_2_0);
    for (const MessageObject* message : messages)
      message->write(writer);
    return bundle.packet();
  }

  /// A transaction on the document the node-sync target subscribes under
  /// wire id 1: a node below the root (node id 1) and a text on it.
  QByteArray nodeSyncTransaction(uint32_t rootId)
  {
    MessageDocumentConnectionActive active;
    active.wireId = 1;
    MessageTransactionBegin begin;
    begin.transactionId = 7;
    MessageNodeIntroduce introduce;
    introduce.guid = "a1b2c3d4-0000-4000-8000-000000000001";
    introduce.nodeId = 1000;
    introduce.parentId = rootId;
    introduce.typeName = "test_items";
    introduce.name = "child";
    MessageAttributeSimpleIntroduce label;
    label.attributeId = 2000;
    label.nodeId = 1000;
    label.typeId = Wendrel::WireTypeId::Text;
    label.name = "label";
    label.value = QByteArray::fromHex("0300000061626300");
    MessageAttributeSimpleChange change;
    change.attributeId = 2000;
    change.value = QByteArray::fromHex("0200000078790000");
    MessageTransactionEnd end;
    end.transactionId = 7;
    end.requestResponse = 1;
    return written32({&active, &begin, &introduce, &label, &change, &end});
  }

  /// Packets of a 64 x 48 stream: key frames, then inter frames.
  QList<QByteArray> videoPackets(uint32_t gopSize, int count)
  {
    VideoEncoder encoder(64, 48, gopSize);
    QList<QByteArray> packets;
    for (int n = 0; n < count; ++n)
    {
      auto image = std::make_shared<Torvik::VideoImage>();
      image->allocateMemory(Torvik::FORMAT_YUV_420P, 64, 48);
      for (int plane = 0; plane < 3; ++plane)
        for (int row = 0; row < (plane == 0 ? 48 : 24); ++row)
          std::memset(image->m_planes[plane].line(row), plane == 0 ? 16 + 2 * n + row : 128, plane == 0 ? 64 : 32);
      packets << encoder.encode(image);
    }
    return packets;
  }

  /// The live video stream (6) of a client subscribed under wire id 1, and
  /// the decoder's packets.
  void videoSeeds()
  {
    const QList<QByteArray> packets = videoPackets(100, 3);
    for (const QByteArray& packet : packets)
      seed("VideoPacketFuzz", packet);
    seed("VideoPacketFuzz", joined({packets[0], packets[1], QByteArray(), packets[2]}));
    const QList<QByteArray> keyFrames = videoPackets(1, 2);
    seed("VideoPacketFuzz", joined({keyFrames[0], keyFrames[1]}));

    MessageVideoStreamStart start;
    start.documentWireId = 1;
    start.nodeId = "fuzz-item";
    start.streamInfo = "camera";
    MessageVideoStreamRequestFrame request;
    request.documentWireId = 1;
    request.nodeId = "fuzz-item";
    request.frameId = 3;
    MessageVideoStreamPacket packet;
    packet.documentWireId = 1;
    packet.nodeId = "fuzz-item";
    packet.frameId = 3;
    packet.data = packets[0];
    MessageVideoStreamException error;
    error.documentWireId = 1;
    error.nodeId = "fuzz-item";
    error.severity = VideoStreamErrorSeverity::FrameError;
    error.errorFrameId = 3;
    error.message = QStringLiteral("lost");
    MessageVideoStreamStop stop;
    stop.documentWireId = 1;
    stop.nodeId = "fuzz-item";
    seed("VideoStreamFuzz", written32({&start}));
    seed("VideoStreamFuzz", written32({&start, &request, &packet, &error, &stop}));
    seed("VideoStreamFuzz", joined({written32({&start}), written32({&request}), written32({&packet}),
                                    written32({&request}), written32({&error}), written32({&stop})}));
  }

  void streamSeeds()
  {
    for (uint32_t root : {1u, 0u})
      seed("NodeSyncFuzz", nodeSyncTransaction(root));
    QByteArray nodeSync;
    QByteArray documents;
    for (const auto& [type, bytes] : defaultMessages())
    {
      if (type < 400)
      {
        seed("NodeSyncFuzz", bytes);
        nodeSync += bytes;
      }
      else if (type < 500)
      {
        seed("DocumentStreamFuzz", bytes);
        documents += bytes;
      }
    }
    seed("NodeSyncFuzz", nodeSync);
    seed("DocumentStreamFuzz", documents);
    videoSeeds();
    seed("FlushFuzz", RawEngine::flush(5));
    seed("FlushFuzz", RawEngine::flush(5) + RawEngine::flush(6) + RawEngine::flush(7));
    seed("FlushFuzz", joined({RawEngine::flush(1), RawEngine::flush(2) + RawEngine::Encoder().u32(500).data()}));
  }

  QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

  QJsonObject node(const char* id, const char* parent, const char* type)
  {
    return QJsonObject{{"id", id}, {"type", type}, {"name", id}, {"parentId", parent}, {"attributes", QJsonArray()}};
  }

  void jsonSeeds()
  {
    const QByteArray info =
      readSource(QStringLiteral("Tandel/tests/data/jsonstore/3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c/document-info.json"));
    const QByteArray nodes = readSource(
      QStringLiteral("Tandel/tests/data/jsonstore/3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c/document-nodes.json"));
    seed("JSONStoreFuzz", joined({info, nodes}));
    seed("JSONStoreFuzz", joined({info, R"({"rootNodeId":"r","nodes":[
      {"id":"r","type":"test_root","name":"root","parentId":"","attributes":[]},
      {"id":"a","type":"test_item","name":"a","parentId":"r","attributes":[]},
      {"id":"o","type":"test_item","name":"o","parentId":"gone","attributes":[]},
      {"id":"l1","type":"test_item","name":"l1","parentId":"l2","attributes":[]},
      {"id":"l2","type":"test_item","name":"l2","parentId":"l1","attributes":[]}]})"}));
    // Siblings whose names differ only after a zero byte.
    seed("JSONStoreFuzz", joined({info, R"({"rootNodeId":"r","nodes":[
      {"id":"r","type":"test_root","name":"root","parentId":"","attributes":[]},
      {"id":"a","type":"test_item","name":"twin\u0000a","parentId":"r","attributes":[]},
      {"id":"b\u0000c","type":"test_item","name":"twin\u0000b","parentId":"r","attributes":[]}]})"}));

    const QJsonObject metadata{{"id", "3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c"},
                               {"type", "node-test"},
                               {"name", "imported"},
                               {"version", "0"},
                               {"state", "active_autosave"},
                               {"size", "0"}};
    QJsonArray tree{node("r", "", "test_roots"), node("a", "r", "test_items"), node("b", "a", "test_vectors"),
                    node("c", "r", "test_groups")};
    QJsonObject withValue = node("d", "r", "test_items");
    withValue.insert("attributes",
                     QJsonArray{QJsonObject{{"name", "label"}, {"value", "AwAAAGFiYwA="}},
                                QJsonObject{{"name", "numbers"}, {"size", 2}, {"values", "AQAAAAIAAAA="}}});
    tree.append(withValue);
    const QByteArray nodesText = json(QJsonObject{{"rootNodeId", "r"}, {"nodes", tree}});
    seed("JSONImportFuzz", char(0) + joined({json(metadata), nodesText}));
    seed("JSONImportFuzz", char(1) + joined({qCompress(json(metadata)), qCompress(nodesText)}));
    QJsonObject canvas = metadata;
    canvas.insert("type", "zorv-tessary");
    seed("JSONImportFuzz",
         char(0) +
           joined({json(canvas), json(QJsonObject{{"rootNodeId", "r"},
                                                  {"nodes", QJsonArray{node("r", "", "tessary_shared_canvas")}}})}));
    seed("JSONImportFuzz", char(0) + joined({info, nodes}));
  }

  /// Canvas node texts behind the layout byte: strokes of layout 8 for the
  /// stroke step (one readable, one with a line width of 2 bytes, one with
  /// fewer point bytes than its size promises) and a canvas of the newest
  /// layout.
  void canvasImportSeeds()
  {
    const auto base64 = [](const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); };
    const auto floats = [](std::initializer_list<float> values) {
      QByteArray bytes;
      for (float value : values)
        bytes.append(reinterpret_cast<const char*>(&value), 4);
      return bytes;
    };
    const auto stroke = [&](const QByteArray& points, int size, const QByteArray& lineWidth) {
      QJsonObject annotation = node("s", "r", "tessary_annotation");
      annotation.insert("attributes",
                        QJsonArray{QJsonObject{{"name", "points"}, {"values", base64(points)}, {"size", size}},
                                   QJsonObject{{"name", "line-width"}, {"value", base64(lineWidth)}}});
      return json(
        QJsonObject{{"rootNodeId", "r"}, {"nodes", QJsonArray{node("r", "", "tessary_shared_canvas"), annotation}}});
    };
    seed("CanvasImportFuzz", char(8) + stroke(floats({0, 0, 1, 1, 2, 2, 3, 3}), 4, floats({2})));
    seed("CanvasImportFuzz", char(8) + stroke(floats({0, 0}), 1, QByteArray("\x01\x02", 2)));
    seed("CanvasImportFuzz", char(8) + stroke(floats({0, 0, 1, 1}), 4, floats({2})));
    seed("CanvasImportFuzz",
         char(33) +
           json(QJsonObject{{"rootNodeId", "r"}, {"nodes", QJsonArray{node("r", "", "tessary_shared_canvas")}}}));
  }

  /// Export archives: one without assets, one with a format-2 record and
  /// one of format 1.
  void archiveSeeds()
  {
    auto le32 = [](uint32_t v) {
      QByteArray b(4, '\0');
      for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (8 * i)) & 0xff);
      return b;
    };
    auto archive = [&](const char* version, const QByteArray& records) {
      QByteArray a("wideshare", 9);
      a.append('\0');
      a.append(QByteArray("{\"version\": \"") + version + "\", \"created\": \"2026-12-16T10:11:12.345\"}");
      a.append('\0');
      const QByteArray metadata = qCompress(json(QJsonObject{{"name", "seed"}, {"preview", "00"}}));
      const QByteArray nodes = qCompress(json(QJsonObject{{"nodes", QJsonArray{}}}));
      a.append(le32(uint32_t(metadata.size()))).append(metadata);
      a.append(le32(uint32_t(nodes.size()))).append(nodes);
      a.append(records);
      a.append("end", 3).append('\0');
      return a;
    };
    auto record = [&](const QByteArray& hash, const QByteArray& content) {
      QByteArray r("ast", 3);
      r.append('\0');
      r.append(le32(uint32_t(hash.size()))).append(hash);
      r.append(le32(4)).append("a.md");
      QByteArray size(8, '\0');
      for (int i = 0; i < 8; ++i)
        size[i] = char((uint64_t(content.size()) >> (8 * i)) & 0xff);
      r.append(size).append(content);
      return r;
    };
    const QByteArray content("seed asset content");
    seed("ExportArchiveFuzz", archive("2", {}));
    seed("ExportArchiveFuzz", archive("2", record(Tandel::AssetStorage::privateHashData(content), content)));
    seed("ExportArchiveFuzz", archive("1", record(QByteArray(64, 'o'), content)));
  }

  void nodeTypeSeeds()
  {
    for (const char* path :
         {"Tandel/tests/data/nodetypes/node-test.sql", "Tandel/tests/data/nodetypes/engine-test-base.inc",
          "data/TessaryAssets/server/server-index.sql", "data/TessaryAssets/server/zorv-tessary.sql",
          "fuzz/data/node-sql-test.sql"})
      seed("NodeTypesFuzz", readSource(QLatin1String(path)));
  }

  void settingsSeeds()
  {
    for (const char* path : {"Torvik/tests/data/ini/mixed-lf.ini", "Torvik/tests/data/ini/server-crlf.ini"})
      seed("SettingsFileFuzz", readSource(QLatin1String(path)));
    // A configuration as the server writes it.
    Settings settings;
    settings.setSqlEnabled(false);
    settings.setJsonStorageEnabled(true);
    settings.setJsonStorageRootDir(QStringLiteral("/var/lib/zorv/json"));
    settings.setTcpAddress(QStringLiteral("127.0.0.1"));
    settings.setTcpPort(12000);
    settings.setConnectionPassword(QStringLiteral("a \"quoted\" ; secret"));
    settings.setServerName(QStringLiteral("Zorv \\ server"));
    const QString path = ZorvFuzz::scratchFolder() + QStringLiteral("/seed.ini");
    if (settings.save(path))
    {
      QFile file(path);
      if (file.open(QIODevice::ReadOnly))
        seed("SettingsFileFuzz", file.readAll());
    }
  }

  void bundleSeeds()
  {
    const Wendrel::TypeRegistry registry;
    unsigned index = 0;
    for (const auto& entry : registry.attributeFactories)
    {
      std::unique_ptr<Attrix::Attribute> attribute(registry.createAttribute(entry.first));
      unsigned int announced = 0;
      unsigned int size = 0;
      Wendrel::BundleCore bundle;
      Wendrel::BundleWriterCore writer(bundle);
      registry.createSerializer(attribute.get(), announced, size)(writer);
      seed("WendrelBundleFuzz", char(index & 0xff) + bundle.packet());
      ++index;
    }
  }
  // Attribute-sync sessions as a peer's controller sends them: its first
  // output (handshake with the load-module entries, symbols, the
  // announcements, the "initialized" event), then an update and a removal;
  // and the handshake, the symbols and an announcement whose value is cut
  // short, followed by an update of that attribute.
  struct SyncCollector : Wendrel::Connection
  {
    std::vector<QByteArray> bundles;
    void send(const std::vector<Wendrel::Bundle>& sent) override
    {
      for (const Wendrel::Bundle& bundle : sent)
        bundles.push_back(bundle.packet());
    }
    std::vector<QByteArray> take() { return std::exchange(bundles, {}); }
  };

  QByteArray cutShort(const QByteArray& bundle, int drop)
  {
    QByteArray bytes = bundle.left(bundle.size() - drop);
    const uint32_t length = uint32_t(bytes.size()) - Wendrel::Bundle::HEADER_SIZE;
    std::memcpy(bytes.data(), &length, 4);
    return bytes;
  }

  QByteArray delivered(const std::vector<QByteArray>& bundles)
  {
    QByteArray out;
    for (const QByteArray& bundle : bundles)
      out += (out.isEmpty() ? QByteArray() : SEPARATOR) + bundle;
    return out;
  }

  /// One bundle of a peer's one-way event, as its controller sends it.
  QByteArray eventBundle(Wendrel::RemoteNode& node, Wendrel::BundleController& controller, SyncCollector& connection,
                         const QByteArray& name, Torvik::BinaryData& payload)
  {
    payload.setTotal(payload.pos());
    payload.setPos(0);
    node.eventProcess(name, payload);
    controller.update();
    QByteArray out;
    for (const QByteArray& bundle : connection.take())
      out += (out.isEmpty() ? QByteArray() : SEPARATOR) + bundle;
    return out;
  }

  Torvik::BinaryData sliceBegin(int32_t id, const QByteArray& name, int32_t sliceSize, int64_t total)
  {
    Torvik::BinaryData begin;
    begin.writeInt32(id);
    begin.writeString(name);
    begin.writeInt32(sliceSize);
    begin.writeInt64(total);
    return begin;
  }

  Torvik::BinaryData slice(int32_t id, int32_t index, const QByteArray& bytes)
  {
    Torvik::BinaryData data;
    data.writeInt32(id);
    data.writeInt32(index);
    data.writeBlob(bytes.constData(), int(bytes.size()));
    return data;
  }

  // Sliced events after a peer's first output: one sent whole by
  // the sender's own slicing, and slices laid out one bundle each, out of
  // order, repeated, of an unknown event, beyond the last index, cut short,
  // and begins that are refused (no slice size, too large a total, an id
  // already open, more open events than allowed).
  void sliceSeeds()
  {
    Wendrel::RemoteNode node;
    auto connection = std::make_shared<SyncCollector>();
    Wendrel::BundleControllerParams params;
    params.connection = connection;
    auto controller = Wendrel::BundleController::create(node, params);
    new Attrix::AttributeT<float>(&node, "x", 1.5f);
    controller->update();
    const QByteArray head = delivered(connection->take());

    Torvik::BinaryData whole;
    whole.writeString(QByteArray("a sliced note of some length"));
    whole.setTotal(whole.pos());
    whole.setPos(0);
    node.eventProcessSlice("note", whole, 5);
    controller->update();
    // The sliced event defines the names of the slice events: the seeds
    // below start with it.
    const QByteArray sliced = head + SEPARATOR + delivered(connection->take());
    seed("AttributeSyncFuzz", char(0) + sliced);

    const auto event = [&](const QByteArray& name, Torvik::BinaryData payload) {
      return eventBundle(node, *controller, *connection, name, payload);
    };
    const QByteArray begin = event("event-slice-begin", sliceBegin(7, "note", 4, 10));
    const QByteArray s0 = event("event-slice", slice(7, 0, "abcd"));
    const QByteArray s1 = event("event-slice", slice(7, 1, "efgh"));
    const QByteArray s2 = event("event-slice", slice(7, 2, "ij"));
    const QByteArray unknown = event("event-slice", slice(8, 0, "abcd"));
    const QByteArray beyond = event("event-slice", slice(7, 3, "kl"));
    const QByteArray negative = event("event-slice", slice(7, -1, "mn"));
    const QByteArray shortSlice = event("event-slice", slice(7, 1, "e"));
    seed("AttributeSyncFuzz", char(4) + joined({sliced, begin, s0, s2, s0, unknown, beyond, negative, s1}));
    seed("AttributeSyncFuzz", char(0) + joined({sliced, begin, s0, shortSlice, s1, s2, begin, s0}));
    const QByteArray noSize = event("event-slice-begin", sliceBegin(9, "note", 0, 10));
    const QByteArray huge = event("event-slice-begin", sliceBegin(10, "note", 4, int64_t(1) << 40));
    const QByteArray negativeTotal = event("event-slice-begin", sliceBegin(11, "note", 4, -1));
    QByteArray many = sliced + SEPARATOR + begin;
    for (int32_t id = 100; id < 170; ++id)
      many += SEPARATOR + event("event-slice-begin", sliceBegin(id, "note", 1, 1000));
    seed("AttributeSyncFuzz", char(4) + joined({sliced, begin, noSize, huge, negativeTotal, begin, s0, s1, s2}));
    seed("AttributeSyncFuzz", char(1) + many + SEPARATOR + event("event-slice", slice(100, 999, "z")));
    controller.reset();
  }

  void attributeSyncSeeds()
  {
    Wendrel::RemoteNode node;
    auto connection = std::make_shared<SyncCollector>();
    Wendrel::BundleControllerParams params;
    params.connection = connection;
    auto controller = Wendrel::BundleController::create(node, params);
    auto* x = new Attrix::AttributeT<float>(&node, "x", 1.5f);
    auto* deep = new Attrix::AttributeT<float>();
    node.addDeepAttribute("a/b/c", deep);
    controller->update();
    const std::vector<QByteArray> first = connection->take();
    *x = 2.5f;
    *deep = 7.0f;
    controller->update();
    const std::vector<QByteArray> update = connection->take();
    delete deep;
    controller->update();
    const std::vector<QByteArray> removal = connection->take();
    controller.reset();

    std::vector<QByteArray> whole = first;
    whole.insert(whole.end(), update.begin(), update.end());
    whole.insert(whole.end(), removal.begin(), removal.end());
    for (char flags : {char(0), char(1), char(4)})
      seed("AttributeSyncFuzz", flags + delivered(whole));
    sliceSeeds();
    if (first.size() >= 3)
    {
      // The handshake with the load-module entries, the symbols, the
      // announcement cut short, then the update of the same attributes.
      for (int drop : {2, 4})
      {
        std::vector<QByteArray> cut = {first[0], first[1], cutShort(first[2], drop)};
        cut.insert(cut.end(), update.begin(), update.end());
        seed("AttributeSyncFuzz", char(drop == 2 ? 0 : 4) + delivered(cut));
      }
    }
  }

  // Image files: a small valid file of each reader's format and a few
  // headers whose sizes are large or wrap 32 bits.
  QByteArray le32(uint32_t v)
  {
    QByteArray b;
    for (int i = 0; i < 4; ++i)
      b.append(char((v >> (8 * i)) & 0xff));
    return b;
  }

  QByteArray bwimgFile(int32_t w, int32_t h, int32_t compression, const QByteArray& payload)
  {
    QByteArray header = QByteArray(",s\0\0brimwork img\0\0\0\0", 20);
    for (int32_t v : {1, compression, w, h, 32993, 5121, int32_t(payload.size()), 0, 0})
      header += QByteArray(",i\0\0", 4) + le32(uint32_t(v));
    return le32(uint32_t(header.size())) + header + payload;
  }

  QByteArray ddsFile(uint32_t w, uint32_t h, const char* fourcc, uint32_t levels, const QByteArray& blocks)
  {
    QByteArray b = QByteArray("DDS ", 4) + le32(124) + le32(0x000A1007) + le32(h) + le32(w) +
                   le32(uint32_t(blocks.size())) + le32(0) + le32(levels) + QByteArray(44, '\0') + le32(32) + le32(4) +
                   QByteArray(fourcc, 4) + QByteArray(20, '\0') + le32(0x00401008) + QByteArray(16, '\0');
    return b + blocks;
  }

  QByteArray tgaFile(int type, int w, int h, int bits, const QByteArray& pixels)
  {
    QByteArray b(18, '\0');
    b[2] = char(type);
    b[12] = char(w & 0xff);
    b[13] = char(w >> 8);
    b[14] = char(h & 0xff);
    b[15] = char(h >> 8);
    b[16] = char(bits);
    b[17] = char(0x20);
    return b + pixels;
  }

  void imageSeeds()
  {
    seed("ImageBWIMGFuzz", bwimgFile(1, 1, 2, QByteArray("\x40\x01\x02\x03\x04", 5)));
    seed("ImageBWIMGFuzz", bwimgFile(2, 1, 0, QByteArray(8, '\x7f')));
    seed("ImageBWIMGFuzz", bwimgFile(65536, 65536, 2, QByteArray("\x40\x01\x02\x03\x04", 5)));
    seed("ImageDDSFuzz", ddsFile(4, 4, "DXT5", 1, QByteArray(16, '\x55')));
    seed("ImageDDSFuzz", ddsFile(8, 8, "DXT1", 4, QByteArray(32 + 8 + 8 + 8, '\x11')));
    seed("ImageDDSFuzz", ddsFile(65536, 65536, "DXT3", 1, QByteArray(16, '\0')));
    seed("ImageTGAFuzz", tgaFile(2, 2, 1, 24, QByteArray(6, '\x20')));
    seed("ImageTGAFuzz", tgaFile(10, 3, 1, 32, QByteArray("\x82\x01\x02\x03\x04", 5)));
    seed("ImageTGAFuzz", tgaFile(11, 65535, 65535, 8, QByteArray("\xff\x00", 2)));
  }

  // Uploads the mipmap service decodes: small images of each written format
  // and a one-page PDF.
  QByteArray encodedImage(const char* format, bool alpha)
  {
    QImage image(5, 3, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    image.fill(alpha ? QColor(10, 200, 30, 120) : QColor(200, 30, 10));
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return buffer.data();
  }

  /// Raster files that crashed or exhausted the decoders: a JPEG with two
  /// frame headers (Qt announced a pixel format it never wrote), a JPEG and a
  /// PNG of a few hundred bytes declaring 16000 and 16384 pixels square, and
  /// an ICNS file whose entry declares 2 GB.
  QList<QByteArray> hostileRasterImages()
  {
    QList<QByteArray> files;
    const QByteArray jpeg = encodedImage("jpg", false);
    if (TestSupport::jpegMarkerAt(jpeg, 0xC0) > 0)
    {
      files << TestSupport::jpegWithTwoFrameHeaders(jpeg);
      files << TestSupport::jpegDeclaring(jpeg, 16000, 16000);
    }
    files << TestSupport::pngDeclaring(encodedImage("png", false), 16384, 16384);
    files << TestSupport::icnsWithOversizedEntry(359);
    return files;
  }

  /// SVG documents: plain shapes and text, an embedded image, and the ones
  /// that named local files (an image, a style sheet), declared entities or
  /// nested deeply.
  QList<QByteArray> svgDocuments()
  {
    const QByteArray head = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                            "width=\"16\" height=\"8\">";
    const QByteArray embedded = encodedImage("png", true).toBase64();
    return {
      head + "<rect width=\"8\" height=\"8\" fill=\"#ff0000\"/><circle cx=\"12\" cy=\"4\" r=\"3\"/></svg>",
      head + "<text x=\"1\" y=\"7\">Hi</text></svg>",
      head + "<image width=\"8\" height=\"8\" xlink:href=\"data:image/png;base64," + embedded + "\"/></svg>",
      head + "<image width=\"8\" height=\"8\" xlink:href=\"/etc/hostname\"/></svg>",
      "<?xml-stylesheet type=\"text/css\" href=\"/etc/hostname\"?>" + head + "<rect width=\"8\" height=\"8\"/></svg>",
      "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" + head +
        "<desc>&b;&b;</desc></svg>",
      head + QByteArray("<g>").repeated(300) + QByteArray("</g>").repeated(300) + "</svg>",
    };
  }

  QByteArray onePagePdf()
  {
    return TestSupport::pdfOfObjects({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>",
      "<< /Length 28 >>\nstream\n0 0 1 rg 10 10 50 40 re f\nendstream",
    });
  }

  void mipmapSeeds()
  {
    seed("MipmapUploadFuzz", encodedImage("png", true));
    seed("MipmapUploadFuzz", encodedImage("jpg", false));
    seed("MipmapUploadFuzz", encodedImage("webp", true));
    seed("MipmapUploadFuzz", encodedImage("gif", false));
    seed("MipmapUploadFuzz", onePagePdf());
    seed("MipmapUploadFuzz", TestSupport::selfKidPdf());
    seed("MipmapUploadFuzz", TestSupport::pageChainPdf(200));
    for (const QByteArray& hostile : hostileRasterImages())
      seed("MipmapUploadFuzz", hostile);
    for (const QByteArray& document : svgDocuments())
      seed("MipmapUploadFuzz", document);
  }

  void pdfSeeds()
  {
    seed("PdfPagesFuzz", onePagePdf());
    seed("PdfPagesFuzz", TestSupport::selfKidPdf());
    seed("PdfPagesFuzz", TestSupport::pageChainPdf(2000));
    seed("PdfPagesFuzz", TestSupport::pageChainPdf(1000));
  }

  /// One input of the upload reader's target: its requests' control bytes
  /// (work, frame and descriptor, page, render size, pixel bound, name,
  /// cut), then the file.
  struct ReaderRequest
  {
    uint8_t work;
    uint8_t frame = 0;
    uint8_t page = 0;
    uint8_t width = 20;
    uint8_t height = 20;
    uint8_t bound = 6;
    uint8_t name = 3;
    uint8_t cut = 0;
  };

  QByteArray readerInput(std::initializer_list<ReaderRequest> requests, const QByteArray& file)
  {
    QByteArray out(1, char(requests.size() - 1));
    for (const ReaderRequest& r : requests)
    {
      for (uint8_t b : {r.work, r.frame, r.page, r.width, r.height, r.bound, r.name, r.cut})
        out.append(char(b));
    }
    return out + file;
  }

  // The upload reader's requests as the server sends them (a measure of the
  // upload, then a decode or a measure and renders of pages), with the file
  // as a memory file, a pipe or a file on disk, images kept while later
  // requests run, unknown released files, and the malformed frames.
  void uploadReaderSeeds()
  {
    constexpr uint8_t measureUpload = 5, measureImage = 1, decode = 2, measurePage = 3, render = 4;
    constexpr uint8_t pipe = 8, disk = 16, folder = 24, keep = 32, unknown = 64;
    for (const char* format : {"png", "jpg", "gif", "webp", "bmp", "ico", "tiff"})
    {
      const bool alpha = std::strcmp(format, "jpg") != 0;
      seed("UploadReaderFuzz", readerInput({{measureUpload}, {decode, keep}, {decode, pipe}, {measureImage, disk}},
                                           encodedImage(format, alpha)));
    }
    seed("UploadReaderFuzz",
         readerInput({{decode, disk | unknown, 0, 0, 0, 2}, {decode, folder}}, encodedImage("png", true)));
    // Images whose decoders give pixels in a format the rows do not carry
    // (one bit, a palette), which the reader converts, and a GIF laid out by
    // hand (2 x 2, a two-colour palette), which Qt cannot write.
    for (const QImage::Format format : {QImage::Format_Mono, QImage::Format_Indexed8, QImage::Format_Grayscale16})
    {
      QImage image(9, 4, QImage::Format_ARGB32);
      image.fill(QColor(200, 30, 10));
      image.setPixelColor(1, 1, QColor(0, 0, 250));
      for (const char* written : {"png", "bmp"})
      {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        image.convertToFormat(format).save(&buffer, written);
        seed("UploadReaderFuzz", readerInput({{decode, keep}, {decode, pipe}}, buffer.data()));
      }
    }
    seed("UploadReaderFuzz",
         readerInput({{measureUpload}, {decode, keep}, {decode}},
                     QByteArray::fromHex("4749463839610200020080000000000000ffffff21f90401000000002c"
                                         "00000000020002000002028451003b")));
    seed("UploadReaderFuzz",
         readerInput({{measureUpload, 0, 0, 0, 0, 1}, {decode, 0, 0, 0, 0, 1}, {decode, pipe, 0, 0, 0, 4}},
                     encodedImage("jpg", false)));
    for (const QByteArray& hostile : hostileRasterImages())
      seed("UploadReaderFuzz", readerInput({{measureUpload}, {decode}}, hostile));
    for (const QByteArray& document : svgDocuments())
      seed("UploadReaderFuzz", readerInput({{measureUpload}, {decode, keep}}, document));
    const QByteArray pdf = onePagePdf();
    seed("UploadReaderFuzz",
         readerInput({{measureUpload}, {measurePage, pipe}, {render, keep}, {render, 0, 0, 30, 6}}, pdf));
    seed("UploadReaderFuzz", readerInput({{render, disk, 1}, {render, 0, 0, 3, 200, 3}}, pdf));
    seed("UploadReaderFuzz", readerInput({{measureUpload}, {render}}, TestSupport::selfKidPdf()));
    seed("UploadReaderFuzz", readerInput({{measurePage}, {render, 0, 7}}, TestSupport::pageChainPdf(50)));
    // Each malformed frame after a decode, and a request of no known work.
    for (uint8_t frame = 4; frame < 8; ++frame)
    {
      for (uint8_t cut : {uint8_t(0), uint8_t(3), uint8_t(90), uint8_t(200)})
      {
        seed("UploadReaderFuzz",
             readerInput({{decode, keep}, {measureImage, frame, 0, 0, 0, 6, 9, cut}}, encodedImage("png", false)));
        if (frame != 7)
          break;
      }
    }
    seed("UploadReaderFuzz", readerInput({{0}, {9}, {decode}}, encodedImage("gif", false)));
  }

  // The Qt-backed formats and SVG documents of the codecs and of the bounded
  // reader of uploads: a small file of each format, and the files that
  // crashed, leaked or exhausted the decoders.
  void uploadImageSeeds()
  {
    for (const char* format : {"png", "jpg", "webp", "gif", "bmp", "ico", "tiff"})
      seed("ImagePNGFuzz", encodedImage(format, true));
    for (const QByteArray& hostile : hostileRasterImages())
      seed("ImagePNGFuzz", hostile);
    for (const QByteArray& document : svgDocuments())
      seed("ImageSVGFuzz", document);
  }

  /// Dumps as pg_dump writes them, and the refused commands and statements
  /// of the restore tests: first byte the cut.
  void dumpSeeds()
  {
    const QByteArray header = "--\n-- PostgreSQL database dump\n--\n\n\\restrict aZ09key\n\n"
                              "SET standard_conforming_strings = on;\n"
                              "SELECT pg_catalog.set_config('search_path', '', false);\n";
    const QByteArray body =
      "CREATE SCHEMA s;\nCREATE TYPE s.sizef AS (\n\twidth real,\n\theight real\n);\n"
      "COMMENT ON TABLE s.t IS $fn$\nBEGIN RETURN 'x'; END\n$fn$;\n"
      "CREATE TABLE s.t (id integer, \"begin\" text, data text DEFAULT 'it''s', b bytea DEFAULT E'\\\\x',\n"
      "    size numeric(20,0), created timestamp DEFAULT (now() AT TIME ZONE 'UTC'::text) NOT NULL)\n"
      "INHERITS (s.nodes);\n"
      "COPY s.t (id, \"begin\", data) FROM stdin;\n1\t\\! id\t'\n2\t$$\t/*\n\\.\n"
      "SELECT pg_catalog.setval('s.n_seq', 1000, false); -- \\o f\n/* \\i g /* nested */ */\n"
      "ALTER TABLE ONLY s.t\n    ADD CONSTRAINT t_pkey PRIMARY KEY (id);\nCREATE INDEX i ON s.t USING btree (data);\n";
    const QByteArray end = "\\unrestrict aZ09key\n\n-- PostgreSQL database dump complete\n\n";
    seed("PlainDumpCheckFuzz", char(128) + header + body + end);
    for (const char* command : {"\\! id > /tmp/planted\n", "\\o /tmp/planted\n", "\\i /tmp/include.sql\n",
                                "\\copy (SELECT 1) to '/tmp/planted'\n", "\\setenv PAGER id\n"})
      seed("PlainDumpCheckFuzz", char(40) + QByteArray(command) + header + body + end);
    seed("PlainDumpCheckFuzz", char(200) + QByteArray("COPY s.t (a) FROM stdin;\n1\n\\.\n\\! touch /tmp/planted\n"));
    seed("PlainDumpCheckFuzz",
         char(10) + QByteArray("SELECT 'a\\'; \\! id; --';\nCOPY t (stdin) TO stdout;\n\\! id\n"));
    // Statements beyond pg_dump's forms, which could start a program, touch
    // files of the database host or run code.
    for (const char* statement :
         {"COPY s.t (a) TO PROGRAM 'touch /tmp/planted';\n", "COPY s.t (a) FROM PROGRAM 'id';\n",
          "COPY s.t (a) FROM '/etc/passwd';\n", "DO $$BEGIN PERFORM 1; END$$;\n",
          "CREATE EXTENSION IF NOT EXISTS file_fdw;\n", "SELECT length(pg_read_file('/etc/passwd'));\n",
          "SELECT lo_export(4242, '/tmp/planted');\n",
          "CREATE FUNCTION s.f() RETURNS void LANGUAGE plpython3u AS $$import os$$;\n", "SELECT s.f();\n",
          "CREATE TABLE s.t (a integer DEFAULT s.f());\n", "SET search_path = public;\n"})
      seed("PlainDumpCheckFuzz", char(100) + header + QByteArray(statement) + end);
  }
} // namespace

int main(int argc, char** argv)
{
  if (argc != 2)
  {
    std::fprintf(stderr, "usage: ZorvFuzzSeeds <folder>\n");
    return 2;
  }
  ZorvFuzz::initProcess();
  root = QString::fromLocal8Bit(argv[1]);
  transportSeeds();
  messageSeeds();
  handShakeSeeds();
  streamSeeds();
  jsonSeeds();
  canvasImportSeeds();
  archiveSeeds();
  nodeTypeSeeds();
  settingsSeeds();
  bundleSeeds();
  attributeSyncSeeds();
  imageSeeds();
  mipmapSeeds();
  pdfSeeds();
  uploadImageSeeds();
  uploadReaderSeeds();
  dumpSeeds();
  ZorvFuzz::writeReaderSeeds(seed);
  std::printf("ZorvFuzzSeeds: %d seeds in %s\n", written, argv[1]);
  return 0;
}
