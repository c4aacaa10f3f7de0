// Tandel/client/replica/ClientDocumentConnectionVideoStreams.hpp - the live
// video streams of one open document, seen from this client.
//
// Per canvas item (by node id) the object knows whether this client takes no
// part in the item's stream, streams it (the application handed over a
// creator that produces frames) or receives it (through a
// `VideoStreamReceiver`). Streams are pulled: the server asks the streamer
// for each frame and a receiver asks the server for each frame.
//
// Threads: every public operation and message entry point runs on the
// connection's thread (the main thread); the map and the items' state and
// creators are touched only there. Encoding and decoding run on the codec
// executor, one serial queue per item so that an item's packets are coded
// in order and never at the same time; sends run on the send executor (the
// main-thread executor). Worker tasks hold the object, its items and the
// handler only weakly, and hand what they must release back to the send
// executor, so that no main-thread object is destroyed on a worker.
//
// The first item this process streams or receives sets up FFmpeg's network
// and device layers (`CodecLibrary::setUpStreamLayers`), once; opening a
// document alone loads no video library.
#pragma once

#include <Attrix/Node.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Async
{
  class Executor;
}

namespace Tandel
{
  class VideoStreamCreator;
  class VideoStreamException;
  class VideoStreamHandler;
  class VideoStreamReceiver;

  class ClientDocumentConnectionVideoStreams : public Attrix::Node,
                                               public std::enable_shared_from_this<ClientDocumentConnectionVideoStreams>
  {
  public:
    enum StreamState : int
    {
      INACTIVE = 0,
      STREAMING = 1,
      RECEIVING = 2,
    };

    /// Key frame interval of the encoders this object makes.
    static constexpr uint32_t GOP_SIZE = 20;
    /// Bounds per item against a server that floods: frame requests being
    /// produced or encoded (more are answered with a FrameError "Too many
    /// frames waiting"), and received packets waiting for decoding, by count
    /// and by bytes (one packet always passes; more are dropped with an
    /// error line). The server asks one frame at a time and answers each
    /// request once, so its own traffic never reaches them.
    static constexpr int MAX_FRAMES_IN_FLIGHT = 8;
    static constexpr int MAX_PACKETS_IN_FLIGHT = 8;
    static constexpr int64_t MAX_PACKET_BYTES_IN_FLIGHT = 64LL * 1024 * 1024;

    /// `handler` is the connection's video stream handler (held weakly: a
    /// send after the connection is gone is skipped with an ERROR line);
    /// `sendExecutor` runs the sends of encoded frames on the connection's
    /// thread; `codecExecutor` runs encoding and decoding.
    ClientDocumentConnectionVideoStreams(const std::shared_ptr<VideoStreamHandler>& handler,
                                         std::shared_ptr<Async::Executor> sendExecutor,
                                         std::shared_ptr<Async::Executor> codecExecutor);
    ~ClientDocumentConnectionVideoStreams() override;
    ClientDocumentConnectionVideoStreams(const ClientDocumentConnectionVideoStreams&) = delete;
    ClientDocumentConnectionVideoStreams& operator=(const ClientDocumentConnectionVideoStreams&) = delete;
    /// Takes the other registry's items, handler and executors; the moved-from
    /// object knows no item. A moved object is not yet owned by a shared
    /// pointer: make it owned before its tasks run.
    ClientDocumentConnectionVideoStreams(ClientDocumentConnectionVideoStreams&& other);
    ClientDocumentConnectionVideoStreams& operator=(ClientDocumentConnectionVideoStreams&& other);

    [[nodiscard]] uint32_t documentWireId() const { return m_documentWireId; }
    void setDocumentWireId(uint32_t id) { m_documentWireId = id; }

    /// Starts streaming the item with the application's creator: started,
    /// asked for its stream information, and the start announced.
    void setVideoStreamCreator(const QByteArray& nodeId, std::shared_ptr<VideoStreamCreator> creator);
    /// Stops streaming the item: the creator is stopped, the stop announced
    /// and the item forgotten.
    void removeVideoStreamCreator(const QByteArray& nodeId);
    /// A receiver of an item that the server announced; empty on refusal.
    /// Sends nothing: the server learns of it from its first frame request.
    std::shared_ptr<VideoStreamCreator> subscribeForVideoStream(const QByteArray& nodeId);
    void unsubscribeFromVideoStream(const QByteArray& nodeId);
    /// Every known item that this client does not stream, in node id order.
    [[nodiscard]] std::vector<QByteArray> remoteVideoStreamsList() const;

    /// The item's state; false when the item is unknown.
    bool streamState(const QByteArray& nodeId, StreamState* state) const;
    /// The stream information last announced for the item; empty when unknown.
    [[nodiscard]] QByteArray streamInfo(const QByteArray& nodeId) const;

    // Received messages, from the connection's video stream handler.
    void processVideoStreamStart(const QByteArray& nodeId, const QByteArray& streamInfo);
    void processVideoStreamStop(const QByteArray& nodeId);
    void processVideoStreamPacket(const QByteArray& nodeId, const QByteArray& data, uint32_t frameId);
    void processVideoStreamRequestFrame(const QByteArray& nodeId, uint32_t frameId);
    void processVideoStreamException(const QByteArray& nodeId, const VideoStreamException& error);

    struct CodecState;
    struct StreamingState;

  private:
    void sendVideoStreamStart(const QByteArray& nodeId, const QByteArray& streamInfo);
    void sendVideoStreamStop(const QByteArray& nodeId);
    void sendException(const QByteArray& nodeId, const VideoStreamException& error);
    void raiseNodeEvent(const QByteArray& event, const QByteArray& nodeId);
    std::shared_ptr<StreamingState> find(const QByteArray& nodeId) const;
    std::shared_ptr<StreamingState> findOrAdd(const QByteArray& nodeId);
    std::shared_ptr<VideoStreamHandler> handlerForSend(const char* what, const QByteArray& nodeId) const;

    struct ByteOrder
    {
      bool operator()(const QByteArray& a, const QByteArray& b) const;
    };

    uint32_t m_documentWireId = 0;
    std::map<QByteArray, std::shared_ptr<StreamingState>, ByteOrder> m_streams;
    std::weak_ptr<VideoStreamHandler> m_handler;
    std::shared_ptr<Async::Executor> m_codecExecutor;
    std::shared_ptr<Async::Executor> m_sendExecutor;
  };
} // namespace Tandel
