// MessagesTest.cpp - the engine message base: numbers and names, protocol
// versions, statistics, actions and the handshake's key (the messages' bytes
// are in EngineMessagesTest.cpp).
//
// Every expected byte string below is written out by hand from the wire
// layout (little-endian words, length-prefixed strings padded to 4 bytes);
// none is produced by the code under test.
#include <Tandel/base/Action.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/messages/DocumentInfoRecord.hpp>
#include <Tandel/messages/EngineMessagesFlush.hpp>
#include <Tandel/messages/EngineMessagesHandShake.hpp>
#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/messages/MessageObject.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageStatistics.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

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
  using CodecTest::hex;
  using CodecTest::messagesWriteMessage;
  using CodecTest::PAST_END;
  using CodecTest::spaced;

  // ---------------------------------------------------------------------
  // The message table: every number with its name.

  struct NameRow
  {
    uint32_t number;
    const char* name;
  };

  const std::vector<NameRow> messageTable = {
    {0, "MESSAGE_NONE"},
    {20, "MESSAGE_NODE_INTRODUCE_ROOT"},
    {21, "MESSAGE_NODE_INTRODUCE_CLIENT_TRANSIENT_NODE"},
    {22, "MESSAGE_NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT"},
    {23, "MESSAGE_NODE_INTRODUCE"},
    {24, "MESSAGE_NODE_HOST_CHANGE"},
    {25, "MESSAGE_NODE_DELETE"},
    {26, "MESSAGE_NODE_DELETE_BY_GUID"},
    {27, "MESSAGE_NODE_REPEAT_HOST_QUERY"},
    {28, "MESSAGE_NODE_REPEAT_HOST_REPLY"},
    {100, "MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE"},
    {101, "MESSAGE_ATTRIBUTE_INTRODUCE_ONLY_ID"},
    {102, "MESSAGE_ATTRIBUTE_DELETE"},
    {103, "MESSAGE_ATTRIBUTE_SIMPLE_CHANGE"},
    {104, "MESSAGE_ATTRIBUTE_LOCK"},
    {105, "MESSAGE_ATTRIBUTE_UNLOCK"},
    {106, "MESSAGE_ATTRIBUTE_VECTOR_INTRODUCE_FULL"},
    {107, "MESSAGE_ATTRIBUTE_VECTOR_INTRODUCE_ONLY_ID"},
    {108, "MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_INSERT"},
    {109, "MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_CHANGED"},
    {110, "MESSAGE_ATTRIBUTE_VECTOR_CHANGE"},
    {111, "MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_ERASED"},
    {112, "MESSAGE_DELIVER_NODE_EVENT"},
    {200, "MESSAGE_TRANSACTION_BEGIN"},
    {201, "MESSAGE_TRANSACTION_END"},
    {202, "MESSAGE_TRANSACTION_RESPONSE"},
    {220, "MESSAGE_DOCUMENT_CONNECTION_ACTIVE"},
    {221, "MESSAGE_DOCUMENT_BEGIN"},
    {222, "MESSAGE_DOCUMENT_END"},
    {300, "MESSAGE_FILE_INTRODUCE"},
    {301, "MESSAGE_FILE_REQUEST"},
    {302, "MESSAGE_FILE_REMOVED"},
    {303, "MESSAGE_FILE_SEGMENT"},
    {304, "MESSAGE_FILE_COMPLETED"},
    {305, "MESSAGE_FILE_LIST"},
    {306, "MESSAGE_FILE_TRANSFER_STATUS"},
    {307, "MESSAGE_FILE_NOT_NEEDED"},
    {308, "MESSAGE_FILE_CANNOT_BE_COMPLETED"},
    {400, "MESSAGE_DOCUMENT_SUBSCRIBE"},
    {401, "MESSAGE_DOCUMENT_UNSUBSCRIBE"},
    {402, "MESSAGE_DOCUMENT_REQUEST_LIST_ALL"},
    {403, "MESSAGE_DOCUMENT_INFO_LIST"},
    {404, "MESSAGE_DOCUMENT_NEW"},
    {405, "MESSAGE_DOCUMENT_NEW_RESPONSE"},
    {406, "MESSAGE_DOCUMENT_CHANGE_STATE"},
    {407, "MESSAGE_DOCUMENT_LOAD_FROM_STORAGE"},
    {408, "MESSAGE_DOCUMENT_SAVE_TO_STORAGE"},
    {409, "MESSAGE_DOCUMENT_SUBSCRIBE_RESPONSE"},
    {410, "MESSAGE_DOCUMENT_CHANGE_PASSWORD"},
    {411, "MESSAGE_DOCUMENT_VERIFY_PASSWORD"},
    {412, "MESSAGE_DOCUMENT_CHANGE_RESPONSE"},
    {413, "MESSAGE_DOCUMENT_JSON_REQUEST"},
    {414, "MESSAGE_DOCUMENT_JSON_RESPONSE"},
    {415, "MESSAGE_DOCUMENT_JSON_IMPORT"},
    {416, "MESSAGE_DOCUMENT_JSON_IMPORT_RESPONSE"},
    {417, "MESSAGE_DOCUMENT_CHANGE_NAME"},
    {418, "MESSAGE_DOCUMENT_CLIENT_ASSET_REQUEST"},
    {419, "MESSAGE_DOCUMENT_CLIENT_ASSET_RESPONSE"},
    {420, "MESSAGE_DOCUMENT_AUXILIARY_ASSET_ADD"},
    {421, "MESSAGE_DOCUMENT_DELETE"},
    {422, "MESSAGE_DOCUMENT_INFO_UPDATE"},
    {500, "MESSAGE_HAND_SHAKE_CONNECT"},
    {501, "MESSAGE_HAND_SHAKE_RECONNECT"},
    {502, "MESSAGE_HAND_SHAKE_CONNECT_RESPONSE"},
    {503, "MESSAGE_HAND_SHAKE_SET_TOKEN"},
    {504, "MESSAGE_HAND_SHAKE_SET_CONNECTION_ID"},
    {505, "MESSAGE_HAND_SHAKE_INIT_KEY"},
    {506, "MESSAGE_HAND_SHAKE_CREDENTIALS_SEND"},
    {507, "MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE"},
    {508, "MESSAGE_CONNECTION_SHUTDOWN"},
    {509, "MESSAGE_HAND_SHAKE_CONFIG"},
    {510, "MESSAGE_FABREL_MIGRATIONS_LIST"},
    {600, "MESSAGE_VIDEO_STREAM_START"},
    {601, "MESSAGE_VIDEO_STREAM_STOP"},
    {602, "MESSAGE_VIDEO_STREAM_PACKET"},
    {603, "MESSAGE_VIDEO_STREAM_REQUEST_FRAME"},
    {604, "MESSAGE_VIDEO_STREAM_EXCEPTION"},
    {605, "MESSAGE_WEBRTC_SIGNALING"},
    {606, "MESSAGE_WEBRTC_SIGNALING_RESPONSE"},
    {607, "MESSAGE_WEBRTC_PRODUCER_AVAILABLE"},
    {608, "MESSAGE_WEBRTC_PRODUCER_CLOSED"},
    {700, "MESSAGE_FLUSH"},
    {701, "MESSAGE_FLUSH_RESPONSE"},
    {800, "MESSAGE_ASSET_SET"},
    {801, "MESSAGE_ASSET_SET_RESPONSE"},
    {802, "MESSAGE_ASSET_DOWNLOAD"},
    {803, "MESSAGE_ASSET_DOWNLOAD_RESPONSE"},
    {804, "MESSAGE_ASSET_DATA_CHUNK"},
    {805, "MESSAGE_ASSET_DATA_CHUNK_ERROR"},
    {806, "MESSAGE_ASSET_DUPLICATE"},
  };
} // namespace

// Every number of the table has its exact name; numbers next to the groups
// have none.
TEST(MessageTypesTest, NamesOfAllNumbers)
{
  for (const NameRow& row : messageTable)
    EXPECT_STREQ(messageTypeName(row.number), row.name) << row.number;
  for (const uint32_t unknown : {29u, 113u, 223u, 309u, 423u, 511u, 609u, 702u, 807u, 1u, 0xffffffffu})
    EXPECT_STREQ(messageTypeName(unknown), "UNKNOWN!") << unknown;
  EXPECT_EQ(uint32_t(MESSAGE_HAND_SHAKE_CONFIG), 509u);
  EXPECT_EQ(uint32_t(MESSAGE_TRANSACTION_RESPONSE), 202u);
}

TEST(MessageTypesTest, ProtocolVersions)
{
  struct Row
  {
    const char* text;
    uint32_t number;
  };
  const Row fromText[] = {
    {"3.1.1", 30101},       {"3.2.0", 30200},
    {"0.0.0", 0},           {"1.100.0", 20000},
    {"1.9.0", 10900},       {"3.1", 0},
    {"3.1.1.0", 0},         {"3..1", 0},
    {"x.1.1", 0},           {"", 0},
    {"-1.0.0", 0},          {"3.1.1x", 0},
    {"99999999999.0.0", 0}, {"429496.72.96", 0},
  };
  for (const Row& row : fromText)
    EXPECT_EQ(protocolVersionFromString(QString::fromLatin1(row.text)), row.number) << row.text;
  EXPECT_EQ(protocolVersionFromString(QStringLiteral("429496.72.95")), 4294967295u);

  EXPECT_EQ(protocolVersionToString(30200), QStringLiteral("3.2.0"));
  EXPECT_EQ(protocolVersionToString(30101), QStringLiteral("3.1.1"));
  EXPECT_EQ(protocolVersionToString(10900), QStringLiteral("1.9.0"));
  EXPECT_EQ(protocolVersionToString(0), QStringLiteral("0.0.0"));

  const QList<QByteArray> expected = {"3.2.0", "3.1.1", "3.1.0", "3.0.0"};
  EXPECT_EQ(supportedProtocols(), expected);
  for (const QByteArray& text : supportedProtocols())
    EXPECT_EQ(protocolVersionToString(protocolVersionFromString(QString::fromLatin1(text))), QString::fromLatin1(text));
}

// Writing counts a message as sent, reading its type counts it as received;
// without statistics nothing is counted.
TEST(MessageStatisticsTest, CountsWrittenAndReadMessages)
{
  MessageStatistics statistics;
  MessageHandShakeSetConnectionId message;
  message.connectionId = 3;
  const QByteArray bytes = messagesWriteMessage(message, ProtocolVersion_3_2_0, &statistics);
  EXPECT_EQ(statistics.sentCounts(), (MessageStatistics::Counts{{MESSAGE_HAND_SHAKE_SET_CONNECTION_ID, 1}}));
  EXPECT_TRUE(statistics.receivedCounts().empty());

  const Wendrel::BundleCore bundle(bytes);
  MessageReader reader(bundle, &statistics, ProtocolVersion_3_2_0);
  EXPECT_EQ(reader.readMessageType(), MESSAGE_HAND_SHAKE_SET_CONNECTION_ID);
  EXPECT_EQ(statistics.receivedCounts(), (MessageStatistics::Counts{{MESSAGE_HAND_SHAKE_SET_CONNECTION_ID, 1}}));

  // A read past the end counts nothing; an unnamed number is counted too.
  reader.read(4);
  expectThrow<std::out_of_range>([&] { reader.readMessageType(); }, PAST_END);
  EXPECT_EQ(statistics.receivedCounts().size(), 1u);
  statistics.incrementReceivedMessageCount(MessageType(29));
  EXPECT_EQ(statistics.receivedCounts().at(MessageType(29)), 1u);

  MessageReader uncounted(bundle, nullptr, 0);
  EXPECT_EQ(uncounted.readMessageType(), MESSAGE_HAND_SHAKE_SET_CONNECTION_ID);
  EXPECT_EQ(messagesWriteMessage(message, 0, nullptr), bytes);
  EXPECT_EQ(statistics.sentCounts().at(MESSAGE_HAND_SHAKE_SET_CONNECTION_ID), 1u);

  MessageStatistics moved(std::move(statistics));
  EXPECT_EQ(moved.receivedCounts().size(), 2u);
  EXPECT_TRUE(statistics.receivedCounts().empty());
  EXPECT_TRUE(statistics.sentCounts().empty());
}

// Many numbers, some of them sharing a slot of the table, keep their own
// counts through the table's growth, a copy and an assignment.
TEST(MessageStatisticsTest, ManyNumbersKeepTheirCounts)
{
  MessageStatistics statistics;
  MessageStatistics::Counts expected;
  for (uint32_t i = 1; i <= 300; ++i)
  {
    // Multiples of 1024 land on the same slot of every table size used here.
    const auto type = MessageType(i % 3 == 0 ? i * 1024 : i * 7 + 1);
    for (uint32_t n = 0; n <= i % 5; ++n)
    {
      statistics.incrementSentMessageCount(type);
      ++expected[type];
    }
  }
  statistics.incrementReceivedMessageCount(MessageType(0xFFFFFFFFu));
  EXPECT_EQ(statistics.sentCounts(), expected);
  EXPECT_EQ(statistics.receivedCounts(), (MessageStatistics::Counts{{MessageType(0xFFFFFFFFu), 1}}));

  const MessageStatistics copy(statistics);
  statistics.incrementSentMessageCount(MessageType(1024));
  EXPECT_EQ(copy.sentCounts(), expected);
  ++expected[MessageType(1024)];
  EXPECT_EQ(statistics.sentCounts(), expected);

  MessageStatistics assigned;
  assigned.incrementSentMessageCount(MESSAGE_NONE);
  assigned = statistics;
  EXPECT_EQ(assigned.sentCounts(), expected);
  assigned.incrementSentMessageCount(MESSAGE_NONE);
  EXPECT_EQ(assigned.sentCounts().at(MESSAGE_NONE), 1u);
  EXPECT_EQ(statistics.sentCounts().count(MESSAGE_NONE), 0u);
}

TEST(MessageStatisticsTest, Print)
{
  MessageStatistics statistics;
  testing::internal::CaptureStdout();
  statistics.print("fresh");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Message statistics for fresh:\nRECEIVED:\nSENT:\n");

  statistics.incrementSentMessageCount(MESSAGE_HAND_SHAKE_CONNECT);
  statistics.incrementSentMessageCount(MESSAGE_HAND_SHAKE_CONNECT);
  statistics.incrementReceivedMessageCount(MESSAGE_HAND_SHAKE_CONFIG);
  statistics.incrementReceivedMessageCount(MESSAGE_TRANSACTION_BEGIN);
  testing::internal::CaptureStdout();
  statistics.print("c1");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Message statistics for c1:\nRECEIVED:\n  MESSAGE_TRANSACTION_BEGIN : 1\n"
            "  MESSAGE_HAND_SHAKE_CONFIG : 1\nSENT:\n  MESSAGE_HAND_SHAKE_CONNECT : 2\n");
}

// Construction, copy and move of a message count up, destruction counts down.
TEST(MessageObjectTest, LiveObjectCounter)
{
  const uint32_t before = MessageObject::totalMessageObjectCount();
  {
    auto first = std::make_unique<MessageTransactionBegin>();
    MessageTransactionBegin copy(*first);
    EXPECT_EQ(MessageObject::totalMessageObjectCount(), before + 2);
    MessageTransactionBegin moved(std::move(copy));
    EXPECT_EQ(MessageObject::totalMessageObjectCount(), before + 3);
    *first = moved;
    first.reset();
    EXPECT_EQ(MessageObject::totalMessageObjectCount(), before + 2);
  }
  EXPECT_EQ(MessageObject::totalMessageObjectCount(), before);
}

namespace
{
  class TestFamily : public Action
  {
  public:
    virtual int perform() = 0;
  };

  class TestActionTransactionBegin : public ActionT<MessageTransactionBegin, TestFamily>
  {
  public:
    int perform() override { return int(message().transactionId); }
  };
}

// An action reads and writes exactly its message.
TEST(ActionTest, ForwardsToItsMessage)
{
  const QByteArray bytes = hex("c8000000 2a000000 00000000");
  const Wendrel::BundleCore bundle(bytes);
  MessageReader reader(bundle, nullptr, ProtocolVersion_3_2_0);
  ASSERT_EQ(reader.readMessageType(), MESSAGE_TRANSACTION_BEGIN);
  std::unique_ptr<TestFamily> action = std::make_unique<TestActionTransactionBegin>();
  action->read(reader);
  EXPECT_EQ(action->perform(), 42);

  Wendrel::BundleCore out;
  MessageWriter writer(out, nullptr, ProtocolVersion_3_2_0);
  action->write(writer);
  EXPECT_EQ(spaced(out.packet()), spaced(bytes));
}

TEST(HandShakeTest, InitKey)
{
  const QByteArray key = handShakeInitKey();
  EXPECT_EQ(key.size(), 21);
  for (const char c : key)
    EXPECT_TRUE(c > 0x20 && c < 0x7f) << int(c);
  EXPECT_EQ(handShakeInitKey(), key);
}
