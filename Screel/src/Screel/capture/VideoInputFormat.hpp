// Screel/capture/VideoInputFormat.hpp - the formats a capture device offers,
// the choice of the best one for a decoder's options, and writing it into
// the demuxer options.
#pragma once

#include <Screel/framework/AVDecoder.hpp>

#include <QtCore/QString>

#include <functional>
#include <vector>

namespace Screel
{
  /// One offered format.
  struct VideoInputFormat
  {
    enum Kind
    {
      KIND_OTHER = 0,
      KIND_RGB = 1,
      KIND_YUV = 2,
      KIND_COMPRESSED = 3,
    };

    int kind = KIND_OTHER;
    /// Output pin name.
    QString pin;
    /// Codec of a compressed format ("vcodec="), empty otherwise.
    QString codecName;
    /// Pixel format of an uncompressed format ("pixel_format="), empty otherwise.
    QString pixelFormatName;
    /// -1 when the pin offers a range of sizes.
    int width = -1;
    int height = -1;
    double frameRate = 0.0;

    /// The kind the names give: compressed with a codec, else by the pixel format name.
    static int kindOf(const QString& codecName, const QString& pixelFormatName);
  };

  /// Turns the lines of a device's option listing, one at a time, into formats.
  class VideoInputFormatParser
  {
  public:
    /// Handles one log line; false for a level other than information (the
    /// line is then logged as usual), true when the line is consumed.
    bool parseLine(int level, const QString& line);
    [[nodiscard]] const std::vector<VideoInputFormat>& formats() const { return m_formats; }

  private:
    void addFormats(int minWidth, int minHeight, double minRate, int maxWidth, int maxHeight, double maxRate);

    VideoInputFormat m_state;
    std::vector<VideoInputFormat> m_formats;
  };

  /// The best format under the options' requirements and hints (a pointer
  /// into `formats`), or null when none meets the requirements.
  const VideoInputFormat* chooseFormat(const std::vector<VideoInputFormat>& formats, const AVDecoder::Options& options);
  /// Writes the format's pin, pixel format, size and rate into the demuxer options.
  void applyFormatOptions(const VideoInputFormat& format, AVDecoder::Options& options);
}
