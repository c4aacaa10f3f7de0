// Screel/ffmpeg/CaptureFormatScan.hpp - listing a capture device's formats through FFmpeg.
#pragma once

#include <Screel/capture/VideoInputFormat.hpp>

#include <QtCore/QMap>
#include <QtCore/QString>

#include <vector>

struct AVInputFormat;

namespace Screel
{
  /// Opens the video part of `device` ("video=..." optionally joined by ':'
  /// to an "audio=..." part) once with "list_options" and collects the
  /// formats the input prints. Empty, without touching FFmpeg, when the
  /// string has no video part.
  std::vector<VideoInputFormat> scanInputFormats(const QString& device, const AVInputFormat* inputFormat,
                                                 QMap<QString, QString> options);
  /// The video part of a device string: its last ':' piece that begins with "video=", or empty.
  QString videoPartOf(const QString& device);
}
