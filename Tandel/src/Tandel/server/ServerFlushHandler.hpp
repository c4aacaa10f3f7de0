// Tandel/server/ServerFlushHandler.hpp - the receiver of stream 10 of one client
// connection: answers each flush request once all work queued before it on
// the server's executors, its database thread and its document store has
// run and the store reports those changes durable.
#pragma once

#include <Brisko/TransportReceiver.hpp>

#include <cstdint>
#include <memory>

namespace Brisko
{
  class TransportManager;
}

namespace Tandel
{
  class ServerToClientConnection;

  /// Owned by its connection, which outlives it. Main thread only.
  class ServerFlushHandler : public Brisko::TransportReceiver
  {
  public:
    /// Registers itself as the receiver of stream 10.
    ServerFlushHandler(ServerToClientConnection& connection, std::shared_ptr<Brisko::TransportManager> transport);
    ~ServerFlushHandler() override;

    ServerFlushHandler(const ServerFlushHandler&) = delete;
    ServerFlushHandler& operator=(const ServerFlushHandler&) = delete;

    // Brisko::TransportReceiver
    /// Reads the flush requests of a bundle. A malformed bundle stops the
    /// connection after the error; requests read before the fault keep
    /// their answers. Never throws.
    void receiveData(int stream, const QByteArray& data) override;

    /// Starts the answer of one request; throws runtime_error
    /// "ServerFlushHandler::processFlush # Server not found" without server.
    void processFlush(uint32_t flushId);

  private:
    void readBundle(int stream, const QByteArray& data);

    ServerToClientConnection& m_connection;
    std::shared_ptr<Brisko::TransportManager> m_transport;
  };
} // namespace Tandel
