// NodeSyncCodecsTest.cpp - the exact bytes of the attribute, vector and stream
// messages of the node-sync stream, their limits, and reads of cut and
// hostile bodies.
//
// Every expected byte string below is written out by hand from the wire
// layout (little-endian words, length-prefixed strings and binaries padded to
// 4 bytes); none is produced by the code under test.
#include <Tandel/messages/EngineMessagesAttribute.hpp>
#include <Tandel/messages/EngineMessagesDocumentStream.hpp>
#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/messages/EngineMessagesVector.hpp>
#include <Tandel/messages/MessageObject.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QByteArray>

#include "support/CodecTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Tandel;

namespace
{
  using CodecTest::expectThrow;
  using CodecTest::golden;
  using CodecTest::GoldenRow;
  using CodecTest::hex;
  using CodecTest::spaced;

  // These texts are the messages the tests expect in thrown exceptions, so rewording one in the
  // library means changing it here too. Running out of bytes is expected as std::out_of_range; the
  // other texts come with std::invalid_argument.
  const char* const NODE_SYNC_CODECS_PAST_END = "BundleReader::read # tried to read past the end";
  const char* const NAME_TOO_LONG = "BundleReaderCore::readString # too many characters";
  const char* const NAME_ZERO_BYTE = "BundleReaderCore::readString # size mismatch";
  const char* const VALUE_TOO_LONG = "BundleReaderCore::readBinary # too many characters";
  const char* const NODE_SYNC_CODECS_WRITE_TOO_LONG = "Too long text field";
  // The three limit texts from here on name a read function, yet the tests also expect them from
  // write(): both directions refuse the same count with the same words.
  const char* const INTRODUCE_TOO_BIG = "MessageAttributeVectorIntroduceFull::read # too big vector";
  const char* const CHANGE_TOO_BIG = "MessageAttributeVectorChanged::read # vector is too large";
  const char* const QUERY_TOO_MANY = "MessageNodeRepeatHostQuery::read # Too many elements";

  /// Every protocol version this build speaks, and 0 (not yet negotiated):
  /// none of these messages changes its layout between them.
  const uint32_t versions[] = {0, ProtocolVersion_3_0_0, ProtocolVersion_3_1_0, ProtocolVersion_3_1_1,
                               ProtocolVersion_3_2_0};

  // Returns the whole packet, type word included, because write() puts the type first. readBody()
  // is not its inverse: it expects the bytes after that word.
  QByteArray nodeSyncCodecsWriteMessage(const MessageObject& message, uint32_t version)
  {
    // The writer fills this bundle, so the packet is taken from the bundle once write() has
    // returned. A new bundle per call keeps the bytes of one message apart from those of the next.
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, nullptr, version);
    message.write(writer);
    return bundle.packet();
  }

  /// Reads a message of type `M` from `body` (the bytes after the type).
  template <typename M>
  void readBody(M& message, const QByteArray& body, uint32_t version = ProtocolVersion_3_2_0)
  {
    // The reader starts at offset zero of this bundle. A body that still carried its type word
    // would have that word taken as the first field.
    const Wendrel::BundleCore bundle(body);
    MessageReader reader(bundle, nullptr, version);
    message.read(reader);
  }

  /// The four node introductions share one class; the type comes with it.
  GoldenRow goldenIntroduce(std::string name, MessageType type, const char* bytes)
  {
    // Both lambdas capture the type by value, since the row ends up in a static table and is used
    // long after this call has returned.
    return GoldenRow{std::move(name), type,
                     [type] {
                       // The guid "g1" becomes 02000000 67310000: length 2, two characters, two
                       // padding bytes. The first word of the expected bytes is the type, which is
                       // all that differs between the four introductions.
                       auto m = std::make_unique<MessageNodeIntroduce>(type);
                       m->guid = "g1";
                       m->nodeId = 1;
                       // Two different non-zero bytes make the byte order visible: 0x0a0b is
                       // written as 0b0a0000.
                       m->parentId = 0x0a0b;
                       m->typeName = "t";
                       m->name = "node";
                       return std::unique_ptr<MessageObject>(std::move(m));
                     },
                     [type] { return std::unique_ptr<MessageObject>(std::make_unique<MessageNodeIntroduce>(type)); },
                     hex(bytes)};
  }

  // Rows carry two factories instead of a finished message: make() gives one with its fields set,
  // blank() one for reading into. Tests therefore share the table without sharing message state.
  // The bytes of every row begin with the type word, and strings that are empty take just their
  // zero length word, as the second guid of the repeat-host query shows.
  const std::vector<GoldenRow>& nodeSyncCodecsGoldenRows()
  {
    // Built on the first call and kept, so the reference handed out stays valid for all tests.
    static const std::vector<GoldenRow> rows = {
      goldenIntroduce("node-introduce-root", MESSAGE_NODE_INTRODUCE_ROOT,
                      "14000000 02000000 67310000 01000000 0b0a0000 01000000 74000000 04000000 6e6f6465"),
      goldenIntroduce("node-introduce-client-transient", MESSAGE_NODE_INTRODUCE_CLIENT_TRANSIENT_NODE,
                      "15000000 02000000 67310000 01000000 0b0a0000 01000000 74000000 04000000 6e6f6465"),
      goldenIntroduce("node-introduce-document-transient-root", MESSAGE_NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT,
                      "16000000 02000000 67310000 01000000 0b0a0000 01000000 74000000 04000000 6e6f6465"),
      goldenIntroduce("node-introduce", MESSAGE_NODE_INTRODUCE,
                      "17000000 02000000 67310000 01000000 0b0a0000 01000000 74000000 04000000 6e6f6465"),
      golden<MessageNodeIntroduce>(
        "node-introduce-empty", MESSAGE_NODE_INTRODUCE, [](MessageNodeIntroduce&) {},
        "17000000 00000000 00000000 00000000 00000000 00000000"),
      // The new parent comes first.
      golden<MessageNodeHostChange>(
        "node-host-change", MESSAGE_NODE_HOST_CHANGE,
        [](MessageNodeHostChange& m) {
          // The parent and the node get different values, so writing them in the wrong order
          // changes the bytes.
          m.newParentId = 3;
          m.nodeId = 4;
        },
        "18000000 03000000 04000000"),
      golden<MessageNodeDelete>(
        "node-delete", MESSAGE_NODE_DELETE, [](MessageNodeDelete& m) { m.id = 0x01020304; }, "19000000 04030201"),
      golden<MessageNodeDeleteByGuid>(
        "node-delete-by-guid", MESSAGE_NODE_DELETE_BY_GUID,
        [](MessageNodeDeleteByGuid& m) {
          m.guid = "g1";
          // The flag takes a full word on the wire, 01000000, not a single byte.
          m.hidden = 1;
        },
        "1a000000 02000000 67310000 01000000"),
      golden<MessageNodeRepeatHostQuery>(
        "node-repeat-host-query", MESSAGE_NODE_REPEAT_HOST_QUERY,
        [](MessageNodeRepeatHostQuery& m) { m.guids = {"a", ""}; }, "1b000000 02000000 01000000 61000000 00000000"),
      golden<MessageNodeRepeatHostReply>(
        "node-repeat-host-reply", MESSAGE_NODE_REPEAT_HOST_REPLY,
        [](MessageNodeRepeatHostReply& m) { m.hosts = {{"", "b"}, {"p", "c"}}; },
        "1c000000 02000000 00000000 01000000 62000000 01000000 70000000"
        "01000000 63000000"),
      // A value is a binary: zero bytes inside it are kept.
      golden<MessageAttributeSimpleIntroduce>(
        "simple-introduce", MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE,
        [](MessageAttributeSimpleIntroduce& m) {
          m.attributeId = 0x11;
          m.nodeId = 0x22;
          // 35 is 0x23, so the word reads 23000000.
          m.typeId = 35;
          m.name = "x-y";
          // The explicit length is needed: built from the bare literal, the value would end at its
          // zero byte and hold one byte instead of three. On the wire it is length 3, the three
          // bytes and one byte of padding.
          m.value = QByteArray("\x01\x00\x02", 3);
        },
        "64000000 11000000 22000000 23000000 03000000 782d7900 03000000 01000200"),
      golden<MessageAttributeSimpleIntroduce>(
        "simple-introduce-empty", MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE, [](MessageAttributeSimpleIntroduce&) {},
        "64000000 00000000 00000000 00000000 00000000 00000000"),
      golden<MessageAttributeIntroduceOnlyId>(
        "introduce-only-id", MESSAGE_ATTRIBUTE_INTRODUCE_ONLY_ID,
        [](MessageAttributeIntroduceOnlyId& m) {
          m.attributeId = 1;
          m.nodeId = 2;
          // Only the top byte is set, so it must come out last, as 00000001. Unlike the simple
          // introduction, this message ends after the name and carries no value.
          m.typeId = 0x01000000;
          m.name = "name";
        },
        "65000000 01000000 02000000 00000001 04000000 6e616d65"),
      golden<MessageAttributeSimpleChange>(
        "simple-change", MESSAGE_ATTRIBUTE_SIMPLE_CHANGE,
        [](MessageAttributeSimpleChange& m) {
          // An id with its top bit set must pass unchanged as an unsigned word: 0xa0b0c0d0 becomes
          // d0c0b0a0.
          m.attributeId = 0xa0b0c0d0;
          // Five characters need three bytes of padding, while the length word still says 5.
          m.value = "hello";
        },
        "67000000 d0c0b0a0 05000000 68656c6c 6f000000"),
      golden<MessageAttributeSimpleChange>(
        "simple-change-empty", MESSAGE_ATTRIBUTE_SIMPLE_CHANGE,
        [](MessageAttributeSimpleChange& m) { m.attributeId = 7; }, "67000000 07000000 00000000"),
      golden<MessageAttributeLock>(
        "lock", MESSAGE_ATTRIBUTE_LOCK,
        [](MessageAttributeLock& m) {
          m.attributeId = 3;
          m.lockHolder = 9;
        },
        "68000000 03000000 09000000"),
      golden<MessageAttributeUnlock>(
        "unlock", MESSAGE_ATTRIBUTE_UNLOCK, [](MessageAttributeUnlock& m) { m.attributeId = 0xffffffff; },
        "69000000 ffffffff"),
      // The node id comes first here.
      golden<MessageAttributeVectorIntroduceFull>(
        "vector-introduce-full", MESSAGE_ATTRIBUTE_VECTOR_INTRODUCE_FULL,
        [](MessageAttributeVectorIntroduceFull& m) {
          // The simple introduction puts the attribute id before the node id; here it is the other
          // way round. The values 2 and 5 tell the two orders apart.
          m.nodeId = 2;
          m.attributeId = 5;
          m.typeId = 0x01000009;
          m.name = "pts";
          // The element count and the byte length are separate words. Two elements of four bytes
          // each give 02000000 for the count and then 08000000 for the length.
          m.count = 2;
          m.values = hex("01000000 02000000");
        },
        "6a000000 02000000 05000000 09000001 03000000 70747300 02000000"
        "08000000 01000000 02000000"),
      golden<MessageAttributeVectorIntroduceFull>(
        "vector-introduce-full-empty", MESSAGE_ATTRIBUTE_VECTOR_INTRODUCE_FULL,
        [](MessageAttributeVectorIntroduceFull&) {}, "6a000000 00000000 00000000 00000000 00000000 00000000 00000000"),
      golden<MessageAttributeVectorElementInsert>(
        "vector-element-insert", MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_INSERT,
        [](MessageAttributeVectorElementInsert& m) {
          m.attributeId = 5;
          m.index = 1;
          // Four bytes already fill a word, so no padding follows the value.
          m.value = hex("2a000000");
        },
        "6c000000 05000000 01000000 04000000 2a000000"),
      golden<MessageAttributeVectorElementChanged>(
        "vector-element-change", MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_CHANGED,
        [](MessageAttributeVectorElementChanged& m) {
          m.attributeId = 5;
          m.index = 0x01020304;
          m.value = "ab";
        },
        "6d000000 05000000 04030201 02000000 61620000"),
      golden<MessageAttributeVectorChanged>(
        "vector-change", MESSAGE_ATTRIBUTE_VECTOR_CHANGE,
        [](MessageAttributeVectorChanged& m) {
          m.attributeId = 5;
          // The count is 3 and so is the byte length, because each element is one byte here. The
          // padding byte after the values is counted in neither.
          m.count = 3;
          m.values = hex("010203");
        },
        "6e000000 05000000 03000000 03000000 01020300"),
      golden<MessageAttributeVectorChanged>(
        "vector-change-empty", MESSAGE_ATTRIBUTE_VECTOR_CHANGE,
        [](MessageAttributeVectorChanged& m) { m.attributeId = 5; }, "6e000000 05000000 00000000 00000000"),
      golden<MessageAttributeVectorElementErased>(
        "vector-element-erase", MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_ERASED,
        [](MessageAttributeVectorElementErased& m) {
          m.attributeId = 5;
          // An index close to the top of the 32-bit range must survive as unsigned: 0xfffffffe is
          // written as feffffff.
          m.index = 0xfffffffe;
        },
        "6f000000 05000000 feffffff"),
      golden<MessageDocumentConnectionActive>(
        "document-connection-active", MESSAGE_DOCUMENT_CONNECTION_ACTIVE,
        [](MessageDocumentConnectionActive& m) { m.wireId = 10; }, "dc000000 0a000000"),
      golden<MessageDocumentBegin>(
        "document-begin", MESSAGE_DOCUMENT_BEGIN, [](MessageDocumentBegin&) {}, "dd000000"),
      golden<MessageDocumentEnd>(
        "document-end", MESSAGE_DOCUMENT_END, [](MessageDocumentEnd&) {}, "de000000"),
    };
    return rows;
  }
} // namespace

// Each message is written as its exact bytes in every protocol version, and
// those bytes read back into a message that writes them again, consuming the
// whole bundle.
TEST(NodeSyncCodecsTest, GoldenBytesBothWaysInEveryVersion)
{
  for (const GoldenRow& row : nodeSyncCodecsGoldenRows())
  {
    for (const uint32_t version : versions)
    {
      SCOPED_TRACE(row.name + " at " + std::to_string(version));
      EXPECT_EQ(spaced(nodeSyncCodecsWriteMessage(*row.make(), version)), spaced(row.bytes));

      const Wendrel::BundleCore bundle(row.bytes);
      MessageReader reader(bundle, nullptr, version);
      // Reading the type moves the reader on to the body, where message->read() has to start.
      // Without this step the type word would be taken as the first field.
      EXPECT_EQ(reader.readMessageType(), row.type);
      // A blank message, not the filled one from make(), so that a field the reader forgets cannot
      // look right by already holding the expected value.
      auto message = row.blank();
      message->read(reader);
      // The padding of the last field counts as consumed. For "simple-change" the position must be
      // 20, not the 17 at which the text "hello" ends.
      EXPECT_EQ(reader.pos(), uint32_t(row.bytes.size()));
      // The writer has just been held to the same bytes, so a difference here points to the
      // reader. Writing again checks the fields without naming each one for each type.
      EXPECT_EQ(spaced(nodeSyncCodecsWriteMessage(*message, version)), spaced(row.bytes));
    }
  }
}

// Several messages in one bundle are read one after the other, each at its
// own offset.
TEST(NodeSyncCodecsTest, OneBundleOfAllMessages)
{
  QByteArray all;
  for (const GoldenRow& row : nodeSyncCodecsGoldenRows())
    all += row.bytes;
  const Wendrel::BundleCore bundle(all);
  MessageReader reader(bundle, nullptr, ProtocolVersion_3_2_0);
  QByteArray rewritten;
  for (const GoldenRow& row : nodeSyncCodecsGoldenRows())
  {
    SCOPED_TRACE(row.name);
    // An assert rather than an expect: after a wrong type the reader no longer stands at the start
    // of a message, and every later failure would only be noise.
    ASSERT_EQ(reader.readMessageType(), row.type);
    auto message = row.blank();
    message->read(reader);
    // Each message is written to its own bundle and appended, so the sum can be compared with the
    // joined rows.
    rewritten += nodeSyncCodecsWriteMessage(*message, ProtocolVersion_3_2_0);
  }
  EXPECT_TRUE(reader.atEnd());
  EXPECT_EQ(spaced(rewritten), spaced(all));
}

// A body cut at any byte fails with the past-the-end error; the only cuts that
// read are those that drop nothing but the last field's padding, and they give
// the whole message.
TEST(NodeSyncCodecsTest, CutBodiesFailCleanlyAtEveryByte)
{
  for (const GoldenRow& row : nodeSyncCodecsGoldenRows())
  {
    // Drops the type word, because message->read() is called here without readMessageType().
    const QByteArray body = row.bytes.mid(4);
    // The full length is left out, since only cuts are tried. Messages without a body, such as the
    // document begin and end, give an empty body and run no round at all.
    for (int length = 0; length < body.size(); ++length)
    {
      SCOPED_TRACE(row.name + " cut to " + std::to_string(length));
      const QByteArray cut = body.left(length);
      const Wendrel::BundleCore bundle(cut);
      MessageReader reader(bundle, nullptr, ProtocolVersion_3_2_0);
      auto message = row.blank();
      try
      {
        message->read(reader);
        // Padding is at most three bytes, so a cut that reads may lack no more than that. The body
        // of "simple-change" has 16 bytes: cut to 13, 14 or 15 it still holds all of "hello",
        // while at 12 the "o" is gone and the read must throw.
        EXPECT_LE(body.size() - length, 3);
        // The writer adds the missing padding again, so a message read from such a cut must give
        // the complete row, not the cut one.
        EXPECT_EQ(spaced(nodeSyncCodecsWriteMessage(*message, ProtocolVersion_3_2_0)), spaced(row.bytes));
      }
      catch (const std::out_of_range& error)
      {
        // This handler has to stand before the one for std::exception, its base class, which would
        // otherwise catch the error and report it as the wrong kind.
        EXPECT_STREQ(error.what(), NODE_SYNC_CODECS_PAST_END);
      }
      catch (const std::exception& error)
      {
        // A cut length word must not be taken for a value that breaks a limit, so
        // std::invalid_argument counts as a failure here. The loop goes on with the next cut.
        ADD_FAILURE() << "wrong exception: " << error.what();
      }
    }
  }
}

namespace
{
  // One body and the outcome expected of it: a refusal with a given text, running past the end, or
  // a successful read.
  struct NodeSyncCodecsHostileRow
  {
    const char* name;
    // Hides the message type, so that rows for different messages fit into one table.
    std::function<void(const QByteArray&)> read;
    // Hex text of the body alone, without a type word.
    const char* body;
    /// Empty: the body must read.
    const char* invalidArgument;
    // Only looked at when no refusal text is given. With neither set, the row expects the read to
    // succeed.
    bool pastEnd = false;
  };
} // namespace

// Lengths and counts from a peer are checked against their limits before
// anything is allocated, and a length beyond the bytes present fails without
// allocating it.
TEST(NodeSyncCodecsTest, HostileLengthsAndCounts)
{
  // This reader and those below make a new message for each call, so no row sees what an earlier
  // one left behind.
  const auto introduce = [](const QByteArray& body) {
    MessageAttributeSimpleIntroduce m;
    readBody(m, body);
  };
  const auto change = [](const QByteArray& body) {
    MessageAttributeSimpleChange m;
    readBody(m, body);
  };
  const auto onlyId = [](const QByteArray& body) {
    MessageAttributeIntroduceOnlyId m;
    readBody(m, body);
  };
  const auto vectorIntroduce = [](const QByteArray& body) {
    MessageAttributeVectorIntroduceFull m;
    readBody(m, body);
  };
  const auto vectorChange = [](const QByteArray& body) {
    MessageAttributeVectorChanged m;
    readBody(m, body);
  };
  const auto elementInsert = [](const QByteArray& body) {
    MessageAttributeVectorElementInsert m;
    readBody(m, body);
  };
  const auto elementChange = [](const QByteArray& body) {
    MessageAttributeVectorElementChanged m;
    readBody(m, body);
  };
  const auto nodeIntroduce = [](const QByteArray& body) {
    MessageNodeIntroduce m;
    readBody(m, body);
  };
  const auto query = [](const QByteArray& body) {
    MessageNodeRepeatHostQuery m;
    readBody(m, body);
  };
  const auto reply = [](const QByteArray& body) {
    MessageNodeRepeatHostReply m;
    readBody(m, body);
  };
  // Many of the refused bodies stop right after the offending length or count. A reader that
  // looked for the bytes before checking the limit would give the past-the-end error and fail the
  // row. In the last row the value length 0x00ffffff is 16,777,215, below the limit of
  // 100,000,000, so there the missing bytes are the expected error. The rows with a count at the
  // limit and no values show that the count is not compared with the value length.
  const NodeSyncCodecsHostileRow rows[] = {
    // A 101-byte guid (0x65), a 101-byte type name, a 129-byte node name.
    {"node-guid-101", nodeIntroduce, "65000000", NAME_TOO_LONG},
    {"node-type-101", nodeIntroduce, "01000000 67000000 01000000 00000000 65000000", NAME_TOO_LONG},
    {"node-name-129", nodeIntroduce, "01000000 67000000 01000000 00000000 01000000 74000000 81000000", NAME_TOO_LONG},
    {"query-1001", query, "e9030000", QUERY_TOO_MANY},
    {"query-all-bits", query, "ffffffff", QUERY_TOO_MANY},
    // 1000 announced, one present: past the end after the first.
    {"query-1000-absent", query, "e8030000 00000000", nullptr, true},
    // A reply count has no bound of its own; the bytes do.
    {"reply-all-bits-absent", reply, "ffffffff 00000000 00000000", nullptr, true},
    // 129-byte name (0x81), refused at its length word.
    {"introduce-name-129", introduce, "01000000 02000000 23000000 81000000", NAME_TOO_LONG},
    {"only-id-name-129", onlyId, "01000000 02000000 23000000 81000000", NAME_TOO_LONG},
    {"introduce-name-zero-byte", introduce, "01000000 02000000 23000000 03000000 61006200 00000000", NAME_ZERO_BYTE},
    // 100,000,001 bytes announced (0x05f5e101): refused by the limit.
    {"introduce-value-over-limit", introduce, "01000000 02000000 23000000 01000000 61000000 01e1f505", VALUE_TOO_LONG},
    {"change-value-all-bits", change, "01000000 ffffffff", VALUE_TOO_LONG},
    // Exactly at the limit (0x05f5e100) but absent: past the end, nothing allocated.
    {"change-value-at-limit-absent", change, "01000000 00e1f505 61626364", nullptr, true},
    {"element-insert-over-limit", elementInsert, "01000000 00000000 01e1f505", VALUE_TOO_LONG},
    {"element-change-over-limit", elementChange, "01000000 00000000 01e1f505", VALUE_TOO_LONG},
    // 10,000,001 elements (0x00989681) are refused, 10,000,000 (0x00989680) read.
    {"vector-introduce-count-over", vectorIntroduce, "01000000 02000000 09000001 01000000 61000000 81969800",
     INTRODUCE_TOO_BIG},
    {"vector-introduce-count-at-limit", vectorIntroduce,
     "01000000 02000000 09000001 01000000 61000000 80969800 00000000", nullptr},
    {"vector-change-count-over", vectorChange, "01000000 81969800 00000000", CHANGE_TOO_BIG},
    {"vector-change-count-all-bits", vectorChange, "01000000 ffffffff 00000000", CHANGE_TOO_BIG},
    {"vector-change-count-at-limit", vectorChange, "01000000 80969800 00000000", nullptr},
    {"vector-change-values-over", vectorChange, "01000000 02000000 01e1f505", VALUE_TOO_LONG},
    {"vector-introduce-values-absent", vectorIntroduce,
     "01000000 02000000 09000001 01000000 61000000 02000000 ffffff00", nullptr, true},
  };
  for (const NodeSyncCodecsHostileRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    const QByteArray body = hex(row.body);
    // The refusal text decides first, then the past-the-end flag. Exception type and text are both
    // given, so a body refused by a different check does not pass.
    if (row.invalidArgument)
      expectThrow<std::invalid_argument>([&] { row.read(body); }, row.invalidArgument);
    else if (row.pastEnd)
      expectThrow<std::out_of_range>([&] { row.read(body); }, NODE_SYNC_CODECS_PAST_END);
    else
      EXPECT_NO_THROW(row.read(body));
  }
}

// The decoded fields, including a name of exactly the limit and the count
// that the vector reader keeps as received.
TEST(NodeSyncCodecsTest, ReadFieldValues)
{
  const QByteArray name128(128, 'n');
  // Attribute id 9, node id 8, type id 7, then the name length 0x80, which is 128. That is a
  // multiple of 4, so the value follows the name without padding: length 2, bytes 00 and ff, two
  // bytes of padding.
  QByteArray body = hex("09000000 08000000 07000000 80000000") + name128 + hex("02000000 00ff0000");
  MessageAttributeSimpleIntroduce introduce;
  readBody(introduce, body);
  EXPECT_EQ(introduce.attributeId, 9u);
  EXPECT_EQ(introduce.nodeId, 8u);
  EXPECT_EQ(introduce.typeId, 7u);
  EXPECT_EQ(introduce.name, name128);
  // The length must be given, because the first byte is zero and the literal alone would make an
  // empty array.
  EXPECT_EQ(introduce.value, QByteArray("\x00\xff", 2));

  MessageAttributeVectorIntroduceFull vector;
  readBody(vector, hex("01000000 02000000 09000001 01000000 61000000 80969800 00000000"));
  EXPECT_EQ(vector.nodeId, 1u);
  EXPECT_EQ(vector.attributeId, 2u);
  // The count arrives as sent although no values came with it, so code that uses it must not take
  // it for the size of the values.
  EXPECT_EQ(vector.count, 10'000'000u);
  EXPECT_TRUE(vector.values.isEmpty());

  // A read replaces what the message held before.
  MessageAttributeSimpleChange change;
  // Set beforehand so that an empty value on the wire has something to replace.
  change.value = "old";
  readBody(change, hex("05000000 00000000"));
  EXPECT_EQ(change.attributeId, 5u);
  EXPECT_TRUE(change.value.isEmpty());
}

// A writer refuses what the peer's reader would refuse, so that a bundle the
// server sends never makes a client drop its connection.
TEST(NodeSyncCodecsTest, WriterBounds)
{
  MessageAttributeSimpleIntroduce introduce;
  introduce.name = QByteArray(129, 'n');
  expectThrow<std::invalid_argument>([&] { nodeSyncCodecsWriteMessage(introduce, ProtocolVersion_3_2_0); },
                                     NODE_SYNC_CODECS_WRITE_TOO_LONG);
  // Same message, one character less: this shows that the length alone caused the refusal above.
  introduce.name = QByteArray(128, 'n');
  EXPECT_NO_THROW(nodeSyncCodecsWriteMessage(introduce, ProtocolVersion_3_2_0));
  // The explicit length keeps the zero byte inside the name. The reader refuses such a name as a
  // size mismatch, so the writer must not let it out.
  introduce.name = QByteArray("a\0b", 3);
  EXPECT_THROW(nodeSyncCodecsWriteMessage(introduce, ProtocolVersion_3_2_0), std::invalid_argument);

  MessageAttributeIntroduceOnlyId onlyId;
  onlyId.name = QByteArray(129, 'n');
  expectThrow<std::invalid_argument>([&] { nodeSyncCodecsWriteMessage(onlyId, ProtocolVersion_3_2_0); },
                                     NODE_SYNC_CODECS_WRITE_TOO_LONG);

  // A refused vector message leaves the bundle as it was.
  Wendrel::BundleCore bundle;
  // The refused writes below share this writer and bundle, so anything one of them left behind
  // would still be there at the check for an empty packet.
  MessageWriter writer(bundle, nullptr, ProtocolVersion_3_2_0);
  MessageAttributeVectorIntroduceFull vector;
  vector.count = 10'000'001;
  expectThrow<std::invalid_argument>([&] { vector.write(writer); }, INTRODUCE_TOO_BIG);
  // Back within its limit, otherwise the count could be refused first and the long name would
  // never be reached.
  vector.count = 0;
  vector.name = QByteArray(129, 'n');
  expectThrow<std::invalid_argument>([&] { vector.write(writer); }, NODE_SYNC_CODECS_WRITE_TOO_LONG);
  MessageAttributeVectorChanged vectorChange;
  vectorChange.count = 10'000'001;
  expectThrow<std::invalid_argument>([&] { vectorChange.write(writer); }, CHANGE_TOO_BIG);
  // Not even a type word may have been written, which means that the limits are checked before the
  // first field goes out.
  EXPECT_TRUE(bundle.packet().isEmpty());

  // The count at its limit is accepted without any values. This write does fill the bundle, so it
  // has to come after the check for an empty packet.
  vectorChange.count = 10'000'000;
  EXPECT_NO_THROW(vectorChange.write(writer));
}

// A repeat-host query of 1000 guids is read, one of 1001 is refused, also
// when written; an introduce is made only with one of its four types.
TEST(NodeSyncCodecsTest, RepeatHostQueryBoundAndIntroduceTypes)
{
  MessageNodeRepeatHostQuery query;
  // 0x03e8 is 1000, and each empty guid is just a zero length word of four bytes, which makes 4000
  // zero bytes.
  readBody(query, hex("e8030000") + QByteArray(4000, '\0'));
  EXPECT_EQ(query.guids.size(), 1000);
  // One more guid takes the query that was just read to 1001, so the same object shows both sides
  // of the limit.
  query.guids.append("x");
  expectThrow<std::invalid_argument>([&] { nodeSyncCodecsWriteMessage(query, ProtocolVersion_3_2_0); }, QUERY_TOO_MANY);

  // The braces matter: with parentheses the statement could be parsed as declaring a
  // default-constructed variable named MESSAGE_ATTRIBUTE_LOCK, and nothing would be thrown.
  EXPECT_THROW(MessageNodeIntroduce{MESSAGE_ATTRIBUTE_LOCK}, std::invalid_argument);
  EXPECT_EQ(MessageNodeIntroduce().type(), MESSAGE_NODE_INTRODUCE);

  MessageNodeIntroduce introduce;
  // A guid has a lower limit than a name: 101 bytes are refused here, while an attribute name may
  // have 128.
  introduce.guid = QByteArray(101, 'g');
  expectThrow<std::invalid_argument>([&] { nodeSyncCodecsWriteMessage(introduce, ProtocolVersion_3_2_0); },
                                     NODE_SYNC_CODECS_WRITE_TOO_LONG);
}
