// Tandel/documents/ServerDocumentVideoStreams.cpp - the live video streams of
// one server document: streamers, announcements, errors, leaving connections
// and the frame relay.
#include <Tandel/documents/ServerDocumentVideoStreams.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/base/SingleThreadExecutor.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentConnectionVideoStreams.hpp>
#include <Tandel/documents/ServerDocumentSubscriber.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/video/VideoDecoder.hpp>
#include <Tandel/video/VideoEncoder.hpp>
#include <Tandel/video/VideoStreamException.hpp>

#include <Async/Executor.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/media/VideoImage.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QString>
#include <QtCore/QThread>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Tandel
{
  namespace
  {
    /// Moves the entries of `items` for which `keep` is false to the end of
    /// `removed`; both keep their order.
    template <typename T, typename Keep>
    void moveOutUnkept(std::vector<T>& items, std::vector<T>& removed, Keep keep)
    {
      std::vector<T> kept;
      kept.reserve(items.size());
      for (T& item : items)
        (keep(std::as_const(item)) ? kept : removed).push_back(std::move(item));
      items = std::move(kept);
    }

    using Adapter = ServerDocumentConnectionVideoStreams;
    using WeakAdapter = std::weak_ptr<Adapter>;

    constexpr const char* videoModule = "TandelVideo";

    // Whether two references name the same adapter, without locking either:
    // on a worker thread a lock could hold the last reference and so destroy
    // an adapter (and its handler) there. A gone adapter still compares by
    // its control block.
    template <typename A, typename B>
    bool sameAdapter(const A& a, const B& b)
    {
      return !a.owner_before(b) && !b.owner_before(a);
    }
  } // namespace

  /// One streamed item. Owned by its map entry and by every task in flight
  /// for the item. `mutex` serialises every access to streamer, streamInfo,
  /// decoder, receivers and frameRequests by the main thread and the worker;
  /// it is never held while sending or calling an adapter.
  struct ServerDocumentVideoStreams::StreamingState
  {
    struct Receiver
    {
      WeakAdapter connection;
      std::shared_ptr<VideoEncoder> encoder;
    };
    struct FrameRequest
    {
      WeakAdapter requester;
      unsigned frameId = 0;
    };

    StreamingState(QByteArray id, std::shared_ptr<Async::Executor> executor)
      : nodeId(std::move(id)), mainThreadExecutor(std::move(executor))
    {
    }
    ~StreamingState();

    const QByteArray nodeId;
    std::mutex mutex;
    WeakAdapter streamer;
    QByteArray streamInfo;
    std::shared_ptr<VideoDecoder> decoder;
    std::atomic<bool> frameInProgress{false};
    /// Pushed packets queued for decoding and their bytes; taken on the
    /// main thread, given back by the decode task.
    std::atomic<int> pendingDecodes{0};
    std::atomic<long long> pendingDecodeBytes{0};
    std::shared_ptr<SingleThreadExecutor> worker;
    std::vector<Receiver> receivers;
    std::deque<FrameRequest> frameRequests;
    /// The adapter of the last accepted start: the entry and its worker
    /// count against it. Main thread only.
    WeakAdapter owner;
    /// Held weakly: the last reference to the executor must not go on the
    /// worker.
    const std::weak_ptr<Async::Executor> mainThreadExecutor;
  };

  namespace
  {
    // Releases a worker off its own thread: its destructor waits for the
    // thread to end.
    void releaseVideoWorker(std::shared_ptr<SingleThreadExecutor> worker)
    {
      if (worker && worker->qthread() == QThread::currentThread())
        std::thread([worker = std::move(worker)]() mutable { worker.reset(); }).detach();
    }
  } // namespace

  ServerDocumentVideoStreams::StreamingState::~StreamingState()
  {
    if (!worker || worker->qthread() != QThread::currentThread())
      return;
    // The last reference went in a task on the worker itself: its destructor
    // would wait for its own thread. The worker ends once its queue is
    // empty, and is released on the main thread. When the executor is gone
    // or going (the server shuts down), or the release would run on the
    // worker after all, a thread of its own releases it.
    std::shared_ptr<SingleThreadExecutor> released = std::move(worker);
    released->stopAsync();
    const std::shared_ptr<Async::Executor> executor = mainThreadExecutor.lock();
    if (executor && executor.use_count() > 1)
    {
      executor->add([released = std::move(released)]() mutable {
        if (released && released->qthread() == QThread::currentThread())
          releaseVideoWorker(std::move(released));
        released.reset();
      });
      return;
    }
    releaseVideoWorker(std::move(released));
  }

  bool ServerDocumentVideoStreams::NodeIdLess::operator()(const QByteArray& a, const QByteArray& b) const
  {
    const int common = int(std::min(a.size(), b.size()));
    const int order = common > 0 ? std::memcmp(a.constData(), b.constData(), size_t(common)) : 0;
    return order != 0 ? order < 0 : a.size() < b.size();
  }

  ServerDocumentVideoStreams::ServerDocumentVideoStreams(const std::shared_ptr<ServerDocument>& host,
                                                         std::shared_ptr<Async::Executor> mainThreadExecutor)
    : m_host(host), m_mainThreadExecutor(std::move(mainThreadExecutor)), m_thread(QThread::currentThread())
  {
    // The registry belongs to its server's thread, which need not be the one
    // that makes the document: the database's loader makes the stored
    // canvases on its own thread and hands them to the server's.
    if (host)
      if (const auto* server = dynamic_cast<const QObject*>(host->server().get()))
        m_thread = server->thread();
    if (host)
      m_gopSize = host->serverSettings().videoStreamEncoderGopSize();
    if (m_gopSize < 1)
      m_gopSize = 1;
  }

  ServerDocumentVideoStreams::~ServerDocumentVideoStreams()
  {
    // The server's own thread, which need not be the application's (a
    // server on a thread of its own): the server's, or else the one the
    // registry was made on.
    if (QThread::currentThread() != m_thread)
      Torvik::Trace::error("ServerDocumentVideoStreams::~ServerDocumentVideoStreams # Destroyed off the main thread");
  }

  int ServerDocumentVideoStreams::streamingStateCount() const { return int(m_streamingStates.size()); }

  int ServerDocumentVideoStreams::receiverCount(const QByteArray& nodeId) const
  {
    const auto it = m_streamingStates.find(nodeId);
    if (it == m_streamingStates.end())
      return -1;
    std::lock_guard<std::mutex> lock(it->second->mutex);
    return int(it->second->receivers.size());
  }

  int ServerDocumentVideoStreams::frameRequestCount(const QByteArray& nodeId) const
  {
    const auto it = m_streamingStates.find(nodeId);
    if (it == m_streamingStates.end())
      return -1;
    std::lock_guard<std::mutex> lock(it->second->mutex);
    return int(it->second->frameRequests.size());
  }

  bool ServerDocumentVideoStreams::isFrameInProgress(const QByteArray& nodeId) const
  {
    const auto it = m_streamingStates.find(nodeId);
    return it != m_streamingStates.end() && it->second->frameInProgress.load();
  }

  QByteArray ServerDocumentVideoStreams::hostDocumentId() const
  {
    const auto host = m_host.lock();
    return host ? host->documentId() : QByteArray();
  }

  int ServerDocumentVideoStreams::nodesStreamedBy(const Caller& caller) const
  {
    int count = 0;
    for (const auto& [nodeId, state] : m_streamingStates)
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->streamer.expired() && sameAdapter(state->streamer, caller))
        ++count;
    }
    return count;
  }

  int ServerDocumentVideoStreams::entriesOwnedBy(const Caller& caller) const
  {
    int count = 0;
    for (const auto& [nodeId, state] : m_streamingStates)
    {
      if (!state->owner.expired() && sameAdapter(state->owner, caller))
        ++count;
    }
    return count;
  }

  void ServerDocumentVideoStreams::reclaimStoppedEntriesOf(const Caller& caller)
  {
    for (auto it = m_streamingStates.begin(); it != m_streamingStates.end();)
    {
      const std::shared_ptr<StreamingState> state = it->second;
      bool stopped = false;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        stopped = state->streamer.expired() && !state->owner.expired() && sameAdapter(state->owner, caller);
      }
      if (!stopped)
      {
        ++it;
        continue;
      }
      Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG, "Releasing the stopped stream of node %s",
                           it->first.constData());
      // As when its streamer leaves: the worker runs what is queued and
      // ends; its stream was stopped, so it has no receivers left.
      if (state->worker)
        state->worker->stop();
      it = m_streamingStates.erase(it);
    }
  }

  bool ServerDocumentVideoStreams::addVideoSource(const QByteArray& nodeId, const QByteArray& streamInfo, Caller caller)
  {
    const QByteArray documentId = hostDocumentId();
    Torvik::Trace::info("ServerDocumentVideoStreams::addVideoSource Requested to add streamer for node %s of the "
                        "document %s",
                        nodeId.constData(), documentId.constData());
    if (!caller)
      return false;
    auto it = m_streamingStates.find(nodeId);
    if (it == m_streamingStates.end())
    {
      // Every entry keeps a worker thread until its streamer leaves the
      // document, so one connection holds only so many: the entries of its
      // stopped streams are released before it gets a new one, and it
      // streams at most so many items at once.
      if (entriesOwnedBy(caller) >= maxStreamedNodesPerConnection)
        reclaimStoppedEntriesOf(caller);
      if (nodesStreamedBy(caller) >= maxStreamedNodesPerConnection)
      {
        Torvik::Trace::error("ServerDocumentVideoStreams::addVideoSource # Too many video streams: node %s of the "
                             "document %s refused",
                             nodeId.constData(), documentId.constData());
        caller->sendVideoStreamException(
          nodeId, VideoStreamException(VideoStreamException::StreamError, QStringLiteral("Too many video streams"), 0));
        return false;
      }
      it = m_streamingStates.emplace(nodeId, std::make_shared<StreamingState>(nodeId, m_mainThreadExecutor)).first;
    }
    const std::shared_ptr<StreamingState> state = it->second;
    bool otherStreamer = false;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (const auto current = state->streamer.lock())
      {
        if (current == caller)
        {
          Torvik::Trace::error("Trying to add the same streamer for the second time. Node %s of the document %s",
                               nodeId.constData(), documentId.constData());
          return false;
        }
        otherStreamer = true;
      }
      else
      {
        if (!state->worker)
        {
          state->worker = std::make_shared<SingleThreadExecutor>(
            QStringLiteral("%1 video worker thread").arg(QString::fromUtf8(nodeId)));
          state->worker->add([] { QThread::currentThread()->setPriority(QThread::LowPriority); });
          state->worker->start();
        }
        state->streamer = caller;
        state->streamInfo = streamInfo;
        state->decoder = std::make_shared<VideoDecoder>();
        state->frameInProgress = false;
      }
    }
    if (otherStreamer)
    {
      Torvik::Trace::error("Node %s of the document %s already have a streamer", nodeId.constData(),
                           documentId.constData());
      caller->sendVideoStreamException(nodeId, VideoStreamException(VideoStreamException::StreamError,
                                                                    QStringLiteral("Node already have a streamer"), 0));
      return false;
    }
    state->owner = caller;
    notifyStreamStart(nodeId, streamInfo, caller);
    Torvik::Trace::info("ServerDocumentVideoStreams::addVideoSource Streamer added.");
    return true;
  }

  bool ServerDocumentVideoStreams::removeVideoSource(const QByteArray& nodeId, Caller caller)
  {
    Torvik::Trace::info("ServerDocumentVideoStreams::removeVideoSource Requested to remove streamer for node %s",
                        nodeId.constData());
    const auto it = m_streamingStates.find(nodeId);
    if (it == m_streamingStates.end())
    {
      Torvik::Trace::error("Requested to stop video of the unknown node %s", nodeId.constData());
      return false;
    }
    const std::shared_ptr<StreamingState> state = it->second;
    std::shared_ptr<Adapter> current;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      current = state->streamer.lock();
    }
    if (!current)
    {
      Torvik::Trace::error("Node %s has no valid stramer", nodeId.constData());
      return false;
    }
    if (current != caller)
    {
      Torvik::Trace::error("The connection that initiated streaming for node %s and   the connection that have "
                           "requested to stop are not the same",
                           nodeId.constData());
      return false;
    }
    stopStreaming(state, caller, nodeId);
    Torvik::Trace::info("ServerDocumentVideoStreams::removeVideoSource Streamer removed.");
    return true;
  }

  void ServerDocumentVideoStreams::stopStreaming(const std::shared_ptr<StreamingState>& state, const Caller& caller,
                                                 const QByteArray& nodeId)
  {
    bool live = false;
    std::vector<StreamingState::Receiver> released;
    {
      // The stream ends at once, on the main thread: a start right after
      // the stop finds the item free, and no task queued later can undo a
      // new start. Tasks already queued find no decoder and serve nothing.
      std::lock_guard<std::mutex> lock(state->mutex);
      live = !state->streamer.expired();
      state->streamer.reset();
      state->decoder.reset();
      state->frameInProgress = false;
      Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG,
                           "ServerDocumentVideoStreams # stopStreaming Frame request queue size: %ld",
                           long(state->frameRequests.size()));
      for (const auto& request : state->frameRequests)
        Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG,
                             request.requester.expired() ? "Receiver connection is dead"
                                                         : "Receiver connectoion is alive");
      // Dropped requests get no packet and no error.
      state->frameRequests.clear();
      released.swap(state->receivers);
    }
    if (live)
      notifyStreamStop(nodeId, caller);
  }

  void ServerDocumentVideoStreams::notifyStreamStart(const QByteArray& nodeId, const QByteArray& streamInfo,
                                                     const Caller& starter)
  {
    const auto host = m_host.lock();
    if (!host)
    {
      Torvik::Trace::error("ServerDocumentVideoStreams of the docuemtn %s has dead pointer to the host ServerDocuemtn",
                           QByteArray().constData());
      return;
    }
    const QList<ServerDocumentSubscriber*> connections = host->connections();
    for (ServerDocumentSubscriber* connection : connections)
    {
      const auto adapter = connection ? connection->videoStreams() : nullptr;
      if (!adapter || adapter == starter)
        continue;
      Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG, "Notifying connection %u about video stream start",
                           connection->connectionId());
      adapter->sendVideoStreamStart(nodeId, streamInfo);
    }
  }

  void ServerDocumentVideoStreams::notifyStreamStop(const QByteArray& nodeId, const Caller& stopper)
  {
    const auto host = m_host.lock();
    if (!host)
    {
      Torvik::Trace::error("ServerDocumentVideoStreams of the document %s has dead pointer to the host ServerDocument",
                           QByteArray().constData());
      return;
    }
    const QList<ServerDocumentSubscriber*> connections = host->connections();
    for (ServerDocumentSubscriber* connection : connections)
    {
      const auto adapter = connection ? connection->videoStreams() : nullptr;
      if (!adapter || adapter == stopper)
        continue;
      Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG, "Notifying connection %u about video stream stop",
                           connection->connectionId());
      adapter->sendVideoStreamStop(nodeId);
    }
  }

  void ServerDocumentVideoStreams::processException(const QByteArray& nodeId, const VideoStreamException& error,
                                                    Caller caller)
  {
    Torvik::Trace::info("Requested to process exception for the node %s. Exception message: %s", nodeId.constData(),
                        error.message().toUtf8().constData());
    const auto it = m_streamingStates.find(nodeId);
    if (it == m_streamingStates.end())
    {
      Torvik::Trace::error("Unknown node %s", nodeId.constData());
      return;
    }
    const std::shared_ptr<StreamingState> state = it->second;
    bool fromStreamer = false;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      fromStreamer = caller && !state->streamer.expired() && sameAdapter(state->streamer, caller);
    }
    if (fromStreamer)
    {
      Torvik::Trace::info("Exception on the streamer of the node %s", nodeId.constData());
      if (error.severity() == VideoStreamException::StreamError)
      {
        removeVideoSource(nodeId, caller);
        return;
      }
      std::vector<WeakAdapter> receivers;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        for (const auto& receiver : state->receivers)
          receivers.push_back(receiver.connection);
        // The failed requests get no packet.
        std::erase_if(state->frameRequests, [&error](const StreamingState::FrameRequest& request) {
          return request.frameId == error.frameId();
        });
      }
      for (const WeakAdapter& weak : receivers)
      {
        if (const auto receiver = weak.lock())
          receiver->sendVideoStreamException(nodeId, error);
      }
      return;
    }
    if (error.severity() != VideoStreamException::StreamError)
      return;
    std::vector<StreamingState::Receiver> removed;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      moveOutUnkept(state->receivers, removed, [&caller](const StreamingState::Receiver& receiver) {
        return !receiver.connection.expired() && !(caller && sameAdapter(receiver.connection, caller));
      });
    }
  }

  void ServerDocumentVideoStreams::unsubscribe(Caller leaving)
  {
    Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG,
                         "ServerDocumentVideoStreams # unsubscribe Clean up. Streaming state map size %ld",
                         long(m_streamingStates.size()));
    for (auto it = m_streamingStates.begin(); it != m_streamingStates.end();)
    {
      const QByteArray nodeId = it->first;
      const std::shared_ptr<StreamingState> state = it->second;
      Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG, "Streaming state map item for node %s",
                           nodeId.constData());
      bool stop = false;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        stop = state->streamer.expired() || (leaving && sameAdapter(state->streamer, leaving));
      }
      if (stop)
      {
        Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG, "Stop streaming for node %s", nodeId.constData());
        stopStreaming(state, leaving, nodeId);
        // Runs what is queued and ends the thread before going on; the
        // worker's tasks never wait for the main thread.
        if (state->worker)
          state->worker->stop();
        it = m_streamingStates.erase(it);
        continue;
      }
      Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG, "Clean up receivers for node %s", nodeId.constData());
      // The task holds the leaving adapter weakly, so that the adapter is
      // never released on the worker.
      const WeakAdapter weakLeaving = leaving;
      state->worker->add([state, weakLeaving] {
        std::vector<StreamingState::Receiver> removed;
        std::lock_guard<std::mutex> lock(state->mutex);
        auto gone = [&weakLeaving](const WeakAdapter& connection) {
          return connection.expired() || sameAdapter(connection, weakLeaving);
        };
        moveOutUnkept(state->receivers, removed,
                      [&gone](const StreamingState::Receiver& receiver) { return !gone(receiver.connection); });
        const long removedReceivers = long(removed.size());
        Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG, "%ld receivers was removed", removedReceivers);
        if (removedReceivers == 0)
          return;
        Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG, "Frame request queue size: %ld ",
                             long(state->frameRequests.size()));
        const auto before = state->frameRequests.size();
        std::erase_if(state->frameRequests,
                      [&gone](const StreamingState::FrameRequest& request) { return gone(request.requester); });
        Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG, "%ld frame requests was removed",
                             long(before - state->frameRequests.size()));
      });
      ++it;
    }
  }

  void ServerDocumentVideoStreams::notifyActiveStreams(Caller joining)
  {
    if (!joining)
      return;
    std::vector<std::pair<QByteArray, QByteArray>> live;
    for (const auto& [nodeId, state] : m_streamingStates)
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // A connection that is sent the document again (a reload) may itself
      // stream: its own streams are not announced back to it, which its
      // client would take for a second streamer of the item.
      if (!state->streamer.expired() && !sameAdapter(state->streamer, joining))
        live.emplace_back(nodeId, state->streamInfo);
    }
    for (const auto& [nodeId, streamInfo] : live)
      joining->sendVideoStreamStart(nodeId, streamInfo);
  }

  // Frame relay

  namespace
  {
    using State = ServerDocumentVideoStreams::StreamingState;

    // On the main thread: the packet of one request goes to its requester
    // under the request's own frame id.
    void sendServedPacket(const WeakAdapter& weak, const QByteArray& nodeId, const QByteArray& packet, unsigned frameId)
    {
      const auto requester = weak.lock();
      if (!requester)
      {
        Torvik::Trace::error("Puller is dead. Skip frame.");
        return;
      }
      Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG, "Frame for node %s is ready. Sending it to the puller",
                           nodeId.constData());
      requester->sendVideoStreamPacket(nodeId, packet, frameId);
    }

    // On the worker: one decoded image serves every waiting request, each
    // encoded by its requester's own encoder.
    void serveDecodedFrame(const std::shared_ptr<State>& state, const std::shared_ptr<Torvik::VideoImage>& image,
                           int gopSize)
    {
      if (!image)
      {
        Torvik::Trace::error("Got nullptr instead of decoded frame. Drop all pending frame requests");
        std::lock_guard<std::mutex> lock(state->mutex);
        state->frameRequests.clear();
        state->frameInProgress = false;
        return;
      }
      for (;;)
      {
        State::FrameRequest request;
        std::shared_ptr<VideoEncoder> encoder;
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          if (state->frameRequests.empty())
          {
            // With the empty test, under the same lock as pullFrame's test:
            // a request appended now is forwarded to the streamer.
            state->frameInProgress = false;
            return;
          }
          request = std::move(state->frameRequests.front());
          state->frameRequests.pop_front();
          if (request.requester.expired())
          {
            Torvik::Trace::info("Found frame request from the dead receiver. Skip it");
            continue;
          }
          auto entry =
            std::find_if(state->receivers.begin(), state->receivers.end(), [&request](const State::Receiver& receiver) {
              return !receiver.connection.expired() && sameAdapter(receiver.connection, request.requester);
            });
          if (entry == state->receivers.end())
          {
            Torvik::Trace::info("Frame request from unregistered receiver. Register it");
            state->receivers.push_back(State::Receiver{request.requester, nullptr});
            entry = std::prev(state->receivers.end());
          }
          if (!entry->encoder || entry->encoder->width() != image->width() ||
              entry->encoder->height() != image->height())
            entry->encoder = std::make_shared<VideoEncoder>(image->width(), image->height(), uint32_t(gopSize));
          encoder = entry->encoder;
        }
        QByteArray packet = encoder->encode(image);
        if (const auto executor = state->mainThreadExecutor.lock())
          executor->add([weak = std::move(request.requester), nodeId = state->nodeId, packet = std::move(packet),
                         frameId = request.frameId] { sendServedPacket(weak, nodeId, packet, frameId); });
      }
    }
  } // namespace

  bool ServerDocumentVideoStreams::pullFrame(const QByteArray& nodeId, Caller caller, unsigned frameId)
  {
    const auto it = m_streamingStates.find(nodeId);
    if (it == m_streamingStates.end())
    {
      Torvik::Trace::error("Requested to pull frame from the unknown node %s", nodeId.constData());
      return false;
    }
    if (!caller)
      return false;
    const std::shared_ptr<StreamingState> state = it->second;
    std::shared_ptr<Adapter> streamer;
    bool ask = false;
    bool tooMany = false;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      streamer = state->streamer.lock();
      if (streamer)
      {
        const auto waiting = std::count_if(
          state->frameRequests.begin(), state->frameRequests.end(),
          [&caller](const StreamingState::FrameRequest& request) { return sameAdapter(request.requester, caller); });
        tooMany = waiting >= maxFrameRequestsPerConnection;
        if (!tooMany)
        {
          // Appending and the test for one request and no frame in progress
          // are one step against the serve step's end.
          state->frameRequests.push_back(StreamingState::FrameRequest{caller, frameId});
          ask = state->frameRequests.size() == 1 && !state->frameInProgress;
        }
      }
    }
    if (tooMany)
    {
      Torvik::Trace::error("ServerDocumentVideoStreams::pullFrame # Too many frame requests waiting for node %s, "
                           "frame %u refused",
                           nodeId.constData(), frameId);
      caller->sendVideoStreamException(
        nodeId,
        VideoStreamException(VideoStreamException::FrameError, QStringLiteral("Too many frame requests"), frameId));
      return false;
    }
    if (!streamer)
    {
      Torvik::Trace::error("Node %s has no alive streamer, skip frame request", nodeId.constData());
      caller->sendVideoStreamException(
        nodeId,
        VideoStreamException(VideoStreamException::StreamError, QStringLiteral("Node has no alive stremer"), frameId));
      return false;
    }
    if (ask)
    {
      Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG, "Requesting frame for node %s", nodeId.constData());
      streamer->sendVideoStreamRequestFrame(nodeId, frameId);
    }
    return true;
  }

  bool ServerDocumentVideoStreams::pushFrame(const QByteArray& nodeId, const QByteArray& data, Caller caller,
                                             unsigned frameId)
  {
    const auto it = m_streamingStates.find(nodeId);
    if (it == m_streamingStates.end())
    {
      Torvik::Trace::error("Requested to push frame to the unknown node %s", nodeId.constData());
      return false;
    }
    const std::shared_ptr<StreamingState> state = it->second;
    std::shared_ptr<Adapter> streamer;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      streamer = state->streamer.lock();
    }
    if (!streamer)
    {
      Torvik::Trace::error("Dead streamer for the node %s", nodeId.constData());
      return false;
    }
    if (streamer != caller)
    {
      Torvik::Trace::error("Some connection are trying to push frame for the node %s which have another streamer "
                           "registered",
                           nodeId.constData());
      if (caller)
        caller->sendVideoStreamException(
          nodeId,
          VideoStreamException(VideoStreamException::StreamError,
                               QStringLiteral("Connection is not registered as streamer for the node"), frameId));
      return false;
    }
    // A streamer pushes in answer to requests, one frame at a time; a flood
    // of packets would queue without bound on the worker.
    const long long bytes = data.size();
    const int waiting = state->pendingDecodes.load();
    if (waiting >= maxPendingDecodes ||
        (waiting > 0 && state->pendingDecodeBytes.load() + bytes > maxPendingDecodeBytes))
    {
      Torvik::Trace::error("ServerDocumentVideoStreams::pushFrame # Too many frames waiting for decoding for node %s, "
                           "frame %u dropped",
                           nodeId.constData(), frameId);
      return false;
    }
    state->pendingDecodes.fetch_add(1);
    state->pendingDecodeBytes.fetch_add(bytes);
    const int gopSize = m_gopSize;
    state->worker->add([state, data, bytes, gopSize] {
      state->pendingDecodes.fetch_sub(1);
      state->pendingDecodeBytes.fetch_sub(bytes);
      std::shared_ptr<VideoDecoder> decoder;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        decoder = state->decoder;
      }
      std::shared_ptr<Torvik::VideoImage> image;
      if (!decoder)
      {
        Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG,
                             "StreamingState was reset. Probably stream was stopped while waiting for this task "
                             "scheduling");
      }
      else
      {
        state->frameInProgress = true;
        image = decoder->decode(data);
        if (!image)
          Torvik::Trace::error("Can't decode frame pushed by the streamer");
        else
          Torvik::Trace::trace(videoModule, Torvik::Trace::DEBUG,
                               "Decoded frame on the server side, width %u height %u", unsigned(image->width()),
                               unsigned(image->height()));
      }
      // The serve step queues behind what was queued meanwhile (a stop, a
      // clean-up), as a continuation on the same worker would.
      state->worker->add([state, image = std::move(image), gopSize] { serveDecodedFrame(state, image, gopSize); });
    });
    return true;
  }
} // namespace Tandel
