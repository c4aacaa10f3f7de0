// Tandel/client/assets/ClientAssetCacheManager.hpp - keeps the client's asset store
// from growing without end: assets that neither the in-process server's
// stored documents nor an open document connection use are deleted once
// they have been out of use for a settable time. What is in use, and since
// when an asset is not, is kept in the SQLite file "assets.db" of the store's
// folder, so that the waiting time survives a restart of the program.
#pragma once

#include <QtCore/QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace Async
{
  template <typename T>
  class Future;
  struct Unit;
} // namespace Async

namespace Tandel
{
  class AssetStorage;
  class ConnectionManager;
  class TandelServer;

  class ClientAssetCacheManager : public std::enable_shared_from_this<ClientAssetCacheManager>
  {
  public:
    enum GcFlag : uint32_t
    {
      /// Unverified items count like verified ones.
      IncludeUnverified = 1,
      /// Open document connections are not asked what they use.
      IgnoreDocumentConnections = 2,
    };

    /// A collection cannot run now; it is tried again later.
    class TemporaryGcError : public std::runtime_error
    {
    public:
      using std::runtime_error::runtime_error;
    };
    /// A collection can never run for this manager; the timer stops.
    class PermanentGcError : public std::runtime_error
    {
    public:
      using std::runtime_error::runtime_error;
    };

    /// Seconds since 1970; the collections read the time through it.
    using Clock = std::function<int64_t()>;

    /// Opens (or makes) "assets.db" in the store's folder and reads its
    /// entries. Throws std::runtime_error when the database cannot be
    /// opened, is of a newer format, or a statement fails.
    static std::shared_ptr<ClientAssetCacheManager> create(std::shared_ptr<AssetStorage> storage,
                                                           std::shared_ptr<ConnectionManager> connections,
                                                           std::shared_ptr<TandelServer> internalServer,
                                                           int64_t keepUnusedSecs);
    /// Runs the pending database writes on the calling thread.
    ~ClientAssetCacheManager();
    ClientAssetCacheManager(const ClientAssetCacheManager&) = delete;
    ClientAssetCacheManager& operator=(const ClientAssetCacheManager&) = delete;

    /// Asks for a collection within one second; further calls within that
    /// second add nothing.
    void checkCache();
    /// Stops the timer, runs a last collection that counts unverified items
    /// and ignores open documents, waits for it and writes what is pending.
    /// Called by the owner before it lets the manager go.
    void finish();

    /// One collection now (the timer's step); the future ends once its
    /// database writes are done, or fails with TemporaryGcError or
    /// PermanentGcError.
    Async::Future<Async::Unit> collect(uint32_t flags);
    /// Replaces the clock (tests); the default reads the system time.
    void setClock(Clock clock);

    /// The stored entry of an asset: whether an open document used it at the
    /// last collection, and when it was last seen in use (0: never). False
    /// when there is no entry.
    [[nodiscard]] bool entry(const QByteArray& publicHash, bool* currentlyOpen, int64_t* lastUsed) const;

  private:
    ClientAssetCacheManager();

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
