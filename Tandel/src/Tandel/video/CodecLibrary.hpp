// Tandel/video/CodecLibrary.hpp - the video codec library's functions, loaded
// when a video stream first needs them, and FFmpeg's network and device
// layers, set up when a client first takes part in a stream.
#pragma once

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

#include <QtCore/QString>

#include <memory>

namespace Tandel::CodecLibrary
{
  /// The functions of libavcodec and libavutil that the video streams use.
  /// The libraries (the major versions the build saw) are opened on first
  /// use instead of at program start: with the codecs they pull in they are
  /// about a hundred libraries, which every program of the engine would
  /// otherwise map and relocate at start whether it ever touches a video.
  struct Functions
  {
    decltype(&::av_buffer_create) bufferCreate;
    decltype(&::av_dict_free) dictFree;
    decltype(&::av_dict_set) dictSet;
    decltype(&::av_frame_alloc) frameAlloc;
    decltype(&::av_frame_clone) frameClone;
    decltype(&::av_frame_free) frameFree;
    decltype(&::av_frame_get_buffer) frameGetBuffer;
    decltype(&::av_frame_unref) frameUnref;
    decltype(&::av_packet_alloc) packetAlloc;
    decltype(&::av_packet_free) packetFree;
    decltype(&::avcodec_alloc_context3) allocContext;
    decltype(&::avcodec_find_decoder_by_name) findDecoderByName;
    decltype(&::avcodec_find_encoder_by_name) findEncoderByName;
    decltype(&::avcodec_free_context) freeContext;
    decltype(&::avcodec_open2) open;
    decltype(&::avcodec_receive_frame) receiveFrame;
    decltype(&::avcodec_receive_packet) receivePacket;
    decltype(&::avcodec_send_frame) sendFrame;
    decltype(&::avcodec_send_packet) sendPacket;
  };

  /// The loaded functions, or nullptr when a library or a function is
  /// missing (`loadError()` says which). Loaded once, from any thread.
  [[nodiscard]] const Functions* functions();

  /// Why the functions could not be loaded; empty when they were.
  [[nodiscard]] QString loadError();

  /// Loads the functions from the libraries of the given names (tests name
  /// missing ones); nullptr with the reason in `error` when that fails.
  [[nodiscard]] std::unique_ptr<const Functions> loadFrom(const char* avutilName, const char* avcodecName,
                                                          QString* error);

  /// The set-up functions of FFmpeg's network layer (libavformat) and device
  /// layer (libavdevice). The two libraries are opened by soname as the
  /// codec libraries are, and only by a client that streams: libavdevice
  /// alone maps some two hundred libraries (udev, GL and X among them) that
  /// no server program has any use for.
  struct LayerFunctions
  {
    int (*networkInit)();
    void (*registerAllDevices)();
  };

  /// Opens libavformat and libavdevice and sets both layers up
  /// (`avformat_network_init`, `avdevice_register_all`), once for the
  /// process, from any thread; every later call returns the first answer.
  /// False when a library or a function is missing (`layersError()` says
  /// which).
  bool setUpStreamLayers();

  /// Why the layers could not be set up (setting them up, as
  /// `setUpStreamLayers()` does, when nothing has yet); empty when they were.
  [[nodiscard]] QString layersError();

  /// How many times this process has set the layers up: 0 before the first
  /// successful `setUpStreamLayers()`, 1 after it, never more.
  [[nodiscard]] int layerSetUps();

  /// Loads the set-up functions from the libraries of the given names (tests
  /// name missing ones) without calling them; nullptr with the reason in
  /// `error` when that fails.
  [[nodiscard]] std::unique_ptr<const LayerFunctions> loadLayersFrom(const char* avformatName, const char* avdeviceName,
                                                                     QString* error);
} // namespace Tandel::CodecLibrary
