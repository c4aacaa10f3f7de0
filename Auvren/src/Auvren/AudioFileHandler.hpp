// Auvren/AudioFileHandler.hpp - sound-file I/O on a thread of its own.
//
// A reader gets a handle whose ring of six blocks (one second) the thread
// keeps filled up to five blocks ahead; a writer fills a handle's ring and
// the thread writes whole blocks. Audio code never touches the disk. The
// first handler constructed is the process-wide instance.
#pragma once

#include <Torvik/thread/Thread.hpp>

#include <memory>
#include <string>

namespace Auvren
{
  class AudioFileHandler : public Torvik::Thread
  {
  public:
    enum State
    {
      NotOpened = 0,
      Open = 1,
      Failed = 2,
      EndOfFile = 3,
      Finished = 4,
    };

    /// One file being read or written. Its user is one thread; the
    /// handler's thread is the other side.
    class Handle
    {
    public:
      ~Handle();
      int channels() const;
      int frames() const;
      int sampleRate() const;
      int blockSize() const;
      int state() const;
      bool isWrite() const;
      int userPosition() const;
      int filePosition() const;
      /// Waits (no limit) while the file is not yet opened; true when open.
      bool waitOpened();
      /// Copies `frames` interleaved frames, waiting for the thread to read
      /// them; -1 unless open. Returns the frames copied (fewer at the end).
      int read(float* destination, int frames);
      /// The same without waiting: copies only frames already read.
      int readAvailable(float* destination, int frames);
      /// Write handle: appends what fits in the ring; returns the frames taken.
      int write(const float* source, int frames);
      /// Read handle: the thread moves to `frame` on its next pass.
      void seek(int frame);

    private:
      friend class AudioFileHandler;
      Handle();
      struct D;
      std::unique_ptr<D> m_d;
    };

    AudioFileHandler();
    ~AudioFileHandler() override;

    static AudioFileHandler* instance();
    void start();
    void stop();

    /// `format` 3 reads floats, anything else 32-bit integers.
    Handle* readFile(const char* fileName, long startFrame, int format);
    Handle* writeFile(const char* fileName, int channels, int sampleRate, int sndfileFormat, int format);
    /// The caller is done; the thread finishes, closes and frees the handle.
    void done(Handle* handle);

    /// Opens with the system's path resolution (`SF_INFO*` and `SNDFILE*` as void).
    static void* open(const std::string& path, int mode, void* info);
    static bool getInfo(const char* path, void* info);

    void childLoop() override;

  private:
    bool update();
    class D;
    std::unique_ptr<D> m_d;
  };
}
