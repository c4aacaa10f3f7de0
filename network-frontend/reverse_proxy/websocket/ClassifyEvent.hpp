// reverse_proxy/websocket/ClassifyEvent.hpp - the event a canvas room sends its
// clients for one item of the canvas's change stream.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace reverse_proxy
{
  /// {"canvasId", "data": the item, "type"} and, for "widget:update" and
  /// "widget:delete" of an object item, "widgetType": the kind follows the
  /// item's "widget_type" (a missing or non-text one counts as empty) and
  /// whether its "state" is exactly "deleted". An item that is not an object
  /// is a "widget:update" without "widgetType".
  [[nodiscard]] nlohmann::json classifyEvent(std::string_view canvasId, const nlohmann::json& item);
}
