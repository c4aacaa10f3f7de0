// Media files made by the ffmpeg program at test time, once per process, in
// a temporary folder, and helpers that drive a decoder.
#pragma once

#include <Screel/ffmpeg/FfmpegDecoder.hpp>
#include <Screel/framework/VideoFrame.hpp>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace ScreelTest
{
  /// The path of the named medium, made on first use: "identity12.mp4"
  /// (12 s, the Y byte at (0, 0) is the frame number mod 256, key frames
  /// every 2 s), "identity10.mp4", "identity.ts", "joined.ts" (two 3 s
  /// files whose time stamps restart), "av.mkv" (a click each second, a
  /// white frame every 30th), "audio.wav", "surround.wav" (48 kHz 5.1),
  /// "rgb.mkv" (rgb24 ffv1), "raw.h264", "truncated.mp4", "cut-mdat.mp4" (a
  /// whole header before 16 bytes of media data: no frame), "hostile-rate.wav"
  /// (16-bit PCM declared at 1,044,389,632 Hz). Empty when the
  /// ffmpeg program failed (the test then fails).
  QString media(const QString& name);

  /// The Y byte at (0, 0).
  int lumaAt0(const Screel::VideoFrame& frame);

  /// A decoder made through `create` for `options` and started.
  std::shared_ptr<Screel::FfmpegDecoder> start(const Screel::AVDecoder::Options& options);
  /// Options for a file without audio, paused.
  Screel::AVDecoder::Options videoOptions(const QString& source);

  /// The oldest queued frame of the clock's generation without side effects
  /// (the clock is without position after a seek), waited for.
  std::shared_ptr<Screel::VideoFrame> waitOldest(Screel::FfmpegDecoder& decoder, int generation, int timeoutMs = 10000);
  /// Every queued frame from `first` on, oldest first.
  std::vector<std::shared_ptr<Screel::VideoFrame>> queued(Screel::FfmpegDecoder& decoder,
                                                          std::shared_ptr<Screel::VideoFrame> first);

  Torvik::TimeStamp seconds(double s);
}
