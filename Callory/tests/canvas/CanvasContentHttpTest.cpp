// CanvasContentHttpTest.cpp - the canvas model over real HTTP on 127.0.0.1 (the
// engine server in both storage modes, the REST object and its front end):
// items made and changed by a native engine client of the canvas's owner,
// listed and read through the REST routes (curl streams and Python's
// http.client too), streamed to subscribers, deleted through the REST
// routes (answered from the engine's commit: a viewer's refusal reaches the
// caller), and list streams ended by the canvas's archiving.
#include "requests/AssetRequestSupport.hpp"

#include <Callory/canvas/ItemJson.hpp>

#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Note.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ResourcePermissions.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QProcess>

#include <string>

namespace CanvasContentHttpTestDetail
{
  using CalloryTest::HttpCall;
  using CalloryTest::HttpReply;

  QByteArray compact(const QJsonValue& value)
  {
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                           : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
  }

  class CanvasContentHttpTest : public CalloryAssetTest::AssetRequestFixture
  {
  protected:
    /// Adds `item` under the root of `canvasId` through the native client
    /// and waits until the commit is done; its id.
    QByteArray addItem(const QByteArray& canvasId, Fabrel::CanvasItem* item)
    {
      const auto document = openCanvas(canvasId);
      if (!document)
        return {};
      item->initName();
      const QByteArray id = item->name();
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*document);
        transaction.addNode(*item, document->documentRoot());
        committed = transaction.commit();
      }
      EXPECT_TRUE(settle(committed));
      EXPECT_EQ(TestSupport::failureText(committed), "ok");
      return id;
    }

    QByteArray addNote(const QByteArray& canvasId, const QString& text)
    {
      auto* note = new Fabrel::Note();
      note->text() = text;
      return addItem(canvasId, note);
    }

    /// The native client's element `id` of `canvasId`, or null.
    Tandel::Element* nativeElement(const QByteArray& canvasId, const QByteArray& id)
    {
      const auto document = openCanvas(canvasId);
      return document ? document->findFirstElementByName(id) : nullptr;
    }

    /// A GET with the owner's token that waits (running the native client)
    /// until `until` holds for the answer, or returns the last one.
    HttpReply getUntil(const QByteArray& path, const std::function<bool(const HttpReply&)>& until,
                       const QByteArray& callerToken = {})
    {
      HttpReply reply;
      pump([&] {
        reply = get(path, callerToken.isEmpty() ? token : callerToken);
        return until(reply);
      });
      return reply;
    }

    /// The object of `id` in a list answer; empty when it is not there.
    static QJsonObject entryOf(const HttpReply& reply, const QByteArray& id)
    {
      for (const QJsonValue& value : reply.json().array())
        if (value.toObject().value(QStringLiteral("id")).toString().toUtf8() == id)
          return value.toObject();
      return {};
    }

    static QStringList typesOf(const HttpReply& reply)
    {
      QStringList types;
      for (const QJsonValue& value : reply.json().array())
        types << value.toObject().value(QStringLiteral("widget_type")).toString();
      return types;
    }

    QByteArray canvasPath(const QByteArray& canvasId, const QByteArray& rest) const
    {
      return "/api/v1/canvases/" + canvasId + "/" + rest;
    }

    HttpReply remove(const QByteArray& path, const QByteArray& callerToken)
    {
      return send("DELETE", path, callerToken, {});
    }

    /// Gives `user` the level `permission` on `canvasId`'s canvas.
    void permit(const Tandel::User& user, const QByteArray& canvasId, Tandel::Permission permission)
    {
      auto entry = server->tandel().serverIndex()->findNodeForCanvas(canvasId);
      ASSERT_TRUE(entry) << "no folder-tree entry of " << canvasId.constData();
      EXPECT_TRUE(server->tandel().permissionManager()->setUserPermissionOverride(user.id, entry, permission));
      auto written = server->tandel().permissionManager()->whenWritten();
      EXPECT_TRUE(settle(written));
    }

    /// A second user who may only view `canvasId`'s canvas; its API token.
    QByteArray viewerToken(const QByteArray& canvasId)
    {
      const Tandel::User viewer = addUser(QStringLiteral("viewer@example.com"));
      const QByteArray viewerToken = apiToken(viewer);
      permit(viewer, canvasId, Tandel::Permission::View);
      return viewerToken;
    }
  };

  TEST_P(CanvasContentHttpTest, ListsAndReadsGiveTheItemJson)
  {
    const QByteArray noteId = addNote(canvasA, QStringLiteral("Hello"));
    const QByteArray anchorId = addItem(canvasA, new Fabrel::Anchor());
    ASSERT_FALSE(noteId.isEmpty());
    ASSERT_FALSE(anchorId.isEmpty());
    const QByteArray rootId = openCanvas(canvasA)->documentRoot().name();

    const HttpReply all = getUntil(canvasPath(canvasA, "widgets"), [&](const HttpReply& reply) {
      return !entryOf(reply, noteId).isEmpty() && !entryOf(reply, anchorId).isEmpty();
    });
    ASSERT_EQ(all.status, 200) << all.body.constData();
    // The canvas root first, then the items in tree order.
    const QStringList types = typesOf(all);
    ASSERT_FALSE(types.isEmpty());
    EXPECT_EQ(types.first(), QStringLiteral("SharedCanvas")) << all.body.constData();
    EXPECT_EQ(all.json().array().first().toObject().value(QStringLiteral("id")).toString().toUtf8(), rootId);
    EXPECT_TRUE(types.contains(QStringLiteral("Note")));
    EXPECT_TRUE(types.contains(QStringLiteral("Anchor")));
    EXPECT_FALSE(types.contains(QStringLiteral("Annotation")));
    const QJsonObject note = entryOf(all, noteId);
    EXPECT_EQ(note.value(QStringLiteral("widget_type")).toString(), QStringLiteral("Note"));
    EXPECT_EQ(note.value(QStringLiteral("text")).toString(), QStringLiteral("Hello"));
    EXPECT_EQ(note.value(QStringLiteral("parent_id")).toString().toUtf8(), rootId);
    EXPECT_EQ(note.value(QStringLiteral("state")).toString(), QStringLiteral("normal"));
    EXPECT_FALSE(note.contains(QStringLiteral("annotations")));

    // The JSON is the item's JSON form, made from the native client's copy.
    auto* nativeNote = dynamic_cast<Fabrel::CanvasElement*>(nativeElement(canvasA, noteId));
    ASSERT_TRUE(nativeNote);
    auto* nativeCanvas = dynamic_cast<Fabrel::SharedCanvas*>(&openCanvas(canvasA)->documentRoot());
    const QJsonObject expected =
      Callory::serializeCanvasElement(*nativeNote, {Torvik::TimeStamp::currentTime(), nativeCanvas}, false);
    EXPECT_EQ(compact(note).toStdString(), compact(expected).toStdString());

    // A kind's list holds only that exact class.
    const HttpReply notes = get(canvasPath(canvasA, "notes"), token);
    ASSERT_EQ(notes.status, 200);
    EXPECT_EQ(typesOf(notes), QStringList{QStringLiteral("Note")}) << notes.body.constData();
    const HttpReply anchors = get(canvasPath(canvasA, "anchors"), token);
    EXPECT_EQ(typesOf(anchors), QStringList{QStringLiteral("Anchor")}) << anchors.body.constData();
    const HttpReply images = get(canvasPath(canvasA, "images"), token);
    EXPECT_EQ(images.body.trimmed(), QByteArray("[]"));

    // "annotations" 1 puts each item's annotations inside its JSON.
    const HttpReply withAnnotations = get(canvasPath(canvasA, "widgets?annotations=1"), token);
    EXPECT_EQ(entryOf(withAnnotations, noteId).value(QStringLiteral("annotations")), QJsonValue(QJsonArray()))
      << withAnnotations.body.constData();
    // The annotation lists of an item and of the canvas without annotations.
    EXPECT_EQ(get(canvasPath(canvasA, "notes/" + noteId + "/annotations"), token).body.trimmed(), QByteArray("[]"));
    EXPECT_EQ(get(canvasPath(canvasA, "shared-canvas/annotations"), token).body.trimmed(), QByteArray("[]"));
    const HttpReply noParent = get(canvasPath(canvasA, "notes/nope/annotations"), token);
    EXPECT_EQ(noParent.status, 404);
    EXPECT_EQ(noParent.message(), QStringLiteral("There's no node with ID nope in the document"));

    // One item, by its kind or as any item; the wrong kind is not found.
    const HttpReply one = get(canvasPath(canvasA, "notes/" + noteId), token);
    ASSERT_EQ(one.status, 200) << one.body.constData();
    EXPECT_EQ(one.json().object(), note);
    EXPECT_EQ(get(canvasPath(canvasA, "widgets/" + noteId), token).json().object(), note);
    const HttpReply wrongKind = get(canvasPath(canvasA, "images/" + noteId), token);
    EXPECT_EQ(wrongKind.status, 404);
    EXPECT_EQ(wrongKind.message(),
              QStringLiteral("Widget with type Image and id %1 was not found").arg(QString::fromUtf8(noteId)));
    const HttpReply background = get(canvasPath(canvasA, "notes/background"), token);
    EXPECT_EQ(background.message(), QStringLiteral("Widget with type Note and id background was not found"));

    // Python's http.client reads the same note.
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import http.client, sys\n"
                                 "c = http.client.HTTPConnection('127.0.0.1', %1, timeout=30)\n"
                                 "c.request('GET', '/api/v1/canvases/%2/notes/%3', headers={'Private-Token': '%4'})\n"
                                 "r = c.getresponse()\n"
                                 "sys.stdout.write(str(r.status) + '\\n' + r.read().decode('utf-8'))\n")
                    .arg(port)
                    .arg(QString::fromUtf8(canvasA), QString::fromUtf8(noteId), QString::fromUtf8(token))});
    ASSERT_TRUE(waitUntil([&] { return python.state() == QProcess::NotRunning; }));
    const QList<QByteArray> lines = python.readAllStandardOutput().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2) << python.readAllStandardError().constData();
    EXPECT_EQ(lines[0], QByteArray("200"));
    EXPECT_EQ(QJsonDocument::fromJson(lines[1]).object(), note);
  }

  TEST_P(CanvasContentHttpTest, StreamsGetTheStateThenEditsAndDeletions)
  {
    const QByteArray noteId = addNote(canvasA, QStringLiteral("before"));
    ASSERT_FALSE(noteId.isEmpty());
    // The REST core's copy knows the note.
    ASSERT_EQ(
      getUntil(canvasPath(canvasA, "notes/" + noteId), [](const HttpReply& r) { return r.status == 200; }).status, 200);
    auto list = openStream(canvasPath(canvasA, "widgets?subscribe=1"), token);
    auto notes = openStream(canvasPath(canvasA, "notes?subscribe=1"), token);
    auto images = openStream(canvasPath(canvasA, "images?subscribe=1"), token);
    auto element = openStream(canvasPath(canvasA, "notes/" + noteId + "?subscribe=1"), token);
    ASSERT_TRUE(pump([&] {
      return !list->lines().isEmpty() && !notes->lines().isEmpty() && !images->lines().isEmpty() &&
             !element->lines().isEmpty();
    }))
      << list->errors().constData();
    EXPECT_EQ(list->status(), 200);
    // First the whole list, or the element itself.
    const QJsonArray first = list->json(0).array();
    ASSERT_GE(first.size(), 2);
    EXPECT_EQ(first.first().toObject().value(QStringLiteral("widget_type")).toString(), QStringLiteral("SharedCanvas"));
    EXPECT_EQ(notes->json(0).array().size(), 1);
    EXPECT_EQ(images->lines().first(), QByteArray("[]"));
    EXPECT_EQ(element->json(0).object().value(QStringLiteral("text")).toString(), QStringLiteral("before"));

    // The native client edits the note: one-element arrays to the lists, the
    // object to the element stream, nothing to the images.
    auto* native = dynamic_cast<Fabrel::Note*>(nativeElement(canvasA, noteId));
    ASSERT_TRUE(native);
    native->text() = QStringLiteral("after");
    auto flushed = connection->flush();
    ASSERT_TRUE(settle(flushed));
    auto hasText = [](const QJsonObject& object) {
      return object.value(QStringLiteral("text")).toString() == QStringLiteral("after");
    };
    ASSERT_TRUE(pump([&] {
      return list->lines().size() >= 2 && notes->lines().size() >= 2 && element->lines().size() >= 2 &&
             hasText(element->json(element->lines().size() - 1).object());
    }))
      << list->lines().join('\n').constData();
    const QJsonArray edited = list->json(list->lines().size() - 1).array();
    ASSERT_EQ(edited.size(), 1);
    EXPECT_TRUE(hasText(edited.first().toObject())) << list->lines().last().constData();
    EXPECT_EQ(edited.first().toObject().value(QStringLiteral("id")).toString().toUtf8(), noteId);
    EXPECT_TRUE(hasText(notes->json(notes->lines().size() - 1).array().first().toObject()));

    // The native client deletes the note.
    const int listBefore = int(list->lines().size());
    const int notesBefore = int(notes->lines().size());
    {
      Tandel::NodeTransaction transaction(*openCanvas(canvasA));
      transaction.deleteNode(*native);
      auto committed = transaction.commit();
      ASSERT_TRUE(settle(committed));
      ASSERT_EQ(TestSupport::failureText(committed), "ok");
    }
    const QByteArray deleted = R"({"id":")" + noteId + R"(","state":"deleted","widget_type":"Note"})";
    ASSERT_TRUE(pump([&] { return list->lines().contains("[" + deleted + "]") && element->ended(); }))
      << list->lines().join('\n').constData() << "\n"
      << element->lines().join('\n').constData();
    EXPECT_EQ(int(list->lines().size()), listBefore + 1) << list->lines().join('\n').constData();
    ASSERT_TRUE(pump([&] { return int(notes->lines().size()) == notesBefore + 1; }));
    EXPECT_EQ(notes->lines().last(), "[" + deleted + "]");
    // The element stream: the notice, then the end of the stream (the front
    // end ends a stream whose object is gone without a further text).
    SCOPED_TRACE(element->lines().join('\n').toStdString());
    EXPECT_EQ(element->lines().last(), deleted);
    EXPECT_EQ(images->lines(), QList<QByteArray>{QByteArray("[]")});
    EXPECT_FALSE(list->ended());
  }

  TEST_P(CanvasContentHttpTest, ArchivingEndsTheListStreams)
  {
    const QByteArray noteId = addNote(canvasA, QStringLiteral("kept"));
    ASSERT_EQ(
      getUntil(canvasPath(canvasA, "notes/" + noteId), [](const HttpReply& r) { return r.status == 200; }).status, 200);
    auto list = openStream(canvasPath(canvasA, "widgets?subscribe=1"), token);
    ASSERT_TRUE(pump([&] { return !list->lines().isEmpty(); }));
    auto archived = openCanvas(canvasA)->documentInfo()->archiveDocument(QString(), Tandel::DocumentPasswordMain);
    ASSERT_TRUE(settle(archived));
    ASSERT_EQ(TestSupport::failureText(archived), "ok");
    ASSERT_TRUE(pump([&] { return list->ended(); })) << list->lines().join('\n').constData();
    // Every watched item (the canvas root and the note) is reported deleted,
    // then the stream ends.
    const QByteArray root = openCanvas(canvasA)->documentRoot().name();
    SCOPED_TRACE(list->lines().join('\n').toStdString());
    EXPECT_EQ(list->lines().mid(1),
              (QList<QByteArray>{R"([{"id":")" + root + R"(","state":"deleted","widget_type":"SharedCanvas"}])",
                                 R"([{"id":")" + noteId + R"(","state":"deleted","widget_type":"Note"}])"}));
  }

  TEST_P(CanvasContentHttpTest, DeleteRemovesTheItemFromTheEngine)
  {
    const QByteArray noteId = addNote(canvasA, QStringLiteral("to go"));
    ASSERT_EQ(
      getUntil(canvasPath(canvasA, "notes/" + noteId), [](const HttpReply& r) { return r.status == 200; }).status, 200);
    // The wrong kind changes nothing.
    const HttpReply wrongKind = remove(canvasPath(canvasA, "images/" + noteId), token);
    EXPECT_EQ(wrongKind.status, 404);
    EXPECT_EQ(wrongKind.message(), QStringLiteral("Widget %1 type is Note not Image").arg(QString::fromUtf8(noteId)));
    const HttpReply missing = remove(canvasPath(canvasA, "notes/nope"), token);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.message(), QStringLiteral("There's no node with ID nope in the document"));

    SCOPED_TRACE(noteId.toStdString());
    const HttpReply removed = remove(canvasPath(canvasA, "notes/" + noteId), token);
    EXPECT_EQ(removed.status, 200) << removed.body.constData();
    // The answer came after the server applied it: the native client's copy
    // loses the note once it has caught up.
    auto flushed = connection->flush();
    ASSERT_TRUE(settle(flushed));
    EXPECT_TRUE(pump([&] { return !nativeElement(canvasA, noteId); }));
    EXPECT_EQ(get(canvasPath(canvasA, "notes/" + noteId), token).status, 404);
  }

  TEST_P(CanvasContentHttpTest, ViewerDeleteIsRefusedAndTheItemStays)
  {
    const QByteArray noteId = addNote(canvasA, QStringLiteral("stays"));
    const QByteArray viewer = viewerToken(canvasA);
    ASSERT_FALSE(viewer.isEmpty());
    ASSERT_EQ(getUntil(
                canvasPath(canvasA, "notes/" + noteId), [](const HttpReply& r) { return r.status == 200; }, viewer)
                .status,
              200);
    const HttpReply refused = remove(canvasPath(canvasA, "notes/" + noteId), viewer);
    EXPECT_EQ(refused.status, 403) << refused.body.constData();
    EXPECT_EQ(refused.message(), QStringLiteral("View-only users cannot delete elements"));
    // A missing element: still refused first.
    EXPECT_EQ(remove(canvasPath(canvasA, "notes/nope"), viewer).status, 403);
    auto flushed = connection->flush();
    ASSERT_TRUE(settle(flushed));
    EXPECT_TRUE(nativeElement(canvasA, noteId));
    EXPECT_EQ(get(canvasPath(canvasA, "notes/" + noteId), token).status, 200);
    EXPECT_EQ(get(canvasPath(canvasA, "notes/" + noteId), viewer).status, 200);
  }

  TEST_P(CanvasContentHttpTest, EngineRefusalOfADeleteReachesTheCaller)
  {
    const QByteArray noteId = addNote(canvasA, QStringLiteral("stays"));
    const Tandel::User editor = addUser(QStringLiteral("editor@example.com"));
    const QByteArray editorToken = apiToken(editor);
    permit(editor, canvasA, Tandel::Permission::Edit);
    // The editor's canvas model opens the canvas while editing is allowed.
    ASSERT_EQ(getUntil(
                canvasPath(canvasA, "notes/" + noteId), [](const HttpReply& r) { return r.status == 200; }, editorToken)
                .status,
              200);
    // Then the editor may only view: the engine refuses the deletion.
    permit(editor, canvasA, Tandel::Permission::View);
    const HttpReply refused = remove(canvasPath(canvasA, "notes/" + noteId), editorToken);
    EXPECT_EQ(refused.status, 403) << refused.body.constData();
    EXPECT_EQ(refused.message(), QStringLiteral("Permission denied"));
    auto flushed = connection->flush();
    ASSERT_TRUE(settle(flushed));
    EXPECT_TRUE(nativeElement(canvasA, noteId));
    EXPECT_EQ(get(canvasPath(canvasA, "notes/" + noteId), editorToken).status, 200);
  }

  INSTANTIATE_TEST_SUITE_P(Storage, CanvasContentHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace CanvasContentHttpTestDetail
