// ClientTestSupport.hpp - what the client tests share: a pump that drives a
// connection manager (Qt events, then `update`) until a condition or a
// deadline, and a scripted engine server on the far end of an in-process
// pair that answers the handshake with the real message classes and lets a
// test send crafted bytes on any stream.
#pragma once

#include <Tandel/messages/MessageObject.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Brisko
{
  class TransportManagerThreadToThread;
}

namespace Tandel
{
  class ConnectionManager;
}

namespace ClientTest
{
  /// Qt events, then `manager.update()`, until `done` or the time-out.
  bool pump(Tandel::ConnectionManager& manager, const std::function<bool()>& done,
            std::chrono::milliseconds timeout = std::chrono::seconds(20));

  /// The bytes of messages as one bundle.
  QByteArray bundle(const std::vector<const Tandel::MessageObject*>& messages, uint32_t version = 30200);

  /// One message read off a stream: its type and the rest of its bytes.
  struct Received
  {
    int stream = 0;
    uint32_t type = 0;
    QByteArray bundle;
  };

  class ScriptedServer
  {
  public:
    /// What the credentials response says: 0 admits.
    int32_t credentialsResult = 0;
    QString credentialsText;
    int32_t userId = 7;
    /// Whether the handshake is answered at all.
    bool answerHandShake = true;

    ScriptedServer();
    ~ScriptedServer();

    /// The client's end, to hand to `openConnection`.
    [[nodiscard]] std::shared_ptr<Brisko::TransportManagerThreadToThread> clientEnd() const;
    void send(int stream, const QByteArray& bytes);
    void send(int stream, const Tandel::MessageObject& message);
    /// Every bundle received on a stream other than 0, in order.
    [[nodiscard]] const std::vector<Received>& received() const;
    [[nodiscard]] int count(uint32_t type) const;
    /// The ids of every flush request received, in order.
    [[nodiscard]] QList<uint32_t> flushIds() const;
    void close();

    class D;

  private:
    std::unique_ptr<D> m_d;
  };
} // namespace ClientTest
