// Gestra/NetBridgeProtocol.cpp - writers of the packets both sides send.
#include <Gestra/touch/NetBridgeProtocol.hpp>

#include <Gestra/touch/TouchImageFrame.hpp>

#include <Torvik/formats/BinaryData.hpp>

namespace Gestra::NetBridgeProtocol
{
  void writeHandshake(Torvik::BinaryData& out, int version)
  {
    out.writeInt32(MSG_HANDSHAKE);
    out.writeInt32(8);
    out.writeInt32(version);
  }

  void writeRequestSamples(Torvik::BinaryData& out, int enable)
  {
    out.writeInt32(MSG_REQUEST_SAMPLES);
    out.writeInt32(enable);
  }

  void writeRequestImages(Torvik::BinaryData& out, bool enable, int maxSize, int fps)
  {
    out.writeInt32(MSG_REQUEST_IMAGES);
    out.writeInt32(24);
    out.writeInt32(enable ? 1 : 0);
    out.writeInt32(maxSize);
    out.writeInt32(fps);
  }

  void writeImage(Torvik::BinaryData& out, const TouchImageFrame& frame)
  {
    out.writeInt32(MSG_IMAGE);
    out.writeInt32(static_cast<int32_t>(frame.index));
    out.writeBlob(frame.transform.data(), 36);
    out.writeInt32(frame.width);
    out.writeInt32(frame.height);
    out.writeBlob(frame.pixels.data(), frame.width * frame.height);
  }
} // namespace Gestra::NetBridgeProtocol
