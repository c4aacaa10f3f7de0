// CanvasPatchHttpTest.cpp - the patch actions of a canvas over real HTTP on
// 127.0.0.1 against a real engine server in both storage modes: the checks
// in their order (one change at a time, empty and bad values, archived
// canvases only movable), rename, move, copy (the answer is the canvas the
// copy made), a copy into the canvas's own folder, the demo mode with saving
// and restoring its state, and the engine's refusals (the root folder,
// another user), each change seen in the engine's folder tree and audit log.
#include "support/CalloryServerFixture.hpp"

#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using CalloryTest::HttpReply;

namespace
{
  class CanvasPatchHttpTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    void SetUp() override
    {
      CalloryTest::CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      owner = addUser(QStringLiteral("cpa@example.com"));
      token = apiToken(owner);
      ASSERT_FALSE(token.isEmpty());
      other = addUser(QStringLiteral("cpb@example.com"));
      otherToken = apiToken(other);
      ASSERT_FALSE(otherToken.isEmpty());
      home = QByteArray::number(owner.id);
    }

    static QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

    /// "<status> <msg>" of a refused request, "200" of an accepted one.
    static std::string outcome(const HttpReply& reply)
    {
      if (reply.status == 200)
        return "200";
      return std::to_string(reply.status) + " " + reply.message().toStdString();
    }

    static QByteArray idOf(const QJsonObject& object) { return object.value(QStringLiteral("id")).toString().toUtf8(); }
    /// The id as text, for readable failures.
    static std::string idText(const QJsonObject& object) { return idOf(object).toStdString(); }

    /// A stored canvas of the owner in the home folder, once the owner's
    /// REST view shows it; its id.
    QByteArray canvas(const QString& name)
    {
      const QByteArray id = addCanvas(name, owner.id);
      EXPECT_FALSE(id.isEmpty());
      EXPECT_TRUE(waitUntil([&] { return get("/api/v1/canvases/" + id, token).status == 200; })) << name.toStdString();
      return id;
    }

    /// A new folder of the owner in `parent` (the home folder when empty); its id.
    QByteArray folder(const QString& name, const QByteArray& parent = {})
    {
      QJsonObject body{{QStringLiteral("name"), name}};
      if (!parent.isEmpty())
        body.insert(QStringLiteral("folder_id"), QString::fromUtf8(parent));
      const HttpReply reply = send("POST", "/api/v1/canvas-folders", token, json(body));
      EXPECT_EQ(reply.status, 200) << reply.body.constData();
      return idOf(reply.json().object());
    }

    /// The canvas JSON as the owner reads it.
    QJsonObject read(const QByteArray& id, const QByteArray& as = {})
    {
      const HttpReply reply = get("/api/v1/canvases/" + id, as.isEmpty() ? token : as);
      EXPECT_EQ(reply.status, 200) << reply.body.constData();
      return reply.json().object();
    }

    /// The canvases of the owner's list named `name` in the folder `folderId`.
    QList<QJsonObject> listed(const QString& name, const QByteArray& folderId)
    {
      QList<QJsonObject> found;
      const HttpReply reply = get("/api/v1/canvases", token);
      EXPECT_EQ(reply.status, 200) << reply.body.constData();
      for (const QJsonValue& value : reply.json().array())
      {
        const QJsonObject canvas = value.toObject();
        if (canvas.value(QStringLiteral("name")).toString() == name &&
            canvas.value(QStringLiteral("folder_id")).toString().toUtf8() == folderId)
          found.append(canvas);
      }
      return found;
    }

    /// The name of the engine's folder that holds the canvas's entry; empty when none.
    QByteArray engineFolderOf(const QByteArray& canvasId)
    {
      const auto node = server->tandel().serverIndex()->findNodeForCanvas(canvasId);
      return node && node->parent() ? node->parent()->name() : QByteArray();
    }

    /// The node name of the canvas's entry in the engine's folder tree.
    QByteArray engineEntryOf(const QByteArray& canvasId)
    {
      const auto node = server->tandel().serverIndex()->findNodeForCanvas(canvasId);
      return node ? node->name() : QByteArray();
    }

    /// The audit log's actions about the canvas, oldest first.
    QStringList auditActions(const QByteArray& canvasId)
    {
      Tandel::AuditLog::Query query;
      query.targetType = Tandel::AuditEntryTarget::Type::Canvas;
      query.targetId = QString::fromUtf8(canvasId);
      auto rows = server->tandel().auditLog().select(query, {});
      EXPECT_TRUE(waitUntil([&] { return rows.isReady(); }));
      QStringList actions;
      if (!rows.isReady() || !rows.hasValue())
      {
        ADD_FAILURE() << "audit log not read";
        return actions;
      }
      for (const Tandel::AuditLogEvent& event : rows.value().events)
        actions.prepend(event.action);
      return actions;
    }

    Tandel::User owner;
    Tandel::User other;
    QByteArray token;
    QByteArray otherToken;
    QByteArray home;
  };
} // namespace

// The checks in their order, one request each; none of them changes the
// canvas, which the owner then reads as it was.
TEST_P(CanvasPatchHttpTest, RefusalsInTheirOrder)
{
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  canvas(QStringLiteral("Taken"));
  const QByteArray box = folder(QStringLiteral("Box"));
  const QByteArray full = folder(QStringLiteral("Full"));
  // "Full" holds a canvas whose name counts as "Alpha".
  const QByteArray older = canvas(QStringLiteral("Gamma"));
  ASSERT_EQ(outcome(send("POST", "/api/v1/canvases/" + older + "/move", token, R"({"folder_id":")" + full + R"("})")),
            "200");
  ASSERT_EQ(outcome(send("PATCH", "/api/v1/canvases/" + older, token, R"({"name":"ALPHA"})")), "200");
  const QJsonObject before = read(id);
  ASSERT_EQ(before.value(QStringLiteral("name")).toString(), QStringLiteral("Alpha"));
  const QByteArray path = "/api/v1/canvases/" + id;
  // Conflicts name the canvas's entry in the folder tree.
  const std::string entryText = engineEntryOf(id).toStdString();
  ASSERT_FALSE(entryText.empty());
  struct Row
  {
    QByteArray method;
    QByteArray path;
    QByteArray body;
    std::string expected;
  };
  const std::vector<Row> rows{
    {"PATCH", "/api/v1/canvases/nope", R"({"name":"x"})", "404 Canvas nope was not found"},
    {"PATCH", path, R"({"name":"Beta","mode":"demo"})", "400 You can change only one property at a time"},
    {"PATCH", path, R"({"name":"Beta","folder_id":")" + box + R"("})",
     "400 You can change only one property at a time"},
    {"POST", path + "/copy", R"({"folder_id":")" + home + R"(","mode":"demo"})",
     "400 You can change only one property at a time"},
    {"PATCH", path, R"({"name":""})", "400 name can not be empty"},
    {"PATCH", path, R"({"name":null})", "400 name can not be empty"},
    {"PATCH", path, R"({"folder_id":""})", "400 folder_id can not be empty"},
    {"PATCH", path, R"({"mode":""})", "400 mode can not be empty"},
    {"PATCH", path, R"({"mode":"Demo"})", "400 invalid value Demo for mode"},
    {"PATCH", path, R"({"name":"Beta","mode":"sideways"})", "400 invalid value sideways for mode"},
    {"POST", path + "/save", {}, "400 Only allowed for demo mode canvas"},
    {"POST", path + "/restore", {}, "400 Only allowed for demo mode canvas"},
    {"POST", path + "/move", R"({"name":"Beta"})", "400 folder_id is mandatory for copy and move operations"},
    {"POST", path + "/move", R"({"name":"Beta","folder_id":")" + home + R"("})",
     "400 folder_id is mandatory for copy and move operations"},
    {"POST", path + "/copy", R"({"name":"Beta"})", "400 folder_id is mandatory for copy and move operations"},
    {"POST", path + "/move", R"({"folder_id":"nope"})", "404 Target folder nope was not found in the tree"},
    {"POST", path + "/copy", R"({"folder_id":"nope"})", "404 Target folder nope was not found in the tree"},
    {"POST", path + "/move", R"({"folder_id":")" + full + R"(","conflicts":"cancel"})",
     "409 Merging folder " + entryText + " with folder " + full.toStdString() +
       " would cause conflicts, and the strategy is cancel"},
    {"POST", path + "/copy", R"({"folder_id":")" + full + R"(","conflicts":"cancel"})",
     "409 Merging folder " + entryText + " with folder " + full.toStdString() +
       " would cause conflicts, and the strategy is cancel"},
    {"PATCH", path, R"({"name":"TAKEN"})", "409 Name TAKEN is not unique inside the folder " + home.toStdString()},
  };
  for (const Row& row : rows)
    EXPECT_EQ(outcome(send(row.method, row.path, token, row.body)), row.expected)
      << row.method.constData() << " " << row.path.constData() << " " << row.body.constData();
  EXPECT_EQ(json(read(id)), json(before));
  EXPECT_EQ(engineFolderOf(id), home);
  EXPECT_EQ(listed(QStringLiteral("Alpha"), full).size(), 0);
}

// Values equal to the current ones are no change and answer the canvas as
// it is; a rename whose one change is the folder moves nothing.
TEST_P(CanvasPatchHttpTest, NoChangeAnswersTheCanvas)
{
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  const QByteArray box = folder(QStringLiteral("Box"));
  const QByteArray before = json(read(id));
  const QByteArray path = "/api/v1/canvases/" + id;
  struct Row
  {
    QByteArray method;
    QByteArray path;
    QByteArray body;
  };
  const std::vector<Row> rows{
    {"PATCH", path, "{}"},
    {"PATCH", path, R"({"name":"Alpha"})"},
    {"PATCH", path, R"({"mode":"normal"})"},
    {"PATCH", path, R"({"name":"Alpha","mode":"normal","folder_id":")" + home + R"("})"},
    {"POST", path + "/move", R"({"folder_id":")" + home + R"("})"},
    {"PATCH", path, R"({"folder_id":")" + box + R"("})"},
  };
  for (const Row& row : rows)
  {
    const HttpReply reply = send(row.method, row.path, token, row.body);
    EXPECT_EQ(outcome(reply), "200") << row.method.constData() << " " << row.body.constData();
    EXPECT_EQ(reply.body.trimmed(), before) << row.method.constData() << " " << row.body.constData();
  }
  EXPECT_EQ(engineFolderOf(id), home);
  // A name in another letter case is a change.
  const HttpReply recased = send("PATCH", path, token, R"({"name":"ALPHA"})");
  ASSERT_EQ(outcome(recased), "200");
  EXPECT_EQ(recased.json().object().value(QStringLiteral("name")).toString(), QStringLiteral("ALPHA"));
}

// A rename and a move answer the canvas as it is afterwards, which the
// engine's folder tree shows and its audit log records once each.
TEST_P(CanvasPatchHttpTest, RenameAndMove)
{
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  const QByteArray box = folder(QStringLiteral("Box"));
  const QStringList auditBefore = auditActions(id);

  const HttpReply renamed = send("PATCH", "/api/v1/canvases/" + id, token, R"({"name":"Beta"})");
  ASSERT_EQ(outcome(renamed), "200") << renamed.body.constData();
  QJsonObject expected = read(id);
  EXPECT_EQ(expected.value(QStringLiteral("name")).toString(), QStringLiteral("Beta"));
  EXPECT_EQ(renamed.body.trimmed(), json(expected));
  EXPECT_EQ(idOf(expected), id);

  const HttpReply moved = send("POST", "/api/v1/canvases/" + id + "/move", token, R"({"folder_id":")" + box + R"("})");
  ASSERT_EQ(outcome(moved), "200") << moved.body.constData();
  expected = moved.json().object();
  EXPECT_EQ(expected.value(QStringLiteral("folder_id")).toString().toUtf8(), box);
  EXPECT_EQ(expected.value(QStringLiteral("name")).toString(), QStringLiteral("Beta"));
  EXPECT_EQ(json(read(id)), json(expected));
  EXPECT_EQ(engineFolderOf(id), box);

  // A "mode" alone changes the mode whichever path it came with.
  const HttpReply demo = send("POST", "/api/v1/canvases/" + id + "/copy", token, R"({"mode":"demo"})");
  ASSERT_EQ(outcome(demo), "200") << demo.body.constData();
  EXPECT_EQ(demo.json().object().value(QStringLiteral("mode")).toString(), QStringLiteral("demo"));
  EXPECT_EQ(engineFolderOf(id), box);

  QStringList actions = auditActions(id);
  for (const QString& action : auditBefore)
    actions.removeOne(action);
  EXPECT_EQ(actions.filter(QStringLiteral("Rename")).size(), 1) << actions.join(", ").toStdString();
  EXPECT_EQ(actions.filter(QStringLiteral("Move")).size(), 1) << actions.join(", ").toStdString();
}

// A copy into a folder that already holds a canvas of the name answers the
// copy it made under a unique name, never the older canvas; the source
// stays where it was.
TEST_P(CanvasPatchHttpTest, CopyAnswersTheCanvasItMade)
{
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  const QByteArray target = folder(QStringLiteral("Target"));
  const QByteArray older = canvas(QStringLiteral("Gamma"));
  ASSERT_EQ(outcome(send("POST", "/api/v1/canvases/" + older + "/move", token, R"({"folder_id":")" + target + R"("})")),
            "200");
  ASSERT_EQ(outcome(send("PATCH", "/api/v1/canvases/" + older, token, R"({"name":"Alpha"})")), "200");

  const HttpReply copied = send("POST", "/api/v1/canvases/" + id + "/copy", token,
                                R"({"folder_id":")" + target + R"(","conflicts":"unique"})");
  ASSERT_EQ(outcome(copied), "200") << copied.body.constData();
  const QJsonObject copy = copied.json().object();
  EXPECT_NE(idText(copy), older.toStdString());
  EXPECT_NE(idText(copy), id.toStdString());
  EXPECT_EQ(copy.value(QStringLiteral("name")).toString(), QStringLiteral("Alpha (1)"));
  EXPECT_EQ(copy.value(QStringLiteral("folder_id")).toString().toUtf8(), target);
  EXPECT_EQ(engineFolderOf(idOf(copy)), target);
  EXPECT_EQ(engineFolderOf(id), home);
  EXPECT_EQ(engineFolderOf(older), target);
  EXPECT_EQ(json(read(idOf(copy))), json(copy));

  // Into a folder without the name the copy keeps it.
  const QByteArray empty = folder(QStringLiteral("Empty"));
  const HttpReply plain =
    send("POST", "/api/v1/canvases/" + id + "/copy", token, R"({"folder_id":")" + empty + R"("})");
  ASSERT_EQ(outcome(plain), "200") << plain.body.constData();
  EXPECT_EQ(plain.json().object().value(QStringLiteral("name")).toString(), QStringLiteral("Alpha"));
  EXPECT_EQ(engineFolderOf(idOf(plain.json().object())), empty);

  // A skipped copy makes nothing: the canvas of the name left in the target answers.
  const HttpReply skipped = send("POST", "/api/v1/canvases/" + id + "/copy", token,
                                 R"({"folder_id":")" + empty + R"(","conflicts":"whatever"})");
  ASSERT_EQ(outcome(skipped), "200") << skipped.body.constData();
  EXPECT_EQ(idOf(skipped.json().object()), idOf(plain.json().object()));
  EXPECT_EQ(listed(QStringLiteral("Alpha"), empty).size(), 1);
}

// A copy into the canvas's own folder is a duplicate: named uniquely whatever
// "conflicts" says, and answered with the source canvas.
TEST_P(CanvasPatchHttpTest, CopyIntoItsOwnFolderDuplicates)
{
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  const QByteArray before = json(read(id));
  const HttpReply duplicated =
    send("POST", "/api/v1/canvases/" + id + "/copy", token, R"({"folder_id":")" + home + R"(","conflicts":"cancel"})");
  ASSERT_EQ(outcome(duplicated), "200") << duplicated.body.constData();
  EXPECT_EQ(duplicated.body.trimmed(), before);
  QList<QJsonObject> copies;
  ASSERT_TRUE(waitUntil([&] {
    copies = listed(QStringLiteral("Alpha (1)"), home);
    return !copies.isEmpty();
  }));
  ASSERT_EQ(copies.size(), 1);
  EXPECT_NE(idOf(copies.first()), id);
  EXPECT_EQ(engineFolderOf(idOf(copies.first())), home);
  EXPECT_EQ(listed(QStringLiteral("Alpha"), home).size(), 1);
}

// A canvas in the trash is archived: it can only be moved (out of the trash,
// which brings it back); every other action answers code 3.
TEST_P(CanvasPatchHttpTest, ArchivedCanvasIsOnlyMovable)
{
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  const QByteArray trash = "trash." + home;
  const QByteArray path = "/api/v1/canvases/" + id;
  ASSERT_EQ(outcome(send("POST", path + "/move", token, R"({"folder_id":")" + trash + R"("})")), "200");
  const std::string archived = "404 Canvas " + id.toStdString() + " is archived";
  // The archive reaches the owner's view after the move.
  ASSERT_TRUE(waitUntil([&] { return outcome(send("PATCH", path, token, R"({"name":""})")) == archived; }));
  EXPECT_EQ(engineFolderOf(id), trash);
  EXPECT_EQ(outcome(send("PATCH", path, token, R"({"name":"Beta"})")), archived);
  EXPECT_EQ(outcome(send("PATCH", path, token, R"({"mode":"demo"})")), archived);
  EXPECT_EQ(outcome(send("POST", path + "/copy", token, R"({"folder_id":")" + home + R"("})")), archived);
  EXPECT_EQ(outcome(send("POST", path + "/save", token, {})), archived);
  EXPECT_EQ(outcome(send("POST", path + "/restore", token, {})), archived);

  const HttpReply back = send("POST", path + "/move", token, R"({"folder_id":")" + home + R"("})");
  ASSERT_EQ(outcome(back), "200") << back.body.constData();
  EXPECT_EQ(back.json().object().value(QStringLiteral("folder_id")).toString().toUtf8(), home);
  EXPECT_EQ(engineFolderOf(id), home);
  ASSERT_TRUE(waitUntil([&] { return outcome(send("PATCH", path, token, R"({"name":"Beta"})")) == "200"; }));
  EXPECT_EQ(read(id).value(QStringLiteral("name")).toString(), QStringLiteral("Beta"));
}

// The engine refuses a move or copy into the root folder and the changes
// of a user who may only view the canvas; the refusal reaches the caller
// with its code and text, and the canvas stays as it was.
TEST_P(CanvasPatchHttpTest, EngineRefusals)
{
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  const QByteArray path = "/api/v1/canvases/" + id;
  const HttpReply folders = get("/api/v1/canvas-folders", token);
  ASSERT_EQ(outcome(folders), "200");
  const QByteArray root = idOf(folders.json().array().first().toObject());
  ASSERT_FALSE(root.isEmpty());
  const QByteArray before = json(read(id));
  // Canvases are not placed in the root folder. A copy is an import of an
  // exported canvas, whose refusal the engine answers without a code: it is
  // a refused right all the same.
  EXPECT_EQ(outcome(send("POST", path + "/move", token, R"({"folder_id":")" + root + R"("})")),
            "403 Permission denied");
  EXPECT_EQ(outcome(send("POST", path + "/copy", token, R"({"folder_id":")" + root + R"("})")),
            "403 Permission denied");
  EXPECT_EQ(engineFolderOf(id), home);

  const HttpReply granted = send("POST", path + "/permissions", token,
                                 R"({"users":[{"id":)" + QByteArray::number(other.id) + R"(,"permission":"view"}]})");
  ASSERT_EQ(outcome(granted), "200") << granted.body.constData();
  ASSERT_TRUE(waitUntil([&] { return get(path, otherToken).status == 200; }));
  const QByteArray otherHome = QByteArray::number(other.id);
  struct Row
  {
    QByteArray method;
    QByteArray path;
    QByteArray body;
    std::string expected;
  };
  const std::vector<Row> rows{
    {"PATCH", path, R"({"name":"Taken"})", "403 Permission denied"},
    {"PATCH", path, R"({"mode":"demo"})", "403 Permission denied"},
    {"POST", path + "/move", R"({"folder_id":")" + otherHome + R"("})", "403 Permission denied"},
    {"POST", path + "/copy", R"({"folder_id":")" + home + R"("})", "403 Permission denied"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(outcome(send(row.method, row.path, otherToken, row.body)), row.expected)
      << row.method.constData() << " " << row.path.constData() << " " << row.body.constData();
  // A viewer may copy the canvas into a folder of its own.
  const HttpReply copied = send("POST", path + "/copy", otherToken, R"({"folder_id":")" + otherHome + R"("})");
  ASSERT_EQ(outcome(copied), "200") << copied.body.constData();
  EXPECT_NE(idOf(copied.json().object()), id);
  EXPECT_EQ(copied.json().object().value(QStringLiteral("folder_id")).toString().toUtf8(), otherHome);
  EXPECT_EQ(engineFolderOf(idOf(copied.json().object())), otherHome);
  EXPECT_EQ(engineFolderOf(id), home);
  // An unseen canvas is unknown to the other user.
  const QByteArray hidden = canvas(QStringLiteral("Hidden"));
  EXPECT_EQ(outcome(send("PATCH", "/api/v1/canvases/" + hidden, otherToken, R"({"name":"Mine"})")),
            "404 Canvas " + hidden.toStdString() + " was not found");
  EXPECT_EQ(json(read(id)), before);
}

INSTANTIATE_TEST_SUITE_P(Storage, CanvasPatchHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
