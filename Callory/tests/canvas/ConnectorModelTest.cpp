// ConnectorModelTest.cpp - creating and changing connectors through the canvas
// model on a real canvas replica of a real engine server (both storage
// modes): the answer is the connector's JSON once the engine has accepted
// the commit, refusals carry their status and message and change nothing,
// and the model is held until it has answered.
#include "support/ModelTestSupport.hpp"

#include <Callory/base/Request.hpp>
#include <Callory/canvas/WidgetTreeModel.hpp>
#include <Callory/core/ElementTags.hpp>

#include <Attrix/AttributeT.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Note.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <limits>
#include <string>
#include <vector>

using namespace CalloryModelTest;

namespace ConnectorModelTestDetail
{
  class ConnectorModelTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
      const Tandel::User user = addUser(true);
      canvasId = QString::fromUtf8(addCanvas(user.id, QStringLiteral("Connectors")));
      const auto owner = ownerFor(tokenOf(user), "10.9.6.1");
      model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(document(owner, user, canvasId, GCI_CANVAS));
      ASSERT_TRUE(model);
      replica = model->document();
      first = addNote();
      second = addNote();
      rootId = replica->documentRoot().name();
      // The installation's canvas operator adds the container when it sets a
      // canvas root; this server has no such operator, so a creation without
      // it must fail, and the test adds it as a client would.
      ASSERT_FALSE(connectors());
      EXPECT_EQ(
        create(R"({"src":{"id":")" + first.toStdString() + R"("},"dst":{"id":")" + second.toStdString() + R"("}})"),
        "1 Can't find connectors node");
      addContainer();
    }

    void addContainer()
    {
      auto* container = new Fabrel::ConnectorContainer();
      container->setName("connectors");
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*replica);
        transaction.addNode(*container, replica->documentRoot());
        committed = transaction.commit();
      }
      ASSERT_TRUE(settle(committed));
      ASSERT_EQ(outcomeOf(committed), "ok");
      ASSERT_TRUE(pump([&] { return connectors() != nullptr; }));
    }

    void TearDown() override
    {
      model.reset();
      replica.reset();
      ModelTest::TearDown();
    }

    Fabrel::ConnectorContainer* connectors() const
    {
      auto* canvas = dynamic_cast<Fabrel::SharedCanvas*>(&replica->documentRoot());
      return canvas ? canvas->connectors() : nullptr;
    }

    /// The number of connectors in the replica's container.
    int connectorCount() const
    {
      int count = 0;
      if (Fabrel::ConnectorContainer* container = connectors())
        for (const auto& entry : container->attributes())
          count += dynamic_cast<Fabrel::Connector*>(entry.second) ? 1 : 0;
      return count;
    }

    /// A note under the canvas root, once the replica has it.
    QByteArray addNote()
    {
      auto* note = new Fabrel::Note();
      note->initName();
      const QByteArray id = note->name();
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*replica);
        transaction.addNode(*note, replica->documentRoot());
        committed = transaction.commit();
      }
      EXPECT_TRUE(settle(committed));
      EXPECT_EQ(outcomeOf(committed), "ok");
      EXPECT_TRUE(pump([&] { return replica->findFirstElementByName(id) != nullptr; }));
      return id;
    }

    /// The parameter map of a JSON body, as the core makes it.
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

    /// The one answer to `requestId` once it came: a data text as it is, a
    /// status as "<code> <message>".
    std::string answerOf(int requestId)
    {
      EXPECT_TRUE(pump([&] { return !answersTo(requestId).empty(); })) << "no answer to " << requestId;
      const auto answers = answersTo(requestId);
      if (answers.size() != 1)
        return "answers: " + std::to_string(answers.size());
      const auto& answer = answers.front();
      return answer.isStatus ? std::to_string(answer.code) + " " + answer.text : answer.text;
    }

    std::string create(const std::string& json)
    {
      const int id = ++lastRequest;
      model->createElement(request(id), typeid(Fabrel::Connector), body(json));
      return answerOf(id);
    }

    std::string patch(const QByteArray& connectorId, const Callory::VariantMap& parameters)
    {
      const int id = ++lastRequest;
      model->setElement(request(id), typeid(Fabrel::Connector), QString::fromUtf8(connectorId), parameters);
      return answerOf(id);
    }

    /// The id of a connector answer; empty when it is none.
    static QByteArray idOf(const std::string& answer)
    {
      return QJsonDocument::fromJson(QByteArray::fromStdString(answer))
        .object()
        .value(QStringLiteral("id"))
        .toString()
        .toUtf8();
    }

    /// The connector JSON text the model answers, with the given members.
    static std::string connectorJson(const QByteArray& id, const std::string& src, const std::string& dst,
                                     const std::string& color = "#ffffffff", const std::string& width = "1")
    {
      return R"({"dst":)" + dst + R"(,"id":")" + id.toStdString() + R"(","line_color":")" + color +
             R"(","line_width":)" + width + R"(,"src":)" + src + R"(,"state":"normal","type":"curve",)" +
             R"("widget_type":"Connector"})";
    }

    static std::string end(const QByteArray& id, const std::string& location, bool automatic, const std::string& tip)
    {
      return R"({"auto_location":)" + std::string(automatic ? "true" : "false") + R"(,"id":")" + id.toStdString() +
             R"(","rel_location":)" + location + R"(,"tip":")" + tip + R"("})";
    }

    /// A connector from the first note to the second with the defaults; its id.
    QByteArray createDefault()
    {
      const std::string answer =
        create(R"({"src":{"id":")" + first.toStdString() + R"("},"dst":{"id":")" + second.toStdString() + R"("}})");
      const QByteArray id = idOf(answer);
      EXPECT_FALSE(id.isEmpty()) << answer;
      EXPECT_TRUE(pump([&] { return replica->findFirstElementByName(id) != nullptr; }));
      return id;
    }

    QString canvasId;
    std::shared_ptr<Callory::WidgetTreeModel> model;
    std::shared_ptr<Tandel::DocumentConnection> replica;
    QByteArray first;
    QByteArray second;
    QByteArray rootId;
    int lastRequest = 900;
  };

  // A body with only the two end ids: both locations (0, 0) and automatic, no
  // tip at the source, a triangle at the destination, width 1 and white; the
  // connector is in the canvas's connector container.
  TEST_P(ConnectorModelTest, CreationWithOnlyTheEndIdsTakesTheDefaults)
  {
    // Held from the call until the engine's answer has been passed on.
    const int requestId = ++lastRequest;
    model->createElement(
      request(requestId), typeid(Fabrel::Connector),
      body(R"({"src":{"id":")" + first.toStdString() + R"("},"dst":{"id":")" + second.toStdString() + R"("}})"));
    EXPECT_TRUE(answersTo(requestId).empty());
    EXPECT_FALSE(model->isGcAllowed());
    const std::string answer = answerOf(requestId);
    const QByteArray id = idOf(answer);
    ASSERT_FALSE(id.isEmpty()) << answer;
    const std::string origin = R"({"x":0,"y":0})";
    EXPECT_EQ(answer, connectorJson(id, end(first, origin, true, "none"),
                                    end(second, origin, true, "solid-equilateral-triangle")));
    // Answered once the engine accepted it: the replica holds it under the
    // container, and a read gives the same object.
    ASSERT_TRUE(pump([&] { return replica->findFirstElementByName(id) != nullptr; }));
    Tandel::Element* made = replica->findFirstElementByName(id);
    EXPECT_EQ(made->host(), connectors());
    EXPECT_EQ(connectorCount(), 1);
    model->getElement(request(950), typeid(Fabrel::Connector), QString::fromUtf8(id), {});
    EXPECT_EQ(answerOf(950), answer);
    // The model's hold ended with the answer.
    EXPECT_TRUE(model->isGcAllowed());
  }

  // Every key given: ends, locations, automatic locations, tips, width and
  // colour (shown divided by its alpha).
  TEST_P(ConnectorModelTest, CreationTakesEveryKey)
  {
    const std::string answer =
      create(R"({"src":{"id":")" + first.toStdString() +
             R"(","rel_location":{"x":0,"y":0.25},"auto_location":false,"tip":"solid-equilateral-triangle"},)" +
             R"("dst":{"id":")" + second.toStdString() +
             R"(","rel_location":{"x":1,"y":0.5},"auto_location":false,"tip":"none"},)" +
             R"("line_width":3.5,"line_color":"#ff000080"})");
    const QByteArray id = idOf(answer);
    ASSERT_FALSE(id.isEmpty()) << answer;
    EXPECT_EQ(answer, connectorJson(id, end(first, R"({"x":0,"y":0.25})", false, "solid-equilateral-triangle"),
                                    end(second, R"({"x":1,"y":0.5})", false, "none"), "#ff000080", "3.5"));
  }

  // The border rule through the model, at either end, NaN included (which a
  // JSON body cannot carry but a caller's map can).
  TEST_P(ConnectorModelTest, RelativeLocationsOnTheBorderOnly)
  {
    struct Row
    {
      const char* name;
      double x;
      double y;
      bool accepted;
    };
    const Row rows[] = {
      {"(0, 0.3)", 0, 0.3, true},
      {"(1, 0.5)", 1, 0.5, true},
      {"(0.999995, 0.2)", 0.999995, 0.2, true},
      {"(0.5, 0.5)", 0.5, 0.5, false},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), 0, false},
      {"(1.1, 0)", 1.1, 0, false},
    };
    int accepted = 0;
    for (const char* side : {"src", "dst"})
      for (const Row& row : rows)
      {
        SCOPED_TRACE(std::string(side) + " " + row.name);
        Callory::VariantMap parameters =
          body(R"({"src":{"id":")" + first.toStdString() + R"("},"dst":{"id":")" + second.toStdString() + R"("}})");
        QVariantMap sideEnd = parameters.value(QString::fromLatin1(side)).toMap();
        sideEnd.insert(QStringLiteral("rel_location"),
                       QVariantMap{{QStringLiteral("x"), row.x}, {QStringLiteral("y"), row.y}});
        parameters.insert(QString::fromLatin1(side), sideEnd);
        const int id = ++lastRequest;
        model->createElement(request(id), typeid(Fabrel::Connector), parameters);
        const std::string answer = answerOf(id);
        if (row.accepted)
        {
          ++accepted;
          EXPECT_FALSE(idOf(answer).isEmpty()) << answer;
        }
        else
        {
          EXPECT_EQ(answer, "4 " + std::string(side) + " rel_location has invalid value");
        }
      }
    ASSERT_TRUE(pump([&] { return connectorCount() == accepted; })) << connectorCount();
  }

  // Each refusal of a creation has its status and message and adds nothing.
  TEST_P(ConnectorModelTest, RefusedCreationsAddNothing)
  {
    const std::string a = first.toStdString();
    const std::string b = second.toStdString();
    const std::string root = rootId.toStdString();
    struct Row
    {
      std::string body;
      std::string answer;
    };
    const std::vector<Row> rows = {
      {R"({"dst":{"id":")" + b + R"("}})", "4 src parameter is mandatory"},
      {R"({"src":{},"dst":{"id":")" + b + R"("}})", "4 id of the source widget is mandatory"},
      {R"({"src":")" + a + R"(","dst":{"id":")" + b + R"("}})", "4 id of the source widget is mandatory"},
      {R"({"src":{"id":")" + a + R"("}})", "4 dst parameter is mandatory"},
      {R"({"src":{"id":")" + a + R"("},"dst":{"tip":"none"}})", "4 id of the destination widget is mandatory"},
      {R"({"src":{"id":"nope"},"dst":{"id":")" + b + R"("}})", "4 Widget with id nope does not exist"},
      {R"({"src":{"id":")" + a + R"("},"dst":{"id":"gone"}})", "4 Widget with id gone does not exist"},
      {R"({"src":{"id":")" + root + R"("},"dst":{"id":")" + b + R"("}})",
       "4 Widget with id " + root + " does not support connectors"},
      {R"({"src":{"id":")" + a + R"("},"dst":{"id":")" + root + R"("}})",
       "4 Widget with id " + root + " does not support connectors"},
      {R"({"src":{"id":"connectors"},"dst":{"id":")" + b + R"("}})",
       "4 Widget with id connectors does not support connectors"},
      {R"({"src":{"id":")" + a + R"(","tip":"None"},"dst":{"id":")" + b + R"("}})", "4 Unsupported tip value: None"},
      {R"({"src":{"id":")" + a + R"("},"dst":{"id":")" + b + R"(","tip":"arrow"}})", "4 Unsupported tip value: arrow"},
      // The source is checked whole before the destination is looked at.
      {R"({"src":{"id":")" + a + R"(","rel_location":{"x":0.5,"y":0.5}},"dst":{"id":"gone"}})",
       "4 src rel_location has invalid value"},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.body);
      EXPECT_EQ(create(row.body), row.answer);
    }
    // A creation after the refusals is the only connector.
    const QByteArray made = createDefault();
    EXPECT_EQ(connectorCount(), 1);
    EXPECT_TRUE(replica->findFirstElementByName(made));
  }

  // A PATCH of both ends, the colour and the width: the answer shows them
  // once committed, and so does the replica.
  TEST_P(ConnectorModelTest, PatchChangesTheEndsAndTheColour)
  {
    const QByteArray id = createDefault();
    ASSERT_FALSE(id.isEmpty());
    const QByteArray third = addNote();
    const std::string answer =
      patch(id, body(R"({"src":{"id":")" + third.toStdString() +
                     R"(","rel_location":{"x":1,"y":0.75},"tip":"solid-equilateral-triangle"},)" +
                     R"("dst":{"auto_location":false,"tip":"none"},"line_color":"#00ff00","line_width":2.5})"));
    EXPECT_EQ(answer, connectorJson(id, end(third, R"({"x":1,"y":0.75})", true, "solid-equilateral-triangle"),
                                    end(second, R"({"x":0,"y":0})", false, "none"), "#00ff00ff", "2.5"));
    auto* connector = dynamic_cast<Fabrel::Connector*>(replica->findFirstElementByName(id));
    ASSERT_TRUE(connector);
    EXPECT_EQ(connector->src().value().toUtf8(), third);
    EXPECT_FALSE(connector->dstAutoLocation().value());
    EXPECT_EQ(connector->lineWidth().value(), 2.5f);
    // A value that is no point object keeps the current location; one that
    // is not a boolean sets the automatic location.
    EXPECT_EQ(patch(id, body(R"({"src":{"rel_location":"left"},"dst":{"auto_location":"no"}})")),
              connectorJson(id, end(third, R"({"x":1,"y":0.75})", true, "solid-equilateral-triangle"),
                            end(second, R"({"x":0,"y":0})", true, "none"), "#00ff00ff", "2.5"));
    EXPECT_TRUE(model->isGcAllowed());
  }

  // An empty PATCH commits nothing and answers the connector unchanged.
  TEST_P(ConnectorModelTest, EmptyPatchAnswersTheUnchangedConnector)
  {
    const QByteArray id = createDefault();
    ASSERT_FALSE(id.isEmpty());
    const std::string origin = R"({"x":0,"y":0})";
    EXPECT_EQ(patch(id, {}), connectorJson(id, end(first, origin, true, "none"),
                                           end(second, origin, true, "solid-equilateral-triangle")));
  }

  // Refused PATCHes change nothing, also when the same body carries a valid
  // width; a connector id that names something else is not found.
  TEST_P(ConnectorModelTest, RefusedPatchesChangeNothing)
  {
    const QByteArray id = createDefault();
    ASSERT_FALSE(id.isEmpty());
    const std::string root = rootId.toStdString();
    struct Row
    {
      std::string body;
      std::string answer;
    };
    const std::vector<Row> rows = {
      {R"({"src":{"id":")" + root + R"("},"line_width":7})",
       "4 Widget with id " + root + " does not support connectors"},
      {R"({"line_width":7,"dst":{"id":"nope"}})", "4 Widget with id nope does not exist"},
      {R"({"src":{"rel_location":{"x":0.5,"y":0.5}},"line_width":7})", "4 src rel_location has invalid value"},
      {R"({"line_width":7,"dst":{"rel_location":{"x":2,"y":0}}})", "4 dst rel_location has invalid value"},
      {R"({"dst":{"tip":"None"},"line_width":7})", "4 Unsupported tip value: None"},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.body);
      EXPECT_EQ(patch(id, body(row.body)), row.answer);
    }
    auto* connector = dynamic_cast<Fabrel::Connector*>(replica->findFirstElementByName(id));
    ASSERT_TRUE(connector);
    EXPECT_EQ(connector->lineWidth().value(), 1.0f);
    EXPECT_EQ(connector->src().value().toUtf8(), first);
    EXPECT_EQ(patch("nope", body(R"({"line_width":7})")), "3 There is no node with ID nope in the document");
    EXPECT_EQ(patch(first, body(R"({"line_width":7})")),
              "3 Node with ID " + first.toStdString() + " is not a Fabrel::Connector");
    EXPECT_TRUE(model->isGcAllowed());
  }

  INSTANTIATE_TEST_SUITE_P(Storage, ConnectorModelTest,
                           testing::Values(TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres),
                           storageParam);
} // namespace ConnectorModelTestDetail
