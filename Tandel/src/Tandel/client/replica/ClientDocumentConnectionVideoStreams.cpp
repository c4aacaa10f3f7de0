/*
 * Keeps the video streams of one document on the client, where an item either streams its own
 * frames to the server or receives frames from it. Calls and server messages arrive on the
 * connection's thread and move the item between INACTIVE, STREAMING and RECEIVING. Coding runs
 * elsewhere: a frame request goes from the creator's future through the item's codec queue to the
 * encoder, and the result returns over the send executor; a packet goes through the same queue to
 * the decoder and into the receiver. Queued work holds the item weakly and its codec state
 * strongly, so removing an item does not pull the coder from under a running task.
 */
#include <Tandel/client/replica/ClientDocumentConnectionVideoStreams.hpp>

#include <Tandel/video/CodecLibrary.hpp>
#include <Tandel/video/VideoDecoder.hpp>
#include <Tandel/video/VideoEncoder.hpp>
#include <Tandel/video/VideoStreamCreator.hpp>
#include <Tandel/video/VideoStreamException.hpp>
#include <Tandel/video/VideoStreamHandler.hpp>
#include <Tandel/video/VideoStreamReceiver.hpp>

#include <Async/Executor.hpp>
#include <Async/Future.hpp>
#include <Async/Try.hpp>
#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/media/VideoImage.hpp>

#include <QtCore/QString>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace Tandel
{
  namespace
  {
    /// Runs the codec tasks of one item one after another, first in first
    /// out, over an executor that may run tasks on several threads. The
    /// executor is held weakly: tasks added after its owner is gone are
    /// dropped.
    class ClientVideoCodecQueue : public std::enable_shared_from_this<ClientVideoCodecQueue>
    {
    public:
      explicit ClientVideoCodecQueue(std::weak_ptr<Async::Executor> executor) : m_executor(std::move(executor)) {}

      // Appends the task and schedules a drain if none is pending. With three tasks added to an
      // idle queue, the first sets m_running and schedules, while the second and third are just
      // appended and picked up by that same drain. The queue must be owned by a shared_ptr, since
      // shared_from_this is used.
      void add(Async::Function<void()> task)
      {
        {
          std::lock_guard lock(m_mutex);
          m_tasks.push_back(std::move(task));
          if (m_running)
            return;
          m_running = true;
        }
        // Locked after the mutex is released, so neither the executor's code nor its destruction
        // runs while m_mutex is held.
        auto executor = m_executor.lock();
        if (!executor)
        {
          // Released outside the lock: a task may hold a receiver whose
          // pending request runs the application's code when it goes.
          std::deque<Async::Function<void()>> dropped;
          {
            std::lock_guard lock(m_mutex);
            dropped.swap(m_tasks);
            // Cleared so that a later add tries the executor again and drops its task too, instead
            // of piling tasks up behind a drain that will not come.
            m_running = false;
          }
          return;
        }
        // The captured self keeps the queue alive until the drain has finished, even if the item
        // that owned it is removed meanwhile.
        executor->add([self = shared_from_this()] { self->drain(); });
      }

    private:
      // Takes one task at a time and runs it without the lock, so a running task may add further
      // tasks to the same queue. They are handled by this loop in their turn.
      void drain()
      {
        for (;;)
        {
          // Declared inside the loop so that a finished task and all it captured are destroyed
          // before the next one starts, and outside the lock.
          Async::Function<void()> task;
          {
            std::lock_guard lock(m_mutex);
            if (m_tasks.empty())
            {
              // Cleared under the same lock that found the queue empty. If the lock were released
              // in between, an add could append its task, see m_running still true and return, and
              // that task would wait until some later add.
              m_running = false;
              return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
          }
          // A throwing task is logged and the loop goes on. If the exception left drain, m_running
          // would stay true and no later add would schedule another drain.
          try
          {
            task();
          }
          catch (const std::exception& error)
          {
            Torvik::Trace::error("ClientVideoCodecQueue::drain # codec task failed: %s", error.what());
          }
          catch (...)
          {
            Torvik::Trace::error("ClientVideoCodecQueue::drain # codec task failed");
          }
        }
      }

      std::weak_ptr<Async::Executor> m_executor;
      std::mutex m_mutex;
      std::deque<Async::Function<void()>> m_tasks;
      // True from the add that schedules a drain until that drain finds the queue empty. Guarded
      // by m_mutex, it keeps at most one drain scheduled or running, and that is what makes the
      // tasks run one by one.
      bool m_running = false;
    };

    // The format must take a string and then an unsigned number, in this order, because the
    // arguments are passed on as they are.
    void clientVideoDebug(const char* fmt, const QByteArray& nodeId, uint32_t value)
    {
      Torvik::Trace::trace("TandelVideo", Torvik::Trace::DEBUG, fmt, nodeId.constData(), value);
    }

    // FFmpeg's network and device layers are set up when this client first
    // takes part in a stream, not when a document opens: their libraries
    // are opened then, so that a program that never streams (the server
    // among them) never maps them. The VP8 codecs work without them, so a
    // missing library is an error of the stream that goes on.
    void setUpClientStreamLayers(const char* method, const QByteArray& nodeId)
    {
      if (!CodecLibrary::setUpStreamLayers())
        Torvik::Trace::error("ClientDocumentConnectionVideoStreams::%s # FFmpeg's network and device layers are not "
                             "set up for the node %s: %s",
                             method, nodeId.constData(), qUtf8Printable(CodecLibrary::layersError()));
    }
  } // namespace

  /// The coding side of one item, touched only by that item's codec tasks.
  struct ClientDocumentConnectionVideoStreams::CodecState
  {
    std::shared_ptr<ClientVideoCodecQueue> queue;
    // Null until the first frame is encoded, and replaced by clientVideoEncode when the frame size
    // changes.
    std::shared_ptr<VideoEncoder> encoder;
    // Null until the first received packet is decoded, then kept for the following ones, since a
    // decoder builds later frames on earlier ones.
    std::shared_ptr<VideoDecoder> decoder;
    /// Frame requests being produced or encoded, and received packets (with
    /// their bytes) waiting for decoding; counted on the connection's
    /// thread, taken back by the codec tasks.
    std::atomic<int> framesInFlight{0};
    std::atomic<int> packetsInFlight{0};
    std::atomic<int64_t> packetBytesInFlight{0};
  };

  /// One item; its state, stream information and creator are touched only on
  /// the connection's thread.
  struct ClientDocumentConnectionVideoStreams::StreamingState
  {
    // setVideoStreamCreator moves it to STREAMING and subscribeForVideoStream to RECEIVING, and
    // both demand INACTIVE first, so an item cannot send and receive at once.
    StreamState state = INACTIVE;
    // What the server announced for a remote stream. The information of a local stream is sent out
    // by setVideoStreamCreator but not stored here.
    QByteArray streamInfo;
    // The application's source while STREAMING, a VideoStreamReceiver while RECEIVING. Code that
    // needs the receiver has to cast and handle a null result.
    std::shared_ptr<VideoStreamCreator> creator;
    // Shared with the queued tasks, which may still run after the item has left the map.
    std::shared_ptr<CodecState> codec;
  };

  // Orders node ids by their bytes, not by any number in them: "n10" comes before "n2" because '1'
  // is less than '2'. It has to stay a strict order, as the map treats two ids as equal when
  // neither is less than the other.
  bool ClientDocumentConnectionVideoStreams::ByteOrder::operator()(const QByteArray& a, const QByteArray& b) const
  {
    return qstrcmp(a, b) < 0;
  }

  ClientDocumentConnectionVideoStreams::ClientDocumentConnectionVideoStreams(
    const std::shared_ptr<VideoStreamHandler>& handler, std::shared_ptr<Async::Executor> sendExecutor,
    std::shared_ptr<Async::Executor> codecExecutor)
    : m_handler(handler), m_codecExecutor(std::move(codecExecutor)), m_sendExecutor(std::move(sendExecutor))
  {
    // The names must match those given to raiseNodeEvent in processVideoStreamStart and
    // processVideoStreamStop.
    eventAddOut("stream-started");
    eventAddOut("stream-stopped");
  }

  ClientDocumentConnectionVideoStreams::~ClientDocumentConnectionVideoStreams() = default;

  // Moves the base first, which touches just the Node part of other, so the members read
  // afterwards are still intact. The exchanges leave other with wire id 0, no items and no handler
  // or executors.
  ClientDocumentConnectionVideoStreams::ClientDocumentConnectionVideoStreams(
    ClientDocumentConnectionVideoStreams&& other)
    : Attrix::Node(std::move(other)),
      m_documentWireId(std::exchange(other.m_documentWireId, 0)),
      m_streams(std::exchange(other.m_streams, {})),
      m_handler(std::exchange(other.m_handler, {})),
      m_codecExecutor(std::exchange(other.m_codecExecutor, {})),
      m_sendExecutor(std::exchange(other.m_sendExecutor, {}))
  {
  }

  ClientDocumentConnectionVideoStreams&
  ClientDocumentConnectionVideoStreams::operator=(ClientDocumentConnectionVideoStreams&& other)
  {
    // Without this check a self-assignment would go on to move the base into itself.
    if (this == &other)
      return *this;
    Attrix::Node::operator=(std::move(other));
    m_documentWireId = std::exchange(other.m_documentWireId, 0);
    m_streams = std::exchange(other.m_streams, {});
    m_handler = std::exchange(other.m_handler, {});
    m_codecExecutor = std::exchange(other.m_codecExecutor, {});
    m_sendExecutor = std::exchange(other.m_sendExecutor, {});
    return *this;
  }

  // Returns null for an unknown node and adds nothing. The caller gets its own shared_ptr, so the
  // item stays valid for the rest of a method even if the map entry is erased in the meantime.
  std::shared_ptr<ClientDocumentConnectionVideoStreams::StreamingState>
  ClientDocumentConnectionVideoStreams::find(const QByteArray& nodeId) const
  {
    auto it = m_streams.find(nodeId);
    return it == m_streams.end() ? nullptr : it->second;
  }

  std::shared_ptr<ClientDocumentConnectionVideoStreams::StreamingState>
  ClientDocumentConnectionVideoStreams::findOrAdd(const QByteArray& nodeId)
  {
    // Indexing inserts a null pointer for a new id, and the reference lets the block below fill
    // that very slot. Each item gets its own codec queue, so items can be coded in parallel while
    // the tasks of one item stay in order.
    auto& entry = m_streams[nodeId];
    if (!entry)
    {
      entry = std::make_shared<StreamingState>();
      entry->codec = std::make_shared<CodecState>();
      entry->codec->queue = std::make_shared<ClientVideoCodecQueue>(m_codecExecutor);
    }
    return entry;
  }

  // The handler is held weakly and may be gone at any time. A null result has already been logged,
  // with what as the word for the lost message, so callers just skip the send.
  std::shared_ptr<VideoStreamHandler>
  ClientDocumentConnectionVideoStreams::handlerForSend(const char* what, const QByteArray& nodeId) const
  {
    auto handler = m_handler.lock();
    if (!handler)
      Torvik::Trace::error(
        "ClientDocumentConnectionVideoStreams # No video stream handler, %s for the node %s document "
        "%u not sent",
        what, nodeId.constData(), m_documentWireId);
    return handler;
  }

  void ClientDocumentConnectionVideoStreams::sendVideoStreamStart(const QByteArray& nodeId,
                                                                  const QByteArray& streamInfo)
  {
    auto handler = handlerForSend("start", nodeId);
    if (!handler)
      return;
    handler->sendVideoStreamStart(m_documentWireId, nodeId, streamInfo);
    clientVideoDebug("Sent video stream start message for the node %s document wireId %u", nodeId, m_documentWireId);
  }

  void ClientDocumentConnectionVideoStreams::sendVideoStreamStop(const QByteArray& nodeId)
  {
    auto handler = handlerForSend("stop", nodeId);
    if (!handler)
      return;
    handler->sendVideoStreamStop(m_documentWireId, nodeId);
    clientVideoDebug("Send video stream stop message for the node %s document wireId %u", nodeId, m_documentWireId);
  }

  void ClientDocumentConnectionVideoStreams::sendException(const QByteArray& nodeId, const VideoStreamException& error)
  {
    if (auto handler = handlerForSend("exception", nodeId))
      handler->sendVideoStreamException(m_documentWireId, nodeId, error);
  }

  // The payload holds the node id alone; a listener that needs more asks streamState or streamInfo
  // for it.
  void ClientDocumentConnectionVideoStreams::raiseNodeEvent(const QByteArray& event, const QByteArray& nodeId)
  {
    Torvik::BinaryData payload;
    payload.write(nodeId);
    eventSend(event, payload);
  }

  void ClientDocumentConnectionVideoStreams::setVideoStreamCreator(const QByteArray& nodeId,
                                                                   std::shared_ptr<VideoStreamCreator> creator)
  {
    clientVideoDebug("ClientDocumentConnectionVideoStreams # setVideoStreamCreator called for node %s document %u",
                     nodeId, m_documentWireId);
    auto entry = findOrAdd(nodeId);
    // A node that is already streaming or receiving is refused and keeps its present creator; it
    // has to be released first.
    if (entry->state != INACTIVE)
    {
      Torvik::Trace::error("Setting stream creator for the active node %s document %u", nodeId.constData(),
                           m_documentWireId);
      return;
    }
    setUpClientStreamLayers("setVideoStreamCreator", nodeId);
    entry->creator = std::move(creator);
    // Set before the start message goes out, so that a frame request which follows it finds the
    // item STREAMING and is not refused.
    entry->state = STREAMING;
    QByteArray info;
    if (entry->creator)
    {
      (void)entry->creator->start();
      // Read after start, so the creator can settle its stream information while starting.
      info = entry->creator->streamInfo();
    }
    sendVideoStreamStart(nodeId, info);
    clientVideoDebug("Node %s document %u state is set to STREAMING", nodeId, m_documentWireId);
  }

  void ClientDocumentConnectionVideoStreams::removeVideoStreamCreator(const QByteArray& nodeId)
  {
    clientVideoDebug(
      "ClientDocumentConnectionVideoStreams # removeVideoStreamCreator called for node %s of document %u ", nodeId,
      m_documentWireId);
    auto entry = find(nodeId);
    if (!entry)
    {
      Torvik::Trace::error("Trying to remove video creator for the UNREGISTERED node %s", nodeId.constData());
      return;
    }
    if (entry->state != STREAMING)
    {
      Torvik::Trace::error("Trying to remove video stream creator for the node %s document %u that is not STREAMING",
                           nodeId.constData(), m_documentWireId);
      return;
    }
    if (entry->creator)
      entry->creator->stop();
    else
      Torvik::Trace::error("Can't lock stream creator for the node %s document %u", nodeId.constData(),
                           m_documentWireId);
    sendVideoStreamStop(nodeId);
    // The item is erased, not just set to INACTIVE. Encoding tasks still queued notice this
    // through their expired weak pointer and answer with an error, and a later
    // setVideoStreamCreator begins with fresh codec state.
    m_streams.erase(nodeId);
  }

  // Works for a node already known from processVideoStreamStart; an unknown, active or already
  // supplied one gives null. The receiver is returned to the caller and also kept in the item,
  // where processVideoStreamPacket looks it up to feed decoded frames.
  std::shared_ptr<VideoStreamCreator>
  ClientDocumentConnectionVideoStreams::subscribeForVideoStream(const QByteArray& nodeId)
  {
    auto entry = find(nodeId);
    if (!entry)
    {
      Torvik::Trace::error("Requested to subscribe video stream for the UNREGISTERED node %s", nodeId.constData());
      return nullptr;
    }
    if (entry->state != INACTIVE)
    {
      Torvik::Trace::error("The node %s should be INACTIVE to subscribe it for the stream", nodeId.constData());
      return nullptr;
    }
    if (entry->creator)
    {
      Torvik::Trace::error("The node %s already have the stream creator", nodeId.constData());
      return nullptr;
    }
    setUpClientStreamLayers("subscribeForVideoStream", nodeId);
    entry->state = RECEIVING;
    // Uses the information stored when the server announced the stream, which is why
    // processVideoStreamStart has to come first.
    auto receiver = std::make_shared<VideoStreamReceiver>(m_handler, m_documentWireId, nodeId, entry->streamInfo);
    if (!receiver->start())
    {
      Torvik::Trace::error("Can't start stream receiver for the node %s", nodeId.constData());
      return nullptr;
    }
    entry->creator = receiver;
    return receiver;
  }

  void ClientDocumentConnectionVideoStreams::unsubscribeFromVideoStream(const QByteArray& nodeId)
  {
    auto entry = find(nodeId);
    if (!entry)
    {
      Torvik::Trace::error("Requested to unsubscribe video stream from the UNREGISTERED node %s", nodeId.constData());
      return;
    }
    if (entry->state != RECEIVING)
    {
      Torvik::Trace::error("The node %s should be RECEIVING to unsubscribe it from the stream", nodeId.constData());
      return;
    }
    // State and creator are both reset before stop is called, so code run by stop already sees a
    // free item. The item itself stays in the map and can be subscribed again.
    entry->state = INACTIVE;
    if (auto creator = std::move(entry->creator))
      creator->stop();
    else
      Torvik::Trace::error("The node %s has no stream creator", nodeId.constData());
  }

  std::vector<QByteArray> ClientDocumentConnectionVideoStreams::remoteVideoStreamsList() const
  {
    std::vector<QByteArray> list;
    for (const auto& [nodeId, entry] : m_streams)
      if (entry->state != STREAMING)
        list.push_back(nodeId);
    return list;
  }

  // Tells whether the node is known. The state is written just for a known node, and the pointer
  // may be null when the caller wants the answer alone.
  bool ClientDocumentConnectionVideoStreams::streamState(const QByteArray& nodeId, StreamState* state) const
  {
    auto entry = find(nodeId);
    if (entry && state)
      *state = entry->state;
    return entry != nullptr;
  }

  QByteArray ClientDocumentConnectionVideoStreams::streamInfo(const QByteArray& nodeId) const
  {
    auto entry = find(nodeId);
    return entry ? entry->streamInfo : QByteArray();
  }

  void ClientDocumentConnectionVideoStreams::processVideoStreamStart(const QByteArray& nodeId,
                                                                     const QByteArray& streamInfo)
  {
    auto entry = findOrAdd(nodeId);
    // A start for a node streamed from here means a second streamer: the server gets a
    // StreamError, the local creator is stopped with the same error, and no event is raised.
    if (entry->state == STREAMING)
    {
      Torvik::Trace::error(
        "Someone else have started streaming for the same node %s Should not be possible, report an error and stop",
        nodeId.constData());
      const VideoStreamException error(VideoStreamException::StreamError,
                                       QStringLiteral("Discovered more than one streamer for the same node"), 0);
      sendException(nodeId, error);
      if (entry->creator)
        entry->creator->stopWithException(error);
      return;
    }
    // Stored before the event is raised, because a listener may subscribe at once and the receiver
    // is built from this value. An item that is already RECEIVING keeps its state and receiver.
    entry->streamInfo = streamInfo;
    raiseNodeEvent("stream-started", nodeId);
  }

  void ClientDocumentConnectionVideoStreams::processVideoStreamStop(const QByteArray& nodeId)
  {
    auto entry = find(nodeId);
    if (!entry)
    {
      Torvik::Trace::error("Server sent video stream stop notification for the UNREGISTERED node %s",
                           nodeId.constData());
      return;
    }
    // A stop for a stream sent from here is treated as an error by the server's side, not as the
    // end of a remote stream, so it is reported back and no stream-stopped event follows.
    if (entry->state == STREAMING)
    {
      const VideoStreamException error(VideoStreamException::StreamError,
                                       QStringLiteral("The stream was terminated by the server"), 0);
      sendException(nodeId, error);
      if (entry->creator)
        entry->creator->stopWithException(error);
      return;
    }
    if (entry->state == RECEIVING)
    {
      // Moving the pointer out leaves the item without a creator, which subscribeForVideoStream
      // requires, while the local copy keeps the receiver alive during stop.
      if (auto creator = std::move(entry->creator))
        creator->stop();
      entry->state = INACTIVE;
    }
    raiseNodeEvent("stream-stopped", nodeId);
  }

  namespace
  {
    /// What one frame request of the server needs on its way through the
    /// codec queue and back to the send executor; everything owned by the
    /// main thread is held weakly.
    struct ClientVideoFrameJob
    {
      // Weak, so that a pending frame does not keep a removed item alive; clientVideoEncode checks
      // it before encoding.
      std::weak_ptr<ClientDocumentConnectionVideoStreams::StreamingState> entry;
      // Strong, because the in-flight count and the encoder are still needed after the item is
      // gone.
      std::shared_ptr<ClientDocumentConnectionVideoStreams::CodecState> codec;
      std::weak_ptr<VideoStreamHandler> handler;
      std::weak_ptr<Async::Executor> sendExecutor;
      uint32_t documentWireId = 0;
      QByteArray nodeId;
      uint32_t frameId = 0;
      uint32_t gopSize = 0;
    };

    /// On the send executor: the packet, or the FrameError of a failed step.
    void clientVideoSendResult(const std::shared_ptr<ClientVideoFrameJob>& job, QByteArray packet, QString failure,
                               bool failed)
    {
      // Given back before the result is handed on. The server may ask for its next frame as soon
      // as this packet arrives, and a count lowered later could refuse that request.
      job->codec->framesInFlight.fetch_sub(1);
      auto sendExecutor = job->sendExecutor.lock();
      if (!sendExecutor)
      {
        Torvik::Trace::warning("ClientDocumentConnectionVideoStreams::processVideoStreamRequestFrame # No send "
                               "executor, frame %u of the node %s dropped",
                               job->frameId, job->nodeId.constData());
        return;
      }
      sendExecutor->add([job, packet = std::move(packet), failure = std::move(failure), failed]() {
        // Locked when the task runs, not when it is queued, so a handler destroyed in between
        // simply ends the matter.
        auto handler = job->handler.lock();
        if (!handler)
          return;
        // A copy, because the captures of this lambda are const and a failed send below replaces
        // the text with its own error.
        QString text = failure;
        if (!failed)
        {
          Torvik::Trace::trace("TandelVideo", Torvik::Trace::DEBUG, "Frame produced, encoded frame size %u",
                               unsigned(packet.size()));
          try
          {
            handler->sendVideoStreamPacket(job->documentWireId, job->nodeId, packet, job->frameId);
            return;
          }
          catch (const std::exception& error)
          {
            text = QString::fromUtf8(error.what());
          }
        }
        handler->sendVideoStreamException(job->documentWireId, job->nodeId,
                                          VideoStreamException(VideoStreamException::FrameError, text, job->frameId));
      });
    }

    /// On the item's codec queue: encodes the produced frame.
    void clientVideoEncode(const std::shared_ptr<ClientVideoFrameJob>& job,
                           Async::Try<std::shared_ptr<Torvik::VideoImage>>& result)
    {
      // An exception from the result, a missing image, a removed item and an encoder error all end
      // in the catch below, so each of them is answered with a FrameError that carries the frame
      // id.
      try
      {
        std::shared_ptr<Torvik::VideoImage> image = result.value();
        if (!image)
        {
          Torvik::Trace::trace("TandelVideo", Torvik::Trace::DEBUG, "No frame was produced");
          throw std::runtime_error("Failed to produce frame");
        }
        if (job->entry.expired())
        {
          Torvik::Trace::error("Dead streaming state for the node %s. Skip frame.", job->nodeId.constData());
          throw std::runtime_error("Failed to produce frame");
        }
        auto& encoder = job->codec->encoder;
        // The encoder is made for one size. A change from 640x480 to 1280x720 replaces it, while
        // frames of equal size go on using the same one. The GOP size takes effect just when an
        // encoder is created.
        if (!encoder || encoder->width() != image->width() || encoder->height() != image->height())
        {
          Torvik::Trace::trace("TandelVideo", Torvik::Trace::DEBUG,
                               "Allocating new VideoEncoder, frame width %u heihgt %u", unsigned(image->width()),
                               unsigned(image->height()));
          encoder = std::make_shared<VideoEncoder>(image->width(), image->height(), job->gopSize);
        }
        clientVideoSendResult(job, encoder->encode(image), QString(), false);
      }
      catch (const std::exception& error)
      {
        clientVideoSendResult(job, QByteArray(), QString::fromUtf8(error.what()), true);
      }
    }
  } // namespace

  // Starts producing one frame and returns at once. Refusals are answered here with an exception
  // naming the frame, except for an unknown node, which is merely logged.
  void ClientDocumentConnectionVideoStreams::processVideoStreamRequestFrame(const QByteArray& nodeId, uint32_t frameId)
  {
    auto entry = find(nodeId);
    if (!entry)
    {
      Torvik::Trace::error("Received a frame request for the UNREGISTERED node %s", nodeId.constData());
      return;
    }
    if (entry->state != STREAMING)
    {
      Torvik::Trace::error("Requested frame from the node %s which is not STREAMING", nodeId.constData());
      sendException(nodeId, VideoStreamException(VideoStreamException::StreamError,
                                                 QStringLiteral("Stream is not started"), frameId));
      return;
    }
    if (!entry->creator)
    {
      Torvik::Trace::error("Dead stream creator for node %s", nodeId.constData());
      sendException(nodeId, VideoStreamException(VideoStreamException::StreamError,
                                                 QStringLiteral("Dead stream creator"), frameId));
      return;
    }
    // Checking and then adding in two steps cannot overshoot the limit, because the count is
    // raised on the connection's thread alone and other threads just lower it.
    if (entry->codec->framesInFlight.load() >= MAX_FRAMES_IN_FLIGHT)
    {
      // The server asks one frame at a time; more means a peer that floods.
      Torvik::Trace::error("ClientDocumentConnectionVideoStreams::processVideoStreamRequestFrame # Too many frames "
                           "waiting for the node %s, frame %u refused",
                           nodeId.constData(), frameId);
      sendException(nodeId, VideoStreamException(VideoStreamException::FrameError,
                                                 QStringLiteral("Too many frames waiting"), frameId));
      return;
    }
    entry->codec->framesInFlight.fetch_add(1);
    auto job = std::make_shared<ClientVideoFrameJob>();
    job->entry = entry;
    job->codec = entry->codec;
    job->handler = m_handler;
    job->sendExecutor = m_sendExecutor;
    job->documentWireId = m_documentWireId;
    job->nodeId = nodeId;
    job->frameId = frameId;
    job->gopSize = GOP_SIZE;
    Async::Future<std::shared_ptr<Torvik::VideoImage>> frame;
    try
    {
      frame = entry->creator->requestFrame();
    }
    catch (const std::exception& error)
    {
      // A throwing creator becomes a failed future, so it takes the same way as a frame that fails
      // later: the in-flight count is given back and the server gets its FrameError.
      frame = Async::makeFuture<std::shared_ptr<Torvik::VideoImage>>(std::runtime_error(error.what()));
    }
    // The continuation runs where the creator fulfils its future; it only
    // queues the encoding, in the order of the requests.
    (void)std::move(frame).thenTry([job](Async::Try<std::shared_ptr<Torvik::VideoImage>>&& result) {
      // Moved into shared storage because the task below is a non-mutable lambda: a result
      // captured directly would be const there, while clientVideoEncode takes a modifiable
      // reference.
      auto shared = std::make_shared<Async::Try<std::shared_ptr<Torvik::VideoImage>>>(std::move(result));
      job->codec->queue->add([job, shared]() { clientVideoEncode(job, *shared); });
    });
  }

  void ClientDocumentConnectionVideoStreams::processVideoStreamPacket(const QByteArray& nodeId, const QByteArray& data,
                                                                      uint32_t frameId)
  {
    auto entry = find(nodeId);
    if (!entry)
    {
      Torvik::Trace::error("Received a video stream packet for the UNREGISTERED node %s", nodeId.constData());
      return;
    }
    if (entry->state != RECEIVING)
    {
      sendException(nodeId, VideoStreamException(VideoStreamException::FrameError,
                                                 QStringLiteral("Received a frame for the stream we didn't subscribe"),
                                                 frameId));
      return;
    }
    // Gives null both for a missing creator and for one that is not a receiver, so the check below
    // covers the two cases.
    auto receiver = std::dynamic_pointer_cast<VideoStreamReceiver>(entry->creator);
    if (!receiver)
    {
      sendException(nodeId, VideoStreamException(VideoStreamException::StreamError,
                                                 QStringLiteral("Dead stream creator"), frameId));
      return;
    }
    // The byte limit applies just when something is already waiting. With no packet in flight, one
    // larger than MAX_PACKET_BYTES_IN_FLIGHT is still accepted, otherwise such a frame could never
    // be decoded; with one waiting, the sum of both sizes has to fit.
    const int waiting = entry->codec->packetsInFlight.load();
    if (waiting >= MAX_PACKETS_IN_FLIGHT ||
        (waiting > 0 && entry->codec->packetBytesInFlight.load() + data.size() > MAX_PACKET_BYTES_IN_FLIGHT))
    {
      // One packet answers one request of the receiver; more means a peer that floods.
      Torvik::Trace::error("ClientDocumentConnectionVideoStreams::processVideoStreamPacket # Too many packets waiting "
                           "for decoding for the node %s, packet of frame %u dropped",
                           nodeId.constData(), frameId);
      return;
    }
    entry->codec->packetsInFlight.fetch_add(1);
    entry->codec->packetBytesInFlight.fetch_add(data.size());
    clientVideoDebug("Got frame for the node %s size %u", nodeId, unsigned(data.size()));
    std::weak_ptr<StreamingState> weakEntry = entry;
    std::weak_ptr<Async::Executor> sendExecutor = m_sendExecutor;
    auto codec = entry->codec;
    // The lambda is mutable so that receiver can really be moved out at its end. In a const lambda
    // the move would be a copy, and the last reference could go on the codec thread.
    codec->queue->add([receiver, weakEntry, codec, nodeId, data, sendExecutor]() mutable {
      if (weakEntry.expired())
        Torvik::Trace::error("Dead streaming state. Skip frame.");
      else
      {
        if (!codec->decoder)
          codec->decoder = std::make_shared<VideoDecoder>();
        if (auto image = codec->decoder->decode(data))
          receiver->feedFrame(image);
        else
          Torvik::Trace::error("Failed to decode frame for the node %s", nodeId.constData());
      }
      codec->packetBytesInFlight.fetch_sub(data.size());
      codec->packetsInFlight.fetch_sub(1);
      // The receiver belongs to the connection's thread: released there.
      if (auto executor = sendExecutor.lock())
        executor->add([receiver = std::move(receiver)]() mutable { receiver.reset(); });
    });
  }

  void ClientDocumentConnectionVideoStreams::processVideoStreamException(const QByteArray& nodeId,
                                                                         const VideoStreamException& error)
  {
    Torvik::Trace::info("Received an exception for the node %s expection message: %s", nodeId.constData(),
                        error.message().toUtf8().constData());
    auto entry = find(nodeId);
    if (!entry)
    {
      Torvik::Trace::error("Received a video stream exception for the UNREGISTERED node %s", nodeId.constData());
      return;
    }
    if (entry->creator)
    {
      // A StreamError ends the whole stream, any other severity concerns one frame. A FrameError
      // for frame 7 fails the receiver's request 7 and leaves the item RECEIVING; a local creator
      // is not told about it.
      if (error.severity() == VideoStreamException::StreamError)
      {
        // Taken out of the item first, so the item no longer has a creator while stopWithException
        // runs, and the local copy keeps the object alive until it returns.
        auto creator = std::move(entry->creator);
        creator->stopWithException(error);
      }
      else if (auto receiver = std::dynamic_pointer_cast<VideoStreamReceiver>(entry->creator))
        (void)receiver->failFrame(error.frameId(), error.message());
    }
    // Outside the creator check, so an item that has no creator is made INACTIVE as well. The item
    // stays in the map.
    if (error.severity() == VideoStreamException::StreamError)
      entry->state = INACTIVE;
  }
} // namespace Tandel
