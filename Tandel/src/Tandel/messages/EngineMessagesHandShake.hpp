// Tandel/messages/EngineMessagesHandShake.hpp - the handshake and connection messages
// (numbers 500 to 510) that both engine ends exchange on transport stream 0,
// and the fixed initial key of the handshake.
//
// Each class is a plain value: default construction gives empty texts and
// maps and zero numbers. Bounded fields say their limit in bytes (of UTF-8
// for texts) and what the writer does beyond it: "refuse" throws
// std::invalid_argument "Too long text field", "cut" writes the longest
// prefix that ends on a whole character. Readers refuse a longer value and a
// bounded value holding a zero byte.
#pragma once

#include <Tandel/messages/MessageObject.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <cstdint>

namespace Tandel
{
  /// The 21-byte ASCII key that a client sends first in every handshake and
  /// the server compares byte for byte. The same constant on both ends.
  QByteArray handShakeInitKey();

  /// 500, client to server: the protocol versions the client speaks.
  class MessageHandShakeConnect : public MessageObject
  {
  public:
    /// The most protocol texts a connect message may carry; a reader refuses
    /// a larger count before it reads any entry.
    static constexpr uint32_t MAX_PROTOCOLS = 100;

    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// The first (newest) protocol offered as text; empty when none.
    QString firstProtocol() const;

    /// Version texts ("3.2.0"), newest first; each at most 100 bytes, refuse.
    QList<QByteArray> protocols;
  };

  /// 501, client to server: reconnect with the token of a previous connection.
  class MessageHandShakeReconnect : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// At most 100 bytes, refuse.
    QByteArray token;
  };

  /// 502, server to client: the answer to a connect or reconnect.
  ///
  /// The fields after `protocol` depend on the version text in `protocol`
  /// itself, not on the reader's or writer's version: `serverVersion` from
  /// 1.9.0 on, the rest from 3.0.0 on.
  class MessageHandShakeConnectResponse : public MessageObject
  {
  public:
    enum Result : int32_t
    {
      ResultRefused = 0,
      ResultAccepted = 1,
      ResultReconnected = 2,
    };

    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    int32_t result = ResultRefused;
    /// The reason of a refusal, else empty; at most 1000 bytes, cut. A reader
    /// replaces the refusal of a server too old to know the client's versions
    /// with a text that asks for an update.
    QString message;
    /// The selected version text; empty in a refusal. At most 100, refuse.
    QByteArray protocol;
    /// The server's product version; at most 100, refuse.
    QByteArray serverVersion;
    /// At most 100, refuse.
    QByteArray serverId;
    /// At most 100, cut.
    QString serverName;
    /// Keys and values at most 100000 bytes each, refuse; written in
    /// ascending byte order of the keys.
    QMap<QByteArray, QByteArray> properties;
  };

  /// 503, server to client: the token with which the client may reconnect.
  class MessageHandShakeSetToken : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// At most 100 bytes, refuse.
    QByteArray token;
  };

  /// 504, server to client: the id the server gave this connection.
  class MessageHandShakeSetConnectionId : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t connectionId = 0;
  };

  /// 505, client to server: the initial key (`handShakeInitKey`).
  class MessageHandShakeInitKey : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// At most 100 bytes, refuse.
    QByteArray key;
  };

  /// 506, client to server: the connection password and the access token.
  class MessageHandShakeCredentialsSend : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// At most 100 bytes, refuse; empty when the server has none.
    QString connectionPassword;
    /// At most 1024 bytes, refuse; empty when the client has no token.
    QString credentials;
  };

  /// 507, server to client: the outcome of the credential check.
  ///
  /// Peers of protocol 3.0.0 and older know no code for a blocked user: the
  /// writer sends it to them as "permission denied", and the reader turns
  /// their "permission denied" with the blocked-user text back into it.
  class MessageHandShakeCredentialsResponse : public MessageObject
  {
  public:
    enum Result : int32_t
    {
      ResultSuccess = 0,
      ResultInternalError = 1,
      ResultInvalidRequest = 2,
      ResultPermissionDenied = 3,
      ResultUserBlocked = 4,
    };

    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// The failure text, empty on success; at most 1000 bytes, cut.
    QString message;
    /// The signed-in user's id; 0 on failure.
    int32_t userId = 0;
    /// Without bound.
    QString username;
    /// The hash of the token the client signed in with; without bound.
    QString tokenHash;
    int32_t result = ResultSuccess;
  };

  /// 508, server to client: the server closes the connection.
  class MessageConnectionShutdown : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// At most 1000 bytes each, cut.
    QString reason;
    QString details;
  };

  /// 509, server to client: the server's shared configuration.
  class MessageHandShakeConfig : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// Keys and values without bound, in ascending byte order of the keys.
    QMap<QByteArray, QByteArray> config;
  };

  /// 510, client to server: the version of every data-model migration list
  /// the client knows.
  class MessageFabrelMigrationsList : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// List name (without bound) to version, in ascending byte order.
    QMap<QByteArray, int32_t> migrations;
  };
} // namespace Tandel
