// Auvren/ModuleFilePlay.hpp - plays a sound file streamed by the file handler.
//
// The file is opened on the control thread (`open`) before the module is
// queued, so the audio thread never waits for the disk: `process` plays the
// frames the handler thread has read and fills the rest with silence,
// counting the frames that were late.
#pragma once

#include <Auvren/Module.hpp>

#include <atomic>
#include <vector>

namespace Auvren
{
  class ModuleFilePlay : public Module
  {
  public:
    ModuleFilePlay();
    ~ModuleFilePlay() override;

    /// Control thread: asks the handler for a read handle (32-bit float
    /// from frame 0) and waits until the file is open. False when there is
    /// no handler or the file does not open.
    bool open(const QByteArray& fileName);
    const QByteArray& fileName() const { return m_fileName; }
    int channels() const { return m_channels; }

    /// No inputs; one output per file channel. False while no file is open.
    bool prepare(int& channelsIn, int& channelsOut) override;
    void process(float** in, float** out, int frames, const CallbackTime& time) override;
    /// Hands the handle back to the handler.
    bool stop() override;

    /// Frames played as silence because the handler had not read them yet.
    uint64_t lateFrames() const { return m_late.load(); }
    /// Frames the handler has read ahead and not yet played.
    int bufferedFrames() const;
    /// Frames of the file played so far.
    uint64_t playedFrames() const { return m_played.load(); }

  private:
    void* m_handle = nullptr;
    QByteArray m_fileName;
    std::vector<float> m_buffer;
    int m_channels = 0;
    int m_frames = 0;
    std::atomic<uint64_t> m_late{0};
    std::atomic<uint64_t> m_played{0};
  };
}
