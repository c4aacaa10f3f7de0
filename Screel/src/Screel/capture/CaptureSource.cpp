/*
 * Compares and orders capture inputs and translates sources to and from the strings that name
 * them. Identity rests on the device path and falls back to other fields where there is none.
 * `deviceString` and `displayLabel` write the strings, `parseRequestString` turns one back into a
 * partly filled `Source`, and `designates` matches that against real inputs, since replaced colons
 * can't be restored.
 */
#include <Screel/capture/CaptureSource.hpp>

#include <QtCore/QRegularExpression>

namespace Screel
{
  namespace
  {
    // Not reversible: "a:b" and "a_b" both give "a_b".
    QString underscored(QString text) { return text.replace(QLatin1Char(':'), QLatin1Char('_')); }

    /// -1, 0 or 1 for a before, equal to or after b by the video key.
    int compareVideo(const VideoInput& a, const VideoInput& b)
    {
      // Inputs with a path come before those without, so a path is never compared with a name.
      const bool aPath = !a.devicePath.isEmpty();
      const bool bPath = !b.devicePath.isEmpty();
      if (aPath != bPath)
        return aPath ? -1 : 1;
      const QString& x = aPath ? a.devicePath : a.name;
      const QString& y = aPath ? b.devicePath : b.name;
      return x < y ? -1 : (y < x ? 1 : 0);
    }

    // Ranks by kind first: inputs with a path, then those with a `waveInId`, then the rest. The
    // name decides only when neither input has a path or an id.
    int compareAudio(const AudioInput& a, const AudioInput& b)
    {
      const bool aPath = !a.devicePath.isEmpty();
      const bool bPath = !b.devicePath.isEmpty();
      if (aPath != bPath)
        return aPath ? -1 : 1;
      if (aPath)
        return a.devicePath < b.devicePath ? -1 : (b.devicePath < a.devicePath ? 1 : 0);
      const bool aId = a.waveInId != -1;
      const bool bId = b.waveInId != -1;
      if (aId != bId)
        return aId ? -1 : 1;
      if (aId)
        return a.waveInId < b.waveInId ? -1 : (b.waveInId < a.waveInId ? 1 : 0);
      return a.name < b.name ? -1 : (b.name < a.name ? 1 : 0);
    }
  }

  bool operator==(const VideoInput& a, const VideoInput& b)
  {
    if (!a.devicePath.isEmpty() || !b.devicePath.isEmpty())
      return a.devicePath == b.devicePath;
    return a.name == b.name;
  }

  bool operator==(const AudioInput& a, const AudioInput& b)
  {
    if (!a.devicePath.isEmpty() || !b.devicePath.isEmpty())
      return a.devicePath == b.devicePath;
    return a.waveInId == b.waveInId && a.name == b.name;
  }

  Source::Source(const VideoInput& videoInput, const AudioInput& audioInput) : video(videoInput), audio(audioInput) {}

  Source::~Source() = default;

  Source::SignalInfo Source::signalInfo() const { return SignalInfo{}; }

  bool operator==(const Source& a, const Source& b) { return a.video == b.video && a.audio == b.audio; }

  bool sourceOrder(const Source& a, const Source& b)
  {
    const int video = compareVideo(a.video, b.video);
    if (video != 0)
      return video < 0;
    return compareAudio(a.audio, b.audio) < 0;
  }

  QString deviceString(const Source& source, DeviceStringForm form)
  {
    const QString& video = source.video.devicePath.isEmpty() ? source.video.name : source.video.devicePath;
    if (form == DeviceStringForm::DEVICE_PATH)
      return video;
    // With paths "a:b" and "c:d" the result is "video=a_b:audio=c_d". An audio input without a
    // path adds no part, even if it has a name.
    QString text = QStringLiteral("video=") + underscored(video);
    if (!source.audio.devicePath.isEmpty())
      text += QStringLiteral(":audio=") + underscored(source.audio.devicePath);
    return text;
  }

  QString displayLabel(const Source& source)
  {
    QString text = QStringLiteral("video=") + underscored(source.video.name);
    // The path decides whether there is an audio part, though the name is what it shows.
    if (!source.audio.devicePath.isEmpty())
      text += QStringLiteral(":audio=") + underscored(source.audio.name);
    return text;
  }

  Source parseSourceString(const QString& text)
  {
    static const QRegularExpression pattern(QStringLiteral("^video=([^:]*)(:audio=(.*))?$"));
    Source source;
    const QRegularExpressionMatch match = pattern.match(text);
    // Index 3 means that the audio part was there. "video=Cam" stops at index 1 and gives a
    // default source, while "video=Cam:audio=" gives "Cam" with an empty audio name.
    if (match.hasMatch() && match.lastCapturedIndex() == 3)
    {
      source.video.name = match.captured(1);
      source.audio.name = match.captured(3);
    }
    return source;
  }

  Source parseRequestString(const QString& text, DeviceStringForm form)
  {
    if (form == DeviceStringForm::DEVICE_PATH && !text.isEmpty() && !text.startsWith(QLatin1String("video=")))
    {
      Source source;
      source.video.devicePath = text;
      return source;
    }
    return parseSourceString(text);
  }

  bool isValid(const Source& source) { return !source.video.devicePath.isEmpty() || !source.video.name.isEmpty(); }

  bool designates(const Source& request, const VideoInput& video, const AudioInput& audio)
  {
    // A published device path names the video input alone (that form has no audio).
    if (!request.video.devicePath.isEmpty())
      return request.video.devicePath == video.devicePath && audio.isEmpty();
    // A "video=...:audio=..." string holds either the published device string's
    // parts (paths, ':' turned into '_') or the display label's (names).
    const QString& v = request.video.name;
    // The request's colons may have been replaced, so the candidates are converted the same way:
    // "Cam_1" names the input "Cam:1". An absent path is skipped, or an empty request name would
    // equal it.
    const bool videoMatch = v == video.name || v == underscored(video.name) ||
                            (!video.devicePath.isEmpty() && v == underscored(video.devicePath));
    if (!videoMatch)
      return false;
    const QString& a = request.audio.name;
    if (audio.isEmpty())
      return a.isEmpty();
    return a == audio.name || a == underscored(audio.name) ||
           (!audio.devicePath.isEmpty() && a == underscored(audio.devicePath));
  }
}
