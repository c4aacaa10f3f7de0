// The fallback secret store: AES-256-GCM sealed values in an INI file.
//
// Stored value: "ZSE1" (format version), a 12-byte nonce, the ciphertext and
// the 16-byte tag; the associated data binds it to organisation, application
// and key, so a value copied under another name does not open either. Values
// of the earlier masked format (whole 64-byte blocks, no version tag) are
// still read.
#include <Torvik/secrets/SecretStoreDummy.hpp>

#include <Torvik/executors/OnDemandExecutor.hpp>
#include <Torvik/fs/PrivateFolder.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/PlatformUtils.hpp>

#include <QtCore/QFile>
#include <QtCore/QSettings>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Torvik
{
  namespace
  {
    const QByteArray FormatTag = "ZSE1";
    constexpr int KeyBytes = 32;
    constexpr int NonceBytes = 12;
    constexpr int TagBytes = 16;

    // One sequence for every fallback store of the process: they share
    // files, so their operations must not overtake each other.
    OnDemandExecutor* executor()
    {
      // Created on first use and never deleted, so no destructor runs at process exit while an
      // operation may still be queued.
      static OnDemandExecutor* shared = new OnDemandExecutor();
      return shared;
    }

    QString secretsFolder() { return PlatformUtils::localAppPath() + "/.secrets"; }

    QByteArray readKeyFile(const QByteArray& path)
    {
      // O_NOFOLLOW makes the open fail when the key path itself is a symbolic link.
      const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0)
        return {};
      // One byte more than a key is asked for, so that a file that is too long shows up: it yields
      // 33 bytes, not 32, and counts as no key, just like a short one.
      QByteArray key(KeyBytes + 1, '\0');
      const ssize_t got = ::read(fd, key.data(), static_cast<size_t>(key.size()));
      ::close(fd);
      return got == KeyBytes ? key.left(KeyBytes) : QByteArray();
    }

    // The user's key, made on first use: written whole into a temporary file
    // and linked into place, so no reader ever sees half a key.
    QByteArray userKey()
    {
      const QString folder = secretsFolder();
      if (!detail::makePrivateFolder(folder))
        throw std::runtime_error("SecretStore cannot create its private folder");
      const QByteArray path = QFile::encodeName(folder + "/key");
      QByteArray key = readKeyFile(path);
      if (!key.isEmpty())
        return key;
      // Reached when the key file is missing, and also when it is unreadable or has the wrong
      // length; in those cases the link below decides whether the fresh key is used.
      unsigned char fresh[KeyBytes];
      if (RAND_bytes(fresh, KeyBytes) != 1)
        throw std::runtime_error("SecretStore has no random source");
      key = QByteArray(reinterpret_cast<const char*>(fresh), KeyBytes);
      // The process id keeps two processes from writing the same temporary file; within one
      // process the shared executor runs the callers one after another.
      const QByteArray temporary = path + ".new." + QByteArray::number(::getpid());
      const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      // A short write counts as failure. The fsync comes before the link so that the final name is
      // not given to contents that have yet to reach the disk.
      const bool written = fd >= 0 && ::write(fd, fresh, KeyBytes) == KeyBytes && ::fsync(fd) == 0;
      if (fd >= 0)
        ::close(fd);
      // Unlike a rename, link fails when the target exists, so a key that other values are already
      // sealed under is never replaced.
      const bool linked = written && ::link(temporary.constData(), path.constData()) == 0;
      ::unlink(temporary.constData());
      if (linked)
        return key;
      // Another process made the key first: use that one.
      key = readKeyFile(path);
      // An existing file of the wrong length also ends here: the link did not replace it and the
      // second read rejects it again.
      if (key.isEmpty())
        throw std::runtime_error("SecretStore cannot create its key file");
      return key;
    }

    // The NUL bytes keep the parts apart: without them the names "ab", "c" and "a", "bc" would
    // give the same bytes. Order, separators and encoding must stay as they are, or values already
    // stored no longer open.
    QByteArray associatedData(const QString& organisation, const QString& application, const QString& key)
    {
      return organisation.toUtf8() + '\0' + application.toUtf8() + '\0' + key.toUtf8();
    }

    // Builds the whole stored value, so a secret of 5 bytes becomes 4 + 12 + 5 + 16 = 37 bytes.
    // openSealed takes it apart by the same sizes, so the two must change together.
    QByteArray seal(const QByteArray& key, const QByteArray& aad, const QByteArray& plain)
    {
      // Drawn anew for every call: GCM loses its protection when a nonce repeats under the same
      // key, and one user key serves all the stores.
      QByteArray nonce(NonceBytes, '\0');
      if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), NonceBytes) != 1)
        throw std::runtime_error("SecretStore has no random source");
      QByteArray cipher(plain.size(), '\0');
      QByteArray tag(TagBytes, '\0');
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int length = 0;
      // Each later step runs only while ok holds, so a failure falls through to the single place
      // that frees the context before anything is thrown.
      bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                                          reinterpret_cast<const unsigned char*>(key.constData()),
                                          reinterpret_cast<const unsigned char*>(nonce.constData())) == 1;
      // A null output buffer marks the input as associated data, which is authenticated but not
      // encrypted. It has to go in before the text.
      ok = ok && EVP_EncryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.constData()),
                                   aad.size()) == 1;
      ok = ok && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &length,
                                   reinterpret_cast<const unsigned char*>(plain.constData()), plain.size()) == 1;
      ok = ok && EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + length, &length) == 1;
      // The tag exists only once the final step has run.
      ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TagBytes, tag.data()) == 1;
      EVP_CIPHER_CTX_free(ctx);
      if (!ok)
        throw std::runtime_error("SecretStore failed to encrypt data");
      return FormatTag + nonce + cipher + tag;
    }

    // False when the value was changed or sealed under another key or name.
    bool openSealed(const QByteArray& key, const QByteArray& aad, const QByteArray& sealed, QByteArray& plain)
    {
      const int header = FormatTag.size() + NonceBytes;
      // The shortest valid value is 4 + 12 + 16 = 32 bytes, which is an empty secret. The check
      // also keeps the cipher length computed below from going negative.
      if (sealed.size() < header + TagBytes)
        return false;
      const QByteArray nonce = sealed.mid(FormatTag.size(), NonceBytes);
      const QByteArray cipher = sealed.mid(header, sealed.size() - header - TagBytes);
      QByteArray tag = sealed.right(TagBytes);
      // Filled before the tag has been checked, so the caller may use plain only when the result
      // is true.
      plain = QByteArray(cipher.size(), '\0');
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int length = 0;
      bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                                          reinterpret_cast<const unsigned char*>(key.constData()),
                                          reinterpret_cast<const unsigned char*>(nonce.constData())) == 1;
      ok = ok && EVP_DecryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.constData()),
                                   aad.size()) == 1;
      ok = ok && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &length,
                                   reinterpret_cast<const unsigned char*>(cipher.constData()), cipher.size()) == 1;
      // The expected tag must be set before the final step, since that step compares it and fails
      // on a mismatch.
      ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TagBytes, tag.data()) == 1;
      ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + length, &length) == 1;
      EVP_CIPHER_CTX_free(ctx);
      return ok;
    }

    // The earlier format: blocks masked with a SHA3-512 keystream of the home
    // folder path. Kept only so that values stored before can be read.
    QByteArray decodeMasked(const QByteArray& stored)
    {
      // Guarantees at least one whole block, so reading the 4-byte length and computing
      // frame.size() - 4 below stay in range.
      if (stored.isEmpty() || stored.size() % 64 != 0)
        return {};
      const QByteArray material = PlatformUtils::getUserHomePath().toUtf8();
      EVP_MD_CTX* hash = EVP_MD_CTX_new();
      if (!hash || EVP_DigestInit_ex(hash, EVP_sha3_512(), nullptr) != 1 ||
          EVP_DigestUpdate(hash, material.constData(), static_cast<size_t>(material.size())) != 1)
      {
        EVP_MD_CTX_free(hash);
        return {};
      }
      QByteArray frame(stored.size(), '\0');
      for (int block = 0; block < stored.size(); block += 64)
      {
        unsigned char stream[64];
        unsigned int length = 0;
        // Finalising ends a hash context, so each block's keystream is taken from a copy and the
        // running hash stays open.
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        EVP_MD_CTX_copy_ex(copy, hash);
        EVP_DigestFinal_ex(copy, stream, &length);
        EVP_MD_CTX_free(copy);
        for (int i = 0; i < 64; ++i)
          frame[block + i] = static_cast<char>(stored[block + i] ^ stream[i]);
        // The stored block, not the decoded one, is fed on. Of 128 bytes, the first 64 are thus
        // masked with the hash of the path, and the next 64 with the hash of the path followed by
        // the first stored block.
        EVP_DigestUpdate(hash, stored.constData() + block, 64);
      }
      EVP_MD_CTX_free(hash);
      uint32_t n = 0;
      std::memcpy(&n, frame.constData(), 4);
      // The frame starts with the text length in the machine's byte order; the rest after the text
      // is filler. One block holds at most 60 bytes of text, so a larger n there is rejected.
      if (n > static_cast<uint32_t>(frame.size() - 4))
        return {};
      return frame.mid(4, static_cast<int>(n));
    }

    void syncOrThrow(QSettings& settings, const QString& file)
    {
      // QSettings holds changes in memory until a sync. Without this call the file would be
      // written in its destructor, where an error could no longer reach the caller.
      settings.sync();
      if (settings.status() != QSettings::NoError)
        throw std::runtime_error("SecretStore failed to write " + file.toStdString());
      ::chmod(QFile::encodeName(file).constData(), 0600);
    }
  }

  SecretStoreDummy::SecretStoreDummy(const QString& organisation, const QString& application)
    : m_organisation(organisation), m_application(application)
  {
  }

  SecretStoreDummy::~SecretStoreDummy() = default;

  QString SecretStoreDummy::secretsFilePath(const QString& organisation, const QString& application)
  {
    const QString base = secretsFolder();
    const QString store = base + '/' + organisation + '/' + application;
    // The folders are made from the outside in, and || stops at the first failure, so an inner
    // folder is not attempted without its parent.
    if (!detail::makePrivateFolder(base) || !detail::makePrivateFolder(base + '/' + organisation) ||
        !detail::makePrivateFolder(store))
      throw std::runtime_error("SecretStore cannot create its private folder " + store.toStdString());
    return store + "/settings.ini";
  }

  Async::Future<QString> SecretStoreDummy::readSecret(const QString& key)
  {
    // Queues the work on the shared executor. The lambda captures copies rather than this, so the
    // store may be destroyed before it runs.
    return Async::makeFuture()
      .via(executor())
      .thenValue([organisation = m_organisation, application = m_application, key](Async::Unit) {
        const QString file = secretsFilePath(organisation, application);
        QSettings settings(file, QSettings::IniFormat);
        // Returns before userKey is called, so looking up an absent key does not create a key
        // file.
        if (!settings.contains(key))
          return QString();
        const QByteArray stored = settings.value(key).toByteArray();
        // Reading leaves an earlier value as it is; it takes the sealed format when writeSecret
        // next stores that key.
        if (!stored.startsWith(FormatTag))
          return QString::fromUtf8(decodeMasked(stored));
        QByteArray plain;
        if (!openSealed(userKey(), associatedData(organisation, application, key), stored, plain))
        {
          Trace::error("SecretStoreDummy::readSecret # The stored value of '%s' does not open: changed, or "
                       "sealed under another key",
                       key.toUtf8().constData());
          throw std::runtime_error("SecretStore failed to decrypt data");
        }
        return QString::fromUtf8(plain);
      });
  }

  Async::Future<Async::Unit> SecretStoreDummy::writeSecret(const QString&, const QString& key, const QString& secret)
  {
    return Async::makeFuture()
      .via(executor())
      .thenValue([organisation = m_organisation, application = m_application, key, secret](Async::Unit) {
        const QString file = secretsFilePath(organisation, application);
        // Sealing comes before the settings are touched, so a missing key or random source leaves
        // the stored value unchanged.
        const QByteArray sealed = seal(userKey(), associatedData(organisation, application, key), secret.toUtf8());
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue(key, sealed);
        syncOrThrow(settings, file);
      });
  }

  Async::Future<Async::Unit> SecretStoreDummy::removeSecret(const QString& key)
  {
    return Async::makeFuture()
      .via(executor())
      .thenValue([organisation = m_organisation, application = m_application, key](Async::Unit) {
        const QString file = secretsFilePath(organisation, application);
        QSettings settings(file, QSettings::IniFormat);
        // Removing an absent key changes nothing, but the sync still runs, so a file error is
        // reported here too.
        settings.remove(key);
        syncOrThrow(settings, file);
      });
  }
}
