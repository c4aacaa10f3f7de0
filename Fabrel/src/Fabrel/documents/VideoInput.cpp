// Fabrel/documents/VideoInput.cpp - client video inputs.
#include <Fabrel/documents/VideoInput.hpp>

namespace Fabrel
{
  namespace
  {
    constexpr uint32_t InputFlags = 1;
  } // namespace

  // The member inputName is stored under the attribute name "name", so lookups by name must use
  // that.
  VideoInput::VideoInput()
    : source(this, "source", QString()),
      inputName(this, "name", QString()),
      resolution(this, "resolution", Geomi::SizeT<int>(0, 0))
  {
    setFlags(InputFlags);
    // Index 0 is the width and index 1 the height, the order in which SizeT takes them.
    resolution.component(0)->setName("width");
    resolution.component(1)->setName("height");
  }

  VideoInput::~VideoInput() = default;

  VideoInputMap::VideoInputMap() { setFlags(InputFlags); }

  VideoInputMap::~VideoInputMap() = default;
} // namespace Fabrel
