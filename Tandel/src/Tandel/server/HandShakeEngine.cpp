#include <Tandel/server/HandShakeEngine.hpp>

#include <QtCore/QString>

namespace Tandel
{
  HandShakeEngine::HandShakeEngine() = default;
  HandShakeEngine::~HandShakeEngine() = default;

  QString HandShakeEngine::handShakeRefusal() const
  {
    return QString();
  }
} // namespace Tandel
