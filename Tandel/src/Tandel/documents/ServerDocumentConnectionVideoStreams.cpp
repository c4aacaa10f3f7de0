// Tandel/documents/ServerDocumentConnectionVideoStreams.cpp - one client
// connection's view of one document's live video streams.
#include <Tandel/documents/ServerDocumentConnectionVideoStreams.hpp>

#include <Tandel/documents/ServerDocumentVideoStreams.hpp>
#include <Tandel/video/VideoStreamException.hpp>
#include <Tandel/video/VideoStreamHandler.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

namespace Tandel
{
  // The wire id is not a parameter and starts at 0, so `setDocumentWireId` has to be called before
  // the first send. The current thread is remembered for the check in the destructor.
  ServerDocumentConnectionVideoStreams::ServerDocumentConnectionVideoStreams(
    std::shared_ptr<VideoStreamHandler> handler, std::shared_ptr<ServerDocumentVideoStreams> streams)
    : m_handler(std::move(handler)), m_streams(std::move(streams)), m_thread(QThread::currentThread())
  {
  }

  // The check only logs. The handler and registry references are then released on whichever thread
  // this runs.
  ServerDocumentConnectionVideoStreams::~ServerDocumentConnectionVideoStreams()
  {
    // The server's thread: the one it was made on (see the class).
    if (QThread::currentThread() != m_thread)
      Torvik::Trace::error("ServerDocumentConnectionVideoStreams::~ServerDocumentConnectionVideoStreams # %u # "
                           "Destroyed off the main thread",
                           m_documentWireId);
  }

  bool ServerDocumentConnectionVideoStreams::processVideoStreamStart(const QByteArray& nodeId,
                                                                     const QByteArray& streamInfo)
  {
    // `shared_from_this` needs an object already owned by a `shared_ptr`, so none of the inbound
    // calls may be made from the constructor. False means either that there is no registry or that
    // the registry returned false; the caller cannot tell which.
    return m_streams && m_streams->addVideoSource(nodeId, streamInfo, shared_from_this());
  }

  bool ServerDocumentConnectionVideoStreams::processVideoStreamStop(const QByteArray& nodeId)
  {
    // Passing itself lets the registry see which connection asks for the stop, not just which node
    // is meant.
    return m_streams && m_streams->removeVideoSource(nodeId, shared_from_this());
  }

  bool ServerDocumentConnectionVideoStreams::processVideoStreamPacket(const QByteArray& nodeId, const QByteArray& data,
                                                                      unsigned frameId)
  {
    // The frame data goes on unchanged; nothing is checked or buffered here.
    return m_streams && m_streams->pushFrame(nodeId, data, shared_from_this(), frameId);
  }

  bool ServerDocumentConnectionVideoStreams::processVideoStreamRequestFrame(const QByteArray& nodeId, unsigned frameId)
  {
    // The client asks for a frame here. `sendVideoStreamRequestFrame` is the opposite direction,
    // where the client is asked for one.
    return m_streams && m_streams->pullFrame(nodeId, shared_from_this(), frameId);
  }

  void ServerDocumentConnectionVideoStreams::processVideoStreamException(const QByteArray& nodeId,
                                                                         const VideoStreamException& error)
  {
    // Unlike the other inbound calls this one reports nothing back: without a registry the error
    // is dropped silently.
    if (m_streams)
      m_streams->processException(nodeId, error, shared_from_this());
  }

  void ServerDocumentConnectionVideoStreams::sendVideoStreamStart(const QByteArray& nodeId,
                                                                  const QByteArray& streamInfo)
  {
    // The wire id is read at each send, so a changed id applies from the next message on.
    if (m_handler)
      m_handler->sendVideoStreamStart(m_documentWireId, nodeId, streamInfo);
  }

  void ServerDocumentConnectionVideoStreams::sendVideoStreamStop(const QByteArray& nodeId)
  {
    if (m_handler)
      m_handler->sendVideoStreamStop(m_documentWireId, nodeId);
  }

  void ServerDocumentConnectionVideoStreams::sendVideoStreamPacket(const QByteArray& nodeId, const QByteArray& data,
                                                                   unsigned frameId)
  {
    // No result is returned, so the registry cannot learn from this call that a packet was dropped
    // for want of a handler.
    if (m_handler)
      m_handler->sendVideoStreamPacket(m_documentWireId, nodeId, data, frameId);
  }

  void ServerDocumentConnectionVideoStreams::sendVideoStreamRequestFrame(const QByteArray& nodeId, unsigned frameId)
  {
    if (m_handler)
      m_handler->sendVideoStreamRequestFrame(m_documentWireId, nodeId, frameId);
  }

  void ServerDocumentConnectionVideoStreams::sendVideoStreamException(const QByteArray& nodeId,
                                                                      const VideoStreamException& error)
  {
    // Carries an error towards the client, while `processVideoStreamException` takes one from it
    // to the registry.
    if (m_handler)
      m_handler->sendVideoStreamException(m_documentWireId, nodeId, error);
  }
} // namespace Tandel
