/*
 * Routes log lines either straight to the trace or, on a thread with an AudioThreadScope in place,
 * through a housekeeper's ring. The housekeeper's own thread empties the line ring and the module
 * ring about every 10 ms. Both rings use free-running head and tail counters: a producer stores
 * the head after filling a slot, and the drainer stores the tail once it has finished with the
 * slot.
 */
#include <Auvren/AudioLogPrivate.hpp>

#include <Auvren/Module.hpp>

#include <Torvik/time/Sleep.hpp>

#include <QtCore/QString>

#include <cstdarg>
#include <cstdio>

namespace Auvren
{
  namespace
  {
    thread_local AudioHousekeeper* t_keeper = nullptr;

    void emitLine(int kind, const char* text)
    {
      // StdoutKind lies outside the severities, so it must be handled before the cast below.
      if (kind == AudioHousekeeper::StdoutKind)
      {
        std::fputs(text, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return;
      }
      const auto severity = static_cast<Torvik::Trace::Severity>(kind);
      if (severity == Torvik::Trace::DEBUG)
        Torvik::Trace::trace("Auvren", severity, "%s", text);
      else
        Torvik::Trace::trace(severity, "%s", text);
    }

    void logV(int kind, const char* fmt, va_list args)
    {
      // Text beyond 255 characters is cut. The buffer is on the stack, so formatting here needs no
      // heap buffer.
      char text[256];
      std::vsnprintf(text, sizeof(text), fmt, args);
      if (AudioHousekeeper* keeper = t_keeper)
        keeper->pushLine(kind, text);
      else
        emitLine(kind, text);
    }
  }

  void audioLog(Torvik::Trace::Severity severity, const char* fmt, ...)
  {
    va_list args;
    va_start(args, fmt);
    logV(severity, fmt, args);
    va_end(args);
  }

  void audioStdout(const char* fmt, ...)
  {
    va_list args;
    va_start(args, fmt);
    logV(AudioHousekeeper::StdoutKind, fmt, args);
    va_end(args);
  }

  AudioHousekeeper::AudioHousekeeper() : Torvik::Thread(QStringLiteral("AudioHousekeeper")) { run(); }

  AudioHousekeeper::~AudioHousekeeper()
  {
    // The thread must have ended before the last drain, which picks up whatever was queued after
    // its final pass.
    m_running = false;
    waitEnd(0);
    drain();
  }

  void AudioHousekeeper::pushLine(int kind, const char* text)
  {
    while (m_producerLock.test_and_set(std::memory_order_acquire))
    {
    }
    const uint32_t head = m_lineHead.load(std::memory_order_relaxed);
    // Unsigned subtraction gives the fill level even after the counters wrap: head 600 and tail 88
    // make 512, a full ring.
    if (head - m_lineTail.load(std::memory_order_acquire) >= LineSlots)
    {
      m_producerLock.clear(std::memory_order_release);
      ++m_droppedLines;
      return;
    }
    Line& line = m_lines[head % LineSlots];
    line.kind = kind;
    std::snprintf(line.text, sizeof(line.text), "%s", text);
    m_lineHead.store(head + 1, std::memory_order_release);
    m_producerLock.clear(std::memory_order_release);
  }

  // Takes no lock, unlike pushLine, so only one thread at a time may push references.
  bool AudioHousekeeper::pushRelease(std::shared_ptr<Module>& module)
  {
    const uint32_t head = m_releaseHead.load(std::memory_order_relaxed);
    if (head - m_releaseTail.load(std::memory_order_acquire) >= ReleaseSlots)
      return false;
    m_releases[head % ReleaseSlots] = std::move(module);
    m_releaseHead.store(head + 1, std::memory_order_release);
    return true;
  }

  void AudioHousekeeper::drain()
  {
    // One drainer at a time: the housekeeping thread and a caller of drain.
    while (m_drainLock.test_and_set(std::memory_order_acquire))
      Torvik::Sleep::sleepMs(1);
    for (uint32_t tail = m_lineTail.load(std::memory_order_relaxed); tail != m_lineHead.load(std::memory_order_acquire);
         ++tail)
    {
      const Line& line = m_lines[tail % LineSlots];
      emitLine(line.kind, line.text);
      // Stored after the line is emitted, so a producer cannot overwrite the text while it is
      // being printed.
      m_lineTail.store(tail + 1, std::memory_order_release);
    }
    for (uint32_t tail = m_releaseTail.load(std::memory_order_relaxed);
         tail != m_releaseHead.load(std::memory_order_acquire); ++tail)
    {
      std::shared_ptr<Module> module = std::move(m_releases[tail % ReleaseSlots]);
      // The slot is already emptied by the move, so it is given back before a possibly slow module
      // destructor runs.
      m_releaseTail.store(tail + 1, std::memory_order_release);
      module.reset();
    }
    m_drainLock.clear(std::memory_order_release);
  }

  void AudioHousekeeper::childLoop()
  {
    while (m_running.load())
    {
      drain();
      Torvik::Sleep::sleepMs(10);
    }
  }

  AudioThreadScope::AudioThreadScope(AudioHousekeeper* keeper) : m_previous(t_keeper) { t_keeper = keeper; }

  AudioThreadScope::~AudioThreadScope() { t_keeper = m_previous; }

  AudioHousekeeper* AudioThreadScope::current() { return t_keeper; }
}
