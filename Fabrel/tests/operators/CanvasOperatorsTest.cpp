// CanvasOperatorsTest.cpp - the automatic pinning, presentation and colour
// preset reset operators on a server canvas, and the order in which the
// registration gives a canvas its operators.
#include "CanvasOperatorTestSupport.hpp"

#include <Fabrel/canvas/ColorPresetDefaults.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/operators/AutoPinServerDocumentOperator.hpp>
#include <Fabrel/operators/InitCanvasServerOperator.hpp>
#include <Fabrel/operators/PresentationServerDocumentOperator.hpp>
#include <Fabrel/operators/ResetColorPresetsServerOperator.hpp>
#include <Fabrel/operators/ServerRegistration.hpp>
#include <Fabrel/operators/ServerRegistrationPrivate.hpp>

#include <Tandel/documents/ServerDocumentTypeOperators.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QStringList>

#include <functional>
#include <limits>
#include <string>
#include <typeinfo>

using namespace CanvasOps;

namespace
{
  /// Qt events until `done` or 10 s.
  bool processUntil(const std::function<bool()>& done)
  {
    QElapsedTimer timer;
    timer.start();
    while (!done())
    {
      if (timer.elapsed() > 10000)
        return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }

  std::vector<std::string> operatorClasses(const Tandel::ServerDocument& document)
  {
    std::vector<std::string> names;
    for (const auto& op : document.operators())
    {
      const Tandel::ServerDocumentOperator& o = *op;
      if (typeid(o) == typeid(Fabrel::AutoPinServerDocumentOperator))
        names.push_back("auto-pin");
      else if (typeid(o) == typeid(Fabrel::PresentationServerDocumentOperator))
        names.push_back("presentation");
      else if (typeid(o) == typeid(Fabrel::InitCanvasServerOperator))
        names.push_back("init");
      else if (typeid(o) == typeid(Fabrel::ResetColorPresetsServerOperator))
        names.push_back("reset");
      else
        names.push_back(typeid(o).name());
    }
    return names;
  }
} // namespace

// ---- Registration order

// Without a positive delay a canvas gets three operators, with one four,
// the pinning first and made with that delay.
TEST(CanvasOperatorRegistration, OrderWithAndWithoutAutoPin)
{
  struct Row
  {
    const char* type;
    float delay;
    std::vector<std::string> classes;
  };
  const Row rows[] = {
    {"fabrel-order-none", 0.0f, {"presentation", "init", "reset"}},
    {"fabrel-order-negative", -1.0f, {"presentation", "init", "reset"}},
    {"fabrel-order-nan", std::numeric_limits<float>::quiet_NaN(), {"presentation", "init", "reset"}},
    {"fabrel-order-pin", 2.5f, {"auto-pin", "presentation", "init", "reset"}},
  };
  Wendrel::TypeRegistry registry;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.type);
    Fabrel::ServerRegistrationPrivate::addCanvasOperatorFactories(row.type, row.delay);
    auto document = Tandel::ServerDocument::create(registry, nullptr);
    document->setDocumentType(row.type);
    EXPECT_EQ(operatorClasses(*document), row.classes);
    if (row.classes.front() == "auto-pin")
    {
      auto* pin = dynamic_cast<Fabrel::AutoPinServerDocumentOperator*>(document->operators().front().get());
      ASSERT_NE(pin, nullptr);
      EXPECT_FLOAT_EQ(pin->delaySeconds(), 2.5f);
    }
    // One operator object per document.
    auto second = Tandel::ServerDocument::create(registry, nullptr);
    second->setDocumentType(row.type);
    EXPECT_NE(second->operators().front(), document->operators().front());
  }
}

// The SQL document types, in order, as the server configures them.
TEST(CanvasOperatorRegistration, SqlDocumentTypes)
{
  EXPECT_EQ(Fabrel::sqlDocumentTypes(),
            QStringList({"zorv-tessary", "quillon-action", "personal-folder", "server-index", "client-state"}));
}

// ---- Automatic pinning

namespace
{
  class AutoPin : public CanvasOps::Fixture
  {
  protected:
    void start(float delay)
    {
      pin = std::make_shared<Fabrel::AutoPinServerDocumentOperator>(delay);
      document->addOperator(pin);
      document->setRootNode(root);
    }

    static bool pinned(const NodePtr& node) { return node->boolAttributeValue("pinned").value_or(false); }

    std::shared_ptr<Fabrel::AutoPinServerDocumentOperator> pin;
  };
} // namespace

// After the quiet time every pinnable item is pinned; the pass's own writes
// leave the timer stopped; an unpin by a client starts it again and the
// item is pinned once more.
TEST_F(AutoPin, PinsAfterTheDelayAndAgainAfterAnUnpin)
{
  const NodePtr note = child(root, "tessary_note", "n");
  set<bool>(note, "pinned", false);
  const NodePtr later = child(root, "tessary_note", "o");
  start(0.2f);
  EXPECT_EQ(pin->timerIntervalMs(), 200);
  EXPECT_TRUE(pin->isTimerActive());
  EXPECT_FALSE(pinned(note));
  ASSERT_TRUE(processUntil([&] { return pinned(note) && pinned(later); }));
  EXPECT_FALSE(pin->isTimerActive());
  EXPECT_FALSE(pinned(root));

  client.calls.clear();
  ASSERT_TRUE(note->childAttribute("pinned")->asSimpleAttribute()->setSerializedValue(encoded<bool>(false), 9));
  EXPECT_TRUE(pin->isTimerActive());
  ASSERT_TRUE(processUntil([&] { return pinned(note); }));
  EXPECT_FALSE(pin->isTimerActive());
}

// A move, a resize or a new node restarts the timer; a node moved within
// the tree does not.
TEST_F(AutoPin, ChangesRestartTheTimer)
{
  const NodePtr note = child(root, "tessary_note", "n");
  auto location = set<float>(note, "scale", 1.0f);
  const NodePtr folder = child(root, "tessary_folder", "f");
  start(60.0f);
  pin->setTimeout(0.05f);
  // A running timer keeps its interval.
  EXPECT_EQ(pin->timerIntervalMs(), 60000);
  ASSERT_TRUE(location->setSerializedValue(encoded<float>(2.0f), 9));
  EXPECT_EQ(pin->timerIntervalMs(), 50);
  ASSERT_TRUE(processUntil([&] { return !pin->isTimerActive(); }));
  EXPECT_TRUE(pinned(note));

  root->addChildNode(node("tessary_note", "new"), true);
  EXPECT_TRUE(pin->isTimerActive());
  ASSERT_TRUE(processUntil([&] { return !pin->isTimerActive(); }));
  EXPECT_TRUE(pinned(root->childNode("new")));

  // Moving the note into the folder: it holds the operator already.
  folder->addChildNode(note, true);
  EXPECT_FALSE(pin->isTimerActive());
}

// The root, what lies in a table cell and what lies in that are never
// pinned; three levels below a cell is; a type without "pinned" is passed
// over but its children are visited.
TEST_F(AutoPin, TableCellsAndTypesWithoutPinned)
{
  const NodePtr table = child(root, "tessary_table", "t");
  const NodePtr cell = child(table, "tessary_table_cell", "c");
  const NodePtr inCell = child(cell, "tessary_note", "a");
  const NodePtr below = child(inCell, "tessary_note", "b");
  const NodePtr deep = child(below, "tessary_note", "d");
  const NodePtr connectors = child(root, "tessary_connector_container", "connectors");
  const NodePtr bookmarkList = child(root, "tessary_bookmark_container", "marks");
  const NodePtr inside = child(bookmarkList, "tessary_note", "inside");
  start(0.01f);
  ASSERT_TRUE(processUntil([&] { return pinned(deep); }));
  EXPECT_FALSE(pinned(root));
  EXPECT_TRUE(pinned(table));
  EXPECT_TRUE(pinned(cell));
  EXPECT_FALSE(pinned(inCell));
  EXPECT_FALSE(pinned(below));
  EXPECT_EQ(connectors->childAttribute("pinned"), nullptr);
  EXPECT_EQ(bookmarkList->childAttribute("pinned"), nullptr);
  EXPECT_TRUE(pinned(inside));
}

// A node of a type the document does not know ends the pass there, logged.
TEST_F(AutoPin, UnknownTypeEndsThePass)
{
  TestSupport::LogCapture log;
  const NodePtr first = child(root, "tessary_note", "a");
  child(root, "mystery_type", "b");
  const NodePtr after = child(root, "tessary_note", "c");
  start(0.01f);
  ASSERT_TRUE(processUntil([&] { return !pin->isTimerActive(); }));
  EXPECT_TRUE(pinned(first));
  EXPECT_FALSE(pinned(after));
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
            QStringList({"AutoPinServerDocumentOperator::timeout # ServerDocumentNodeTypes::type # Not type for "
                         "mystery_type"}));
}

// The interval is the delay in milliseconds, truncated in single precision.
TEST_F(AutoPin, IntervalTruncation)
{
  struct Row
  {
    float delay;
    int interval;
  };
  for (const Row& row : {Row{0.0005f, 0}, Row{1.9999f, 1999}, Row{30.0f, 30000}})
  {
    SCOPED_TRACE(row.delay);
    auto op = std::make_shared<Fabrel::AutoPinServerDocumentOperator>(row.delay);
    auto doc = Tandel::ServerDocument::create(server->registry, server);
    doc->addOperator(op);
    EXPECT_EQ(op->timerIntervalMs(), -1);
    doc->setRootNode(std::make_shared<Tandel::ServerNode>(doc.get()));
    EXPECT_EQ(op->timerIntervalMs(), row.interval);
  }
}

// ---- Presentations

namespace
{
  class Presentations : public CanvasOps::Fixture
  {
  protected:
    void start()
    {
      op = std::make_shared<Fabrel::PresentationServerDocumentOperator>();
      document->addOperator(op);
      document->setRootNode(root);
    }

    NodePtr slide(const NodePtr& parent, const QByteArray& id, const QByteArray& contentGuid)
    {
      const NodePtr made = child(parent, "tessary_presentation_slide", id);
      set<QString>(made, "content-id", QString::fromUtf8(contentGuid));
      return made;
    }

    void deleteNode(const NodePtr& gone)
    {
      gone->parent()->removeChildNode(gone->name());
      document->nodeDeleted(gone);
    }

    void runQueued() { server->main->run(); }

    std::shared_ptr<Fabrel::PresentationServerDocumentOperator> op;
  };
} // namespace

// A canvas without presentations gets the container, recorded and sent.
TEST_F(Presentations, AddsTheContainer)
{
  start();
  const NodePtr container = root->childNode("presentations");
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->typeName(), QByteArray("tessary_presentation_container"));
  EXPECT_EQ(calls("childNodeAdded"), QStringList({"childNodeAdded root presentations"}));
}

// A slide showing a note is followed; pointing it at another node follows
// that; pointing it at no node removes it after the current call; an unset
// or undecodable id does neither.
TEST_F(Presentations, FollowsContentIds)
{
  const NodePtr a = child(root, "tessary_note", "a");
  const NodePtr b = child(root, "tessary_note", "b");
  const NodePtr container = child(root, "tessary_presentation_container", "presentations");
  const NodePtr show = child(container, "tessary_presentation", "p");
  const NodePtr s1 = slide(show, "s1", a->guid());
  const NodePtr unset = child(show, "tessary_presentation_slide", "s2");
  unset->addChildAttribute(
    std::make_shared<Tandel::ServerAttributeSimple>(document.get(), "content-id", Wendrel::WireTypeId::Text), false);
  const NodePtr garbled = child(show, "tessary_presentation_slide", "s3");
  garbled->addChildAttribute(std::make_shared<Tandel::ServerAttributeSimple>(document.get(), "content-id",
                                                                             QByteArray("\xff\xff\xff\x7f", 4),
                                                                             Wendrel::WireTypeId::Text),
                             false);
  start();
  runQueued();
  EXPECT_EQ(op->slideCount(), 1);
  EXPECT_NE(show->childNode("s2"), nullptr);
  EXPECT_NE(show->childNode("s3"), nullptr);

  auto contentId = s1->childAttribute("content-id")->asSimpleAttribute();
  ASSERT_TRUE(contentId->setSerializedValue(encoded<QString>(QString::fromUtf8(b->guid())), 9));
  EXPECT_EQ(op->slideCount(), 1);
  // Deleting the old content no longer touches the slide.
  deleteNode(a);
  runQueued();
  EXPECT_NE(show->childNode("s1"), nullptr);

  ASSERT_TRUE(contentId->setSerializedValue(encoded<QString>(QStringLiteral("no-such-guid")), 9));
  EXPECT_NE(show->childNode("s1"), nullptr) << "removed only after the current call";
  runQueued();
  EXPECT_EQ(show->childNode("s1"), nullptr);
  EXPECT_EQ(calls("nodeDeleted s1"), QStringList({"nodeDeleted s1"}));
}

// Mended fault: a second root update attached the operator again, so a
// deletion removed each slide twice and reported it twice. Deleting a note
// that two slides show now removes both, each reported once; deleting a
// slide only drops its record.
TEST_F(Presentations, ContentDeletionRemovesEachSlideOnce)
{
  const NodePtr note = child(root, "tessary_note", "n");
  const NodePtr other = child(root, "tessary_note", "m");
  const NodePtr container = child(root, "tessary_presentation_container", "presentations");
  const NodePtr show = child(container, "tessary_presentation", "p");
  slide(show, "s1", note->guid());
  slide(show, "s2", note->guid());
  const NodePtr s3 = slide(show, "s3", other->guid());
  start();
  document->setRootNode(root);
  document->setRootNode(root);
  EXPECT_EQ(op->slideCount(), 3);
  client.calls.clear();
  deleteNode(note);
  runQueued();
  EXPECT_EQ(show->childNode("s1"), nullptr);
  EXPECT_EQ(show->childNode("s2"), nullptr);
  EXPECT_EQ(calls("nodeDeleted"), QStringList({"nodeDeleted n", "nodeDeleted s1", "nodeDeleted s2"}));
  EXPECT_EQ(op->slideCount(), 1);

  // Pointing a slide at no node, after those root updates, removes it once.
  client.calls.clear();
  ASSERT_TRUE(s3->childAttribute("content-id")
                ->asSimpleAttribute()
                ->setSerializedValue(encoded<QString>(QStringLiteral("no-such-guid")), 9));
  runQueued();
  EXPECT_EQ(show->childNode("s3"), nullptr);
  EXPECT_EQ(calls("nodeDeleted"), QStringList({"nodeDeleted s3"}));
  EXPECT_EQ(op->slideCount(), 0);
  EXPECT_NE(root->childNode("m"), nullptr);
}

// Deleting a slide drops its record and leaves what it showed.
TEST_F(Presentations, DeletingASlideOnlyDropsItsRecord)
{
  const NodePtr note = child(root, "tessary_note", "n");
  const NodePtr container = child(root, "tessary_presentation_container", "presentations");
  const NodePtr s1 = slide(container, "s1", note->guid());
  start();
  EXPECT_EQ(op->slideCount(), 1);
  deleteNode(s1);
  runQueued();
  EXPECT_EQ(op->slideCount(), 0);
  EXPECT_NE(root->childNode("n"), nullptr);
  EXPECT_EQ(calls("nodeDeleted"), QStringList({"nodeDeleted s1"}));
}

// Mended fault: a removal queued for a slide that is gone by the time it
// runs does nothing, so the slide is reported deleted once.
TEST_F(Presentations, QueuedRemovalOfAGoneNodeDoesNothing)
{
  const NodePtr container = child(root, "tessary_presentation_container", "presentations");
  const NodePtr orphan = slide(container, "s1", "no-such-guid");
  start();
  deleteNode(orphan);
  runQueued();
  EXPECT_EQ(calls("nodeDeleted"), QStringList({"nodeDeleted s1"}));
}

// A new guid of the shown node is written into the slide, without a new
// evaluation.
TEST_F(Presentations, FollowsANewGuid)
{
  const NodePtr note = child(root, "tessary_note", "n");
  const NodePtr container = child(root, "tessary_presentation_container", "presentations");
  const NodePtr s1 = slide(container, "s1", note->guid());
  start();
  const QByteArray old = note->guid();
  note->recreateGuidRecursive();
  ASSERT_NE(note->guid(), old);
  EXPECT_EQ(s1->stringAttributeValue("content-id"), QString::fromUtf8(note->guid()));
  runQueued();
  EXPECT_NE(container->childNode("s1"), nullptr);
  EXPECT_EQ(op->slideCount(), 1);
}

// What the root update follows: slides in the container and in
// presentations; not a slide that sits below a slide, unless it comes later.
// Every orphan it finds is removed.
TEST_F(Presentations, WhatARootUpdateFollows)
{
  const NodePtr note = child(root, "tessary_note", "n");
  const NodePtr container = child(root, "tessary_presentation_container", "presentations");
  const NodePtr direct = slide(container, "direct", note->guid());
  const NodePtr nestedShow = child(child(container, "tessary_presentation", "p"), "tessary_presentation", "q");
  slide(nestedShow, "deep", note->guid());
  slide(direct, "under", "no-such-guid");
  slide(container, "orphan", "no-such-guid");
  start();
  runQueued();
  EXPECT_EQ(op->slideCount(), 2);
  EXPECT_EQ(container->childNode("orphan"), nullptr);
  EXPECT_NE(direct->childNode("under"), nullptr);

  const NodePtr later = node("tessary_presentation_slide", "later");
  set<QString>(later, "content-id", QStringLiteral("no-such-guid"));
  direct->addChildNode(later, true);
  runQueued();
  EXPECT_EQ(direct->childNode("later"), nullptr);
}

// ---- Colour preset reset

namespace
{
  class ResetPresets : public CanvasOps::Fixture
  {
  protected:
    void SetUp() override
    {
      CanvasOps::Fixture::SetUp();
      document->addOperator(std::make_shared<Fabrel::InitCanvasServerOperator>());
      document->addOperator(std::make_shared<Fabrel::ResetColorPresetsServerOperator>());
      document->setRootNode(root);
      request = root->childAttribute("reset-color-presets-request")->asSimpleAttribute();
    }

    QByteArray colors(const std::vector<Torvik::ColorPMA>& list)
    {
      QByteArray bytes;
      for (const Torvik::ColorPMA& c : list)
        bytes += encoded<Torvik::ColorPMA>(c);
      return bytes;
    }

    Tandel::ServerAttributeSimple* request = nullptr;
  };
} // namespace

// Requests 0, 1, 1, 2, 0: only the changes to 1 and to 2 rewrite the three
// lists; the note-text list keeps its entries.
TEST_F(ResetPresets, RequestSequence)
{
  ASSERT_NE(request, nullptr);
  const QByteArray mine = colors({Torvik::ColorPMA(0.5f, 0.25f, 0.0f, 1.0f)});
  for (const QByteArray& name : {QByteArray("annotation-color-presets"), QByteArray("note-text-color-presets")})
    ASSERT_TRUE(vector(name)->setValues(mine, 1, 9));
  struct Step
  {
    int value;
    int rewrites;
  };
  for (const Step& step : {Step{0, 0}, Step{1, 3}, Step{1, 0}, Step{2, 3}, Step{0, 0}})
  {
    SCOPED_TRACE(step.value);
    client.calls.clear();
    request->setSerializedValue(encoded<int>(step.value), 9);
    EXPECT_EQ(calls("attributeVectorChanged").size(), step.rewrites);
  }
  EXPECT_EQ(vector("annotation-color-presets")->values(), colors(Fabrel::SharedCanvas::annotationPresetsDefaults()));
  EXPECT_EQ(vector("note-background-color-presets")->values(),
            colors(Fabrel::SharedCanvas::noteBackgroundPresetsDefaults()));
  EXPECT_EQ(vector("connector-color-presets")->values(), colors(Fabrel::SharedCanvas::annotationPresetsDefaults()));
  EXPECT_EQ(vector("note-text-color-presets")->values(), mine);
}

// A connector list that is missing or of another type is replaced by a new
// colour list, added unrecorded; a locked list stays, the others are written.
TEST_F(ResetPresets, ReplacesAWrongListAndKeepsALockedOne)
{
  root->removeChildAttribute("connector-color-presets");
  root->addChildAttribute(std::make_shared<Tandel::ServerAttributeVectorContainer>(
                            document.get(), "note-background-color-presets", encoded<int64_t>(1), 1,
                            Wendrel::WireTypeId::Vector | Wendrel::WireTypeId::Int64),
                          false);
  const QByteArray mine = colors({Torvik::ColorPMA(0.5f, 0.25f, 0.0f, 1.0f)});
  ASSERT_TRUE(vector("annotation-color-presets")->setValues(mine, 1, 9));
  ASSERT_TRUE(vector("annotation-color-presets")->lockToClient(5));
  client.calls.clear();
  request->setSerializedValue(encoded<int>(1), 9);
  EXPECT_EQ(vector("annotation-color-presets")->values(), mine);
  for (const QByteArray& name : {QByteArray("note-background-color-presets"), QByteArray("connector-color-presets")})
  {
    SCOPED_TRACE(name.constData());
    ASSERT_NE(vector(name), nullptr);
    EXPECT_EQ(vector(name)->type(), Wendrel::WireTypeId::Vector | Wendrel::WireTypeId::ColorPMA);
  }
  EXPECT_EQ(vector("connector-color-presets")->values(), colors(Fabrel::SharedCanvas::annotationPresetsDefaults()));
  EXPECT_EQ(calls("childAttributeAdded"), QStringList());
  EXPECT_EQ(calls("attributeVectorChanged"), QStringList());
}

// A request attribute that a client adds later is followed as well.
TEST_F(ResetPresets, FollowsALaterRequestAttribute)
{
  root->removeChildAttribute("reset-color-presets-request");
  Attrix::AttributeT<int> holder(nullptr, "reset-color-presets-request", 0);
  auto added = Tandel::ServerAttributeSimple::createAttr(document.get(), "reset-color-presets-request", holder);
  root->addChildAttribute(added, true);
  client.calls.clear();
  added->setSerializedValue(encoded<int>(3), 9);
  EXPECT_EQ(calls("attributeVectorChanged").size(), 3);
}

// A slide that names its content by the node's id, as a client's slide
// does (the client engine gives new nodes guids of their own), is kept and
// follows the node; a new guid of that node leaves the id as it is.
TEST_F(Presentations, FollowsContentNamedById)
{
  const NodePtr note = child(root, "tessary_note", "3f1d2c1e-0000-4000-8000-00000000abcd");
  const NodePtr container = child(root, "tessary_presentation_container", "presentations");
  const NodePtr s1 = slide(container, "s1", note->name());
  start();
  runQueued();
  EXPECT_NE(container->childNode("s1"), nullptr);
  EXPECT_EQ(op->slideCount(), 1);
  note->recreateGuidRecursive();
  EXPECT_EQ(s1->stringAttributeValue("content-id"), QString::fromUtf8(note->name()));
  deleteNode(note);
  runQueued();
  EXPECT_EQ(container->childNode("s1"), nullptr);
}
