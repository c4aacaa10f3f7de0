// Screel/ffmpeg/FfmpegDecoderPrivate.hpp - the FFmpeg decoder's private
// state, shared by its sources: opening and closing (FfmpegDecoderOpen.cpp),
// filters and decoding (FfmpegDecoderDecode.cpp), seeking and frame
// selection (FfmpegDecoderSeek.cpp) and the public operations with the
// decoding thread (FfmpegDecoder.cpp).
#pragma once

#include <Screel/ffmpeg/FfmpegDecoder.hpp>

#include <Screel/audio/AudioTransfer.hpp>

#include <Screel/capture/VideoCaptureMonitor.hpp>
#include <Screel/capture/VideoInputFormat.hpp>

#include <Screel/ffmpeg/CaptureFormatScan.hpp>
#include <Screel/ffmpeg/CudaShimPrivate.hpp>
#include <Screel/ffmpeg/FfmpegFramesPrivate.hpp>
#include <Screel/ffmpeg/FfmpegInit.hpp>
#include <Screel/ffmpeg/FfmpegLogPrivate.hpp>

#include <Auvren/DSPNetwork.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QFileInfo>
#include <QtCore/QThread>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

// FFmpeg's headers are plain C and do not declare C linkage themselves; without this block the
// linker would look for C++-mangled names.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}


namespace Screel
{
  namespace detail
  {
    extern std::atomic<uint64_t> s_frameHoldersCreated;
  }

  // Stands for "no time set". Every ordered comparison with NaN is false and it is not equal to
  // itself, so it has to be tested with std::isnan.
  inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  // Uses the steady clock, which does not jump when the system time is adjusted. Its starting
  // point is arbitrary, so only differences between two readings have a meaning.
  inline int64_t monotonicNs()
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
  }

  inline void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  // The graph owns the three filter contexts, so they must not be freed separately and are invalid
  // once the graph is gone. A null graph means that none is built.
  struct FilterGraph
  {
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    AVFilterContext* format = nullptr;
    AVFilterGraph* graph = nullptr;
  };

  // Holds the state of one decoder. The picture queue is guarded by framesMutex, the pending seek
  // by seekMutex and the audio output by transferMutex, while values polled from other threads are
  // atomics. Where two locks are needed, framesMutex is taken before seekMutex; the opposite order
  // could deadlock.
  class FfmpegDecoder::D
  {
  public:
    explicit D(FfmpegDecoder* owner) : owner(owner) {}
    // Frees nothing and only reports a forgotten audio output, so close() has to run before the
    // object is destroyed.
    ~D()
    {
      if (transfer())
        Torvik::Trace::error("FfmpegDecoder::D::~D # Audio transfer is still active!");
    }

    bool open();
    void close();
    bool claimDevice(const QString& device, double limitSeconds);
    /// False, with the graph slot empty and the reason (the step that failed
    /// and FFmpeg's text for it) logged and in `failure` when given.
    bool initFilters(FilterGraph& graph, const QString& description, bool video, QString* failure = nullptr);
    void setUpAudioOutput();
    void setUpHardware(AVCodecContext* context);
    bool decodeVideoPacket(double& time);
    bool decodeAudioPacket(double& time);
    bool queuePicture(AVFrame* decoded, double time);
    bool checkDecodedFormat(int format, int width, int height);
    std::shared_ptr<VideoFrameFfmpeg> obtainFrame();
    enum class HandOff
    {
      Done,
      Stopped,
      SeekPending,
    };
    HandOff handOverAudio(AVFrame* frame, double time, bool filtered);
    bool seekPending();
    void startGeneration(int generation);
    bool startGenerationUnlessSeeking();
    bool seek(const SeekRequest& request, int generation);
    bool seekToBeginning();
    std::shared_ptr<VideoFrame> playFrame(Torvik::TimeStamp ts, ErrorFlags& errors, PlayFlags flags);
    std::shared_ptr<VideoFrame> newestOfGeneration(int generation);
    std::shared_ptr<VideoFrame> oldestOfGeneration(int generation);
    // Returns its own shared reference, so the transfer stays alive for the caller even if close()
    // takes it out of the member a moment later.
    std::shared_ptr<AudioTransfer> transfer() const
    {
      std::lock_guard lock(transferMutex);
      return audioTransfer;
    }
    // Both arguments are substituted in one call, so a "%1" inside the source name is not
    // replaced. For "seek" and a.mp4 the result is "FfmpegDecoder::D::seek # a.mp4:".
    QString prefix(const char* name) const
    {
      return QStringLiteral("FfmpegDecoder::D::%1 # %2:").arg(QLatin1String(name), options.source);
    }

    // Not owned: the decoder holds this object through a unique_ptr and therefore outlives it.
    FfmpegDecoder* owner;
    // The playback clock, also handed to the audio transfer, so sound and pictures are timed by
    // the same object.
    std::shared_ptr<AVSync> sync = std::make_shared<AVSync>();
    // When set, playFrame() does not pull a clock that ran ahead back to the pictures but seeks
    // the decoder to follow it.
    bool externalSync = false;
    // Clearing this stops work from any thread: claimDevice() leaves its loop and FFmpeg's
    // blocking calls are interrupted.
    std::atomic<bool> running{true};
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // Carries a custom deleter that closes the input and returns the device claim, so it must not
    // be closed by hand.
    std::shared_ptr<AVFormatContext> formatContext;
    AVCodecContext* videoCodecContext = nullptr;
    const AVCodec* videoCodec = nullptr;
    AVCodecContext* audioCodecContext = nullptr;
    const AVCodec* audioCodec = nullptr;
    // Negative when there is no such stream; after a failed search it holds FFmpeg's error code,
    // so test for below zero and not for -1.
    int videoStream = -1;
    int audioStream = -1;
    /// Read by `bufferState` on callers' threads.
    std::atomic<int> audioBufferSamples{0};
    bool codecHasDelay = false;
    bool byteSeek = false;
    bool seekable = false;
    std::atomic<bool> hasDuration{false};
    std::atomic<double> duration{0.0};
    double firstTimestamp = kNaN;
    /// The video decoder refused the current packet: it is decoded again
    /// before the next read.
    bool resendVideoPacket = false;
    /// Seconds between two pictures of the video stream; NaN when unknown.
    double frameInterval = kNaN;
    std::atomic<int> videoWidth{-1};
    std::atomic<int> videoHeight{-1};
    // Where audio timestamps restart after a seek. open() sets it only for formats with certain
    // seek restrictions; otherwise AV_NOPTS_VALUE means unknown.
    int64_t audioStartPts = AV_NOPTS_VALUE;
    AVRational audioStartPtsTimeBase{0, 0};
    int64_t audioNextPts = AV_NOPTS_VALUE;
    AVRational audioNextPtsTimeBase{0, 0};
    AVBufferRef* hwDevice = nullptr;
    void* cudaContextInUse = nullptr;
    // Asks playFrame() to jump to the newest picture. The request stays set until a call that is
    // not a peek finds one.
    std::atomic<bool> catchUpRequested{false};
    std::atomic<bool> realTimeSeeking{false};
    // Guarded by seekMutex; the type SEEK_NONE means that no request is waiting.
    SeekRequest pendingSeek;
    double videoSkipUntil = kNaN;
    double audioSkipUntil = kNaN;
    int seekGeneration = 0;
    Torvik::Mutex seekMutex{false};
    // open() writes back into this, for example the demuxer, the chosen format options and the
    // channel layout, so a reopening starts from the adjusted values.
    Options options;
    /// The queue's limit, raised while audio runs short; read by `bufferState`.
    std::atomic<int> videoBufferFrames{10};
    std::atomic<bool> looping{false};
    QList<int> supportedPixelFormats;
    FilterGraph videoFilter;
    FilterGraph audioFilter;
    double loopOffset = 0.0;
    std::atomic<float> audioGain{1.0f};
    // Mutable so that the const accessor transfer() can lock it.
    mutable std::mutex transferMutex;
    std::shared_ptr<AudioTransfer> audioTransfer;
    QByteArray transferId;
    Torvik::Mutex framesMutex{false};
    Torvik::Condition framesCondition;
    // Guarded by framesMutex, oldest picture first. playFrame() stops at the first picture that is
    // not earlier than the wanted time, so it relies on this order.
    std::vector<std::shared_ptr<VideoFrame>> frames;
    std::shared_ptr<DeallocatedFrames> framePool = std::make_shared<DeallocatedFrames>();
    std::atomic<bool> datapathDevice{false};
    int frameCounter = 0;
    std::atomic<bool> audioStarted{false};
    bool formatKnown = false;
    std::atomic<bool> formatChangedReported{false};
    int decodedFormat = -1;
    int decodedWidth = 0;
    int decodedHeight = 0;
    // Start of the waiting period in playFrame(): for up to 2 s from here pictures are held while
    // audio has not begun.
    std::atomic<int64_t> decodingStartNs{monotonicNs()};
    // True only from a successful claimDevice() until open() fails or hands the claim to the
    // deleter of the format context.
    bool deviceClaimed = false;
    QString deviceClaim;
    /// Read by callers' threads: whether a decoder of each kind is open, and
    /// the video decoder's colour space and range.
    std::atomic<bool> hasVideoDecoder{false};
    std::atomic<bool> hasAudioDecoder{false};
    std::atomic<int> colorspace{AVCOL_SPC_UNSPECIFIED};
    std::atomic<int> colorRange{AVCOL_RANGE_UNSPECIFIED};
    std::atomic<int> audioSampleRate{0};
  };

  // ---------------------------------------------------------------- opening

}
