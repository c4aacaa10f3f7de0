/*
 * Gives the defaults a codec inherits: no compressed levels, no premultiplied output.
 */
#include <Glimra/image/ImageCodec.hpp>

namespace Glimra
{
  ImageCodec::~ImageCodec() = default;

  bool ImageCodec::read(CompressedImage&, QFile&, int) { return false; }

  bool ImageCodec::canWritePremultipliedAlpha() const { return false; }
}
