// Torvik/media/VideoInput.hpp - the abstract source of video frames.
#pragma once

#include <Torvik/media/VideoImage.hpp>

#include <Geomi/Vector2T.hpp>

#include <cstdint>

namespace Torvik
{
  /// Formats of the audio that a video input may deliver along with its frames.
  enum AudioSampleFormat
  {
    ASF_UNKNOWN = 0,
    ASF_INT16 = 1,
    ASF_INT32 = 2,
    ASF_FLOAT32 = 3,
  };

  /// Anything that delivers video frames. The library holds no concrete
  /// input; those come from the libraries and programs that supply them.
  class VideoInput
  {
  public:
    virtual ~VideoInput();

    /// The next frame, or null when none could be captured. The frame stays
    /// valid until `doneImage`.
    virtual const VideoImage* captureImage() = 0;
    /// The caller is done with the frame of the last `captureImage`.
    virtual void doneImage() {}
    /// The point the input is centred on: (width / 2, height / 2).
    virtual Geomi::Vector2T<int> focalPoint() const;
    /// Audio that came with the frame: sets `samples` to their count; null
    /// (and 0) by default.
    virtual const void* captureAudio(int* samples);
    /// Channels, sample rate and sample format of the audio; all zero by default.
    virtual void getAudioParameters(int* channels, int* sampleRate, AudioSampleFormat* format) const;
    /// The width of the input's frames in pixels.
    virtual int width() const = 0;
    /// The height of the input's frames in pixels.
    virtual int height() const = 0;
    /// The frame rate in frames per second.
    virtual float fps() const = 0;
    /// The pixel format of the frames.
    virtual ImageFormat imageFormat() const = 0;
    /// The bytes of one frame.
    virtual unsigned int size() const = 0;

    virtual void setGamma(float) {}
    virtual void setShutter(float) {}
    virtual void setGain(float) {}
    virtual void setExposure(float) {}
    virtual void setBrightness(float) {}

    /// Starts delivering frames; false when the input cannot.
    virtual bool start() = 0;
    /// Stops delivering frames.
    virtual bool stop() = 0;
    /// Releases the device behind the input.
    virtual bool close() = 0;
    /// An identifier of the device; 0 when it has none.
    virtual uint64_t uid() { return 0; }
  };
}
