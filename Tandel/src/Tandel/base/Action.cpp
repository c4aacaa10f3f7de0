#include <Tandel/base/Action.hpp>

namespace Tandel
{
  // Out of line, so that the vtable of the base is emitted once, here.
  Action::~Action() = default;
} // namespace Tandel
