// A file-sync session whose handler is destroyed while its upload task is in
// the middle of a run: the destructor waits for that run, the run ends the
// upload, and neither waits for the other for ever.
#include "UserFolder.hpp"

#include <Wendrel/AssetBase.hpp>
#include <Wendrel/FileTransferHandler.hpp>
#include <Wendrel/FinalConnection.hpp>
#include <Wendrel/SessionSettings.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/net/TCPSocket.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/ThreadState.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
  /// A gate a thread can be held at: `pass` blocks until `open`.
  struct Gate
  {
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    std::atomic<int> heldThread{0};
    std::atomic<bool> passed{false};

    void pass()
    {
      heldThread = TestSupport::systemThreadId();
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return opened; });
      passed = true;
    }
    void open()
    {
      {
        std::lock_guard lock(mutex);
        opened = true;
      }
      changed.notify_all();
    }
  };

  class PlainHandler : public Wendrel::FileTransferHandler
  {
  public:
    PlainHandler(Torvik::TCPSocket* socket, Wendrel::AssetBase& base) : Wendrel::FileTransferHandler(socket, true, base)
    {
    }
    ~PlainHandler() override
    {
      stop();
      waitEnd(0);
    }

  protected:
    QString localRoot() const override { return assetBase().root(); }
    void receiveProgress(qint64, const QString&) override {}
  };

  /// Opens the write end of the FIFO `path` once a reader waits at its other
  /// end, and closes it again: the reader's open returns, and it reads an
  /// empty file.
  bool letReaderThrough(const QByteArray& path)
  {
    const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      return false;
    ::close(fd);
    return true;
  }

  /// Whether a descriptor of this process refers to `path`.
  bool isOpenInProcess(const QString& path)
  {
    const QString target = QFileInfo(path).canonicalFilePath();
    for (const QFileInfo& entry : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System))
      if (entry.symLinkTarget() == target)
        return true;
    return false;
  }

  // The outgoing side of the session's handshake over a plain socket.
  QByteArray readLine(Torvik::TCPSocket& socket)
  {
    QByteArray out;
    char c = 0;
    while (socket.read(&c, 1, true) == 1)
    {
      if (c == '\n')
        return out;
      out.append(c);
    }
    return out;
  }

  bool handshake(Torvik::TCPSocket& socket)
  {
    readLine(socket);
    QByteArray challenge(64, '\0');
    if (socket.read(challenge.data(), 64, true) != 64)
      return false;
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(challenge.left(32));
    hash.addData(Wendrel::SessionSettings::peerKey());
    hash.addData(challenge.mid(32));
    const QByteArray reply = QByteArray(Wendrel::ConnectionThread::BANNER) + "\n" +
                             Wendrel::SessionSettings::LOGIN_WORD + "\n" + hash.result();
    socket.write(reply.constData(), reply.size());
    return readLine(socket) == "ok";
  }
}

// The peer asks for a FIFO and then for a file, and leaves. The upload task
// waits in the FIFO's open until the session is over; the file it opens next
// has nothing sent, and the run after that finds the session over with the
// file open. That run is held where it ends the upload while the handler is
// destroyed on another thread; once let go, the destructor returns and the
// file is closed.
TEST(UploadAtSessionEnd, DestructorWaitsForTheRunningUploadStep)
{
  TestSupport::LogCapture log;
  SessionTest::userFolder();
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString filePath = root.filePath(QStringLiteral("file.bin"));
  {
    QFile file(filePath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(QByteArray(200000, 'z')), 200000);
  }
  Wendrel::AssetBase base(root.path());
  base.waitForFirstScan(60000);
  const QByteArray fifo = QFile::encodeName(root.filePath(QStringLiteral("pipe")));
  ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);

  const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
  Torvik::TCPServerSocket server;
  ASSERT_EQ(server.open("127.0.0.1", port, 1), 0);
  Torvik::TCPSocket peer;
  ASSERT_EQ(peer.open("127.0.0.1", port), 0);
  Torvik::TCPSocket* accepted = server.accept();
  ASSERT_NE(accepted, nullptr);

  Gate stepGate;
  const auto filter = Torvik::Trace::addFilter(
    [&stepGate](Torvik::Trace::Message& message) {
      if (message.text.startsWith(QLatin1String("FileTransferHandler::sendFileParts # the session has ended")))
        stepGate.pass();
      return false;
    },
    -2000.0f);
  auto handler = std::make_unique<Wendrel::FinalConnection<PlainHandler>>(accepted, base);
  // On an early return nothing stays held when the handler goes.
  const std::shared_ptr<void> release(nullptr, [&](void*) {
    stepGate.open();
    letReaderThrough(fifo);
  });
  handler->run();
  ASSERT_TRUE(handshake(peer));
  const QByteArray requests = "sendparts \"/pipe\"\nsendparts \"/file.bin\"\n";
  ASSERT_EQ(peer.write(requests.constData(), requests.size()), requests.size());
  // The peer sends nothing more; the session reads both lines and ends.
  ASSERT_EQ(::shutdown(peer.fd(), SHUT_WR), 0);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return !handler->isRunning(); }));
  peer.close();
  // The session is over; the task may open the file now.
  ASSERT_TRUE(TestSupport::waitUntil([&] { return letReaderThrough(fifo); }));
  ASSERT_TRUE(TestSupport::waitUntil([&] { return stepGate.heldThread.load() != 0; }));
  EXPECT_TRUE(isOpenInProcess(filePath));

  std::atomic<bool> destroyed{false};
  std::atomic<int> destroyer{0};
  std::thread destroy([&] {
    destroyer = TestSupport::systemThreadId();
    handler.reset();
    destroyed = true;
  });
  ASSERT_TRUE(TestSupport::waitUntil([&] { return destroyer.load() != 0; }));
  // The destructor sleeps waiting for the held run.
  EXPECT_TRUE(TestSupport::waitUntilBlocked(destroyer.load()));
  EXPECT_FALSE(destroyed.load());
  stepGate.open();
  if (!TestSupport::waitUntil([&] { return destroyed.load(); }, 10000))
  {
    // The two wait for each other: nothing can end this process cleanly.
    std::fprintf(stderr, "UploadAtSessionEnd: the handler's destructor did not return within 10 s\n");
    std::_Exit(1);
  }
  destroy.join();
  EXPECT_TRUE(stepGate.passed.load());
  EXPECT_FALSE(isOpenInProcess(filePath));
  EXPECT_TRUE(log.contains("the upload of '/file.bin' stops"));
  Torvik::Trace::removeFilter(filter);
}
