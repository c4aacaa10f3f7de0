/*
 * Plays decoded sound blocks from a ring and holds them to an `AVSync` clock. The producer gets a
 * slot from `acquireSlot`, fills it, then calls `commit` or `releaseSlot`; `process` reads
 * committed slots in order under the mutex. The atomic slot count hands blocks across, and the
 * sample count shows how much sound is waiting. `correction` averages how late or early blocks
 * play and has `process` insert silence or drop samples. When the clock generation changes, older
 * slots become stale and `frontSlot` discards them.
 */
#include <Screel/audio/AudioTransfer.hpp>

#include <Screel/framework/AVDecoder.hpp>
#include <Screel/framework/AVSync.hpp>

#include <Auvren/CallbackTime.hpp>

#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Screel
{
  namespace
  {
    std::atomic<uint64_t> s_bufferUnderrun{0};

    /// Wall time at which media time `m` plays on the clock `s`.
    Torvik::TimeStamp wallTimeOf(const AVSync::Snapshot& s, double m)
    {
      if (s.playMode != AVSync::PLAY)
        return s.baseTime;
      const double seconds = s.rate == 1.0 ? (m - s.position) : (m - s.position) / s.rate;
      // Rounding down keeps the fraction at 0 or above even before the clock position: -0.25 s
      // becomes -1 whole second plus 0.75. Whole seconds are multiplied as integers, so only the
      // fraction goes through floating point.
      const double whole = std::floor(seconds);
      const int64_t ticks = int64_t(whole) * Torvik::TimeStamp::FRACTIONS_PER_SECOND +
                            int64_t((seconds - whole) * double(Torvik::TimeStamp::FRACTIONS_PER_SECOND));
      return s.baseTime + Torvik::TimeStamp(ticks);
    }

    void writeZeros(float** out, int channels, int from, int count)
    {
      if (count <= 0)
        return;
      for (int c = 0; c < channels; ++c)
        std::memset(out[c] + from, 0, size_t(count) * sizeof(float));
    }
  }

  class AudioTransfer::D
  {
  public:
    /// Told when the transfer goes away; null once detached.
    std::atomic<AVDecoder*> decoder;
    int channels;
    int playGeneration = 0;
    std::atomic<bool> realTimeSeeking{false};
    std::vector<Slot> ring = std::vector<Slot>(RingSlots);
    Torvik::Mutex mutex{false};
    int readIndex = 0;
    // Touched by the producer alone, hence neither atomic nor guarded.
    int writeIndex = 0;
    std::atomic<int> filledSlots{0};
    std::atomic<int> bufferedSamples{0};
    int playedSamples = 0;
    std::atomic<float> gain{1.0f};
    std::atomic<bool> playbackEnabled{true};
    std::atomic<bool> decoderFinished{false};
    std::shared_ptr<AVSync> sync;
    double lateTolerance = 0.2;
    double earlyTolerance = -0.2;
    double driftSum = 0.0;
    int driftSamples = 0;
    int minBuffered = 0;
    // Samples a late correction leaves in the buffer: 882 are 20 ms at 44100 Hz.
    int keepSamples = 882;
    // Starts true so that the first block played is aligned at once instead of after a full drift
    // window.
    std::atomic<bool> resync{true};

    D(AVDecoder* owner, int channels, std::shared_ptr<AVSync> sync)
      : decoder(owner), channels(channels), sync(std::move(sync))
    {
    }

    Slot& slotAt(int index) { return ring[size_t(index % RingSlots)]; }

    // Mutex held. Once the count drops, the producer may refill this slot, so callers read what
    // they need from it first. Indices wrap at 200000, a multiple of the ring size, so the step
    // from 199999 to 0 leads from slot 199 to slot 0.
    void consumeFront()
    {
      filledSlots.fetch_sub(1);
      readIndex = (readIndex + 1) % (RingSlots * 1000);
    }

    /// Mutex held. The oldest slot of the played generation or a newer one;
    /// older ones are discarded on the way.
    Slot* frontSlot()
    {
      while (filledSlots.load() > 0)
      {
        Slot& slot = slotAt(readIndex);
        if (slot.generation >= playGeneration)
          return &slot;
        bufferedSamples.fetch_sub(slot.samples() - slot.offset);
        consumeFront();
      }
      return nullptr;
    }

    /// Mutex held.
    void dropSamples(int k)
    {
      while (k > 0)
      {
        Slot* slot = frontSlot();
        if (!slot)
          return;
        const int d = std::min(k, slot->samples() - slot->offset);
        // An empty slot gives d = 0 and is still consumed, so the loop moves on. Dropping 1500
        // from two fresh slots of 1024 consumes the first and sets the second's offset to 476.
        if (d >= slot->samples() - slot->offset)
          consumeFront();
        else
          slot->offset += d;
        bufferedSamples.fetch_sub(d);
        k -= d;
      }
    }

    /// Samples to insert (positive) or drop (negative) before the sample at
    /// media time `m` of a block of `n` samples that plays at `outputTime`.
    int correction(bool resyncNow, double m, int n, Torvik::TimeStamp outputTime, const AVSync::Snapshot& s)
    {
      if (!std::isfinite(s.position))
        return 0;
      // Positive when the sample goes out after its due time (late), negative when before it
      // (early).
      const double offset = (outputTime - wallTimeOf(s, m)).secondsD();
      const int buffered = bufferedSamples.load() - n;
      // A count of 0 starts a new window, so clearing `driftSamples` alone is enough to discard
      // the old sum.
      if (driftSamples == 0)
      {
        driftSum = offset * n;
        minBuffered = buffered;
      }
      else
      {
        driftSum += offset * n;
        minBuffered = std::min(minBuffered, buffered);
      }
      driftSamples += n;
      if (driftSamples < 3 * SampleRate && !resyncNow)
        return 0;
      const double average = driftSum / driftSamples;
      driftSamples = 0;
      if ((!resyncNow && average >= earlyTolerance && average <= lateTolerance) || average == 0)
        return 0;
      // Early by 0.25 s on average gives 11025 samples of silence.
      if (average < 0)
        return int(-average * SampleRate);
      const int late = int(average * SampleRate);
      if (late == 0 || minBuffered - keepSamples <= 0)
        return 0;
      // The shallowest point of the window limits the drop, so that it does not drain the buffer:
      // 0.3 s late with a minimum of 5000 buffered drops 5000 - 882 = 4118 samples, not 13230.
      return -std::min(minBuffered - keepSamples, late);
    }
  };

  AudioTransfer::AudioTransfer(AVDecoder* decoder, int channels, std::shared_ptr<AVSync> sync)
    : m_d(std::make_unique<D>(decoder, channels, std::move(sync)))
  {
  }

  AudioTransfer::~AudioTransfer()
  {
    if (AVDecoder* decoder = m_d->decoder.exchange(nullptr))
      decoder->audioTransferDeleted();
  }

  bool AudioTransfer::prepare(int& channelsIn, int& channelsOut)
  {
    channelsIn = 0;
    channelsOut = m_d->channels;
    return true;
  }

  void AudioTransfer::process(float**, float** out, int n, const Auvren::CallbackTime& time)
  {
    D& d = *m_d;
    const AVSync::Snapshot clock = d.sync->snapshot();
    if (clock.playMode != AVSync::PLAY || !d.playbackEnabled.load())
    {
      writeZeros(out, d.channels, 0, n);
      d.resync = true;
      d.driftSamples = 0;
      return;
    }
    Torvik::Guard guard(d.mutex);
    // This has to precede `frontSlot`, which compares slots with `playGeneration`. It also renews
    // the allowance for a scrubbing slice.
    if (clock.generation != d.playGeneration)
    {
      d.playedSamples = 0;
      d.playGeneration = clock.generation;
      d.driftSamples = 0;
      d.resync = true;
    }
    const bool scrubbing = d.realTimeSeeking.load();
    // Tested at the start of a block, so the last one plays to its end: with 512 frames and enough
    // sound buffered, four blocks (2048 samples) are heard and the fifth is silent.
    if (scrubbing && d.playedSamples > 1837.5)
    {
      writeZeros(out, d.channels, 0, n);
      return;
    }
    int written = 0;
    int remaining = n;
    bool evaluate = true;
    while (remaining > 0)
    {
      Slot* slot = d.frontSlot();
      if (!slot)
      {
        writeZeros(out, d.channels, written, remaining);
        // Silence after the producer's last block is the normal end, not an underrun; the transfer
        // then switches itself off until `setPlaybackEnabled(true)`.
        if (!d.decoderFinished.load())
          s_bufferUnderrun.fetch_add(uint64_t(remaining), std::memory_order_relaxed);
        else if (d.playbackEnabled.load())
        {
          d.resync = true;
          d.playbackEnabled = false;
        }
        return;
      }
      if (evaluate)
      {
        // The exchange stands first so that a pending request is cleared even when `flags` alone
        // would force the resync.
        const bool resyncNow = d.resync.exchange(false) || time.flags != 0;
        const int c =
          d.correction(resyncNow, slot->time + double(slot->offset) / SampleRate, n, time.outputTime, clock);
        // More silence is due than fits here. The request is renewed so that the next block
        // measures again instead of waiting for a full window; no sound is consumed meanwhile.
        if (c > n)
        {
          d.resync = true;
          writeZeros(out, d.channels, 0, n);
          return;
        }
        if (c > 0)
        {
          const int silent = std::min(c, remaining);
          writeZeros(out, d.channels, written, silent);
          written += silent;
          remaining -= c;
          if (remaining <= 0)
            return;
          continue;
        }
        if (c < 0)
        {
          // This may consume the slot that `slot` points to, so the loop fetches the front again.
          d.dropSamples(-c);
          continue;
        }
        evaluate = false;
      }
      const int take = std::min(slot->samples() - slot->offset, remaining);
      d.playedSamples += take;
      float g = d.gain.load();
      if (scrubbing)
        g *= 0.35f;
      for (int c = 0; c < d.channels; ++c)
      {
        float* target = out[c] + written;
        // A mono block on a stereo output sounds only in channel 0.
        if (size_t(c) >= slot->planes.size())
        {
          std::memset(target, 0, size_t(take) * sizeof(float));
          continue;
        }
        const float* from = slot->planes[size_t(c)].data() + slot->offset;
        if (std::abs(g - 1.0f) < 0.00001f)
          std::memcpy(target, from, size_t(take) * sizeof(float));
        else
          for (int k = 0; k < take; ++k)
            target[k] = from[k] * g;
      }
      written += take;
      remaining -= take;
      d.bufferedSamples.fetch_sub(take);
      if (slot->offset + take >= slot->samples())
        d.consumeFront();
      else
        slot->offset += take;
    }
  }

  AudioTransfer::Slot* AudioTransfer::acquireSlot(int maxBuffered)
  {
    D& d = *m_d;
    auto tryTake = [&]() -> Slot* {
      if (d.filledSlots.load() < RingSlots && d.bufferedSamples.load() <= maxBuffered)
      {
        // The index moves on at once, so each slot taken needs a `commit` or `releaseSlot` before
        // the next call.
        Slot* slot = &d.slotAt(d.writeIndex);
        d.writeIndex = (d.writeIndex + 1) % (RingSlots * 1000);
        return slot;
      }
      return nullptr;
    };
    // This first try takes no mutex, so with room in the ring the producer never waits for a block
    // being played.
    if (Slot* slot = tryTake())
      return slot;
    {
      Torvik::Guard guard(d.mutex);
      if (d.realTimeSeeking.load())
      {
        // 0.2 s are 8820 samples; with 10000 buffered the oldest 1180 go.
        const int limit = int(d.lateTolerance * SampleRate);
        const int excess = d.bufferedSamples.load() - limit;
        if (excess > 0)
          d.dropSamples(excess);
      }
      else
      {
        const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
        const AVSync::Snapshot clock = d.sync->snapshot();
        // A playing clock without a position (before the first picture,
        // after a seek) says nothing about lateness: nothing is dropped.
        const bool known = clock.playMode != AVSync::PLAY || std::isfinite(clock.position);
        while (Slot* slot = known ? d.frontSlot() : nullptr)
        {
          const int unread = slot->samples() - slot->offset;
          const double end = slot->time + double(unread) / SampleRate;
          if ((now - wallTimeOf(clock, end)).secondsD() < d.lateTolerance)
            break;
          d.bufferedSamples.fetch_sub(unread);
          d.consumeFront();
        }
      }
    }
    return tryTake();
  }

  // Splits interleaved samples into planes. The scale maps full range to half: 16384 becomes 0.25
  // and -32768 becomes -0.5.
  void AudioTransfer::fillSlotFromInt16(Slot& slot, const SlotHeader& header, int channels, int samples,
                                        const int16_t* input)
  {
    slot.time = header.time;
    slot.generation = header.generation;
    slot.offset = 0;
    slot.planes.resize(size_t(std::max(channels, 0)));
    for (int c = 0; c < channels; ++c)
    {
      auto& plane = slot.planes[size_t(c)];
      plane.resize(size_t(samples));
      for (int k = 0; k < samples; ++k)
        plane[size_t(k)] = float(input[size_t(k) * size_t(channels) + size_t(c)]) * (1.0f / 65536.0f);
    }
  }

  void AudioTransfer::fillSlotFromPlanar(Slot& slot, const SlotHeader& header, int channels, int samples,
                                         const float* const* input)
  {
    slot.time = header.time;
    slot.generation = header.generation;
    slot.offset = 0;
    slot.planes.resize(size_t(std::max(channels, 0)));
    for (int c = 0; c < channels; ++c)
      slot.planes[size_t(c)].assign(input[c], input[c] + samples);
  }

  // Called after the slot is filled, since raising the count makes it visible to the audio thread.
  // `samples` has to equal the slot's `samples()`, because consumers subtract that number.
  void AudioTransfer::commit(int samples)
  {
    m_d->filledSlots.fetch_add(1);
    m_d->bufferedSamples.fetch_add(samples);
  }

  void AudioTransfer::releaseSlot()
  {
    // The write index belongs to the producer; the audio thread reads only
    // up to the committed count, which this slot never joined.
    constexpr int span = RingSlots * 1000;
    // Adding the span first avoids a negative index: from 0 the step back gives 199999, which is
    // slot 199.
    m_d->writeIndex = (m_d->writeIndex + span - 1) % span;
  }

  void AudioTransfer::setDecoderFinished(bool finished) { m_d->decoderFinished = finished; }
  bool AudioTransfer::decoderFinished() const { return m_d->decoderFinished.load(); }

  void AudioTransfer::setPlaybackEnabled(bool enabled)
  {
    if (m_d->playbackEnabled.load() == enabled)
      return;
    // Set before enabling, so that the first block played already finds the request.
    m_d->resync = true;
    m_d->playbackEnabled = enabled;
  }

  void AudioTransfer::setGain(float gain) { m_d->gain = gain; }
  void AudioTransfer::setRealTimeSeeking(bool on) { m_d->realTimeSeeking = on; }
  void AudioTransfer::detachDecoder() { m_d->decoder = nullptr; }
  bool AudioTransfer::isDetached() const { return m_d->decoder.load() == nullptr; }
  float AudioTransfer::bufferedSeconds() const { return float(m_d->bufferedSamples.load()) / SampleRate; }
  bool AudioTransfer::playbackEnabled() const { return m_d->playbackEnabled.load(); }
  uint64_t AudioTransfer::bufferUnderrun() { return s_bufferUnderrun.load(std::memory_order_relaxed); }
}
