/*
 * Reads and writes sound files on a background thread, so that users of readAvailable() and
 * write() only copy memory. Each handle owns a ring of interleaved samples and two frame counts:
 * reading keeps the file position ahead of the user position, writing keeps it behind. readFile()
 * and writeFile() merely queue a handle; the thread opens it in its first step, then fills or
 * drains the ring a block at a time. After done(), or when the handler stops, the thread closes
 * and deletes the handle, so the caller must not touch it again.
 */
#include <Auvren/AudioFileHandler.hpp>

#include <Auvren/AudioLogPrivate.hpp>

#include <Torvik/io/FileUtils.hpp>
#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/time/Sleep.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <vector>

namespace Auvren
{
  namespace
  {
    std::atomic<AudioFileHandler*> s_instance{nullptr};
  }

  struct AudioFileHandler::Handle::D
  {
    AudioFileHandler* owner = nullptr;
    QByteArray fileName;
    // 1 reads and 2 writes.
    int mode = 1;
    int blockCount = 6;
    int blockSize = 0;
    int startFrame = 0;
    // -1 means that no seek is asked for. A new request replaces one the thread has not taken yet.
    std::atomic<int> pendingSeek{-1};
    std::atomic<int> state{NotOpened};
    std::atomic<int> filePosition{0};
    std::atomic<int> userPosition{0};
    // Length of the file when reading, lowered if the data ends early. It stays 0 when writing.
    std::atomic<int> frames{0};
    SNDFILE* file = nullptr;
    SF_INFO info{};
    // 3 means float samples. With any other value the ring holds 32-bit integers in the same
    // storage, and the user's buffers carry them too.
    int format = 3;
    std::vector<float> ring;
    std::atomic<bool> done{false};

    int ringFrames() const { return blockCount * blockSize; }
    // The ring holds a whole number of blocks, so a piece that stays inside one block never wraps.
    // For 44100 Hz stereo the ring has 88200 values: frame 50000 starts at 100000 % 88200 = 11800.
    // The product is taken in size_t, as it could overflow an int.
    float* slot(int frame) { return ring.data() + (size_t(frame) * size_t(info.channels)) % ring.size(); }
  };

  class AudioFileHandler::D
  {
  public:
    std::list<Handle*> handles;
    Torvik::Mutex conditionLock{false};
    // Guards the list of handles. update() holds it during file access, so readFile() and
    // writeFile() may have to wait for the disk.
    Torvik::Mutex listLock{false};
    Torvik::Condition condition;
    std::atomic<bool> stopped{true};

    void signal() { condition.wakeAll(conditionLock); }

    // Runs on the handler's thread and sets both positions to the new frame, which discards
    // whatever was buffered. A handle at the end of its file becomes Open again, so that fill()
    // goes on.
    static bool moveReadHead(Handle::D& h, int frame, bool clear)
    {
      audioLog(Torvik::Trace::DEBUG, "AudioFileHandler::Handle::moveReadHead # %s %ld ", h.fileName.constData(),
               long(frame));
      if (clear)
        std::fill(h.ring.begin(), h.ring.end(), 0.0f);
      if (sf_seek(h.file, frame, SEEK_SET) != frame)
      {
        Torvik::Trace::error("AudioFileHandler::Handle::moveReadHead");
        return false;
      }
      h.filePosition = frame;
      h.userPosition = frame;
      h.startFrame = frame;
      if (h.state == EndOfFile)
        h.state = Open;
      return true;
    }

    static bool fill(Handle::D& h)
    {
      const int file = h.filePosition.load();
      // Reads only while less than five blocks are buffered. One call adds at most one block, so
      // less than the six blocks of the ring are unread and no unread sample is overwritten.
      if (file >= h.userPosition.load() + 5 * h.blockSize)
        return false;
      const int total = h.frames.load();
      // Gets back to block boundaries after a seek: with blocks of 7350 frames, a start at 10000
      // reads 4700 frames and the next call begins at 14700.
      const int toBoundary = h.blockSize - file % h.blockSize;
      const int want = std::min(toBoundary, total - file);
      if (want <= 0)
      {
        h.state = EndOfFile;
        return false;
      }
      float* dst = h.slot(file);
      sf_count_t got = 0;
      if (h.format == 3)
        got = sf_readf_float(h.file, dst, want);
      else
        got = sf_readf_int(h.file, reinterpret_cast<int*>(dst), want);
      if (got < want)
      {
        // A short read ends the file where the data ended: no stale frames
        // are handed out.
        const int kept = int(std::max<sf_count_t>(got, 0));
        // Lowering the length also ends a read() that waits for frames which will not come.
        h.frames = file + kept;
        h.filePosition = file + kept;
        h.state = EndOfFile;
        return kept > 0;
      }
      // Moved only after the samples are in the ring, because the user copies everything below
      // this position.
      h.filePosition = file + want;
      // Means that the whole file has been read into the ring. The user may still have blocks to
      // fetch, so both read methods accept this state.
      if (file + want >= total)
        h.state = EndOfFile;
      return true;
    }

    // The count must not reach past the end of the current block, or the samples would run over
    // the end of the ring.
    static bool writeBlock(Handle::D& h, int count)
    {
      const int file = h.filePosition.load();
      const float* src = h.slot(file);
      sf_count_t put = 0;
      if (h.format == 3)
        put = sf_writef_float(h.file, src, count);
      else
        put = sf_writef_int(h.file, reinterpret_cast<const int*>(src), count);
      if (put != count)
      {
        Torvik::Trace::error("AudioFileHandler::Handle::write # %s: wrote %ld of %d frames", h.fileName.constData(),
                             long(put), count);
        h.state = Failed;
        return false;
      }
      // Gives the space back to write(), so it may move only once the samples are written.
      h.filePosition = file + count;
      return true;
    }

    /// One step of one handle; true when it did work.
    static bool step(Handle::D& h)
    {
      // Checked before the state, so a handle that failed or was never opened is finished in the
      // same way.
      if (h.done.load())
      {
        if (h.mode == 2 && h.state == Open)
        {
          // Writes out what is left, including a last partial block: with 7350 frames written and
          // 9000 queued, it writes 1650. A failed write ends the loop.
          while (h.state == Open && h.userPosition.load() > h.filePosition.load())
          {
            const int file = h.filePosition.load();
            const int count = std::min(h.userPosition.load() - file, h.blockSize - file % h.blockSize);
            if (!writeBlock(h, count))
              break;
          }
        }
        if (h.file)
          sf_close(h.file);
        h.file = nullptr;
        h.state = Finished;
        return true;
      }
      switch (h.state.load())
      {
      case NotOpened:
      {
        if (h.mode == 2)
        {
          h.file = static_cast<SNDFILE*>(AudioFileHandler::open(h.fileName.toStdString(), SFM_WRITE, &h.info));
        }
        else
        {
          // libsndfile expects a cleared format field when it opens a file for reading.
          std::memset(&h.info, 0, sizeof(h.info));
          h.file = static_cast<SNDFILE*>(AudioFileHandler::open(h.fileName.toStdString(), SFM_READ, &h.info));
        }
        // A rate below 6 would give a block size of 0 and a division by zero in the position
        // arithmetic. Longer files are refused because positions are ints.
        if (!h.file || h.info.channels <= 0 || h.info.samplerate < 6 || h.info.frames > 2147483647)
        {
          if (h.file)
            sf_close(h.file);
          h.file = nullptr;
          h.state = Failed;
          return true;
        }
        h.blockCount = 6;
        // A block is a sixth of a second and the ring about one second: 7350 and 44100 frames at
        // 44100 Hz.
        h.blockSize = h.info.samplerate / 6;
        h.ring.assign(size_t(h.ringFrames()) * size_t(h.info.channels), 0.0f);
        h.frames = h.mode == 1 ? int(h.info.frames) : 0;
        h.filePosition = 0;
        h.userPosition = 0;
        if (h.mode == 1 && h.startFrame != 0 && !moveReadHead(h, h.startFrame, false))
        {
          sf_close(h.file);
          h.file = nullptr;
          h.state = Failed;
          return true;
        }
        // Set last, since users take this state as the sign that the ring and the format data are
        // ready.
        h.state = Open;
        return true;
      }
      case Open:
        if (h.mode == 1)
        {
          // Takes and clears the request in one operation, so a seek that arrives during this step
          // is kept for the next one.
          const int seek = h.pendingSeek.exchange(-1);
          if (seek >= 0)
          {
            moveReadHead(h, seek, true);
            bool work = fill(h);
            if (!work)
              work = fill(h);
            // Counts as work even if nothing was read, so that update() wakes the waiting readers.
            return true;
          }
          return fill(h);
        }
        else
        {
          bool work = false;
          // Only whole blocks are written here. Of 10000 queued frames 7350 go to the file, and
          // 2650 wait for more samples or for done().
          while (h.state == Open && h.userPosition.load() - h.filePosition.load() >= h.blockSize)
            work = writeBlock(h, h.blockSize) || work;
          return work;
        }
      case EndOfFile:
      {
        // At the end of the file only a seek gives the thread something to do.
        const int seek = h.pendingSeek.exchange(-1);
        if (seek < 0)
          return false;
        moveReadHead(h, seek, true);
        return true;
      }
      // A failed handle stays in the list until done() is called for it.
      default:
        return false;
      }
    }
  };

  AudioFileHandler::Handle::Handle() : m_d(std::make_unique<D>()) {}
  AudioFileHandler::Handle::~Handle()
  {
    if (m_d->file)
      sf_close(m_d->file);
  }
  // For a read handle, this, the sample rate and the block size are known only once waitOpened()
  // has returned true.
  int AudioFileHandler::Handle::channels() const { return m_d->info.channels; }
  int AudioFileHandler::Handle::frames() const { return m_d->frames.load(); }
  int AudioFileHandler::Handle::sampleRate() const { return m_d->info.samplerate; }
  int AudioFileHandler::Handle::blockSize() const { return m_d->blockSize; }
  int AudioFileHandler::Handle::state() const { return m_d->state.load(); }
  bool AudioFileHandler::Handle::isWrite() const { return m_d->mode == 2; }
  int AudioFileHandler::Handle::userPosition() const { return m_d->userPosition.load(); }
  int AudioFileHandler::Handle::filePosition() const { return m_d->filePosition.load(); }

  bool AudioFileHandler::Handle::waitOpened()
  {
    AudioFileHandler::D& owner = *m_d->owner->m_d;
    Torvik::Guard guard(owner.conditionLock);
    // Ends only when the handler has taken its first step with this handle, so the handler must be
    // running. The wait is limited, so the state is looked at again even without a signal.
    while (m_d->state.load() == NotOpened)
      owner.condition.wait(owner.conditionLock, 100);
    // A short file may already be read to its end by the time the waiter wakes up.
    return m_d->state.load() == Open || m_d->state.load() == EndOfFile;
  }

  int AudioFileHandler::Handle::read(float* destination, int frames)
  {
    const int state = m_d->state.load();
    if (state != Open && state != EndOfFile)
      return -1;
    AudioFileHandler::D& owner = *m_d->owner->m_d;
    int copied = 0;
    while (copied < frames)
    {
      const int user = m_d->userPosition.load();
      const int left = m_d->frames.load() - user;
      if (left <= 0)
        break;
      // Waits for one block at most, since a request larger than the ring could never be buffered
      // as a whole. At position 7000 with blocks of 7350, 1000 frames come as 350 and 650.
      const int piece = std::min({frames - copied, left, m_d->blockSize - user % m_d->blockSize});
      {
        Torvik::Guard guard(owner.conditionLock);
        // Besides enough data, a shortened file, a failure or the handler's stop ends the wait;
        // the call then returns what it has copied so far.
        while (m_d->filePosition.load() < user + piece && m_d->frames.load() > user && m_d->state.load() != Failed &&
               !owner.stopped.load())
          owner.condition.wait(owner.conditionLock, 100);
      }
      const int got = readAvailable(destination + size_t(copied) * size_t(channels()), piece);
      if (got <= 0)
        break;
      copied += got;
    }
    return copied;
  }

  // Neither waits nor takes a lock. Returns 0 when nothing is buffered, and -1 when the handle is
  // not open or has failed.
  int AudioFileHandler::Handle::readAvailable(float* destination, int frames)
  {
    const int state = m_d->state.load();
    if (state != Open && state != EndOfFile)
      return -1;
    const int ch = channels();
    int copied = 0;
    while (copied < frames)
    {
      const int user = m_d->userPosition.load();
      const int ready = m_d->filePosition.load() - user;
      const int piece = std::min({frames - copied, ready, m_d->blockSize - user % m_d->blockSize});
      if (piece <= 0)
        break;
      std::memcpy(destination + size_t(copied) * size_t(ch), m_d->slot(user),
                  sizeof(float) * size_t(piece) * size_t(ch));
      // Moved after the copy, because fill() may reuse the space as soon as the position has
      // passed it.
      m_d->userPosition = user + piece;
      copied += piece;
    }
    return copied;
  }

  int AudioFileHandler::Handle::write(const float* source, int frames)
  {
    // 0 tells the caller to offer the same samples again once the file is open; -1 means that this
    // handle will not take them.
    if (m_d->mode != 2 || m_d->state.load() != Open)
      return m_d->mode == 2 && m_d->state.load() == NotOpened ? 0 : -1;
    const int ch = channels();
    int taken = 0;
    while (taken < frames)
    {
      const int user = m_d->userPosition.load();
      // With 44100 frames of ring, user position 50000 and file position 14700, there is room for
      // 8800. They go in as 1450 up to the block boundary and then 7350; the rest of a larger
      // request is left to the caller.
      const int room = m_d->ringFrames() - (user - m_d->filePosition.load());
      const int piece = std::min({frames - taken, room, m_d->blockSize - user % m_d->blockSize});
      if (piece <= 0)
        break;
      std::memcpy(m_d->slot(user), source + size_t(taken) * size_t(ch), sizeof(float) * size_t(piece) * size_t(ch));
      m_d->userPosition = user + piece;
      taken += piece;
    }
    return taken;
  }

  // Only leaves a request; the thread moves the positions later. Negative frames become 0, as -1
  // stands for no request. Write handles do not act on it.
  void AudioFileHandler::Handle::seek(int frame) { m_d->pendingSeek = std::max(frame, 0); }

  AudioFileHandler::AudioFileHandler() : Torvik::Thread(QStringLiteral("AudioFileHandler")), m_d(std::make_unique<D>())
  {
    AudioFileHandler* none = nullptr;
    // The first handler alive becomes the shared instance; further ones leave it alone.
    s_instance.compare_exchange_strong(none, this);
  }

  AudioFileHandler::~AudioFileHandler()
  {
    // The thread has to end before the handles are deleted, as it works on them. What is still in
    // the list afterwards was never taken by a running thread.
    stop();
    AudioFileHandler* self = this;
    s_instance.compare_exchange_strong(self, nullptr);
    for (Handle* handle : m_d->handles)
      delete handle;
  }

  AudioFileHandler* AudioFileHandler::instance() { return s_instance.load(); }

  void AudioFileHandler::start()
  {
    if (!m_d->stopped.load())
      return;
    // Cleared before the thread starts, because childLoop() ends as soon as it finds the flag set.
    m_d->stopped = false;
    run();
  }

  void AudioFileHandler::stop()
  {
    if (m_d->stopped.load())
      return;
    m_d->stopped = true;
    // Wakes readers blocked in read(), which give up once they see the flag. All handles in the
    // list are deleted while the thread ends.
    m_d->signal();
    waitEnd(0);
    m_d->signal();
  }

  AudioFileHandler::Handle* AudioFileHandler::readFile(const char* fileName, long startFrame, int format)
  {
    auto* handle = new Handle;
    handle->m_d->owner = this;
    handle->m_d->fileName = fileName;
    handle->m_d->mode = 1;
    // Filled in completely before the handle joins the list, as the thread may open it right after
    // that. A file that cannot be opened shows only later, through waitOpened() or state().
    handle->m_d->startFrame = int(std::clamp<long>(startFrame, 0, 2147483647));
    handle->m_d->format = format;
    Torvik::Guard guard(m_d->listLock);
    m_d->handles.push_back(handle);
    return handle;
  }

  AudioFileHandler::Handle* AudioFileHandler::writeFile(const char* fileName, int channels, int sampleRate,
                                                        int sndfileFormat, int format)
  {
    auto* handle = new Handle;
    handle->m_d->owner = this;
    handle->m_d->fileName = fileName;
    handle->m_d->mode = 2;
    handle->m_d->info.channels = channels;
    handle->m_d->info.samplerate = sampleRate;
    handle->m_d->info.format = sndfileFormat;
    handle->m_d->format = format;
    Torvik::Guard guard(m_d->listLock);
    m_d->handles.push_back(handle);
    return handle;
  }

  void AudioFileHandler::done(Handle* handle)
  {
    // Sets a flag only; the thread writes the remaining samples, closes the file and deletes the
    // handle.
    if (handle)
      handle->m_d->done = true;
  }

  void* AudioFileHandler::open(const std::string& path, int mode, void* info)
  {
    const QString resolved = Torvik::FileUtils::resolvePath(QString::fromStdString(path));
    return sf_open(resolved.toUtf8().constData(), mode, static_cast<SF_INFO*>(info));
  }

  bool AudioFileHandler::getInfo(const char* path, void* info)
  {
    std::memset(info, 0, sizeof(SF_INFO));
    // Opens the file on the calling thread, which therefore waits for the disk itself.
    SNDFILE* file = static_cast<SNDFILE*>(open(path ? path : "", SFM_READ, info));
    if (!file)
      return false;
    sf_close(file);
    return true;
  }

  bool AudioFileHandler::update()
  {
    bool work = false;
    {
      Torvik::Guard guard(m_d->listLock);
      for (auto it = m_d->handles.begin(); it != m_d->handles.end();)
      {
        Handle* handle = *it;
        // The step stands before the ||, so every handle gets its turn even when an earlier one
        // already did work.
        work = D::step(*handle->m_d) || work;
        if (handle->m_d->state.load() == Finished)
        {
          delete handle;
          it = m_d->handles.erase(it);
        }
        else
        {
          ++it;
        }
      }
    }
    // Signals once for all handles, after the list lock has been released.
    if (work)
      m_d->signal();
    return work;
  }

  void AudioFileHandler::childLoop()
  {
    while (!m_d->stopped.load())
    {
      // Pauses only when no handle had work. 20 ms is short beside the roughly one second that a
      // ring holds.
      if (!update())
        Torvik::Sleep::sleepMs(20);
    }
    Torvik::Guard guard(m_d->listLock);
    for (Handle* handle : m_d->handles)
    {
      // Marking the handle done makes this one step write out the queued samples and close the
      // file before the handle is deleted.
      handle->m_d->done = true;
      D::step(*handle->m_d);
      delete handle;
    }
    m_d->handles.clear();
  }
}
