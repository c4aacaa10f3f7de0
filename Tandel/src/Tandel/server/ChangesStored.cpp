#include <Tandel/server/ChangesStored.hpp>

#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Async/Executor.hpp>

#include <memory>
#include <vector>

namespace Tandel
{
  namespace ChangesStoredDetail
  {
    /// One empty step on `executor` after `previous`; the owner goes to
    /// `owners`, which the last step (on the main thread) releases.
    Async::Future<Async::Unit> passStep(Async::Future<Async::Unit> previous, Async::Executor* executor,
                                        std::shared_ptr<void> owner, std::vector<std::shared_ptr<void>>& owners)
    {
      if (!executor)
        return previous;
      owners.push_back(std::move(owner));
      return std::move(previous).via(executor).thenValue([] {});
    }
  } // namespace ChangesStoredDetail

  Async::Future<Async::Unit> whenChangesStored(TandelServer& server)
  {
    using ChangesStoredDetail::passStep;
    const std::shared_ptr<Async::Executor> main = server.mainThreadExecutor();
    std::vector<std::shared_ptr<void>> owners;
    Async::Future<Async::Unit> chain = Async::makeFuture();
    const std::shared_ptr<Async::Executor>& passwords = server.passwordExecutor();
    chain = passStep(std::move(chain), passwords.get(), passwords, owners);
    chain = passStep(std::move(chain), main.get(), main, owners);
    const std::shared_ptr<SqlConnection>& sql = server.sqlConnection();
    chain = passStep(std::move(chain), sql.get(), sql, owners);
    chain = passStep(std::move(chain), main.get(), main, owners);
    const std::shared_ptr<DocumentStorage> storage = server.db();
    if (storage)
    {
      chain = passStep(std::move(chain), storage->storageExecutor(), storage, owners);
      chain = passStep(std::move(chain), main.get(), main, owners);
      // The owner kept above outlives the store's step.
      DocumentStorage* store = storage.get();
      chain = std::move(chain).thenValue([store] { return store->whenDurable(); });
    }
    if (!main)
      return chain;
    return std::move(chain)
      .via(main.get())
      .thenTry([owners = std::move(owners)](Async::Try<Async::Unit>&& stored) mutable {
        owners.clear();
        return std::move(stored).value();
      });
  }
} // namespace Tandel
