// CanvasPermissionHttpTest.cpp - the permissions of a canvas over real HTTP on
// 127.0.0.1 against a real engine server in both storage modes: the
// permissions document as read, malformed changes refused before anything
// changes, each change applied by the engine (one audit event each), levels
// inherited from a folder, failures beside a success logged one by one, the
// engine's refusals of another user, and a permissions stream that sees a
// change and then the canvas's erasure.
#include "support/CalloryServerFixture.hpp"

#include <TestSupport/LogCapture.hpp>

#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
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
  class CanvasPermissionHttpTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    void SetUp() override
    {
      CalloryTest::CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      owner = addUser(QStringLiteral("cpo@example.com"));
      token = apiToken(owner);
      ASSERT_FALSE(token.isEmpty());
      other = addUser(QStringLiteral("cpv@example.com"));
      otherToken = apiToken(other);
      ASSERT_FALSE(otherToken.isEmpty());
      home = QByteArray::number(owner.id);
    }

    static QByteArray json(const QJsonValue& value)
    {
      return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    }

    static std::string outcome(const HttpReply& reply)
    {
      if (reply.status == 200)
        return "200";
      return std::to_string(reply.status) + " " + reply.message().toStdString();
    }

    /// A stored canvas of the owner, once the owner's REST view shows it.
    QByteArray canvas(const QString& name)
    {
      const QByteArray id = addCanvas(name, owner.id);
      EXPECT_FALSE(id.isEmpty());
      EXPECT_TRUE(waitUntil([&] { return get("/api/v1/canvases/" + id, token).status == 200; })) << name.toStdString();
      return id;
    }

    static QByteArray permissionsPath(const QByteArray& canvasId)
    {
      return "/api/v1/canvases/" + canvasId + "/permissions";
    }

    HttpReply change(const QByteArray& canvasId, const QJsonObject& body, const QByteArray& as = {})
    {
      return send("POST", permissionsPath(canvasId), as.isEmpty() ? token : as, json(body));
    }

    /// {"id": id, "permission": level}
    static QJsonObject principal(int id, const QString& level)
    {
      return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("permission"), level}};
    }

    /// The entry of `id` in the document's "users" (or "groups"); empty when none.
    static QJsonObject entryOf(const QJsonObject& document, int id, const QString& key = QStringLiteral("users"))
    {
      for (const QJsonValue& value : document.value(key).toArray())
        if (value.toObject().value(QStringLiteral("id")).toInt() == id)
          return value.toObject();
      return {};
    }

    /// The audit log's events about the canvas, oldest first, as
    /// "action details".
    QStringList audit(const QByteArray& canvasId)
    {
      Tandel::AuditLog::Query query;
      query.targetType = Tandel::AuditEntryTarget::Type::Canvas;
      query.targetId = QString::fromUtf8(canvasId);
      auto rows = server->tandel().auditLog().select(query, {});
      EXPECT_TRUE(waitUntil([&] { return rows.isReady(); }));
      QStringList events;
      if (!rows.isReady() || !rows.hasValue())
      {
        ADD_FAILURE() << "audit log not read";
        return events;
      }
      for (const Tandel::AuditLogEvent& event : rows.value().events)
        events.prepend(event.action + QLatin1Char(' ') + event.details);
      return events;
    }

    /// The events after the first `count`.
    static QStringList since(const QStringList& events, qsizetype count) { return events.mid(count); }

    Tandel::User owner;
    Tandel::User other;
    QByteArray token;
    QByteArray otherToken;
    QByteArray home;
  };
} // namespace

// The owner reads the canvas's permissions: the owner's own level on the
// canvas itself, no groups, sharing by editors on, no access by link.
TEST_P(CanvasPermissionHttpTest, ReadPermissions)
{
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  const HttpReply read = get(permissionsPath(id), token);
  ASSERT_EQ(outcome(read), "200") << read.body.constData();
  const QJsonObject document = read.json().object();
  EXPECT_EQ(document.keys(), (QStringList{"editors_can_share", "groups", "link_permission", "users"}))
    << read.body.constData();
  EXPECT_EQ(json(entryOf(document, int(owner.id))),
            json(QJsonObject{{"id", int(owner.id)}, {"permission", "owner"}, {"inherited", false}}))
    << read.body.constData();
  EXPECT_EQ(document.value(QStringLiteral("groups")).toArray(), QJsonArray());
  EXPECT_TRUE(document.value(QStringLiteral("editors_can_share")).toBool());
  EXPECT_EQ(document.value(QStringLiteral("link_permission")).toString(), QStringLiteral("none"));
  EXPECT_EQ(outcome(get(permissionsPath("no-such-canvas"), token)), "404 Failed to find canvas no-such-canvas");
}

// Malformed changes are refused with the parser's text before anything
// changes: the permissions and the audit log stay as they were.
TEST_P(CanvasPermissionHttpTest, MalformedChangesChangeNothing)
{
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  const QByteArray before = get(permissionsPath(id), token).body;
  const qsizetype events = audit(id).size();
  const int otherId = int(other.id);
  const std::string otherText = std::to_string(otherId);
  struct Row
  {
    QByteArray body;
    std::string expected;
  };
  const std::vector<Row> rows{
    {R"({"users":"x"})", "400 users type is not an array"},
    {R"({"groups":{"id":1}})", "400 groups type is not an array"},
    {R"({"users":[1]})", "400 users array element is not an object"},
    {R"({"users":[{"permission":"view"}]})", "400 id is mandatory"},
    {R"({"users":[{"id":"seven","permission":"view"}]})", "400 id is not integer"},
    {R"({"users":[{"id":7}]})", "400 permission is mandatory"},
    {R"({"users":[{"id":7,"permission":1}]})", "400 permission type is not string"},
    {R"({"users":[{"id":7,"permission":"View"}]})", "400 Invalid value View for permission"},
    {R"({"link_permission":"bogus"})", "400 Invalid value bogus for link_permission"},
    {R"({"users":[{"id":)" + QByteArray::number(otherId) + R"(,"permission":"view"},{"id":)" +
       QByteArray::number(otherId) + R"(,"permission":"removed"}]})",
     "400 users tag contains conflicting permissions for the principal with id " + otherText},
    {R"({"groups":[{"id":3,"permission":"removed"},{"id":3,"permission":"edit"}]})",
     "400 groups tag contains conflicting permissions for the principal with id 3"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(outcome(send("POST", permissionsPath(id), token, row.body)), row.expected) << row.body.constData();
  EXPECT_EQ(get(permissionsPath(id), token).body, before);
  EXPECT_EQ(audit(id).size(), events);

  // A body with none of the keys changes nothing and answers the document.
  for (const QByteArray& body : {QByteArray("{}"), QByteArray(R"({"name":"x"})")})
  {
    const HttpReply nothing = send("POST", permissionsPath(id), token, body);
    EXPECT_EQ(outcome(nothing), "200");
    EXPECT_EQ(nothing.body, before) << body.constData();
  }
  EXPECT_EQ(audit(id).size(), events);
}

// Each change is applied by the engine, answered with the document after it
// and written to the audit log as one event.
TEST_P(CanvasPermissionHttpTest, ChangesAreAppliedOneEventEach)
{
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  const int otherId = int(other.id);
  auto made = server->tandel().userManager()->createGroup(Tandel::GroupFields{QStringLiteral("Team"), std::nullopt});
  ASSERT_TRUE(waitUntil([&] { return made.isReady(); }));
  ASSERT_TRUE(made.hasValue());
  const int groupId = made.value().id;
  struct Row
  {
    QJsonObject body;
    /// What the answer holds afterwards.
    std::function<void(const QJsonObject&)> check;
    /// The action of the one audit event.
    QString action;
  };
  const std::vector<Row> rows{
    {{{"users", QJsonArray{principal(otherId, "view")}}},
     [&](const QJsonObject& document) {
       EXPECT_EQ(json(entryOf(document, otherId)),
                 json(QJsonObject{{"id", otherId}, {"permission", "view"}, {"inherited", false}}));
     },
     "Change permission"},
    {{{"users", QJsonArray{principal(otherId, "edit")}}},
     [&](const QJsonObject& document) {
       EXPECT_EQ(entryOf(document, otherId).value(QStringLiteral("permission")).toString(), QStringLiteral("edit"));
     },
     "Change permission"},
    {{{"users", QJsonArray{principal(otherId, "removed")}}},
     [&](const QJsonObject& document) { EXPECT_TRUE(entryOf(document, otherId).isEmpty()); },
     "Clear permission"},
    {{{"groups", QJsonArray{principal(groupId, "edit")}}},
     [&](const QJsonObject& document) {
       EXPECT_EQ(json(entryOf(document, groupId, QStringLiteral("groups"))),
                 json(QJsonObject{{"id", groupId}, {"permission", "edit"}, {"inherited", false}}));
     },
     "Change permission"},
    {{{"groups", QJsonArray{principal(groupId, "removed")}}},
     [&](const QJsonObject& document) { EXPECT_TRUE(entryOf(document, groupId, QStringLiteral("groups")).isEmpty()); },
     "Clear permission"},
    {{{"link_permission", "view"}},
     [&](const QJsonObject& document) {
       EXPECT_EQ(document.value(QStringLiteral("link_permission")).toString(), QStringLiteral("view"));
     },
     "Change link permission"},
    {{{"link_permission", "none"}},
     [&](const QJsonObject& document) {
       EXPECT_EQ(document.value(QStringLiteral("link_permission")).toString(), QStringLiteral("none"));
     },
     "Change link permission"},
    {{{"editors_can_share", false}},
     [&](const QJsonObject& document) { EXPECT_FALSE(document.value(QStringLiteral("editors_can_share")).toBool()); },
     "Change permission"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(json(row.body).toStdString());
    const qsizetype events = audit(id).size();
    const HttpReply changed = change(id, row.body);
    ASSERT_EQ(outcome(changed), "200") << json(row.body).constData() << ": " << changed.body.constData();
    row.check(changed.json().object());
    EXPECT_EQ(changed.body, get(permissionsPath(id), token).body) << json(row.body).constData();
    const QStringList added = since(audit(id), events);
    ASSERT_EQ(added.size(), 1) << json(row.body).constData() << ": " << added.join('\n').toStdString();
    EXPECT_TRUE(added.first().startsWith(row.action)) << added.first().toStdString();
  }
}

// "removed" takes away the access a link gives, as "none" does: the answer
// and a later read show no link access, one audit event is written, and a
// user who read the canvas through its link is refused afterwards.
TEST_P(CanvasPermissionHttpTest, RemovedLinkPermissionRemovesLinkAccess)
{
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  ASSERT_EQ(outcome(get(permissionsPath(id), otherToken)), "403 User is not allowed to view settings this document");
  const HttpReply linked = change(id, {{"link_permission", "edit"}});
  ASSERT_EQ(outcome(linked), "200") << linked.body.constData();
  ASSERT_EQ(linked.json().object().value(QStringLiteral("link_permission")).toString(), QStringLiteral("edit"));
  // A read counts the canvas as opened by the reader, so the link's level is
  // the other user's own.
  const HttpReply byLink = get(permissionsPath(id), otherToken);
  ASSERT_EQ(outcome(byLink), "200") << byLink.body.constData();
  EXPECT_EQ(byLink.json().object().value(QStringLiteral("link_permission")).toString(), QStringLiteral("edit"));

  const qsizetype events = audit(id).size();
  const HttpReply removed = change(id, {{"link_permission", "removed"}});
  ASSERT_EQ(outcome(removed), "200") << removed.body.constData();
  EXPECT_EQ(removed.json().object().value(QStringLiteral("link_permission")).toString(), QStringLiteral("none"))
    << removed.body.constData();
  EXPECT_EQ(removed.body, get(permissionsPath(id), token).body);
  const QStringList added = since(audit(id), events);
  ASSERT_EQ(added.size(), 1) << added.join('\n').toStdString();
  EXPECT_TRUE(added.first().startsWith(QStringLiteral("Change link permission"))) << added.first().toStdString();
  EXPECT_EQ(outcome(get(permissionsPath(id), otherToken)), "403 User is not allowed to view settings this document");

  // Removing it again changes nothing and writes nothing.
  EXPECT_EQ(outcome(change(id, {{"link_permission", "removed"}})), "200");
  EXPECT_EQ(since(audit(id), events).size(), 1);
}

// A level set on a folder above the canvas is listed as inherited, beside
// the canvas's own levels.
TEST_P(CanvasPermissionHttpTest, LevelsFromAFolderAreInherited)
{
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  const HttpReply made = send("POST", "/api/v1/canvas-folders", token, R"({"name":"Team"})");
  ASSERT_EQ(outcome(made), "200") << made.body.constData();
  const QByteArray folder = made.json().object().value(QStringLiteral("id")).toString().toUtf8();
  const int otherId = int(other.id);
  ASSERT_EQ(outcome(send("POST", "/api/v1/canvas-folders/" + folder + "/permissions", token,
                         json(QJsonObject{{"users", QJsonArray{principal(otherId, "view")}}}))),
            "200");
  ASSERT_EQ(outcome(send("POST", "/api/v1/canvases/" + id + "/move", token, R"({"folder_id":")" + folder + R"("})")),
            "200");
  QJsonObject document;
  ASSERT_TRUE(waitUntil([&] {
    document = get(permissionsPath(id), token).json().object();
    return !entryOf(document, otherId).isEmpty();
  }))
    << json(document).constData();
  EXPECT_EQ(json(entryOf(document, otherId)),
            json(QJsonObject{{"id", otherId}, {"permission", "view"}, {"inherited", true}}));
  EXPECT_FALSE(entryOf(document, int(owner.id)).value(QStringLiteral("inherited")).toBool())
    << json(document).constData();

  // The canvas's own level replaces the inherited one.
  const HttpReply own = change(id, {{"users", QJsonArray{principal(otherId, "edit")}}});
  ASSERT_EQ(outcome(own), "200") << own.body.constData();
  EXPECT_EQ(json(entryOf(own.json().object(), otherId)),
            json(QJsonObject{{"id", otherId}, {"permission", "edit"}, {"inherited", false}}));
}

// A change with one failing principal beside a good one answers the
// document with the good change applied and logs the failure once at
// WARNING with its principal and text; when every change fails the caller
// gets the engine's texts.
TEST_P(CanvasPermissionHttpTest, FailureBesideASuccessIsLogged)
{
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  const int otherId = int(other.id);
  TestSupport::LogCapture log;
  const HttpReply mixed = change(id, {{"users", QJsonArray{principal(otherId, "edit"), principal(987654, "view")}}});
  ASSERT_EQ(outcome(mixed), "200") << mixed.body.constData();
  EXPECT_EQ(entryOf(mixed.json().object(), otherId).value(QStringLiteral("permission")).toString(),
            QStringLiteral("edit"));
  EXPECT_TRUE(entryOf(mixed.json().object(), 987654).isEmpty());
  const QStringList warnings =
    log.texts(Torvik::Trace::WARNING).filter(QStringLiteral("CanvasListModel::setPermissions"));
  ASSERT_EQ(warnings.size(), 1) << log.texts().join('\n').toStdString();
  EXPECT_TRUE(warnings.first().contains(QStringLiteral("user 987654"))) << warnings.first().toStdString();
  EXPECT_TRUE(warnings.first().contains(QString::fromUtf8(id))) << warnings.first().toStdString();
  EXPECT_TRUE(warnings.first().contains(QStringLiteral("User 987654 does not exist")))
    << warnings.first().toStdString();

  EXPECT_EQ(outcome(change(id, {{"users", QJsonArray{principal(987654, "view")}}})), "400 User 987654 does not exist");
  EXPECT_EQ(outcome(change(id, {{"users", QJsonArray{principal(987654, "view"), principal(987655, "view")}}})),
            "400 All request(s) have failed: User 987654 does not existUser 987655 does not exist");
}

// Another user is refused by the engine: reading the permissions of a canvas
// the user may not see answers 6; a viewer's changes fail with the engine's
// text; the owner's permissions are unchanged.
TEST_P(CanvasPermissionHttpTest, EngineRefusesAnotherUser)
{
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  const HttpReply hidden = get(permissionsPath(id), otherToken);
  EXPECT_EQ(outcome(hidden), "403 User is not allowed to view settings this document");
  // One refused change is answered 4 with the engine's text.
  EXPECT_EQ(outcome(change(id, {{"link_permission", "edit"}}, otherToken)),
            "400 User is not allowed to edit settings this document");

  ASSERT_EQ(outcome(change(id, {{"users", QJsonArray{principal(int(other.id), "view")}}})), "200");
  const QByteArray before = get(permissionsPath(id), token).body;
  const HttpReply read = get(permissionsPath(id), otherToken);
  ASSERT_EQ(outcome(read), "200") << read.body.constData();
  EXPECT_EQ(read.body, before);
  EXPECT_EQ(outcome(change(id, {{"link_permission", "edit"}}, otherToken)),
            "400 User is not allowed to edit settings this document");
  EXPECT_EQ(outcome(change(id, {{"editors_can_share", false}, {"users", QJsonArray{principal(int(other.id), "owner")}}},
                           otherToken)),
            "400 All request(s) have failed: User is not allowed to set editors can share this documentUser is not "
            "allowed to change owner this document");
  EXPECT_EQ(get(permissionsPath(id), token).body, before);
}

// The engine's rules refuse the owner too: the owner's own level is not
// lowered, and a canvas in the trash keeps its permissions (they can still
// be read there).
TEST_P(CanvasPermissionHttpTest, EngineRefusesTheOwner)
{
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  const int ownerId = int(owner.id);
  const QByteArray before = get(permissionsPath(id), token).body;
  const qsizetype events = audit(id).size();
  EXPECT_EQ(outcome(change(id, {{"users", QJsonArray{principal(ownerId, "view")}}})),
            "400 Can't set View permissions for the canvas owner");
  EXPECT_EQ(outcome(change(id, {{"users", QJsonArray{principal(ownerId, "removed")}}})), "200");
  EXPECT_EQ(get(permissionsPath(id), token).body, before);
  EXPECT_EQ(audit(id).size(), events);

  ASSERT_EQ(
    outcome(send("POST", "/api/v1/canvases/" + id + "/move", token, R"({"folder_id":"trash.)" + home + R"("})")),
    "200");
  const std::string refused = "400 User is not allowed to edit settings this document";
  ASSERT_TRUE(waitUntil([&] { return outcome(change(id, {{"link_permission", "view"}})) == refused; }));
  EXPECT_EQ(outcome(change(id, {{"users", QJsonArray{principal(int(other.id), "view")}}})), refused);
  EXPECT_EQ(
    outcome(change(id, {{"editors_can_share", false}, {"users", QJsonArray{principal(int(other.id), "edit")}}})),
    "400 All request(s) have failed: User is not allowed to set editors can share this documentUser is not "
    "allowed to edit settings this document");
  const HttpReply trashed = get(permissionsPath(id), token);
  EXPECT_EQ(outcome(trashed), "200");
  EXPECT_TRUE(entryOf(trashed.json().object(), int(other.id)).isEmpty()) << trashed.body.constData();
  EXPECT_EQ(trashed.json().object().value(QStringLiteral("link_permission")).toString(), QStringLiteral("none"));
}

// A permissions stream gets the document, then the document after each
// change, and code 6 once the canvas is erased.
TEST_P(CanvasPermissionHttpTest, StreamSeesChangesAndErasure)
{
  const HttpReply made = send("POST", "/api/v1/canvas-folders", token, R"({"name":"Box"})");
  ASSERT_EQ(outcome(made), "200") << made.body.constData();
  const QByteArray box = made.json().object().value(QStringLiteral("id")).toString().toUtf8();
  const QByteArray id = canvas(QStringLiteral("Alpha"));
  ASSERT_EQ(outcome(send("POST", "/api/v1/canvases/" + id + "/move", token, R"({"folder_id":")" + box + R"("})")),
            "200");

  auto stream = openStream(permissionsPath(id) + "?subscribe=1", token);
  ASSERT_TRUE(waitUntil([&] { return !stream->lines().isEmpty(); })) << stream->errors().constData();
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->lines().first(), get(permissionsPath(id), token).body.trimmed());

  const int otherId = int(other.id);
  const HttpReply changed = change(id, {{"users", QJsonArray{principal(otherId, "view")}}});
  ASSERT_EQ(outcome(changed), "200") << changed.body.constData();
  ASSERT_TRUE(waitUntil([&] { return stream->lines().contains(changed.body.trimmed()); }))
    << stream->lines().join('\n').constData() << "\nexpected " << changed.body.constData();

  // Deleting the folder twice (to the trash, then from it) erases the canvas.
  ASSERT_EQ(outcome(send("DELETE", "/api/v1/canvas-folders/" + box, token, {})), "200");
  ASSERT_EQ(outcome(send("DELETE", "/api/v1/canvas-folders/" + box, token, {})), "200");
  ASSERT_TRUE(waitUntil([&] { return stream->ended(); })) << stream->lines().join('\n').constData();
  const QJsonObject last = stream->json(int(stream->lines().size()) - 1).object();
  EXPECT_EQ(last.value(QStringLiteral("msg")).toString(),
            QStringLiteral("Canvas %1 not found").arg(QString::fromUtf8(id)))
    << stream->lines().join('\n').constData();

  // Deleting the canvas itself twice (to the trash, then from it) too.
  const QByteArray second = canvas(QStringLiteral("Beta"));
  auto secondStream = openStream(permissionsPath(second) + "?subscribe=1", token);
  ASSERT_TRUE(waitUntil([&] { return !secondStream->lines().isEmpty(); })) << secondStream->errors().constData();
  ASSERT_EQ(outcome(send("DELETE", "/api/v1/canvases/" + second, token, {})), "200");
  ASSERT_EQ(outcome(send("DELETE", "/api/v1/canvases/" + second, token, {})), "200");
  ASSERT_TRUE(waitUntil([&] { return secondStream->ended(); })) << secondStream->lines().join('\n').constData();
  EXPECT_EQ(secondStream->json(int(secondStream->lines().size()) - 1).object().value(QStringLiteral("msg")).toString(),
            QStringLiteral("Canvas %1 not found").arg(QString::fromUtf8(second)))
    << secondStream->lines().join('\n').constData();
}

INSTANTIATE_TEST_SUITE_P(Storage, CanvasPermissionHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
