// Callory/canvas/ConnectorJson.cpp - the connector body readers.
#include <Callory/canvas/ConnectorJson.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/CanvasItem.hpp>
#include <Geomi/Vector2T.hpp>

#include <algorithm>
#include <cmath>

namespace Callory
{
  namespace ConnectorJsonDetail
  {
    /// 1 to a relative tolerance of 1e-5, in the form that needs no division:
    /// |v - 1| x 100000 <= min(|v|, 1).
    bool isNearOne(float value) { return std::fabs(value - 1.0f) * 100000.0f <= std::min(std::fabs(value), 1.0f); }

    /// Within 0..1; a NaN compares false and so is outside.
    bool isUnitRange(float value) { return value >= 0.0f && value <= 1.0f; }

    bool isOnBorder(float value) { return value == 0.0f || isNearOne(value); }
  } // namespace ConnectorJsonDetail

  std::expected<Fabrel::Connector::LineTip, QString>
  lineTipValue(const QMap<QString, QVariant>& params, const QString& key, Fabrel::Connector::LineTip defaultTip)
  {
    const auto it = params.constFind(key);
    if (it == params.constEnd())
      return defaultTip;
    const QString text = it->toString();
    if (text == QLatin1String("none"))
      return Fabrel::Connector::LineTip::None;
    if (text == QLatin1String("solid-equilateral-triangle"))
      return Fabrel::Connector::LineTip::SolidEquilateralTriangle;
    return std::unexpected(QStringLiteral("Unsupported %1 value: %2").arg(key, text));
  }

  bool isValidRelativeLocation(const Geomi::Vector2T<float>& location)
  {
    using namespace ConnectorJsonDetail;
    if (!isUnitRange(location.x) || !isUnitRange(location.y))
      return false;
    return isOnBorder(location.x) || isOnBorder(location.y);
  }

  bool supportsConnectors(const Tandel::Element* element)
  {
    return dynamic_cast<const Fabrel::CanvasItem*>(element) && !dynamic_cast<const Fabrel::SharedCanvas*>(element);
  }
} // namespace Callory
