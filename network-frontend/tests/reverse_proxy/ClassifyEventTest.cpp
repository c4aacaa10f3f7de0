// The event kinds of a canvas room, by the item's "widget_type" and "state".
#include <reverse_proxy/websocket/ClassifyEvent.hpp>

#include <restapi_frontend/base/JsonText.hpp>

#include <gtest/gtest.h>

namespace
{
  struct ClassifyRow
  {
    const char* name;
    const char* item;
    const char* event;
  };
}

// The exact event text for each row of the kinds table, plus the edges of
// "widget_type" and "state".
TEST(ClassifyEvent, KindsTable)
{
  const ClassifyRow rows[] = {
    {"canvas", R"({"widget_type":"SharedCanvas"})",
     R"({"canvasId":"c1","data":{"widget_type":"SharedCanvas"},"type":"canvas:update"})"},
    {"canvas deleted stays update", R"({"state":"deleted","widget_type":"SharedCanvas"})",
     R"({"canvasId":"c1","data":{"state":"deleted","widget_type":"SharedCanvas"},"type":"canvas:update"})"},
    {"background", R"({"widget_type":"CanvasBackground","state":"deleted"})",
     R"({"canvasId":"c1","data":{"state":"deleted","widget_type":"CanvasBackground"},"type":"canvas:background"})"},
    {"annotation without state", R"({"widget_type":"Annotation"})",
     R"({"canvasId":"c1","data":{"widget_type":"Annotation"},"type":"annotation:create"})"},
    {"annotation deleted", R"({"widget_type":"Annotation","state":"deleted"})",
     R"({"canvasId":"c1","data":{"state":"deleted","widget_type":"Annotation"},"type":"annotation:delete"})"},
    {"note deleted", R"({"widget_type":"Note","state":"deleted"})",
     R"({"canvasId":"c1","data":{"state":"deleted","widget_type":"Note"},"type":"widget:delete","widgetType":"Note"})"},
    {"note changed", R"({"widget_type":"Note","state":"normal","id":7})",
     R"({"canvasId":"c1","data":{"id":7,"state":"normal","widget_type":"Note"},"type":"widget:update","widgetType":"Note"})"},
    {"state not exactly deleted", R"({"widget_type":"Note","state":"Deleted"})",
     R"({"canvasId":"c1","data":{"state":"Deleted","widget_type":"Note"},"type":"widget:update","widgetType":"Note"})"},
    {"state not a text", R"({"widget_type":"Note","state":true})",
     R"({"canvasId":"c1","data":{"state":true,"widget_type":"Note"},"type":"widget:update","widgetType":"Note"})"},
    {"no widget_type", R"({"state":"deleted"})",
     R"({"canvasId":"c1","data":{"state":"deleted"},"type":"widget:delete","widgetType":""})"},
    {"widget_type not a text", R"({"widget_type":5})",
     R"({"canvasId":"c1","data":{"widget_type":5},"type":"widget:update","widgetType":""})"},
    {"number", "42", R"({"canvasId":"c1","data":42,"type":"widget:update"})"},
    {"text", R"("x")", R"({"canvasId":"c1","data":"x","type":"widget:update"})"},
    {"array", "[1]", R"({"canvasId":"c1","data":[1],"type":"widget:update"})"},
    {"markup escaped", R"({"widget_type":"<b>&"})",
     R"({"canvasId":"c1","data":{"widget_type":"\u003cb\u003e\u0026"},"type":"widget:update","widgetType":"\u003cb\u003e\u0026"})"},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    const auto item = restapi_frontend::parseJson(row.item);
    ASSERT_TRUE(item.has_value());
    const auto text = restapi_frontend::encodeJson(reverse_proxy::classifyEvent("c1", *item));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, row.event);
  }
}
