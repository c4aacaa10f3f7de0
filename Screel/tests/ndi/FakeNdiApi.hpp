// A scripted NDI runtime for the receiver, source provider and sender tests.
#pragma once

#include <Screel/ndi/NdiApi.hpp>

#include <QtCore/QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ScreelTest
{
  namespace Ndi = Screel::Ndi;

  /// Sample numbers repeat after this many, so that the values stay below
  /// the output limiter's threshold however long a test captures.
  constexpr int NdiSamplePeriod = 100000;
  /// Audio sample k carries a value that names it modulo the period (never 0).
  inline float ndiSampleValue(int k) { return 0.001f + float(k % NdiSamplePeriod) * 0.000005f; }
  // The inverse of ndiSampleValue: a value of 0.001015 gives (0.001015 - 0.001) / 0.000005 = 3.
  // Rounding absorbs the float error, which stays far below half a step because the values do not
  // exceed about 0.501. Exact zero is silence and gives -1, which no real sample can produce.
  inline int ndiSampleIndex(float v) { return v == 0.0f ? -1 : int(std::lround((double(v) - 0.001) / 0.000005)); }

  // The code under test calls the overrides, possibly from its own threads, while the test scripts
  // answers and reads the records. The mutex guards the queues, the recorded settings and the
  // audio state; the counters are atomic so that a test can poll them without the lock. The plain
  // bool settings have no such protection, so set them before the thread that reads them starts.
  class FakeNdiApi : public Screel::NdiApi
  {
  public:
    /// One scripted answer of `recvCapture`.
    struct Capture
    {
      Ndi::FrameType type = Ndi::FRAME_VIDEO;
      int xres = 0;
      int yres = 0;
      int lineStride = 0;
      /// Without bytes the frame is delivered without data.
      std::vector<uint8_t> bytes;
    };

    /// A video frame the sender got: its fields and a copy of its pixels.
    struct SentVideo
    {
      // The copied struct still holds the sender's data pointer, which may be stale by the time a
      // test looks. Read the pixels from `bytes` instead.
      Ndi::VideoFrame frame;
      std::vector<uint8_t> bytes;
    };
    struct SentAudio
    {
      Ndi::AudioFrame frame;
      // All samples of channel 0, then all of channel 1 and so on, without the gaps a larger
      // channel stride would leave.
      std::vector<float> samples;
    };

    // Settings of the test.
    bool initializeResult = true;
    bool recvCreateFails = false;
    bool framesyncAvailable = true;
    bool findCreateFails = false;
    bool sendCreateFails = false;
    std::atomic<int> connections{0};

    // ---- runtime
    bool initialize() override { return initializeResult; }
    void destroy() override { ++destroyCalls; }
    QByteArray version() override { return "6.1.1 (fake)"; }

    // ---- receiving
    Ndi::RecvHandle recvCreate(const Ndi::RecvCreate& settings) override
    {
      std::lock_guard lock(mutex);
      recvSettings = settings;
      // The settings carry their names as pointers of the caller, so the text is copied here to
      // stay readable after the call. This happens before the failure check, so a refused creation
      // is recorded too.
      recvSourceName = settings.source.name ? settings.source.name : "";
      recvName = settings.receiverName ? settings.receiverName : "";
      if (recvCreateFails)
        return nullptr;
      ++liveReceivers;
      // A handle only has to be non-null and is not dereferenced here, so the address of a member
      // serves.
      return reinterpret_cast<Ndi::RecvHandle>(&recvToken);
    }
    void recvDestroy(Ndi::RecvHandle) override
    {
      std::lock_guard lock(mutex);
      --liveReceivers;
    }
    Ndi::FrameType recvCapture(Ndi::RecvHandle, Ndi::VideoFrame* video, Ndi::AudioFrame*, uint32_t timeoutMs) override
    {
      std::unique_lock lock(mutex);
      // Waiting releases the mutex, so push() can get in. A timeout returns FRAME_NONE without
      // raising capturesTaken, whereas a scripted FRAME_NONE does raise it; tests can therefore
      // wait for an exact number of scripted answers.
      if (!wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !captures.empty(); }))
        return Ndi::FRAME_NONE;
      Capture capture = std::move(captures.front());
      captures.pop_front();
      if (capture.type == Ndi::FRAME_VIDEO && video)
      {
        // The bytes must outlive this call because the frame only points at them. Adding at the
        // end of a deque does not move its elements, so pointers handed out earlier stay valid,
        // and nothing is removed from it.
        delivering.push_back(std::move(capture.bytes));
        video->xres = capture.xres;
        video->yres = capture.yres;
        video->lineStride = capture.lineStride;
        video->fourCC = Ndi::FourCC_BGRA;
        video->data = delivering.back().empty() ? nullptr : delivering.back().data();
        ++videoDelivered;
      }
      // Raised after videoDelivered, so a test that has seen this count also sees the deliveries
      // that belong to it.
      ++capturesTaken;
      return capture.type;
    }
    void recvFreeVideo(Ndi::RecvHandle, Ndi::VideoFrame&) override { ++videoFreed; }
    void recvFreeAudio(Ndi::RecvHandle, Ndi::AudioFrame&) override {}

    Ndi::FramesyncHandle framesyncCreate(Ndi::RecvHandle) override
    {
      return framesyncAvailable ? reinterpret_cast<Ndi::FramesyncHandle>(&framesyncToken) : nullptr;
    }
    void framesyncDestroy(Ndi::FramesyncHandle) override { ++framesyncDestroyed; }
    void framesyncCaptureAudio(Ndi::FramesyncHandle, Ndi::AudioFrame& frame, int sampleRate, int channels,
                               int samples) override
    {
      std::lock_guard lock(mutex);
      ++audioCaptures;
      // An empty capture leaves the caller's frame as it was and does not advance nextAudioSample.
      // The next delivered block therefore continues the numbering without a hole.
      if (emptyAudioCaptures > 0)
      {
        --emptyAudioCaptures;
        return;
      }
      // One buffer serves every capture, so the samples of a delivered frame are valid only until
      // the next capture overwrites them.
      audioPlanes.assign(size_t(channels) * size_t(samples), 0.0f);
      for (int c = 0; c < channels; ++c)
        for (int k = 0; k < samples; ++k)
          audioPlanes[size_t(c) * size_t(samples) + size_t(k)] = ndiSampleValue(nextAudioSample + k);
      // Advanced once per capture, not per channel: all channels carry the same values. After a
      // block of 480 samples, 0 to 479, the next one starts at 480.
      nextAudioSample += samples;
      frame.sampleRate = sampleRate;
      frame.channels = channels;
      frame.samples = samples;
      frame.channelStride = samples * int(sizeof(float));
      frame.data = reinterpret_cast<uint8_t*>(audioPlanes.data());
      ++audioDelivered;
    }
    void framesyncFreeAudio(Ndi::FramesyncHandle, Ndi::AudioFrame&) override { ++audioFreed; }

    // ---- finding
    Ndi::FindHandle findCreate(const Ndi::FindCreate& settings) override
    {
      std::lock_guard lock(mutex);
      // A null pointer becomes nullopt, which keeps "no groups given" apart from a given text.
      findGroups = settings.groups ? std::optional<std::string>(settings.groups) : std::nullopt;
      findShowLocal = settings.showLocalSources;
      if (findCreateFails)
        return nullptr;
      return reinterpret_cast<Ndi::FindHandle>(&findToken);
    }
    void findDestroy(Ndi::FindHandle) override { ++findDestroyed; }
    const Ndi::Source* findCurrentSources(Ndi::FindHandle, uint32_t& count) override
    {
      std::lock_guard lock(mutex);
      // The returned array points into `found` and `foundArray`, so it holds until the next call
      // here or to setFound(). An entry without a name becomes a source whose name is null.
      foundArray.clear();
      for (const auto& name : found)
        foundArray.push_back({name ? name->c_str() : nullptr, "10.0.0.1:5961"});
      count = uint32_t(foundArray.size());
      return foundArray.data();
    }

    // ---- sending
    Ndi::SendHandle sendCreate(const Ndi::SendCreate& settings) override
    {
      std::lock_guard lock(mutex);
      sendName = settings.name ? settings.name : "";
      sendGroups = settings.groups ? std::optional<std::string>(settings.groups) : std::nullopt;
      sendClockVideo = settings.clockVideo;
      sendClockAudio = settings.clockAudio;
      if (sendCreateFails)
        return nullptr;
      return reinterpret_cast<Ndi::SendHandle>(&sendToken);
    }
    void sendDestroy(Ndi::SendHandle) override { ++sendDestroyed; }
    void sendVideoAsync(Ndi::SendHandle, const Ndi::VideoFrame* frame) override
    {
      std::lock_guard lock(mutex);
      // A null frame is counted and not stored, so sentVideo holds real pictures only.
      if (!frame)
      {
        ++nullVideoSends;
        return;
      }
      SentVideo sent;
      sent.frame = *frame;
      sent.bytes.assign(frame->data, frame->data + size_t(frame->lineStride) * size_t(frame->yres));
      sentVideo.push_back(std::move(sent));
      sentCondition.notify_all();
    }
    void sendAudio(Ndi::SendHandle, const Ndi::AudioFrame& frame) override
    {
      std::lock_guard lock(mutex);
      SentAudio sent;
      sent.frame = frame;
      for (int c = 0; c < frame.channels; ++c)
      {
        // The channel stride is in bytes, so the step is made on the byte pointer before the cast
        // to float.
        auto* plane = reinterpret_cast<const float*>(frame.data + size_t(c) * size_t(frame.channelStride));
        sent.samples.insert(sent.samples.end(), plane, plane + frame.samples);
      }
      sentAudio.push_back(std::move(sent));
    }
    int sendConnectionCount(Ndi::SendHandle, uint32_t) override
    {
      ++connectionChecks;
      return connections.load();
    }

    // ---- scripting and inspection
    void push(Capture capture)
    {
      {
        // The inner scope gives up the lock before the notification, so the woken capture does not
        // run straight into a held mutex.
        std::lock_guard lock(mutex);
        captures.push_back(std::move(capture));
      }
      wake.notify_all();
    }
    /// A valid picture w x h whose bytes name the frame number n.
    static Capture picture(int w, int h, int n)
    {
      Capture capture;
      capture.xres = w;
      capture.yres = h;
      capture.lineStride = w * 4;
      // A 4 x 2 picture gets 32 equal bytes. The number wraps at 256, and a width or height of 0
      // leaves no bytes, so such a picture is delivered with null data.
      capture.bytes.assign(size_t(w) * size_t(h) * 4, uint8_t(n));
      return capture;
    }
    // True once the last answer was taken, which says nothing about whether the receiver has
    // finished with it.
    bool capturesDrained()
    {
      std::lock_guard lock(mutex);
      return captures.empty();
    }
    size_t sentVideoCount()
    {
      std::lock_guard lock(mutex);
      return sentVideo.size();
    }
    size_t sentAudioCount()
    {
      std::lock_guard lock(mutex);
      return sentAudio.size();
    }
    void setFound(std::vector<std::optional<std::string>> names)
    {
      std::lock_guard lock(mutex);
      found = std::move(names);
    }
    void setEmptyAudioCaptures(int count)
    {
      std::lock_guard lock(mutex);
      emptyAudioCaptures = count;
    }

    // Public so that a test can hold it while it reads sentVideo or sentAudio. It is not
    // recursive: calling sentVideoCount() or another locking method while holding it would
    // deadlock.
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable sentCondition;
    std::deque<Capture> captures;
    std::deque<std::vector<uint8_t>> delivering;
    Ndi::RecvCreate recvSettings;
    std::string recvSourceName;
    std::string recvName;
    std::atomic<int> liveReceivers{0};
    std::atomic<int> destroyCalls{0};
    std::atomic<int> capturesTaken{0};
    std::atomic<int> videoDelivered{0};
    std::atomic<int> videoFreed{0};
    std::atomic<int> framesyncDestroyed{0};
    std::atomic<int> audioCaptures{0};
    std::atomic<int> audioDelivered{0};
    std::atomic<int> audioFreed{0};
    int emptyAudioCaptures = 0;
    int nextAudioSample = 0;
    std::vector<float> audioPlanes;
    std::vector<std::optional<std::string>> found;
    std::vector<Ndi::Source> foundArray;
    std::optional<std::string> findGroups;
    bool findShowLocal = false;
    std::atomic<int> findDestroyed{0};
    std::string sendName;
    std::optional<std::string> sendGroups;
    // Both clock flags start as true, so the false that a test expects can only have come from
    // sendCreate().
    bool sendClockVideo = true;
    bool sendClockAudio = true;
    std::vector<SentVideo> sentVideo;
    std::vector<SentAudio> sentAudio;
    std::atomic<int> nullVideoSends{0};
    std::atomic<int> sendDestroyed{0};
    std::atomic<int> connectionChecks{0};

  private:
    int recvToken = 0;
    int framesyncToken = 0;
    int findToken = 0;
    int sendToken = 0;
  };
}
