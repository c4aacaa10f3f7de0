// FileSyncSupport.hpp - a receiving end of file sync in the test process (a
// listening server whose connections are transfer handlers over one asset
// base) and the python peer that speaks the file-sync lines to it.
#pragma once

#include "FileTreeSupport.hpp"
#include "SessionTestSupport.hpp"
#include "UserFolder.hpp"

#include <Wendrel/AssetBase.hpp>
#include <Wendrel/FileTransferHandler.hpp>
#include <Wendrel/ServerBase.hpp>

#include <Attrix/Node.hpp>

#include <QtCore/QRandomGenerator>

namespace SessionTest
{
  // TestHandler keeps a reference to the receiver while the receiver creates TestHandlers, so one
  // of the two needs this declaration. The handler bodies that touch receiver fields stand after
  // both classes for the same reason.
  class FileReceiver;

  class TestHandler : public Wendrel::FileTransferHandler
  {
  public:
    TestHandler(Torvik::TCPSocket* socket, Wendrel::AssetBase& base, FileReceiver& receiver)
      : Wendrel::FileTransferHandler(socket, true, base), m_receiver(receiver)
    {
    }
    // Ends the connection thread while the overrides of this class still exist. Left to a base
    // destructor, a late callback could no longer reach them.
    ~TestHandler() override
    {
      stop();
      waitEnd(0);
    }

  protected:
    QString localRoot() const override { return assetBase().root(); }
    void receiveProgress(qint64 bytes, const QString& name) override;
    void downloadFinished(const QString& name, bool success) override;

  private:
    FileReceiver& m_receiver;
  };

  class FileReceiver : public Wendrel::ServerBase
  {
  public:
    // The digest cache goes to the test's user folder from the first use on.
    explicit FileReceiver(const QString& root) : base((userFolder(), root))
    {
      // The scan comes before run(), so a peer that can connect finds the files of the root
      // already known.
      base.waitForFirstScan(60000);
      port = Torvik::TCPServerSocket::randomOpenTCPPort();
      run(QStringLiteral("127.0.0.1"), port);
    }
    // The order matters. Once the listening thread has ended no new handler can appear, so the
    // remaining ones can be closed and reaped, and the last call runs what they left in the queue.
    // Handlers use base, mutex and results by reference, and those members die only after this
    // body.
    ~FileReceiver() override
    {
      stop(true);
      waitEnd(0);
      closeConnections();
      finishReaping();
      Attrix::Node::processQueue();
    }
    std::vector<std::pair<QString, bool>> finished()
    {
      // Handlers append from their connection threads. The caller gets a copy it can read without
      // the lock.
      std::lock_guard lock(mutex);
      return results;
    }

    Wendrel::AssetBase base;
    int port = 0;
    std::atomic<int> fileInfos{0};
    std::atomic<qint64> progressBytes{0};
    std::mutex mutex;
    std::vector<std::pair<QString, bool>> results;

  protected:
    std::shared_ptr<Wendrel::ConnectionThread> createInstance(Torvik::TCPSocket* socket) override
    {
      auto handler = Wendrel::makeConnection<TestHandler>(socket, base, *this);
      // Counts the descriptions of all connections together, so tests compare against an earlier
      // reading.
      handler->eventAddListener("file-info", [this] { ++fileInfos; });
      return handler;
    }
  };

  inline void TestHandler::receiveProgress(qint64 bytes, const QString&) { m_receiver.progressBytes += bytes; }

  inline void TestHandler::downloadFinished(const QString& name, bool success)
  {
    std::lock_guard lock(m_receiver.mutex);
    m_receiver.results.emplace_back(name, success);
  }

  inline QString filePeerScript() { return QStringLiteral(WENDREL_TEST_SCRIPTS "/file_peer.py"); }

  inline QByteArray randomBytes(qint64 size, quint32 seed)
  {
    // The same size and seed give the same bytes. With size 10 the first loop fills bytes 0 to 7
    // in two words, and the second, starting at 10 & ~3 = 8, fills bytes 8 and 9. Size 0 enters
    // neither loop.
    QByteArray bytes(int(size), '\0');
    QRandomGenerator generator(seed);
    for (qint64 i = 0; i + 4 <= size; i += 4)
    {
      const quint32 word = generator.generate();
      memcpy(bytes.data() + i, &word, 4);
    }
    for (qint64 i = size & ~qint64(3); i < size; ++i)
      bytes[int(i)] = char(generator.generate());
    return bytes;
  }

  /// Writes `size` random bytes in blocks, for files too large for memory.
  inline bool writeRandomFile(const QString& path, qint64 size, quint32 seed)
  {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      return false;
    constexpr qint64 BLOCK = 1 << 20;
    // Each call of randomBytes starts a new generator, so the block index is added to the seed to
    // keep the blocks different. A size of 16777217 gives 16 full blocks and one of a single byte;
    // size 0 leaves an empty file.
    for (qint64 done = 0; done < size; done += BLOCK)
      if (file.write(randomBytes(std::min(BLOCK, size - done), seed + quint32(done / BLOCK))) < 0)
        return false;
    return true;
  }
}
