// WorkspaceJsonTest.cpp - the workspace JSON object and the view that a
// requested canvas rectangle gives, on workspaces made in the test: which
// workspaces have an object, the exact text with its key order, when
// "canvas_size" and "view_rectangle" appear, and the scale and location of
// a rectangle with the logged refusals.
#include <Callory/clients/ClientStateModel.hpp>

#include <Fabrel/documents/ClientState.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace
{
  using Callory::ClientStateModel;

  /// A workspace of 1920 x 1080 at (0, 0), state "open", index 1.
  std::unique_ptr<Fabrel::Workspace> makeWorkspace()
  {
    auto workspace = std::make_unique<Fabrel::Workspace>();
    workspace->workspaceIndex.setValue(1, Attrix::Attribute::USER);
    workspace->workspaceState.setValue(QStringLiteral("open"), Attrix::Attribute::USER);
    workspace->size.setValue(Geomi::SizeT<float>(1920, 1080), Attrix::Attribute::USER);
    return workspace;
  }

  std::string jsonText(const std::optional<QJsonObject>& object)
  {
    return object ? QJsonDocument(*object).toJson(QJsonDocument::Compact).toStdString() : std::string("<none>");
  }

  // Only a workspace with a state, an index of 0 or more and a location and
  // size without negative components has an object.
  TEST(WorkspaceJsonTest, OnlyAQualifyingWorkspaceHasAnObject)
  {
    struct Row
    {
      const char* name;
      void (*change)(Fabrel::Workspace&);
      bool qualifies;
    };
    const Row rows[] = {
      {"as made", [](Fabrel::Workspace&) {}, true},
      {"no state", [](Fabrel::Workspace& w) { w.workspaceState.setValue(QString(), Attrix::Attribute::USER); }, false},
      {"index -1", [](Fabrel::Workspace& w) { w.workspaceIndex.setValue(-1, Attrix::Attribute::USER); }, false},
      {"index 0", [](Fabrel::Workspace& w) { w.workspaceIndex.setValue(0, Attrix::Attribute::USER); }, true},
      {"x negative", [](Fabrel::Workspace& w) { w.location.setValue(Geomi::Vector2f(-1, 0), Attrix::Attribute::USER); },
       false},
      {"height negative",
       [](Fabrel::Workspace& w) { w.size.setValue(Geomi::SizeT<float>(10, -1), Attrix::Attribute::USER); }, false},
      {"width not a number",
       [](Fabrel::Workspace& w) {
         w.size.setValue(Geomi::SizeT<float>(std::numeric_limits<float>::quiet_NaN(), 10), Attrix::Attribute::USER);
       },
       true},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      auto workspace = makeWorkspace();
      row.change(*workspace);
      EXPECT_EQ(ClientStateModel::serializeWorkspace(workspace.get()).has_value(), row.qualifies);
    }
  }

  // The exact text: keys in ascending order, "canvas_size" only while open
  // with a positive canvas size, "view_rectangle" only for a finite view.
  TEST(WorkspaceJsonTest, TextListsItsKeysInOrderWithTheOptionalMembers)
  {
    auto workspace = makeWorkspace();
    workspace->canvasId.setValue(QStringLiteral("c-1"), Attrix::Attribute::USER);
    workspace->canvasSize.setValue(Geomi::SizeT<float>(4000, 3000), Attrix::Attribute::USER);
    workspace->viewScale.setValue(2.0f, Attrix::Attribute::USER);
    workspace->viewLocation.setValue(Geomi::Vector2f(-200, -100), Attrix::Attribute::USER);
    workspace->userEmail.setValue(QStringLiteral("a@example.com"), Attrix::Attribute::USER);
    EXPECT_EQ(jsonText(ClientStateModel::serializeWorkspace(workspace.get())),
              R"({"canvas_id":"c-1","canvas_size":{"height":3000,"width":4000},"index":1,"info_panel_visible":false,)"
              R"("location":{"x":0,"y":0},"pinned":false,"server_id":"","size":{"height":1080,"width":1920},)"
              R"("state":"normal","user":"a@example.com","view_rectangle":{"height":540,"width":960,"x":100,"y":50},)"
              R"("workspace_name":"","workspace_state":"open"})");

    // "Open" is not "open"; a view scale of 0 gives no rectangle.
    workspace->workspaceState.setValue(QStringLiteral("Open"), Attrix::Attribute::USER);
    workspace->viewScale.setValue(0.0f, Attrix::Attribute::USER);
    EXPECT_EQ(jsonText(ClientStateModel::serializeWorkspace(workspace.get())),
              R"({"canvas_id":"c-1","index":1,"info_panel_visible":false,"location":{"x":0,"y":0},"pinned":false,)"
              R"("server_id":"","size":{"height":1080,"width":1920},"state":"normal","user":"a@example.com",)"
              R"("workspace_name":"","workspace_state":"Open"})");
  }

  // A requested canvas rectangle as view scale and location; the refusals
  // give nothing, with their ERROR lines where the workspace lacks a size or
  // the rectangle gives no finite positive scale.
  TEST(WorkspaceJsonTest, ViewRectangleGivesScaleAndLocation)
  {
    const auto rectangle = [](QVariant x, QVariant y, QVariant width, QVariant height) {
      QVariantMap r;
      r.insert(QStringLiteral("x"), x);
      r.insert(QStringLiteral("y"), y);
      if (width.isValid())
        r.insert(QStringLiteral("width"), width);
      if (height.isValid())
        r.insert(QStringLiteral("height"), height);
      return Callory::VariantMap{{QStringLiteral("view_rectangle"), r}};
    };
    struct Row
    {
      const char* name;
      Callory::VariantMap parameters;
      float canvasWidth;
      bool gives;
      float scale;
      float locationX;
      float locationY;
      const char* logged;
    };
    constexpr const char* NoScale =
      "ClientStateModel::getViewRectangle # The view rectangle gives no usable view scale";
    const Row rows[] = {
      {"fits the canvas", rectangle(100, 50, 960, 540), 4000, true, 2.0f, -200, -100, nullptr},
      {"taller than wide", rectangle(0, 0, 500, 800), 4000, true, 1.3499999f, -0.0f, -0.0f, nullptr},
      {"wider than the canvas", rectangle(0, 0, 8000, 100), 4000, true, 0.48f, -0.0f, -0.0f, nullptr},
      {"no height", rectangle(0, 0, 1000, QVariant()), 4000, false, 0, 0, 0, nullptr},
      {"width a text", rectangle(0, 0, QStringLiteral("1000"), 100), 4000, false, 0, 0, 0, nullptr},
      {"zero extent", rectangle(0, 0, 0, 0), 4000, false, 0, 0, 0, NoScale},
      {"negative extent", rectangle(0, 0, -10, -10), 4000, false, 0, 0, 0, NoScale},
      {"zero height on a canvas of zero width", rectangle(0, 0, 960, 0), 0, false, 0, 0, 0, NoScale},
      {"no canvas size", rectangle(100, 50, 960, 540), -1, false, 0, 0, 0,
       "Fabrel::Workspace has no valid canvas size information"},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      auto workspace = makeWorkspace();
      workspace->canvasSize.setValue(Geomi::SizeT<float>(row.canvasWidth, 3000), Attrix::Attribute::USER);
      TestSupport::LogCapture log;
      const auto view = ClientStateModel::getViewRectangle(workspace.get(), row.parameters);
      ASSERT_EQ(view.has_value(), row.gives);
      EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
                row.logged ? QStringList{QString::fromUtf8(row.logged)} : QStringList());
      if (!view)
        continue;
      EXPECT_EQ(view->first, row.scale);
      EXPECT_EQ(view->second.x, row.locationX);
      EXPECT_EQ(view->second.y, row.locationY);
    }

    {
      auto sizeless = makeWorkspace();
      sizeless->size.setValue(Geomi::SizeT<float>(-1, -1), Attrix::Attribute::USER);
      TestSupport::LogCapture log;
      EXPECT_FALSE(ClientStateModel::getViewRectangle(sizeless.get(), rectangle(0, 0, 10, 10)).has_value());
      EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
                QStringList{QStringLiteral("Fabrle::Workspace has no valid workspace size")});
    }

    // A workspace of no extent gives a scale that is not a number.
    auto empty = makeWorkspace();
    empty->size.setValue(Geomi::SizeT<float>(0, 0), Attrix::Attribute::USER);
    empty->canvasSize.setValue(Geomi::SizeT<float>(4000, 3000), Attrix::Attribute::USER);
    TestSupport::LogCapture log;
    EXPECT_FALSE(ClientStateModel::getViewRectangle(empty.get(), rectangle(0, 0, 10, 10)).has_value());
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList{QString::fromUtf8(NoScale)});
  }
} // namespace
