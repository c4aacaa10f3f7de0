// Tandel/documents/ServerDocumentConnectionVideoStreams.hpp - one client
// connection's view of one document's live video streams: passes the
// connection's video messages for the document to the document's registry,
// naming itself as the caller, and sends the registry's messages to the
// client under the document's wire id.
#pragma once

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>

class QThread;

namespace Tandel
{
  class ServerDocumentVideoStreams;
  class VideoStreamException;
  class VideoStreamHandler;

  /// Owned by its document connection; the handler's look-up cache and the
  /// registry hold it weakly. The server's thread only: it is made, used
  /// and destroyed there (the destructor logs an ERROR when it is destroyed
  /// on another thread than the one it was made on).
  class ServerDocumentConnectionVideoStreams : public std::enable_shared_from_this<ServerDocumentConnectionVideoStreams>
  {
  public:
    ServerDocumentConnectionVideoStreams(std::shared_ptr<VideoStreamHandler> handler,
                                         std::shared_ptr<ServerDocumentVideoStreams> streams);
    ~ServerDocumentConnectionVideoStreams();
    ServerDocumentConnectionVideoStreams(const ServerDocumentConnectionVideoStreams&) = delete;
    ServerDocumentConnectionVideoStreams& operator=(const ServerDocumentConnectionVideoStreams&) = delete;

    [[nodiscard]] uint32_t documentWireId() const { return m_documentWireId; }
    void setDocumentWireId(uint32_t wireId) { m_documentWireId = wireId; }
    [[nodiscard]] const std::shared_ptr<VideoStreamHandler>& handler() const { return m_handler; }
    [[nodiscard]] const std::shared_ptr<ServerDocumentVideoStreams>& streams() const { return m_streams; }

    // Inbound: the connection's messages for this document.
    bool processVideoStreamStart(const QByteArray& nodeId, const QByteArray& streamInfo);
    bool processVideoStreamStop(const QByteArray& nodeId);
    bool processVideoStreamPacket(const QByteArray& nodeId, const QByteArray& data, unsigned frameId);
    bool processVideoStreamRequestFrame(const QByteArray& nodeId, unsigned frameId);
    void processVideoStreamException(const QByteArray& nodeId, const VideoStreamException& error);

    // Outbound: the registry's messages to this connection's client. Without
    // a handler nothing is sent.
    void sendVideoStreamStart(const QByteArray& nodeId, const QByteArray& streamInfo);
    void sendVideoStreamStop(const QByteArray& nodeId);
    void sendVideoStreamPacket(const QByteArray& nodeId, const QByteArray& data, unsigned frameId);
    void sendVideoStreamRequestFrame(const QByteArray& nodeId, unsigned frameId);
    void sendVideoStreamException(const QByteArray& nodeId, const VideoStreamException& error);

  private:
    uint32_t m_documentWireId = 0;
    std::shared_ptr<VideoStreamHandler> m_handler;
    std::shared_ptr<ServerDocumentVideoStreams> m_streams;
    QThread* m_thread = nullptr;
  };
} // namespace Tandel
