#include <Tandel/messages/EngineMessagesHandShake.hpp>

#include <Tandel/messages/EngineMessagesPrivate.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <QtCore/QRegularExpression>

#include <stdexcept>

namespace Tandel
{
  using namespace MessageFields;

  namespace
  {
    constexpr unsigned int TOKEN_MAX = 100;
    constexpr unsigned int PROTOCOL_MAX = 100;
    constexpr unsigned int MESSAGE_MAX = 1000;
    constexpr unsigned int PROPERTY_MAX = 100000;

    const char* const USER_BLOCKED_OLD_TEXT = "User has been blocked";
    const char* const USER_BLOCKED_TEXT = "User is blocked";

    /// The refusal with which servers that predate the current protocols
    /// answer a client they cannot serve.
    const QRegularExpression& oldServerRefusal()
    {
      static const QRegularExpression expression(QStringLiteral("^Given protocol \\(.*?\\) is not supported"));
      return expression;
    }
  }

  QByteArray handShakeInitKey()
  {
    static const QByteArray key = QByteArrayLiteral("Tandel-Handshake-Key1");
    static_assert(sizeof("Tandel-Handshake-Key1") - 1 == 21, "the initial key has 21 bytes");
    return key;
  }

  void MessageHandShakeConnect::read(MessageReader& reader)
  {
    const uint32_t count = readCount(reader);
    if (count > MAX_PROTOCOLS)
      throw std::invalid_argument("Too many protocols in a hand shake message");
    QList<QByteArray> list;
    list.reserve(int(count));
    for (uint32_t i = 0; i < count; ++i)
      list.append(readBytes(reader, PROTOCOL_MAX));
    protocols = std::move(list);
  }

  void MessageHandShakeConnect::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_HAND_SHAKE_CONNECT);
    writeCount(writer, protocols.size());
    for (const QByteArray& protocol : protocols)
      writer.write(protocol, PROTOCOL_MAX);
  }

  QString MessageHandShakeConnect::firstProtocol() const
  {
    return protocols.isEmpty() ? QString() : QString::fromUtf8(protocols.first());
  }

  void MessageHandShakeReconnect::read(MessageReader& reader) { token = readBytes(reader, TOKEN_MAX); }

  void MessageHandShakeReconnect::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_HAND_SHAKE_RECONNECT);
    writer.write(token, TOKEN_MAX);
  }

  void MessageHandShakeConnectResponse::read(MessageReader& reader)
  {
    result = reader.readValue<int32_t>();
    message = readText(reader, MESSAGE_MAX);
    protocol = readBytes(reader, PROTOCOL_MAX);

    const uint32_t version = protocolVersionFromString(QString::fromUtf8(protocol));
    if (version == 0)
    {
      // Only a refusing server sends no version; an old one names the
      // client's version in words of its own.
      if (oldServerRefusal().match(message).hasMatch())
        message = QStringLiteral("This Tessary Connect server is too old and not supported. "
                                 "Please update the server to 3.0.0 or newer.");
      return;
    }
    if (version >= ProtocolVersion_1_9_0)
      serverVersion = readBytes(reader, PROTOCOL_MAX);
    if (version < ProtocolVersion_3_0_0)
      return;
    serverId = readBytes(reader, TOKEN_MAX);
    serverName = readText(reader, TOKEN_MAX);
    properties = readMap<QMap<QByteArray, QByteArray>>(reader, [&reader](QMap<QByteArray, QByteArray>& map) {
      QByteArray key = readBytes(reader, PROPERTY_MAX);
      map.insert(std::move(key), readBytes(reader, PROPERTY_MAX));
    });
  }

  void MessageHandShakeConnectResponse::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_HAND_SHAKE_CONNECT_RESPONSE);
    writer.writeValue(result);
    writer.writeTruncated(message, MESSAGE_MAX);
    writer.write(protocol, PROTOCOL_MAX);

    const uint32_t version = protocolVersionFromString(QString::fromUtf8(protocol));
    if (version >= ProtocolVersion_1_9_0)
      writer.write(serverVersion, PROTOCOL_MAX);
    if (version < ProtocolVersion_3_0_0)
      return;
    writer.write(serverId, TOKEN_MAX);
    writer.writeTruncated(serverName, TOKEN_MAX);
    writeCount(writer, properties.size());
    for (auto it = properties.cbegin(); it != properties.cend(); ++it)
    {
      writer.write(it.key(), PROPERTY_MAX);
      writer.write(it.value(), PROPERTY_MAX);
    }
  }

  void MessageHandShakeSetToken::read(MessageReader& reader) { token = readBytes(reader, TOKEN_MAX); }

  void MessageHandShakeSetToken::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_HAND_SHAKE_SET_TOKEN);
    writer.write(token, TOKEN_MAX);
  }

  void MessageHandShakeSetConnectionId::read(MessageReader& reader) { connectionId = reader.readValue<uint32_t>(); }

  void MessageHandShakeSetConnectionId::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_HAND_SHAKE_SET_CONNECTION_ID);
    writer.writeValue(connectionId);
  }

  void MessageHandShakeInitKey::read(MessageReader& reader) { key = readBytes(reader, TOKEN_MAX); }

  void MessageHandShakeInitKey::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_HAND_SHAKE_INIT_KEY);
    writer.write(key, TOKEN_MAX);
  }

  void MessageHandShakeCredentialsSend::read(MessageReader& reader)
  {
    connectionPassword = readText(reader, 100);
    credentials = readText(reader, 1024);
  }

  void MessageHandShakeCredentialsSend::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_HAND_SHAKE_CREDENTIALS_SEND);
    writer.write(connectionPassword, 100);
    writer.write(credentials, 1024);
  }

  void MessageHandShakeCredentialsResponse::read(MessageReader& reader)
  {
    message = readText(reader, MESSAGE_MAX);
    userId = reader.readValue<int32_t>();
    username = readUnboundedText(reader);
    tokenHash = readUnboundedText(reader);
    result = reader.readValue<int32_t>();
    if (reader.protocolVersion() <= ProtocolVersion_3_0_0 && result == ResultPermissionDenied &&
        message == QLatin1String(USER_BLOCKED_OLD_TEXT))
    {
      result = ResultUserBlocked;
      message = QLatin1String(USER_BLOCKED_TEXT);
    }
  }

  void MessageHandShakeCredentialsResponse::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE);
    writer.writeTruncated(message, MESSAGE_MAX);
    writer.writeValue(userId);
    writer.writeAll(username);
    writer.writeAll(tokenHash);
    const bool oldPeer = writer.protocolVersion() <= ProtocolVersion_3_0_0;
    writer.writeValue(oldPeer && result == ResultUserBlocked ? int32_t(ResultPermissionDenied) : result);
  }

  void MessageConnectionShutdown::read(MessageReader& reader)
  {
    reason = readText(reader, MESSAGE_MAX);
    details = readText(reader, MESSAGE_MAX);
  }

  void MessageConnectionShutdown::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_CONNECTION_SHUTDOWN);
    writer.writeTruncated(reason, MESSAGE_MAX);
    writer.writeTruncated(details, MESSAGE_MAX);
  }

  void MessageHandShakeConfig::read(MessageReader& reader)
  {
    config = readMap<QMap<QByteArray, QByteArray>>(reader, [&reader](QMap<QByteArray, QByteArray>& map) {
      QByteArray key = readUnboundedBytes(reader);
      map.insert(std::move(key), readUnboundedBytes(reader));
    });
  }

  void MessageHandShakeConfig::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_HAND_SHAKE_CONFIG);
    writeCount(writer, config.size());
    for (auto it = config.cbegin(); it != config.cend(); ++it)
    {
      writer.writeAll(it.key());
      writer.writeAll(it.value());
    }
  }

  void MessageFabrelMigrationsList::read(MessageReader& reader)
  {
    migrations = readMap<QMap<QByteArray, int32_t>>(reader, [&reader](QMap<QByteArray, int32_t>& map) {
      QByteArray name = readUnboundedBytes(reader);
      map.insert(std::move(name), reader.readValue<int32_t>());
    });
  }

  void MessageFabrelMigrationsList::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_FABREL_MIGRATIONS_LIST);
    writeCount(writer, migrations.size());
    for (auto it = migrations.cbegin(); it != migrations.cend(); ++it)
    {
      writer.writeAll(it.key());
      writer.writeValue(int32_t(it.value()));
    }
  }
} // namespace Tandel
