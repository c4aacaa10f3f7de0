// Tandel/video/VideoStreamReceiver.hpp - the engine's creator for an item that
// another client streams: each frame request goes to the server, and the next
// decoded frame answers it.
#pragma once

#include <Tandel/video/VideoStreamCreator.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Async
{
  template <typename T>
  class Promise;
}

namespace Tandel
{
  class VideoStreamHandler;

  /// At most one request is outstanding: asking again cancels the previous
  /// one ("Request canceled"). Frame ids are 1, 2, 3 and so on.
  ///
  /// Threads: `requestFrame`, `stop`, `stopWithException` and the destructor
  /// run on the client connection's thread, `feedFrame` on the codec
  /// executor; the pending request is guarded by a mutex. A returned future is
  /// fulfilled on the codec executor's thread.
  class VideoStreamReceiver : public VideoStreamCreator
  {
  public:
    VideoStreamReceiver(std::weak_ptr<VideoStreamHandler> handler, uint32_t documentWireId, QByteArray nodeId,
                        QByteArray streamInfo);
    /// Fails a pending request with "Stream stopped".
    ~VideoStreamReceiver() override;

    /// True once started; false when the handler is gone before the first start.
    bool start() override;
    /// Sends a frame request; an already fulfilled empty pointer when the
    /// handler is gone (nothing sent).
    Async::Future<std::shared_ptr<Torvik::VideoImage>> requestFrame() override;
    /// Fails a pending request with "Stream stopped"; later requests may still be sent.
    void stop() override;
    void stopWithException(const VideoStreamException& error) override;
    QByteArray streamInfo() override;

    /// Fulfils the pending request, if any, with the image; with none the
    /// image is dropped. A receiver never started only logs a warning.
    void feedFrame(const std::shared_ptr<Torvik::VideoImage>& image);
    /// Fails the pending request with std::runtime_error carrying `text`,
    /// only when one is pending and `frameId` is the last frame id sent.
    /// True when a request was failed.
    bool failFrame(uint32_t frameId, const QString& text);

    [[nodiscard]] uint32_t documentWireId() const { return m_documentWireId; }
    [[nodiscard]] const QByteArray& nodeId() const { return m_nodeId; }
    [[nodiscard]] int32_t lastFrameId() const { return m_lastFrameId.load(); }
    [[nodiscard]] bool isStarted() const { return m_started.load() != 0; }
    [[nodiscard]] bool hasPendingRequest() const;

  private:
    using ImagePromise = Async::Promise<std::shared_ptr<Torvik::VideoImage>>;

    std::shared_ptr<ImagePromise> takePending();

    std::atomic<uint32_t> m_started{0};
    mutable std::mutex m_pendingMutex;
    std::shared_ptr<ImagePromise> m_pendingRequest;
    std::weak_ptr<VideoStreamHandler> m_handler;
    uint32_t m_documentWireId;
    QByteArray m_nodeId;
    QByteArray m_streamInfo;
    std::atomic<int32_t> m_lastFrameId{0};
  };
} // namespace Tandel
