/*
 * Turns a capture device's option listing into formats, picks one for a decoder's options and
 * writes the pick back as demuxer options. The parser carries the current pin and codec or pixel
 * format from line to line, and a size line turns that state into one or more formats. The choice
 * drops formats that break a requirement and compares the others with the best so far; hints only
 * rank. A pick outside the hints is still returned, with one warning per source, remembered in a
 * process-wide set behind a mutex.
 */
#include <Screel/capture/VideoInputFormat.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QRegExp>
#include <QtCore/QStringList>

#include <cmath>
#include <map>
#include <set>

namespace Screel
{
  namespace
  {
    struct WarnedSources
    {
      Torvik::Mutex mutex{false};
      std::set<QString> sources;
    };

    WarnedSources& warnedSources()
    {
      static WarnedSources warned;
      return warned;
    }

    bool rateInside(const VideoInputFormat& f, const AVDecoder::VideoStreamHints& h)
    {
      return f.frameRate >= h.minFps && f.frameRate <= h.maxFps;
    }

    bool sizeInside(const VideoInputFormat& f, const AVDecoder::VideoStreamHints& h)
    {
      // A pin that offers a range of sizes counts as inside whatever the hints say.
      if (f.width == -1 && f.height == -1)
        return true;
      return f.width >= h.minWidth && f.width <= h.maxWidth && f.height >= h.minHeight && f.height <= h.maxHeight;
    }

    int64_t pixelCount(const VideoInputFormat& f)
    {
      // A size range counts as a single pixel, so a fixed size of more than one pixel beats it
      // when everything before was equal.
      if (f.width == -1 && f.height == -1)
        return 1;
      return int64_t(f.width) * int64_t(f.height);
    }

    bool meetsRequirements(const VideoInputFormat& f, const AVDecoder::Options& options)
    {
      const auto& demux = options.demuxerOptions;
      if (demux.contains(QStringLiteral("video_pin_name")) && f.pin != demux.value(QStringLiteral("video_pin_name")))
        return false;
      if (demux.contains(QStringLiteral("pixel_format")) &&
          f.pixelFormatName != demux.value(QStringLiteral("pixel_format")))
        return false;
      if (demux.contains(QStringLiteral("video_size")))
      {
        // A value that is not of the form "640x480" sets no requirement.
        QRegExp size(QStringLiteral("(\\d+)x(\\d+)"));
        if (size.exactMatch(demux.value(QStringLiteral("video_size"))) &&
            (f.width != size.cap(1).toInt() || f.height != size.cap(2).toInt()))
          return false;
      }
      if (demux.contains(QStringLiteral("framerate")))
      {
        const double rate = demux.value(QStringLiteral("framerate")).toDouble();
        // The tolerance absorbs rounding only: 29.97 does not satisfy a request for 30. Text that
        // is not a plain number, such as the "10000000:333333" written for dshow, converts to 0
        // and requires nothing.
        if (rate > 0 && std::abs(f.frameRate - rate) > 0.001)
          return false;
      }
      // The numbers are the pixel format groups of FfmpegDecoder::supportedPixelFormats. Groups 3
      // to 6 also rule out compressed formats, because the kind has to match exactly.
      switch (options.pixelFormat)
      {
      case 3:
      case 4:
        return f.kind == VideoInputFormat::KIND_RGB;
      case 5:
      case 6:
        return f.kind == VideoInputFormat::KIND_YUV;
      default:
        return true;
      }
    }

    /// -1 never replaces, 1 replaces, 0 undecided.
    int decide(bool candidateGood, bool bestGood)
    {
      if (candidateGood == bestGood)
        return 0;
      return candidateGood ? 1 : -1;
    }

    // The criteria run from most to least important, and the first one that differs decides. With
    // both formats inside the hints and of the same kind, 1920x1080 at 30 beats 1280x720 at 60,
    // since pixels are compared before the rate.
    bool replaces(const VideoInputFormat& c, const VideoInputFormat& best, const AVDecoder::VideoStreamHints& h)
    {
      if (int d = decide(c.kind != VideoInputFormat::KIND_OTHER, best.kind != VideoInputFormat::KIND_OTHER))
        return d > 0;
      if (int d = decide(rateInside(c, h), rateInside(best, h)))
        return d > 0;
      if (int d = decide(sizeInside(c, h), sizeInside(best, h)))
        return d > 0;
      if (h.preferUncompressed)
        if (int d = decide(c.kind != VideoInputFormat::KIND_COMPRESSED, best.kind != VideoInputFormat::KIND_COMPRESSED))
          return d > 0;
      const int64_t cp = pixelCount(c);
      const int64_t bp = pixelCount(best);
      if (cp != bp)
        return cp > bp;
      if (c.frameRate != best.frameRate)
        return c.frameRate > best.frameRate;
      // On a full tie the later format wins, unless that would give up a YUV format for one of
      // another kind.
      return !(best.kind == VideoInputFormat::KIND_YUV && c.kind != VideoInputFormat::KIND_YUV);
    }

    QString rateText(double rate)
    {
      // 30.0004 prints as "30", while 29.97 prints as "29.970".
      if (std::abs(rate - std::round(rate)) <= 0.001)
        return QString::number(qint64(std::llround(rate)));
      return QString::number(rate, 'f', 3);
    }

    void warnFormats(const std::vector<VideoInputFormat>& formats, const QString& source)
    {
      std::map<QString, QStringList> entries;
      for (const VideoInputFormat& f : formats)
      {
        const QString entry = QStringLiteral("%1x%2@").arg(f.width).arg(f.height) + rateText(f.frameRate);
        // Formats from the parser have just one of the two names set, so joining them gives
        // whichever exists. The same size and rate offered by several pins is listed once.
        QStringList& list = entries[f.codecName + f.pixelFormatName];
        if (!list.contains(entry))
          list.append(entry);
      }
      QString text =
        QStringLiteral("Failed to find optimal video input format for video input %1, available formats:").arg(source);
      for (const auto& [name, list] : entries)
        text += QStringLiteral("\n  %1: %2").arg(name, list.join(QStringLiteral(", ")));
      Torvik::Trace::warning("%s", text.toUtf8().constData());
    }
  }

  int VideoInputFormat::kindOf(const QString& codecName, const QString& pixelFormatName)
  {
    if (!codecName.isEmpty())
      return KIND_COMPRESSED;
    if (pixelFormatName.contains(QLatin1String("rgb")) || pixelFormatName.contains(QLatin1String("bgr")))
      return KIND_RGB;
    if (pixelFormatName.contains(QLatin1String("yuv")) || pixelFormatName.contains(QLatin1String("yuyv")))
      return KIND_YUV;
    return KIND_OTHER;
  }

  bool VideoInputFormatParser::parseLine(int level, const QString& line)
  {
    // FFmpeg's information level.
    if (level != 32)
      return false;
    int start = 0;
    while (start < line.size() && line[start] == ' ')
      ++start;
    const QString text = line.mid(start);
    QRegExp pin(QStringLiteral("Pin \"(.+)\"\\s.*"));
    QRegExp pixelFormat(QStringLiteral("pixel_format=(.+)"));
    QRegExp codec(QStringLiteral("vcodec=(.+)"));
    QRegExp unknown(QStringLiteral(".*unknown compression type.*"));
    QRegExp sizes(QStringLiteral("min s=(\\d+)x(\\d+)\\s+fps=([\\d.]+)\\s+max s=(\\d+)x(\\d+)\\s+fps=([\\d.]+)"));
    if (pin.exactMatch(text))
    {
      // A new pin starts from an empty state, so a codec or pixel format of the previous pin can't
      // leak into its sizes.
      m_state = VideoInputFormat();
      m_state.pin = pin.cap(1);
    }
    else if (pixelFormat.exactMatch(text))
    {
      m_state.pixelFormatName = pixelFormat.cap(1);
      // Setting one name clears the other, which keeps the state to the single name that the size
      // branch asks for.
      m_state.codecName.clear();
    }
    else if (codec.exactMatch(text))
    {
      m_state.codecName = codec.cap(1);
      m_state.pixelFormatName.clear();
    }
    else if (unknown.exactMatch(text))
    {
      // With both names empty, the size lines that follow are dropped until the next codec or
      // pixel format line.
      m_state.codecName.clear();
      m_state.pixelFormatName.clear();
    }
    else if (sizes.exactMatch(text))
    {
      if (!m_state.pin.isEmpty() && (m_state.codecName.isEmpty() != m_state.pixelFormatName.isEmpty()))
        addFormats(sizes.cap(1).toInt(), sizes.cap(2).toInt(), sizes.cap(3).toDouble(), sizes.cap(4).toInt(),
                   sizes.cap(5).toInt(), sizes.cap(6).toDouble());
    }
    return true;
  }

  void VideoInputFormatParser::addFormats(int minWidth, int minHeight, double minRate, int maxWidth, int maxHeight,
                                          double maxRate)
  {
    VideoInputFormat f = m_state;
    f.kind = VideoInputFormat::kindOf(f.codecName, f.pixelFormatName);
    // Only equal minimum and maximum sizes give a fixed size; otherwise width and height stay -1.
    if (minWidth == maxWidth && minHeight == maxHeight)
    {
      f.width = minWidth;
      f.height = minHeight;
    }
    f.frameRate = minRate;
    m_formats.push_back(f);
    // Splits a rate range into its minimum, the usual rates well inside it and its maximum. For 5
    // to 60 this adds 5, then 30 (5 < 20 and 60 >= 40), skips 60 and 120 here, and adds 60 as the
    // maximum below.
    for (double e : {30.0, 60.0, 120.0})
    {
      if (m_formats.back().frameRate < e - 10 && maxRate >= e + 10)
      {
        f.frameRate = e;
        m_formats.push_back(f);
      }
    }
    if (maxRate > m_formats.back().frameRate)
    {
      f.frameRate = maxRate;
      m_formats.push_back(f);
    }
  }

  const VideoInputFormat* chooseFormat(const std::vector<VideoInputFormat>& formats, const AVDecoder::Options& options)
  {
    const VideoInputFormat* best = nullptr;
    for (const VideoInputFormat& f : formats)
    {
      if (!meetsRequirements(f, options))
        continue;
      // The result points into the caller's vector, so it is valid only while that vector lives
      // and is not changed.
      if (!best || replaces(f, *best, options.hints))
        best = &f;
    }
    if (!best)
      return nullptr;
    const auto& h = options.hints;
    const bool breaksHint = !rateInside(*best, h) || !sizeInside(*best, h) ||
                            (h.preferUncompressed && best->kind == VideoInputFormat::KIND_COMPRESSED);
    if (breaksHint)
    {
      WarnedSources& warned = warnedSources();
      Torvik::Guard guard(warned.mutex);
      // insert reports true only for a source not seen before, so reopening the same device does
      // not repeat the warning.
      if (warned.sources.insert(options.source).second)
        warnFormats(formats, options.source);
    }
    return best;
  }

  void applyFormatOptions(const VideoInputFormat& format, AVDecoder::Options& options)
  {
    auto& demux = options.demuxerOptions;
    // Parts the format does not know are left alone, so an option that was already set for them
    // stays in force.
    if (!format.pin.isEmpty())
      demux.insert(QStringLiteral("video_pin_name"), format.pin);
    if (!format.pixelFormatName.isEmpty())
      demux.insert(QStringLiteral("pixel_format"), format.pixelFormatName);
    if (format.width >= 0 && format.height >= 0)
      demux.insert(QStringLiteral("video_size"), QStringLiteral("%1x%2").arg(format.width).arg(format.height));
    if (format.frameRate > 0)
    {
      // For dshow the rate is written as a ratio over a whole number of 100 ns units: 30 gives
      // 10000000 / 30, rounded to 333333, hence "10000000:333333".
      if (options.demuxer == QLatin1String("dshow"))
        demux.insert(QStringLiteral("framerate"),
                     QStringLiteral("10000000:%1").arg(quint64(std::llround(10000000.0 / format.frameRate))));
      else
        demux.insert(QStringLiteral("framerate"), QString::number(format.frameRate, 'g', 6));
    }
  }
}
