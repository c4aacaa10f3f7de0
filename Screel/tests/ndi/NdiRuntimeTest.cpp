#include <Screel/ndi/NdiApi.hpp>
#include <Screel/ndi/NdiRuntime.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QLibrary>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <optional>

namespace
{
  using Screel::NdiRuntime;

  const QString kNdiLibName = QString::fromLatin1(NdiRuntime::LibraryName);

  /// An environment variable set or removed for the fixture's lifetime.
  class NdiScopedEnv
  {
  public:
    NdiScopedEnv(const char* name, std::optional<QByteArray> value)
      : m_name(name), m_wasSet(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
      if (value)
        qputenv(name, *value);
      else
        qunsetenv(name);
    }
    ~NdiScopedEnv()
    {
      if (m_wasSet)
        qputenv(m_name, m_old);
      else
        qunsetenv(m_name);
    }

  private:
    const char* m_name;
    bool m_wasSet;
    QByteArray m_old;
  };

  /// The runtime search looks next to the program, which every test process
  /// shares: the tests that place libraries there and those that expect none
  /// take one lock file, and each starts and ends without a library there.
  class NdiRuntimeSearch : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      if (!QCoreApplication::instance())
        m_app = std::make_unique<QCoreApplication>(m_argc, m_argv);
      m_appDir = QCoreApplication::applicationDirPath();
      ASSERT_FALSE(m_appDir.isEmpty());
      m_lock = ::open(QFile::encodeName(m_appDir + "/.ndi-runtime-search.lock").constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(m_lock, 0);
      ASSERT_EQ(::flock(m_lock, LOCK_EX), 0);
      removePlaced();
      ASSERT_TRUE(m_empty.isValid());
    }
    void TearDown() override
    {
      removePlaced();
      if (m_lock >= 0)
        ::close(m_lock);
    }

    QString besideProgram() const { return QDir(m_appDir).filePath(kNdiLibName); }
    QString inLibFolder() const { return QDir(m_appDir).filePath("../lib/" + kNdiLibName); }
    QString inFolder(const QTemporaryDir& dir) const { return QDir(dir.path()).filePath(kNdiLibName); }

    void place(const char* fake, const QString& target)
    {
      QFile::remove(target);
      ASSERT_TRUE(QFile::copy(QString::fromUtf8(fake), target)) << target.toStdString();
    }

    /// The text a failed load of `candidate` gives.
    static QString loadError(const QString& candidate)
    {
      QLibrary library(candidate);
      EXPECT_FALSE(library.load());
      return candidate + " (" + library.errorString() + ")";
    }

    static QString notFound(const QStringList& tried)
    {
      return QStringLiteral("NDI runtime library Processing.NDI.Lib.x64.dll not found (tried: %1). Install the NDI "
                            "runtime from %2 or place the library next to the executable.")
        .arg(tried.join(", "), NdiRuntime::downloadAddress());
    }

    /// Calls the fake's entry point saw, read from the loaded fake itself.
    static int loadCalls(const QString& path)
    {
      QLibrary library(path);
      if (!library.load())
        return -1;
      auto* calls = reinterpret_cast<int*>(library.resolve("fakeNdiLoadCalls"));
      return calls ? *calls : -1;
    }

    QTemporaryDir m_empty;

  private:
    void removePlaced()
    {
      QFile::remove(besideProgram());
      QFile::remove(inLibFolder());
    }

    int m_argc = 1;
    char m_arg0[16] = "ScreelTests";
    char* m_argv[2] = {m_arg0, nullptr};
    std::unique_ptr<QCoreApplication> m_app;
    QString m_appDir;
    int m_lock = -1;
  };

  class NdiFakeApiForRuntime : public Screel::NdiApi
  {
  public:
    explicit NdiFakeApiForRuntime(bool ok, int* destroyed) : m_ok(ok), m_destroyed(destroyed) {}
    bool initialize() override { return m_ok; }
    void destroy() override { ++*m_destroyed; }
    QByteArray version() override { return "fake 6.0"; }
    Screel::Ndi::SendHandle sendCreate(const Screel::Ndi::SendCreate&) override { return nullptr; }
    void sendDestroy(Screel::Ndi::SendHandle) override {}
    void sendVideoAsync(Screel::Ndi::SendHandle, const Screel::Ndi::VideoFrame*) override {}
    void sendAudio(Screel::Ndi::SendHandle, const Screel::Ndi::AudioFrame&) override {}
    int sendConnectionCount(Screel::Ndi::SendHandle, uint32_t) override { return 0; }
    Screel::Ndi::FindHandle findCreate(const Screel::Ndi::FindCreate&) override { return nullptr; }
    void findDestroy(Screel::Ndi::FindHandle) override {}
    const Screel::Ndi::Source* findCurrentSources(Screel::Ndi::FindHandle, uint32_t& count) override
    {
      count = 0;
      return nullptr;
    }
    Screel::Ndi::RecvHandle recvCreate(const Screel::Ndi::RecvCreate&) override { return nullptr; }
    void recvDestroy(Screel::Ndi::RecvHandle) override {}
    Screel::Ndi::FrameType recvCapture(Screel::Ndi::RecvHandle, Screel::Ndi::VideoFrame*, Screel::Ndi::AudioFrame*,
                                       uint32_t) override
    {
      return Screel::Ndi::FRAME_NONE;
    }
    void recvFreeVideo(Screel::Ndi::RecvHandle, Screel::Ndi::VideoFrame&) override {}
    void recvFreeAudio(Screel::Ndi::RecvHandle, Screel::Ndi::AudioFrame&) override {}
    Screel::Ndi::FramesyncHandle framesyncCreate(Screel::Ndi::RecvHandle) override { return nullptr; }
    void framesyncDestroy(Screel::Ndi::FramesyncHandle) override {}
    void framesyncCaptureAudio(Screel::Ndi::FramesyncHandle, Screel::Ndi::AudioFrame&, int, int, int) override {}
    void framesyncFreeAudio(Screel::Ndi::FramesyncHandle, Screel::Ndi::AudioFrame&) override {}

  private:
    bool m_ok;
    int* m_destroyed;
  };
}

// Without a runtime anywhere every candidate is listed with its load error,
// in the search order; the runtime folder and the system search come and go
// with their variables.
TEST_F(NdiRuntimeSearch, NotFoundListsTheCandidatesTried)
{
  struct Row
  {
    const char* what;
    bool runtimeDirSet;
    QByteArray runtimeDir;
    bool skipDefault;
  };
  const QByteArray emptyDir = QFile::encodeName(m_empty.path());
  const Row rows[] = {
    {"all four", true, emptyDir, false},
    {"skip variable set empty drops the system search", true, emptyDir, true},
    {"runtime folder unset", false, {}, false},
    {"runtime folder empty", true, QByteArray(""), false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.what);
    NdiScopedEnv dir("NDI_RUNTIME_DIR_V6",
                     row.runtimeDirSet ? std::optional<QByteArray>(row.runtimeDir) : std::nullopt);
    NdiScopedEnv skip("ZORV_NDI_SKIP_DEFAULT_SEARCH_PATH_FOR_TESTING",
                      row.skipDefault ? std::optional<QByteArray>(QByteArray("")) : std::nullopt);
    QStringList tried{loadError(besideProgram()), loadError(inLibFolder())};
    if (!row.runtimeDir.isEmpty())
      tried << loadError(inFolder(m_empty));
    if (!row.skipDefault)
      tried << loadError(kNdiLibName);
    auto result = NdiRuntime::acquire();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), notFound(tried));
  }
}

// A library without the entry point is passed over; one with it ends the
// search with our message, and its entry point is never called.
TEST_F(NdiRuntimeSearch, EntryPointDecidesAndIsNeverCalled)
{
  QTemporaryDir runtimeDir;
  ASSERT_TRUE(runtimeDir.isValid());
  NdiScopedEnv dir("NDI_RUNTIME_DIR_V6", QFile::encodeName(runtimeDir.path()));
  NdiScopedEnv skip("ZORV_NDI_SKIP_DEFAULT_SEARCH_PATH_FOR_TESTING", QByteArray(""));

  // Only a library without the entry point: listed, and the search goes on.
  place(SCREEL_FAKE_NDI_NO_LOAD, inFolder(runtimeDir));
  auto result = NdiRuntime::acquire();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), notFound({loadError(besideProgram()), loadError(inLibFolder()),
                                      inFolder(runtimeDir) + " (no NDIlib_v6_load)"}));

  // Next to the program without the entry point, in the runtime folder with it.
  QTemporaryDir withLoadDir;
  ASSERT_TRUE(withLoadDir.isValid());
  NdiScopedEnv dir2("NDI_RUNTIME_DIR_V6", QFile::encodeName(withLoadDir.path()));
  place(SCREEL_FAKE_NDI_NO_LOAD, besideProgram());
  place(SCREEL_FAKE_NDI_WITH_LOAD, inFolder(withLoadDir));
  result = NdiRuntime::acquire();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "NDI runtime " + inFolder(withLoadDir) + " found, but this build has no NDI support");
  EXPECT_EQ(loadCalls(inFolder(withLoadDir)), 0);

  // With the entry point next to the program: the first candidate decides.
  QFile::remove(besideProgram());
  place(SCREEL_FAKE_NDI_WITH_LOAD, inLibFolder());
  result = NdiRuntime::acquire();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "NDI runtime " + inLibFolder() + " found, but this build has no NDI support");
  EXPECT_EQ(loadCalls(inLibFolder()), 0);
}

TEST_F(NdiRuntimeSearch, CreateForTestingFollowsInitialize)
{
  NdiScopedEnv dir("NDI_RUNTIME_DIR_V6", QFile::encodeName(m_empty.path()));
  NdiScopedEnv skip("ZORV_NDI_SKIP_DEFAULT_SEARCH_PATH_FOR_TESTING", QByteArray(""));
  int destroyed = 0;
  EXPECT_EQ(NdiRuntime::createForTesting(std::make_shared<NdiFakeApiForRuntime>(false, &destroyed)), nullptr);
  EXPECT_EQ(destroyed, 0);

  auto runtime = NdiRuntime::createForTesting(std::make_shared<NdiFakeApiForRuntime>(true, &destroyed));
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->libraryPath(), "fake");
  EXPECT_EQ(runtime->version(), "fake 6.0");
  // The test runtime is not the process's: the search still runs and fails.
  EXPECT_FALSE(NdiRuntime::acquire().has_value());
  runtime.reset();
  EXPECT_EQ(destroyed, 1);
}
