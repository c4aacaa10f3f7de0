// Torvik/secrets/SecretStoreWindows.hpp - the store of the platform's own secret keeper.
//
// On Linux that keeper is the desktop secret service (over D-Bus): each
// secret is one item with the attributes organisation, application and key,
// labelled with the description. The service keeps it encrypted for the
// user. The operations of one store run one at a time, in call order, on its
// own executor.
#pragma once

#include <Torvik/secrets/SecretStore.hpp>

namespace Torvik
{
  class SecretStoreWindows : public SecretStore
  {
  public:
    SecretStoreWindows(const QString& organisation, const QString& application, FlagsT<Flag> flags);
    /// Waits for the running operation; queued ones fail with a broken promise.
    /// Must not run on the store's own executor.
    ~SecretStoreWindows() override;

    // SecretStore
    /// Fails with "Not found" for a key that is not stored.
    Async::Future<QString> readSecret(const QString& key) override;
    Async::Future<Async::Unit> writeSecret(const QString& description, const QString& key,
                                           const QString& secret) override;
    Async::Future<Async::Unit> removeSecret(const QString& key) override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
