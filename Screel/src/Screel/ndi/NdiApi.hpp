// Screel/ndi/NdiApi.hpp - the NDI operations the video library uses, over
// records of our own.
//
// The NDI runtime is loaded at run time (Screel/ndi/NdiRuntime.hpp); the NDI
// receiver, the source provider and the sender call it only through this
// interface, so tests run them over a fake. The records hold the fields the
// callers set and read, nothing more.
#pragma once

#include <QtCore/QByteArray>

#include <cstdint>
#include <limits>

namespace Screel
{
  namespace Ndi
  {
    struct SendInstance;
    struct FindInstance;
    struct RecvInstance;
    struct FramesyncInstance;
    using SendHandle = SendInstance*;
    using FindHandle = FindInstance*;
    using RecvHandle = RecvInstance*;
    using FramesyncHandle = FramesyncInstance*;

    /// The time code value that asks the runtime to make one up.
    constexpr int64_t TimecodeSynthesize = std::numeric_limits<int64_t>::max();

    constexpr uint32_t fourCC(char a, char b, char c, char d)
    {
      return uint32_t(uint8_t(a)) | (uint32_t(uint8_t(b)) << 8) | (uint32_t(uint8_t(c)) << 16) |
             (uint32_t(uint8_t(d)) << 24);
    }
    constexpr uint32_t FourCC_BGRA = fourCC('B', 'G', 'R', 'A');
    constexpr uint32_t FourCC_FLTp = fourCC('F', 'L', 'T', 'p');

    /// What `recvCapture` delivered.
    enum FrameType
    {
      FRAME_NONE = 0,
      FRAME_VIDEO = 1,
      FRAME_AUDIO = 2,
      FRAME_METADATA = 3,
      FRAME_ERROR = 4,
      FRAME_STATUS_CHANGE = 100,
    };

    enum FrameFormat
    {
      FRAME_FORMAT_INTERLEAVED = 0,
      FRAME_FORMAT_PROGRESSIVE = 1,
    };

    /// Receiver colour format 0: blue, green, red, then alpha or a filler byte.
    constexpr int ColorFormatBgrxBgra = 0;
    constexpr int BandwidthHighest = 100;

    struct Source
    {
      /// May be null in a found list.
      const char* name = nullptr;
      const char* address = nullptr;
    };

    struct FindCreate
    {
      bool showLocalSources = true;
      /// Null: the runtime's default groups.
      const char* groups = nullptr;
      const char* extraAddresses = nullptr;
    };

    struct RecvCreate
    {
      Source source;
      int colorFormat = ColorFormatBgrxBgra;
      int bandwidth = BandwidthHighest;
      bool allowVideoFields = true;
      const char* receiverName = nullptr;
    };

    struct SendCreate
    {
      const char* name = nullptr;
      /// Null: the runtime's default groups.
      const char* groups = nullptr;
      bool clockVideo = true;
      bool clockAudio = true;
    };

    struct VideoFrame
    {
      int xres = 0;
      int yres = 0;
      uint32_t fourCC = 0;
      int frameRateN = 30000;
      int frameRateD = 1001;
      float aspectRatio = 0.0f;
      int frameFormat = FRAME_FORMAT_PROGRESSIVE;
      int64_t timecode = TimecodeSynthesize;
      /// Rows `lineStride` bytes apart.
      uint8_t* data = nullptr;
      int lineStride = 0;
      const char* metadata = nullptr;
      int64_t timestamp = 0;
    };

    struct AudioFrame
    {
      int sampleRate = 0;
      int channels = 0;
      int samples = 0;
      int64_t timecode = TimecodeSynthesize;
      uint32_t fourCC = FourCC_FLTp;
      /// Planar float: channel i starts i * `channelStride` bytes after `data`.
      uint8_t* data = nullptr;
      int channelStride = 0;
      const char* metadata = nullptr;
      int64_t timestamp = 0;
    };
  }

  /// One operation per NDI function the library uses. Calls on different
  /// handles may come from different threads.
  class NdiApi
  {
  public:
    NdiApi() = default;
    NdiApi(const NdiApi&) = delete;
    NdiApi& operator=(const NdiApi&) = delete;
    virtual ~NdiApi();

    /// False: the runtime cannot run on this machine.
    virtual bool initialize() = 0;
    /// Called once when the runtime object goes away.
    virtual void destroy() = 0;
    /// A printable version text.
    virtual QByteArray version() = 0;

    /// Null on failure.
    virtual Ndi::SendHandle sendCreate(const Ndi::SendCreate& settings) = 0;
    virtual void sendDestroy(Ndi::SendHandle sender) = 0;
    /// The pixels stay in use until the next call on that sender; null
    /// releases the last frame.
    virtual void sendVideoAsync(Ndi::SendHandle sender, const Ndi::VideoFrame* frame) = 0;
    /// The samples are copied before returning.
    virtual void sendAudio(Ndi::SendHandle sender, const Ndi::AudioFrame& frame) = 0;
    /// Receivers connected; 0 ms does not wait.
    virtual int sendConnectionCount(Ndi::SendHandle sender, uint32_t timeoutMs) = 0;

    /// Null on failure.
    virtual Ndi::FindHandle findCreate(const Ndi::FindCreate& settings) = 0;
    virtual void findDestroy(Ndi::FindHandle finder) = 0;
    /// `count` sources, valid while the caller copies the names.
    virtual const Ndi::Source* findCurrentSources(Ndi::FindHandle finder, uint32_t& count) = 0;

    /// Null on failure.
    virtual Ndi::RecvHandle recvCreate(const Ndi::RecvCreate& settings) = 0;
    virtual void recvDestroy(Ndi::RecvHandle receiver) = 0;
    /// Waits at most `timeoutMs`; either frame may be null.
    virtual Ndi::FrameType recvCapture(Ndi::RecvHandle receiver, Ndi::VideoFrame* video, Ndi::AudioFrame* audio,
                                       uint32_t timeoutMs) = 0;
    /// Follows every delivered video frame.
    virtual void recvFreeVideo(Ndi::RecvHandle receiver, Ndi::VideoFrame& frame) = 0;
    virtual void recvFreeAudio(Ndi::RecvHandle receiver, Ndi::AudioFrame& frame) = 0;

    /// Null when not available.
    virtual Ndi::FramesyncHandle framesyncCreate(Ndi::RecvHandle receiver) = 0;
    virtual void framesyncDestroy(Ndi::FramesyncHandle framesync) = 0;
    /// Fills `frame` with its counts and planar float data, or leaves it
    /// without data.
    virtual void framesyncCaptureAudio(Ndi::FramesyncHandle framesync, Ndi::AudioFrame& frame, int sampleRate,
                                       int channels, int samples) = 0;
    /// After every capture that delivered data.
    virtual void framesyncFreeAudio(Ndi::FramesyncHandle framesync, Ndi::AudioFrame& frame) = 0;
  };
}
