// DefaultModelsTest.cpp - the server's REST object with its real models on a
// real engine server in both storage modes: a canvas gets the canvas model
// (which follows its canvas into the archive, after which the archived sweep
// it asks for drops it), the folder tree gets the folder-tree model (which
// keeps the document open) and the canvas list its model, and the element operations that do not exist yet
// answer code 2.
#include "support/ModelTestSupport.hpp"

#include <Callory/canvas/WidgetTreeModel.hpp>
#include <Callory/foldertree/CanvasListModel.hpp>
#include <Callory/foldertree/ServerIndexModel.hpp>

#include <Fabrel/serverindex/ServerIndex.hpp>

using namespace CalloryModelTest;
using TandelTest::ServerStorage;

namespace
{
  class DefaultModelsTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
    }
  };

  TEST_P(DefaultModelsTest, CanvasModelFollowsItsCanvasIntoTheArchive)
  {
    const Tandel::User user = addUser(true);
    const QString canvasId = QString::fromUtf8(addCanvas(user.id, QStringLiteral("None")));
    const auto owner = ownerFor(tokenOf(user), "10.4.0.1");
    auto model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(document(owner, user, canvasId, GCI_CANVAS));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->docId(), canvasId);
    EXPECT_EQ(model->docType(), QByteArray("zorv-tessary"));
    ASSERT_TRUE(model->document());
    EXPECT_FALSE(model->hasBeenArchived());
    EXPECT_EQ(model->actingUser().id, user.id);

    Callory::Request request;
    request.requestId = 5;
    model->createElement(request, typeid(int), {});
    ASSERT_EQ(answersTo(5).size(), 1u);
    // A class that is no item kind is refused by name.
    EXPECT_EQ(answersTo(5)[0].code, 4);
    EXPECT_EQ(answersTo(5)[0].text, "WidgetType int is not supported");

    auto archived = model->document()->documentInfo()->archiveDocument(QString(), Tandel::DocumentPasswordMain);
    ASSERT_TRUE(settle(archived));
    ASSERT_EQ(outcomeOf(archived), "ok");
    ASSERT_TRUE(pump([&] { return model->hasBeenArchived(); }));
    // The sweep the model asked for runs from the event loop and drops it.
    ASSERT_TRUE(pump([&] { return d().widgetTreeModels.empty(); }));
    const std::weak_ptr<Callory::WidgetTreeModel> weak = model;
    model.reset();
    EXPECT_TRUE(weak.expired());
  }

  TEST_P(DefaultModelsTest, FolderTreeModelKeepsItsDocumentOpen)
  {
    const Tandel::User user = addUser(true);
    const auto owner = ownerFor(tokenOf(user), "10.4.1.1");
    const auto model =
      std::dynamic_pointer_cast<Callory::ServerIndexModel>(document(owner, user, QString(), GCI_SERVER_INDEX));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->docType(), QByteArray("server-index"));
    ASSERT_TRUE(model->serverIndex());
    const auto info = owner->connection()->documents()->findDocumentInfoById(model->docId().toUtf8());
    ASSERT_TRUE(info);
    // Only the model holds the open document now.
    ASSERT_TRUE(info->documentConnection());
    EXPECT_EQ(info->documentConnection()->state(), Tandel::ConnectionStateConnected);

    Callory::Request request;
    request.requestId = 6;
    // The folder model refuses every element type but folders.
    model->getElement(request, typeid(int), QStringLiteral("x"), {});
    ASSERT_EQ(answersTo(6).size(), 1u);
    EXPECT_EQ(answersTo(6)[0].code, 1);

    // The canvas list is the canvas list model over this folder-tree model.
    auto canvases = Callory::CalloryTestAccess::subscribeDocumentList(*callory, owner, user, GCI_CANVAS);
    ASSERT_TRUE(settle(canvases));
    ASSERT_EQ(outcomeOf(canvases), "ok");
    EXPECT_TRUE(std::dynamic_pointer_cast<Callory::CanvasListModel>(canvases.value()));
  }

  INSTANTIATE_TEST_SUITE_P(Storage, DefaultModelsTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                           storageParam);
} // namespace
