/*
 * Moves files in both directions over one connection: the connection's lines drive downloads, and
 * a background task drives uploads. In parse, a fileinfo line becomes a download list entry and a
 * request for parts; the parts are appended in strict order to a temporary file, which replaces
 * the final one once the digests agree. A sendparts line queues a name and, if needed, starts the
 * upload task, whose steps open, read and close one file at a time. The queue and the task pointer
 * are shared between threads and stay under the upload mutex, while the open upload file belongs
 * to the task's steps.
 */
#include <Wendrel/FileTransferHandler.hpp>

#include <Wendrel/AssetBase.hpp>
#include <Wendrel/SessionSettings.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace Wendrel
{
  namespace
  {
    // Upload steps stop adding parts once this many bytes wait in the writer. It equals 512 full
    // parts, and as the limit is tested before each part, a step can pass it by at most one part
    // and its line.
    constexpr int64_t WRITER_LIMIT = 33554432;

    // Each command pattern embeds this text, and a quoted name adds exactly one capture group to
    // it; parse relies on that when it picks captures by number. A name cannot hold a quote, so
    // the closing quote ends it.
    const QString& namePattern()
    {
      static const QString pattern = QStringLiteral("\"((?:/[^?*<>:\"]+)+)\"");
      return pattern;
    }

    // Captures are 1 size, 2 name, 3 part count and 4 digest; only in this command does the name
    // come second. A digest that is not 32 lowercase hex digits makes the whole line unrecognized.
    const QRegularExpression& fileInfoPattern()
    {
      static const QRegularExpression p(
        QStringLiteral("^fileinfo (-?\\d+) %1 (\\d+) ([0-9a-f]{32})$").arg(namePattern()));
      return p;
    }
    const QRegularExpression& sendFileInfoPattern()
    {
      static const QRegularExpression p(QStringLiteral("^sendfileinfo %1$").arg(namePattern()));
      return p;
    }
    const QRegularExpression& filePartPattern()
    {
      static const QRegularExpression p(QStringLiteral("^filepart %1 (\\d+) (\\d+)$").arg(namePattern()));
      return p;
    }
    const QRegularExpression& sendPartsPattern()
    {
      static const QRegularExpression p(QStringLiteral("^sendparts %1$").arg(namePattern()));
      return p;
    }

    /// A number that does not fit in 64 bits reads as 0.
    qint64 number(const QString& text)
    {
      // For instance 9223372036854775808, one more than the largest qint64, matches the digits of
      // a pattern but fails here.
      bool ok = false;
      const qint64 value = text.toLongLong(&ok);
      return ok ? value : 0;
    }

    /// A peer's name as it may appear in the log: control characters shown
    /// as "?".
    QByteArray printable(const QString& name)
    {
      // In UTF-8 the bytes of a multi-byte character are all 0x80 or above, so the loop replaces
      // ASCII control characters only and leaves other text whole. A line break in a name thus
      // cannot start a new log line.
      QByteArray out = name.toUtf8();
      for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          c = '?';
      return out;
    }

    /// Makes a file's data and its name in the folder durable.
    void syncFileAndFolder(const QString& path)
    {
      const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0)
      {
        ::fsync(fd);
        ::close(fd);
      }
    }

    // A rename changes the folder rather than the file, so the folder needs its own fsync before
    // the new name is sure to survive a crash.
    void syncFolder(const QString& path)
    {
      const int fd =
        ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0)
      {
        ::fsync(fd);
        ::close(fd);
      }
    }
  }

  // Turns the status of each sendFileParts call into scheduling. The handler pointer is the only
  // link back; the handler's destructor clears it, and a run that finds it null just finishes the
  // task.
  class FileUploadTask : public Torvik::Task
  {
  public:
    explicit FileUploadTask(FileTransferHandler* handler) : Torvik::Task(1.0f), handler(handler) {}
    void doTask() override
    {
      // Loaded once, so the check and the call below use the same pointer even if the destructor
      // clears the member in between.
      FileTransferHandler* h = handler.load();
      if (!h)
      {
        setFinished();
        return;
      }
      switch (h->sendFileParts())
      {
      case FileTransferHandler::Sending:
        return;
      case FileTransferHandler::BufferFull:
        scheduleFromNowSecs(0.1);
        return;
      case FileTransferHandler::Waiting:
        scheduleFromNowSecs(SessionSettings::uploadRetrySeconds());
        return;
      case FileTransferHandler::Done:
        setFinished();
        return;
      }
    }
    std::atomic<FileTransferHandler*> handler;
  };

  // The mutex guards uploadTask and uploadQueue. The asset base is held by reference and must
  // outlive the handler.
  class FileTransferHandler::D
  {
  public:
    D(AssetBase& base, bool accepted) : assetBase(base), accepted(accepted) {}
    AssetBase& assetBase;
    const bool accepted;
    const int progressInterval = 20;
    // Keyed by file name. receiveFilePart adds to an entry and removes it when the download ends;
    // disconnected drops whatever is left.
    QMap<QString, qint64> bytesSinceProgress;
    std::atomic<int64_t> connectedAt{0};
    Torvik::Mutex uploadMutex;
    // Non-null while a task is responsible for emptying the queue.
    std::shared_ptr<FileUploadTask> uploadTask;
    QList<QString> uploadQueue;
    // Touched by upload steps only, one at a time.
    QString currentUpload;
    // Being open marks an upload in progress: sendFileParts goes on with it while it is open and
    // takes the next name once it is closed.
    QFile uploadFile;
  };

  FileTransferHandler::FileTransferHandler(Torvik::TCPSocket* socket, bool accepted, AssetBase& assetBase)
    : ConnectionThread(socket, accepted), m_d(std::make_unique<D>(assetBase, accepted))
  {
    setTimeoutSeconds(60);
    eventAddOut("file-info");
  }

  FileTransferHandler::~FileTransferHandler()
  {
    stop();
    waitEnd(0);
    // The task is taken out under the upload lock but waited for without
    // it: a run in progress may need the lock before it can end. With the
    // connection's thread ended nothing queues a new upload.
    std::shared_ptr<FileUploadTask> task;
    {
      Torvik::Guard guard(m_d->uploadMutex);
      task = std::move(m_d->uploadTask);
      m_d->uploadQueue.clear();
    }
    if (task)
    {
      // Must come before runNow, so that the final run takes the null branch in doTask instead of
      // starting another upload step.
      task->handler = nullptr;
      // Waits for a run in progress, then finishes the task.
      task->runNow(false);
    }
    m_d->uploadFile.close();
  }

  AssetBase& FileTransferHandler::assetBase() const { return m_d->assetBase; }
  void FileTransferHandler::downloadFinished(const QString&, bool) {}

  // Rounds up, because the last part may be shorter: 65536 bytes give 1 part, 65537 give 2 and
  // 150000 give 3 (two full parts and 18928 bytes).
  qint64 FileTransferHandler::partCount(qint64 size)
  {
    if (size <= 0)
      return 0;
    return size / PART_SIZE + (size % PART_SIZE ? 1 : 0);
  }

  void FileTransferHandler::connected()
  {
    // The same stamp goes with every download this session adds to the list and with the clear at
    // disconnect, so it must be set before the first announcement is handled.
    m_d->connectedAt = Torvik::TimeStamp::currentTime().value();
    if (localRoot() != m_d->assetBase.root())
      Torvik::Trace::warning("FileTransferHandler # local root '%s' is not the asset base's root '%s'",
                             localRoot().toUtf8().constData(), m_d->assetBase.root().toUtf8().constData());
  }

  void FileTransferHandler::disconnected()
  {
    m_d->assetBase.clearDownloadList(Torvik::TimeStamp(m_d->connectedAt.load()));
    m_d->bytesSinceProgress.clear();
  }

  // False means that none of the four commands matched. A recognized line gives true even when its
  // name is refused.
  bool FileTransferHandler::parse(const QString& line)
  {
    enum Kind
    {
      FileInfo,
      SendFileInfo,
      FilePart,
      SendParts
    };
    // The order must match Kind, since the index of the matching pattern becomes the kind.
    const QRegularExpression* patterns[] = {&fileInfoPattern(), &sendFileInfoPattern(), &filePartPattern(),
                                            &sendPartsPattern()};
    QRegularExpressionMatch match;
    int kind = -1;
    for (int i = 0; i < 4; ++i)
    {
      match = patterns[i]->match(line);
      if (match.hasMatch())
      {
        kind = i;
        break;
      }
    }
    if (kind < 0)
      return false;
    const QString name = match.captured(kind == FileInfo ? 2 : 1);
    // Handled ahead of the name check because raw bytes follow this line. They have to be consumed
    // even for a refused name, or they would be read as command lines; receiveFilePart sees to
    // that.
    if (kind == FilePart)
    {
      receiveFilePart(name, number(match.captured(2)), number(match.captured(3)));
      return true;
    }
    if (!AssetBase::isSafeName(name))
    {
      Torvik::Trace::error("Filename can't contain '..' and it has to start with '/': %s", printable(name).constData());
      return true;
    }
    switch (kind)
    {
    case FileInfo:
      receiveFileInfo(name, number(match.captured(1)), number(match.captured(3)), match.captured(4));
      break;
    case SendFileInfo:
      sendFileInfo(name);
      break;
    case SendParts:
      startFilePartsUploadTask(name);
      break;
    }
    return true;
  }

  // The event goes out before the path check, so listeners hear of refused files too. Parts are
  // requested only if the asset base accepts the download into its list.
  void FileTransferHandler::receiveFileInfo(const QString& name, qint64 size, qint64 parts, const QString& md5)
  {
    Torvik::BinaryData info;
    info.writeString(name);
    info.writeInt64(size);
    info.writeInt64(parts);
    info.writeString(md5);
    // Rewinds, so that reading starts at the name and not behind the digest.
    info.setPos(0);
    eventSend("file-info", info);
    if (m_d->assetBase.resolve(name, false).isEmpty())
    {
      Torvik::Trace::error("FileTransferHandler # refused '%s': a link or a file lies on its way below the root",
                           printable(name).constData());
      return;
    }
    if (m_d->assetBase.addFileToDownloadList(name, size, parts, md5, Torvik::TimeStamp(m_d->connectedAt.load())))
    {
      requestFileParts(name);
      return;
    }
    if (m_d->assetBase.isDownloading(name))
      Torvik::Trace::error("File '%s' is being downloaded already", printable(name).constData());
  }

  // Stores one part and, with the last one, completes the file. The payload is taken off the
  // connection before the download list is consulted, so a part that is unknown or out of order
  // still leaves the next command line at the right place.
  void FileTransferHandler::receiveFilePart(const QString& name, qint64 length, qint64 part)
  {
    // This handler never sends parts longer than the part size; a longer one
    // ends the session before anything is allocated for it.
    if (length > PART_SIZE)
    {
      abortSession("file part longer than the part size");
      return;
    }
    if (!AssetBase::isSafeName(name))
    {
      Torvik::Trace::error("Filename can't contain '..' and it has to start with '/': %s", printable(name).constData());
      skip(int(length));
      return;
    }
    const QByteArray payload = readData(int(length));
    // A short read means the part did not arrive whole; nothing is stored or counted.
    if (payload.size() != length)
      return;
    // The file is only appended to and the digest is fed in arrival order, so parts must come in
    // sequence. With 4 parts stored only part 5 is taken; a repeat of 4 or a jump to 6 is dropped.
    // A negative count is refused whatever the part number.
    const qint64 current = m_d->assetBase.currentParts(name);
    if (current < 0 || part != current + 1)
    {
      Torvik::Trace::error("received file part %lld but we expected %lld: '%s'", static_cast<long long>(part),
                           static_cast<long long>(current + 1), printable(name).constData());
      return;
    }
    const QString final = m_d->assetBase.resolve(name, true);
    if (final.isEmpty())
    {
      Torvik::Trace::error("FileTransferHandler # refused '%s': a link or a file lies on its way below the root",
                           printable(name).constData());
      m_d->bytesSinceProgress.remove(name);
      m_d->assetBase.removeFileFromDownloadList(name, false);
      downloadFinished(name, false);
      return;
    }
    const QString temp = final + QLatin1String(AssetBase::PART_SUFFIX);
    const QByteArray tempLocal = QFile::encodeName(temp);
    // Part 1 starts afresh: the file is opened for appending, so bytes left by an earlier attempt
    // would otherwise stay in front of the new ones.
    if (part == 1)
      ::unlink(tempLocal.constData());
    // A link in the part file's place is not followed.
    const int fd = ::open(tempLocal.constData(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
    {
      Torvik::Trace::error("Failed to open %s", temp.toUtf8().constData());
      return;
    }
    // write may take fewer bytes than offered, so the loop goes on from where it stopped and
    // repeats a call interrupted by a signal. An empty payload skips the loop but still leaves an
    // empty part file, which an empty download needs.
    qint64 written = 0;
    while (written < payload.size())
    {
      const ssize_t n = ::write(fd, payload.constData() + written, size_t(payload.size() - written));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      written += n;
    }
    ::close(fd);
    if (written != payload.size())
    {
      Torvik::Trace::error("FileTransferHandler # failed to write '%s': %s", temp.toUtf8().constData(),
                           std::strerror(errno));
      ::unlink(tempLocal.constData());
      m_d->bytesSinceProgress.remove(name);
      m_d->assetBase.removeFileFromDownloadList(name, false);
      downloadFinished(name, false);
      return;
    }
    // Counted and hashed only after all bytes are written, so the list describes what the part
    // file really holds.
    m_d->assetBase.increasePartCount(name);
    m_d->assetBase.downloadListAddHashData(name, payload);
    const qint64 received = m_d->assetBase.currentParts(name);
    const qint64 total = m_d->assetBase.totalParts(name);
    // An empty file is announced with 0 parts yet arrives as one part of length 0. received is
    // then 1 and does not equal total, so a total of 0 has to count as complete by itself.
    const bool complete = received == total || total == 0;
    // A reference into the map: setting it to 0 resets the entry, and it must not be used once the
    // entry is removed.
    qint64& since = m_d->bytesSinceProgress[name];
    since += written;
    // A file of 45 parts reports after parts 20, 40 and 45, the first two times with 1310720
    // bytes.
    if (received % m_d->progressInterval == 0 || complete)
    {
      receiveProgress(since, name);
      since = 0;
    }
    if (!complete)
      return;
    m_d->bytesSinceProgress.remove(name);
    bool success = false;
    if (m_d->assetBase.downloadListMD5(name) == m_d->assetBase.downloadListPartMD5(name))
    {
      // The whole file reaches its final name in one step, after its data
      // is durable: a crash leaves either the old file or the new one.
      syncFileAndFolder(temp);
      // The part file lies beside the final one, so the rename stays within one folder and
      // replaces an existing file atomically.
      if (::rename(tempLocal.constData(), QFile::encodeName(final).constData()) == 0)
      {
        syncFolder(final);
        success = true;
      }
      else
      {
        Torvik::Trace::error("Failed to rename '%s' to '%s'", temp.toUtf8().constData(), final.toUtf8().constData());
      }
    }
    else
    {
      Torvik::Trace::error("md5 mismatch for '%s'", temp.toUtf8().constData());
    }
    // Reached after a digest mismatch and after a failed rename; the rejected data must not stay
    // on disk.
    if (!success)
    {
      ::unlink(tempLocal.constData());
      Torvik::Trace::error("File Download for '%s' failed", printable(name).constData());
    }
    m_d->assetBase.removeFileFromDownloadList(name, success);
    downloadFinished(name, success);
  }

  bool FileTransferHandler::sendFileInfo(const QString& name)
  {
    const QString path = m_d->assetBase.resolve(name, false);
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile())
    {
      Torvik::Trace::error("FileTransferHandler::commitUpload#  file '%s' doesn't exist. Not uploaded",
                           (path.isEmpty() ? printable(name) : path.toUtf8()).constData());
      return false;
    }
    const qint64 size = info.size();
    // A file /a/b.bin of 150000 bytes is announced as 150000, the quoted name, 3 and the digest,
    // in the order fileInfoPattern expects.
    writeBufferData(QStringLiteral("fileinfo %1 \"%2\" %3 %4\n")
                      .arg(size)
                      .arg(name)
                      .arg(partCount(size))
                      .arg(m_d->assetBase.md5(name))
                      .toUtf8(),
                    QByteArray());
    return true;
  }

  void FileTransferHandler::requestFileInfo(const QString& name)
  {
    writeBufferData(QStringLiteral("sendfileinfo \"%1\"\n").arg(name).toUtf8(), QByteArray());
  }

  void FileTransferHandler::requestFileParts(const QString& name)
  {
    writeBufferData(QStringLiteral("sendparts \"%1\"\n").arg(name).toUtf8(), QByteArray());
  }

  // sendFileParts drops the task in the same locked section in which it finds the queue empty. A
  // name added here is therefore either seen by the current task or gets a new one.
  void FileTransferHandler::startFilePartsUploadTask(const QString& name)
  {
    std::shared_ptr<FileUploadTask> start;
    {
      Torvik::Guard guard(m_d->uploadMutex);
      // The queue holds names a peer asked for: bounded like the downloads.
      if (m_d->uploadQueue.size() >= SessionSettings::maxDownloads())
      {
        Torvik::Trace::error("FileTransferHandler # %d uploads are queued; '%s' refused", int(m_d->uploadQueue.size()),
                             printable(name).constData());
        return;
      }
      m_d->uploadQueue.append(name);
      if (!m_d->uploadTask)
      {
        m_d->uploadTask = std::make_shared<FileUploadTask>(this);
        start = m_d->uploadTask;
      }
    }
    // Done after the lock is released, so the scheduler is not called with the upload lock held.
    if (start)
      Torvik::BGThread::instance()->addTask(start);
  }

  FileTransferHandler::SendStatus FileTransferHandler::sendFileParts()
  {
    // Tested before anything else, so no further file is opened while the writer drains.
    if (bufferedDataSize() >= WRITER_LIMIT)
      return BufferFull;
    if (m_d->uploadFile.isOpen())
    {
      if (!isConnected())
      {
        // An accepted connection does not come back: its upload ends.
        if (m_d->accepted && !isRunning())
        {
          Torvik::Trace::info("FileTransferHandler::sendFileParts # the session has ended; the upload of '%s' stops",
                              printable(m_d->currentUpload).constData());
          m_d->uploadFile.close();
          Torvik::Guard guard(m_d->uploadMutex);
          m_d->uploadQueue.clear();
          m_d->uploadTask.reset();
          return Done;
        }
        // The file stays open at its position and the queue is kept.
        return Waiting;
      }
      continueSendingFileParts();
      return Sending;
    }
    // The connection's thread may hold the lock to queue a name. The step gives way instead of
    // blocking the shared background thread.
    if (!m_d->uploadMutex.tryLock())
      return Sending;
    if (m_d->uploadQueue.isEmpty())
    {
      m_d->uploadTask.reset();
      m_d->uploadMutex.unlock();
      return Done;
    }
    // Only the name is taken under the lock; the file is opened and read after its release, so
    // requests can be queued meanwhile.
    m_d->currentUpload = m_d->uploadQueue.takeFirst();
    m_d->uploadMutex.unlock();
    startSendingfileParts();
    return Sending;
  }

  void FileTransferHandler::startSendingfileParts()
  {
    const QString path = m_d->assetBase.resolve(m_d->currentUpload, false);
    m_d->uploadFile.setFileName(path);
    if (path.isEmpty() || !m_d->uploadFile.open(QIODevice::ReadOnly))
    {
      Torvik::Trace::error("FileTransferHandler::startSendingfileParts # Failed to open file '%s': %s",
                           (path.isEmpty() ? printable(m_d->currentUpload) : path.toUtf8()).constData(),
                           m_d->uploadFile.errorString().toUtf8().constData());
      // The file is left closed, so the next step moves on to the next queued name.
      return;
    }
    continueSendingFileParts();
  }

  // Sends until the file ends, the connection drops or the writer is full. In the last two cases
  // the file stays open, and its position is the only record of how far the upload got.
  void FileTransferHandler::continueSendingFileParts()
  {
    QFile& file = m_d->uploadFile;
    const QByteArray name = m_d->currentUpload.toUtf8();
    // The loop below would not run for an empty file, so its single part, number 1 with length 0,
    // is sent here. The receiver needs it to create and complete the file.
    if (partCount(file.size()) == 0)
    {
      writeBufferData("filepart \"" + name + "\" 0 1\n", QByteArray());
      file.close();
      return;
    }
    while (!file.atEnd() && isConnected() && bufferedDataSize() < WRITER_LIMIT)
    {
      // Taken before the read moves the position: 0 gives part 1, 65536 gives part 2 and 131072
      // gives part 3.
      const qint64 part = file.pos() / PART_SIZE + 1;
      const QByteArray bytes = file.read(PART_SIZE);
      if (bytes.isEmpty())
      {
        Torvik::Trace::error("FileTransferHandler::continueSendingFileParts # Failed to read file '%s': %s",
                             file.fileName().toUtf8().constData(), file.errorString().toUtf8().constData());
        file.close();
        return;
      }
      // States the bytes really read, not PART_SIZE, because the receiver takes exactly that many
      // bytes behind the line as the payload.
      const QByteArray head =
        "filepart \"" + name + "\" " + QByteArray::number(bytes.size()) + ' ' + QByteArray::number(part) + '\n';
      writeBuffer(QList<QByteArray>{head, bytes}, QByteArray());
    }
    // Closing is what tells sendFileParts that this upload is over.
    if (file.atEnd())
      file.close();
  }
}
