// Tandel/video/VideoStreamHandler.hpp - the receiver of transport stream 6 on
// one engine connection, client or server side.
//
// The handler reads every chunk of stream 6 into a queue of actions, runs the
// queued actions against itself and offers one send operation per video
// message. It knows no documents: `VideoStreamHandlerImpl` finds the
// document's video stream object by the message's document wire id.
//
// Thread: the thread that drives the connection (the main thread on both
// sides). The handler takes no lock; other threads send through that
// thread's executor.
#pragma once

#include <Tandel/messages/MessageStatistics.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/video/VideoStreamAction.hpp>

#include <Brisko/TransportReceiver.hpp>
#include <Wendrel/BundleCore.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace Brisko
{
  class TransportManager;
}

namespace Tandel
{
  class VideoStreamException;

  class VideoStreamHandler : public Brisko::TransportReceiver
  {
  public:
    /// The transport stream of the video messages.
    static constexpr int STREAM_VIDEO = 6;

    /// Registers the five actions and becomes the transport's receiver of
    /// stream 6. `protocolVersion` goes to the writer and the readers;
    /// `connectionId` into error lines.
    VideoStreamHandler(std::shared_ptr<Brisko::TransportManager> transport, uint32_t protocolVersion,
                       uint32_t connectionId);
    VideoStreamHandler(const VideoStreamHandler&) = delete;
    VideoStreamHandler& operator=(const VideoStreamHandler&) = delete;
    /// Leaves the transport without a receiver for stream 6 (when it still
    /// names this handler).
    ~VideoStreamHandler() override;

    /// One chunk of stream 6: reads its messages into pending actions. A
    /// message that does not read stops the connection ("Early problem in
    /// video handler: %1"); the actions read before it stay pending. Another
    /// stream index is a programming error and ends the process.
    void receiveData(int stream, const QByteArray& data) override;

    virtual void handleVideoStreamStart(const MessageVideoStreamStart& message) = 0;
    virtual void handleVideoStreamStop(const MessageVideoStreamStop& message) = 0;
    virtual void handleVideoStreamPacket(const MessageVideoStreamPacket& message) = 0;
    virtual void handleVideoStreamRequestFrame(const MessageVideoStreamRequestFrame& message) = 0;
    virtual void handleVideoStreamException(const MessageVideoStreamException& message) = 0;

    /// Runs the pending actions in arrival order and empties the list. An
    /// action that throws stops the connection ("Problem in video handler:
    /// %1"); the following actions still run. Not to be entered from an
    /// action it runs.
    virtual void processIncomingMessages();

    /// Ends the owning connection with the reason.
    virtual void stopAfterError(const QString& text) = 0;

    /// Each send builds one message and hands it to the transport as a chunk
    /// of its own. A field over its limit throws std::invalid_argument and
    /// nothing is sent. Start, Stop and Exception go with frame id 0.
    void sendVideoStreamStart(uint32_t documentWireId, const QByteArray& nodeId, const QByteArray& streamInfo);
    void sendVideoStreamStop(uint32_t documentWireId, const QByteArray& nodeId);
    void sendVideoStreamPacket(uint32_t documentWireId, const QByteArray& nodeId, const QByteArray& data,
                               uint32_t frameId);
    void sendVideoStreamRequestFrame(uint32_t documentWireId, const QByteArray& nodeId, uint32_t frameId);
    void sendVideoStreamException(uint32_t documentWireId, const QByteArray& nodeId, const VideoStreamException& error);

    [[nodiscard]] uint32_t connectionId() const { return m_connectionId; }
    [[nodiscard]] uint32_t protocolVersion() const { return m_writer.protocolVersion(); }
    [[nodiscard]] const MessageStatistics& statistics() const { return m_statistics; }
    [[nodiscard]] const std::shared_ptr<Brisko::TransportManager>& transport() const { return m_transport; }
    /// Actions read but not yet run.
    [[nodiscard]] int pendingActionCount() const { return int(m_pending.size()); }
    /// The handler's own class name, for log lines (found once, at the
    /// first use after construction).
    [[nodiscard]] const QByteArray& className() const;

  private:
    void sendMessage(const MessageVideoBasic& message);

    std::shared_ptr<Brisko::TransportManager> m_transport;
    Wendrel::BundleCore m_bundle;
    MessageStatistics m_statistics;
    MessageWriter m_writer;
    VideoStreamActionFactory m_factory;
    VideoStreamActionFactory::ActionList m_pending;
    uint32_t m_connectionId;
    mutable QByteArray m_className;
  };
} // namespace Tandel
