// FakeClientConnection.hpp - a client connection without transport or engine
// server, for driving the stream handlers directly: it records what the
// handlers send and how they end the connection.
#pragma once

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/messages/MessageStatistics.hpp>
#include <Tandel/sync/ClientConnection.hpp>

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace TandelTest
{
  class FakeClientConnection : public Tandel::ClientConnection
  {
  public:
    struct Sent
    {
      int stream = -1;
      QByteArray bytes;
    };

    FakeClientConnection();
    ~FakeClientConnection() override;

    uint32_t id = 7;
    QByteArray address = "127.0.0.1:40007";
    Tandel::ActingUser user;
    uint32_t protocol = 0;
    QMap<QByteArray, uint32_t> modules;
    /// The engine services the handlers reach; may stay empty.
    std::weak_ptr<Tandel::StorageServer> engine;
    /// Every `sendMessage` and `sendData`, in order.
    QList<Sent> sent;
    /// The reasons of every `stopAfterError`, in order.
    QStringList stopReasons;
    /// What `sendData` and `sendMessage` answer.
    bool acceptSends = true;

    /// The messages sent on `stream`, one line each: the message type's name
    /// and, for MESSAGE_DOCUMENT_CONNECTION_ACTIVE, the wire id.
    [[nodiscard]] QStringList sentLines(int stream) const;

    uint32_t connectionId() const override { return id; }
    QByteArray peerAddress() const override { return address; }
    const Tandel::ActingUser& actingUser() const override { return user; }
    Tandel::ActingUser& actingUser() override { return user; }
    uint32_t protocolVersion() const override { return protocol; }
    void setProtocolVersion(uint32_t version) override;
    std::optional<uint32_t> migrationVersion(const QByteArray& module) const override;
    std::shared_ptr<Tandel::StorageServer> storageServer() const override { return engine.lock(); }
    const std::shared_ptr<Brisko::TransportManager>& transport() const override { return m_transport; }
    Tandel::MessageStatistics* statistics() const override { return m_statistics.get(); }
    bool isClosing() const override { return !stopReasons.isEmpty(); }
    bool sendMessage(int stream, const Tandel::MessageObject& message) override;
    bool sendData(int stream, const QByteArray& bundle) override;
    void stopAfterError(const QString& reason) override { stopReasons << reason; }
    Documents& documents() override { return m_documents; }
    const Documents& documents() const override { return m_documents; }
    const std::shared_ptr<Tandel::ServerDocument>& clientStateDocument() const override { return m_clientState; }
    void setClientStateDocument(std::shared_ptr<Tandel::ServerDocument> document) override;
    void noteCanvasOpened(const std::shared_ptr<Tandel::ServerNode>& node) override;

  private:
    std::shared_ptr<Brisko::TransportManager> m_transport;
    std::unique_ptr<Tandel::MessageStatistics> m_statistics = std::make_unique<Tandel::MessageStatistics>();
    Documents m_documents;
    std::shared_ptr<Tandel::ServerDocument> m_clientState;
  };
} // namespace TandelTest
