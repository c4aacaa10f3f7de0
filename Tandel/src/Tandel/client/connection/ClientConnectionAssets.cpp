// Tandel/client/connection/ClientConnectionAssets.cpp - download requests, the sets of
// assets moving on a client connection and the process-wide download count.
//
// The process-wide count of an asset is the number of internal parts whose
// download set holds it. Each internal part counts its own set changes
// directly (not through a listener on whichever facade it sits under), so a
// full reconnection that moves parts between facades neither loses nor
// doubles a count.
#include <Tandel/client/connection/ClientConnectionAssets.hpp>

#include <Tandel/assets/AssetReader.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetSyncHandler.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/messages/EngineMessagesAsset.hpp>

#include <Async/Promise.hpp>
#include <Torvik/log/Trace.hpp>

#include <mutex>
#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // Guards the counts in allDownloads(). As a function-local static it is built on the first
    // call, so it is ready even if another static object's start-up code gets here first.
    Torvik::Mutex& allDownloadsMutex()
    {
      static Torvik::Mutex mutex;
      return mutex;
    }

    // The caller must hold allDownloadsMutex() for as long as it uses the returned reference.
    // Between calls the hash holds counts above zero only: trackAnyDownload erases an entry that
    // reaches zero.
    QHash<QByteArray, int>& allDownloads()
    {
      static QHash<QByteArray, int> counts;
      return counts;
    }
  } // namespace

  // Raised when the process-wide count of an asset leaves zero (true) or returns to it (false),
  // not for each connection that joins or leaves in between.
  Attrix::Event<QByteArray, bool> ClientToServerConnection::onAnyDownload;

  ClientConnectionAssets::ClientConnectionAssets(ClientToServerConnectionInternal* owner) : m_owner(owner) {}

  ClientConnectionAssets::~ClientConnectionAssets()
  {
    // The set is emptied under the lock and counted out after it, so listeners of onAnyDownload do
    // not run while m_downloadMutex is held. Going straight to trackAnyDownload keeps m_owner
    // untouched here.
    QSet<QByteArray> left;
    {
      std::lock_guard lock(m_downloadMutex);
      left.swap(m_downloads);
    }
    for (const auto& id : left)
      trackAnyDownload(id, false);
  }

  Async::Future<Async::Unit> ClientConnectionAssets::downloadAsset(const QByteArray& publicHash, uint64_t offset,
                                                                   float priority)
  {
    auto promise = std::make_shared<Async::Promise<Async::Unit>>();
    auto future = promise->getFuture();
    // A connection that failed for good sends nothing any more: its request
    // would only hold the asset as downloading until the part is gone.
    if (m_owner->state() == ConnectionStateFailedPermanent)
    {
      promise->setException(std::runtime_error("Disconnected"));
      return future;
    }
    auto message = std::make_shared<MessageAssetDownload>();
    // Ids start at 1 and advance even when the enqueue below throws, so a request that could not
    // be sent leaves a gap in the sequence.
    message->requestId = uint32_t(m_nextSequence++);
    message->publicHash = publicHash;
    message->offset = offset;
    message->priority = priority;
    // A throw here needs no clean-up: the asset joins the download set and the callback joins
    // m_pending only once the message is queued.
    try
    {
      m_owner->enqueueMessage(2, message);
    }
    catch (const std::exception& error)
    {
      promise->setException(std::runtime_error(error.what()));
      return future;
    }
    // The asset counts as downloading from the request on, before any data arrives. When the
    // reader later reports the start of the same asset, the set already holds it and no second
    // event follows.
    setDownloading(publicHash, true);
    // Status 1 is the failure case; any other status fulfils the promise. Success leaves the asset
    // in the set, because the answer comes before the end of the data: the reader's receive event
    // or failPermanently takes it out.
    m_pending.insert(int32_t(message->requestId), [this, promise, publicHash](const MessageAssetDownloadResponse& r) {
      if (r.status == 1)
      {
        // Without a facade the asset stays in the set at this point; the last loop of
        // failPermanently or the destructor then counts it out.
        if (m_owner->facade())
          setDownloading(publicHash, false);
        promise->setException(std::runtime_error(r.text.toStdString()));
      }
      else
      {
        promise->setValue(Async::Unit());
      }
    });
    return future;
  }

  void ClientConnectionAssets::processAssetDownloadResponse(const MessageAssetDownloadResponse& response)
  {
    auto it = m_pending.find(int32_t(response.requestId));
    if (it == m_pending.end())
    {
      Torvik::Trace::error("Unexpected MessageAssetDownloadResponse with seq #%u (next: #%u)", response.requestId,
                           uint32_t(m_nextSequence));
      return;
    }
    // The callback leaves the hash before it runs: a continuation of its promise may start another
    // download, and that insert could invalidate the iterator. A repeated answer with the same id
    // finds nothing and is logged.
    auto callback = std::move(it.value());
    m_pending.erase(it);
    callback(response);
  }

  void ClientConnectionAssets::failPermanently()
  {
    // A made-up answer with status 1 sends each pending callback down its failure branch. Its id 0
    // is not looked up, since the callbacks are called directly.
    MessageAssetDownloadResponse disconnected;
    disconnected.requestId = 0;
    disconnected.status = 1;
    disconnected.text = QStringLiteral("Disconnected");
    // The loop walks a local hash, so a callback that leads to a new request cannot change what is
    // being iterated.
    auto pending = std::move(m_pending);
    m_pending.clear();
    for (auto& callback : pending)
      callback(disconnected);
    // Writers of a broken connection would wait for chunks until their
    // time-out, blocking a new download of the same assets: end them; the
    // stored bytes stay for the next download to resume from.
    if (m_syncHandler)
      m_syncHandler->cancelTransfers();
    // Downloads that were answered but whose data never came.
    QSet<QByteArray> left;
    {
      std::lock_guard lock(m_downloadMutex);
      // A copy, not a swap: setDownloading must still find each id in m_downloads, or it would see
      // no change and neither lower the count nor raise the event.
      left = m_downloads;
    }
    for (const auto& id : left)
      setDownloading(id, false);
  }

  std::shared_ptr<AssetReader>
  ClientConnectionAssets::assetReader(const std::shared_ptr<Brisko::TransportManager>& transport)
  {
    // The first transport wins: once a reader exists, later calls return it whatever they pass.
    // Without a reader and without a transport the result is null.
    if (m_reader || !transport)
      return m_reader;
    m_reader = AssetReader::create(transport);
    // The lambdas hold a plain this, so each listener is tied to a token that this object owns and
    // that expires with it.
    std::weak_ptr<void> sendToken = m_sendToken;
    m_reader->onSend.addListener(sendToken, [this](QByteArray id, bool started) { setUploading(id, started); });
    std::weak_ptr<void> receiveToken = m_receiveToken;
    m_reader->onReceive.addListener(receiveToken, [this](QByteArray id, bool started) { setDownloading(id, started); });
    return m_reader;
  }

  std::shared_ptr<AssetReader> ClientConnectionAssets::existingAssetReader() const { return m_reader; }

  void ClientConnectionAssets::closeReader()
  {
    // Replacing the token expires the one the send listener was tied to. The receive token stays,
    // so if something else still holds the reader, its receive events go on updating the download
    // set.
    m_sendToken = std::make_shared<int>(0);
    m_reader.reset();
  }

  void ClientConnectionAssets::openSyncHandler(const std::shared_ptr<Brisko::TransportManager>& transport,
                                               std::shared_ptr<AssetStorage> storage,
                                               std::shared_ptr<Async::Executor> executor, MessageStatistics* statistics,
                                               uint32_t protocolVersion)
  {
    // Does nothing when a handler exists or one of these three arguments is null, so the call can
    // be repeated once they are all there.
    if (m_syncHandler || !transport || !storage || !executor)
      return;
    auto reader = assetReader(transport);
    m_syncHandler = AssetSyncHandler::create(reader, transport, std::move(storage), std::move(executor), statistics,
                                             protocolVersion, 0);
  }

  void ClientConnectionAssets::setProtocolVersion(uint32_t version)
  {
    // Without a handler the version is not remembered here; openSyncHandler takes it as an
    // argument.
    if (m_syncHandler)
      m_syncHandler->setProtocolVersion(version);
  }

  bool ClientConnectionAssets::isDownloading(const QByteArray& publicHash) const
  {
    std::lock_guard lock(m_downloadMutex);
    return m_downloads.contains(publicHash);
  }

  QSet<QByteArray> ClientConnectionAssets::downloads() const
  {
    std::lock_guard lock(m_downloadMutex);
    // Returns a copy made under the lock, so the caller can walk it while the set goes on
    // changing.
    return m_downloads;
  }

  bool ClientConnectionAssets::isUploading(const QByteArray& publicHash) const
  {
    std::lock_guard lock(m_uploadMutex);
    return m_uploads.contains(publicHash);
  }

  bool ClientConnectionAssets::isUploading() const
  {
    std::lock_guard lock(m_uploadMutex);
    return !m_uploads.isEmpty();
  }

  QByteArray ClientConnectionAssets::currentDownload() const
  {
    return m_syncHandler ? m_syncHandler->currentDownload() : QByteArray();
  }

  void ClientConnectionAssets::setDownloading(const QByteArray& publicHash, bool started)
  {
    // Tells a real change from a repeat: start, start, end for one asset gives one start and one
    // end, which keeps this connection's share of the process-wide count at 0 or 1.
    bool changed = false;
    {
      std::lock_guard lock(m_downloadMutex);
      if (started)
      {
        changed = !m_downloads.contains(publicHash);
        m_downloads.insert(publicHash);
      }
      else
      {
        changed = m_downloads.remove(publicHash);
      }
    }
    // Runs after the lock is released, because a listener may ask isDownloading, which takes the
    // same mutex.
    if (changed)
      downloadChanged(publicHash, started);
  }

  void ClientConnectionAssets::downloadChanged(const QByteArray& publicHash, bool started)
  {
    // Counted before the facade's event, so a listener that asks isAnyDownloading sees the new
    // state. The count changes even when there is no facade.
    trackAnyDownload(publicHash, started);
    if (auto* facade = m_owner->facade())
      facade->onDownload.raise(publicHash, started);
  }

  void ClientConnectionAssets::setUploading(const QByteArray& publicHash, bool started)
  {
    bool changed = false;
    {
      std::lock_guard lock(m_uploadMutex);
      if (started)
      {
        changed = !m_uploads.contains(publicHash);
        m_uploads.insert(publicHash);
      }
      else
      {
        changed = m_uploads.remove(publicHash);
      }
    }
    // Uploads have no process-wide count; a change goes to the facade's event alone.
    if (!changed)
      return;
    if (auto* facade = m_owner->facade())
      facade->onUpload.raise(publicHash, started);
  }

  bool ClientConnectionAssets::isAnyDownloading(const QByteArray& publicHash)
  {
    std::lock_guard lock(allDownloadsMutex());
    return allDownloads().contains(publicHash);
  }

  void ClientConnectionAssets::trackAnyDownload(const QByteArray& publicHash, bool started)
  {
    bool changed = false;
    {
      std::lock_guard lock(allDownloadsMutex());
      auto& counts = allDownloads();
      if (started)
      {
        // A missing entry starts at 0. With two connections on one asset the count goes 0 to 1
        // (event), 1 to 2 (silent), 2 to 1 (silent), then 1 to 0 (erased, event).
        int& count = counts[publicHash];
        changed = count == 0;
        ++count;
      }
      else
      {
        auto it = counts.find(publicHash);
        if (it == counts.end())
        {
          Torvik::Trace::error("ClientToServerConnectionInternal::init # Unknown download %s",
                               shortHexHash(publicHash).constData());
        }
        else
        {
          const int count = --it.value();
          if (count == 0)
          {
            counts.erase(it);
            changed = true;
          }
          else if (count < 0)
          {
            // Reached only if the stored count was already zero or less. The entry is logged and
            // dropped, and no event follows.
            Torvik::Trace::error("ClientToServerConnectionInternal::init # %s: invalid s_allDownloads value: %d",
                                 shortHexHash(publicHash).constData(), count);
            counts.erase(it);
          }
        }
      }
    }
    // Raised outside the lock, so a listener may call isAnyDownloading.
    if (changed)
      ClientToServerConnection::onAnyDownload.raise(publicHash, started);
  }
} // namespace Tandel
