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

  namespace
  {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    std::atomic<int> s_transferCounter{0};

    struct OpenDevices
    {
      Torvik::Mutex mutex{false};
      std::set<QString> devices;
    };

    OpenDevices& openDevices()
    {
      static OpenDevices registry;
      return registry;
    }

    bool forceSoftwareDecode()
    {
      static const bool forced = [] {
        bool ok = false;
        const int value = qEnvironmentVariableIntValue("SCREEL_FORCE_SOFTWARE_DECODE", &ok);
        return ok && value != 0;
      }();
      return forced;
    }

    int interruptCallback(void* opaque) { return static_cast<std::atomic<bool>*>(opaque)->load() ? 0 : 1; }

    enum AVPixelFormat selectHwFormat(AVCodecContext*, const enum AVPixelFormat* formats)
    {
      for (const enum AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == AV_PIX_FMT_CUDA)
          return *p;
      return formats[0];
    }

    bool isCaptureDemuxer(const QString& demuxer)
    {
      return demuxer == QLatin1String("dshow") || demuxer == QLatin1String("v4l2") ||
             demuxer == QLatin1String("video4linux2") || demuxer == QLatin1String("avfoundation");
    }

    int64_t monotonicNs()
    {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
    }

    void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  }

  struct FilterGraph
  {
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    AVFilterContext* format = nullptr;
    AVFilterGraph* graph = nullptr;
  };

  class FfmpegDecoder::D
  {
  public:
    explicit D(FfmpegDecoder* owner) : owner(owner) {}
    ~D()
    {
      if (transfer())
        Torvik::Trace::error("FfmpegDecoder::D::~D # Audio transfer is still active!");
    }

    bool open();
    void close();
    bool claimDevice(const QString& device, double limitSeconds);
    bool initFilters(FilterGraph& graph, const QString& description, bool video);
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
    std::shared_ptr<AudioTransfer> transfer() const
    {
      std::lock_guard lock(transferMutex);
      return audioTransfer;
    }
    QString prefix(const char* name) const
    {
      return QStringLiteral("FfmpegDecoder::D::%1 # %2:").arg(QLatin1String(name), options.source);
    }

    FfmpegDecoder* owner;
    std::shared_ptr<AVSync> sync = std::make_shared<AVSync>();
    bool externalSync = false;
    std::atomic<bool> running{true};
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::shared_ptr<AVFormatContext> formatContext;
    AVCodecContext* videoCodecContext = nullptr;
    const AVCodec* videoCodec = nullptr;
    AVCodecContext* audioCodecContext = nullptr;
    const AVCodec* audioCodec = nullptr;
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
    int64_t audioStartPts = AV_NOPTS_VALUE;
    AVRational audioStartPtsTimeBase{0, 0};
    int64_t audioNextPts = AV_NOPTS_VALUE;
    AVRational audioNextPtsTimeBase{0, 0};
    AVBufferRef* hwDevice = nullptr;
    void* cudaContextInUse = nullptr;
    std::atomic<bool> catchUpRequested{false};
    std::atomic<bool> realTimeSeeking{false};
    SeekRequest pendingSeek;
    double videoSkipUntil = kNaN;
    double audioSkipUntil = kNaN;
    int seekGeneration = 0;
    Torvik::Mutex seekMutex{false};
    Options options;
    /// The queue's limit, raised while audio runs short; read by `bufferState`.
    std::atomic<int> videoBufferFrames{10};
    std::atomic<bool> looping{false};
    QList<int> supportedPixelFormats;
    FilterGraph videoFilter;
    FilterGraph audioFilter;
    double loopOffset = 0.0;
    std::atomic<float> audioGain{1.0f};
    mutable std::mutex transferMutex;
    std::shared_ptr<AudioTransfer> audioTransfer;
    QByteArray transferId;
    Torvik::Mutex framesMutex{false};
    Torvik::Condition framesCondition;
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
    std::atomic<int64_t> decodingStartNs{monotonicNs()};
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

  bool FfmpegDecoder::D::claimDevice(const QString& device, double limitSeconds)
  {
    if (!running)
      return false;
    const auto start = std::chrono::steady_clock::now();
    OpenDevices& registry = openDevices();
    for (;;)
    {
      {
        Torvik::Guard guard(registry.mutex);
        if (registry.devices.insert(device).second)
        {
          deviceClaimed = true;
          deviceClaim = device;
          return true;
        }
      }
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limitSeconds)
        return false;
      sleepMs(10);
      if (!running)
        return false;
    }
  }

  bool FfmpegDecoder::D::open()
  {
    const QByteArray p = (QStringLiteral("FfmpegDecoder::D::open # ") + options.source + ':').toUtf8();
    const char* P = p.constData();
    videoSkipUntil = kNaN;
    audioSkipUntil = kNaN;
    audioStarted = false;
    datapathDevice = false;
    resendVideoPacket = false;

    options.demuxer = FfmpegDecoder::demuxerFor(options.source, options.demuxer);
    if (options.demuxer == QLatin1String("dshow") &&
        !options.demuxerOptions.contains(QStringLiteral("audio_buffer_size")))
      options.demuxerOptions.insert(QStringLiteral("audio_buffer_size"), QStringLiteral("50"));
    const AVInputFormat* inputFormat = nullptr;
    if (!options.demuxer.isEmpty())
    {
      inputFormat = av_find_input_format(options.demuxer.toUtf8().constData());
      if (!inputFormat)
        Torvik::Trace::warning("%s Failed to find input format '%s'", P, options.demuxer.toUtf8().constData());
    }
    QString url = options.source;
    const QFileInfo file(url);
    if (file.exists())
      url = file.absoluteFilePath();
    const QByteArray urlBytes = url.toUtf8();

    const bool capture = isCaptureDemuxer(options.demuxer);
    if (capture)
      (void)claimDevice(options.source, 10.0);
    const QMap<QString, QString> negotiable = options.demuxerOptions;
    if (capture)
      datapathDevice = FfmpegDecoder::isDatapathVisionSource(options.source);
    if (capture && !datapathDevice && !options.demuxerOptions.contains(QStringLiteral("list_options")))
    {
      const std::vector<VideoInputFormat> formats =
        scanInputFormats(options.source, inputFormat, options.demuxerOptions);
      if (const VideoInputFormat* chosen = chooseFormat(formats, options))
        applyFormatOptions(*chosen, options);
    }
    const bool forced = options.demuxerOptions != negotiable;

    auto releaseClaim = [this] {
      if (!deviceClaimed)
        return;
      OpenDevices& registry = openDevices();
      Torvik::Guard guard(registry.mutex);
      registry.devices.erase(deviceClaim);
      deviceClaimed = false;
    };

    AVDictionary* dictionary = nullptr;
    detail::dictionaryFromOptions(options.demuxerOptions, &dictionary, P);
    auto newContext = [this] {
      AVFormatContext* context = avformat_alloc_context();
      if (context)
      {
        context->interrupt_callback.callback = interruptCallback;
        context->interrupt_callback.opaque = &running;
      }
      return context;
    };
    AVFormatContext* context = newContext();
    int result =
      context ? avformat_open_input(&context, urlBytes.constData(), inputFormat, &dictionary) : AVERROR(ENOMEM);
    if (result < 0)
    {
      if (running && forced)
      {
        Torvik::Trace::warning(
          "%s Failed to open with forced format options (error %d); retrying with device auto-negotiation", P, result);
        av_dict_free(&dictionary);
        detail::dictionaryFromOptions(negotiable, &dictionary, P);
        context = newContext();
        result =
          context ? avformat_open_input(&context, urlBytes.constData(), inputFormat, &dictionary) : AVERROR(ENOMEM);
      }
      if (result < 0)
      {
        if (running)
          detail::logAvError(QString::fromUtf8(p) + QStringLiteral(" Failed to open the source file"), result);
        av_dict_free(&dictionary);
        releaseClaim();
        return false;
      }
    }
    const bool claimHeld = deviceClaimed;
    const QString claim = deviceClaim;
    formatContext = std::shared_ptr<AVFormatContext>(context, [claimHeld, claim](AVFormatContext* c) {
      avformat_close_input(&c);
      if (!claimHeld)
        return;
      OpenDevices& registry = openDevices();
      Torvik::Guard guard(registry.mutex);
      registry.devices.erase(claim);
    });
    deviceClaimed = false;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)))
      Torvik::Trace::warning("%s Unrecognized demuxer option %s = %s", P, entry->key, entry->value);
    av_dict_free(&dictionary);

    result = avformat_find_stream_info(context, nullptr);
    if (result < 0)
      detail::logAvError(QString::fromUtf8(p) + QStringLiteral(" Failed to find stream info"), result);

    auto makeContext = [this](AVStream* stream, const AVCodec* codec, int threads) {
      AVCodecContext* c = avcodec_alloc_context3(nullptr);
      if (!c)
        return c;
      avcodec_parameters_to_context(c, stream->codecpar);
      c->pkt_timebase = stream->time_base;
      c->codec_id = codec->id;
      c->opaque = this;
      c->thread_count = threads;
      return c;
    };
    if (options.videoEnabled)
    {
      videoStream = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, options.videoStreamIndex, -1, &videoCodec, 0);
      if (videoStream == AVERROR_STREAM_NOT_FOUND)
        Torvik::Trace::warning("%s Video stream not found", P);
      else if (videoStream == AVERROR_DECODER_NOT_FOUND)
        Torvik::Trace::error("%s No decoder found for any video stream", P);
      else if (videoStream < 0)
        Torvik::Trace::error("%s Error #%d when trying to find video stream", P, videoStream);
      else
        videoCodecContext = makeContext(context->streams[videoStream], videoCodec,
                                        options.videoDecodingThreads < 1 ? 0 : options.videoDecodingThreads);
      if (videoStream < 0)
        videoCodec = nullptr;
    }
    if (options.audioEnabled)
    {
      audioStream =
        av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, options.audioStreamIndex, videoStream, &audioCodec, 0);
      if (audioStream == AVERROR_STREAM_NOT_FOUND)
        Torvik::Trace::debug("%s Audio stream not found", P);
      else if (audioStream == AVERROR_DECODER_NOT_FOUND)
        Torvik::Trace::error("%s No decoder found for any audio stream", P);
      else if (audioStream < 0)
        Torvik::Trace::error("%s Error #%d when trying to find audio stream", P, audioStream);
      else
        audioCodecContext = makeContext(context->streams[audioStream], audioCodec, 1);
      if (audioStream < 0)
        audioCodec = nullptr;
    }
    if (!videoCodecContext && !audioCodecContext)
    {
      Torvik::Trace::error("%s Didn't open any media streams", P);
      formatContext.reset();
      return false;
    }
    auto openCodec = [&](AVCodecContext*& c, const AVCodec*& codec, const QMap<QString, QString>& codecOptions,
                         const char* failure, const char* unrecognized, bool video) {
      if (!c)
        return;
      AVDictionary* codecDictionary = nullptr;
      detail::dictionaryFromOptions(codecOptions, &codecDictionary, P);
      if (video)
        setUpHardware(c);
      const int r = avcodec_open2(c, codec, &codecDictionary);
      if (r < 0)
      {
        // The context is freed, not only forgotten: a failed open would
        // otherwise leak it with everything it allocated.
        avcodec_free_context(&c);
        codec = nullptr;
        detail::logAvError(QString::fromUtf8(p) + ' ' + QLatin1String(failure), r);
      }
      else
      {
        const AVDictionaryEntry* e = nullptr;
        while ((e = av_dict_get(codecDictionary, "", e, AV_DICT_IGNORE_SUFFIX)))
          Torvik::Trace::warning("%s %s %s = %s", P, unrecognized, e->key, e->value);
      }
      av_dict_free(&codecDictionary);
    };
    openCodec(videoCodecContext, videoCodec, options.videoCodecOptions, "Failed to open video codec",
              "Unrecognized video codec option", true);
    openCodec(audioCodecContext, audioCodec, options.audioCodecOptions, "Failed to open audio codec",
              "Unrecognized audio codec option", false);
    if (!videoCodecContext && !audioCodecContext)
    {
      Torvik::Trace::error("%s Failed to open any media stream codecs", P);
      formatContext.reset();
      return false;
    }
    if (videoCodecContext)
    {
      const bool listed = supportedPixelFormats.contains(int(videoCodecContext->pix_fmt));
      if ((!hwDevice && !listed) || !options.videoFilters.isEmpty())
        (void)initFilters(videoFilter, options.videoFilters, true);
      colorspace = int(videoCodecContext->colorspace);
      colorRange = int(videoCodecContext->color_range);
    }
    if (audioCodecContext)
    {
      if (options.audioChannelLayout.isEmpty())
      {
        char layout[255];
        av_channel_layout_describe(&audioCodecContext->ch_layout, layout, sizeof(layout));
        options.audioChannelLayout = layout;
      }
      AVChannelLayout requested{};
      const bool parsed = av_channel_layout_from_string(&requested, options.audioChannelLayout.constData()) == 0;
      const bool direct = audioCodecContext->sample_fmt == AV_SAMPLE_FMT_FLTP && options.audioFilters.isEmpty() &&
                          audioCodecContext->sample_rate == 44100 && parsed &&
                          av_channel_layout_compare(&audioCodecContext->ch_layout, &requested) == 0;
      av_channel_layout_uninit(&requested);
      if (!direct)
        (void)initFilters(audioFilter, options.audioFilters, false);
      if (context->iformat->flags & (AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK))
      {
        audioStartPts = context->streams[audioStream]->start_time;
        audioStartPtsTimeBase = context->streams[audioStream]->time_base;
      }
      audioBufferSamples = int(audioCodecContext->sample_rate * options.audioBufferSeconds);
      audioSampleRate = audioCodecContext->sample_rate;
    }
    else
      audioBufferSamples = 0;
    codecHasDelay = (videoCodec && (videoCodec->capabilities & AV_CODEC_CAP_DELAY)) ||
                    (audioCodec && (audioCodec->capabilities & AV_CODEC_CAP_DELAY));
    byteSeek = (context->iformat->flags & (AVFMT_NO_BYTE_SEEK | AVFMT_TS_DISCONT)) == AVFMT_TS_DISCONT;
    seekable = context->pb && context->pb->seekable != 0;
    packet = av_packet_alloc();
    if (!packet)
    {
      Torvik::Trace::error("%s Failed to allocate new AVPacket", P);
      close();
      return false;
    }
    frame = av_frame_alloc();
    if (!frame)
    {
      Torvik::Trace::error("%s Failed to allocate new AVFrame", P);
      close();
      return false;
    }
    if (audioCodec)
      setUpAudioOutput();
    hasVideoDecoder = videoCodecContext != nullptr;
    hasAudioDecoder = audioCodecContext != nullptr;
    videoWidth = videoCodecContext ? videoCodecContext->width : -1;
    videoHeight = videoCodecContext ? videoCodecContext->height : -1;
    if (context->duration == AV_NOPTS_VALUE)
    {
      duration = 0.0;
      hasDuration = false;
    }
    else
    {
      duration = double(context->duration) / 1000000.0;
      hasDuration = true;
    }
    firstTimestamp = kNaN;
    frameInterval = kNaN;
    if (videoCodecContext)
    {
      const AVRational rate = context->streams[videoStream]->avg_frame_rate;
      if (rate.num > 0 && rate.den > 0)
        frameInterval = double(rate.den) / double(rate.num);
    }
    {
      Torvik::Guard guard(framesMutex);
      frames.clear();
    }
    framesCondition.wakeAll();
    return true;
  }

  void FfmpegDecoder::D::setUpHardware(AVCodecContext* context)
  {
    if (!options.hardwareDecoding || forceSoftwareDecode())
      return;
    const QByteArray source = options.source.toUtf8();
    AVBufferRef* device = nullptr;
    if (options.cudaContext)
    {
      if (AVBufferRef* injected = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_CUDA))
      {
        auto* hw = reinterpret_cast<AVHWDeviceContext*>(injected->data);
        static_cast<AVCUDADeviceContext*>(hw->hwctx)->cuda_ctx = static_cast<CUcontext>(options.cudaContext);
        if (av_hwdevice_ctx_init(injected) == 0)
        {
          cudaContextInUse = options.cudaContext;
          device = injected;
        }
        else
        {
          av_buffer_unref(&injected);
          Torvik::Trace::warning("FfmpegDecoder # %s: NVDEC init on injected CUDA context failed, falling back",
                                 source.constData());
        }
      }
    }
    bool created = device != nullptr;
    if (!created)
    {
      // Without a CUDA driver FFmpeg reports errors while it looks for one;
      // that is the expected outcome of the probe here, so its lines are
      // logged at debug level.
      std::function<bool(int, const char*)> quiet = [&source](int, const char* line) {
        Torvik::Trace::debug("Video decoder: %s: %s", source.constData(), line);
        return true;
      };
      detail::LogContext& log = detail::logContext();
      auto* previous = log.logInterceptor;
      log.logInterceptor = &quiet;
      created = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 0) == 0;
      log.logInterceptor = previous;
    }
    if (!created)
    {
      Torvik::Trace::debug("FfmpegDecoder # %s: No CUDA device, using software decode", source.constData());
      return;
    }
    hwDevice = device;
    context->hw_device_ctx = av_buffer_ref(device);
    context->get_format = selectHwFormat;
    Torvik::Trace::info("FfmpegDecoder # %s: NVDEC CUDA device ready", source.constData());
  }

  void FfmpegDecoder::D::setUpAudioOutput()
  {
    AVChannelLayout layout{};
    int channels = 0;
    if (av_channel_layout_from_string(&layout, options.audioChannelLayout.constData()) == 0)
      channels = layout.nb_channels;
    av_channel_layout_uninit(&layout);
    if (channels < 1)
      channels = audioCodecContext->ch_layout.nb_channels;
    auto created = std::make_shared<AudioTransfer>(owner, channels, sync);
    created->setGain(audioGain);
    const int counter = s_transferCounter.fetch_add(1);
    const QByteArray id = (FfmpegDecoder::transferName(options.source) + ' ' + QString::number(counter)).toUtf8();
    created->setId(id);
    {
      std::lock_guard lock(transferMutex);
      audioTransfer = created;
      transferId = id;
    }
    auto item = std::make_shared<Auvren::DSPNetwork::Item>();
    item->setModule(std::shared_ptr<Auvren::Module>(created));
    item->setTargetChannel(0);
    item->setUsePanner(false);
    Auvren::DSPNetwork::instance()->addModule(item);
  }

  void FfmpegDecoder::D::close()
  {
    duration = 0.0;
    hasDuration = false;
    videoWidth = -1;
    videoHeight = -1;
    hasVideoDecoder = false;
    hasAudioDecoder = false;
    if (videoFilter.graph)
      avfilter_graph_free(&videoFilter.graph);
    videoFilter = FilterGraph();
    if (audioFilter.graph)
      avfilter_graph_free(&audioFilter.graph);
    audioFilter = FilterGraph();
    avcodec_free_context(&audioCodecContext);
    avcodec_free_context(&videoCodecContext);
    {
      std::vector<AVFrameWrapper> pooled;
      {
        Torvik::Guard guard(framePool->mutex);
        pooled.swap(framePool->frames);
      }
    }
    {
      Torvik::Guard guard(framesMutex);
      frames.clear();
    }
    framesCondition.wakeAll();
    av_frame_free(&frame);
    av_packet_free(&packet);
    av_buffer_unref(&hwDevice);
    formatContext.reset();
    videoCodec = nullptr;
    audioCodec = nullptr;
    std::shared_ptr<AudioTransfer> detached;
    {
      std::lock_guard lock(transferMutex);
      detached.swap(audioTransfer);
    }
    if (detached)
    {
      detached->detachDecoder();
      Auvren::DSPNetwork::markDone(detached);
    }
  }

  // ---------------------------------------------------------------- filters

  bool FfmpegDecoder::D::initFilters(FilterGraph& g, const QString& description, bool video)
  {
    const QString f = QStringLiteral("FfmpegDecoder::D::initFilters # %1 %2:")
                        .arg(options.source, video ? QStringLiteral("video") : QStringLiteral("audio"));
    int result = 0;
    AVFilterInOut* outputs = nullptr;
    AVFilterInOut* inputs = nullptr;
    auto fail = [&](const char* message) {
      if (result < 0)
        detail::logAvError(f + ' ' + QLatin1String(message), result);
      else
        Torvik::Trace::error("%s %s", f.toUtf8().constData(), message);
      avfilter_inout_free(&outputs);
      avfilter_inout_free(&inputs);
      avfilter_graph_free(&g.graph);
      g = FilterGraph();
      return false;
    };
    const AVFilter* bufferFilter = avfilter_get_by_name(video ? "buffer" : "abuffer");
    if (!bufferFilter)
      return fail(video ? "Failed to find filter \"buffer\"" : "Failed to find filter \"abuffer\"");
    const AVFilter* sinkFilter = avfilter_get_by_name(video ? "buffersink" : "abuffersink");
    if (!sinkFilter)
      return fail(video ? "Failed to find filter \"buffersink\"" : "Failed to find filter \"abuffersink\"");
    const AVFilter* formatFilter = avfilter_get_by_name(video ? "format" : "aformat");
    if (!formatFilter)
      return fail(video ? "Failed to find filter \"format\"" : "Failed to find filter \"aformat\"");
    g.graph = avfilter_graph_alloc();
    if (!g.graph)
      return fail("Failed to allocate filter graph");
    g.graph->thread_type = 0;
    char args[512];
    if (video)
    {
      AVCodecContext* c = videoCodecContext;
      std::snprintf(args, sizeof(args), "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", c->width,
                    c->height, int(c->pix_fmt), c->pkt_timebase.num, c->pkt_timebase.den, c->sample_aspect_ratio.num,
                    c->sample_aspect_ratio.den);
      if ((result = avfilter_graph_create_filter(&g.source, bufferFilter, "in", args, nullptr, g.graph)) < 0)
        return fail("Failed to create video buffer source");
      if ((result = avfilter_graph_create_filter(&g.sink, sinkFilter, "out", nullptr, nullptr, g.graph)) < 0)
        return fail("Failed to create video buffer sink");
      QByteArray names;
      for (int format : supportedPixelFormats)
      {
        const char* name = av_get_pix_fmt_name(AVPixelFormat(format));
        if (!name)
        {
          Torvik::Trace::error("supportedPixFormatsStr # Failed to convert pixel format %d to string", format);
          continue;
        }
        if (!names.isEmpty())
          names += '|';
        names += name;
      }
      const QByteArray formatArgs = "pix_fmts=" + names;
      if ((result = avfilter_graph_create_filter(&g.format, formatFilter, "format", formatArgs.constData(), nullptr,
                                                 g.graph)) < 0)
        return fail("Failed to create video format filter");
    }
    else
    {
      AVCodecContext* c = audioCodecContext;
      if (c->ch_layout.nb_channels == 0)
        av_channel_layout_default(&c->ch_layout, 1);
      char layout[255];
      av_channel_layout_describe(&c->ch_layout, layout, sizeof(layout));
      std::snprintf(args, sizeof(args), "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s", 1,
                    c->sample_rate, c->sample_rate, av_get_sample_fmt_name(c->sample_fmt), layout);
      if ((result = avfilter_graph_create_filter(&g.source, bufferFilter, "in", args, nullptr, g.graph)) < 0)
        return fail("Failed to create audio buffer source");
      if ((result = avfilter_graph_create_filter(&g.sink, sinkFilter, "out", nullptr, nullptr, g.graph)) < 0)
        return fail("Failed to create audio buffer sink");
      const QByteArray formatArgs = "sample_fmts=fltp:sample_rates=44100:channel_layouts=" + options.audioChannelLayout;
      if ((result = avfilter_graph_create_filter(&g.format, formatFilter, "format", formatArgs.constData(), nullptr,
                                                 g.graph)) < 0)
        return fail("Failed to create audio format filter");
    }
    if ((result = avfilter_link(g.format, 0, g.sink, 0)) < 0)
      return fail("Failed to link format filter to buffer sink");
    if (description.isEmpty())
    {
      if ((result = avfilter_link(g.source, 0, g.format, 0)) < 0)
        return fail("Failed to link buffer source and buffer sink");
    }
    else
    {
      outputs = avfilter_inout_alloc();
      inputs = avfilter_inout_alloc();
      if (!outputs || !inputs)
        return fail("Failed to allocate AVFilterInOut");
      outputs->name = av_strdup("in");
      outputs->filter_ctx = g.source;
      outputs->pad_idx = 0;
      outputs->next = nullptr;
      inputs->name = av_strdup("out");
      inputs->filter_ctx = g.format;
      inputs->pad_idx = 0;
      inputs->next = nullptr;
      const QByteArray text = description.toUtf8();
      if ((result = avfilter_graph_parse_ptr(g.graph, text.constData(), &inputs, &outputs, nullptr)) < 0)
        return fail("Failed to parse filter description");
      avfilter_inout_free(&outputs);
      avfilter_inout_free(&inputs);
    }
    if ((result = avfilter_graph_config(g.graph, nullptr)) < 0)
      return fail("Graph failed validity test");
    return true;
  }

  // ---------------------------------------------------------------- frames

  std::shared_ptr<VideoFrameFfmpeg> FfmpegDecoder::D::obtainFrame()
  {
    framesMutex.lock();
    for (;;)
    {
      if (!running || int(frames.size()) < videoBufferFrames.load())
      {
        framesMutex.unlock();
        if (!running)
          return {};
        auto created = std::make_shared<VideoFrameFfmpeg>();
        created->pool = framePool;
        Torvik::Guard poolGuard(framePool->mutex);
        if (!framePool->frames.empty())
        {
          created->holder = std::move(framePool->frames.front());
          framePool->frames.erase(framePool->frames.begin());
        }
        return created;
      }
      if (seekPending())
      {
        framesMutex.unlock();
        return {};
      }
      const std::shared_ptr<AudioTransfer> t = transfer();
      if (t && t->bufferedSeconds() < 0.15 * options.audioBufferSeconds && videoBufferFrames.load() < 40)
      {
        ++videoBufferFrames;
        continue;
      }
      framesCondition.wait(framesMutex, 100);
    }
  }

  bool FfmpegDecoder::D::checkDecodedFormat(int format, int width, int height)
  {
    if (!formatKnown)
    {
      formatKnown = true;
      decodedFormat = format;
      decodedWidth = width;
      decodedHeight = height;
      return true;
    }
    if (format == decodedFormat && width == decodedWidth && height == decodedHeight)
      return true;
    owner->state().setState(STATE_ERROR);
    if (!formatChangedReported.exchange(true))
    {
      const char* from = av_get_pix_fmt_name(AVPixelFormat(decodedFormat));
      const char* to = av_get_pix_fmt_name(AVPixelFormat(format));
      Torvik::Trace::warning("FfmpegDecoder # %s: decoded video format changed from %dx%d/%s to %dx%d/%s; reopen "
                             "required",
                             options.source.toUtf8().constData(), decodedWidth, decodedHeight, from ? from : "?", width,
                             height, to ? to : "?");
    }
    return false;
  }

  bool FfmpegDecoder::D::queuePicture(AVFrame* decoded, double time)
  {
    std::shared_ptr<VideoFrameFfmpeg> queued = obtainFrame();
    if (!queued)
      return false;
    AVFrame* target = queued->holder.ensureFrame();
    if (!target)
      return false;
    queued->holder.unreference();
    const bool onGpu = decoded->format == AV_PIX_FMT_CUDA;
    const int format = onGpu ? AV_PIX_FMT_NV12 : decoded->format;
    if (!checkDecodedFormat(format, decoded->width, decoded->height))
      return false;
    if (av_frame_ref(target, decoded) < 0)
      return false;
    queued->holder.referenced = true;
    queued->holder.formatContext = formatContext;
    queued->index = frameCounter++;
    applyPlaneLayout(*queued, av_pix_fmt_desc_get(AVPixelFormat(format)), decoded->width, decoded->height);
    for (int i = 0; i < queued->planes && i < 4; ++i)
    {
      queued->data[i] = target->data[i];
      queued->lineSize[i] = target->linesize[i];
    }
    if (onGpu)
    {
      queued->format = VideoFrame::FORMAT_CUDA;
      queued->cudaContext = cudaContextInUse;
    }
    queued->size = {decoded->width, decoded->height};
    queued->time = loopOffset + time;
    queued->generation = sync->generation();
    {
      Torvik::Guard guard(framesMutex);
      if (!frames.empty() && frames.back()->generation == queued->generation &&
          queued->time < frames.back()->time - 0.1)
      {
        // The stream's time stamps jumped back (a joined file, a reset): a
        // new generation lets the clock restart on the new times.
        if (startGenerationUnlessSeeking())
        {
          queued->time = loopOffset + time;
          queued->generation = sync->generation();
        }
      }
      frames.push_back(queued);
    }
    framesCondition.wakeAll();
    return true;
  }

  bool FfmpegDecoder::D::decodeVideoPacket(double& time)
  {
    const QByteArray source = options.source.toUtf8();
    time = kNaN;
    av_frame_unref(frame);
    int result = avcodec_send_packet(videoCodecContext, packet);
    // A full decoder refuses the packet until a frame was taken out: it is
    // sent again on the next step instead of being lost (with frame threads
    // a lost packet breaks the pictures that refer to it).
    resendVideoPacket = result == AVERROR(EAGAIN) && packet->size > 0;
    // While draining, every empty packet after the first is refused with
    // end of file; the frames still held are received all the same.
    if (result < 0 && result != AVERROR(EAGAIN) && !(result == AVERROR_EOF && packet->size == 0))
    {
      detail::logAvError(
        QStringLiteral("FfmpegDecoder::D::decodeVideoPacket # %1: Failed to send video packet").arg(options.source),
        result);
      return false;
    }
    result = avcodec_receive_frame(videoCodecContext, frame);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
      return false;
    if (result < 0)
    {
      detail::logAvError(
        QStringLiteral("FfmpegDecoder::D::decodeVideoPacket # %1: Failed to decode a video frame").arg(options.source),
        result);
      return false;
    }
    if (frame->format == AV_PIX_FMT_CUDA && (!cudaContextInUse || videoFilter.graph))
    {
      AVFrame* downloaded = av_frame_alloc();
      if (!downloaded)
        return false;
      downloaded->format = AV_PIX_FMT_NV12;
      result = av_hwframe_transfer_data(downloaded, frame, 0);
      if (result < 0)
      {
        av_frame_free(&downloaded);
        detail::logAvError(
          QStringLiteral("FfmpegDecoder::D::decodeVideoPacket # %1: hw frame transfer failed").arg(options.source),
          result);
        return false;
      }
      av_frame_copy_props(downloaded, frame);
      av_frame_unref(frame);
      av_frame_move_ref(frame, downloaded);
      av_frame_free(&downloaded);
    }
    frame->pts = frame->best_effort_timestamp;
    const AVRational timeBase = formatContext->streams[videoStream]->time_base;
    if (frame->pts != AV_NOPTS_VALUE)
      time = double(timeBase.num) / double(timeBase.den) * double(frame->pts);
    if (videoFilter.graph)
    {
      result = av_buffersrc_add_frame(videoFilter.source, frame);
      if (result < 0)
      {
        detail::logAvError(QStringLiteral("FfmpegDecoder::D::decodeVideoPacket # %1: "
                                          "av_buffersrc_add_ref/av_buffersrc_write_frame failed")
                             .arg(options.source),
                           result);
        return true;
      }
      bool dropped = false;
      for (;;)
      {
        result = av_buffersink_get_frame(videoFilter.sink, frame);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
          return !dropped;
        if (result < 0)
        {
          detail::logAvError(
            QStringLiteral("FfmpegDecoder::D::decodeVideoPacket # %1: av_buffersink_read failed").arg(options.source),
            result);
          return true;
        }
        const AVRational sinkBase = av_buffersink_get_time_base(videoFilter.sink);
        time = double(sinkBase.num) / double(sinkBase.den) * double(frame->pts);
        if (std::isfinite(videoSkipUntil) && time < videoSkipUntil)
        {
          dropped = true;
          av_frame_unref(frame);
          continue;
        }
        videoSkipUntil = kNaN;
        const bool ok = queuePicture(frame, time);
        av_frame_unref(frame);
        if (!ok)
          return false;
      }
    }
    if (std::isfinite(videoSkipUntil) && videoSkipUntil > time)
      return false;
    videoSkipUntil = kNaN;
    return queuePicture(frame, time);
  }

  FfmpegDecoder::D::HandOff FfmpegDecoder::D::handOverAudio(AVFrame* decoded, double time, bool filtered)
  {
    const std::shared_ptr<AudioTransfer> t = transfer();
    if (!t)
      return HandOff::Done;
    const int n = decoded->nb_samples;
    const int channels = decoded->ch_layout.nb_channels;
    AudioTransfer::Slot* slot = nullptr;
    while (!(slot = t->acquireSlot(audioBufferSamples.load() - n)))
    {
      if (!running)
        return HandOff::Stopped;
      if (filtered && seekPending())
        return HandOff::SeekPending;
      bool grow = false;
      if (videoCodecContext && audioBufferSamples < 264600)
      {
        Torvik::Guard guard(framesMutex);
        grow = frames.size() <= 1;
      }
      if (grow)
      {
        audioBufferSamples += 22050;
        continue;
      }
      sleepMs(10);
      if (filtered)
        t->setPlaybackEnabled(true);
    }
    std::vector<const float*> planes(size_t(std::max(channels, 0)));
    for (int c = 0; c < channels; ++c)
      planes[size_t(c)] = reinterpret_cast<const float*>(decoded->extended_data[c]);
    AudioTransfer::fillSlotFromPlanar(*slot, {loopOffset + time, sync->generation()}, channels, n, planes.data());
    t->commit(n);
    return HandOff::Done;
  }

  bool FfmpegDecoder::D::decodeAudioPacket(double& time)
  {
    int result = avcodec_send_packet(audioCodecContext, packet->size == 0 ? nullptr : packet);
    if (result < 0 && result != AVERROR(EAGAIN) && !(result == AVERROR_EOF && packet->size == 0))
    {
      Torvik::Trace::error("FfmpegDecoder::D::decodeAudioPacket # %s: Audio send error",
                           options.source.toUtf8().constData());
      return false;
    }
    bool decoded = false;
    while (running)
    {
      av_frame_unref(frame);
      result = avcodec_receive_frame(audioCodecContext, frame);
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
        break;
      if (result < 0)
      {
        Torvik::Trace::error("FfmpegDecoder::D::decodeAudioPacket # %s: Audio decode error",
                             options.source.toUtf8().constData());
        break;
      }
      const AVRational tb{1, frame->sample_rate > 0 ? frame->sample_rate : 1};
      int64_t pts = frame->pts;
      if (pts != AV_NOPTS_VALUE)
        pts = av_rescale_q(pts, audioCodecContext->pkt_timebase, tb);
      else if (audioNextPts != AV_NOPTS_VALUE)
        pts = av_rescale_q(audioNextPts, audioNextPtsTimeBase, tb);
      if (pts != AV_NOPTS_VALUE)
      {
        audioNextPts = pts + frame->nb_samples;
        audioNextPtsTimeBase = tb;
        time = double(pts) / double(tb.den);
      }
      if (std::isfinite(audioSkipUntil) && std::isfinite(time))
      {
        if (time < audioSkipUntil)
          continue;
        audioSkipUntil = kNaN;
      }
      decoded = true;
      if (audioFilter.graph)
      {
        // Its failure shows as an empty sink below.
        if (av_buffersrc_add_frame(audioFilter.source, frame) < 0)
          Torvik::Trace::debug("FfmpegDecoder::D::decodeAudioPacket # %s: audio filter refused a frame",
                               options.source.toUtf8().constData());
        for (;;)
        {
          AVFrame* out = frame;
          result = av_buffersink_get_frame_flags(audioFilter.sink, out, 0);
          if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            break;
          if (result < 0)
          {
            Torvik::Trace::error("FfmpegDecoder::D::decodeAudioPacket # %s: av_buffersink_read failed",
                                 options.source.toUtf8().constData());
            break;
          }
          if (out->pts != AV_NOPTS_VALUE)
          {
            const AVRational sinkBase = av_buffersink_get_time_base(audioFilter.sink);
            time = double(sinkBase.num) / double(sinkBase.den) * double(out->pts);
          }
          const HandOff handed = handOverAudio(out, time, true);
          av_frame_unref(out);
          if (handed == HandOff::Stopped)
            return decoded;
          if (handed == HandOff::SeekPending)
            return false;
        }
      }
      else if (handOverAudio(frame, time, false) == HandOff::Stopped)
        return decoded;
    }
    return decoded;
  }

  // ---------------------------------------------------------------- seeking

  bool FfmpegDecoder::D::seekPending()
  {
    Torvik::Guard guard(seekMutex);
    return pendingSeek.type != SEEK_NONE;
  }

  void FfmpegDecoder::D::startGeneration(int generation)
  {
    sync->startGeneration(generation);
    frames.clear();
    framesCondition.wakeAll();
  }

  bool FfmpegDecoder::D::startGenerationUnlessSeeking()
  {
    Torvik::Guard guard(seekMutex);
    if (pendingSeek.type != SEEK_NONE)
      return false;
    startGeneration(sync->generation() + 1);
    return true;
  }

  bool FfmpegDecoder::D::seekToBeginning()
  {
    if (seekable)
    {
      const int flags = byteSeek ? AVSEEK_FLAG_BYTE : 0;
      const int64_t start = formatContext->start_time == AV_NOPTS_VALUE ? 0 : formatContext->start_time;
      const int64_t timestamp = byteSeek ? 0 : start;
      const int result = avformat_seek_file(formatContext.get(), -1, INT64_MIN, timestamp, INT64_MAX, flags);
      if (result >= 0)
      {
        if (audioCodecContext)
          avcodec_flush_buffers(audioCodecContext);
        if (videoCodecContext)
          avcodec_flush_buffers(videoCodecContext);
        audioNextPts = audioStartPts;
        audioNextPtsTimeBase = audioStartPtsTimeBase;
        return true;
      }
      detail::logAvError(
        QStringLiteral("FfmpegDecoder::D::seekToBeginning # %1: Seek error, re-opening the stream").arg(options.source),
        result);
    }
    close();
    return open();
  }

  bool FfmpegDecoder::D::seek(const SeekRequest& request, int generation)
  {
    const QByteArray s = prefix("seek").toUtf8();
    videoSkipUntil = kNaN;
    audioSkipUntil = kNaN;
    if (request.value <= 2.220446049250313e-16)
    {
      if (!seekToBeginning())
        return false;
      Torvik::Guard guard(framesMutex);
      startGeneration(generation);
      return true;
    }
    if (!seekable || !formatContext)
      return false;
    AVFormatContext* context = formatContext.get();
    const bool noByteSeek = context->iformat->flags & AVFMT_NO_BYTE_SEEK;
    bool byBytes = byteSeek || request.type == SEEK_BY_BYTES;
    if (request.type == SEEK_BY_BYTES && noByteSeek)
    {
      Torvik::Trace::error("%s Seek failed, media doesn't support byte seeking", s.constData());
      return false;
    }
    int64_t timestamp = 0;
    if (!byBytes)
    {
      int64_t target = 0;
      if (request.type == SEEK_BY_SECONDS)
      {
        target = int64_t(request.value * 1000000.0);
        if (request.flags & SEEK_FLAG_ACCURATE)
          videoSkipUntil = audioSkipUntil = request.value;
      }
      else if (request.type == SEEK_RELATIVE)
      {
        if (context->duration < 1)
        {
          if (noByteSeek)
          {
            Torvik::Trace::error(
              "%s Seek failed, couldn't get the content duration and the media doesn't support byte seeking",
              s.constData());
            return false;
          }
          byBytes = true;
        }
        else
          target = int64_t(double(context->duration) * request.value);
      }
      if (!byBytes)
        timestamp = context->start_time == AV_NOPTS_VALUE ? target : target + context->start_time;
    }
    if (byBytes)
    {
      if (request.type == SEEK_BY_BYTES)
        timestamp = int64_t(request.value);
      else if (request.type == SEEK_BY_SECONDS)
      {
        const int64_t size = context->pb ? avio_size(context->pb) : -1;
        if (context->duration <= 0 || size <= 0 || !(duration.load() > 0))
        {
          Torvik::Trace::error("%s Seek failed, couldn't get the media duration/size", s.constData());
          return false;
        }
        timestamp = int64_t(double(size) * request.value / duration.load());
      }
      else
      {
        const int64_t size = context->pb ? avio_size(context->pb) : -1;
        if (size <= 0)
        {
          Torvik::Trace::error("%s Seek failed, couldn't get the media size", s.constData());
          return false;
        }
        timestamp = int64_t(double(size) * request.value);
      }
    }
    const int flags = byBytes ? AVSEEK_FLAG_BYTE : AVSEEK_FLAG_BACKWARD;
    const bool forward = request.flags & SEEK_FLAG_FORWARD;
    const int64_t min = forward ? timestamp : 0;
    const int64_t max = forward ? INT64_MAX : timestamp;
    if (avformat_seek_file(context, -1, min, timestamp, max, flags) < 0)
    {
      Torvik::Trace::error("%s Seek failed", s.constData());
      videoSkipUntil = audioSkipUntil = kNaN;
      return false;
    }
    if (audioCodecContext)
      avcodec_flush_buffers(audioCodecContext);
    if (videoCodecContext)
      avcodec_flush_buffers(videoCodecContext);
    {
      Torvik::Guard guard(framesMutex);
      startGeneration(generation);
    }
    audioNextPts = audioStartPts;
    audioNextPtsTimeBase = audioStartPtsTimeBase;
    return true;
  }

  std::shared_ptr<VideoFrame> FfmpegDecoder::D::newestOfGeneration(int generation)
  {
    Torvik::Guard guard(framesMutex);
    if (frames.empty() || frames.back()->generation != generation)
      return {};
    return frames.back();
  }

  std::shared_ptr<VideoFrame> FfmpegDecoder::D::oldestOfGeneration(int generation)
  {
    Torvik::Guard guard(framesMutex);
    for (const auto& f : frames)
      if (f->generation == generation)
        return f;
    return {};
  }

  std::shared_ptr<VideoFrame> FfmpegDecoder::D::playFrame(Torvik::TimeStamp ts, ErrorFlags& errors, PlayFlags flags)
  {
    if (formatChangedReported)
      errors |= ERROR_FORMAT_CHANGED;
    if (!hasVideoDecoder)
      return {};
    const bool peek = flags.testFlag(PLAY_FLAG_PEEK);
    if (realTimeSeeking || flags.testFlag(PLAY_FLAG_NEWEST) || catchUpRequested)
    {
      std::shared_ptr<VideoFrame> newest = newestOfGeneration(sync->generation());
      if (newest && !peek)
      {
        catchUpRequested = false;
        sync->rebase(ts, newest->time, newest->generation);
      }
      return newest;
    }
    if (hasAudioDecoder && !audioStarted && double(monotonicNs() - decodingStartNs.load()) < 2e9)
      return oldestOfGeneration(sync->generation());
    const auto [t, generation] = sync->currentTime(ts);
    if (std::isnan(t))
    {
      std::shared_ptr<VideoFrame> oldest = oldestOfGeneration(generation);
      if (oldest && !peek)
        sync->rebase(ts, oldest->time, oldest->generation);
      return oldest;
    }
    std::shared_ptr<VideoFrame> candidate;
    {
      Torvik::Guard guard(framesMutex);
      for (const auto& f : frames)
      {
        if (f->time < t)
        {
          candidate = f;
          continue;
        }
        if (f->time == t)
          return f;
        return candidate ? candidate : f;
      }
    }
    if (candidate && !peek)
    {
      if (externalSync)
      {
        if (std::abs(t - candidate->time) > 1.0)
          owner->seek(SeekRequest{t + 0.5, SEEK_BY_SECONDS, 0});
      }
      else if (t - candidate->time > 1.0)
      {
        Torvik::Guard guard(framesMutex);
        if (startGenerationUnlessSeeking())
          sync->rebase(ts, candidate->time, candidate->generation);
      }
    }
    errors |= ERROR_UNDERRUN;
    return candidate;
  }

  // ---------------------------------------------------------------- the decoder

  FfmpegDecoder::FfmpegDecoder() : m_d(std::make_unique<D>(this)) { setName(QStringLiteral("FfmpegDecoder")); }

  FfmpegDecoder::~FfmpegDecoder()
  {
    m_d->running = false;
    if (auto t = m_d->transfer())
      t->setGain(0.0f);
    waitEnd(0);
    m_d->close();
  }

  void FfmpegDecoder::load(const Options& options)
  {
    D& d = *m_d;
    d.options = options;
    d.videoBufferFrames = options.videoBufferFrames;
    d.looping = options.looping;
    if (options.sync)
    {
      d.sync = options.sync;
      d.externalSync = true;
    }
    else if (d.externalSync)
    {
      d.sync = std::make_shared<AVSync>();
      d.externalSync = false;
    }
    d.sync->setPlayMode(options.playMode);
    setPlaybackRateSync(d.sync);
    d.supportedPixelFormats = supportedPixelFormats(options.pixelFormat);
    if (options.initialSeek.type != SEEK_NONE)
      seek(options.initialSeek);
  }

  void FfmpegDecoder::runDecoder()
  {
    D& d = *m_d;
    QThread::currentThread()->setPriority(QThread::LowPriority);
    const QByteArray sourceName = d.options.source.toUtf8();
    detail::LogContext& log = detail::logContext();
    log.sourceName = sourceName.constData();
    ffmpegInit();
    const QByteArray r = d.prefix("runDecoder").toUtf8();
    if (!(state().state() == STATE_FINISHED && d.videoWidth >= 0 && d.videoHeight >= 0))
    {
      if (!d.open())
      {
        state().setState(STATE_ERROR);
        log.sourceName = nullptr;
        return;
      }
    }
    state().setState(STATE_HEADER_READY);
    double lastVideo = kNaN;
    double lastAudio = kNaN;
    int lastReadError = 0;
    int retries = 0;
    if (d.videoCodecContext)
      if (auto t = d.transfer())
        t->setPlaybackEnabled(false);
    d.decodingStartNs = monotonicNs();
    int drain = 0;
    // Ends the thread after an unrecoverable failure: the media is closed (so
    // that a device is free for the next open) and the transfer learns that
    // no more audio comes, but the state stays the error.
    auto giveUp = [&] {
      state().setState(STATE_ERROR);
      log.sourceName = nullptr;
      if (auto t = d.transfer())
        t->setDecoderFinished(true);
      d.close();
    };
    for (;;)
    {
      while (d.running)
      {
        SeekRequest request;
        int generation = 0;
        {
          Torvik::Guard guard(d.seekMutex);
          request = d.pendingSeek;
          generation = d.seekGeneration;
        }
        if (request.type != SEEK_NONE)
        {
          if (d.seek(request, generation))
          {
            // A packet kept for sending again belongs to the old position.
            d.resendVideoPacket = false;
            av_packet_unref(d.packet);
            d.loopOffset = 0.0;
            lastVideo = lastAudio = kNaN;
            drain = 0;
          }
          Torvik::Guard guard(d.seekMutex);
          if (d.seekGeneration == generation)
            d.pendingSeek = SeekRequest();
        }
        if (!d.formatContext)
        {
          giveUp();
          return;
        }
        if (d.realTimeSeeking && d.videoCodecContext && d.newestOfGeneration(d.sync->generation()))
        {
          sleepMs(1);
          continue;
        }
        if (drain == 0 && !d.resendVideoPacket)
        {
          const int result = av_read_frame(d.formatContext.get(), d.packet);
          if (log.maxDelayReached)
          {
            d.catchUpRequested = true;
            log.maxDelayReached = false;
          }
          if (result == AVERROR(EAGAIN))
          {
            sleepMs(1);
            continue;
          }
          if (result == AVERROR_EOF)
            drain = d.codecHasDelay ? 1 : 2;
          else if (result < 0)
          {
            if (result != lastReadError)
            {
              detail::logAvError(QString::fromUtf8(r) + QStringLiteral(" Read error"), result);
              lastReadError = result;
            }
            else if (++retries > 50)
            {
              giveUp();
              return;
            }
            ++retries;
            sleepMs(1);
            continue;
          }
          else
            lastReadError = 0;
        }
        if (drain == 2)
        {
          if (d.realTimeSeeking)
          {
            sleepMs(1);
            continue;
          }
          break;
        }
        bool videoDone = false;
        bool audioDone = false;
        double videoTime = kNaN;
        double audioTime = kNaN;
        if (d.videoCodecContext && ((drain == 0 && d.packet->stream_index == d.videoStream) ||
                                    (drain == 1 && (d.videoCodec->capabilities & AV_CODEC_CAP_DELAY))))
        {
          if (drain == 1)
          {
            av_packet_unref(d.packet);
            d.packet->data = nullptr;
            d.packet->size = 0;
            d.packet->stream_index = d.videoStream;
          }
          videoDone = d.decodeVideoPacket(videoTime);
          if (videoDone)
            if (auto t = d.transfer())
              t->setPlaybackEnabled(true);
        }
        if (d.audioCodecContext && ((drain == 0 && d.packet->stream_index == d.audioStream) ||
                                    (drain == 1 && (d.audioCodec->capabilities & AV_CODEC_CAP_DELAY))))
        {
          if (drain == 1)
          {
            av_packet_unref(d.packet);
            d.packet->data = nullptr;
            d.packet->size = 0;
            d.packet->stream_index = d.audioStream;
          }
          audioDone = d.decodeAudioPacket(audioTime);
        }
        if (!d.resendVideoPacket)
          av_packet_unref(d.packet);
        auto timing = [&](bool done, double t, double& previous) {
          if (done && std::isfinite(d.firstTimestamp) && std::isfinite(t) && std::isfinite(previous) && previous < t)
          {
            const double estimate = (t - d.firstTimestamp) + (t - previous);
            if (estimate > d.duration)
              d.duration = estimate;
          }
          if (std::isfinite(t) || done)
            previous = t;
        };
        timing(videoDone, videoTime, lastVideo);
        timing(audioDone, audioTime, lastAudio);
        if (std::isnan(d.firstTimestamp) && (videoDone || audioDone))
        {
          if (std::isfinite(lastVideo) && std::isfinite(lastAudio))
            d.firstTimestamp = std::min(lastVideo, lastAudio);
          else if (std::isfinite(lastVideo))
            d.firstTimestamp = lastVideo;
          else if (std::isfinite(lastAudio))
            d.firstTimestamp = lastAudio;
        }
        if (audioDone)
          d.audioStarted = true;
        if (drain == 1 && !videoDone && !audioDone)
          drain = 2;
        if (videoDone || audioDone)
          state().setState(STATE_READY);
        retries = 0;
      }
      if (!d.running || !d.looping)
        break;
      double next = d.loopOffset + d.duration;
      {
        // The next pass starts where the last picture shown ends: its time
        // plus one frame interval, so that the first picture of the pass
        // does not carry the same time as the last one of the previous.
        Torvik::Guard guard(d.framesMutex);
        if (!d.frames.empty() && d.frames.back()->generation == d.sync->generation() &&
            d.frames.back()->time >= d.loopOffset)
          next = d.frames.back()->time + (std::isfinite(d.frameInterval) ? d.frameInterval : 0.0);
      }
      d.loopOffset = next;
      if (!d.seekToBeginning())
        break;
      lastVideo = lastAudio = kNaN;
      drain = 0;
    }
    state().setState(STATE_FINISHED);
    log.sourceName = nullptr;
    if (auto t = d.transfer())
      t->setDecoderFinished(true);
    if (!d.running)
      d.close();
  }

  void FfmpegDecoder::close()
  {
    m_d->running = false;
    if (auto t = m_d->transfer())
      t->setGain(0.0f);
    m_d->framesCondition.wakeAll();
  }

  AVSync::PlayMode FfmpegDecoder::playMode() { return m_d->sync->playMode(); }
  void FfmpegDecoder::setPlayMode(AVSync::PlayMode mode) { m_d->sync->setPlayMode(mode); }

  int FfmpegDecoder::seek(const SeekRequest& request)
  {
    D& d = *m_d;
    Torvik::Guard guard(d.seekMutex);
    d.seekGeneration = std::max(d.seekGeneration, d.sync->generation()) + 1;
    d.pendingSeek = request;
    // A decoder waiting for room in a full queue drops that picture and
    // takes the request at once.
    d.framesCondition.wakeAll();
    return d.seekGeneration;
  }

  bool FfmpegDecoder::realTimeSeeking() const { return m_d->realTimeSeeking; }

  bool FfmpegDecoder::setRealTimeSeeking(bool on)
  {
    m_d->realTimeSeeking = on;
    if (auto t = m_d->transfer())
      t->setRealTimeSeeking(on);
    return true;
  }

  Geomi::SizeT<int> FfmpegDecoder::videoSize() { return {m_d->videoWidth.load(), m_d->videoHeight.load()}; }
  bool FfmpegDecoder::isLooping() const { return m_d->looping; }

  bool FfmpegDecoder::setLooping(bool on)
  {
    m_d->looping = on;
    return true;
  }

  double FfmpegDecoder::duration() const { return m_d->hasDuration ? m_d->duration.load() : 0.0; }

  std::shared_ptr<VideoFrame> FfmpegDecoder::playFrame(Torvik::TimeStamp ts, ErrorFlags& errors, PlayFlags flags)
  {
    D& d = *m_d;
    std::shared_ptr<VideoFrame> shown = d.playFrame(ts, errors, flags);
    if (!shown || flags.testFlag(PLAY_FLAG_PEEK))
      return shown;
    // Released after the queue's lock: a released frame takes the pool's
    // lock, which is never held together with another lock of the decoder.
    std::vector<std::shared_ptr<VideoFrame>> released;
    bool removed = false;
    {
      Torvik::Guard guard(d.framesMutex);
      size_t count = 0;
      while (count < d.frames.size())
      {
        const auto& f = d.frames[count];
        if (f == shown)
          break;
        if (f->generation < shown->generation || (f->generation == shown->generation && f->time < shown->time))
        {
          ++count;
          continue;
        }
        break;
      }
      if (count > 0)
      {
        released.assign(d.frames.begin(), d.frames.begin() + long(count));
        d.frames.erase(d.frames.begin(), d.frames.begin() + long(count));
        removed = true;
      }
    }
    if (removed)
      d.framesCondition.wakeAll();
    return shown;
  }

  std::shared_ptr<VideoFrame> FfmpegDecoder::peekFrame(std::shared_ptr<VideoFrame> ref, int offset)
  {
    D& d = *m_d;
    std::shared_ptr<VideoFrame> result;
    {
      Torvik::Guard guard(d.framesMutex);
      auto it = std::find(d.frames.begin(), d.frames.end(), ref);
      if (ref && it != d.frames.end())
      {
        const long place = long(it - d.frames.begin());
        const long target = std::clamp(place + offset, 0L, long(d.frames.size()) - 1);
        result = d.frames[size_t(target)];
      }
    }
    ref.reset();
    return result;
  }

  bool FfmpegDecoder::isEof() const
  {
    if (!finished())
      return false;
    {
      Torvik::Guard guard(m_d->framesMutex);
      if (m_d->frames.size() >= 2)
        return false;
    }
    const auto t = m_d->transfer();
    return !t || t->bufferedSeconds() <= 0;
  }

  Geomi::Matrix4T<float> FfmpegDecoder::yuvMatrix() const
  {
    if (!m_d->hasVideoDecoder)
      return Geomi::Matrix4T<float>();
    const int range = m_d->colorRange;
    const bool full = m_d->datapathDevice && (range == AVCOL_RANGE_JPEG || range == AVCOL_RANGE_UNSPECIFIED);
    return yuvMatrixFor(m_d->colorspace, full);
  }

  Geomi::Matrix4T<float> FfmpegDecoder::yuvMatrixFor(int colorspace, bool fullRange)
  {
    const int* c = sws_getCoefficients(colorspace);
    const double black = fullRange ? 0.0 : 16.0;
    const double white = fullRange ? 255.0 : 235.0;
    const double s = 255.0 / (white - black);
    const double o = -(black / 255.0) * s;
    const double k0 = c[0] / 65536.0;
    const double k1 = c[1] / 65536.0;
    const double k2 = c[2] / 65536.0;
    const double k3 = c[3] / 65536.0;
    return Geomi::Matrix4T<float>(float(s), 0.0f, float(k0), float(o - k0 * 0.5), float(s), float(-k2), float(-k3),
                                  float(o - (-k3 - k2) * 0.5), float(s), float(k1), 0.0f, float(o - k1 * 0.5), 0.0f,
                                  0.0f, 0.0f, 1.0f);
  }

  QByteArray FfmpegDecoder::audioPannerSourceId() const
  {
    std::lock_guard lock(m_d->transferMutex);
    return m_d->audioTransfer ? m_d->transferId : QByteArray();
  }

  bool FfmpegDecoder::setAudioGain(float gain)
  {
    m_d->audioGain = gain;
    if (auto t = m_d->transfer())
      t->setGain(gain);
    return true;
  }

  QString FfmpegDecoder::source() const { return m_d->options.source; }

  void FfmpegDecoder::audioTransferDeleted()
  {
    close();
    if (isRunning())
      waitEnd(0);
    std::lock_guard lock(m_d->transferMutex);
    m_d->audioTransfer.reset();
  }

  BufferState FfmpegDecoder::bufferState() const
  {
    BufferState state;
    {
      Torvik::Guard guard(m_d->framesMutex);
      state.queuedFrames = int(m_d->frames.size());
    }
    state.maxQueuedFrames = m_d->videoBufferFrames;
    const int rate = m_d->audioSampleRate;
    if (m_d->hasAudioDecoder && rate > 0)
      state.audioCapacitySeconds = float(m_d->audioBufferSamples) / float(rate);
    if (auto t = m_d->transfer())
      state.audioBufferedSeconds = t->bufferedSeconds();
    return state;
  }

  std::shared_ptr<AVSync> FfmpegDecoder::sync() const { return m_d->sync; }

  QList<int> FfmpegDecoder::supportedPixelFormats(int pixelFormat)
  {
    static const QList<int> groups[] = {
      {AV_PIX_FMT_GRAY8},
      {AV_PIX_FMT_YA8},
      {AV_PIX_FMT_BGR24},
      {AV_PIX_FMT_BGRA},
      {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV410P, AV_PIX_FMT_YUV411P,
       AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV440P, AV_PIX_FMT_YUVJ440P},
      {AV_PIX_FMT_YUVA420P, AV_PIX_FMT_YUVA444P, AV_PIX_FMT_YUVA422P},
    };
    QList<int> list;
    for (int group = 1; group <= 6; ++group)
      if (pixelFormat == 0 || pixelFormat == group)
        list += groups[group - 1];
    return list;
  }

  QString FfmpegDecoder::demuxerFor(const QString& source, const QString& demuxer)
  {
    if (!demuxer.isEmpty())
      return demuxer;
    if (source.startsWith(QLatin1String("audio=")) || source.startsWith(QLatin1String("video=")))
      return QStringLiteral("dshow");
    if (AVDecoder::looksLikeV4L2Device(source))
      return QStringLiteral("v4l2");
    return demuxer;
  }

  bool FfmpegDecoder::isDatapathVisionSource(const QString& source)
  {
    const std::shared_ptr<VideoCaptureMonitor> monitor = VideoCaptureMonitor::weakInstance().lock();
    if (!monitor)
      return false;
    const QByteArray device = source.toUtf8();
    for (const VideoCaptureMonitor::VideoSource& listed : monitor->sources())
      if (listed.device == device)
        return listed.name.toLower().contains(QLatin1String("datapath vision"));
    return false;
  }

  QString FfmpegDecoder::transferName(const QString& source)
  {
    if (source.size() <= 50)
      return source;
    return QStringLiteral("...") + source.right(47);
  }

  uint64_t FfmpegDecoder::frameHoldersCreatedForTesting() { return detail::s_frameHoldersCreated.load(); }
}
