// Screel/ffmpeg/FfmpegDecoderSeek.cpp - the FFmpeg decoder: seeking by generations and
// choosing the frame to show.
#include <Screel/ffmpeg/FfmpegDecoderPrivate.hpp>

namespace Screel
{
  // The answer is a snapshot, as a request may arrive right after the lock is released. Decisions
  // that must stay true use startGenerationUnlessSeeking().
  bool FfmpegDecoder::D::seekPending()
  {
    Torvik::Guard guard(seekMutex);
    return pendingSeek.type != SEEK_NONE;
  }

  // The caller must hold framesMutex, since the queue is emptied here. Pictures from before the
  // jump are dropped so that they cannot be shown on the new timeline, and waiting threads are
  // woken because the queue has room again.
  void FfmpegDecoder::D::startGeneration(int generation)
  {
    sync->startGeneration(generation);
    frames.clear();
    framesCondition.wakeAll();
  }

  // Keeps seekMutex from the test to the change, so a request posted under that lock cannot slip
  // in between and be overtaken by this generation. The caller must already hold framesMutex.
  bool FfmpegDecoder::D::startGenerationUnlessSeeking()
  {
    Torvik::Guard guard(seekMutex);
    if (pendingSeek.type != SEEK_NONE)
      return false;
    startGeneration(sync->generation() + 1);
    return true;
  }

  // Rewinds in place if the input allows it, and otherwise closes and reopens the source. It
  // starts no generation; that is left to the caller.
  bool FfmpegDecoder::D::seekToBeginning()
  {
    if (seekable)
    {
      const int flags = byteSeek ? AVSEEK_FLAG_BYTE : 0;
      // Containers need not start at 0. If start_time is 1400000 the rewind goes to 1.4 s, while a
      // seek by bytes always goes to offset 0.
      const int64_t start = formatContext->start_time == AV_NOPTS_VALUE ? 0 : formatContext->start_time;
      const int64_t timestamp = byteSeek ? 0 : start;
      // Stream -1 means that the timestamp is in microseconds and not in a stream's own time base.
      // The full range on both sides accepts whatever position the demuxer can reach.
      const int result = avformat_seek_file(formatContext.get(), -1, INT64_MIN, timestamp, INT64_MAX, flags);
      if (result >= 0)
      {
        // Without the flush the codecs would still deliver frames decoded from data before the
        // jump.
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

  // Turns seconds, a fraction or a byte offset into one FFmpeg position, jumps, flushes the codecs
  // and then starts the given generation. The generation changes only after success, so a refused
  // request leaves the current one in force.
  bool FfmpegDecoder::D::seek(const SeekRequest& request, int generation)
  {
    const QByteArray s = prefix("seek").toUtf8();
    videoSkipUntil = kNaN;
    audioSkipUntil = kNaN;
    // Zero and negative values mean the beginning for every request type. This comes before the
    // seekable test, because seekToBeginning() can also reopen a source that cannot seek.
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
    // Formats marked for byte seeking use offsets even for a request in seconds, which is then
    // converted in proportion to the file size.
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
        // The jump may land before the requested time, so the exact second is kept as the limit
        // for skipping in both streams.
        if (request.flags & SEEK_FLAG_ACCURATE)
          videoSkipUntil = audioSkipUntil = request.value;
      }
      else if (request.type == SEEK_RELATIVE)
      {
        // Without a known duration a fraction of the time cannot be computed, so the same fraction
        // of the file size is used instead.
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
      // Requests count from 0 but the container may not: 2.5 s with a start_time of 1400000 gives
      // 2500000 + 1400000 = 3900000.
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
        // Assumes an even data rate: 10 s of a 40 s file with 1000000 bytes gives offset 250000,
        // so the position is an estimate.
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
    // A forward seek accepts only positions at or after the target, any other seek only those at
    // or before it.
    const int64_t min = forward ? timestamp : 0;
    const int64_t max = forward ? INT64_MAX : timestamp;
    if (avformat_seek_file(context, -1, min, timestamp, max, flags) < 0)
    {
      Torvik::Trace::error("%s Seek failed", s.constData());
      // Nothing has moved, so the marks must go; otherwise frames at the old position would be
      // skipped up to a time that was not reached.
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

  // Looks only at the end of the queue, where the latest picture is. If that one belongs to
  // another generation there is nothing valid to show yet.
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

  // Picks the picture for the given moment: the newest one in catch-up modes, the oldest one
  // before the clock runs, and otherwise the one matching the clock. With PLAY_FLAG_PEEK neither
  // the clock, the catch-up request nor the position is changed.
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
        // The clock is set to the picture shown, so normal playback continues from there and does
        // not return to the old time.
        sync->rebase(ts, newest->time, newest->generation);
      }
      return newest;
    }
    // Shows the first picture while waiting for sound, but for at most 2 s (2e9 ns), so a stream
    // whose audio never starts still plays. The clock is left alone meanwhile.
    if (hasAudioDecoder && !audioStarted && double(monotonicNs() - decodingStartNs.load()) < 2e9)
      return oldestOfGeneration(sync->generation());
    const auto [t, generation] = sync->currentTime(ts);
    // NaN means that the clock has no time yet; the first picture really shown sets it.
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
      // Keeps the last picture earlier than t. With pictures at 1.00, 1.04 and 1.08, t = 1.05
      // returns 1.04 and t = 0.90 returns 1.00, as nothing earlier exists. With t = 1.20 the loop
      // runs out holding 1.08.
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
    // Reached only when the queue is empty or every picture in it is earlier than t, which means
    // that decoding is behind the clock.
    if (candidate && !peek)
    {
      if (externalSync)
      {
        // Aims half a second past the clock to allow for the time the seek takes: with t = 12.0
        // and a picture at 10.5 it goes to 12.5.
        if (std::abs(t - candidate->time) > 1.0)
          owner->seek(SeekRequest{t + 0.5, SEEK_BY_SECONDS, 0});
      }
      else if (t - candidate->time > 1.0)
      {
        // The lock is needed again because starting a generation empties the queue; the candidate
        // survives through its own shared pointer.
        Torvik::Guard guard(framesMutex);
        if (startGenerationUnlessSeeking())
          sync->rebase(ts, candidate->time, candidate->generation);
      }
    }
    // Also reported for an empty queue, in which case the returned pointer is null.
    errors |= ERROR_UNDERRUN;
    return candidate;
  }

  // ---------------------------------------------------------------- the decoder

  FfmpegDecoder::FfmpegDecoder() : m_d(std::make_unique<D>(this)) { setName(QStringLiteral("FfmpegDecoder")); }

  // The order matters: clearing `running` interrupts blocking input, the gain of 0 silences the
  // output, and close() comes after waitEnd() because it frees the contexts that decoding uses.
  FfmpegDecoder::~FfmpegDecoder()
  {
    m_d->running = false;
    if (auto t = m_d->transfer())
      t->setGain(0.0f);
    waitEnd(0);
    m_d->close();
  }
}
