// AnnotationHttpTest.cpp - annotations and connectors over real HTTP on
// 127.0.0.1 (the engine server in both storage modes, the REST object and its
// front end): a stream of all items with annotations receives one-element
// arrays for an annotation created through REST and for its points changed
// through REST; connectors created and patched through REST reach a native
// engine client; a viewer's creations are refused, and the engine's refusal
// of a change reaches the caller.
#include "requests/AssetRequestSupport.hpp"

#include <Callory/canvas/AnnotationPoints.hpp>
#include <Callory/canvas/ItemJson.hpp>

#include <Attrix/AttributeTuple.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Note.hpp>
#include <Glimra/BezierNode.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>

#include <QtCore/QJsonArray>

#include <string>

namespace AnnotationHttpTestDetail
{
  using CalloryTest::HttpReply;

  constexpr const char* NumberedText = "AACAPwAAAEAAAEBAAACAQAAAoEAAAMBAAADgQAAAAEEAABBB";

  class AnnotationHttpTest : public CalloryAssetTest::AssetRequestFixture
  {
  protected:
    /// A note under the root of canvas A, added by the native client; its id
    /// once the REST core's copy knows it too.
    QByteArray addNote()
    {
      const auto document = openCanvas(canvasA);
      if (!document)
        return {};
      auto* note = new Fabrel::Note();
      note->initName();
      const QByteArray id = note->name();
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*document);
        transaction.addNode(*note, document->documentRoot());
        committed = transaction.commit();
      }
      EXPECT_TRUE(settle(committed));
      EXPECT_EQ(TestSupport::failureText(committed), "ok");
      EXPECT_TRUE(pump([&] { return get(path("notes/" + id), token).status == 200; }));
      return id;
    }

    /// The canvas's connector container, added by the native client as the
    /// installation's canvas operator would (this server runs none), once
    /// every REST copy of the canvas has it.
    void addConnectorContainer()
    {
      const auto document = openCanvas(canvasA);
      ASSERT_TRUE(document);
      auto* container = new Fabrel::ConnectorContainer();
      container->setName("connectors");
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*document);
        transaction.addNode(*container, document->documentRoot());
        committed = transaction.commit();
      }
      ASSERT_TRUE(settle(committed));
      ASSERT_EQ(TestSupport::failureText(committed), "ok");
      ASSERT_TRUE(pump([&] {
        for (const auto& entry : Callory::CalloryTestAccess::d(*callory).widgetTreeModels)
        {
          const auto model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(entry.model);
          if (model && model->docId() == QString::fromUtf8(canvasA) &&
              (!model->sharedCanvas() || !model->sharedCanvas()->connectors()))
            return false;
        }
        return true;
      }));
    }

    QByteArray path(const QByteArray& rest) const { return "/api/v1/canvases/" + canvasA + "/" + rest; }

    HttpReply post(const QByteArray& rest, const QByteArray& body, const QByteArray& caller)
    {
      return send("POST", path(rest), caller, body);
    }
    HttpReply patch(const QByteArray& rest, const QByteArray& body, const QByteArray& caller)
    {
      return send("PATCH", path(rest), caller, body);
    }

    /// The native client's element `id` of canvas A once it has it, or null.
    Tandel::Element* native(const QByteArray& id)
    {
      const auto document = openCanvas(canvasA);
      if (!document)
        return nullptr;
      pump([&] { return document->findFirstElementByName(id) != nullptr; });
      return document->findFirstElementByName(id);
    }

    /// Gives `user` the level `permission` on canvas A.
    void permit(const Tandel::User& user, Tandel::Permission permission)
    {
      auto entry = server->tandel().serverIndex()->findNodeForCanvas(canvasA);
      ASSERT_TRUE(entry);
      EXPECT_TRUE(server->tandel().permissionManager()->setUserPermissionOverride(user.id, entry, permission));
      auto written = server->tandel().permissionManager()->whenWritten();
      EXPECT_TRUE(settle(written));
    }

    /// A new user with the level `permission` on canvas A, whose canvas model
    /// has opened the canvas; its API token.
    QByteArray userWith(const QString& email, Tandel::Permission permission, const QByteArray& knownId)
    {
      const Tandel::User user = addUser(email);
      const QByteArray userToken = apiToken(user);
      permit(user, permission);
      EXPECT_TRUE(pump([&] { return get(path("notes/" + knownId), userToken).status == 200; }));
      users[userToken] = user;
      return userToken;
    }

    /// The last line of `stream` that is a one-element array holding an
    /// object with `key`; empty when none.
    static QJsonObject lastNoticeWith(const CalloryTest::HttpStream& stream, const QString& key)
    {
      for (int i = int(stream.lines().size()) - 1; i > 0; --i)
      {
        const QJsonArray array = stream.json(i).array();
        if (array.size() == 1 && array.first().toObject().contains(key))
          return array.first().toObject();
      }
      return {};
    }

    std::map<QByteArray, Tandel::User> users;
  };

  // The stream of all items with annotations receives the annotation made
  // through REST as a one-element array, and then its changed points.
  TEST_P(AnnotationHttpTest, StreamReceivesTheCreatedAnnotationAndItsPoints)
  {
    const QByteArray noteId = addNote();
    ASSERT_FALSE(noteId.isEmpty());
    auto stream = openStream(path("widgets?subscribe=1&annotations=1"), token);
    ASSERT_TRUE(pump([&] { return !stream->lines().isEmpty(); })) << stream->errors().constData();
    ASSERT_EQ(stream->status(), 200);

    const HttpReply created =
      post("notes/" + noteId + "/annotations", R"({"points":[[1,2,3,4,5,6,7,8,9]],"line_color":"#ff0000"})", token);
    ASSERT_EQ(created.status, 200) << created.body.constData();
    const QJsonObject answer = created.json().object();
    const QByteArray annotationId = answer.value(QStringLiteral("id")).toString().toUtf8();
    ASSERT_FALSE(annotationId.isEmpty());
    EXPECT_EQ(QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString(),
              R"({"depth":1,"id":")" + annotationId.toStdString() + R"(","line_color":"#ff0000ff","parent_id":")" +
                noteId.toStdString() + R"(","points":")" + NumberedText + R"(","widget_type":"Annotation"})");

    ASSERT_TRUE(pump([&] {
      return lastNoticeWith(*stream, QStringLiteral("parent_id")).value(QStringLiteral("id")).toString().toUtf8() ==
             annotationId;
    }))
      << stream->lines().join('\n').constData();
    const QJsonObject addedNotice = lastNoticeWith(*stream, QStringLiteral("parent_id"));
    EXPECT_EQ(addedNotice.value(QStringLiteral("widget_type")).toString(), QStringLiteral("Annotation"));
    EXPECT_EQ(addedNotice.value(QStringLiteral("points")).toString(), QString::fromLatin1(NumberedText));
    EXPECT_EQ(addedNotice.value(QStringLiteral("state")).toString(), QStringLiteral("normal"));

    // The native client's copy holds the stroke as the engine stored it.
    auto* stored = dynamic_cast<Fabrel::Annotation*>(native(annotationId));
    ASSERT_TRUE(stored);
    EXPECT_EQ(Callory::serializeAnnotationPoints(stored->points().value()), QString::fromLatin1(NumberedText));

    const QString twoNodes = QStringLiteral("AAAgQQAAMEEAAEBBAABQQQAAYEEAAHBBAACAQQAAiEEAAJBB") + NumberedText;
    const HttpReply changed =
      patch("notes/" + noteId + "/annotations/" + annotationId, R"({"points":")" + twoNodes.toUtf8() + R"("})", token);
    ASSERT_EQ(changed.status, 200) << changed.body.constData();
    EXPECT_EQ(changed.json().object().value(QStringLiteral("points")).toString(), twoNodes);
    EXPECT_EQ(changed.json().object().value(QStringLiteral("parent_id")).toString().toUtf8(), noteId);
    ASSERT_TRUE(pump([&] {
      return lastNoticeWith(*stream, QStringLiteral("points")).value(QStringLiteral("points")).toString() == twoNodes;
    }))
      << stream->lines().join('\n').constData();
    EXPECT_EQ(lastNoticeWith(*stream, QStringLiteral("points")).value(QStringLiteral("id")).toString().toUtf8(),
              annotationId);
    ASSERT_TRUE(pump([&] { return stored->points().value().size() == 2; }));
    EXPECT_EQ(Callory::serializeAnnotationPoints(stored->points().value()), twoNodes);

    // The canvas's own annotations: created on the shared canvas route.
    const HttpReply onCanvas = post("shared-canvas/annotations", R"({"points":[]})", token);
    ASSERT_EQ(onCanvas.status, 200) << onCanvas.body.constData();
    EXPECT_EQ(onCanvas.json().object().value(QStringLiteral("parent_id")).toString().toUtf8(),
              openCanvas(canvasA)->documentRoot().name());
    const HttpReply listed = get(path("shared-canvas/annotations"), token);
    EXPECT_EQ(listed.json().array().size(), 1) << listed.body.constData();
    EXPECT_FALSE(stream->ended());
  }

  // Refusals of the model arrive with their status and message.
  TEST_P(AnnotationHttpTest, RefusedBodiesArriveWithTheirMessage)
  {
    const QByteArray noteId = addNote();
    ASSERT_FALSE(noteId.isEmpty());
    const HttpReply seventy =
      post("notes/" + noteId + "/annotations", R"({"points":")" + QByteArray(70, '\x01').toBase64() + R"("})", token);
    EXPECT_EQ(seventy.status, 400) << seventy.body.constData();
    EXPECT_EQ(seventy.message(), QStringLiteral("points: byte length 70 is not a multiple of 36 (9 floats/node)"));
    const HttpReply missing = post("notes/nope/annotations", R"({"points":[]})", token);
    EXPECT_EQ(missing.status, 404) << missing.body.constData();
    EXPECT_EQ(missing.message(), QStringLiteral("There's no node with ID nope in the document"));
    EXPECT_EQ(get(path("notes/" + noteId + "/annotations"), token).body.trimmed(), QByteArray("[]"));
  }

  // A connector's line width and end locations are single precision: a
  // number beyond that is answered 400 naming the field, on creation and on
  // change, and nothing is stored.
  TEST_P(AnnotationHttpTest, ConnectorNumbersBeyondSinglePrecisionAreRefused)
  {
    const QByteArray from = addNote();
    const QByteArray to = addNote();
    ASSERT_FALSE(from.isEmpty());
    ASSERT_FALSE(to.isEmpty());
    addConnectorContainer();
    const QByteArray ends = R"("src":{"id":")" + from + R"("},"dst":{"id":")" + to + R"("})";
    const HttpReply wide = post("connectors", "{" + ends + R"(,"line_width":1e39})", token);
    EXPECT_EQ(wide.status, 400) << wide.body.constData();
    EXPECT_EQ(wide.message(), QStringLiteral("line_width must fit a single-precision number, got 1e+39"));
    const HttpReply far =
      post("connectors",
           R"({"src":{"id":")" + from + R"(","rel_location":{"x":0,"y":-1e39}},"dst":{"id":")" + to + R"("}})", token);
    EXPECT_EQ(far.status, 400) << far.body.constData();
    EXPECT_EQ(far.message(), QStringLiteral("src.rel_location.y must fit a single-precision number, got -1e+39"));

    const HttpReply created = post("connectors", "{" + ends + R"(,"line_width":2})", token);
    ASSERT_EQ(created.status, 200) << created.body.constData();
    const QByteArray connectorId = created.json().object().value(QStringLiteral("id")).toString().toUtf8();
    const HttpReply changed = patch("connectors/" + connectorId, R"({"line_width":-1e39})", token);
    EXPECT_EQ(changed.status, 400) << changed.body.constData();
    EXPECT_EQ(changed.message(), QStringLiteral("line_width must fit a single-precision number, got -1e+39"));
    auto* connector = dynamic_cast<Fabrel::Connector*>(native(connectorId));
    ASSERT_TRUE(connector);
    EXPECT_EQ(connector->lineWidth().value(), 2.0f);
    const HttpReply listed = get(path("connectors"), token);
    EXPECT_EQ(listed.json().array().size(), 1) << listed.body.constData();
  }

  // Connectors made and changed through REST: the answer is the connector's
  // JSON, and the native client sees what the engine stored.
  TEST_P(AnnotationHttpTest, ConnectorsAreCreatedAndPatched)
  {
    const QByteArray from = addNote();
    const QByteArray to = addNote();
    ASSERT_FALSE(from.isEmpty());
    ASSERT_FALSE(to.isEmpty());
    addConnectorContainer();
    const HttpReply created =
      post("connectors",
           R"({"src":{"id":")" + from + R"(","rel_location":{"x":0,"y":0.3}},"dst":{"id":")" + to + R"("}})", token);
    ASSERT_EQ(created.status, 200) << created.body.constData();
    const QByteArray connectorId = created.json().object().value(QStringLiteral("id")).toString().toUtf8();
    auto* connector = dynamic_cast<Fabrel::Connector*>(native(connectorId));
    ASSERT_TRUE(connector) << created.body.constData();
    auto json = [&] {
      return QJsonDocument(
               Callory::serializeCanvasElement(*connector, {Torvik::TimeStamp::currentTime(), nullptr}, false))
        .toJson(QJsonDocument::Compact);
    };
    EXPECT_EQ(created.body.trimmed().toStdString(), json().toStdString());
    EXPECT_EQ(connector->src().value().toUtf8(), from);
    EXPECT_FLOAT_EQ(connector->srcRelLocation().value().y, 0.3f);

    const HttpReply changed = patch("connectors/" + connectorId,
                                    R"({"src":{"id":")" + to + R"("},"dst":{"id":")" + from +
                                      R"(","tip":"none"},"line_color":"#0000ff","line_width":4})",
                                    token);
    ASSERT_EQ(changed.status, 200) << changed.body.constData();
    EXPECT_EQ(changed.json().object().value(QStringLiteral("line_color")).toString(), QStringLiteral("#0000ffff"));
    ASSERT_TRUE(pump([&] { return connector->lineWidth().value() == 4.0f; }));
    EXPECT_EQ(changed.body.trimmed().toStdString(), json().toStdString());
    EXPECT_EQ(connector->src().value().toUtf8(), to);
    EXPECT_EQ(connector->dstTip().value(), Fabrel::Connector::LineTip::None);

    const QByteArray root = openCanvas(canvasA)->documentRoot().name();
    const HttpReply refused = patch("connectors/" + connectorId, R"({"dst":{"id":")" + root + R"("}})", token);
    EXPECT_EQ(refused.status, 400) << refused.body.constData();
    EXPECT_EQ(refused.message(),
              QStringLiteral("Widget with id %1 does not support connectors").arg(QString::fromUtf8(root)));
  }

  // A viewer's creations are refused with status 6 before anything is made.
  TEST_P(AnnotationHttpTest, ViewerCreationsAreRefused)
  {
    const QByteArray noteId = addNote();
    const QByteArray other = addNote();
    ASSERT_FALSE(noteId.isEmpty());
    const QByteArray viewer = userWith(QStringLiteral("viewer@example.com"), Tandel::Permission::View, noteId);
    const HttpReply annotation = post("notes/" + noteId + "/annotations", R"({"points":[]})", viewer);
    EXPECT_EQ(annotation.status, 403) << annotation.body.constData();
    EXPECT_EQ(annotation.message(), QStringLiteral("View-only users cannot create elements"));
    const HttpReply onCanvas = post("shared-canvas/annotations", R"({"points":[]})", viewer);
    EXPECT_EQ(onCanvas.status, 403) << onCanvas.body.constData();
    const HttpReply connector =
      post("connectors", R"({"src":{"id":")" + noteId + R"("},"dst":{"id":")" + other + R"("}})", viewer);
    EXPECT_EQ(connector.status, 403) << connector.body.constData();
    EXPECT_EQ(get(path("notes/" + noteId + "/annotations"), token).body.trimmed(), QByteArray("[]"));
    EXPECT_EQ(get(path("shared-canvas/annotations"), token).body.trimmed(), QByteArray("[]"));
    EXPECT_EQ(get(path("connectors"), token).body.trimmed(), QByteArray("[]"));
  }

  // An editor who may only view by now: the engine refuses the commits, and
  // the refusal reaches the caller instead of a success.
  TEST_P(AnnotationHttpTest, EngineRefusalOfAChangeReachesTheCaller)
  {
    const QByteArray noteId = addNote();
    const QByteArray other = addNote();
    ASSERT_FALSE(noteId.isEmpty());
    addConnectorContainer();
    const HttpReply annotation = post("notes/" + noteId + "/annotations", R"({"points":[]})", token);
    ASSERT_EQ(annotation.status, 200) << annotation.body.constData();
    const QByteArray annotationId = annotation.json().object().value(QStringLiteral("id")).toString().toUtf8();
    const HttpReply connector =
      post("connectors", R"({"src":{"id":")" + noteId + R"("},"dst":{"id":")" + other + R"("}})", token);
    ASSERT_EQ(connector.status, 200) << connector.body.constData();
    const QByteArray connectorId = connector.json().object().value(QStringLiteral("id")).toString().toUtf8();

    const QByteArray editor = userWith(QStringLiteral("editor@example.com"), Tandel::Permission::Edit, noteId);
    ASSERT_TRUE(pump([&] { return get(path("connectors/" + connectorId), editor).status == 200; }));
    permit(users[editor], Tandel::Permission::View);
    const HttpReply points = patch("notes/" + noteId + "/annotations/" + annotationId,
                                   QByteArray(R"({"points":")") + NumberedText + R"("})", editor);
    EXPECT_EQ(points.status, 403) << points.body.constData();
    EXPECT_EQ(points.message(), QStringLiteral("Permission denied"));
    const HttpReply width = patch("connectors/" + connectorId, R"({"line_width":9})", editor);
    EXPECT_EQ(width.status, 403) << width.body.constData();
    EXPECT_EQ(width.message(), QStringLiteral("Permission denied"));
    // Creations too: the new elements the engine refused are in no list.
    const HttpReply stroke = post("notes/" + noteId + "/annotations", R"({"points":[]})", editor);
    EXPECT_EQ(stroke.status, 403) << stroke.body.constData();
    EXPECT_EQ(stroke.message(), QStringLiteral("Permission denied"));
    const HttpReply line =
      post("connectors", R"({"src":{"id":")" + other + R"("},"dst":{"id":")" + noteId + R"("}})", editor);
    EXPECT_EQ(line.status, 403) << line.body.constData();
    EXPECT_EQ(line.message(), QStringLiteral("Permission denied"));
    EXPECT_EQ(get(path("notes/" + noteId + "/annotations"), editor).json().array().size(), 1);
    EXPECT_EQ(get(path("connectors"), editor).json().array().size(), 1);
    // Nothing changed in the engine.
    auto flushed = connection->flush();
    ASSERT_TRUE(settle(flushed));
    auto* stored = dynamic_cast<Fabrel::Connector*>(native(connectorId));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->lineWidth().value(), 1.0f);
    auto* strokes = dynamic_cast<Fabrel::Annotation*>(native(annotationId));
    ASSERT_TRUE(strokes);
    EXPECT_TRUE(strokes->points().value().empty());
    EXPECT_EQ(get(path("connectors/" + connectorId), token).json().object().value(QStringLiteral("line_width")),
              QJsonValue(1.0));
  }

  INSTANTIATE_TEST_SUITE_P(Storage, AnnotationHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace AnnotationHttpTestDetail
