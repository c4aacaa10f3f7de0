/*
 * Wraps one item of a change stream in an event whose "type" tells clients which kind of object
 * changed and how.
 */
#include <reverse_proxy/websocket/ClassifyEvent.hpp>

#include <string>

namespace reverse_proxy
{
  nlohmann::json classifyEvent(std::string_view canvasId, const nlohmann::json& item)
  {
    nlohmann::json event = nlohmann::json::object();
    event["canvasId"] = std::string(canvasId);
    event["data"] = item;
    if (!item.is_object())
    {
      event["type"] = "widget:update";
      return event;
    }
    std::string widgetType;
    if (const auto found = item.find("widget_type"); found != item.end() && found->is_string())
      widgetType = found->get<std::string>();
    const auto state = item.find("state");
    // The text check must come before get_ref, which throws on another JSON type; a numeric
    // "state" therefore counts as not deleted.
    const bool deleted = state != item.end() && state->is_string() && state->get_ref<const std::string&>() == "deleted";
    if (widgetType == "SharedCanvas")
      event["type"] = "canvas:update";
    else if (widgetType == "CanvasBackground")
      event["type"] = "canvas:background";
    else if (widgetType == "Annotation")
      event["type"] = deleted ? "annotation:delete" : "annotation:create";
    else
    {
      // An item {"widget_type":"Note","state":"deleted"} ends here as "widget:delete" with
      // "widgetType" "Note".
      event["type"] = deleted ? "widget:delete" : "widget:update";
      event["widgetType"] = widgetType;
    }
    return event;
  }
}
