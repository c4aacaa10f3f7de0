/*
 * Defines the creator interface's virtual destructor out of line.
 */
#include <Tandel/video/VideoStreamCreator.hpp>

namespace Tandel
{
  VideoStreamCreator::~VideoStreamCreator() = default;
} // namespace Tandel
