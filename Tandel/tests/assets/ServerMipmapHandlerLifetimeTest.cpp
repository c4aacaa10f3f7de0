// ServerMipmapHandlerLifetimeTest.cpp - the mipmap service while its work is
// under way (a named pipe as the asset file holds a scan open): deleting the
// asset fails the waiting requests, and destroying the handler takes queued
// work out or waits for the task that runs.
#include "assets/ServerMipmapHandlerTestSupport.hpp"

#include <TestSupport/ThreadState.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>

#include <QtCore/QDir>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ServerMipmapHandlerTests
{
  namespace
  {
    /// A named pipe as the asset file: the scan blocks in opening it until the
    /// test opens the writing end, so a task is reliably under way.
    class Pipe
    {
    public:
      explicit Pipe(const QString& path) : m_name(QFile::encodeName(path))
      {
        m_ok = ::mkfifo(m_name.constData(), 0600) == 0;
      }
      ~Pipe()
      {
        if (m_fd >= 0)
          ::close(m_fd);
      }
      bool ok() const { return m_ok; }

      /// Opens the writing end once a reader has the pipe open (the task has
      /// started); false when none comes within the deadline.
      bool waitForReader()
      {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline)
        {
          m_fd = ::open(m_name.constData(), O_WRONLY | O_NONBLOCK);
          if (m_fd >= 0)
            return true;
          // A reader's open of the pipe sends no event the writer could wait
          // on: the non-blocking open is tried again, up to the deadline.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
      }

      void writeAndClose(const QByteArray& bytes)
      {
        const int flags = ::fcntl(m_fd, F_GETFL);
        ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK);
        EXPECT_EQ(::write(m_fd, bytes.constData(), size_t(bytes.size())), bytes.size());
        ::close(m_fd);
        m_fd = -1;
      }

    private:
      QByteArray m_name;
      bool m_ok = false;
      int m_fd = -1;
    };

    /// Serves `bytes` to every reader that opens the pipe, until destroyed.
    class PipeServer
    {
    public:
      PipeServer(const QString& path, const QByteArray& bytes)
        : m_thread([this, name = QFile::encodeName(path), bytes] {
            while (!m_stop)
            {
              const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
              if (fd < 0)
              {
                // No reader yet, and no event to wait on: tried again.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
              }
              ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
              [[maybe_unused]] const auto written = ::write(fd, bytes.constData(), size_t(bytes.size()));
              ::close(fd);
            }
          })
      {
      }
      ~PipeServer()
      {
        m_stop = true;
        m_thread.join();
      }

    private:
      std::atomic<bool> m_stop{false};
      std::thread m_thread;
    };
  } // namespace

  // Deleting an asset whose scan is under way fails the waiting requests with
  // "Asset deleted"; the running scan is not stopped, and the key is measured
  // all the same afterwards.
  TEST_F(MipmapHandlerTest, DeleteWhileScanning)
  {
    ::signal(SIGPIPE, SIG_IGN);
    const QByteArray png = readAll(saveImage(QStringLiteral("src.png"), pattern(300, 200), "png"));
    const QString path = file(QStringLiteral("pipe"));
    Pipe pipe(path);
    ASSERT_TRUE(pipe.ok());
    const QByteArray hash = hashOf(path);
    auto infoFuture = handler->mipmapInfo(path, hash, 0);
    auto levelFuture = handler->mipmapLevel(path, hash, 0, 0);
    ASSERT_TRUE(pipe.waitForReader());

    handler->deleteAssets({hash});
    const auto deletedInfo = settle(std::move(infoFuture));
    EXPECT_EQ(deletedInfo.kind, "runtime_error");
    EXPECT_EQ(deletedInfo.error, "Asset deleted");
    const auto deletedLevel = settle(std::move(levelFuture));
    EXPECT_EQ(deletedLevel.error, "Asset deleted");

    pipe.writeAndClose(png);
    PipeServer server(path, png);
    const auto measured = settle(handler->mipmapInfo(path, hash, 0));
    ASSERT_TRUE(measured.value) << measured.error;
    EXPECT_EQ(measured.value->resolution, QSize(300, 200));
    handler.reset();
  }

  // Destroying the handler while its scan still waits in the scheduler's
  // queue takes the scan out; the waiting requests fail as broken promises
  // and nothing is written.
  TEST_F(MipmapHandlerTest, DestroyedWithQueuedWork)
  {
    const QString source = saveImage(QStringLiteral("queued.png"), pattern(300, 200), "png");
    const QByteArray hash = hashOf(source);
    // Every worker of the scheduler is kept busy until the handler is gone.
    auto scheduler = Torvik::BGThread::instance();
    const int workers = scheduler->threads();
    ASSERT_GT(workers, 0);
    // The blocking tasks may still be returning after the test ends, so what
    // they share lives as long as the last of them.
    struct Gate
    {
      std::mutex mutex;
      std::condition_variable changed;
      int started = 0;
      bool release = false;
    };
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < workers; ++i)
    {
      scheduler->addTask(std::make_shared<Torvik::SingleShotTask>([gate] {
        std::unique_lock lock(gate->mutex);
        ++gate->started;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->release; });
      }));
    }
    {
      std::unique_lock lock(gate->mutex);
      ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->started == workers; }));
    }
    auto infoFuture = handler->mipmapInfo(source, hash, 0);
    auto levelFuture = handler->mipmapLevel(source, hash, 0, 1);
    handler.reset();
    {
      std::lock_guard lock(gate->mutex);
      gate->release = true;
    }
    gate->changed.notify_all();
    EXPECT_EQ(settle(std::move(infoFuture)).kind, "broken");
    EXPECT_EQ(settle(std::move(levelFuture)).kind, "broken");
    const QDir cache(cacheDir + "/" + QString::fromLatin1(hash.toHex().left(2)));
    EXPECT_TRUE(cache.entryList(QDir::Files).isEmpty());
  }

  // Destroying the handler while its scan runs waits for the scan: the
  // destructor returns only after the task has ended. The scan's own result
  // still reaches its info request; the level request, whose generation the
  // stopping handler no longer starts, fails as a broken promise, and no
  // level file is written.
  TEST_F(MipmapHandlerTest, DestroyedWhileItsTaskRuns)
  {
    ::signal(SIGPIPE, SIG_IGN);
    const QByteArray png = readAll(saveImage(QStringLiteral("running.png"), pattern(300, 200), "png"));
    const QString path = file(QStringLiteral("running-pipe"));
    Pipe pipe(path);
    ASSERT_TRUE(pipe.ok());
    const QByteArray hash = hashOf(path);
    auto infoFuture = handler->mipmapInfo(path, hash, 0);
    auto levelFuture = handler->mipmapLevel(path, hash, 0, 0);
    // The scan task has opened the pipe and waits for its bytes.
    ASSERT_TRUE(pipe.waitForReader());

    std::atomic<bool> destroyed{false};
    std::atomic<int> destroying{0};
    std::thread destroyer([&] {
      destroying = TestSupport::systemThreadId();
      handler.reset();
      destroyed = true;
    });
    while (!destroying)
      std::this_thread::yield();
    // The destructor marks the handler as stopping at once, then sleeps in its
    // wait for the task; one that did not wait has ended.
    EXPECT_TRUE(TestSupport::waitUntilBlocked(destroying.load())) << "the destructor neither waited nor ended";
    EXPECT_FALSE(destroyed.load());
    pipe.writeAndClose(png);
    destroyer.join();
    EXPECT_TRUE(destroyed.load());

    const auto measured = settle(std::move(infoFuture));
    ASSERT_TRUE(measured.value) << measured.kind << ": " << measured.error;
    EXPECT_EQ(measured.value->resolution, QSize(300, 200));
    EXPECT_EQ(settle(std::move(levelFuture)).kind, "broken");
    const QDir cache(cacheDir + "/" + QString::fromLatin1(hash.toHex().left(2)));
    EXPECT_TRUE(cache.entryList(QDir::Files).isEmpty());
  }
} // namespace ServerMipmapHandlerTests
