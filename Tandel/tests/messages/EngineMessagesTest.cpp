// EngineMessagesTest.cpp - the exact bytes of the handshake, connection and
// transaction messages and of the document record, both ways, and the
// readers' and writers' bounds.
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

  const char* const TOO_LONG_READ = "BundleReaderCore::readString # too many characters";
  const char* const ZERO_BYTE = "BundleReaderCore::readString # size mismatch";
  const char* const TOO_LONG_WRITE = "Too long text field";

  /// The message of type `M` read from `body` (the bytes after the type).
  template <typename M>
  M readBody(const QByteArray& body, uint32_t version)
  {
    const Wendrel::BundleCore bundle(body);
    MessageReader reader(bundle, nullptr, version);
    M message;
    message.read(reader);
    return message;
  }

  QString repeated(const QString& unit, int times)
  {
    QString text;
    for (int i = 0; i < times; ++i)
      text += unit;
    return text;
  }

} // namespace

namespace
{
  // ---------------------------------------------------------------------
  // Golden messages: one row per message and per version-dependent shape.

  struct MessagesGoldenRow
  {
    std::string name;
    /// The writer's and the reader's protocol version.
    uint32_t version;
    MessageType type;
    /// The message with the row's field values.
    std::function<std::unique_ptr<MessageObject>()> make;
    /// An empty message of the same class.
    std::function<std::unique_ptr<MessageObject>()> blank;
    QByteArray bytes;
  };

  template <typename M>
  MessagesGoldenRow golden(std::string name, uint32_t version, MessageType type, std::function<void(M&)> fill,
                           const char* bytes)
  {
    return MessagesGoldenRow{std::move(name),
                             version,
                             type,
                             [fill] {
                               auto message = std::make_unique<M>();
                               fill(*message);
                               return std::unique_ptr<MessageObject>(std::move(message));
                             },
                             [] { return std::unique_ptr<MessageObject>(std::make_unique<M>()); },
                             hex(bytes)};
  }

  void fillResponse(MessageHandShakeConnectResponse& m, int32_t result, const char* protocol)
  {
    m.result = result;
    m.protocol = protocol;
    m.serverVersion = "4.5";
    m.serverId = "sid";
    m.serverName = QStringLiteral("Srv");
  }

  void fillCredentialsResponse(MessageHandShakeCredentialsResponse& m, int32_t result)
  {
    m.message = QStringLiteral("no");
    m.result = result;
  }

  const std::vector<MessagesGoldenRow>& messagesGoldenRows()
  {
    using Connect = MessageHandShakeConnect;
    using Response = MessageHandShakeConnectResponse;
    using Credentials = MessageHandShakeCredentialsResponse;
    static const std::vector<MessagesGoldenRow> rows = {
      golden<Connect>(
        "connect", 0, MESSAGE_HAND_SHAKE_CONNECT,
        [](Connect& m) { m.protocols.append("3.2.0"), m.protocols.append("3.0.0"); },
        "f4010000 02000000 05000000 332e322e 30000000 05000000 332e302e 30000000"),
      golden<Connect>(
        "connect-empty", 0, MESSAGE_HAND_SHAKE_CONNECT, [](Connect&) {}, "f4010000 00000000"),
      golden<MessageHandShakeReconnect>(
        "reconnect", 0, MESSAGE_HAND_SHAKE_RECONNECT, [](MessageHandShakeReconnect& m) { m.token = "tok1"; },
        "f5010000 04000000 746f6b31"),
      // A refusal carries no version, so it ends after the empty protocol.
      golden<Response>(
        "connect-response-refused", 0, MESSAGE_HAND_SHAKE_CONNECT_RESPONSE,
        [](Response& m) {
          fillResponse(m, 0, "");
          m.message = QStringLiteral("No");
        },
        "f6010000 00000000 02000000 4e6f0000 00000000"),
      // Just below 1.9.0: nothing after the protocol.
      golden<Response>(
        "connect-response-1.8.99", ProtocolVersion_3_2_0, MESSAGE_HAND_SHAKE_CONNECT_RESPONSE,
        [](Response& m) { fillResponse(m, 1, "1.8.99"); }, "f6010000 01000000 00000000 06000000 312e382e 39390000"),
      golden<Response>(
        "connect-response-1.9.0", ProtocolVersion_3_2_0, MESSAGE_HAND_SHAKE_CONNECT_RESPONSE,
        [](Response& m) { fillResponse(m, 1, "1.9.0"); },
        "f6010000 01000000 00000000 05000000 312e392e 30000000 03000000 342e3500"),
      // Just below 3.0.0: the server version only.
      golden<Response>(
        "connect-response-2.99.99", ProtocolVersion_3_2_0, MESSAGE_HAND_SHAKE_CONNECT_RESPONSE,
        [](Response& m) { fillResponse(m, 1, "2.99.99"); },
        "f6010000 01000000 00000000 07000000 322e3939 2e393900 03000000 342e3500"),
      // The fields follow the message's own protocol, not the writer's 0.
      golden<Response>(
        "connect-response-3.0.0", 0, MESSAGE_HAND_SHAKE_CONNECT_RESPONSE,
        [](Response& m) { fillResponse(m, 1, "3.0.0"); },
        "f6010000 01000000 00000000 05000000 332e302e 30000000 03000000 342e3500"
        "03000000 73696400 03000000 53727600 00000000"),
      golden<Response>(
        "connect-response-3.2.0-properties", ProtocolVersion_3_2_0, MESSAGE_HAND_SHAKE_CONNECT_RESPONSE,
        [](Response& m) {
          fillResponse(m, 2, "3.2.0");
          m.properties = {{"k2", "v"}, {"k1", "w"}};
        },
        "f6010000 02000000 00000000 05000000 332e322e 30000000 03000000 342e3500"
        "03000000 73696400 03000000 53727600"
        "02000000 02000000 6b310000 01000000 77000000 02000000 6b320000 01000000 76000000"),
      golden<MessageHandShakeSetToken>(
        "set-token", ProtocolVersion_3_2_0, MESSAGE_HAND_SHAKE_SET_TOKEN,
        [](MessageHandShakeSetToken& m) { m.token = "abcde"; }, "f7010000 05000000 61626364 65000000"),
      golden<MessageHandShakeSetConnectionId>(
        "set-connection-id", ProtocolVersion_3_2_0, MESSAGE_HAND_SHAKE_SET_CONNECTION_ID,
        [](MessageHandShakeSetConnectionId& m) { m.connectionId = 0x01020304; }, "f8010000 04030201"),
      golden<MessageHandShakeInitKey>(
        "init-key", 0, MESSAGE_HAND_SHAKE_INIT_KEY, [](MessageHandShakeInitKey& m) { m.key = "k"; },
        "f9010000 01000000 6b000000"),
      golden<MessageHandShakeCredentialsSend>(
        "credentials-send", ProtocolVersion_3_2_0, MESSAGE_HAND_SHAKE_CREDENTIALS_SEND,
        [](MessageHandShakeCredentialsSend& m) {
          m.connectionPassword = QStringLiteral("pw");
          m.credentials = QStringLiteral("tk");
        },
        "fa010000 02000000 70770000 02000000 746b0000"),
      golden<Credentials>(
        "credentials-response", ProtocolVersion_3_2_0, MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE,
        [](Credentials& m) {
          m.userId = 7;
          m.username = QStringLiteral("ann");
          m.tokenHash = QStringLiteral("h");
        },
        "fb010000 00000000 07000000 03000000 616e6e00 01000000 68000000 00000000"),
      // A blocked user is "permission denied" for peers up to 3.0.0 ...
      golden<Credentials>(
        "credentials-response-blocked-3.0.0", ProtocolVersion_3_0_0, MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE,
        [](Credentials& m) { fillCredentialsResponse(m, 4); },
        "fb010000 02000000 6e6f0000 00000000 00000000 00000000 03000000"),
      // ... and has its own code above.
      golden<Credentials>(
        "credentials-response-blocked-30001", 30001, MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE,
        [](Credentials& m) { fillCredentialsResponse(m, 4); },
        "fb010000 02000000 6e6f0000 00000000 00000000 00000000 04000000"),
      golden<Credentials>(
        "credentials-response-blocked-3.1.0", ProtocolVersion_3_1_0, MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE,
        [](Credentials& m) { fillCredentialsResponse(m, 4); },
        "fb010000 02000000 6e6f0000 00000000 00000000 00000000 04000000"),
      golden<Credentials>(
        "credentials-response-denied-3.0.0", ProtocolVersion_3_0_0, MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE,
        [](Credentials& m) { fillCredentialsResponse(m, 3); },
        "fb010000 02000000 6e6f0000 00000000 00000000 00000000 03000000"),
      golden<MessageConnectionShutdown>(
        "connection-shutdown", ProtocolVersion_3_2_0, MESSAGE_CONNECTION_SHUTDOWN,
        [](MessageConnectionShutdown& m) { m.reason = QStringLiteral("bye"); }, "fc010000 03000000 62796500 00000000"),
      golden<MessageHandShakeConfig>(
        "config", ProtocolVersion_3_2_0, MESSAGE_HAND_SHAKE_CONFIG,
        [](MessageHandShakeConfig& m) { m.config.insert("b", "2"), m.config.insert("a", "1"); },
        "fd010000 02000000 01000000 61000000 01000000 31000000"
        "01000000 62000000 01000000 32000000"),
      golden<MessageFabrelMigrationsList>(
        "migrations-list", ProtocolVersion_3_2_0, MESSAGE_FABREL_MIGRATIONS_LIST,
        [](MessageFabrelMigrationsList& m) { m.migrations.insert("fabrel", 3), m.migrations.insert("ab", -1); },
        "fe010000 02000000 02000000 61620000 ffffffff 06000000 66616272 656c0000 "
        "03000000"),
      golden<MessageFlush>(
        "flush", ProtocolVersion_3_2_0, MESSAGE_FLUSH, [](MessageFlush& m) { m.flushId = 0x0a0b0c0d; },
        "bc020000 0d0c0b0a"),
      golden<MessageFlushResponse>(
        "flush-response", 0, MESSAGE_FLUSH_RESPONSE, [](MessageFlushResponse& m) { m.flushId = 7; },
        "bd020000 07000000"),
      golden<MessageTransactionBegin>(
        "transaction-begin", ProtocolVersion_3_2_0, MESSAGE_TRANSACTION_BEGIN,
        [](MessageTransactionBegin& m) { m.transactionId = 0x0102030405060708ull; }, "c8000000 08070605 04030201"),
      golden<MessageTransactionEnd>(
        "transaction-end", ProtocolVersion_3_2_0, MESSAGE_TRANSACTION_END,
        [](MessageTransactionEnd& m) {
          m.transactionId = 5;
          m.requestResponse = 1;
          m.passwords.insert("doc", QStringLiteral("pw"));
        },
        "c9000000 05000000 00000000 01000000 01000000 03000000 646f6300 02000000 70770000"),
      golden<MessageTransactionEnd>(
        "transaction-end-empty", ProtocolVersion_3_2_0, MESSAGE_TRANSACTION_END,
        [](MessageTransactionEnd& m) { m.transactionId = ~0ull; }, "c9000000 ffffffff ffffffff 00000000 00000000"),
      golden<MessageTransactionResponse>(
        "transaction-response", ProtocolVersion_3_2_0, MESSAGE_TRANSACTION_RESPONSE,
        [](MessageTransactionResponse& m) {
          m.transactionId = 9;
          m.result = 2;
          m.text = QStringLiteral("bad");
          m.errorCode = 6;
        },
        "ca000000 09000000 00000000 02000000 03000000 62616400 06000000"),
    };
    return rows;
  }
} // namespace

// Each message is written as its exact bytes, and those bytes read back into
// a message that writes them again, consuming the whole bundle.
TEST(EngineMessagesTest, GoldenBytesBothWays)
{
  for (const MessagesGoldenRow& row : messagesGoldenRows())
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(spaced(messagesWriteMessage(*row.make(), row.version)), spaced(row.bytes));

    const Wendrel::BundleCore bundle(row.bytes);
    MessageReader reader(bundle, nullptr, row.version);
    EXPECT_EQ(reader.readMessageType(), row.type);
    auto message = row.blank();
    message->read(reader);
    EXPECT_EQ(reader.pos(), uint32_t(row.bytes.size()));
    EXPECT_EQ(spaced(messagesWriteMessage(*message, row.version)), spaced(row.bytes));
  }
}

// Every protocol this build speaks, as written and read by a connection
// that negotiated it: the connect response of that protocol carries the
// server version, id, name and map; a blocked user keeps its own code from
// 3.1.0 on; the other handshake messages do not depend on the version.
TEST(EngineMessagesTest, HandShakeCodecsEverySupportedVersion)
{
  struct Row
  {
    const char* protocol;
    uint32_t number;
    const char* protocolField;
    const char* blockedCodeOnWire;
  };
  const Row rows[] = {
    {"3.2.0", ProtocolVersion_3_2_0, "05000000 332e322e 30000000", "04000000"},
    {"3.1.1", ProtocolVersion_3_1_1, "05000000 332e312e 31000000", "04000000"},
    {"3.1.0", ProtocolVersion_3_1_0, "05000000 332e312e 30000000", "04000000"},
    {"3.0.0", ProtocolVersion_3_0_0, "05000000 332e302e 30000000", "03000000"},
  };
  ASSERT_EQ(supportedProtocols().size(), int(std::size(rows)));
  for (size_t i = 0; i < std::size(rows); ++i)
  {
    const Row& row = rows[i];
    SCOPED_TRACE(row.protocol);
    EXPECT_EQ(supportedProtocols().at(int(i)), QByteArray(row.protocol));
    EXPECT_EQ(protocolVersionFromString(QString::fromLatin1(row.protocol)), row.number);

    MessageHandShakeConnectResponse response;
    fillResponse(response, 1, row.protocol);
    const QByteArray responseBytes = hex(("f6010000 01000000 00000000 " + std::string(row.protocolField) +
                                          " 03000000 342e3500 03000000 73696400 03000000 53727600 00000000")
                                           .c_str());
    EXPECT_EQ(spaced(messagesWriteMessage(response, row.number)), spaced(responseBytes));
    const auto readResponse = readBody<MessageHandShakeConnectResponse>(responseBytes.mid(4), row.number);
    EXPECT_EQ(readResponse.serverVersion, QByteArray("4.5"));
    EXPECT_EQ(readResponse.serverName, QStringLiteral("Srv"));

    MessageHandShakeCredentialsResponse blocked;
    fillCredentialsResponse(blocked, 4);
    const QByteArray blockedBytes = messagesWriteMessage(blocked, row.number);
    EXPECT_EQ(spaced(blockedBytes.right(4)), spaced(hex(row.blockedCodeOnWire)));

    // The version-independent messages give the same bytes at every version.
    for (const MessagesGoldenRow& golden : messagesGoldenRows())
    {
      if (golden.type == MESSAGE_HAND_SHAKE_CONNECT_RESPONSE ||
          golden.type == MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE || golden.type < MESSAGE_HAND_SHAKE_CONNECT)
        continue;
      SCOPED_TRACE(golden.name);
      EXPECT_EQ(spaced(messagesWriteMessage(*golden.make(), row.number)), spaced(golden.bytes));
      const Wendrel::BundleCore bundle(golden.bytes);
      MessageReader reader(bundle, nullptr, row.number);
      EXPECT_EQ(reader.readMessageType(), golden.type);
      auto message = golden.blank();
      message->read(reader);
      EXPECT_EQ(spaced(messagesWriteMessage(*message, row.number)), spaced(golden.bytes));
    }
  }
}

// A body cut at any word fails with the past-the-end error, never more.
TEST(EngineMessagesTest, TruncatedBodiesFail)
{
  for (const MessagesGoldenRow& row : messagesGoldenRows())
  {
    for (int length = 0; length < row.bytes.size() - 4; length += 4)
    {
      SCOPED_TRACE(row.name + " cut to " + std::to_string(length));
      const QByteArray body = row.bytes.mid(4, length);
      const Wendrel::BundleCore bundle(body);
      MessageReader reader(bundle, nullptr, row.version);
      auto message = row.blank();
      expectThrow<std::out_of_range>([&] { message->read(reader); }, PAST_END);
    }
  }
}

// The fields the reader fills beyond the bytes: names a client can show.
TEST(EngineMessagesTest, ReadFieldValues)
{
  const auto response = readBody<MessageHandShakeConnectResponse>(
    hex("02000000 00000000 05000000 332e322e 30000000 03000000 342e3500 03000000 73696400 03000000 53727600"
        "02000000 02000000 6b310000 01000000 77000000 02000000 6b320000 01000000 76000000"),
    0);
  EXPECT_EQ(response.result, 2);
  EXPECT_EQ(response.protocol, QByteArray("3.2.0"));
  EXPECT_EQ(response.serverVersion, QByteArray("4.5"));
  EXPECT_EQ(response.serverId, QByteArray("sid"));
  EXPECT_EQ(response.serverName, QStringLiteral("Srv"));
  EXPECT_EQ(response.properties, (QMap<QByteArray, QByteArray>{{"k1", "w"}, {"k2", "v"}}));

  const auto connect =
    readBody<MessageHandShakeConnect>(hex("02000000 05000000 332e322e 30000000 01000000 78000000"), 0);
  EXPECT_EQ(connect.protocols, (QList<QByteArray>{"3.2.0", "x"}));
  EXPECT_EQ(connect.firstProtocol(), QStringLiteral("3.2.0"));
  EXPECT_EQ(MessageHandShakeConnect().firstProtocol(), QString());

  const auto credentials =
    readBody<MessageHandShakeCredentialsSend>(hex("02000000 70770000 04000000 c3a9c3a9"), ProtocolVersion_3_2_0);
  EXPECT_EQ(credentials.connectionPassword, QStringLiteral("pw"));
  EXPECT_EQ(credentials.credentials, QString::fromUtf8("\xc3\xa9\xc3\xa9"));

  const auto end = readBody<MessageTransactionEnd>(
    hex("05000000 00000000 07000000 01000000 03000000 646f6300 02000000 70770000"), ProtocolVersion_3_2_0);
  EXPECT_EQ(end.transactionId, 5u);
  EXPECT_EQ(end.requestResponse, 7);
  EXPECT_EQ(end.passwords, (QHash<QByteArray, QString>{{"doc", QStringLiteral("pw")}}));

  const auto verdict =
    readBody<MessageTransactionResponse>(hex("09000000 00000000 01000000 03000000 62616400 06000000"), 0);
  EXPECT_EQ(verdict.transactionId, 9u);
  EXPECT_EQ(verdict.result, 1);
  EXPECT_EQ(verdict.text, QStringLiteral("bad"));
  EXPECT_EQ(verdict.errorCode, 6);

  const MessageTransactionResponse fresh;
  EXPECT_EQ(fresh.transactionId, 0u);
  EXPECT_EQ(fresh.result, 2);
  EXPECT_EQ(fresh.errorCode, 0);
}

// A key met twice keeps its later value, and a read map replaces the old one.
TEST(EngineMessagesTest, MapsKeepTheLaterValue)
{
  const Wendrel::BundleCore end(
    hex("01000000 00000000 00000000 02000000 01000000 64000000 01000000 61000000 01000000 64000000 01000000 62000000"));
  MessageReader endReader(end, nullptr, ProtocolVersion_3_2_0);
  MessageTransactionEnd transactionEnd;
  transactionEnd.passwords.insert("old", QStringLiteral("x"));
  transactionEnd.read(endReader);
  EXPECT_EQ(transactionEnd.passwords, (QHash<QByteArray, QString>{{"d", QStringLiteral("b")}}));

  const Wendrel::BundleCore config(
    hex("02000000 01000000 6b000000 01000000 31000000 01000000 6b000000 01000000 32000000"));
  MessageReader configReader(config, nullptr, ProtocolVersion_3_2_0);
  MessageHandShakeConfig message;
  message.config.insert("old", "x");
  message.read(configReader);
  EXPECT_EQ(message.config, (QMap<QByteArray, QByteArray>{{"k", "2"}}));

  const Wendrel::BundleCore migrations(hex("02000000 01000000 6b000000 01000000 01000000 6b000000 02000000"));
  MessageReader migrationsReader(migrations, nullptr, ProtocolVersion_3_2_0);
  MessageFabrelMigrationsList list;
  list.migrations.insert("old", 9);
  list.read(migrationsReader);
  EXPECT_EQ(list.migrations, (QMap<QByteArray, int32_t>{{"k", 2}}));
}

// Refusals of servers too old for the client's versions get a text that
// tells the user what to do; other texts stay.
TEST(EngineMessagesTest, OldServerRefusal)
{
  const QString replaced = QStringLiteral(
    "This Tessary Connect server is too old and not supported. Please update the server to 3.0.0 or newer.");
  struct Row
  {
    const char* name;
    const char* message;
    const char* protocol;
    QString expected;
  };
  const Row rows[] = {
    {"old-server", "Given protocol (3.2.0) is not supported", "", replaced},
    {"old-server-more-text", "Given protocol (3.2.0, 3.1.1) is not supported by 1.4", "", replaced},
    {"unparsable-protocol", "Given protocol (x) is not supported", "junk", replaced},
    {"other-refusal", "Server is full", "", QStringLiteral("Server is full")},
    {"not-at-start", "Note: Given protocol (3.2.0) is not supported", "",
     QStringLiteral("Note: Given protocol (3.2.0) is not supported")},
    {"accepting-response", "Given protocol (x) is not supported", "1.8.0",
     QStringLiteral("Given protocol (x) is not supported")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    MessageHandShakeConnectResponse written;
    written.message = QString::fromLatin1(row.message);
    written.protocol = row.protocol;
    const QByteArray bytes = messagesWriteMessage(written, 0);
    const auto read = readBody<MessageHandShakeConnectResponse>(bytes.mid(4), ProtocolVersion_3_2_0);
    EXPECT_EQ(read.message, row.expected);
  }
}

// Old peers' "permission denied" with the blocked text is read as a blocked
// user; nothing else changes.
TEST(EngineMessagesTest, BlockedUserFromOldPeers)
{
  struct Row
  {
    const char* name;
    uint32_t version;
    int32_t code;
    const char* text;
    int32_t expectedCode;
    const char* expectedText;
  };
  const Row rows[] = {
    {"old-blocked", ProtocolVersion_3_0_0, 3, "User has been blocked", 4, "User is blocked"},
    {"unset-version-blocked", 0, 3, "User has been blocked", 4, "User is blocked"},
    {"old-other-text", ProtocolVersion_3_0_0, 3, "No access", 3, "No access"},
    {"old-other-code", ProtocolVersion_3_0_0, 2, "User has been blocked", 2, "User has been blocked"},
    {"new-blocked-text", 30001, 3, "User has been blocked", 3, "User has been blocked"},
    {"new-blocked", ProtocolVersion_3_1_0, 4, "User is blocked", 4, "User is blocked"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    MessageHandShakeCredentialsResponse written;
    written.message = QString::fromLatin1(row.text);
    written.result = row.code;
    const QByteArray bytes = messagesWriteMessage(written, ProtocolVersion_3_2_0);
    const auto read = readBody<MessageHandShakeCredentialsResponse>(bytes.mid(4), row.version);
    EXPECT_EQ(read.result, row.expectedCode);
    EXPECT_EQ(read.message, QString::fromLatin1(row.expectedText));
  }
}

// Texts marked "cut" are shortened on a character boundary; the rest are
// refused with nothing of the field written.
TEST(EngineMessagesTest, WriterBounds)
{
  // 400 three-byte characters: 1200 bytes, cut to 333 characters (999 bytes).
  const QString long1200 = repeated(QString::fromUtf8("\xe2\x82\xac"), 400);
  const QString cut999 = repeated(QString::fromUtf8("\xe2\x82\xac"), 333);
  {
    MessageHandShakeConnectResponse response;
    response.message = long1200;
    response.protocol = "3.0.0";
    response.serverName = repeated(QStringLiteral("n"), 101);
    const QByteArray bytes = messagesWriteMessage(response, 0);
    EXPECT_EQ(spaced(bytes.mid(4, 8)), spaced(hex("00000000 e7030000")));
    const auto read = readBody<MessageHandShakeConnectResponse>(bytes.mid(4), 0);
    EXPECT_EQ(read.message, cut999);
    EXPECT_EQ(read.serverName, repeated(QStringLiteral("n"), 100));
  }
  {
    MessageHandShakeCredentialsResponse response;
    response.message = long1200;
    const auto read =
      readBody<MessageHandShakeCredentialsResponse>(messagesWriteMessage(response, ProtocolVersion_3_2_0).mid(4), 0);
    EXPECT_EQ(read.message, cut999);
  }
  {
    MessageConnectionShutdown shutdown;
    shutdown.reason = long1200;
    shutdown.details = long1200;
    const auto read = readBody<MessageConnectionShutdown>(messagesWriteMessage(shutdown, 0).mid(4), 0);
    EXPECT_EQ(read.reason, cut999);
    EXPECT_EQ(read.details, cut999);
  }
  {
    MessageTransactionResponse response;
    response.text = long1200;
    const auto read = readBody<MessageTransactionResponse>(messagesWriteMessage(response, 0).mid(4), 0);
    EXPECT_EQ(read.text, cut999);
  }

  const QByteArray bytes100(100, 'a');
  const QByteArray bytes101(101, 'a');
  struct Row
  {
    const char* name;
    std::function<void(MessageWriter&)> write;
    bool refused;
  };
  const std::vector<Row> rows = {
    {"reconnect-100",
     [&](MessageWriter& w) {
       MessageHandShakeReconnect m;
       m.token = bytes100;
       m.write(w);
     },
     false},
    {"reconnect-101",
     [&](MessageWriter& w) {
       MessageHandShakeReconnect m;
       m.token = bytes101;
       m.write(w);
     },
     true},
    {"set-token-101",
     [&](MessageWriter& w) {
       MessageHandShakeSetToken m;
       m.token = bytes101;
       m.write(w);
     },
     true},
    {"init-key-101",
     [&](MessageWriter& w) {
       MessageHandShakeInitKey m;
       m.key = bytes101;
       m.write(w);
     },
     true},
    {"connect-protocol-101",
     [&](MessageWriter& w) {
       MessageHandShakeConnect m;
       m.protocols = {"3.2.0", bytes101};
       m.write(w);
     },
     true},
    {"response-server-id-101",
     [&](MessageWriter& w) {
       MessageHandShakeConnectResponse m;
       m.protocol = "3.0.0";
       m.serverId = bytes101;
       m.write(w);
     },
     true},
    {"response-server-version-101",
     [&](MessageWriter& w) {
       MessageHandShakeConnectResponse m;
       m.protocol = "1.9.0";
       m.serverVersion = bytes101;
       m.write(w);
     },
     true},
    {"response-server-id-101-unsent-at-1.9.0",
     [&](MessageWriter& w) {
       MessageHandShakeConnectResponse m;
       m.protocol = "1.9.0";
       m.serverId = bytes101;
       m.write(w);
     },
     false},
    {"response-property-100001",
     [&](MessageWriter& w) {
       MessageHandShakeConnectResponse m;
       m.protocol = "3.0.0";
       m.properties.insert("k", QByteArray(100001, 'v'));
       m.write(w);
     },
     true},
    {"credentials-password-101",
     [&](MessageWriter& w) {
       MessageHandShakeCredentialsSend m;
       m.connectionPassword = QString::fromLatin1(bytes101);
       m.write(w);
     },
     true},
    {"credentials-token-1024",
     [&](MessageWriter& w) {
       MessageHandShakeCredentialsSend m;
       m.credentials = QString(1024, QLatin1Char('t'));
       m.write(w);
     },
     false},
    {"credentials-token-1025",
     [&](MessageWriter& w) {
       MessageHandShakeCredentialsSend m;
       m.credentials = QString(1025, QLatin1Char('t'));
       m.write(w);
     },
     true},
    {"transaction-end-key-101",
     [&](MessageWriter& w) {
       MessageTransactionEnd m;
       m.passwords.insert(bytes101, QStringLiteral("pw"));
       m.write(w);
     },
     true},
    {"transaction-end-password-101",
     [&](MessageWriter& w) {
       MessageTransactionEnd m;
       m.passwords.insert("doc", QString::fromLatin1(bytes101));
       m.write(w);
     },
     true},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, nullptr, ProtocolVersion_3_2_0);
    if (row.refused)
      expectThrow<std::invalid_argument>([&] { row.write(writer); }, TOO_LONG_WRITE);
    else
      EXPECT_NO_THROW(row.write(writer));
  }
}

namespace
{
  struct HostileRow
  {
    const char* name;
    std::function<std::unique_ptr<MessageObject>()> blank;
    const char* body;
    /// True: std::invalid_argument; false: std::out_of_range.
    bool invalid;
    const char* error;
  };

  template <typename M>
  std::function<std::unique_ptr<MessageObject>()> blankOf()
  {
    return [] { return std::unique_ptr<MessageObject>(std::make_unique<M>()); };
  }
} // namespace

// Counts and lengths from a hostile peer fail with a clear error as soon as
// they exceed their limit or the bytes present; nothing is allocated from
// them (a count of 2^32 - 1 would otherwise need many gigabytes).
TEST(EngineMessagesTest, HostileCountsAndLengths)
{
  const char* const TOO_MANY = "Too many protocols in a hand shake message";
  const std::vector<HostileRow> rows = {
    {"connect-101-protocols", blankOf<MessageHandShakeConnect>(), "65000000", true, TOO_MANY},
    {"connect-max-count", blankOf<MessageHandShakeConnect>(), "ffffffff 01000000 78000000", true, TOO_MANY},
    {"connect-count-beyond-entries", blankOf<MessageHandShakeConnect>(), "02000000 01000000 78000000", false, PAST_END},
    {"connect-protocol-101-bytes", blankOf<MessageHandShakeConnect>(), "01000000 65000000", true, TOO_LONG_READ},
    {"config-max-count", blankOf<MessageHandShakeConfig>(), "ffffffff", false, PAST_END},
    {"config-huge-key", blankOf<MessageHandShakeConfig>(), "01000000 ffffff7f 61000000", false, PAST_END},
    {"migrations-max-count", blankOf<MessageFabrelMigrationsList>(), "ffffffff 01000000 61000000", false, PAST_END},
    {"transaction-end-max-count", blankOf<MessageTransactionEnd>(), "01000000 00000000 01000000 ffffffff", false,
     PAST_END},
    {"transaction-end-key-101", blankOf<MessageTransactionEnd>(), "01000000 00000000 01000000 01000000 65000000", true,
     TOO_LONG_READ},
    {"response-max-properties", blankOf<MessageHandShakeConnectResponse>(),
     "01000000 00000000 05000000 332e302e 30000000 00000000 00000000 00000000 ffffffff", false, PAST_END},
    {"response-property-100001", blankOf<MessageHandShakeConnectResponse>(),
     "01000000 00000000 05000000 332e302e 30000000 00000000 00000000 00000000 01000000 a1860100", true, TOO_LONG_READ},
    {"response-message-1001", blankOf<MessageHandShakeConnectResponse>(), "01000000 e9030000", true, TOO_LONG_READ},
    {"credentials-token-1025", blankOf<MessageHandShakeCredentialsSend>(), "00000000 01040000", true, TOO_LONG_READ},
    {"credentials-password-max", blankOf<MessageHandShakeCredentialsSend>(), "ffffffff", true, TOO_LONG_READ},
    {"credentials-response-huge-username", blankOf<MessageHandShakeCredentialsResponse>(), "00000000 00000000 f0ffffff",
     false, PAST_END},
    {"reconnect-zero-byte", blankOf<MessageHandShakeReconnect>(), "03000000 61006200", true, ZERO_BYTE},
    {"init-key-zero-byte", blankOf<MessageHandShakeInitKey>(), "01000000 00000000", true, ZERO_BYTE},
    {"shutdown-zero-byte", blankOf<MessageConnectionShutdown>(), "02000000 00610000 00000000", true, ZERO_BYTE},
    {"transaction-response-text-1001", blankOf<MessageTransactionResponse>(), "01000000 00000000 00000000 e9030000",
     true, TOO_LONG_READ},
  };
  for (const HostileRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    const Wendrel::BundleCore bundle(hex(row.body));
    MessageReader reader(bundle, nullptr, ProtocolVersion_3_2_0);
    auto message = row.blank();
    if (row.invalid)
      expectThrow<std::invalid_argument>([&] { message->read(reader); }, row.error);
    else
      expectThrow<std::out_of_range>([&] { message->read(reader); }, row.error);
  }
}

// The protocol limit itself: 100 entries are read, 101 refused before any.
TEST(EngineMessagesTest, ConnectProtocolLimit)
{
  for (const int count : {100, 101})
  {
    SCOPED_TRACE(count);
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, nullptr, 0);
    writer.writeValue(uint32_t(count));
    for (int i = 0; i < count; ++i)
      writer.write(QByteArray("3.2.0"), 100);
    MessageReader reader(bundle, nullptr, 0);
    MessageHandShakeConnect message;
    if (count <= 100)
    {
      message.read(reader);
      EXPECT_EQ(message.protocols.size(), count);
      continue;
    }
    expectThrow<std::invalid_argument>([&] { message.read(reader); }, "Too many protocols in a hand shake message");
    EXPECT_EQ(reader.pos(), 4u);
  }
}

// Each failure class of a transaction step gets its code and its text; the
// result field is left to the caller.
TEST(EngineMessagesTest, InvokeCatchingSyncErrors)
{
  struct Row
  {
    const char* name;
    std::function<void()> step;
    int32_t code;
  };
  const std::vector<Row> rows = {
    {"not-found", [] { throw NotFoundError("Canvas not found"); }, 2},
    {"missing-field", [] { throw MissingFieldError("Canvas not found"); }, 3},
    {"duplicate", [] { throw DuplicateError("Canvas not found"); }, 4},
    {"permission-denied", [] { throw PermissionDeniedError("Canvas not found"); }, 5},
    {"user-blocked", [] { throw UserBlockedError("Canvas not found"); }, 5},
    {"password-expired", [] { throw PasswordExpiredError("Canvas not found"); }, 5},
    {"invalid-argument", [] { throw std::invalid_argument("Canvas not found"); }, 6},
    {"out-of-range", [] { throw std::out_of_range("Canvas not found"); }, 7},
    {"logic-error", [] { throw std::logic_error("Canvas not found"); }, 7},
    {"runtime-error", [] { throw std::runtime_error("Canvas not found"); }, 0},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    MessageTransactionResponse response;
    response.result = 1;
    response.errorCode = 99;
    EXPECT_FALSE(invokeCatchingSyncErrors(response, row.step));
    EXPECT_EQ(response.errorCode, row.code);
    EXPECT_EQ(response.text, QStringLiteral("Canvas not found"));
    EXPECT_EQ(response.result, 1);
  }

  MessageTransactionResponse response;
  bool ran = false;
  EXPECT_TRUE(invokeCatchingSyncErrors(response, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(response.errorCode, 0);
  EXPECT_TRUE(response.text.isEmpty());

  EXPECT_THROW(invokeCatchingSyncErrors(response, std::function<void()>()), std::bad_function_call);
  EXPECT_THROW(invokeCatchingSyncErrors(response, [] { throw 5; }), int);
}

// The document record has no type number of its own.
TEST(DocumentInfoRecordTest, GoldenBytesBothWays)
{
  const QByteArray bytes = hex("01000000 4e000000 02000000 31320000 01000000 74000000 01000000 69000000"
                               "08000000 61726368 69766564 01000000 00000000 10000000 00000000"
                               "20000000 00000000 ffffffff ffffffff");
  DocumentInfoRecord record;
  record.name = QStringLiteral("N");
  record.version = 12;
  record.type = "t";
  record.id = "i";
  record.state = "archived";
  record.hasMainPassword = true;
  record.created = 0x10;
  record.size = 0x20;
  record.modified = -1;

  Wendrel::BundleCore out;
  MessageWriter writer(out, nullptr, ProtocolVersion_3_2_0);
  writeDocumentInfoRecord(writer, record);
  EXPECT_EQ(spaced(out.packet()), spaced(bytes));

  const Wendrel::BundleCore in(bytes);
  MessageReader reader(in, nullptr, ProtocolVersion_3_2_0);
  DocumentInfoRecord read;
  readDocumentInfoRecord(reader, read);
  EXPECT_EQ(reader.pos(), uint32_t(bytes.size()));
  EXPECT_EQ(read.name, record.name);
  EXPECT_EQ(read.version, 12);
  EXPECT_EQ(read.type, record.type);
  EXPECT_EQ(read.id, record.id);
  EXPECT_EQ(read.state, record.state);
  EXPECT_TRUE(read.hasMainPassword);
  EXPECT_FALSE(read.hasAccessPassword);
  EXPECT_EQ(read.created, 0x10);
  EXPECT_EQ(read.size, 0x20u);
  EXPECT_EQ(read.modified, -1);

  for (int length = 0; length < bytes.size(); length += 4)
  {
    SCOPED_TRACE(length);
    const QByteArray cut = bytes.left(length);
    const Wendrel::BundleCore bundle(cut);
    MessageReader cutReader(bundle, nullptr, 0);
    DocumentInfoRecord partial;
    expectThrow<std::out_of_range>([&] { readDocumentInfoRecord(cutReader, partial); }, PAST_END);
  }
}

TEST(DocumentInfoRecordTest, Bounds)
{
  // Any non-zero flag is true; a version that is no number reads as 0.
  const QByteArray odd = hex("00000000 03000000 61626300 00000000 00000000 00000000 07000000 ffffffff"
                             "00000000 00000000 00000000 00000000 00000000 00000000");
  const Wendrel::BundleCore oddBundle(odd);
  MessageReader oddReader(oddBundle, nullptr, 0);
  DocumentInfoRecord record;
  readDocumentInfoRecord(oddReader, record);
  EXPECT_EQ(record.version, 0);
  EXPECT_TRUE(record.hasMainPassword);
  EXPECT_TRUE(record.hasAccessPassword);

  // A name over 500 bytes is cut when written and refused when read.
  DocumentInfoRecord longName;
  longName.name = repeated(QStringLiteral("n"), 501);
  Wendrel::BundleCore out;
  MessageWriter writer(out, nullptr, 0);
  writeDocumentInfoRecord(writer, longName);
  EXPECT_EQ(spaced(out.packet().left(4)), spaced(hex("f4010000")));

  const QByteArray tooLong = hex("f5010000");
  const Wendrel::BundleCore tooLongBundle(tooLong);
  MessageReader tooLongReader(tooLongBundle, nullptr, 0);
  expectThrow<std::invalid_argument>([&] { readDocumentInfoRecord(tooLongReader, record); }, TOO_LONG_READ);

  DocumentInfoRecord longState;
  longState.state = QByteArray(51, 's');
  Wendrel::BundleCore refused;
  MessageWriter refusingWriter(refused, nullptr, 0);
  expectThrow<std::invalid_argument>([&] { writeDocumentInfoRecord(refusingWriter, longState); }, TOO_LONG_WRITE);
}
