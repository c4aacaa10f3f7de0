// Screel/ffmpeg/FfmpegInit.hpp - the library's start-up and FFmpeg's
// process-wide set-up.
#pragma once

namespace Screel
{
  /// One-time start-up of the library: calls `ffmpegInit`.
  void init();
  /// Once per process: routes FFmpeg's log to the trace (the only place that
  /// sets FFmpeg's log callback), registers the input devices and starts the
  /// network layer. Safe against concurrent first calls.
  void ffmpegInit();
}
