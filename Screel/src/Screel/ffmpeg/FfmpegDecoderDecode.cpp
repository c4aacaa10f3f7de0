// Screel/ffmpeg/FfmpegDecoderDecode.cpp - the FFmpeg decoder: filter graphs, the frame
// pool, and decoding video and audio packets.
#include <Screel/ffmpeg/FfmpegDecoderPrivate.hpp>

namespace Screel
{
  // Builds a chain of source, optional described filters, format filter and sink in `g`. On
  // failure `g` is reset to an empty FilterGraph, so a decode method testing its `graph` takes the
  // unfiltered path, and the reason goes to the log and to `failure` when given. The codec context
  // of the chosen kind must already be set, since it describes the source, and `g` must come in
  // empty because its graph pointer is overwritten.
  bool FfmpegDecoder::D::initFilters(FilterGraph& g, const QString& description, bool video, QString* failure)
  {
    const QString f = QStringLiteral("FfmpegDecoder::D::initFilters # %1 %2:")
                        .arg(options.source, video ? QStringLiteral("video") : QStringLiteral("audio"));
    int result = 0;
    AVFilterInOut* outputs = nullptr;
    AVFilterInOut* inputs = nullptr;
    // Single exit for failures. A negative `result` means an FFmpeg call failed and its error text
    // is appended; the null checks arrive here with a non-negative `result`, so just the message
    // is reported.
    auto fail = [&](const char* message) {
      QString reason = QLatin1String(message);
      if (result < 0)
      {
        detail::logAvError(f + ' ' + QLatin1String(message), result);
        char text[128];
        av_strerror(result, text, sizeof(text));
        reason += QStringLiteral(" - ") + QString::fromUtf8(text);
      }
      else
        Torvik::Trace::error("%s %s", f.toUtf8().constData(), message);
      if (failure)
        *failure = reason;
      avfilter_inout_free(&outputs);
      avfilter_inout_free(&inputs);
      // Freeing the graph also frees the filter contexts in it, so the source, sink and format
      // pointers in `g` would dangle without the reset that follows.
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
    // Zero turns off threading inside the graph. FFmpeg wants this set before the first filter is
    // added.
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
      // The format filter takes its accepted formats as names joined by '|', for example
      // "yuv420p|nv12". A number FFmpeg has no name for is logged and left out, and the rest of
      // the list still applies.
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
      // A decoder may not know its channel count yet. The source filter needs a definite layout,
      // so mono is assumed and written back into the codec context.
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
      // Planar float is required here: handOverAudio reads each channel plane as an array of
      // float. The layout comes from the options, so filtered sound reaches the transfer with that
      // layout at 44100 Hz whatever the input was.
      const QByteArray formatArgs = "sample_fmts=fltp:sample_rates=44100:channel_layouts=" + options.audioChannelLayout;
      if ((result = avfilter_graph_create_filter(&g.format, formatFilter, "format", formatArgs.constData(), nullptr,
                                                 g.graph)) < 0)
        return fail("Failed to create audio format filter");
    }
    // The graph is joined from its end: format to sink first, then either the source directly or
    // the described chain in front of the format filter. Whatever the description produces
    // therefore still passes the format filter.
    if ((result = avfilter_link(g.format, 0, g.sink, 0)) < 0)
      return fail("Failed to link format filter to buffer sink");
    if (description.isEmpty())
    {
      if ((result = avfilter_link(g.source, 0, g.format, 0)) < 0)
        return fail("Failed to link buffer source and buffer sink");
    }
    else
    {
      // The names are seen from the described chain's surroundings: `outputs` is the open output
      // of the source, which feeds the chain's "in", and `inputs` is the open input of the format
      // filter, which takes its "out". The names are duplicated because avfilter_inout_free
      // releases them.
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
      // The parser replaces both lists with whatever it left unconnected, so they are freed after
      // success as well.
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
        // The queue lock is released before the pool lock is taken, so the two are not held
        // together here.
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
      // The thread waiting here for video room cannot decode sound meanwhile. If the sound runs
      // low, the video limit grows by one and the test repeats, up to 40 frames. With
      // audioBufferSeconds at 2, growth starts below 0.3 buffered seconds.
      if (t && t->bufferedSeconds() < 0.15 * options.audioBufferSeconds && videoBufferFrames.load() < 40)
      {
        ++videoBufferFrames;
        continue;
      }
      // The wait is bounded, so a stop, a seek or falling sound is noticed even when nobody
      // signals the condition.
      framesCondition.wait(framesMutex, 100);
    }
  }

  // The first picture fixes format and size for this decoder; later ones must match all three
  // values. A mismatch sets the error state each time but is logged once, through the exchanged
  // flag.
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
    // This may block, so it comes before anything else is read or changed. Each failure below
    // returns before the picture is queued.
    std::shared_ptr<VideoFrameFfmpeg> queued = obtainFrame();
    if (!queued)
      return false;
    AVFrame* target = queued->holder.ensureFrame();
    if (!target)
      return false;
    // av_frame_ref needs a clean target, and a pooled holder may still carry an earlier picture.
    queued->holder.unreference();
    const bool onGpu = decoded->format == AV_PIX_FMT_CUDA;
    // A CUDA picture is checked and laid out as NV12, so it has that format's planes although its
    // data stays on the GPU.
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
      // Comparing with the last frame and appending happen under one lock, so the queue's end
      // cannot change in between. Steps back of up to 0.1 s are tolerated: after a frame at 12.0,
      // one at 11.95 stays in the generation, while one at 11.8 asks for a new one. Frames of
      // different generations are not compared.
      Torvik::Guard guard(framesMutex);
      if (!frames.empty() && frames.back()->generation == queued->generation &&
          queued->time < frames.back()->time - 0.1)
      {
        // The stream's time stamps jumped back (a joined file, a reset): a
        // new generation lets the clock restart on the new times.
        if (startGenerationUnlessSeeking())
        {
          // Offset and generation are read again, because starting a generation may have changed
          // them since they were first stored.
          queued->time = loopOffset + time;
          queued->generation = sync->generation();
        }
      }
      frames.push_back(queued);
    }
    framesCondition.wakeAll();
    return true;
  }

  // Sends the current packet and takes at most one frame from the decoder, so draining with empty
  // packets needs repeated calls. `time` becomes the picture's time in seconds, or stays NaN
  // without a time stamp. False covers errors as well as the ordinary cases of no frame yet or a
  // frame skipped after a seek.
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
    // Without a CUDA context to hand on, or with a filter graph in use, the picture is copied to
    // system memory as NV12.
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
      // The transfer copies pixels only. The time stamp read below must be carried over
      // separately, before the original is released.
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
      // On success the graph takes over the frame's reference and leaves `frame` blank, which is
      // why the same object can receive the sink's output.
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
      // One input may yield no output or several, so the sink is read until it is empty. An empty
      // sink counts as success unless this call discarded an output.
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
        // Filters can change the time base, so the sink's own is used: at 1/25, a pts of 50 is 2.0
        // s.
        const AVRational sinkBase = av_buffersink_get_time_base(videoFilter.sink);
        time = double(sinkBase.num) / double(sinkBase.den) * double(frame->pts);
        if (std::isfinite(videoSkipUntil) && time < videoSkipUntil)
        {
          dropped = true;
          av_frame_unref(frame);
          continue;
        }
        // The first picture at or past the target ends the skipping; otherwise later pictures with
        // smaller times would be dropped too.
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

  // Copies one block of planar float sound into the transfer, waiting for a slot. Without a
  // transfer the block is dropped and reported as Done. A pending seek ends the wait for filtered
  // blocks only; an unfiltered one waits for a slot or a stop.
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
      // While this thread waits, no new pictures are decoded. With at most one frame queued, the
      // sound limit is raised by 22050 samples, half a second at 44100 Hz, and the slot is
      // requested again at once. Growth ends when the limit reaches 264600.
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
    // `extended_data` is used because `data` has room for just eight channel pointers.
    std::vector<const float*> planes(size_t(std::max(channels, 0)));
    for (int c = 0; c < channels; ++c)
      planes[size_t(c)] = reinterpret_cast<const float*>(decoded->extended_data[c]);
    // The stamp uses the same loop offset and generation as queuePicture, keeping sound and
    // pictures on one time line. The slot is filled before commit hands it over.
    AudioTransfer::fillSlotFromPlanar(*slot, {loopOffset + time, sync->generation()}, channels, n, planes.data());
    t->commit(n);
    return HandOff::Done;
  }

  // Sends one packet and, unlike the video side, takes out all the frames it yields. An empty
  // packet is sent as null to start draining. True means at least one frame got past the skip
  // target; a seek arriving during a filtered hand-over gives false. `time` keeps the caller's
  // value while no time stamp is known.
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
      // Times are counted in samples, and a frame without a stamp continues where the previous one
      // ended. With a packet time base of 1/1000 and 48000 Hz, pts 500 becomes 24000, or 0.5 s;
      // after 1024 samples the next frame is expected at 25024.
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
        // Skipping works on whole frames by their start: with a target of 2.00, a frame starting
        // at 1.99 is dropped even if it runs past the target.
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
        // A filter may hold sound back or release several blocks at once, so an empty sink simply
        // leads on to the next decoded frame.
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
}
