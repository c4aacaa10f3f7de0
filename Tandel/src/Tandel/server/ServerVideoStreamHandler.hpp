// Tandel/server/ServerVideoStreamHandler.hpp - the receiver of stream 6 (live
// video of canvas items) of one server-to-client connection.
#pragma once

#include <Tandel/documents/ServerDocumentConnectionVideoStreams.hpp>
#include <Tandel/video/VideoStreamHandlerImpl.hpp>

#include <cstdint>
#include <memory>

class QThread;

namespace Tandel
{
  class ServerToClientConnection;

  /// Finds the per-connection adapter of a document by the message's
  /// document wire id, through the connection's document handler (looked up
  /// at each miss, so a handler made after this one is found), and runs every
  /// received chunk at once. Owned by its connection (and shared with the
  /// adapters of its documents); the server's thread only (the thread it
  /// is made on: the application's main thread, or a server thread of its
  /// own).
  class ServerVideoStreamHandler
    : public VideoStreamHandlerImpl<ServerDocumentConnectionVideoStreams, ServerToClientConnection>
  {
  public:
    /// Registers itself as the transport's receiver of stream 6.
    ServerVideoStreamHandler(ServerToClientConnection& connection, std::shared_ptr<Brisko::TransportManager> transport,
                             uint32_t protocolVersion, uint32_t connectionId);
    ~ServerVideoStreamHandler() override;

    /// Reads the chunk's messages and runs them before returning.
    void receiveData(int stream, const QByteArray& data) override;

    /// The connection is going: the adapters may keep the handler a little
    /// longer, so it forgets its back-pointer (no look-ups, no stops).
    void detachConnection() { m_connection = nullptr; }

  protected:
    std::shared_ptr<ServerDocumentConnectionVideoStreams> requestVideoStreamsFromHost(uint32_t wireId) override;

  private:
    /// The thread the handler was made on, which must destroy it.
    QThread* m_thread = nullptr;
  };
} // namespace Tandel
