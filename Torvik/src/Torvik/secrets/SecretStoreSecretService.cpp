// The secret service layer of SecretStoreWindows: libsecret over D-Bus in
// place of the platform's data protection and settings store.
#include <Torvik/secrets/SecretStoreWindows.hpp>

#include <Torvik/executors/OnDemandExecutor.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <atomic>
#include <stdexcept>

// GLib's headers name a structure member `signals`, which Qt's keyword macro
// of that name (defined by any Qt header before this one) would rewrite.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace Torvik
{
  namespace
  {
    // The schema describes the items this store keeps: three string attributes that together
    // select one secret. Lookup, store and clear all pass this same schema, so an item written by
    // one is found by the others. With SECRET_SCHEMA_NONE libsecret also matches on the schema
    // name, so changing the name or an attribute name leaves items already stored out of reach.
    const SecretSchema* schema()
    {
      // Static, so the returned pointer stays valid for the whole run. The entry with a null name
      // ends the attribute list.
      static const SecretSchema s = {
        "org.zorv.Torvik.SecretStore",
        SECRET_SCHEMA_NONE,
        {
          {"organisation", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
      };
      return &s;
    }

    // Turns a GError into text and frees it. The message is copied first because g_clear_error
    // releases the memory it lives in. The reference lets the caller's pointer be reset to null,
    // as GLib expects before the variable is passed to another call. A null error yields "unknown
    // error".
    QByteArray takeError(GError*& error)
    {
      QByteArray text = error ? QByteArray(error->message) : QByteArray("unknown error");
      g_clear_error(&error);
      return text;
    }

    // Without leave to ask the user, a locked collection is a failure rather
    // than a prompt. Empty when the service may be used.
    QByteArray refusalWithoutUi()
    {
      GError* error = nullptr;
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
      if (!service)
        return takeError(error);
      // Only the lock state matters here, so SECRET_COLLECTION_NONE leaves the items unloaded.
      SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
      QByteArray refusal;
      // A null collection has two meanings: with an error the lookup failed, without one no
      // collection carries the default alias.
      if (!collection)
        refusal = error ? takeError(error) : QByteArray("the secret service has no default collection");
      else if (secret_collection_get_locked(collection))
        refusal = "the default collection is locked and the user may not be asked";
      // Both lookups hand over a reference, so each object is released once on every path that
      // obtained it.
      if (collection)
        g_object_unref(collection);
      g_object_unref(service);
      return refusal;
    }
  }

  // State and blocking operations behind the public class. read, write and remove run on the
  // executor, one at a time. The public methods look at `fallback` before queueing: once it is set
  // they call the fallback store directly on the caller's thread and bypass the executor. Nothing
  // resets it, so the switch lasts as long as the store.
  class SecretStoreWindows::D
  {
  public:
    std::unique_ptr<OnDemandExecutor> executor = std::make_unique<OnDemandExecutor>();
    QString organisation;
    QString application;
    FlagsT<Flag> flags;
    // Owned by `fallbackOwner`; published once built, read without the lock.
    std::atomic<SecretStore*> fallback{nullptr};
    std::unique_ptr<SecretStore> fallbackOwner;
    Mutex fallbackMutex;

    // Builds the fallback on the first call and returns the same one afterwards. Operations queued
    // before the switch still try the service first and may come here again, so a repeated call
    // must not replace a store that others already use.
    SecretStore& switchToFallback()
    {
      Guard guard(fallbackMutex);
      if (!fallbackOwner)
      {
        fallbackOwner = SecretStore::createFallback(organisation, application);
        // The release store pairs with the acquire loads in the public methods: a thread that sees
        // the pointer also sees the finished object.
        fallback.store(fallbackOwner.get(), std::memory_order_release);
      }
      return *fallbackOwner;
    }

    // Empty when the service may be used; logs the failure under `what`.
    QByteArray check(const char* what)
    {
      // When the user may be asked, the check is skipped and a locked collection is left to
      // libsecret, which can prompt.
      if (flags.testFlag(FLAG_ALLOW_UI))
        return {};
      QByteArray refusal = refusalWithoutUi();
      if (!refusal.isEmpty())
        Trace::error("%s failed: %s", what, refusal.constData());
      return refusal;
    }

    Async::Future<QString> read(const QString& key)
    {
      if (!check("CryptUnprotectData").isEmpty())
        return failedRead(key);
      GError* error = nullptr;
      // The temporary byte arrays live until the end of the full expression, so their pointers
      // hold for the whole call. The last nullptr ends the variadic attribute list.
      gchar* value = secret_password_lookup_sync(
        schema(), nullptr, &error, "organisation", organisation.toUtf8().constData(), "application",
        application.toUtf8().constData(), "key", key.toUtf8().constData(), nullptr);
      // The error is tested before the value, because the value is null both on failure and when
      // no item matches.
      if (error)
      {
        Trace::error("CryptUnprotectData failed: %s", takeError(error).constData());
        return failedRead(key);
      }
      // A missing key is a normal answer of a working service, so it fails the read without
      // switching to the fallback.
      if (!value)
        throw std::runtime_error("Not found");
      // Copied before the buffer is freed. A stored empty secret is not null and comes back as an
      // empty string.
      const QString result = QString::fromUtf8(value);
      secret_password_free(value);
      return Async::makeFuture(result);
    }

    Async::Future<QString> failedRead(const QString& key)
    {
      if (!flags.testFlag(FLAG_ALLOW_FALLBACK))
        throw std::runtime_error("SecretStore failed to decrypt data");
      return switchToFallback().readSecret(key);
    }

    Async::Future<Async::Unit> write(const QString& description, const QString& key, const QString& secret)
    {
      QByteArray failure = check("CryptProtectData");
      if (failure.isEmpty())
      {
        GError* error = nullptr;
        // Storing under attributes that already exist in the collection updates that item, so a
        // second write to a key replaces its secret.
        const gboolean stored = secret_password_store_sync(
          schema(), SECRET_COLLECTION_DEFAULT, description.toUtf8().constData(), secret.toUtf8().constData(), nullptr,
          &error, "organisation", organisation.toUtf8().constData(), "application", application.toUtf8().constData(),
          "key", key.toUtf8().constData(), nullptr);
        if (stored)
          return Async::makeFuture();
        failure = takeError(error);
        Trace::error("CryptProtectData failed: %s", failure.constData());
      }
      // Reached both when the check refused and when storing failed.
      if (!flags.testFlag(FLAG_ALLOW_FALLBACK))
        throw std::runtime_error("SecretStore failed to encrypt data");
      return switchToFallback().writeSecret(description, key, secret);
    }

    // Unlike read and write, a failure here is reported and never switches to the fallback. The
    // boolean result of the clear call is ignored, so removing a key that is not stored succeeds.
    Async::Future<Async::Unit> remove(const QString& key)
    {
      GError* error = nullptr;
      secret_password_clear_sync(schema(), nullptr, &error, "organisation", organisation.toUtf8().constData(),
                                 "application", application.toUtf8().constData(), "key", key.toUtf8().constData(),
                                 nullptr);
      if (error)
      {
        const QByteArray text = takeError(error);
        Trace::error("SecretStoreWindows::removeSecret # %s", text.constData());
        throw std::runtime_error("SecretStore failed to remove the secret: " + text.toStdString());
      }
      return Async::makeFuture();
    }
  };

  SecretStoreWindows::SecretStoreWindows(const QString& organisation, const QString& application, FlagsT<Flag> flags)
    : m_d(std::make_unique<D>())
  {
    m_d->organisation = organisation;
    m_d->application = application;
    m_d->flags = flags;
  }

  // Members are destroyed in reverse order of declaration, which would free the fallback and its
  // mutex before the executor, while a running operation may still use them.
  SecretStoreWindows::~SecretStoreWindows()
  {
    // The executor first: the running body finishes before the rest goes.
    m_d->executor.reset();
  }

  Async::Future<QString> SecretStoreWindows::readSecret(const QString& key)
  {
    if (SecretStore* fallback = m_d->fallback.load(std::memory_order_acquire))
      return fallback->readSecret(key);
    // Key captured by value, since the body may run after the caller's string is gone.
    return Async::makeFuture().via(m_d->executor.get()).thenValue([this, key](Async::Unit) { return m_d->read(key); });
  }

  Async::Future<Async::Unit> SecretStoreWindows::writeSecret(const QString& description, const QString& key,
                                                             const QString& secret)
  {
    if (SecretStore* fallback = m_d->fallback.load(std::memory_order_acquire))
      return fallback->writeSecret(description, key, secret);
    return Async::makeFuture().via(m_d->executor.get()).thenValue([this, description, key, secret](Async::Unit) {
      return m_d->write(description, key, secret);
    });
  }

  Async::Future<Async::Unit> SecretStoreWindows::removeSecret(const QString& key)
  {
    if (SecretStore* fallback = m_d->fallback.load(std::memory_order_acquire))
      return fallback->removeSecret(key);
    return Async::makeFuture().via(m_d->executor.get()).thenValue([this, key](Async::Unit) {
      return m_d->remove(key);
    });
  }
}
