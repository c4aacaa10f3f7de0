// Screel/capture/CaptureSource.hpp - the capture inputs found by discovery,
// the sources made of them, and the identity strings by which callers name
// a source.
#pragma once

#include <Geomi/Vector2T.hpp>

#include <QtCore/QString>

namespace Screel
{
  /// One video capture device as an enumerator reports it.
  struct VideoInput
  {
    QString name;
    /// The device's stable path; sources are identified by it when present.
    QString devicePath;
    QString rgbDeviceName;
    int rgbIndex = -1;
    QString magewellPath;
    /// The device's place in the machine's device tree.
    QString instanceId;
  };

  /// One audio capture device; all fields at their defaults is the empty
  /// audio input, and a source with it has no audio.
  struct AudioInput
  {
    QString name;
    QString devicePath;
    int waveInId = -1;

    bool isEmpty() const { return name.isEmpty() && devicePath.isEmpty() && waveInId == -1; }
  };

  /// Equal by `devicePath` when either has one, else by `name`.
  bool operator==(const VideoInput& a, const VideoInput& b);
  /// Equal by `devicePath` when either has one, else by `waveInId` and `name`.
  bool operator==(const AudioInput& a, const AudioInput& b);

  /// A capture source: a video input with at most one audio input. Card
  /// sources derive from it and report their real signal.
  class Source
  {
  public:
    struct SignalInfo
    {
      Geomi::Vector2T<int> size{0, 0};
      bool present = true;
    };

    Source() = default;
    Source(const VideoInput& videoInput, const AudioInput& audioInput);
    Source(const Source&) = default;
    Source& operator=(const Source&) = default;
    virtual ~Source();

    /// The current signal; a plain source reports 0 x 0 and present.
    virtual SignalInfo signalInfo() const;

    /// The size last reported by `signalInfo`.
    Geomi::Vector2T<int> size{0, 0};
    /// Announced ("source-added" sent and no "source-removed" since).
    bool active = false;
    VideoInput video;
    AudioInput audio;
  };

  /// Equal video inputs and equal audio inputs.
  bool operator==(const Source& a, const Source& b);
  /// The order of the current-source list: video key first, audio key second.
  bool sourceOrder(const Source& a, const Source& b);

  struct SourceOrderLess
  {
    bool operator()(const Source& a, const Source& b) const { return sourceOrder(a, b); }
  };

  /// How an enumerator's devices are named towards decoders.
  enum class DeviceStringForm
  {
    /// "video=" path-or-name [":audio=" path], every ':' turned into '_'.
    DIRECTSHOW,
    /// The video input's device path as it stands (paths may hold ':'),
    /// which the decoder opens as a V4L2 device; no audio part.
    DEVICE_PATH,
  };

  /// The string a decoder opens, and the `device` of the source's events.
  QString deviceString(const Source& source, DeviceStringForm form);
  /// "video=" name [":audio=" name], ':' turned into '_': the display name.
  QString displayLabel(const Source& source);
  /// A source holding only the video and audio names of a
  /// "video=...:audio=..." string; a default source for any other string.
  Source parseSourceString(const QString& text);
  /// A request string (hint or removal) in the form's terms: in the
  /// device-path form a string that is not a "video=" string is a published
  /// device path and designates the video input of that path.
  Source parseRequestString(const QString& text, DeviceStringForm form);
  /// The video input has a device path or, failing that, a name.
  bool isValid(const Source& source);
  /// Whether the request `request` (from `parseRequestString`) names the
  /// pair of `video` and `audio`, by the strings the monitor publishes.
  bool designates(const Source& request, const VideoInput& video, const AudioInput& audio);
}
