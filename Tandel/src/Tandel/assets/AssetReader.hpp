// Tandel/assets/AssetReader.hpp - the sending end of the asset stream
// (transport stream 9) of one connection: a background task that reads the
// files of queued requests and sends them as asset data chunks, most urgent
// first, sized by the room left in the stream's write buffer.
#pragma once

#include <Tandel/assets/AssetStorage.hpp>

#include <Attrix/Event.hpp>

#include <Torvik/executors/Task.hpp>

#include <Async/Future.hpp>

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
  class AssetReader : public Torvik::Task
  {
  public:
    struct Stats
    {
      /// Original file name of the first queued request, else its short hash.
      QString name;
      int32_t requests = 0;
      uint64_t bytesLeft = 0;
    };

    /// Listens to the transport's write-space event while requests are
    /// queued.
    static std::shared_ptr<AssetReader> create(const std::shared_ptr<Brisko::TransportManager>& transport);
    /// Fails every open request with "Operation interrupted".
    ~AssetReader() override;

    /// Queues the item's file from `offset`; a second request for a queued
    /// asset joins the first. The future completes once the last chunk is
    /// queued on the transport.
    Async::Future<Async::Unit> addRequest(const AssetStorage::ItemPtr& item, uint64_t offset, float priority);
    /// Ends the asset's request with a failure carrying `text`.
    void cancelRequest(const QByteArray& publicHash, const QString& text);
    [[nodiscard]] Stats collectStats() const;

    void doTask() override;

    /// (public hash, true) when a request is queued, (hash, false) when it ends.
    Attrix::Event<QByteArray, bool> onSend;
    /// Raised by the connection's asset stream receiver while it writes an asset.
    Attrix::Event<QByteArray, bool> onReceive;

  private:
    AssetReader();
    /// The transport's write-space event, on the transport's thread.
    void writeSpaceChanged(int count);
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
