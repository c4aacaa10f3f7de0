// Torvik/secrets/SecretStoreInMemory.hpp - secrets in a map that nothing persists.
#pragma once

#include <Torvik/secrets/SecretStore.hpp>

#include <QtCore/QMap>

namespace Torvik
{
  /// Runs each operation at once on the caller's thread; not for use from
  /// several threads at once.
  class SecretStoreInMemory : public SecretStore
  {
  public:
    ~SecretStoreInMemory() override;

    // SecretStore
    /// An empty string for a key that is not stored.
    Async::Future<QString> readSecret(const QString& key) override;
    Async::Future<Async::Unit> writeSecret(const QString& description, const QString& key,
                                           const QString& secret) override;
    Async::Future<Async::Unit> removeSecret(const QString& key) override;

  private:
    QMap<QString, QString> m_secrets;
  };
}
