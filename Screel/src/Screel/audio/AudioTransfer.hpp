// Screel/audio/AudioTransfer.hpp - decoded sound carried from a decoder thread
// into the audio network.
//
// An audio module without inputs: each cycle it writes its channels from a
// ring of 200 decoded blocks (planar float at 44100 Hz), keeping the sound in
// step with the decoder's clock by inserting silence or dropping samples, and
// plays short slices per seek in scrubbing mode.
//
// Threads: one producer (the decoder's thread) fills free slots between
// `acquireSlot` and `commit`; the audio thread consumes under the ring's
// mutex for a whole block, which the producer takes only to drop late or
// excess audio. `process` allocates nothing.
#pragma once

#include <Auvren/Module.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace Screel
{
  class AVDecoder;
  class AVSync;

  /// Storage aligned to 32 bytes, for the sample planes.
  template <typename T>
  struct AlignedAllocator
  {
    using value_type = T;
    AlignedAllocator() = default;
    template <typename U>
    AlignedAllocator(const AlignedAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n)
    {
      void* p = ::operator new(n * sizeof(T), std::align_val_t(32));
      return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p, std::align_val_t(32)); }
    template <typename U>
    bool operator==(const AlignedAllocator<U>&) const noexcept
    {
      return true;
    }
  };

  class AudioTransfer : public Auvren::Module
  {
  public:
    static constexpr int SampleRate = 44100;
    static constexpr int RingSlots = 200;

    /// One decoded block.
    struct Slot
    {
      /// Media time in seconds of the first sample.
      double time = 0.0;
      /// Clock generation when the block was decoded.
      int generation = 0;
      /// Samples already consumed.
      int offset = 0;
      std::vector<std::vector<float, AlignedAllocator<float>>> planes;

      [[nodiscard]] int samples() const { return planes.empty() ? 0 : int(planes[0].size()); }
    };

    /// The time and generation a producer stamps on a slot.
    struct SlotHeader
    {
      double time = 0.0;
      int generation = 0;
    };

    AudioTransfer(AVDecoder* decoder, int channels, std::shared_ptr<AVSync> sync);
    ~AudioTransfer() override;

    bool prepare(int& channelsIn, int& channelsOut) override;
    void process(float** in, float** out, int frames, const Auvren::CallbackTime& time) override;

    /// A free slot when fewer than 200 are filled and at most `maxBuffered`
    /// samples are buffered, after dropping late (or in scrubbing mode,
    /// excess) audio once; null otherwise.
    Slot* acquireSlot(int maxBuffered);
    /// Sample k of channel c is input[k * channels + c] / 65536.
    static void fillSlotFromInt16(Slot& slot, const SlotHeader& header, int channels, int samples,
                                  const int16_t* input);
    static void fillSlotFromPlanar(Slot& slot, const SlotHeader& header, int channels, int samples,
                                   const float* const* input);
    /// Hands the filled slot to the audio thread.
    void commit(int samples);
    /// Gives back the slot of the last `acquireSlot` without committing it
    /// (nothing was delivered to fill it), so the next acquire hands out the
    /// same slot and the audio thread never reads it. Producer only.
    void releaseSlot();

    void setDecoderFinished(bool finished);
    /// The producer said it delivers no more audio.
    [[nodiscard]] bool decoderFinished() const;
    void setPlaybackEnabled(bool enabled);
    void setGain(float gain);
    void setRealTimeSeeking(bool on);
    void detachDecoder();
    [[nodiscard]] bool isDetached() const;
    [[nodiscard]] float bufferedSeconds() const;
    [[nodiscard]] bool playbackEnabled() const;

    /// Samples played as silence for lack of decoded audio, process-wide.
    static uint64_t bufferUnderrun();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
