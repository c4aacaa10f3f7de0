// Screel/framework/AVSync.hpp - the playback clock of decoders and their audio.
//
// Turns a wall-clock time into a media time: position + (ts - baseTime) * rate
// while playing, position while paused, NaN before the clock has a position.
// It also carries the seek generation that separates what was decoded before
// and after a seek.
//
// The render thread, the decoder thread, the audio thread and any caller of
// the play-mode and rate controls share one clock. Its fields are published
// as one snapshot under a sequence counter: readers never block (the audio
// thread reads it once per block) and retry only while a writer is inside its
// few stores; writers are serialised among themselves by a mutex, so every
// change is a whole read-modify-write of the snapshot.
#pragma once

#include <Torvik/time/TimeStamp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

namespace Screel
{
  class AVSync
  {
  public:
    enum PlayMode
    {
      PAUSE = 0,
      PLAY = 1,
    };

    /// The fields of the clock at one moment.
    struct Snapshot
    {
      Torvik::TimeStamp baseTime = 0;
      double position = std::numeric_limits<double>::quiet_NaN();
      int generation = 0;
      PlayMode playMode = PAUSE;
      double rate = 1.0;

      /// Media time at `ts`: NaN without a position.
      [[nodiscard]] double mediaTime(Torvik::TimeStamp ts) const;
    };

    /// Position NaN, generation 0, paused, rate 1.0.
    AVSync();

    /// (media time, generation) at the wall time `ts`.
    [[nodiscard]] std::pair<double, int> currentTime(Torvik::TimeStamp ts) const;
    /// Changes the mode at the current time; nothing when it is unchanged.
    void setPlayMode(PlayMode mode);
    /// `setPlayMode` taking the moment of the change from the caller.
    void setPlayMode(PlayMode mode, Torvik::TimeStamp now);

    /// Re-bases on a frame shown at `ts`: the frame's time becomes the
    /// position, and the generation the larger of the frame's and the clock's.
    void rebase(Torvik::TimeStamp ts, double frameTime, int frameGeneration);
    /// Re-bases at `now` (the media time reached becomes the position) and
    /// stores the new rate.
    void changeRate(double rate, Torvik::TimeStamp now);
    /// Starts a seek generation: the generation becomes `generation` and the
    /// position NaN, so the clock restarts at the next frame shown.
    void startGeneration(int generation);

    /// One consistent copy of all fields; never blocks.
    [[nodiscard]] Snapshot snapshot() const;
    [[nodiscard]] PlayMode playMode() const { return snapshot().playMode; }
    [[nodiscard]] int generation() const { return snapshot().generation; }
    [[nodiscard]] double rate() const { return snapshot().rate; }
    [[nodiscard]] double position() const { return snapshot().position; }
    [[nodiscard]] Torvik::TimeStamp baseTime() const { return snapshot().baseTime; }

    /// Runs `change` on the current fields and publishes the result as one
    /// step; `change` must not touch this clock.
    void update(const std::function<void(Snapshot&)>& change);
    /// Sets every field (tests and owners that set the clock up).
    void set(const Snapshot& value);

  private:
    void publish(const Snapshot& value);

    std::mutex m_writers;
    std::atomic<uint32_t> m_sequence{0};
    std::atomic<int64_t> m_baseTime{0};
    std::atomic<double> m_position;
    std::atomic<int> m_generation{0};
    std::atomic<int> m_playMode{PAUSE};
    std::atomic<double> m_rate{1.0};
  };
}
