// Screel/ffmpeg/FfmpegDecoder.cpp - the FFmpeg decoder's public operations
// and its decoding thread.
#include <Screel/ffmpeg/FfmpegDecoderPrivate.hpp>

namespace Screel
{
  // Only records the options and queues the initial seek; the media is opened later by runDecoder.
  // The sync has to be settled before the seek, which derives its generation from it.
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
      // Leaving a shared sync behind takes a fresh one, so this decoder no longer acts on the
      // clock of others. A sync of its own is kept from one load to the next.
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
    // The log context keeps a raw pointer into the local sourceName, so every way out of this
    // function sets it back to null.
    log.sourceName = sourceName.constData();
    ffmpegInit();
    const QByteArray r = d.prefix("runDecoder").toUtf8();
    // A run that reached its end without being stopped leaves the media open, so starting again
    // from STATE_FINISHED continues with it instead of opening it a second time.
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
    // 0 reads packets, 1 flushes the pictures and sound that the codecs still hold after the end
    // of the input, 2 means this pass is over.
    int drain = 0;
    // Whether the current pass over the input decoded anything, and how many
    // passes in a row decoded nothing: a looping file without a single frame
    // would otherwise be read from the beginning again at once, for ever.
    bool decodedThisPass = false;
    int emptyPasses = 0;
    // Ends the thread after an unrecoverable failure: the media is closed (so
    // that a device is free for the next open) and the transfer learns that
    // no more audio comes, but the state stays the error.
    auto giveUp = [&] {
      if (auto t = d.transfer())
        t->setDecoderFinished(true);
      state().setState(STATE_ERROR);
      log.sourceName = nullptr;
      d.close();
    };
    for (;;)
    {
      while (d.running)
      {
        SeekRequest request;
        int generation = 0;
        {
          // The request is copied under the lock and carried out without it, so a caller of seek()
          // never waits for the demuxer.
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
            // Forgetting the last times keeps the jump from being taken for a frame interval in
            // the duration estimate.
            lastVideo = lastAudio = kNaN;
            drain = 0;
          }
          Torvik::Guard guard(d.seekMutex);
          // The request is cleared only if no newer one came in meanwhile; otherwise the next
          // round carries out the newer one.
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
        // While flushing there is nothing left to read, and a packet kept for sending again must
        // go to the codec before another one replaces it.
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
            // An error is logged when its code differs from the last one, so a device that keeps
            // failing does not flood the log. A packet that gets through sets retries back to zero
            // at the end of the loop body.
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
          // With real-time seeking the end of the input does not end the pass: the thread idles
          // here until a new seek resets drain or it is stopped.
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
          // An empty packet (null data, size 0) asks the codec for what it still holds. Only
          // codecs with the delay capability get one.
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
        // A packet that the video decoder wants to send again keeps its data for the next round.
        if (!d.resendVideoPacket)
          av_packet_unref(d.packet);
        // Raises the duration to the time played so far plus one more frame gap. With a first
        // timestamp of 0, a previous time of 9.96 and a new one of 10.0, the estimate is 10.04. A
        // shorter estimate never lowers the duration.
        auto timing = [&](bool done, double t, double& previous) {
          if (done && std::isfinite(d.firstTimestamp) && std::isfinite(t) && std::isfinite(previous) && previous < t)
          {
            const double estimate = (t - d.firstTimestamp) + (t - previous);
            if (estimate > d.duration)
              d.duration = estimate;
          }
          // A decoded frame without a time stores NaN, so the next frame is not measured against
          // an outdated one.
          if (std::isfinite(t) || done)
            previous = t;
        };
        timing(videoDone, videoTime, lastVideo);
        timing(audioDone, audioTime, lastAudio);
        // Set once, from the earlier of the two streams if both have a time by now. It comes after
        // the timing calls because they update lastVideo and lastAudio.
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
        // One flush round may give only one frame, so flushing repeats until neither codec returns
        // anything.
        if (drain == 1 && !videoDone && !audioDone)
          drain = 2;
        if (videoDone || audioDone)
        {
          decodedThisPass = true;
          state().setState(STATE_READY);
        }
        retries = 0;
      }
      if (!d.running || !d.looping)
        break;
      emptyPasses = decodedThisPass ? 0 : emptyPasses + 1;
      decodedThisPass = false;
      if (emptyPasses >= 2)
      {
        Torvik::Trace::error("%s Looping stopped: two passes in a row decoded no frame", r.constData());
        giveUp();
        return;
      }
      if (emptyPasses == 1)
      {
        // After one empty pass the input is read again only after a short
        // wait (close wakes it), so that it is never re-read at full speed.
        Torvik::Guard guard(d.framesMutex);
        if (d.running)
          d.framesCondition.wait(d.framesMutex, 100);
      }
      if (!d.running)
        break;
      double next = d.loopOffset + d.duration;
      {
        // The next pass starts where the last picture shown ends: its time
        // plus one frame interval, so that the first picture of the pass
        // does not carry the same time as the last one of the previous.
        Torvik::Guard guard(d.framesMutex);
        // A queued picture from before a seek or from an earlier pass says nothing about this one,
        // so the duration decides then. Otherwise a last picture at 9.96 with an interval of 0.04
        // starts the next pass at 10.0.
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
    // The transfer learns first that no more audio comes, so whoever sees
    // the finished state also finds the transfer told.
    if (auto t = d.transfer())
      t->setDecoderFinished(true);
    state().setState(STATE_FINISHED);
    log.sourceName = nullptr;
    // The media is closed only when the thread was told to stop; after a natural end it stays open
    // for the next run.
    if (!d.running)
      d.close();
  }

  // Only signals the end and does not wait for it: the decoding thread closes the media itself on
  // its way out. The wake-up reaches a thread that waits on the frame queue.
  void FfmpegDecoder::close()
  {
    m_d->running = false;
    // Silences what is still buffered at once; audioGain keeps the value that was set.
    if (auto t = m_d->transfer())
      t->setGain(0.0f);
    m_d->framesCondition.wakeAll();
  }

  AVSync::PlayMode FfmpegDecoder::playMode() { return m_d->sync->playMode(); }
  void FfmpegDecoder::setPlayMode(AVSync::PlayMode mode) { m_d->sync->setPlayMode(mode); }

  // Replaces a pending request that was not taken yet, so of several quick seeks only the newest
  // has to be carried out. It needs no open media, which is why load can call it.
  int FfmpegDecoder::seek(const SeekRequest& request)
  {
    D& d = *m_d;
    Torvik::Guard guard(d.seekMutex);
    // The new number is above both counters: with 3 here and 5 in the sync, the seek gets 6. That
    // sets its frames apart from those of before.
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

  // Shows a frame and drops the queued ones before it. With pictures at 1.00, 1.04 and 1.08 and
  // 1.08 shown, the first two go. The shown frame itself stays at the front, where peekFrame can
  // find it. A peek leaves the queue untouched.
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
        // An older generation counts as earlier whatever its time, since a seek backwards gives
        // new frames smaller times than the old ones.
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
    // The decoding thread may be waiting for room in the queue.
    if (removed)
      d.framesCondition.wakeAll();
    return shown;
  }

  // Steps from a queued frame to a neighbour, stopping at the ends of the queue: in a queue of
  // five, offset 4 from index 3 gives index 4. The result is null when the reference is null or no
  // longer queued.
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
    // If this was the last reference, the frame is released here, after the queue's lock is gone.
    ref.reset();
    return result;
  }

  bool FfmpegDecoder::isEof() const
  {
    if (!finished())
      return false;
    {
      Torvik::Guard guard(m_d->framesMutex);
      // The shown frame stays queued, so a single remaining frame counts as already shown, while
      // two mean that a picture is still to come. Buffered audio also has to run out.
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
    // Full range is used only for a datapath device whose stream says so or says nothing; all
    // other video is treated as 16 to 235.
    const bool full = m_d->datapathDevice && (range == AVCOL_RANGE_JPEG || range == AVCOL_RANGE_UNSPECIFIED);
    return yuvMatrixFor(m_d->colorspace, full);
  }

  // Builds the conversion from Y, U, V to R, G, B, one row after the other, from swscale's 16.16
  // fixed-point coefficients.
  Geomi::Matrix4T<float> FfmpegDecoder::yuvMatrixFor(int colorspace, bool fullRange)
  {
    const int* c = sws_getCoefficients(colorspace);
    const double black = fullRange ? 0.0 : 16.0;
    const double white = fullRange ? 255.0 : 235.0;
    const double s = 255.0 / (white - black);
    // For limited range s is 255 / 219, about 1.164, and o about -0.073, so that 16 / 255 maps to
    // 0 and 235 / 255 to 1. Chroma is centred on 0.5, so half of each chroma factor is taken off
    // the row's offset as well.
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

  // The thread is stopped and waited for before the pointer is dropped, because runDecoder still
  // tells the transfer about the end on its way out. The mutex is taken only after the wait.
  void FfmpegDecoder::audioTransferDeleted()
  {
    close();
    if (isRunning())
      waitEnd(0);
    std::lock_guard lock(m_d->transferMutex);
    m_d->audioTransfer.reset();
  }

  // The values are read one after another, not under one lock, so they may belong to slightly
  // different moments.
  BufferState FfmpegDecoder::bufferState() const
  {
    BufferState state;
    {
      Torvik::Guard guard(m_d->framesMutex);
      state.queuedFrames = int(m_d->frames.size());
    }
    state.maxQueuedFrames = m_d->videoBufferFrames;
    const int rate = m_d->audioSampleRate;
    // The test keeps an unknown rate from dividing by zero. 24000 samples at 48000 per second give
    // a capacity of 0.5 seconds.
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
    // Group 0 collects all six groups in order, a number from 1 to 6 gives just that group, and
    // any other value gives an empty list.
    for (int group = 1; group <= 6; ++group)
      if (pixelFormat == 0 || pixelFormat == group)
        list += groups[group - 1];
    return list;
  }

  // An explicit demuxer always wins. A source that fits neither pattern returns the empty name,
  // which leaves the choice open.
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

  // Looks the source up by its exact device string in the live monitor and never creates one;
  // without a monitor the answer is false. Because sources() waits for a running scan, this must
  // not be called from a direct listener of a scan event.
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
    // Keeps the end of a long source: three dots plus the last 47 characters make exactly 50.
    return QStringLiteral("...") + source.right(47);
  }

  uint64_t FfmpegDecoder::frameHoldersCreatedForTesting() { return detail::s_frameHoldersCreated.load(); }
}
