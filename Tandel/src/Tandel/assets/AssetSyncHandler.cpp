#include <Tandel/assets/AssetSyncHandler.hpp>

#include <Tandel/assets/AssetReader.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/messages/EngineMessagesAsset.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <Brisko/TransportManager.hpp>

#include <Async/Executor.hpp>
#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QHash>
#include <QtCore/QString>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Tandel
{
  namespace
  {
    /// The handler's executor as the completions of its writers see it. A
    /// writer may finish on a background thread after its handler (and with
    /// it the last owner of the executor) is gone; the completion then finds
    /// no executor here instead of handing its result to a freed one.
    struct WriterCompletionGate
    {
      std::mutex mutex;
      Async::Executor* executor = nullptr;
    };
  } // namespace

  class AssetSyncHandler::D
  {
  public:
    /// Shared with the completions of the writers; emptied when the handler
    /// goes. While it holds the executor, the handler (which owns the
    /// executor) is alive.
    std::shared_ptr<WriterCompletionGate> completionGate = std::make_shared<WriterCompletionGate>();
    std::shared_ptr<AssetReader> reader;
    std::shared_ptr<Brisko::TransportManager> transport;
    std::shared_ptr<AssetStorage> storage;
    std::shared_ptr<Async::Executor> executor;
    MessageStatistics* statistics = nullptr;
    uint32_t protocolVersion = 0;
    uint32_t connectionId = 0;
    UploadGate uploadGate;
    /// The asset of the writer made last, until its work ends.
    QByteArray currentDownload;
    /// Public hash to the writer of a transfer not yet handed its last byte.
    QHash<QByteArray, std::weak_ptr<AssetWriterAsync>> transfers;
    /// Every writer this handler made, while it lives (it may still be
    /// writing after its transfer entry went with the last chunk).
    std::vector<std::weak_ptr<AssetWriterAsync>> writers;
    int maxOpenUploads = 0;
    int64_t maxBytesInFlight = 0;

    /// Refuses a new upload of `size` bytes from `offset` on when it would
    /// pass a bound of the connection.
    void checkUploadBounds(uint64_t size, uint64_t offset)
    {
      std::erase_if(writers, [](const std::weak_ptr<AssetWriterAsync>& weak) { return weak.expired(); });
      if (maxOpenUploads <= 0 && maxBytesInFlight <= 0)
        return;
      int open = 0;
      uint64_t inFlight = 0;
      for (const auto& weak : writers)
      {
        const auto writer = weak.lock();
        if (!writer)
          continue;
        ++open;
        const auto& item = writer->item();
        inFlight += item->size - std::min<uint64_t>(item->receivedSize, item->size);
      }
      if (maxOpenUploads > 0 && open >= maxOpenUploads)
        throw std::runtime_error(
          QStringLiteral("Too many uploads under way on this connection (at most %1), try again later")
            .arg(maxOpenUploads)
            .toStdString());
      const uint64_t more = size - std::min(offset, size);
      if (maxBytesInFlight > 0 && inFlight + more > uint64_t(maxBytesInFlight))
        throw std::runtime_error(QStringLiteral("Uploads on this connection would hold %1 bytes not yet stored (at "
                                                "most %2), try again later")
                                   .arg(inFlight + more)
                                   .arg(maxBytesInFlight)
                                   .toStdString());
    }

    void raiseReceive(const QByteArray& publicHash, bool active) const
    {
      if (reader)
        reader->onReceive.raise(publicHash, active);
    }

    /// Cancels and forgets the transfer entry of an asset, if any.
    void dropTransfer(const QByteArray& publicHash)
    {
      const auto it = transfers.find(publicHash);
      if (it == transfers.end())
        return;
      if (const auto writer = it.value().lock())
        writer->cancel();
      transfers.erase(it);
    }
  };

  AssetSyncHandler::AssetSyncHandler() : m_d(std::make_unique<D>()) {}

  std::shared_ptr<AssetSyncHandler>
  AssetSyncHandler::create(std::shared_ptr<AssetReader> reader, std::shared_ptr<Brisko::TransportManager> transport,
                           std::shared_ptr<AssetStorage> storage, std::shared_ptr<Async::Executor> executor,
                           MessageStatistics* statistics, uint32_t protocolVersion, uint32_t connectionId)
  {
    std::shared_ptr<AssetSyncHandler> handler(new AssetSyncHandler());
    D& d = *handler->m_d;
    d.reader = std::move(reader);
    d.transport = std::move(transport);
    d.storage = std::move(storage);
    d.executor = std::move(executor);
    d.completionGate->executor = d.executor.get();
    d.statistics = statistics;
    d.protocolVersion = protocolVersion;
    d.connectionId = connectionId;
    d.transfers.reserve(8);
    if (d.transport)
      d.transport->setReceiver(AssetStream, handler.get());
    return handler;
  }

  AssetSyncHandler::~AssetSyncHandler()
  {
    {
      std::lock_guard lock(m_d->completionGate->mutex);
      m_d->completionGate->executor = nullptr;
    }
    if (m_d->transport && m_d->transport->receiver(AssetStream) == this)
      m_d->transport->setReceiver(AssetStream, nullptr);
    for (const auto& weak : std::as_const(m_d->transfers))
    {
      if (const auto writer = weak.lock())
        writer->cancel();
    }
  }

  qsizetype AssetSyncHandler::receiveSlice(int stream, const QByteArray& data, qsizetype offset, const Budget& budget)
  {
    try
    {
      return readBundle(stream, data, offset, budget);
    }
    catch (const std::exception& error)
    {
      // The rest of a malformed bundle is dropped; the connection and its
      // other transfers go on.
      Torvik::Trace::error("AssetSyncHandler::receiveData # Exception! %s %d", error.what(), stream);
    }
    return data.size();
  }

  qsizetype AssetSyncHandler::readBundle(int stream, const QByteArray& data, qsizetype offset, const Budget& budget)
  {
    if (stream != AssetStream)
      throw std::invalid_argument("AssetSyncHandler::receiveData # Wrong stream index");
    const Wendrel::BundleCore bundle(tail(data, offset));
    MessageReader reader(bundle, m_d->statistics, m_d->protocolVersion);
    while (!reader.atEnd())
    {
      const MessageType type = reader.readMessageType();
      if (type == MESSAGE_ASSET_DATA_CHUNK)
      {
        MessageAssetDataChunk chunk;
        chunk.read(reader);
        processChunk(chunk);
      }
      else if (type == MESSAGE_ASSET_DATA_CHUNK_ERROR)
      {
        MessageAssetDataChunkError error;
        error.read(reader);
        processChunkError(error);
      }
      else
      {
        throw std::invalid_argument("AssetSyncHandler::receiveData # Unknown message");
      }
      if (budget.exhausted())
        return offset + qsizetype(reader.pos());
    }
    return data.size();
  }

  void AssetSyncHandler::processChunk(const MessageAssetDataChunk& chunk)
  {
    const QByteArray& hash = chunk.publicHash;
    try
    {
      std::shared_ptr<AssetWriterAsync> writer;
      if (const auto it = m_d->transfers.constFind(hash); it != m_d->transfers.constEnd())
        writer = it.value().lock();
      if (!writer)
      {
        if (!m_d->storage)
          throw std::runtime_error("AssetStorage not found");
        // A peer sends only assets it announced, was asked for or may edit:
        // any other chunk could overwrite a stranger's upload.
        if (m_d->uploadGate && !m_d->uploadGate(hash))
          throw std::runtime_error("Asset upload not permitted");
        // A verified file is never rewritten: a first chunk at offset 0
        // would otherwise truncate it.
        const auto item = m_d->storage->item(hash);
        if (item && item->verified)
          throw std::runtime_error("Asset is already complete");
        if (item)
          m_d->checkUploadBounds(item->size, chunk.offset);
        writer = m_d->storage->createAssetWriterAsync(hash, chunk.offset, m_d->connectionId);
        if (!writer)
          throw std::runtime_error("Item not found");
        m_d->transfers.insert(hash, writer);
        m_d->writers.push_back(writer);
        m_d->raiseReceive(hash, true);
        m_d->currentDownload = hash;
        const std::weak_ptr<AssetSyncHandler> weak = weak_from_this();
        // The completion may come on the writer's thread after this handler
        // is gone: it reaches the handler's executor only through the gate.
        writer->future().thenTry([gate = m_d->completionGate, weak, hash](Async::Try<Async::Unit>&& outcome) {
          std::lock_guard lock(gate->mutex);
          if (!gate->executor)
            return;
          gate->executor->add([weak, hash, outcome = std::move(outcome)] {
            const auto self = weak.lock();
            if (!self)
              return;
            self->m_d->raiseReceive(hash, false);
            if (self->m_d->currentDownload == hash)
              self->m_d->currentDownload.clear();
            if (outcome.hasException())
              self->sendError(hash, 0, QString::fromStdString(outcome.exception().what()));
          });
        });
      }
      else if (chunk.offset != writer->queuedOffset())
      {
        throw std::invalid_argument("MessageAssetDataChunk: wrong offset");
      }
      writer->addChunk(chunk.data);
      if (writer->queuedOffset() >= writer->item()->size)
        m_d->transfers.remove(hash);
    }
    catch (const AssetStorage::DuplicateWriter& duplicate)
    {
      sendError(hash, MessageAssetDataChunkError::codeDuplicate, QString::fromUtf8(duplicate.what()));
    }
    catch (const std::exception& error)
    {
      sendError(hash, 0, QString::fromUtf8(error.what()));
    }
  }

  namespace
  {
    /// A file over the store's size limit is the sender's mistake, not a
    /// fault of this server: a warning. Any other failed transfer is an error.
    Torvik::Trace::Severity transferErrorSeverity(const QString& text)
    {
      return AssetStorage::refusalOf(text) == AssetStorage::Refusal::TooLarge ? Torvik::Trace::WARNING
                                                                              : Torvik::Trace::ERROR;
    }
  } // namespace

  void AssetSyncHandler::processChunkError(const MessageAssetDataChunkError& error)
  {
    if (error.code != MessageAssetDataChunkError::codeDuplicate)
      Torvik::Trace::trace(transferErrorSeverity(error.text), "Asset error from the peer: %s: %s",
                           shortHexHash(error.publicHash).constData(), error.text.toUtf8().constData());
    m_d->dropTransfer(error.publicHash);
    if (m_d->reader)
      m_d->reader->cancelRequest(error.publicHash, error.text);
    m_d->raiseReceive(error.publicHash, false);
  }

  void AssetSyncHandler::sendError(const QByteArray& publicHash, int32_t code, const QString& text)
  {
    if (code != MessageAssetDataChunkError::codeDuplicate)
      Torvik::Trace::trace(transferErrorSeverity(text), "Asset error: %s: %s", shortHexHash(publicHash).constData(),
                           text.toUtf8().constData());
    m_d->raiseReceive(publicHash, false);
    m_d->dropTransfer(publicHash);
    if (!m_d->transport)
      return;
    MessageAssetDataChunkError message;
    message.publicHash = publicHash;
    message.code = code;
    message.text = text;
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, m_d->statistics, m_d->protocolVersion);
    message.write(writer);
    m_d->transport->addDataToWriteStream(AssetStream, bundle.packet());
  }

  void AssetSyncHandler::cancelTransfers()
  {
    const auto transfers = std::exchange(m_d->transfers, {});
    for (auto it = transfers.cbegin(); it != transfers.cend(); ++it)
    {
      if (const auto writer = it.value().lock())
        writer->cancel();
      m_d->raiseReceive(it.key(), false);
    }
  }

  void AssetSyncHandler::setUploadGate(UploadGate gate) { m_d->uploadGate = std::move(gate); }

  void AssetSyncHandler::setUploadBounds(int maxOpen, int64_t maxBytesInFlight)
  {
    m_d->maxOpenUploads = maxOpen;
    m_d->maxBytesInFlight = maxBytesInFlight;
  }

  int AssetSyncHandler::openUploadCount() const
  {
    int open = 0;
    for (const auto& weak : m_d->writers)
      open += weak.expired() ? 0 : 1;
    return open;
  }

  void AssetSyncHandler::setProtocolVersion(uint32_t version) { m_d->protocolVersion = version; }

  QByteArray AssetSyncHandler::currentDownload() const { return m_d->currentDownload; }

  int AssetSyncHandler::transferCount() const { return int(m_d->transfers.size()); }
} // namespace Tandel
