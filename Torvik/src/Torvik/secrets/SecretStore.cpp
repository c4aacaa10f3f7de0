/*
 * Ties the store factories to their concrete classes and implements the store that lives in
 * memory. The flags reach only the store made by create; the other two factories take none. The
 * in-memory operations work on one map directly, without an executor.
 */
#include <Torvik/secrets/SecretStore.hpp>

#include <Torvik/secrets/SecretStoreDummy.hpp>
#include <Torvik/secrets/SecretStoreInMemory.hpp>
#include <Torvik/secrets/SecretStoreWindows.hpp>

namespace Torvik
{
  SecretStore::~SecretStore() = default;

  std::unique_ptr<SecretStore> SecretStore::create(const QString& organisation, const QString& application,
                                                   FlagsT<Flag> flags)
  {
    return std::make_unique<SecretStoreWindows>(organisation, application, flags);
  }

  std::unique_ptr<SecretStore> SecretStore::createFallback(const QString& organisation, const QString& application)
  {
    return std::make_unique<SecretStoreDummy>(organisation, application);
  }

  std::unique_ptr<SecretStore> SecretStore::createInMemoryStore() { return std::make_unique<SecretStoreInMemory>(); }

  SecretStoreInMemory::~SecretStoreInMemory() = default;

  Async::Future<QString> SecretStoreInMemory::readSecret(const QString& key)
  {
    return Async::makeFuture(m_secrets.value(key));
  }

  // The description is dropped, as the map keeps only key and secret. The map is changed before
  // the future is made, so a later read need not wait for it.
  Async::Future<Async::Unit> SecretStoreInMemory::writeSecret(const QString&, const QString& key, const QString& secret)
  {
    m_secrets.insert(key, secret);
    return Async::makeFuture();
  }

  Async::Future<Async::Unit> SecretStoreInMemory::removeSecret(const QString& key)
  {
    m_secrets.remove(key);
    return Async::makeFuture();
  }
}
