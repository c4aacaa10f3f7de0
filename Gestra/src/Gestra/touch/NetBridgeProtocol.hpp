// Gestra/touch/NetBridgeProtocol.hpp - the packet types, versions and limits of the
// network bridge, shared by its server and its client.
//
// A message is a uint32 byte count and that many bytes (Torvik::BinaryData's
// frame); it holds packets back to back, each starting with an int32 type.
// Unknown types carry an int32 length first, so that a reader can skip them.
#pragma once

#include <cstdint>

namespace Torvik
{
  class BinaryData;
}

namespace Gestra
{
  struct TouchImageFrame;

  namespace NetBridgeProtocol
  {
    enum PacketType : int32_t
    {
      MSG_FPS = 0x10,
      MSG_REQUEST_SAMPLES = 0x70,
      MSG_SAMPLE = 0x71,
      MSG_CAMERA_INFO = 0x111,
      MSG_CAMERA_UNUSED_112 = 0x112,
      MSG_CAMERA_CALIBRATION = 0x113,
      MSG_END_OF_STREAM = 0x114,
      MSG_CAMERA_UNUSED_115 = 0x115,
      MSG_IMAGE = 0x116,
      MSG_UNUSED_200 = 0x200,
      MSG_UNUSED_201 = 0x201,
      MSG_SAVE_SUCCESS = 0x202,
      MSG_REQUEST_HANDSHAKE = 0x203,
      MSG_HANDSHAKE = 0x204,
      MSG_REQUEST_IMAGES = 0x300,
    };

    /// The version the server writes with and a client announces by default.
    constexpr int protocolVersion = 3;
    /// The port a client connects to when its configuration names none.
    constexpr int defaultPort = 5502;

    /// The largest message a server accepts from a client: requests are a
    /// few dozen bytes, so anything near this is hostile or broken.
    constexpr uint32_t maxClientMessageBytes = 1u << 20;
    /// The largest image side a client may ask for, in pixels.
    constexpr int maxImageSide = 4096;
    /// The largest message a client accepts from a server: one image of the
    /// largest size plus room for its fields or ten samples.
    constexpr uint32_t maxServerMessageBytes = uint32_t(maxImageSide) * uint32_t(maxImageSide) + (1u << 20);
    /// How long a side waits for the rest of a message (and a client for any
    /// message) before it gives the connection up, in milliseconds.
    constexpr int defaultReadTimeoutMs = 5000;

    /// `MSG_HANDSHAKE` with its length 8 and `version`.
    void writeHandshake(Torvik::BinaryData& out, int version);
    /// `MSG_REQUEST_SAMPLES` with `enable`.
    void writeRequestSamples(Torvik::BinaryData& out, int enable);
    /// `MSG_REQUEST_IMAGES` with length 24, enable, size and rate.
    void writeRequestImages(Torvik::BinaryData& out, bool enable, int maxSize, int fps);
    /// `MSG_IMAGE` with the frame's index, transform, size and exactly
    /// width x height pixel bytes; the frame must hold that many.
    void writeImage(Torvik::BinaryData& out, const TouchImageFrame& frame);
  } // namespace NetBridgeProtocol
} // namespace Gestra
