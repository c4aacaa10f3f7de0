// WidgetTreeNoticesTest.cpp - the answers the canvas model sends its
// subscribers, recorded as the front end receives them (a real canvas
// replica on a real engine server, both storage modes): first answers, item
// and deletion notices, the error status that ends an element subscription
// whose item was deleted, the end of the list subscriptions when the canvas
// is archived, the resynchronisation after a reload from storage, and no
// notice once the last subscription has ended.
#include "support/ModelTestSupport.hpp"

#include <Callory/base/Request.hpp>
#include <Callory/canvas/WidgetTreeModel.hpp>
#include <Callory/core/ElementTags.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/Table.hpp>
#include <Geomi/SizeT.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <QtCore/QJsonArray>

#include <set>
#include <string>
#include <vector>

using namespace CalloryModelTest;

namespace WidgetTreeNoticesTestDetail
{
  // Each test starts with an open canvas model and no subscriptions. Changes are mostly made
  // straight on the replica, so the model has to notice them itself, and the recorded answers are
  // then compared.
  class WidgetTreeNoticesTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
      const Tandel::User user = addUser(true);
      canvasId = QString::fromUtf8(addCanvas(user.id, QStringLiteral("Notices")));
      const auto owner = ownerFor(tokenOf(user), "10.9.5.1");
      model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(document(owner, user, canvasId, GCI_CANVAS));
      // A fatal failure here makes the test framework skip the test body, but TearDown still runs,
      // so it has to cope with empty pointers.
      ASSERT_TRUE(model);
      replica = model->document();
    }

    // The fixture's own references are dropped before the base takes down what it set up, so the
    // model and replica are not kept alive past it by this object. Resetting an empty pointer does
    // nothing, which covers a SetUp that stopped early.
    void TearDown() override
    {
      model.reset();
      replica.reset();
      ModelTest::TearDown();
    }

    /// A note with `text` under the canvas root, once the replica has it.
    QByteArray addNote(const QString& text)
    {
      auto* note = new Fabrel::Note();
      note->initName();
      // The text is set while the note is still loose, so it arrives with the note in one commit
      // and no separate text change follows that a subscriber could hear of.
      note->text() = text;
      const QByteArray id = note->name();
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*replica);
        transaction.addNode(*note, replica->documentRoot());
        committed = transaction.commit();
      }
      // These are EXPECT and not ASSERT because a fatal assertion can only be used in a function
      // returning void. After a failure the id is still returned and the caller runs on.
      EXPECT_TRUE(settle(committed));
      EXPECT_EQ(outcomeOf(committed), "ok");
      EXPECT_TRUE(pump([&] { return replica->findFirstElementByName(id) != nullptr; }));
      return id;
    }

    // Deletes through a transaction of its own and not through the model's deleteElement, so no
    // request is answered. It returns once the commit is settled, which does not mean that the
    // notices have arrived: callers pump for those. A failed ASSERT leaves only this helper, not
    // the calling test.
    void commitDeletion(const QByteArray& id)
    {
      Tandel::Element* element = replica->findFirstElementByName(id);
      ASSERT_TRUE(element);
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*replica);
        transaction.deleteNode(*element);
        committed = transaction.commit();
      }
      ASSERT_TRUE(settle(committed));
      ASSERT_EQ(outcomeOf(committed), "ok");
    }

    static Callory::Request request(int id)
    {
      Callory::Request r;
      r.requestId = id;
      return r;
    }

    /// What `requestId` received: data texts as they are, statuses as
    /// "<code> <message>".
    static std::vector<std::string> texts(int requestId)
    {
      // The list is built anew on each call, so it can be polled inside a pump, but iterators must
      // come from one stored copy. A status with code 3 and text "gone" becomes "3 gone"; a
      // success without text becomes "0 " with the trailing space.
      std::vector<std::string> result;
      for (const auto& answer : answersTo(requestId))
        result.push_back(answer.isStatus ? std::to_string(answer.code) + " " + answer.text : answer.text);
      return result;
    }

    static std::string deletedNotice(const QByteArray& id, const char* type)
    {
      // The tests compare this text exactly, so key order and the absence of spaces matter. Id abc
      // with type Note gives {"id":"abc","state":"deleted","widget_type":"Note"}. Nothing is
      // escaped, so the id must not contain characters that JSON would escape.
      return R"({"id":")" + id.toStdString() + R"(","state":"deleted","widget_type":")" + type + R"("})";
    }

    QString canvasId;
    std::shared_ptr<Callory::WidgetTreeModel> model;
    // The same replica the model watches, kept so that tests can commit changes and look up
    // elements without going through the model.
    std::shared_ptr<Tandel::DocumentConnection> replica;
  };

  // Three subscriptions see the same deletion differently: the element's own one ends, the list of
  // its type gets a notice, and the list of another type stays silent.
  TEST_P(WidgetTreeNoticesTest, DeletionNoticesAndTheEndOfTheElementSubscription)
  {
    const QByteArray first = addNote(QStringLiteral("one"));
    const QByteArray second = addNote(QStringLiteral("two"));
    model->subscribeElement(request(51), typeid(Fabrel::Note), QString::fromUtf8(first), {});
    model->subscribeElementList(request(52), typeid(Fabrel::Note), {});
    model->subscribeElementList(request(53), typeid(Fabrel::ImageAsset), {});
    // A missing element: the read's error, and no subscription.
    model->subscribeElement(request(54), typeid(Fabrel::Note), QStringLiteral("nope"), {});
    EXPECT_EQ(texts(54), std::vector<std::string>{"3 Widget with type Note and id nope was not found"});
    EXPECT_FALSE(model->hasSubscriber(54));
    // The refused request 54 must be missing here, while the list that matched nothing is still a
    // subscription.
    EXPECT_EQ(model->subscribers(), (std::set<int>{51, 52, 53}));
    ASSERT_EQ(texts(51).size(), 1u);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(texts(51)[0])).object().value("text").toString(),
              QStringLiteral("one"));
    ASSERT_EQ(texts(52).size(), 1u);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(texts(52)[0])).array().size(), 2);
    // A list without matches is answered with an empty array, not with an error.
    EXPECT_EQ(texts(53), std::vector<std::string>{"[]"});

    commitDeletion(first);
    // The three texts are the first answer, the deletion notice and the closing status.
    ASSERT_TRUE(pump([&] { return texts(51).size() == 3; })) << ::testing::PrintToString(texts(51));
    EXPECT_EQ(texts(51)[1], deletedNotice(first, "Note"));
    EXPECT_EQ(texts(51)[2], "3 Widget " + first.toStdString() + " was deleted");
    // The list gets the notice but no closing status, because a list outlives its items.
    ASSERT_EQ(texts(52).size(), 2u);
    EXPECT_EQ(texts(52)[1], "[" + deletedNotice(first, "Note") + "]");
    EXPECT_EQ(texts(53), std::vector<std::string>{"[]"});
    // The element subscription stays recorded until it is ended.
    EXPECT_TRUE(model->hasSubscriber(51));

    // Subscription 51 has to be ended as well: its closing status did not remove it, so
    // hasSubscribers would stay true without this.
    for (int id : {51, 52, 53})
      model->unsubscribe(id);
    EXPECT_FALSE(model->hasSubscribers());
    // Nothing is watched any more: a later change sends nothing.
    auto* note = dynamic_cast<Fabrel::Note*>(replica->findFirstElementByName(second));
    ASSERT_TRUE(note);
    Async::Future<Async::Unit> changed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*replica);
      transaction.setAttributeValue(note->text(), QStringLiteral("changed"));
      changed = transaction.commit();
    }
    ASSERT_TRUE(settle(changed));
    // The change must have reached the replica first, otherwise the silence checked below would
    // prove nothing.
    ASSERT_TRUE(pump([&] { return note->text().value() == QStringLiteral("changed"); }));
    // Draining gives a notice that is still queued the chance to arrive; without it the count
    // could be taken too early.
    drainMainThread();
    // Still the first answer and the deletion notice from before.
    EXPECT_EQ(texts(52).size(), 2u);
  }

  // One edit is watched by a list of everything, a list of notes, the note itself and a list of
  // another type, which must hear nothing.
  TEST_P(WidgetTreeNoticesTest, ChangesReachTheMatchingSubscriptions)
  {
    const QByteArray id = addNote(QStringLiteral("one"));
    model->subscribeElementList(request(71), typeid(Fabrel::AnyWidget), {});
    model->subscribeElementList(request(72), typeid(Fabrel::Note), {});
    model->subscribeElement(request(73), typeid(Fabrel::Note), QString::fromUtf8(id), {});
    model->subscribeElementList(request(74), typeid(Fabrel::ImageAsset), {});
    auto* note = dynamic_cast<Fabrel::Note*>(replica->findFirstElementByName(id));
    ASSERT_TRUE(note);
    Async::Future<Async::Unit> changed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*replica);
      transaction.setAttributeValue(note->text(), QStringLiteral("two"));
      changed = transaction.commit();
    }
    ASSERT_TRUE(settle(changed));
    // Only the element subscription is waited for. The drain that follows brings in what is left
    // for the lists and would also expose a surplus second notice.
    ASSERT_TRUE(pump([&] { return texts(73).size() >= 2; }));
    drainMainThread();
    // One notice each: the array form to lists, the object to the element.
    ASSERT_EQ(texts(71).size(), 2u);
    ASSERT_EQ(texts(72).size(), 2u);
    ASSERT_EQ(texts(73).size(), 2u);
    EXPECT_EQ(texts(74), std::vector<std::string>{"[]"});
    // Index 0 is the first answer with the old text, so index 1 is the notice of the edit.
    const QJsonObject notice = QJsonDocument::fromJson(QByteArray::fromStdString(texts(73)[1])).object();
    EXPECT_EQ(notice.value("text").toString(), QStringLiteral("two"));
    EXPECT_EQ(notice.value("state").toString(), QStringLiteral("normal"));
    const QJsonArray inList = QJsonDocument::fromJson(QByteArray::fromStdString(texts(71)[1])).array();
    ASSERT_EQ(inList.size(), 1);
    // The list's single entry must equal the element's object, so a subscriber can treat both
    // forms alike.
    EXPECT_EQ(inList.first().toObject(), notice);
    // Compared as text: both matching lists get exactly the same notice.
    EXPECT_EQ(texts(72)[1], texts(71)[1]);
  }

  // An archived canvas ends the two kinds of subscription differently. The list hears of each
  // deleted item and then of the archiving, whereas the element subscription closes with its
  // item's deletion and never gets the archive status.
  TEST_P(WidgetTreeNoticesTest, ArchivingEndsListsWithTheirStatusAndElementsWithTheirDeletion)
  {
    const QByteArray id = addNote(QStringLiteral("one"));
    // The root's name is copied now because the notices are checked after the archiving has
    // deleted the tree.
    const QByteArray root = replica->documentRoot().name();
    model->subscribeElementList(request(61), typeid(Fabrel::AnyWidget), {});
    model->subscribeElement(request(62), typeid(Fabrel::Note), QString::fromUtf8(id), {});
    auto archived = replica->documentInfo()->archiveDocument(QString(), Tandel::DocumentPasswordMain);
    ASSERT_TRUE(settle(archived));
    ASSERT_EQ(outcomeOf(archived), "ok");
    // The archive call's own result is not enough: the model has to have taken note of it before
    // its answers are read.
    ASSERT_TRUE(pump([&] { return model->hasBeenArchived(); }));
    const std::string archivedText = "3 Canvas " + canvasId.toStdString() + " was archived";
    // Copies are taken so that begin and end below belong to the same vector.
    const std::vector<std::string> list = texts(61);
    const std::vector<std::string> element = texts(62);
    // An empty vector would make begin() + 1 below run past the end, so this has to be fatal.
    ASSERT_FALSE(list.empty());
    ASSERT_FALSE(element.empty());
    // The first answer is skipped; what follows must come in exactly this order, the root before
    // the note and the status last.
    EXPECT_EQ(std::vector<std::string>(list.begin() + 1, list.end()),
              (std::vector<std::string>{"[" + deletedNotice(root, "SharedCanvas") + "]",
                                        "[" + deletedNotice(id, "Note") + "]", archivedText}));
    EXPECT_EQ(std::vector<std::string>(element.begin() + 1, element.end()),
              (std::vector<std::string>{deletedNotice(id, "Note"), "3 Widget " + id.toStdString() + " was deleted"}));
    // The core's sweep of archived models drops the model.
    ASSERT_TRUE(pump([&] { return d().widgetTreeModels.empty(); }));
  }

  // Only the table is added explicitly. If the model watched just the added node and not what came
  // with it, the deletion would bring one notice instead of three.
  TEST_P(WidgetTreeNoticesTest, AnItemAddedWithChildrenIsWatchedWithThem)
  {
    model->subscribeElementList(request(81), typeid(Fabrel::AnyWidget), {});
    // The table arrives while the list is watched, with its two cells.
    auto* table = new Fabrel::Table(Geomi::SizeT<int>(2, 1));
    table->initName();
    // The cells are made before the commit, so they enter the replica together with the table.
    table->createCells();
    const QByteArray tableId = table->name();
    std::vector<QByteArray> cellIds;
    // The cells are found among the table's attributes, and the cast passes over those that are
    // not cells. A size of 2 by 1 must give two ids.
    for (const auto& entry : table->attributes())
      if (auto* cell = dynamic_cast<Fabrel::TableCell*>(entry.second))
        cellIds.push_back(cell->name());
    ASSERT_EQ(cellIds.size(), 2u);
    Async::Future<Async::Unit> added = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*replica);
      transaction.addNode(*table, replica->documentRoot());
      added = transaction.commit();
    }
    ASSERT_TRUE(settle(added));
    ASSERT_EQ(outcomeOf(added), "ok");
    ASSERT_TRUE(pump([&] { return replica->findFirstElementByName(tableId) != nullptr; }));
    drainMainThread();
    // The number of notices the addition caused is left open. Counting from here keeps the
    // deletion check independent of it, and the drain before it stops late ones from being counted
    // as deletions.
    const size_t before = texts(81).size();

    commitDeletion(tableId);
    // Three more are due: one for each of the two cells and one for the table.
    ASSERT_TRUE(pump([&] { return texts(81).size() >= before + 3; })) << ::testing::PrintToString(texts(81));
    const std::vector<std::string> all = texts(81);
    const std::vector<std::string> notices(all.begin() + long(before), all.end());
    // The cells go first (a node's children are destroyed before it), in
    // the order the replica holds them.
    ASSERT_EQ(notices.size(), 3u);
    // The first two are compared as a set because their order between themselves is not fixed.
    // Only the table's place at the end is.
    EXPECT_EQ(std::set<std::string>(notices.begin(), notices.begin() + 2),
              (std::set<std::string>{"[" + deletedNotice(cellIds[0], "TableCell") + "]",
                                     "[" + deletedNotice(cellIds[1], "TableCell") + "]"}));
    EXPECT_EQ(notices[2], "[" + deletedNotice(tableId, "Table") + "]");
  }

  // Two lists of everything differ only in the annotations option, so any difference in what they
  // receive comes from it.
  TEST_P(WidgetTreeNoticesTest, AnnotationNoticesReachOnlySubscriptionsThatAskForThem)
  {
    const QByteArray noteId = addNote(QStringLiteral("drawn on"));
    Callory::VariantMap withAnnotations;
    // The option is passed as the string "1", not as a number or a boolean.
    withAnnotations.insert(QStringLiteral("annotations"), QStringLiteral("1"));
    model->subscribeElementList(request(111), typeid(Fabrel::AnyWidget), withAnnotations);
    model->subscribeElementList(request(112), typeid(Fabrel::AnyWidget), {});
    auto* note = replica->findFirstElementByName(noteId);
    ASSERT_TRUE(note);
    auto* annotation = new Fabrel::Annotation();
    annotation->initName();
    const QByteArray annotationId = annotation->name();
    Async::Future<Async::Unit> added = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*replica);
      // The annotation is added under the note and not under the root, which is what the parent_id
      // check below relies on.
      transaction.addNode(*annotation, *note);
      added = transaction.commit();
    }
    ASSERT_TRUE(settle(added));
    ASSERT_EQ(outcomeOf(added), "ok");
    ASSERT_TRUE(pump([&] { return texts(111).size() >= 2; })) << ::testing::PrintToString(texts(111));
    // The drain matters for the list without the option: its silence is only meaningful once
    // everything pending has been delivered.
    drainMainThread();
    const QJsonObject notice =
      QJsonDocument::fromJson(QByteArray::fromStdString(texts(111)[1])).array().first().toObject();
    EXPECT_EQ(notice.value("widget_type").toString(), QStringLiteral("Annotation"));
    EXPECT_EQ(notice.value("id").toString().toUtf8(), annotationId);
    {
      Tandel::Element* inReplica = replica->findFirstElementByName(annotationId);
      ASSERT_TRUE(inReplica);
      EXPECT_TRUE(inReplica->host() == note) << (inReplica->host() ? inReplica->host()->name().constData() : "none");
    }
    EXPECT_EQ(notice.value("parent_id").toString().toUtf8(), noteId);
    EXPECT_EQ(notice.value("state").toString(), QStringLiteral("normal"));
    EXPECT_TRUE(notice.contains("points"));
    // Only the first answer is there; the annotation was not announced.
    EXPECT_EQ(texts(112).size(), 1u) << ::testing::PrintToString(texts(112));

    // Deleted through the model: answered from the commit, noticed by the
    // subscription with annotations only.
    model->deleteElement(request(113), typeid(Fabrel::Annotation), QString::fromUtf8(annotationId), {});
    ASSERT_TRUE(pump([&] { return !texts(113).empty(); }));
    // Code 0 with an empty message, which the helper renders as "0 ".
    EXPECT_EQ(texts(113), std::vector<std::string>{"0 "});
    // The answer to the request and the subscriber's notice are waited for separately, so the test
    // does not depend on which comes first.
    ASSERT_TRUE(pump([&] { return texts(111).size() >= 3; })) << ::testing::PrintToString(texts(111));
    drainMainThread();
    EXPECT_EQ(texts(111).back(), "[" + deletedNotice(annotationId, "Annotation") + "]");
    EXPECT_EQ(texts(112).size(), 1u) << ::testing::PrintToString(texts(112));
  }

  // Two notes are made on either side of a save, so the reload keeps one and drops the other. This
  // covers a surviving element, a vanished one and the list holding both.
  TEST_P(WidgetTreeNoticesTest, AReloadFromStorageResynchronisesEverySubscription)
  {
    // A demo canvas: its edits are not stored until it is saved, and a load
    // brings the stored state back.
    auto demo = replica->documentInfo()->disableAutoSave(QString(), Tandel::DocumentPasswordMain);
    // Automatic saving has to be off before the second note is made. Otherwise that note could be
    // stored too and would survive the reload.
    ASSERT_TRUE(settle(demo));
    ASSERT_EQ(outcomeOf(demo), "ok");
    const QByteArray kept = addNote(QStringLiteral("stored"));
    auto saved = replica->documentInfo()->saveDocumentToPersistentStorage(QString(), Tandel::DocumentPasswordMain);
    ASSERT_TRUE(settle(saved));
    // The save must be complete before the next note is added, or it would be unclear which side
    // of it the note is on.
    ASSERT_EQ(outcomeOf(saved), "ok");
    const QByteArray dropped = addNote(QStringLiteral("not stored"));
    model->subscribeElementList(request(121), typeid(Fabrel::Note), {});
    model->subscribeElement(request(122), typeid(Fabrel::Note), QString::fromUtf8(kept), {});
    model->subscribeElement(request(123), typeid(Fabrel::Note), QString::fromUtf8(dropped), {});
    ASSERT_EQ(texts(121).size(), 1u);
    // Before the reload the list holds both notes, the stored and the unstored one.
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(texts(121)[0])).array().size(), 2);

    // The stored state comes back: the replica's root is replaced, the note
    // made after the save is gone.
    auto loaded = replica->documentInfo()->loadDocumentFromPersistentStorage(QString(), Tandel::DocumentPasswordMain);
    ASSERT_TRUE(settle(loaded));
    ASSERT_EQ(outcomeOf(loaded), "ok");
    // These are minimum counts. The dropped note needs three texts: first answer, deletion,
    // closing status. The other two need at least one after their first answer.
    ASSERT_TRUE(pump([&] { return texts(121).size() >= 2 && texts(122).size() >= 2 && texts(123).size() >= 3; }))
      << ::testing::PrintToString(texts(121)) << ::testing::PrintToString(texts(122))
      << ::testing::PrintToString(texts(123));
    // The checks below look at the last text of each subscription, so everything pending must have
    // arrived first.
    drainMainThread();
    EXPECT_EQ(replica->findFirstElementByName(dropped), nullptr);
    // The vanished note: its deletion, then the end of its subscription.
    const std::vector<std::string> vanished = texts(123);
    EXPECT_EQ(
      std::vector<std::string>(vanished.begin() + 1, vanished.end()),
      (std::vector<std::string>{deletedNotice(dropped, "Note"), "3 Widget " + dropped.toStdString() + " was deleted"}));
    // The element that stayed: its current state.
    const QJsonObject current = QJsonDocument::fromJson(QByteArray::fromStdString(texts(122).back())).object();
    EXPECT_EQ(current.value("id").toString().toUtf8(), kept);
    EXPECT_EQ(current.value("text").toString(), QStringLiteral("stored"));
    // The list: the deletion notice, then the whole list again.
    const std::vector<std::string> list = texts(121);
    // The deletion must come directly after the first answer. The full list is then read from the
    // end, so the number of texts in between does not matter.
    EXPECT_EQ(list[1], "[" + deletedNotice(dropped, "Note") + "]");
    const QJsonArray full = QJsonDocument::fromJson(QByteArray::fromStdString(list.back())).array();
    // The size is checked fatally because the next line takes the first entry.
    ASSERT_EQ(full.size(), 1) << list.back();
    EXPECT_EQ(full.first().toObject().value("id").toString().toUtf8(), kept);

    // Watching goes on in the new tree: an edit reaches both subscriptions.
    auto* note = dynamic_cast<Fabrel::Note*>(replica->findFirstElementByName(kept));
    // The note was looked up again by id because the reload replaced the tree; an element pointer
    // from before it must not be used here.
    ASSERT_TRUE(note);
    // The counts are taken after the resynchronisation and before the edit, so growth beyond them
    // can only come from the edit.
    const size_t listBefore = texts(121).size();
    const size_t elementBefore = texts(122).size();
    Async::Future<Async::Unit> changed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*replica);
      transaction.setAttributeValue(note->text(), QStringLiteral("edited"));
      changed = transaction.commit();
    }
    ASSERT_TRUE(settle(changed));
    ASSERT_TRUE(pump([&] { return texts(121).size() > listBefore && texts(122).size() > elementBefore; }));
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(texts(122).back())).object().value("text").toString(),
              QStringLiteral("edited"));
  }

  // Both storage kinds matter here above all for the reload test, where the saved state has to
  // come back from the storage itself.
  INSTANTIATE_TEST_SUITE_P(Storage, WidgetTreeNoticesTest,
                           testing::Values(TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres),
                           storageParam);
} // namespace WidgetTreeNoticesTestDetail
