/*
 * Defines the destructors of both frame classes, with default behaviour.
 */
#include <Screel/framework/VideoFrame.hpp>

namespace Screel
{
  VideoFrame::~VideoFrame() = default;
  Frame::~Frame() = default;
}
