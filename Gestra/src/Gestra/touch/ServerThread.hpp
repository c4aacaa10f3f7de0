// Gestra/touch/ServerThread.hpp - a thread that streams a provider's samples to one
// peer over a byte stream it owns.
#pragma once

#include <Torvik/thread/Thread.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace Torvik
{
  class BinaryStream;
}

namespace Gestra
{
  class SampleProvider;

  /// The owner's thread calls `start`, `stop`, `setErrorDetection` and the
  /// destructor; the stream is used only by the thread, except that `stop`
  /// may close it to end a blocked read or write.
  class ServerThread : public Torvik::Thread
  {
  public:
    /// How strictly the default loop ends on stream failures.
    enum ErrorDetection
    {
      ERROR_DETECTION_STRICT = 0,
      ERROR_DETECTION_LOOSE = 1,
      ERROR_DETECTION_WEAK = 2,
      ERROR_DETECTION_NONE = 3,
    };

    /// Takes over the stream; the next sample is the provider's latest (0
    /// when there is none yet).
    ServerThread(SampleProvider* provider, std::unique_ptr<Torvik::BinaryStream> stream);
    /// Logs an error and waits for the thread when it was not stopped.
    ~ServerThread() override;

    /// "strict", "loose", "weak" or "none", in any case; false (logged) for
    /// another name, which keeps the mode.
    bool setErrorDetection(const char* mode);
    ErrorDetection errorDetection() const { return m_errorDetection; }

    /// False when already running.
    bool start();
    /// False when not running; otherwise ends the thread, closing the stream
    /// when the thread does not end within a second.
    virtual bool stop();
    bool ok() const { return m_okFlag; }

    /// Writes sample `nextSample` (holding the provider's mutex) and advances.
    virtual void writeNextSample();
    /// Writes the sample of that number to the stream; the default logs an error.
    virtual void writeSample(int sampleNumber);

  protected:
    void childLoop() override;
    /// Clears `running`, traces the end and closes the stream.
    void finish(const char* className);

    SampleProvider* m_provider;
    std::unique_ptr<Torvik::BinaryStream> m_stream;
    int64_t m_nextSample;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_okFlag{true};
    ErrorDetection m_errorDetection = ERROR_DETECTION_STRICT;
  };
} // namespace Gestra
