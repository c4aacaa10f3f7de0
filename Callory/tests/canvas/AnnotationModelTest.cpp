// AnnotationModelTest.cpp - creating and changing annotations through the
// canvas model on a real canvas replica of a real engine server (both storage
// modes): the answer objects and their keys, the points as stored and read
// back, the depth above the siblings, the parents that take annotations, the
// page rule, and refusals that change nothing.
#include "support/ModelTestSupport.hpp"

#include <Callory/base/Request.hpp>
#include <Callory/canvas/AnnotationPoints.hpp>
#include <Callory/canvas/ItemJson.hpp>
#include <Callory/canvas/WidgetTreeModel.hpp>
#include <Callory/core/ElementTags.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/Table.hpp>
#include <Glimra/BezierNode.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <string>
#include <vector>

using namespace CalloryModelTest;

namespace AnnotationModelTestDetail
{
  /// One node of the numbers 1 to 9, as a body gives it, and its text.
  constexpr const char* NumberedNode = "[[1,2,3,4,5,6,7,8,9]]";
  constexpr const char* NumberedText = "AACAPwAAAEAAAEBAAACAQAAAoEAAAMBAAADgQAAAAEEAABBB";

  class AnnotationModelTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
      const Tandel::User user = addUser(true);
      canvasId = QString::fromUtf8(addCanvas(user.id, QStringLiteral("Annotations")));
      const auto owner = ownerFor(tokenOf(user), "10.9.7.1");
      model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(document(owner, user, canvasId, GCI_CANVAS));
      ASSERT_TRUE(model);
      replica = model->document();
      rootId = replica->documentRoot().name();
      note = add(new Fabrel::Note(), replica->documentRoot());
    }

    void TearDown() override
    {
      model.reset();
      replica.reset();
      ModelTest::TearDown();
    }

    /// Adds `element` (given a fresh name unless it has one) under `parent`;
    /// its name once the replica has it.
    QByteArray add(Tandel::Element* element, Tandel::Element& parent)
    {
      if (element->name().isEmpty())
        element->initName();
      const QByteArray id = element->name();
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*replica);
        transaction.addNode(*element, parent);
        committed = transaction.commit();
      }
      EXPECT_TRUE(settle(committed));
      EXPECT_EQ(outcomeOf(committed), "ok");
      EXPECT_TRUE(pump([&] { return replica->findFirstElementByName(id) != nullptr; }));
      return id;
    }

    Tandel::Element& element(const QByteArray& id) { return *replica->findFirstElementByName(id); }

    static Callory::VariantMap body(const std::string& json)
    {
      return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object().toVariantMap();
    }

    static Callory::Request request(int id)
    {
      Callory::Request r;
      r.requestId = id;
      return r;
    }

    std::string answerOf(int requestId)
    {
      EXPECT_TRUE(pump([&] { return !answersTo(requestId).empty(); })) << "no answer to " << requestId;
      const auto answers = answersTo(requestId);
      if (answers.size() != 1)
        return "answers: " + std::to_string(answers.size());
      const auto& answer = answers.front();
      return answer.isStatus ? std::to_string(answer.code) + " " + answer.text : answer.text;
    }

    /// A creation on `parent` (the canvas root when empty), as the front end
    /// passes it: the body with "parent_id" from the route.
    std::string create(const QByteArray& parent, const std::string& json)
    {
      Callory::VariantMap parameters = body(json);
      parameters.insert(QStringLiteral("parent_id"), QString::fromUtf8(parent));
      const int id = ++lastRequest;
      model->createElement(request(id), typeid(Fabrel::Annotation), parameters);
      return answerOf(id);
    }

    std::string patch(const QByteArray& annotationId, const std::string& json)
    {
      const int id = ++lastRequest;
      model->setElement(request(id), typeid(Fabrel::Annotation), QString::fromUtf8(annotationId), body(json));
      return answerOf(id);
    }

    static QJsonObject objectOf(const std::string& answer)
    {
      return QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object();
    }

    /// The annotation an answer names, once the replica has it.
    Fabrel::Annotation* annotationOf(const std::string& answer)
    {
      const QByteArray id = objectOf(answer).value(QStringLiteral("id")).toString().toUtf8();
      if (id.isEmpty())
        return nullptr;
      pump([&] { return replica->findFirstElementByName(id) != nullptr; });
      return dynamic_cast<Fabrel::Annotation*>(replica->findFirstElementByName(id));
    }

    /// The number of annotations under `parent`.
    int annotationsOn(const QByteArray& parent)
    {
      int count = 0;
      for (const auto& entry : element(parent).attributes())
        count += dynamic_cast<Fabrel::Annotation*>(entry.second) ? 1 : 0;
      return count;
    }

    static std::string annotationJson(const QByteArray& id, const QByteArray& parent, const std::string& points,
                                      const std::string& color = "#000000ff", const std::string& depth = "1",
                                      const std::string& page = {})
    {
      return R"({"depth":)" + depth + R"(,"id":")" + id.toStdString() + R"(","line_color":")" + color +
             (page.empty() ? std::string() : R"(","page":)" + page + ",") +
             (page.empty() ? R"(","parent_id":")" : R"("parent_id":")") + parent.toStdString() + R"(","points":")" +
             points + R"(","widget_type":"Annotation"})";
    }

    QString canvasId;
    std::shared_ptr<Callory::WidgetTreeModel> model;
    std::shared_ptr<Tandel::DocumentConnection> replica;
    QByteArray rootId;
    QByteArray note;
    int lastRequest = 1200;
  };

  // A creation on a note answers the annotation object with points,
  // "widget_type" and "parent_id" (no "page"); the replica holds the
  // annotation under the note with the same nodes, and a read gives the same
  // object.
  TEST_P(AnnotationModelTest, CreationOnAnItemAnswersItsObject)
  {
    const std::string answer = create(note, std::string(R"({"points":)") + NumberedNode + "}");
    Fabrel::Annotation* made = annotationOf(answer);
    ASSERT_TRUE(made) << answer;
    EXPECT_EQ(answer, annotationJson(made->name(), note, NumberedText));
    EXPECT_EQ(objectOf(answer).keys(),
              (QStringList{"depth", "id", "line_color", "parent_id", "points", "widget_type"}));
    EXPECT_EQ(made->host(), &element(note));
    ASSERT_EQ(made->points().value().size(), 1u);
    const Glimra::BezierNode expected(Geomi::Vector3f(1, 2, 3), Geomi::Vector3f(4, 5, 6), Geomi::Vector3f(7, 8, 9));
    EXPECT_EQ(made->points().value().front(), expected);
    const int read = ++lastRequest;
    model->getElement(request(read), typeid(Fabrel::Annotation), QString::fromUtf8(made->name()), {});
    EXPECT_EQ(answerOf(read), answer);
    EXPECT_TRUE(model->isGcAllowed());
  }

  // The points of a created annotation read back equal, for a text of three
  // nodes given as it is stored.
  TEST_P(AnnotationModelTest, PointsReadBackEqual)
  {
    std::vector<Glimra::BezierNode> nodes;
    for (int i = 0; i < 3; ++i)
      nodes.emplace_back(Geomi::Vector3f(0.5f * float(i), -1.25f, 3), Geomi::Vector3f(100.0f + float(i), 2e-3f, 1),
                         Geomi::Vector3f(7, float(i), 0.125f));
    const QString text = Callory::serializeAnnotationPoints(nodes);
    const std::string answer = create(note, R"({"points":")" + text.toStdString() + R"(","line_color":"#336699"})");
    Fabrel::Annotation* made = annotationOf(answer);
    ASSERT_TRUE(made) << answer;
    EXPECT_EQ(made->points().value(), nodes);
    EXPECT_EQ(objectOf(answer).value(QStringLiteral("points")).toString(), text);
    EXPECT_EQ(objectOf(answer).value(QStringLiteral("line_color")).toString(), QStringLiteral("#336699ff"));
  }

  // Without "parent_id" (or with an empty one) the annotation goes on the
  // canvas root; the second on a parent is one deeper than the first.
  TEST_P(AnnotationModelTest, CreationOnTheCanvasRootAndDepths)
  {
    const std::string onRoot = create({}, std::string(R"({"points":)") + NumberedNode + "}");
    Fabrel::Annotation* made = annotationOf(onRoot);
    ASSERT_TRUE(made) << onRoot;
    EXPECT_EQ(onRoot, annotationJson(made->name(), rootId, NumberedText));
    EXPECT_EQ(made->host(), &replica->documentRoot());
    const std::string secondOnRoot = create({}, R"({"points":[]})");
    EXPECT_EQ(objectOf(secondOnRoot).value(QStringLiteral("depth")).toDouble(), 2.0) << secondOnRoot;
    EXPECT_EQ(objectOf(secondOnRoot).value(QStringLiteral("points")).toString(), QString()) << secondOnRoot;

    const std::string firstOnNote = create(note, R"({"points":[]})");
    const std::string secondOnNote = create(note, R"({"points":[]})");
    EXPECT_EQ(objectOf(firstOnNote).value(QStringLiteral("depth")).toDouble(), 1.0) << firstOnNote;
    EXPECT_EQ(objectOf(secondOnNote).value(QStringLiteral("depth")).toDouble(), 2.0) << secondOnNote;
    // An annotation on an annotation (no canvas item) starts at 1.
    const QByteArray firstId = objectOf(firstOnNote).value(QStringLiteral("id")).toString().toUtf8();
    ASSERT_TRUE(annotationOf(firstOnNote));
    const std::string nested = create(firstId, R"({"points":[]})");
    EXPECT_EQ(objectOf(nested).value(QStringLiteral("depth")).toDouble(), 1.0) << nested;
    EXPECT_EQ(objectOf(nested).value(QStringLiteral("parent_id")).toString().toUtf8(), firstId) << nested;
  }

  // Tables take annotations; their cells, connectors and the background do
  // not, and a parent that is not there is not found. Nothing is added.
  TEST_P(AnnotationModelTest, RefusedParents)
  {
    auto* table = new Fabrel::Table(Geomi::SizeT<int>(2, 1));
    table->createCells();
    const QByteArray tableId = add(table, replica->documentRoot());
    QByteArray cellId;
    for (const auto& entry : element(tableId).attributes())
      if (auto* cell = dynamic_cast<Fabrel::TableCell*>(entry.second))
        cellId = cell->name();
    ASSERT_FALSE(cellId.isEmpty());
    auto* container = new Fabrel::ConnectorContainer();
    container->setName("connectors");
    const QByteArray containerId = add(container, replica->documentRoot());
    auto* connector = new Fabrel::Connector();
    const QByteArray connectorId = add(connector, element(containerId));
    auto* background = new Fabrel::CanvasBackground();
    background->setName("background");
    const QByteArray backgroundId = add(background, replica->documentRoot());

    const std::string points = std::string(R"({"points":)") + NumberedNode + "}";
    EXPECT_FALSE(objectOf(create(tableId, points)).isEmpty());
    for (const QByteArray& refused : {cellId, connectorId, backgroundId})
    {
      SCOPED_TRACE(refused.toStdString());
      EXPECT_EQ(create(refused, points), "4 Annotations cannot be created on node " + refused.toStdString());
      EXPECT_EQ(annotationsOn(refused), 0);
    }
    EXPECT_EQ(create("nope", points), "3 There's no node with ID nope in the document");
    // The parent is checked before the points.
    EXPECT_EQ(create(cellId, "{}"), "4 Annotations cannot be created on node " + cellId.toStdString());
  }

  // The points and the page are checked before anything is made.
  TEST_P(AnnotationModelTest, RefusedBodiesAddNothing)
  {
    const QByteArray image = add(new Fabrel::ImageAsset(), replica->documentRoot());
    const std::string seventy = QByteArray(70, '\x33').toBase64().toStdString();
    struct Row
    {
      QByteArray parent;
      std::string body;
      std::string answer;
    };
    const std::vector<Row> rows = {
      {note, R"({"points":")" + seventy + R"("})", "4 points: byte length 70 is not a multiple of 36 (9 floats/node)"},
      {note, R"({"points":""})", "4 points: byte length 0 is not a multiple of 36 (9 floats/node)"},
      {note, R"({"points":[[1,2,3,4,5,6,7,8]]})", "4 points: each node must be 9 floats, got 8"},
      {note, R"({"points":[[1,2,3,4,"5",6,7,8,9]]})", "4 points: node entries must be numbers"},
      {note, R"({"line_color":"#ff0000"})", "4 points: expected base64 string or JSON array of 9-float arrays"},
      {note, std::string(R"({"page":1,"points":)") + NumberedNode + "}",
       "4 page is only valid when the parent is a PDF widget"},
      {image, std::string(R"({"page":3,"points":)") + NumberedNode + "}",
       "4 page is only valid when the parent is a PDF widget"},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.body);
      EXPECT_EQ(create(row.parent, row.body), row.answer);
    }
    EXPECT_EQ(annotationsOn(note), 0);
    EXPECT_EQ(annotationsOn(image), 0);
    EXPECT_TRUE(model->isGcAllowed());
  }

  // On a PDF a page is stored and shown above 0; page 0 is stored but not
  // shown.
  TEST_P(AnnotationModelTest, PagesOnAPdf)
  {
    const QByteArray pdf = add(new Fabrel::PDFAsset(), replica->documentRoot());
    const std::string third = create(pdf, std::string(R"({"page":3,"points":)") + NumberedNode + "}");
    Fabrel::Annotation* shown = annotationOf(third);
    ASSERT_TRUE(shown) << third;
    EXPECT_EQ(third, annotationJson(shown->name(), pdf, NumberedText, "#000000ff", "1", "3"));
    EXPECT_EQ(shown->annotationPage().value(), 3);
    const std::string zero = create(pdf, R"({"page":0,"points":[]})");
    Fabrel::Annotation* hidden = annotationOf(zero);
    ASSERT_TRUE(hidden) << zero;
    EXPECT_FALSE(objectOf(zero).contains(QStringLiteral("page"))) << zero;
    EXPECT_EQ(hidden->annotationPage().value(), 0);
  }

  // A PATCH of the points, the colour and the page answers the changed
  // object once committed; the replica holds the change.
  TEST_P(AnnotationModelTest, PatchChangesPointsColourAndPage)
  {
    const QByteArray pdf = add(new Fabrel::PDFAsset(), replica->documentRoot());
    Fabrel::Annotation* made = annotationOf(create(pdf, std::string(R"({"points":)") + NumberedNode + "}"));
    ASSERT_TRUE(made);
    const QByteArray id = made->name();
    const std::string twoNodes = "[[9,8,7,6,5,4,3,2,1],[0,0,0,0,0,0,0,0,0.5]]";
    // Held from the call until the engine's answer has been passed on.
    const int requestId = ++lastRequest;
    model->setElement(request(requestId), typeid(Fabrel::Annotation), QString::fromUtf8(id),
                      body(R"({"points":)" + twoNodes + R"(,"line_color":"#00ff0080","page":2})"));
    EXPECT_TRUE(answersTo(requestId).empty());
    EXPECT_FALSE(model->isGcAllowed());
    const std::string answer = answerOf(requestId);
    const QString expectedText = Callory::parsePointsField(body(R"({"p":)" + twoNodes + "}").value("p")).value();
    EXPECT_EQ(answer, annotationJson(id, pdf, expectedText.toStdString(), "#00ff0080", "1", "2"));
    auto* changed = dynamic_cast<Fabrel::Annotation*>(replica->findFirstElementByName(id));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->points().value().size(), 2u);
    EXPECT_EQ(changed->annotationPage().value(), 2);
    // Only the colour, as a text; then a colour that is no text passes the
    // presence check and changes nothing.
    const std::string red = patch(id, R"({"line_color":"#ff0000"})");
    EXPECT_EQ(red, annotationJson(id, pdf, expectedText.toStdString(), "#ff0000ff", "1", "2"));
    EXPECT_EQ(patch(id, R"({"line_color":5})"), red);
    EXPECT_TRUE(model->isGcAllowed());
  }

  // Refused PATCHes change nothing.
  TEST_P(AnnotationModelTest, RefusedPatchesChangeNothing)
  {
    Fabrel::Annotation* made = annotationOf(create(note, std::string(R"({"points":)") + NumberedNode + "}"));
    ASSERT_TRUE(made);
    const QByteArray id = made->name();
    const std::string seventy = QByteArray(70, '\x33').toBase64().toStdString();
    struct Row
    {
      std::string body;
      std::string answer;
    };
    const std::vector<Row> rows = {
      {"{}", "4 PATCH body must contain at least one of: points, line_color, page"},
      {R"({"color":"#ff0000"})", "4 PATCH body must contain at least one of: points, line_color, page"},
      {R"({"points":")" + seventy + R"(","line_color":"#ff0000"})",
       "4 points: byte length 70 is not a multiple of 36 (9 floats/node)"},
      {R"({"points":7,"line_color":"#ff0000"})", "4 points: expected base64 string or JSON array of 9-float arrays"},
      {R"({"page":2,"line_color":"#ff0000"})", "4 page is only valid when the parent is a PDF widget"},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.body);
      EXPECT_EQ(patch(id, row.body), row.answer);
    }
    EXPECT_EQ(patch("nope", R"({"page":1})"), "3 There is no node with ID nope in the document");
    EXPECT_EQ(patch(note, R"({"page":1})"), "3 Node with ID " + note.toStdString() + " is not an Annotation");
    const int read = ++lastRequest;
    model->getElement(request(read), typeid(Fabrel::Annotation), QString::fromUtf8(id), {});
    EXPECT_EQ(answerOf(read), annotationJson(id, note, NumberedText));
  }

  INSTANTIATE_TEST_SUITE_P(Storage, AnnotationModelTest,
                           testing::Values(TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres),
                           storageParam);
} // namespace AnnotationModelTestDetail
