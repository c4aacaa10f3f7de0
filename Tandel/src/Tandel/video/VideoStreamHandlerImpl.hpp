// Tandel/video/VideoStreamHandlerImpl.hpp - the video stream handler of one
// kind of connection: it finds the document's video stream object (`Streams`)
// by the message's document wire id and hands each message on to it.
//
// `Streams` offers processVideoStreamStart(nodeId, streamInfo),
// processVideoStreamStop(nodeId), processVideoStreamPacket(nodeId, data,
// frameId), processVideoStreamRequestFrame(nodeId, frameId) and
// processVideoStreamException(nodeId, VideoStreamException); their results
// are not looked at. `Connection` offers stopAfterError(QString). Each side
// supplies `requestVideoStreamsFromHost`, which asks its connection's document
// handler for the document of a wire id.
#pragma once

#include <Tandel/video/VideoStreamException.hpp>
#include <Tandel/video/VideoStreamHandler.hpp>

#include <Torvik/log/Trace.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace Tandel
{
  template <typename Streams, typename Connection>
  class VideoStreamHandlerImpl : public VideoStreamHandler
  {
  public:
    /// `connection` owns the handler and outlives it.
    VideoStreamHandlerImpl(Connection* connection, std::shared_ptr<Brisko::TransportManager> transport,
                           uint32_t protocolVersion, uint32_t connectionId)
      : VideoStreamHandler(std::move(transport), protocolVersion, connectionId), m_connection(connection)
    {
    }

    void handleVideoStreamStart(const MessageVideoStreamStart& message) override
    {
      if (auto streams = documentVideoStreamsByWireId(message.documentWireId))
        streams->processVideoStreamStart(message.nodeId, message.streamInfo);
    }

    void handleVideoStreamStop(const MessageVideoStreamStop& message) override
    {
      if (auto streams = documentVideoStreamsByWireId(message.documentWireId))
        streams->processVideoStreamStop(message.nodeId);
    }

    void handleVideoStreamPacket(const MessageVideoStreamPacket& message) override
    {
      if (auto streams = documentVideoStreamsByWireId(message.documentWireId))
        streams->processVideoStreamPacket(message.nodeId, message.data, message.frameId);
    }

    void handleVideoStreamRequestFrame(const MessageVideoStreamRequestFrame& message) override
    {
      if (auto streams = documentVideoStreamsByWireId(message.documentWireId))
        streams->processVideoStreamRequestFrame(message.nodeId, message.frameId);
    }

    void handleVideoStreamException(const MessageVideoStreamException& message) override
    {
      if (auto streams = documentVideoStreamsByWireId(message.documentWireId))
        streams->processVideoStreamException(message.nodeId, VideoStreamException::fromMessage(message));
    }

    void stopAfterError(const QString& text) override
    {
      if (m_connection)
        m_connection->stopAfterError(text);
    }

    /// The video stream object of the document with the wire id, or null. A
    /// cached entry is used as it is (a gone one gives null without asking
    /// again); otherwise the host is asked and a found object is cached.
    std::shared_ptr<Streams> documentVideoStreamsByWireId(uint32_t wireId)
    {
      const QByteArray name = className();
      auto it = m_streamsByWireId.find(wireId);
      if (it != m_streamsByWireId.end())
      {
        if (auto streams = it->second.lock())
        {
          Torvik::Trace::trace("TandelVideo", Torvik::Trace::DEBUG,
                               "%s::documentVideoStreamsByWireId # Got pointer for the document wireId %u",
                               name.constData(), wireId);
          return streams;
        }
        Torvik::Trace::trace("TandelVideo", Torvik::Trace::DEBUG,
                             "%s::documentVideoStreamsByWireId # Look up for the document wireId %u -- can't lock "
                             "weak ptr",
                             name.constData(), wireId);
        return nullptr;
      }
      Torvik::Trace::trace("TandelVideo", Torvik::Trace::DEBUG,
                           "%s::documentVideoStreamsByWireId # Look up for the document wireId %u -- no such wireId, "
                           "trying to request it from host",
                           name.constData(), wireId);
      std::shared_ptr<Streams> streams = requestVideoStreamsFromHost(wireId);
      if (streams)
      {
        m_streamsByWireId.emplace(wireId, streams);
        Torvik::Trace::trace("TandelVideo", Torvik::Trace::DEBUG,
                             "%s::processVideoStreamIntroduce Cached video streams ptr for document %u",
                             name.constData(), wireId);
      }
      return streams;
    }

    [[nodiscard]] Connection* connection() const { return m_connection; }

  protected:
    /// Asks the connection's document handler for the document connection of
    /// the wire id and returns its video stream object; null, with the reason
    /// logged at ERROR, when there is none.
    virtual std::shared_ptr<Streams> requestVideoStreamsFromHost(uint32_t wireId) = 0;

    Connection* m_connection;
    std::map<uint32_t, std::weak_ptr<Streams>> m_streamsByWireId;
  };
} // namespace Tandel
