// Torvik/secrets/SecretStoreDummy.hpp - the fallback store: secrets encrypted in a file.
//
// Each secret is sealed with AES-256-GCM under a random key of the user's own
// (the file "key" in the secrets folder, readable by its owner alone), bound
// to its organisation, application and key name, and kept in "settings.ini"
// of the folder ".secrets/<organisation>/<application>" of the local
// application data, every folder owner-only. A value that was changed or
// sealed under another key is refused, never misread. The operations of all
// fallback stores of the process run one at a time, in call order.
#pragma once

#include <Torvik/secrets/SecretStore.hpp>

namespace Torvik
{
  class SecretStoreDummy : public SecretStore
  {
  public:
    SecretStoreDummy(const QString& organisation, const QString& application);
    /// Pending operations go on: they hold copies of what they use.
    ~SecretStoreDummy() override;

    // SecretStore
    /// An empty string for a key that is not stored; fails with "SecretStore
    /// failed to decrypt data" for a value that does not open.
    Async::Future<QString> readSecret(const QString& key) override;
    /// Fails when the file cannot be written.
    Async::Future<Async::Unit> writeSecret(const QString& description, const QString& key,
                                           const QString& secret) override;
    Async::Future<Async::Unit> removeSecret(const QString& key) override;

    /// The settings file of the store's names; creates its folders owner-only.
    static QString secretsFilePath(const QString& organisation, const QString& application);

  private:
    QString m_organisation;
    QString m_application;
  };
}
