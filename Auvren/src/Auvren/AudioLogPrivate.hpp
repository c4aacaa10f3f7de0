// AudioLogPrivate.hpp - not API. Logging and releasing from the audio thread.
//
// The audio thread must not allocate, touch a file or wait, and
// Torvik::Trace does all three. A thread that runs a network cycle installs
// an `AudioThreadScope`; while it is in place `audioLog` formats into a
// preallocated ring slot and the network's housekeeping thread hands the
// text to Torvik::Trace later. Module references that the cycle drops go
// through a second preallocated ring, so that a module's destructor (which
// may free memory or join a thread) runs on the housekeeping thread. On any
// other thread `audioLog` logs at once.
#pragma once

#include <Torvik/log/Trace.hpp>
#include <Torvik/thread/Thread.hpp>

#include <array>
#include <atomic>
#include <memory>

namespace Auvren
{
  class Module;

  /// Debug messages go out under the module name "Auvren"; the rest without one.
  void audioLog(Torvik::Trace::Severity severity, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  /// A line for standard output (the network dump), written by the housekeeper.
  void audioStdout(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  class AudioHousekeeper : public Torvik::Thread
  {
  public:
    AudioHousekeeper();
    ~AudioHousekeeper() override;

    /// Audio thread: queues a formatted line; a full ring drops it and counts it.
    void pushLine(int kind, const char* text);
    /// Audio thread: hands the reference over; false when the ring is full
    /// (the caller then keeps it).
    bool pushRelease(std::shared_ptr<Module>& module);
    /// Any thread: moves everything queued so far out (lines to the log,
    /// references released) on the calling thread.
    void drain();
    uint64_t droppedLines() const { return m_droppedLines.load(); }

    void childLoop() override;

    /// Kinds of queued lines: a severity 0..4, or standard output.
    static constexpr int StdoutKind = 100;

  private:
    struct Line
    {
      int kind = 0;
      char text[256] = {};
    };
    static constexpr uint32_t LineSlots = 512;
    static constexpr uint32_t ReleaseSlots = 256;
    std::array<Line, LineSlots> m_lines;
    std::atomic<uint32_t> m_lineHead{0};
    std::atomic<uint32_t> m_lineTail{0};
    std::atomic_flag m_producerLock = ATOMIC_FLAG_INIT;
    std::array<std::shared_ptr<Module>, ReleaseSlots> m_releases;
    std::atomic<uint32_t> m_releaseHead{0};
    std::atomic<uint32_t> m_releaseTail{0};
    std::atomic<bool> m_running{true};
    std::atomic<uint64_t> m_droppedLines{0};
    std::atomic_flag m_drainLock = ATOMIC_FLAG_INIT;
  };

  /// Marks the calling thread as the audio thread of `keeper` for its lifetime.
  class AudioThreadScope
  {
  public:
    explicit AudioThreadScope(AudioHousekeeper* keeper);
    ~AudioThreadScope();
    AudioThreadScope(const AudioThreadScope&) = delete;
    AudioThreadScope& operator=(const AudioThreadScope&) = delete;

    /// The housekeeper of the calling thread's cycle, or null off the audio thread.
    static AudioHousekeeper* current();

  private:
    AudioHousekeeper* m_previous;
  };
}
