/*
 * Opens the video part of a capture device through FFmpeg only to have its options printed, and
 * feeds the printed lines to a format parser by way of the log context's interceptor.
 */
#include <Screel/ffmpeg/CaptureFormatScan.hpp>

#include <Screel/ffmpeg/FfmpegLogPrivate.hpp>

#include <QtCore/QStringList>

extern "C"
{
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace Screel
{
  QString videoPartOf(const QString& device)
  {
    QString video;
    for (const QString& piece : device.split(':'))
      if (piece.startsWith(QLatin1String("video=")))
        video = piece;
    return video;
  }

  std::vector<VideoInputFormat> scanInputFormats(const QString& device, const AVInputFormat* inputFormat,
                                                 QMap<QString, QString> options)
  {
    const QString video = videoPartOf(device);
    if (video.isEmpty())
      return {};
    options.insert(QStringLiteral("list_options"), QStringLiteral("true"));
    AVDictionary* dictionary = nullptr;
    detail::dictionaryFromOptions(options, &dictionary, nullptr);
    AVFormatContext* context = avformat_alloc_context();
    VideoInputFormatParser parser;
    std::function<bool(int, const char*)> interceptor = [&parser](int level, const char* line) {
      return parser.parseLine(level, QString::fromUtf8(line));
    };
    detail::LogContext& log = detail::logContext();
    auto* previous = log.logInterceptor;
    // The interceptor refers to locals of this function, so the earlier pointer has to be back in
    // place before they go out of scope.
    log.logInterceptor = &interceptor;
    const QByteArray url = video.toUtf8();
    if (context)
      (void)avformat_open_input(&context, url.constData(), inputFormat, &dictionary);
    log.logInterceptor = previous;
    // A failed avformat_open_input frees the context and sets the pointer to null, so this closes
    // only an input that did open.
    if (context)
    {
      avformat_close_input(&context);
      avformat_free_context(context);
    }
    av_dict_free(&dictionary);
    return parser.formats();
  }
}
