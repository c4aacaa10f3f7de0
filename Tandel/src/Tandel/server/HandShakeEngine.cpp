#include <Tandel/server/HandShakeEngine.hpp>

namespace Tandel
{
  HandShakeEngine::HandShakeEngine() = default;
  HandShakeEngine::~HandShakeEngine() = default;
} // namespace Tandel
