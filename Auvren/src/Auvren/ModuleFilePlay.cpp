/*
 * Streams a file through a handle borrowed from the file handler. `open` obtains the handle and
 * sizes the interleaved buffer, `process` splits what has been read into mono outputs, and `stop`
 * gives the handle back. `stop` may run repeatedly, as `open`, the network and the destructor all
 * call it.
 */
#include <Auvren/ModuleFilePlay.hpp>

#include <Auvren/AudioFileHandler.hpp>

#include <algorithm>

namespace Auvren
{
  namespace
  {
    AudioFileHandler::Handle* asHandle(void* p) { return static_cast<AudioFileHandler::Handle*>(p); }
  }

  ModuleFilePlay::ModuleFilePlay() = default;

  ModuleFilePlay::~ModuleFilePlay() { stop(); }

  bool ModuleFilePlay::open(const QByteArray& fileName)
  {
    AudioFileHandler* handler = AudioFileHandler::instance();
    if (!handler)
      return false;
    // Returns the handle of a previously opened file, which would be lost when `m_handle` is
    // overwritten.
    stop();
    m_fileName = fileName;
    auto* handle = handler->readFile(fileName.constData(), 0, 3);
    if (!handle->waitOpened())
    {
      // A handle that failed to open still has to go back to the handler.
      handler->done(handle);
      return false;
    }
    m_handle = handle;
    m_channels = handle->channels();
    m_frames = handle->frames();
    m_buffer.assign(size_t(1024) * size_t(m_channels), 0.0f);
    return true;
  }

  int ModuleFilePlay::bufferedFrames() const
  {
    auto* handle = asHandle(m_handle);
    return handle ? handle->filePosition() - handle->userPosition() : 0;
  }

  bool ModuleFilePlay::prepare(int& channelsIn, int& channelsOut)
  {
    if (!m_handle)
      return false;
    channelsIn = 0;
    channelsOut = m_channels;
    return true;
  }

  void ModuleFilePlay::process(float**, float** out, int frames, const CallbackTime&)
  {
    if (!out)
      return;
    // `m_buffer` holds 1024 frames, so a larger request must not reach the read.
    frames = std::min(frames, 1024);
    int got = 0;
    int wanted = 0;
    if (auto* handle = asHandle(m_handle))
    {
      // Capping at the frames left keeps the end of the file from counting as late. With 100 left,
      // 128 requested and 60 read, 60 count as played, 40 as late, and 68 are silent.
      wanted = std::min(frames, std::max(handle->frames() - handle->userPosition(), 0));
      got = std::max(handle->readAvailable(m_buffer.data(), wanted), 0);
    }
    for (int c = 0; c < m_channels; ++c)
    {
      float* dst = out[c];
      for (int k = 0; k < got; ++k)
        dst[k] = m_buffer[size_t(k) * size_t(m_channels) + size_t(c)];
      std::fill(dst + got, dst + frames, 0.0f);
    }
    m_played += uint64_t(got);
    m_late += uint64_t(wanted - got);
  }

  bool ModuleFilePlay::stop()
  {
    if (m_handle)
    {
      if (AudioFileHandler* handler = AudioFileHandler::instance())
        handler->done(asHandle(m_handle));
      // Clearing the pointer keeps a second call from returning the same handle twice, and makes
      // `process` output silence.
      m_handle = nullptr;
    }
    m_buffer.clear();
    return true;
  }
}
