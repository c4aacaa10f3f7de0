// Screel/ndi/NdiOutput.hpp - publishes the application's picture, and the
// audio network's mix, as an NDI source.
//
// The render thread pushes finished frames (four bytes per pixel, rows
// bottom-up); a worker thread hands them to the runtime with two buffers,
// sends the mix collected by an output tap in blocks of 1024 samples and
// checks once a second whether any receiver is connected. Pushing never
// waits for the network: what cannot be sent is dropped and counted.
#pragma once

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QString>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

namespace Auvren
{
  class OutputTap;
}

namespace Screel
{
  class NdiRuntime;

  class NdiOutput
  {
  public:
    struct Config
    {
      /// Must not be empty.
      QString sourceName;
      /// Empty: the runtime's default groups.
      QString groups;
      /// Announced to receivers (60 when 0 or less) and the most pushes
      /// accepted per second (no limit when 0 or less).
      int frameRate = 0;
      int width = 0;
      int height = 0;
      bool audioEnabled = true;
    };

    struct Stats
    {
      uint64_t videoPushed = 0;
      uint64_t videoSent = 0;
      uint64_t videoDropped = 0;
      uint64_t audioBlocksIn = 0;
      uint64_t audioBlocksSent = 0;
      uint64_t audioOverflows = 0;
      uint64_t audioRejected = 0;
    };

    ~NdiOutput();
    NdiOutput(const NdiOutput&) = delete;
    NdiOutput& operator=(const NdiOutput&) = delete;

    /// A running sender, or the reason why there is none.
    static std::expected<std::unique_ptr<NdiOutput>, QString> create(std::shared_ptr<NdiRuntime> runtime,
                                                                     const Config& config);

    /// One frame of the configured size, rows bottom-up `stride` bytes
    /// apart; one thread only.
    void pushVideo(const uint8_t* data, int width, int height, int stride);
    /// Empty without audio; the caller registers it with the audio network.
    std::shared_ptr<Auvren::OutputTap> audioTap();
    /// At least one receiver was connected at the last check.
    bool hasReceivers() const;
    /// The counts, each read on its own.
    Stats stats();
    const Config& config() const;

    void pauseWorkerForTesting(bool paused);
    void setPreSendDelayForTesting(int milliseconds);
    void setAudioResyncDelayForTesting(int milliseconds);
    /// Call before pushing.
    void setClockForTesting(std::function<Torvik::TimeStamp()> clock);

    class D;

  private:
    explicit NdiOutput(std::unique_ptr<D> d);
    std::unique_ptr<D> m_d;
  };
}
