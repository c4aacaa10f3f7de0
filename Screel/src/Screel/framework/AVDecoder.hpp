// Screel/framework/AVDecoder.hpp - the abstract base of every media decoder.
//
// A decoder is a thread of its own that opens one source, decodes it in the
// background and hands frames to a player that asks for them by wall time.
// The base owns what all back ends share: the observable state, the choice
// of back end by source string, the list of live decoders that `shutdown`
// closes together, the playback-rate control of the decoder's clock and the
// hand-over from a previous decoder.
#pragma once

#include <Screel/framework/AVSync.hpp>

#include <Attrix/State.hpp>

#include <Geomi/Matrix4T.hpp>
#include <Geomi/SizeT.hpp>

#include <Torvik/base/FlagsT.hpp>
#include <Torvik/thread/Thread.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <functional>
#include <memory>

namespace Screel
{
  class VideoFrame;

  class AVDecoder : public Torvik::Thread
  {
  public:
    /// Single bits, so that listeners can wait for a mask of them.
    enum State
    {
      STATE_LOADING = 2,
      STATE_HEADER_READY = 4,
      STATE_READY = 8,
      STATE_ERROR = 16,
      STATE_FINISHED = 32,
    };

    enum SeekType
    {
      SEEK_NONE = 0,
      SEEK_BY_SECONDS = 1,
      /// A fraction 0..1 of the duration.
      SEEK_RELATIVE = 2,
      SEEK_BY_BYTES = 3,
    };

    enum SeekFlags
    {
      /// Land exactly on the target: what lies before it is dropped.
      SEEK_FLAG_ACCURATE = 1,
      /// Land on a key frame at or after the target.
      SEEK_FLAG_FORWARD = 2,
    };

    enum ErrorFlagsEnum : unsigned
    {
      ERROR_UNDERRUN = 1,
      ERROR_FORMAT_CHANGED = 2,
    };
    using ErrorFlags = Torvik::FlagsT<ErrorFlagsEnum, unsigned>;

    enum PlayFlag : unsigned
    {
      PLAY_FLAG_NEWEST = 1,
      PLAY_FLAG_PEEK = 2,
    };
    using PlayFlags = Torvik::FlagsT<PlayFlag, unsigned>;

    struct SeekRequest
    {
      double value = 0.0;
      int type = SEEK_NONE;
      int flags = 0;
    };

    /// Preferences for choosing a capture format.
    struct VideoStreamHints
    {
      double minFps = 29.0;
      double maxFps = 121.0;
      int minWidth = 1900;
      int minHeight = 0;
      int maxWidth = 3840;
      int maxHeight = 2160;
      bool preferUncompressed = true;

      /// The doubles compare fuzzily (|a - b| * 10^12 <= min(|a|, |b|)), the rest exactly.
      bool operator==(const VideoStreamHints& other) const;
    };

    /// Creation options, copied into the decoder by `load`.
    struct Options
    {
      QString source;
      /// Input format name; empty probes.
      QString demuxer;
      QByteArray audioChannelLayout = "downmix";
      SeekRequest initialSeek;
      bool looping = false;
      bool audioEnabled = true;
      bool videoEnabled = true;
      AVSync::PlayMode playMode = AVSync::PAUSE;
      QMap<QString, QString> demuxerOptions;
      QMap<QString, QString> videoCodecOptions;
      QMap<QString, QString> audioCodecOptions;
      int videoStreamIndex = -1;
      int audioStreamIndex = -1;
      QString videoFilters;
      QString audioFilters;
      double audioBufferSeconds = 2.0;
      int videoBufferFrames = 10;
      /// 0 any; otherwise one VideoFrame format family.
      int pixelFormat = 0;
      /// Below 1: automatic.
      int videoDecodingThreads = 2;
      /// Back-end name; empty chooses by source.
      QString decoder;
      VideoStreamHints hints;
      /// A clock shared with other decoders; empty makes an own one.
      std::shared_ptr<AVSync> sync;
      void* cudaContext = nullptr;
      bool hardwareDecoding = false;
    };

    using Factory = std::function<std::shared_ptr<AVDecoder>()>;

    ~AVDecoder() override;

    /// Asks the decoder to stop; returns at once.
    virtual void close() = 0;
    virtual AVSync::PlayMode playMode() = 0;
    virtual void setPlayMode(AVSync::PlayMode mode) = 0;
    /// The generation that frames and audio carry once the seek is done.
    virtual int seek(const SeekRequest& request) = 0;
    virtual bool realTimeSeeking() const;
    virtual bool setRealTimeSeeking(bool on);
    virtual Geomi::SizeT<int> videoSize() = 0;
    virtual bool isLooping() const;
    virtual bool setLooping(bool on);
    /// Seconds; NaN without a duration.
    virtual double duration() const;
    /// The frame to show at wall time `ts`, or empty.
    virtual std::shared_ptr<VideoFrame> playFrame(Torvik::TimeStamp ts, ErrorFlags& errors, PlayFlags flags) = 0;
    /// The frame `offset` frames after `ref`, or empty.
    virtual std::shared_ptr<VideoFrame> peekFrame(std::shared_ptr<VideoFrame> ref, int offset) = 0;
    virtual bool isEof() const = 0;
    /// The colour matrix the renderer applies to the planes.
    virtual Geomi::Matrix4T<float> yuvMatrix() const = 0;
    virtual QByteArray audioPannerSourceId() const;
    virtual bool setAudioGain(float gain);
    virtual QString source() const = 0;
    /// Called by the audio transfer when the audio network destroys it.
    virtual void audioTransferDeleted();

    /// Makes and loads a decoder (its thread not started): `options.decoder`
    /// names the back end; empty picks "ndi" for an "ndi://" source.
    /// Unregistered names make an FFmpeg decoder, except "dummy". Defined
    /// beside the FFmpeg back end, which it needs.
    static std::shared_ptr<AVDecoder> create(const Options& options);
    /// A second registration under a name replaces the first. Register at
    /// start-up: the table is not locked.
    static void addDecoderBackend(const QString& name, Factory factory);
    /// Closes every live decoder and waits up to `seconds` in total for their threads.
    static void shutdown(double seconds);
    /// True for /dev/video0 and the like, and for a link to such a path.
    static bool looksLikeV4L2Device(const QString& path);

    int seek(double seconds, bool accurate);
    int seekRelative(double fraction);
    /// Clamped to [0.01, 1000]; false without a rate clock or for a rate that
    /// is not finite and positive.
    bool setPlaybackRate(double rate);
    double playbackRate() const;
    /// Keeps `previous` alive until this decoder's thread starts.
    void setPreviousDecoder(std::shared_ptr<AVDecoder> previous);

    Attrix::State<State>& state();
    const Attrix::State<State>& state() const;
    bool finished() const;
    bool hasError() const;
    bool isHeaderReady() const;

  protected:
    AVDecoder();
    virtual void load(const Options& options) = 0;
    virtual void runDecoder() = 0;
    void setPlaybackRateSync(std::shared_ptr<AVSync> sync);

  private:
    void childLoop() override;

    class D;
    std::unique_ptr<D> m_d;
  };
}
