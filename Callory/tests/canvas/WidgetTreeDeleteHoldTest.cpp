// WidgetTreeDeleteHoldTest.cpp - a deletion of the canvas model answers from
// the engine's commit, and the model is held until then: a collection of idle
// models while the commit is in flight leaves it alone; its hold ends with
// the answer, after which the next collection frees it. An anchor leaves the
// canvas's anchor order in the same commit; refusals change nothing.
#include "support/ModelTestSupport.hpp"

#include <Callory/base/Request.hpp>
#include <Callory/canvas/WidgetTreeModel.hpp>
#include <Callory/core/ElementTags.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Note.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <vector>

using namespace CalloryModelTest;

namespace WidgetTreeDeleteHoldTestDetail
{
  // The fixture turns the base setup into one with real models. It is parameterized by server
  // storage, so each test in this suite runs once per storage kind listed in the instantiation at
  // the end.
  class WidgetTreeDeleteHoldTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      // A failed ASSERT in the base SetUp only returns from that function. Without this check the
      // code below would go on with a half-made environment.
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
    }
  };

  // The commit is caught in two states: in flight, where a collection must spare the model, and
  // answered, where it must not.
  TEST_P(WidgetTreeDeleteHoldTest, CollectionDuringTheCommitKeepsTheModelUntilItAnswered)
  {
    const Tandel::User user = addUser(true);
    const QString canvasId = QString::fromUtf8(addCanvas(user.id, QStringLiteral("Held")));
    const auto owner = ownerFor(tokenOf(user), "10.9.4.1");
    auto model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(document(owner, user, canvasId, GCI_CANVAS));
    ASSERT_TRUE(model);
    const auto replica = model->document();
    auto* note = new Fabrel::Note();
    note->initName();
    // The id is copied out here because everything after the commit finds the note by id, not
    // through this pointer.
    const QByteArray noteId = note->name();
    // The future is declared outside the block so that it outlives the transaction, which ends at
    // the closing brace before anything waits for the result.
    Async::Future<Async::Unit> added = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*replica);
      transaction.addNode(*note, replica->documentRoot());
      added = transaction.commit();
    }
    ASSERT_TRUE(settle(added));
    ASSERT_EQ(outcomeOf(added), "ok");
    // The commit's answer and the note's arrival in the replica are waited for separately. An id
    // the replica does not hold yet would be refused as unknown instead of starting a deletion.
    ASSERT_TRUE(pump([&] { return replica->findFirstElementByName(noteId) != nullptr; }));

    Callory::Request request;
    request.requestId = 41;
    // Nothing pumps from here until the first collection has been checked. A pump in between could
    // let the answer arrive and end the state under test.
    model->deleteElement(request, typeid(Fabrel::AnyWidget), QString::fromUtf8(noteId), {});
    // Not answered yet: the server has not applied the deletion.
    EXPECT_TRUE(answersTo(41).empty());
    EXPECT_FALSE(model->isGcAllowed());
    callory->runGC();
    // The test's own shared_ptr would keep the object alive in any case, so only the size of the
    // core's collection shows that the model was spared.
    ASSERT_EQ(d().widgetTreeModels.size(), 1u);

    ASSERT_TRUE(pump([&] { return !answersTo(41).empty(); }));
    ASSERT_EQ(answersTo(41).size(), 1u);
    EXPECT_TRUE(answersTo(41)[0].isStatus);
    EXPECT_EQ(answersTo(41)[0].code, 0) << answersTo(41)[0].text;
    // There is no further pump before this check: when the answer is there, the replica must
    // already be without the note.
    EXPECT_EQ(replica->findFirstElementByName(noteId), nullptr);
    EXPECT_TRUE(model->isGcAllowed());
    callory->runGC();
    EXPECT_EQ(d().widgetTreeModels.size(), 0u);
    // The weak pointer is taken before the test gives up its reference. Once that is gone, expiry
    // proves that nothing else, such as the finished request, still owns the model.
    const std::weak_ptr<Callory::WidgetTreeModel> weak = model;
    model.reset();
    EXPECT_TRUE(weak.expired());
  }

  TEST_P(WidgetTreeDeleteHoldTest, DeletingAnAnchorTakesItOutOfTheCanvasOrderInTheSameCommit)
  {
    const Tandel::User user = addUser(true);
    const QString canvasId = QString::fromUtf8(addCanvas(user.id, QStringLiteral("Anchors")));
    const auto owner = ownerFor(tokenOf(user), "10.9.4.2");
    auto model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(document(owner, user, canvasId, GCI_CANVAS));
    ASSERT_TRUE(model);
    const auto replica = model->document();
    auto* canvas = dynamic_cast<Fabrel::SharedCanvas*>(&replica->documentRoot());
    ASSERT_TRUE(canvas);
    auto* first = new Fabrel::Anchor();
    first->initName();
    auto* second = new Fabrel::Anchor();
    second->initName();
    const QByteArray firstId = first->name();
    const QByteArray secondId = second->name();
    const int64_t firstAnchor = first->anchorId().value();
    const int64_t secondAnchor = second->anchorId().value();
    // The ids must differ, or the vector left after the deletion could not tell which anchor was
    // removed.
    ASSERT_NE(firstAnchor, secondAnchor);
    Async::Future<Async::Unit> added = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*replica);
      transaction.addNode(*first, *canvas);
      transaction.addNode(*second, *canvas);
      // The order is written in the same transaction as the two nodes and is the reverse of the
      // order in which they are added. Removing the first anchor from {second, first} must leave
      // {second}.
      transaction.setVectorAttributeValue(canvas->anchorIds, std::vector<int64_t>{secondAnchor, firstAnchor});
      added = transaction.commit();
    }
    ASSERT_TRUE(settle(added));
    ASSERT_EQ(outcomeOf(added), "ok");
    // Both the node and the two-entry order must have arrived, since the deletion below has to
    // change both.
    ASSERT_TRUE(pump([&] { return replica->findFirstElementByName(firstId) && canvas->anchorIds.size() == 2; }));

    Callory::Request list;
    list.requestId = 43;
    model->subscribeElementList(list, typeid(Fabrel::Anchor), {});
    ASSERT_EQ(answersTo(43).size(), 1u);
    Callory::Request request;
    request.requestId = 42;
    model->deleteElement(request, typeid(Fabrel::Anchor), QString::fromUtf8(firstId), {});
    ASSERT_TRUE(pump([&] { return !answersTo(42).empty(); }));
    EXPECT_EQ(answersTo(42)[0].code, 0) << answersTo(42)[0].text;
    // Both changes arrived together with the answer.
    EXPECT_EQ(replica->findFirstElementByName(firstId), nullptr);
    EXPECT_EQ(canvas->anchorIds.value(), std::vector<int64_t>{secondAnchor});
    // The subscriber heard of the deletion, and of the remaining anchor with
    // its new index in the canvas's order.
    std::vector<QJsonObject> notices;
    for (const auto& answer : answersTo(43))
      if (!answer.isStatus)
        notices.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(answer.text)).array().first().toObject());
    // The count includes the list's first answer, so three means at least two notices after it.
    ASSERT_GE(notices.size(), 3u);
    bool deletedSeen = false;
    for (const QJsonObject& notice : notices)
      deletedSeen = deletedSeen || (notice.value("id").toString().toUtf8() == firstId &&
                                    notice.value("state").toString() == QStringLiteral("deleted"));
    EXPECT_TRUE(deletedSeen);
    bool reindexedSeen = false;
    // The default of -2 keeps a notice without a numeric anchor_index from passing as index 0.
    for (const QJsonObject& notice : notices)
      reindexedSeen = reindexedSeen || (notice.value("id").toString().toUtf8() == secondId &&
                                        notice.value("anchor_index").toInt(-2) == 0);
    EXPECT_TRUE(reindexedSeen);
    model->unsubscribe(43);
  }

  // Each request here is turned down by the model itself, so the answer is there when
  // deleteElement returns and no pump is needed.
  TEST_P(WidgetTreeDeleteHoldTest, RefusalsBeforeAnyChange)
  {
    const Tandel::User user = addUser(true);
    const QString canvasId = QString::fromUtf8(addCanvas(user.id, QStringLiteral("Refusals")));
    const auto owner = ownerFor(tokenOf(user), "10.9.4.3");
    auto model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(document(owner, user, canvasId, GCI_CANVAS));
    ASSERT_TRUE(model);
    const QString root = QString::fromUtf8(model->document()->documentRoot().name());
    // The first case uses an id that does not exist. The other three use the root, which exists
    // but is a SharedCanvas, so they reach the type check. Annotation and Connector have their own
    // wording, while Note gets the general one that names both types.
    const struct
    {
      std::type_index kind;
      QString id;
      std::string text;
    } cases[] = {
      {typeid(Fabrel::AnyWidget), QStringLiteral("nope"), "There's no node with ID nope in the document"},
      {typeid(Fabrel::Annotation), root, "Node with ID " + root.toStdString() + " is not an Annotation"},
      {typeid(Fabrel::Connector), root, "Node with ID " + root.toStdString() + " is not a Connector"},
      {typeid(Fabrel::Note), root, "Widget " + root.toStdString() + " type is SharedCanvas not Note"},
    };
    // The number is raised before use, so the cases run as requests 91 to 94. With an id of its
    // own, no case can count an earlier case's answer.
    int requestId = 90;
    for (const auto& c : cases)
    {
      SCOPED_TRACE(c.text);
      Callory::Request request;
      request.requestId = ++requestId;
      model->deleteElement(request, c.kind, c.id, {});
      ASSERT_EQ(answersTo(requestId).size(), 1u);
      EXPECT_EQ(answersTo(requestId)[0].code, 3);
      EXPECT_EQ(answersTo(requestId)[0].text, c.text);
      // A refusal must leave no hold behind, or the model could never be collected.
      EXPECT_TRUE(model->isGcAllowed());
    }
  }

  // AnyWidget accepts the root, so this request passes the model's own checks and is turned down
  // only by the commit. That is why the answer has to be pumped for, unlike the refusals above.
  TEST_P(WidgetTreeDeleteHoldTest, TheEngineRefusesToDeleteTheCanvasRoot)
  {
    const Tandel::User user = addUser(true);
    const QString canvasId = QString::fromUtf8(addCanvas(user.id, QStringLiteral("Root")));
    const auto owner = ownerFor(tokenOf(user), "10.9.4.4");
    auto model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(document(owner, user, canvasId, GCI_CANVAS));
    ASSERT_TRUE(model);
    Tandel::Element* root = &model->document()->documentRoot();
    const QByteArray rootId = root->name();
    Callory::Request request;
    request.requestId = 99;
    model->deleteElement(request, typeid(Fabrel::AnyWidget), QString::fromUtf8(rootId), {});
    ASSERT_TRUE(pump([&] { return !answersTo(99).empty(); }));
    ASSERT_EQ(answersTo(99).size(), 1u);
    EXPECT_TRUE(answersTo(99)[0].isStatus);
    EXPECT_NE(answersTo(99)[0].code, 0);
    EXPECT_EQ(answersTo(99)[0].text, "Cannot delete root node");
    // Comparing with the pointer taken before the request shows that the very same root object is
    // still in place, not one recreated under its name.
    EXPECT_EQ(model->document()->findFirstElementByName(rootId), root);
    // The hold must end after a failed commit just as after a successful one.
    EXPECT_TRUE(model->isGcAllowed());
  }

  // The last argument supplies the name suffix of each parameter's run.
  INSTANTIATE_TEST_SUITE_P(Storage, WidgetTreeDeleteHoldTest,
                           testing::Values(TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres),
                           storageParam);
} // namespace WidgetTreeDeleteHoldTestDetail
