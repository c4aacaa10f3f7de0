// Tandel/documents/ServerDocumentVideoStreams.hpp - the live video streams of
// one server document: which connection streams which canvas item, the
// announcements of starts and stops, and the relay of frames from the
// streamer to the receivers.
//
// Frames are pulled: a receiver's request is forwarded to the streamer only
// when no other request waits and no frame is in progress; the one packet the
// streamer answers with is decoded once on the item's worker thread and
// encoded again for every waiting request, with one encoder per receiving
// connection, and each packet goes back to its requester on the main thread
// under the frame id of its own request.
#pragma once

#include <QtCore/QByteArray>

#include <cstdint>
#include <map>
#include <memory>

class QThread;

namespace Async
{
  class Executor;
}

namespace Tandel
{
  class ServerDocument;
  class ServerDocumentConnectionVideoStreams;
  class SingleThreadExecutor;
  class VideoStreamException;

  /// Owned by its document and shared with the adapters of the document's
  /// connections. Every operation runs on the main thread; decoding and
  /// encoding run on one worker thread per streamed item ("<node id> video
  /// worker thread", low priority). Connections are named by their adapters,
  /// which the registry and its worker tasks hold weakly only, so adapters,
  /// handlers and the registry itself are released on the main thread.
  ///
  /// Bounds on what clients make the registry hold: one adapter streams at
  /// most `maxStreamedNodesPerConnection` items (each item keeps a worker
  /// thread until the connection leaves the document); a receiver has at
  /// most `maxFrameRequestsPerConnection` requests of one item waiting (the
  /// next is refused with a FrameError "Too many frame requests" under its
  /// frame id); an item has at most `maxPendingDecodes` pushed packets, of at
  /// most `maxPendingDecodeBytes` bytes together (one packet always), waiting
  /// to be decoded; a packet beyond that is dropped with an ERROR line.
  class ServerDocumentVideoStreams
  {
  public:
    static constexpr int maxStreamedNodesPerConnection = 16;
    static constexpr int maxFrameRequestsPerConnection = 64;
    static constexpr int maxPendingDecodes = 8;
    static constexpr long long maxPendingDecodeBytes = 64LL * 1024 * 1024;

    using Caller = std::shared_ptr<ServerDocumentConnectionVideoStreams>;

    /// `mainThreadExecutor` runs the sends of finished packets (and the
    /// release of workers whose last reference goes on their own thread); it
    /// must not be null.
    ServerDocumentVideoStreams(const std::shared_ptr<ServerDocument>& host,
                               std::shared_ptr<Async::Executor> mainThreadExecutor);
    virtual ~ServerDocumentVideoStreams();
    ServerDocumentVideoStreams(const ServerDocumentVideoStreams&) = delete;
    ServerDocumentVideoStreams& operator=(const ServerDocumentVideoStreams&) = delete;

    /// Makes the caller the item's streamer and tells the other connections.
    bool addVideoSource(const QByteArray& nodeId, const QByteArray& streamInfo, Caller caller);
    /// Ends the caller's stream of the item; the entry and its worker stay.
    bool removeVideoSource(const QByteArray& nodeId, Caller caller);
    /// One encoded frame from the item's streamer.
    bool pushFrame(const QByteArray& nodeId, const QByteArray& data, Caller caller, unsigned frameId);
    /// One frame request of a receiver.
    bool pullFrame(const QByteArray& nodeId, Caller caller, unsigned frameId);
    /// An error reported by the streamer or by a receiver.
    void processException(const QByteArray& nodeId, const VideoStreamException& error, Caller caller);
    /// Cleans up after a connection that leaves the document: its streams
    /// stop (their workers end before this returns and their entries go), and
    /// it leaves the receivers of the others.
    void unsubscribe(Caller leaving);
    /// Tells a new subscriber of every live stream, in node id order.
    void notifyActiveStreams(Caller joining);

    /// Items with an entry (started and not yet cleaned up).
    [[nodiscard]] int streamingStateCount() const;
    /// The state of one item, for checks and diagnostics: receiver entries,
    /// pending frame requests and whether a frame is being decoded or
    /// served; -1 (false) for an item without entry.
    [[nodiscard]] int receiverCount(const QByteArray& nodeId) const;
    [[nodiscard]] int frameRequestCount(const QByteArray& nodeId) const;
    [[nodiscard]] bool isFrameInProgress(const QByteArray& nodeId) const;
    [[nodiscard]] int gopSize() const { return m_gopSize; }

    struct StreamingState;

  private:
    struct NodeIdLess
    {
      bool operator()(const QByteArray& a, const QByteArray& b) const;
    };

    void stopStreaming(const std::shared_ptr<StreamingState>& state, const Caller& caller, const QByteArray& nodeId);
    void notifyStreamStart(const QByteArray& nodeId, const QByteArray& streamInfo, const Caller& starter);
    void notifyStreamStop(const QByteArray& nodeId, const Caller& stopper);
    /// Items whose stream `caller` runs now.
    [[nodiscard]] int nodesStreamedBy(const Caller& caller) const;
    /// Entries (live or stopped, each with its worker) that `caller` started
    /// last.
    [[nodiscard]] int entriesOwnedBy(const Caller& caller) const;
    /// Ends the workers of `caller`'s stopped streams and removes their
    /// entries.
    void reclaimStoppedEntriesOf(const Caller& caller);
    [[nodiscard]] QByteArray hostDocumentId() const;

    std::map<QByteArray, std::shared_ptr<StreamingState>, NodeIdLess> m_streamingStates;
    std::weak_ptr<ServerDocument> m_host;
    int m_gopSize = 1;
    std::shared_ptr<Async::Executor> m_mainThreadExecutor;
    /// The server's thread: the one the registry was made on.
    QThread* m_thread = nullptr;
  };
} // namespace Tandel
