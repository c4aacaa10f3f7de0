// FuzzSeeds.cpp - writes the seed corpus of every fuzz target into
// <folder>/<target>/, each seed named by its content: here the engine
// protocol's (the handshake and flush bundles of the raw protocol client,
// written from the wire forms; every engine message as its writer writes it;
// transport frames from their documented layout; the node-sync, video and
// document streams and the video decoder's packets), and through the same
// writer the stored forms' (StoredFormSeeds.cpp), the attribute-sync targets'
// (AttributeSyncSeeds.cpp), the image and upload targets' (UploadSeeds.cpp)
// and the other readers' (ReaderSeeds.cpp).
//   ZorvFuzzSeeds <folder>
#include "EngineFuzzSupport.hpp"
#include "FuzzSupport.hpp"
#include "ReaderSeeds.hpp"
#include "SeedFamilies.hpp"

#include "support/RawEngineClient.hpp"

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

#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

using namespace Tandel;

namespace ZorvFuzz
{
  // The path is relative to the source tree. A file that cannot be opened ends the whole run with
  // status 1, so a missing source shows as a failed run and not as a smaller corpus.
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
      // The separator goes in only once something precedes it, so a single part comes out
      // unchanged. An empty part between two others still counts: {a, "", b} gives a, two
      // separators in a row, then b.
      if (!out.isEmpty())
        out += SEPARATOR;
      out += part;
    }
    return out;
  }
} // namespace ZorvFuzz

namespace
{
  using ZorvFuzz::joined;

  QString root;
  // Counts calls of seed, so the same bytes written twice for one target count twice though they
  // leave one file.
  int written = 0;

  /// One seed, named by its content so that reruns write the same files.
  void seed(const char* target, const QByteArray& bytes)
  {
    const QString dir = root + QLatin1Char('/') + QLatin1String(target);
    QDir().mkpath(dir);
    // Equal bytes give the same 40 hex digits, so a repeated seed overwrites its own file. A seed
    // whose content changes gets a new name, and the file of an earlier run stays beside it.
    const QString name = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
    if (!ZorvFuzz::writeFile(dir + QLatin1Char('/') + name, bytes))
    {
      std::fprintf(stderr, "ZorvFuzzSeeds: cannot write into %s\n", qPrintable(dir));
      std::exit(1);
    }
    ++written;
  }

  // Transport frames: four little-endian u16 words, then the payload.
  QByteArray frame(unsigned type, unsigned sequence, unsigned end, const QByteArray& payload)
  {
    QByteArray out;
    // Low byte first: frame(3, 0, 1, "abc") starts 03 00 00 00 01 00 03 00, and the three letters
    // follow. Only 16 bits of each value are kept, so a payload must stay below 65536 bytes for
    // its length word to be true.
    for (unsigned v : {type, sequence, end, unsigned(payload.size())})
    {
      out.append(char(v & 0xff));
      out.append(char((v >> 8) & 0xff));
    }
    return out + payload;
  }

  void transportSeeds()
  {
    // The zero byte is appended by hand because a QByteArray built from a literal leaves out the
    // literal's terminator.
    const QByteArray offer = QByteArray("brisko-protocol-offer:1.0.0") + '\0';
    const QByteArray select = QByteArray("brisko-select-protocol:1.0.0:1.0.0") + '\0';
    // The second and third frames carry one text in two pieces, sequence 0 with end 0 and then
    // sequence 1 with end 1. The other frames stand alone with end 1, one of them with an empty
    // payload.
    const QByteArray frames = frame(3, 0, 1, "abc") + frame(0, 0, 0, "first part ") + frame(0, 1, 1, "second part") +
                              frame(61000, 0, 1, QByteArray::fromHex("0300000000000100")) +
                              frame(61001, 7, 1, QByteArray()) + frame(61002, 7, 1, QByteArray(8, '\x01')) +
                              frame(15, 0, 1, QByteArray(100, 'x')) + frame(61003, 0, 1, "r");
    // The mode is the first byte of the seed. Modes 0, 2 and 18 go with the offer text; setting
    // the low bit gives 1, 3 and 19, which go with the select text.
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
    // A fresh bundle for each message keeps its packet to that one message. The table is an
    // ordered map, so the types come out ascending, which also fixes the order of the joined
    // bundles in streamSeeds.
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
        // A default object that its writer refuses is left out, together with whatever it had
        // already put into the bundle, so the list can be shorter than the table.
        continue;
      }
      out << qMakePair(type, bundle.packet());
    }
    return out;
  }

  void messageSeeds()
  {
    // The leading byte is the target's index into its version list: 0 reads as 3.2.0 and 3 as
    // 3.0.0. The bodies are written for 3.2.0 both times, so the second seed gives the older
    // reader the newer form.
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

  // Puts the messages into one bundle in the order given. Unlike defaultMessages it catches no
  // refusal of a writer, so the messages passed in must be filled in far enough to be written.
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
    // The ids tie the messages together: node 1000 is introduced before attribute 2000, which
    // names it, and the change names only attribute 2000, so it has to come after both. Begin and
    // end carry the same transaction id.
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
    // One encoder makes all the packets, because an inter frame is coded against pictures encoded
    // before it.
    VideoEncoder encoder(64, 48, gopSize);
    QList<QByteArray> packets;
    for (int n = 0; n < count; ++n)
    {
      auto image = std::make_shared<Torvik::VideoImage>();
      image->allocateMemory(Torvik::FORMAT_YUV_420P, 64, 48);
      // In the 4:2:0 layout plane 0 has 48 rows of 64 bytes and the other two have 24 rows of 32.
      // Plane 0 rises by one per row and two per picture, so row 5 of picture 2 holds 16 + 4 + 5 =
      // 25 and successive pictures differ. The colour planes stay at the neutral 128.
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
    // Each packet is also a seed alone, so the decoder meets inter frames without the key frame
    // they build on.
    for (const QByteArray& packet : packets)
      seed("VideoPacketFuzz", packet);
    // Here the inter frames follow their key frame, with a zero-length packet between the last
    // two.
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
    // The same messages with one bundle each, so that events run between them; the request comes
    // once before the packet and once after it.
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
      // Types below 400 feed node sync and 400 to 499 the document stream; types from 500 up are
      // seeded for neither. Each packet starts with its type number, so appending packets gives
      // one longer bundle.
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
  // The other families get seed as a callback, so their files follow the same naming, land under
  // the same root and count in the total printed below.
  ZorvFuzz::writeStoredFormSeeds(seed);
  ZorvFuzz::writeAttributeSyncSeeds(seed);
  ZorvFuzz::writeUploadSeeds(seed);
  ZorvFuzz::writeReaderSeeds(seed);
  std::printf("ZorvFuzzSeeds: %d seeds in %s\n", written, argv[1]);
  return 0;
}
