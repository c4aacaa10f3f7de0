// Torvik/secrets/SecretStore.hpp - small text secrets of one user, under string keys.
//
// Every operation answers at once with a future. The caller picks the kind
// of store by its factory: `create` keeps secrets in the desktop secret
// service, `createFallback` encrypts them into a file of the user's own,
// `createInMemoryStore` keeps them in memory only.
#pragma once

#include <Torvik/base/FlagsT.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <QtCore/QString>

#include <memory>

namespace Torvik
{
  class SecretStore
  {
  public:
    enum Flag
    {
      /// The secret service may ask the user (to unlock its collection).
      FLAG_ALLOW_UI = 1,
      /// A failing secret service switches the store for good to the fallback store.
      FLAG_ALLOW_FALLBACK = 2,
    };

    SecretStore() = default;
    SecretStore(const SecretStore&) = default;
    SecretStore& operator=(const SecretStore&) = default;
    virtual ~SecretStore();

    /// The stored secret. Failures (as std::runtime_error) differ per store.
    virtual Async::Future<QString> readSecret(const QString& key) = 0;
    /// Stores `secret` under `key`; `description` labels it where the store
    /// keeps labels.
    virtual Async::Future<Async::Unit> writeSecret(const QString& description, const QString& key,
                                                   const QString& secret) = 0;
    /// Succeeds also when the key was not stored.
    virtual Async::Future<Async::Unit> removeSecret(const QString& key) = 0;

    static std::unique_ptr<SecretStore> create(const QString& organisation, const QString& application,
                                               FlagsT<Flag> flags);
    static std::unique_ptr<SecretStore> createFallback(const QString& organisation, const QString& application);
    static std::unique_ptr<SecretStore> createInMemoryStore();
  };
}
