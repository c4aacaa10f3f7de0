/*
 * Turns each frame request into one message to the server and keeps at most one promise waiting
 * for the picture. requestFrame() puts the promise into a slot under a mutex; a decoded frame, a
 * failure, a stop or a newer request takes it out again. Whoever takes it out is the only one to
 * complete it, so two threads cannot complete the same promise. start() must have succeeded before
 * feedFrame() and stop() act on the slot.
 */
#include <Tandel/video/VideoStreamReceiver.hpp>

#include <Tandel/video/VideoStreamException.hpp>
#include <Tandel/video/VideoStreamHandler.hpp>

#include <Async/Future.hpp>
#include <Async/Promise.hpp>
#include <Torvik/log/Trace.hpp>

#include <stdexcept>
#include <utility>

namespace Tandel
{
  VideoStreamReceiver::VideoStreamReceiver(std::weak_ptr<VideoStreamHandler> handler, uint32_t documentWireId,
                                           QByteArray nodeId, QByteArray streamInfo)
    : m_handler(std::move(handler)),
      m_documentWireId(documentWireId),
      m_nodeId(std::move(nodeId)),
      m_streamInfo(std::move(streamInfo))
  {
  }

  VideoStreamReceiver::~VideoStreamReceiver()
  {
    if (m_started.load() == 0)
      return;
    if (auto pending = takePending())
      pending->setException(std::runtime_error("Stream stopped"));
  }

  // Empties the slot and returns what was in it, null if nothing was. Callers complete the promise
  // after the lock is released, since a continuation may call back into this object.
  std::shared_ptr<VideoStreamReceiver::ImagePromise> VideoStreamReceiver::takePending()
  {
    std::lock_guard lock(m_pendingMutex);
    return std::exchange(m_pendingRequest, nullptr);
  }

  bool VideoStreamReceiver::hasPendingRequest() const
  {
    std::lock_guard lock(m_pendingMutex);
    return m_pendingRequest != nullptr;
  }

  bool VideoStreamReceiver::start()
  {
    if (m_started.load() == 1)
      return true;
    if (m_handler.expired())
      return false;
    m_started.store(1);
    return true;
  }

  Async::Future<std::shared_ptr<Torvik::VideoImage>> VideoStreamReceiver::requestFrame()
  {
    const std::shared_ptr<VideoStreamHandler> handler = m_handler.lock();
    if (!handler)
      return Async::makeFuture(std::shared_ptr<Torvik::VideoImage>());
    auto request = std::make_shared<ImagePromise>();
    auto future = request->getFuture();
    std::shared_ptr<ImagePromise> previous;
    {
      std::lock_guard lock(m_pendingMutex);
      // The new promise is in place before the message goes out, so a quick answer finds it.
      previous = std::exchange(m_pendingRequest, request);
    }
    // Failed outside the lock: a continuation without an executor runs here.
    if (previous)
      previous->setException(std::runtime_error("Request canceled"));
    // fetch_add returns the old value: the first request gets 0 + 1 = 1.
    const int32_t frameId = m_lastFrameId.fetch_add(1) + 1;
    handler->sendVideoStreamRequestFrame(m_documentWireId, m_nodeId, uint32_t(frameId));
    return future;
  }

  void VideoStreamReceiver::stop()
  {
    if (m_started.load() == 0)
      return;
    if (auto pending = takePending())
      pending->setException(std::runtime_error("Stream stopped"));
  }

  void VideoStreamReceiver::stopWithException(const VideoStreamException& error)
  {
    // The error's text goes only to the log; the waiting future fails with the plain "Stream
    // stopped".
    Torvik::Trace::error("VideoStreamReceiver # stopWithException %s documentWireId %u nodeWireId %s",
                         error.message().toUtf8().constData(), m_documentWireId, m_nodeId.constData());
    stop();
  }

  QByteArray VideoStreamReceiver::streamInfo() { return m_streamInfo; }

  void VideoStreamReceiver::feedFrame(const std::shared_ptr<Torvik::VideoImage>& image)
  {
    if (m_started.load() == 0)
    {
      Torvik::Trace::warning(
        "VideoStreamReceiver # feedFrame Received a frame for the stopped video receiver documentWireId %u nodeId %s",
        m_documentWireId, m_nodeId.constData());
      return;
    }
    if (auto pending = takePending())
      pending->setValue(image);
  }

  bool VideoStreamReceiver::failFrame(uint32_t frameId, const QString& text)
  {
    // Checked before the slot is emptied: with frames 1 and 2 requested, a late failure of 1 must
    // leave request 2 waiting.
    if (frameId != uint32_t(m_lastFrameId.load()))
      return false;
    auto pending = takePending();
    if (!pending)
      return false;
    pending->setException(std::runtime_error(text.toStdString()));
    return true;
  }
} // namespace Tandel
