// Screel/ffmpeg/FfmpegDecoderOpen.cpp - the FFmpeg decoder: claiming capture devices,
// opening media and devices, hardware decoding, the audio output, closing.
#include <Screel/ffmpeg/FfmpegDecoderPrivate.hpp>

namespace Screel
{
  namespace
  {
    // Each call to setUpAudioOutput() takes the next number as the suffix of its transfer id, so
    // two outputs for the same source still get different ids, ending in 0 and 1 for example.
    std::atomic<int> s_transferCounter{0};

    // Process-wide record of claimed capture devices. A name being in the set is the claim itself:
    // claimDevice() inserts it, and either releaseClaim in open() or the deleter of the format
    // context erases it. The set is touched only with the mutex held.
    struct OpenDevices
    {
      Torvik::Mutex mutex{false};
      std::set<QString> devices;
    };

    // The function-local static is built on first use, and the language makes that construction
    // thread-safe, so decoders opening at the same time share one registry.
    OpenDevices& openDevices()
    {
      static OpenDevices registry;
      return registry;
    }

    // The variable is read once, on the first call, so changing it later in the process has no
    // effect. A non-zero integer forces software decoding; an unset variable, 0 or text that is
    // not a number leaves hardware decoding allowed.
    bool forceSoftwareDecode()
    {
      static const bool forced = [] {
        bool ok = false;
        const int value = qEnvironmentVariableIntValue("SCREEL_FORCE_SOFTWARE_DECODE", &ok);
        return ok && value != 0;
      }();
      return forced;
    }

    // FFmpeg polls this while it blocks on input, and a non-zero answer makes it give up. The
    // opaque pointer is the decoder's `running` flag, so clearing that flag ends a blocked open or
    // read.
    int interruptCallback(void* opaque) { return static_cast<std::atomic<bool>*>(opaque)->load() ? 0 : 1; }

    // FFmpeg passes a list ended by AV_PIX_FMT_NONE. CUDA is taken wherever it stands in the list;
    // if it is not offered for this stream, the first entry is used.
    enum AVPixelFormat selectHwFormat(AVCodecContext*, const enum AVPixelFormat* formats)
    {
      for (const enum AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == AV_PIX_FMT_CUDA)
          return *p;
      return formats[0];
    }

    // Decides whether open() treats the source as a device that has to be claimed and scanned for
    // formats, or as an ordinary file or stream.
    bool isCaptureDemuxer(const QString& demuxer)
    {
      return demuxer == QLatin1String("dshow") || demuxer == QLatin1String("v4l2") ||
             demuxer == QLatin1String("video4linux2") || demuxer == QLatin1String("avfoundation");
    }

  }

  // Retries every 10 ms until the name is free, the limit passes or `running` is cleared. The
  // first attempt comes before the time check, so even a limit of 0 gets one try. On success the
  // name is kept in deviceClaim so that it can be released later.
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
        // insert() reports false in `second` when the name is already present, so testing for a
        // claim and taking it are one step under the lock.
        if (registry.devices.insert(device).second)
        {
          deviceClaimed = true;
          deviceClaim = device;
          return true;
        }
      }
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limitSeconds)
        return false;
      // The guard's scope has ended by now; sleeping with the registry locked would keep the
      // current holder from erasing its name.
      sleepMs(10);
      if (!running)
        return false;
    }
  }

  // Builds the whole decoding state in dependent steps: input, streams, codecs, filters, packet
  // and frame, audio output. It also runs on a decoder that was open before, because
  // seekToBeginning() calls close() and then open(). A missing or failed stream kind is tolerated
  // as long as the other one remains.
  bool FfmpegDecoder::D::open()
  {
    const QByteArray p = (QStringLiteral("FfmpegDecoder::D::open # ") + options.source + ':').toUtf8();
    // P points into the buffer of p, so p has to stay alive and unchanged for as long as P is used
    // in messages.
    const char* P = p.constData();
    // Marks left by an earlier opening or seek must not apply to the new stream.
    videoSkipUntil = kNaN;
    audioSkipUntil = kNaN;
    audioStarted = false;
    datapathDevice = false;
    resendVideoPacket = false;

    options.demuxer = FfmpegDecoder::demuxerFor(options.source, options.demuxer);
    // The default is added only when the caller gave no audio_buffer_size, so an explicit value
    // wins.
    if (options.demuxer == QLatin1String("dshow") &&
        !options.demuxerOptions.contains(QStringLiteral("audio_buffer_size")))
      options.demuxerOptions.insert(QStringLiteral("audio_buffer_size"), QStringLiteral("50"));
    const AVInputFormat* inputFormat = nullptr;
    if (!options.demuxer.isEmpty())
    {
      inputFormat = av_find_input_format(options.demuxer.toUtf8().constData());
      // An unknown name is not fatal: inputFormat stays null and FFmpeg then detects the format by
      // itself.
      if (!inputFormat)
        Torvik::Trace::warning("%s Failed to find input format '%s'", P, options.demuxer.toUtf8().constData());
    }
    QString url = options.source;
    const QFileInfo file(url);
    // Only names of existing files are made absolute; device names and network addresses pass
    // through unchanged.
    if (file.exists())
      url = file.absoluteFilePath();
    const QByteArray urlBytes = url.toUtf8();

    const bool capture = isCaptureDemuxer(options.demuxer);
    // If the claim is not obtained within 10 seconds the opening goes on without it; deviceClaimed
    // then stays false and no name is erased later.
    if (capture)
      (void)claimDevice(options.source, 10.0);
    // Copied before the scan below can add format options, so that the retry can fall back to what
    // the device negotiates by itself.
    const QMap<QString, QString> negotiable = options.demuxerOptions;
    if (capture)
      datapathDevice = FfmpegDecoder::isDatapathVisionSource(options.source);
    // The scan is skipped for Datapath sources and when the caller asked for list_options, which
    // makes the device list its modes instead of capturing.
    if (capture && !datapathDevice && !options.demuxerOptions.contains(QStringLiteral("list_options")))
    {
      const std::vector<VideoInputFormat> formats =
        scanInputFormats(options.source, inputFormat, options.demuxerOptions);
      if (const VideoInputFormat* chosen = chooseFormat(formats, options))
        applyFormatOptions(*chosen, options);
    }
    // True only if the chosen format really changed the options. Without a change a second attempt
    // would repeat the first one, so none is made.
    const bool forced = options.demuxerOptions != negotiable;

    // Gives the name back on the path where no format context exists yet. Once the context is
    // created, its deleter has that duty instead.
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
    // The context is allocated by hand so that the interrupt callback is in place before
    // avformat_open_input() starts to block. FFmpeg frees a context passed to it when opening
    // fails, which is why the retry needs a new one.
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
      // A failure while `running` is false is a requested stop, so it is neither retried nor
      // logged as an error.
      if (running && forced)
      {
        Torvik::Trace::warning(
          "%s Failed to open with forced format options (error %d); retrying with device auto-negotiation", P, result);
        // The first attempt may have consumed entries of the dictionary, so it is rebuilt from the
        // saved options and not reused.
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
    // The claim is captured by value because the deleter may run when the members have already
    // changed. It erases the name only after the input is closed, so another decoder cannot claim
    // a device that is still open here.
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
    // Ownership of the claim has moved to the deleter; leaving the flag set would make two places
    // responsible for one name.
    deviceClaimed = false;
    const AVDictionaryEntry* entry = nullptr;
    // avformat_open_input() leaves only the options it did not recognise in the dictionary. The
    // empty key with AV_DICT_IGNORE_SUFFIX matches every entry, which turns the lookup into an
    // iteration.
    while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)))
      Torvik::Trace::warning("%s Unrecognized demuxer option %s = %s", P, entry->key, entry->value);
    av_dict_free(&dictionary);

    // A failure here is only logged, since the header alone may describe the streams well enough;
    // the stream search below decides.
    result = avformat_find_stream_info(context, nullptr);
    if (result < 0)
      detail::logAvError(QString::fromUtf8(p) + QStringLiteral(" Failed to find stream info"), result);

    // Prepares a context from the stream's parameters without opening it, because hardware setup
    // has to come before avcodec_open2(). A thread count of 0 lets FFmpeg choose. A failed
    // allocation returns null, which the later checks treat as a missing stream.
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
      // A negative value is an FFmpeg error code, not an index, so no codec may stay selected
      // beside it.
      if (videoStream < 0)
        videoCodec = nullptr;
    }
    if (options.audioEnabled)
    {
      // The video stream is passed as the related stream, so in a file with several programs
      // FFmpeg prefers audio from the same program.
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
      // Dropping the context runs its deleter, which closes the input and also returns the device
      // claim.
      formatContext.reset();
      return false;
    }
    // The context and codec are taken by reference, so a failure clears the members themselves and
    // the checks below see the stream as absent.
    auto openCodec = [&](AVCodecContext*& c, const AVCodec*& codec, const QMap<QString, QString>& codecOptions,
                         const char* failure, const char* unrecognized, bool video) {
      if (!c)
        return;
      AVDictionary* codecDictionary = nullptr;
      detail::dictionaryFromOptions(codecOptions, &codecDictionary, P);
      // This has to precede avcodec_open2(): the codec reads the device reference and the
      // get_format callback from the context while it decodes.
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
      // A video graph is built for software pictures in an unsupported pixel format, and whenever
      // the caller gave filters. With a hardware device the context's pixel format alone does not
      // ask for one.
      if ((!hwDevice && !listed) || !options.videoFilters.isEmpty())
        (void)initFilters(videoFilter, options.videoFilters, true);
      colorspace = int(videoCodecContext->colorspace);
      colorRange = int(videoCodecContext->color_range);
    }
    if (audioCodecContext)
    {
      // Without a requested layout the stream's own is used. It is stored in the options because
      // initFilters() and setUpAudioOutput() run later and the latter reads it from there.
      if (options.audioChannelLayout.isEmpty())
      {
        char layout[255];
        av_channel_layout_describe(&audioCodecContext->ch_layout, layout, sizeof(layout));
        options.audioChannelLayout = layout;
      }
      AVChannelLayout requested{};
      const bool parsed = av_channel_layout_from_string(&requested, options.audioChannelLayout.constData()) == 0;
      // Samples skip the graph only if they already have the output form. Planar float stereo at
      // 44100 Hz with layout "stereo" and no filters is direct; the same stream at 48000 Hz needs
      // the graph.
      const bool direct = audioCodecContext->sample_fmt == AV_SAMPLE_FMT_FLTP && options.audioFilters.isEmpty() &&
                          audioCodecContext->sample_rate == 44100 && parsed &&
                          av_channel_layout_compare(&audioCodecContext->ch_layout, &requested) == 0;
      av_channel_layout_uninit(&requested);
      // Without its conversion graph the stream's samples would be handed
      // on as planar float at 44100 Hz whatever they are (16-bit frames read
      // as floats run past their buffer): such a stream is refused.
      QString failure;
      if (!direct && !initFilters(audioFilter, options.audioFilters, false, &failure))
      {
        Torvik::Trace::error("%s Audio stream refused: its conversion to planar float at 44100 Hz cannot be built (%s)",
                             P, failure.toUtf8().constData());
        avcodec_free_context(&audioCodecContext);
        audioCodec = nullptr;
        audioStream = -1;
      }
    }
    // Checked once more because refusing the audio may have removed the last usable stream.
    if (!videoCodecContext && !audioCodecContext)
    {
      Torvik::Trace::error("%s Failed to open any media stream codecs", P);
      formatContext.reset();
      return false;
    }
    if (audioCodecContext)
    {
      // For other formats audioStartPts keeps its earlier value, AV_NOPTS_VALUE from construction.
      // Both seek functions copy it into audioNextPts after a jump.
      if (context->iformat->flags & (AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK))
      {
        audioStartPts = context->streams[audioStream]->start_time;
        audioStartPtsTimeBase = context->streams[audioStream]->time_base;
      }
      // Converts the buffer length to samples at the decoder's rate: 48000 Hz and 0.5 s give
      // 24000.
      audioBufferSamples = int(audioCodecContext->sample_rate * options.audioBufferSeconds);
      audioSampleRate = audioCodecContext->sample_rate;
    }
    else
      audioBufferSamples = 0;
    // Such codecs hold frames back and have to be drained at the end of the input; one of the two
    // having the flag is enough.
    codecHasDelay = (videoCodec && (videoCodec->capabilities & AV_CODEC_CAP_DELAY)) ||
                    (audioCodec && (audioCodec->capabilities & AV_CODEC_CAP_DELAY));
    // Masking both flags and comparing with one means that AVFMT_TS_DISCONT must be set and
    // AVFMT_NO_BYTE_SEEK must not be.
    byteSeek = (context->iformat->flags & (AVFMT_NO_BYTE_SEEK | AVFMT_TS_DISCONT)) == AVFMT_TS_DISCONT;
    // Demuxers without a byte stream, such as capture devices, have no pb and count as not
    // seekable; seekToBeginning() then reopens them.
    seekable = context->pb && context->pb->seekable != 0;
    packet = av_packet_alloc();
    if (!packet)
    {
      Torvik::Trace::error("%s Failed to allocate new AVPacket", P);
      // By now codecs and graphs may exist as well, so the full close() is used and not just a
      // reset of the format context.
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
    // Done after the last step that can fail, so an opening that returns false never leaves an
    // output in the sound network.
    if (audioCodec)
      setUpAudioOutput();
    hasVideoDecoder = videoCodecContext != nullptr;
    hasAudioDecoder = audioCodecContext != nullptr;
    videoWidth = videoCodecContext ? videoCodecContext->width : -1;
    videoHeight = videoCodecContext ? videoCodecContext->height : -1;
    // FFmpeg gives the duration in microseconds, so 12500000 becomes 12.5 s. An unknown duration
    // is stored as 0 with hasDuration false, which keeps it apart from a real length.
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
      // An unknown rate has a zero part and leaves the interval NaN, avoiding a division by zero;
      // 25/1 gives 0.04 s.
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

  // Tries the caller's CUDA context, then a device of its own, and otherwise leaves the codec
  // context untouched, which means software decoding. No outcome makes the opening fail.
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
        // The context has to be filled in between allocation and av_hwdevice_ctx_init(), which
        // otherwise would have no caller's context to work with.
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
      // The interceptor points at a local object, so the previous one must be put back before this
      // block ends.
      log.logInterceptor = &quiet;
      created = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 0) == 0;
      log.logInterceptor = previous;
    }
    if (!created)
    {
      Torvik::Trace::debug("FfmpegDecoder # %s: No CUDA device, using software decode", source.constData());
      return;
    }
    // Two references exist from here on: hwDevice keeps the first, released in close(), and the
    // codec context owns the second, released together with it.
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
    // If the layout text cannot be parsed or names no channels, the decoder's own channel count is
    // used; "stereo" parses to 2.
    if (channels < 1)
      channels = audioCodecContext->ch_layout.nb_channels;
    auto created = std::make_shared<AudioTransfer>(owner, channels, sync);
    created->setGain(audioGain);
    const int counter = s_transferCounter.fetch_add(1);
    const QByteArray id = (FfmpegDecoder::transferName(options.source) + ' ' + QString::number(counter)).toUtf8();
    created->setId(id);
    {
      // transfer() reads the pointer from other threads, so pointer and id are replaced together
      // under the lock.
      std::lock_guard lock(transferMutex);
      audioTransfer = created;
      transferId = id;
    }
    auto item = std::make_shared<Auvren::DSPNetwork::Item>();
    item->setModule(std::shared_ptr<Auvren::Module>(created));
    item->setTargetChannel(0);
    item->setUsePanner(false);
    // Added last, when gain and id are already set, so the network never receives a half-prepared
    // module.
    Auvren::DSPNetwork::instance()->addModule(item);
  }

  // Releases what open() built and can run after a partial opening or twice in a row, because the
  // FFmpeg free functions accept null pointers and set the members to null.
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
    // The graph owned the filter contexts, so the pointers to them are dangling once it is freed;
    // the whole structure is reset.
    videoFilter = FilterGraph();
    if (audioFilter.graph)
      avfilter_graph_free(&audioFilter.graph);
    audioFilter = FilterGraph();
    avcodec_free_context(&audioCodecContext);
    avcodec_free_context(&videoCodecContext);
    {
      // The pooled frames are swapped out under the lock but destroyed after it is released, which
      // keeps the time under the mutex short.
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
    // Threads waiting on the queue have to look again now that it is empty.
    framesCondition.wakeAll();
    av_frame_free(&frame);
    av_packet_free(&packet);
    av_buffer_unref(&hwDevice);
    formatContext.reset();
    videoCodec = nullptr;
    audioCodec = nullptr;
    // The member is emptied under the lock and the transfer is shut down outside it, so
    // transferMutex is not held during calls into the audio code. The destructor of D expects to
    // find this member empty.
    std::shared_ptr<AudioTransfer> detached;
    {
      std::lock_guard lock(transferMutex);
      detached.swap(audioTransfer);
    }
    if (detached)
    {
      // The network shares the transfer and may keep it longer than the decoder, whose raw pointer
      // it was given; it is therefore detached before being marked done.
      detached->detachDecoder();
      Auvren::DSPNetwork::markDone(detached);
    }
  }

  // ---------------------------------------------------------------- filters
}
