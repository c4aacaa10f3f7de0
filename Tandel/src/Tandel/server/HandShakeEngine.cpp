#include <Tandel/server/HandShakeEngine.hpp>

namespace Tandel
{
  HandShakeEngine::HandShakeEngine() = default;
  HandShakeEngine::~HandShakeEngine() = default;

  RefusalThrottle* HandShakeEngine::refusalThrottle()
  {
    return nullptr;
  }
} // namespace Tandel
