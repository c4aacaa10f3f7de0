// Callory/canvas/ConnectorJson.hpp - the readers of a connector's JSON body
// that the connector's creation and its PATCH share: the tip names, the rule
// for an end's relative location (on the border of the item's unit square)
// and which elements a connector may join.
#pragma once

#include <Fabrel/items/Connector.hpp>

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <expected>

namespace Geomi
{
  template <typename T>
  class Vector2T;
}

namespace Tandel
{
  class Element;
}

namespace Callory
{
  /// The tip under `key`: `defaultTip` when the key is absent; otherwise the
  /// value's text form must be exactly "none" or "solid-equilateral-triangle"
  /// (letter case counts), else the error text "Unsupported <key> value:
  /// <text>".
  [[nodiscard]] std::expected<Fabrel::Connector::LineTip, QString>
  lineTipValue(const QMap<QString, QVariant>& params, const QString& key, Fabrel::Connector::LineTip defaultTip);

  /// True when both coordinates lie within 0..1 (NaN does not) and at least
  /// one of them is exactly 0 or is 1 to a relative tolerance of 1e-5: the
  /// point lies on the border of the item's unit square.
  [[nodiscard]] bool isValidRelativeLocation(const Geomi::Vector2T<float>& location);

  /// True for a canvas item that is not the canvas root; false for null.
  [[nodiscard]] bool supportsConnectors(const Tandel::Element* element);
} // namespace Callory
