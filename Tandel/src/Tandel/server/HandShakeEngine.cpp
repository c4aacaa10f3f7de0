/*
 * Gives engines that override neither hook an empty refusal and a null throttle, so handshakes
 * proceed undelayed.
 */
#include <Tandel/server/HandShakeEngine.hpp>

#include <QtCore/QString>

namespace Tandel
{
  HandShakeEngine::HandShakeEngine() = default;
  HandShakeEngine::~HandShakeEngine() = default;

  QString HandShakeEngine::handShakeRefusal() const { return QString(); }

  RefusalThrottle* HandShakeEngine::refusalThrottle() { return nullptr; }
} // namespace Tandel
