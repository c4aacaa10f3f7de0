// The secret stores: in memory, the encrypted fallback file, and the desktop
// secret service (run under a private session bus by the CTest entry
// TorvikSecretService; skipped where no service is reachable).
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>
#include <Torvik/secrets/SecretStore.hpp>
#include <Torvik/secrets/SecretStoreDummy.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

using namespace Torvik;
using namespace std::chrono_literals;

namespace
{
  template <typename T>
  T await(Async::Future<T> future)
  {
    // The limit keeps a store that never answers from hanging the test run. The future is moved
    // because get consumes it; an error of the operation is thrown here.
    return std::move(future).get(60s);
  }

  // Turns the error of a read into its text so that tests can compare it. A read that succeeds
  // gives "no failure", which then shows up in the mismatch; exceptions other than runtime_error
  // pass through.
  std::string failureOf(Async::Future<QString> future)
  {
    try
    {
      std::move(future).get(60s);
    }
    catch (const std::runtime_error& e)
    {
      return e.what();
    }
    return "no failure";
  }

  // Points the local application-data and home folders into a fresh folder.
  class FallbackFolder : public ::testing::Test
  {
  protected:
    // The variables have to be set before a test creates its store. Each test has its own folder,
    // so no secrets or key file carry over from one test to the next.
    void SetUp() override
    {
      ASSERT_TRUE(m_dir.isValid());
      qputenv("ZORV_LOCAL_APP_DATA_DIR", QFile::encodeName(m_dir.filePath("local")));
      qputenv("HOME", QFile::encodeName(m_dir.filePath("home")));
    }
    // The path contains the names Org and App, so it fits only stores created with those two
    // names.
    QString secretsFile() const { return m_dir.filePath("local/.secrets/Org/App/settings.ini"); }
    QTemporaryDir m_dir;
  };

  // The earlier masked format, built here from its description.
  QByteArray maskedValue(const QByteArray& value, const QByteArray& material)
  {
    // A frame is the value's length in four bytes of host order, then the value, then '0'
    // characters up to a multiple of 64. "old secret" takes 4 + 10 = 14 bytes and gets 50 of
    // padding.
    QByteArray frame(4, '\0');
    const uint32_t n = static_cast<uint32_t>(value.size());
    std::memcpy(frame.data(), &n, 4);
    frame += value;
    while (frame.size() % 64)
      frame += '0';
    // This hash runs through all blocks. It starts with the material alone, so the mask of the
    // first block depends on nothing else.
    EVP_MD_CTX* hash = EVP_MD_CTX_new();
    EVP_DigestInit_ex(hash, EVP_sha3_512(), nullptr);
    EVP_DigestUpdate(hash, material.constData(), static_cast<size_t>(material.size()));
    QByteArray out;
    for (int block = 0; block < frame.size(); block += 64)
    {
      unsigned char stream[64];
      unsigned int length = 0;
      // Finalising ends a context, so the digest is taken from a copy and the running hash can go
      // on. SHA3-512 yields 64 bytes, just enough to mask one block.
      EVP_MD_CTX* copy = EVP_MD_CTX_new();
      EVP_MD_CTX_copy_ex(copy, hash);
      EVP_DigestFinal_ex(copy, stream, &length);
      EVP_MD_CTX_free(copy);
      QByteArray masked(64, '\0');
      for (int i = 0; i < 64; ++i)
        masked[i] = static_cast<char>(frame[block + i] ^ stream[i]);
      out += masked;
      // Feeding the masked block back makes the next mask depend on the material and on every
      // masked block before it.
      EVP_DigestUpdate(hash, masked.constData(), 64);
    }
    EVP_MD_CTX_free(hash);
    return out;
  }
}

TEST(SecretStoreInMemory, RoundTrip)
{
  auto store = SecretStore::createInMemoryStore();
  auto read = store->readSecret("absent");
  ASSERT_TRUE(read.isReady()) << "in-memory operations complete at once";
  // A key that was never stored reads as an empty string and is no error; removing one succeeds as
  // well.
  EXPECT_EQ(std::move(read).get(), "");
  await(store->writeSecret("ignored", "k", "v1"));
  await(store->writeSecret("ignored", "k", "v2"));
  EXPECT_EQ(await(store->readSecret("k")), "v2");
  await(store->removeSecret("k"));
  await(store->removeSecret("never-stored"));
  EXPECT_EQ(await(store->readSecret("k")), "");
}

TEST_F(FallbackFolder, RoundTripInOrderAndOwnerOnly)
{
  auto store = SecretStore::createFallback("Org", "App");
  // Even a read that finds nothing creates the folders, which the permission checks below rely on.
  EXPECT_EQ(await(store->readSecret("missing")), "");
  // The folder exists after any operation, owner-only all the way.
  for (const char* folder : {"local/.secrets", "local/.secrets/Org", "local/.secrets/Org/App"})
  {
    struct stat info{};
    ASSERT_EQ(::stat(QFile::encodeName(m_dir.filePath(folder)).constData(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }

  // Operations run in call order: the last write wins, a read after a write sees it.
  std::vector<Async::Future<Async::Unit>> writes;
  // The writes are started without waiting for them, and the read is issued while they may still
  // be pending. It must return "value 19", the last of the twenty.
  for (int i = 0; i < 20; ++i)
    writes.push_back(store->writeSecret("d", "token", "value " + QString::number(i)));
  auto afterWrites = store->readSecret("token");
  for (auto& write : writes)
    await(std::move(write));
  EXPECT_EQ(await(std::move(afterWrites)), "value 19");

  const QString unicode = QString::fromUtf8("pässwörd ✓ ") + QString(200, 'x');
  await(store->writeSecret("d", "group/inner", unicode));
  EXPECT_EQ(await(store->readSecret("group/inner")), unicode);
  // A second store object shares no state with the first, so the value has to come from the files.
  EXPECT_EQ(await(SecretStore::createFallback("Org", "App")->readSecret("group/inner")), unicode)
    << "another store of the same names reads it";

  // Nothing of the value is kept in the clear.
  QFile file(secretsFile());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray contents = file.readAll();
  EXPECT_FALSE(contents.contains("value 19"));
  EXPECT_TRUE(contents.contains("[group]")) << "a key with a slash lands in a section";
  struct stat keyInfo{};
  // The key file lies directly in .secrets, above the folders for Org and App, and is readable and
  // writable by its owner only.
  ASSERT_EQ(::stat(QFile::encodeName(m_dir.filePath("local/.secrets/key")).constData(), &keyInfo), 0);
  EXPECT_EQ(keyInfo.st_mode & 0777, 0600u);

  await(store->removeSecret("token"));
  await(store->removeSecret("never-stored"));
  EXPECT_EQ(await(store->readSecret("token")), "");
}

TEST_F(FallbackFolder, TamperedOrMovedValuesAreRefused)
{
  auto store = SecretStore::createFallback("Org", "App");
  await(store->writeSecret("d", "a", "secret A"));
  await(store->writeSecret("d", "b", "secret B"));
  {
    // The inner scope matters: QSettings writes its changes to the file at the latest when
    // destroyed, which must happen before the store reads again.
    QSettings settings(secretsFile(), QSettings::IniFormat);
    QByteArray value = settings.value("a").toByteArray();
    // Flips a single bit 20 bytes before the end. The store must report the change and not return
    // altered text.
    value[value.size() - 20] = static_cast<char>(value[value.size() - 20] ^ 1);
    settings.setValue("a", value);
    // A value moved under another key does not open either.
    settings.setValue("c", settings.value("b"));
  }
  EXPECT_EQ(failureOf(store->readSecret("a")), "SecretStore failed to decrypt data");
  EXPECT_EQ(failureOf(store->readSecret("c")), "SecretStore failed to decrypt data");
  // The copy under "c" has the same bytes as "b", yet only "b" opens, so the name of the key takes
  // part in decryption.
  EXPECT_EQ(await(store->readSecret("b")), "secret B");

  // Another user's key (a new key file) opens nothing of the old values.
  QFile::remove(m_dir.filePath("local/.secrets/key"));
  // The same store object fails once the file is gone, so it does not keep using the key it had
  // before.
  EXPECT_EQ(failureOf(store->readSecret("b")), "SecretStore failed to decrypt data");
}

TEST_F(FallbackFolder, EarlierMaskedValuesStillRead)
{
  // The material is the encoded home path, the same bytes that SetUp puts into HOME; a masked
  // value reads back only under that path.
  const QByteArray home = QFile::encodeName(m_dir.filePath("home"));
  // With 61 characters the frame is 65 bytes long and needs a second block, which tests the
  // chaining. The 100 raw bytes are no multiple of 64 and must read as empty. The "?" of the last
  // row is never compared.
  const struct Case
  {
    QByteArray stored;
    QString expected;
  } cases[] = {
    {maskedValue("old secret", home), "old secret"},
    {maskedValue(QByteArray(61, 'y'), home), QString(61, 'y')},
    {maskedValue("", home), ""},
    {QByteArray(100, 'q'), ""},
    {maskedValue("other profile", "/home/someone-else"), "?"},
  };
  QFile::remove(secretsFile());
  SecretStoreDummy::secretsFilePath("Org", "App");
  {
    QSettings settings(secretsFile(), QSettings::IniFormat);
    for (size_t i = 0; i < std::size(cases); ++i)
      settings.setValue("k" + QString::number(i), cases[i].stored);
  }
  EXPECT_EQ(maskedValue("", home).size(), 64);
  // The four length bytes count too: 60 + 4 fills one block exactly without padding, and 61 + 4
  // spills into a second.
  EXPECT_EQ(maskedValue(QByteArray(60, 'a'), home).size(), 64);
  EXPECT_EQ(maskedValue(QByteArray(61, 'a'), home).size(), 128);
  auto store = SecretStore::createFallback("Org", "App");
  // Stops before the last case, which is stored as k4 and checked on its own below. A case added
  // to the table must keep that name in step.
  for (size_t i = 0; i + 1 < std::size(cases); ++i)
    EXPECT_EQ(await(store->readSecret("k" + QString::number(i))), cases[i].expected) << i;
  // Unmasking with the wrong material gives no predictable text, so the check only asks that the
  // read succeeds and the original does not come back.
  EXPECT_NE(await(store->readSecret("k4")), "other profile");
}

TEST_F(FallbackFolder, FailedWriteFailsTheFuture)
{
  auto store = SecretStore::createFallback("Org", "App");
  await(store->writeSecret("d", "k", "v"));
  // The store's folder replaced by a file: nothing can be written there.
  QFile::remove(secretsFile());
  // The first write created this folder. It has to go before a plain file can take its name.
  QDir(m_dir.filePath("local/.secrets/Org/App")).removeRecursively();
  QFile blocker(m_dir.filePath("local/.secrets/Org/App"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_THROW(await(store->writeSecret("d", "k", "new")), std::runtime_error);
}

// The desktop secret service refuses (no bus at this address): with the
// fallback flag the secret lands in the fallback file; without, the future fails.
TEST_F(FallbackFolder, ServiceFailureSwitchesToTheFallback)
{
  qputenv("DBUS_SESSION_BUS_ADDRESS", QFile::encodeName("unix:path=" + m_dir.filePath("no-bus")));
  auto strict = SecretStore::create("Org", "App", SecretStore::FLAG_ALLOW_UI);
  EXPECT_THROW(await(strict->writeSecret("d", "k", "v")), std::runtime_error);
  // Without the fallback an unreachable service is an error for reads too, and its text differs
  // from the "Not found" of a service that answers.
  EXPECT_EQ(failureOf(strict->readSecret("k")), "SecretStore failed to decrypt data");

  auto store = SecretStore::create("Org", "App", SecretStore::FLAG_ALLOW_UI | SecretStore::FLAG_ALLOW_FALLBACK);
  await(store->writeSecret("d", "k", "to the file"));
  EXPECT_TRUE(QFile::exists(secretsFile()));
  EXPECT_EQ(await(SecretStore::createFallback("Org", "App")->readSecret("k")), "to the file");
  EXPECT_EQ(await(store->readSecret("k")), "to the file");
  // A key found in neither place gives an empty string, as the fallback store does, and not an
  // error.
  EXPECT_EQ(await(store->readSecret("only-in-the-service")), "");
}

class SecretStoreService : public ::testing::Test
{
protected:
  // Writes a probe to find out whether a service answers. A skip or a failure here keeps the test
  // body from running, so the body can rely on a working store.
  void SetUp() override
  {
    // Under the private bus of TorvikSecretService a missing service is a failure.
    m_required = !qgetenv("ZORV_REQUIRE_SECRET_SERVICE").isEmpty();
    if (qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty() && !m_required)
      GTEST_SKIP() << "no session bus; the CTest entry TorvikSecretService runs these under a private one";
    m_store = SecretStore::create("ZorvTest", "SecretStoreTest", SecretStore::FLAG_ALLOW_UI);
    try
    {
      await(m_store->writeSecret("probe", "probe", "probe"));
    }
    catch (const std::exception& e)
    {
      if (m_required)
        FAIL() << "the private secret service does not answer: " << e.what();
      GTEST_SKIP() << "no secret service on the session bus: " << e.what();
    }
  }
  std::unique_ptr<SecretStore> m_store;
  bool m_required = false;
};

TEST_F(SecretStoreService, RoundTripThroughTheService)
{
  // Unlike the memory and file stores, the service reports an absent key as an error.
  EXPECT_EQ(failureOf(m_store->readSecret("never-written")), "Not found");
  await(m_store->writeSecret("Test secret", "k", "first"));
  await(m_store->writeSecret("Test secret", "k", "second"));
  EXPECT_EQ(await(m_store->readSecret("k")), "second");
  auto other = SecretStore::create("ZorvTest", "OtherApp", SecretStore::FLAG_ALLOW_UI);
  EXPECT_EQ(failureOf(other->readSecret("k")), "Not found") << "names keep stores apart";
  await(m_store->removeSecret("k"));
  // The second removal finds nothing and must still succeed.
  await(m_store->removeSecret("k"));
  EXPECT_EQ(failureOf(m_store->readSecret("k")), "Not found");

  // An unlocked collection needs no prompt: the store without UI works too.
  auto quiet = SecretStore::create("ZorvTest", "SecretStoreTest", {});
  await(quiet->writeSecret("Test secret", "q", "quiet"));
  EXPECT_EQ(await(quiet->readSecret("q")), "quiet");
  await(quiet->removeSecret("q"));
  // The service keeps its entries after the test ends, so the probe written by SetUp is removed as
  // well.
  await(m_store->removeSecret("probe"));
}
