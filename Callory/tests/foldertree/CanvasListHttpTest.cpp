// CanvasListHttpTest.cpp - the canvas list model over real HTTP on 127.0.0.1
// with a real engine server in both storage modes: the list and its order,
// the canvas JSON keys, one canvas's read, the query actions, and the list
// and canvas subscriptions with their change notices (a rename and a move
// made through the folder library on the user's own replica, deletions
// through the REST interface).
#include "support/CalloryServerFixture.hpp"
#include "support/CalloryTestAccess.hpp"

#include <Callory/foldertree/CanvasListModel.hpp>
#include <Callory/foldertree/ServerIndexModel.hpp>

#include <Folders/serverindex/ServerIndexRootFolder.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

using CalloryTest::HttpReply;

namespace
{
  std::mutex canvasListStatusMutex;
  std::vector<std::pair<int, std::string>> canvasListStatusLog;

  /// The error statuses the REST object answers (code, message), in order,
  /// passed on to the front end unchanged.
  void canvasListRecordStatus(int32_t requestId, int32_t code, const char* message)
  {
    {
      const std::lock_guard lock(canvasListStatusMutex);
      canvasListStatusLog.emplace_back(code, message ? message : "");
    }
    HttpFrontendReceiveStatus(requestId, code, message);
  }

  class CanvasListHttpTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    void SetUp() override
    {
      CalloryTest::CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      owner = addUser(QStringLiteral("cla@example.com"));
      token = apiToken(owner);
      ASSERT_FALSE(token.isEmpty());
      other = addUser(QStringLiteral("clb@example.com"));
      otherToken = apiToken(other);
      ASSERT_FALSE(otherToken.isEmpty());
      home = QByteArray::number(owner.id);
    }

    static QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }
    static QByteArray json(const QJsonArray& array) { return QJsonDocument(array).toJson(QJsonDocument::Compact); }

    static std::string outcome(const HttpReply& reply)
    {
      if (reply.status == 200)
        return "200";
      return std::to_string(reply.status) + " " + reply.message().toStdString();
    }

    static QByteArray idOf(const QJsonObject& object) { return object.value(QStringLiteral("id")).toString().toUtf8(); }

    /// A new canvas of the owner through the REST interface; its JSON.
    QJsonObject createCanvas(const QString& name, const QByteArray& folder = {})
    {
      QJsonObject body{{QStringLiteral("name"), name}};
      if (!folder.isEmpty())
        body.insert(QStringLiteral("folder_id"), QString::fromUtf8(folder));
      const HttpReply reply = send("POST", "/api/v1/canvases", token, json(body));
      EXPECT_EQ(reply.status, 200) << reply.body.constData();
      return reply.json().object();
    }

    QByteArray createFolder(const QString& name)
    {
      const HttpReply reply = send("POST", "/api/v1/canvas-folders", token, json(QJsonObject{{"name", name}}));
      EXPECT_EQ(reply.status, 200) << reply.body.constData();
      return idOf(reply.json().object());
    }

    /// A stored canvas of the owner in the home folder with the given stamps
    /// and document state, made on the engine server; its id.
    QByteArray addStoredCanvasWith(const QString& name, Torvik::TimeStamp created, Torvik::TimeStamp modified,
                                   Tandel::DocumentState state)
    {
      using namespace Tandel;
      TandelServer& tandel = server->tandel();
      const QByteArray type = Fabrel::SharedCanvas::documentType();
      auto document = ServerDocument::create(*tandel.typeRegistry(), tandel.shared_from_this());
      document->setDocumentName(name);
      document->setDocumentType(type);
      document->setDocumentVersion(JSONStorageDocument::currentJSONVersion(type));
      document->setDocumentId(generateUuid());
      document->setDocumentState(state);
      document->setCreatedTimestamp(created);
      document->setModifiedTimestamp(modified);
      auto root = std::make_shared<ServerNode>(document.get());
      root->setTypeName("tessary_shared_canvas");
      root->setGuid(generateUuid());
      root->setName(root->guid());
      document->setRootNode(root);
      document->setHasDefinedRootNode(true);
      if (!tandel.documents()->addDocument(document, true))
      {
        ADD_FAILURE() << "canvas " << name.toStdString() << " not added";
        return {};
      }
      ActingUser acting;
      acting.user.id = owner.id;
      const auto homeFolder = tandel.serverIndex()->homeFolder(owner.id);
      auto entry = tandel.serverIndex()->createCanvasDocument(document, acting, homeFolder ? homeFolder->guid() : "",
                                                              ServerIndex::SkipPermissionCheck);
      if (!entry.hasValue())
      {
        ADD_FAILURE() << "canvas refused: " << entry.exception().what();
        return {};
      }
      server->flushStorage();
      return document->documentId();
    }

    /// From now on, records the error statuses of every answer.
    void recordCanvasListStatuses()
    {
      {
        const std::lock_guard lock(canvasListStatusMutex);
        canvasListStatusLog.clear();
      }
      Callory::CalloryTestAccess::d(*callory).answers.receiveStatus = &canvasListRecordStatus;
    }
    /// The error statuses recorded so far (code 0 answers left out).
    static std::vector<std::pair<int, std::string>> canvasListStatuses()
    {
      const std::lock_guard lock(canvasListStatusMutex);
      std::vector<std::pair<int, std::string>> errors;
      for (const auto& status : canvasListStatusLog)
        if (status.first != 0)
          errors.push_back(status);
      return errors;
    }

    QJsonArray list(const QByteArray& as = {})
    {
      const HttpReply reply = get("/api/v1/canvases", as.isEmpty() ? token : as);
      EXPECT_EQ(reply.status, 200) << reply.body.constData();
      return reply.json().array();
    }

    QJsonObject listed(const QByteArray& id)
    {
      for (const QJsonValue& canvas : list())
        if (idOf(canvas.toObject()) == id)
          return canvas.toObject();
      return {};
    }

    /// The owner's folder-tree model (made by the first canvas request).
    std::shared_ptr<Callory::ServerIndexModel> ownerFolderTree()
    {
      for (const auto& entry : Callory::CalloryTestAccess::d(*callory).serverIndexModels)
        if (entry.model && entry.model->actingUser().id == owner.id)
          return std::dynamic_pointer_cast<Callory::ServerIndexModel>(entry.model);
      return nullptr;
    }

    /// The owner's canvas list model.
    std::shared_ptr<Callory::DocumentListModel> ownerCanvasList()
    {
      for (const auto& entry : Callory::CalloryTestAccess::d(*callory).canvasListModels)
        if (entry.model && entry.model->actingUser().id == owner.id)
          return entry.model;
      return nullptr;
    }

    /// Runs a folder-library operation to its end; its failure text, or "ok".
    std::string settle(Async::Future<Async::Unit> future)
    {
      if (!waitUntil([&] { return future.isReady(); }))
        return "not settled";
      return future.hasValue() ? "ok" : std::string(future.result().exception().what());
    }

    int waitForLine(CalloryTest::HttpStream& stream, const QByteArray& part, int from = 0)
    {
      int found = -1;
      waitUntil([&] {
        for (int i = from; i < stream.lines().size(); ++i)
          if (stream.lines()[i].contains(part))
          {
            found = i;
            return true;
          }
        return false;
      });
      return found;
    }

    Tandel::User owner;
    Tandel::User other;
    QByteArray token;
    QByteArray otherToken;
    QByteArray home;
  };
} // namespace

// A user who sees no canvas gets []; the list is ordered by name and then by
// folder id, comparing UTF-16 code units ("B" before "a"), and each entry is
// the canvas JSON with the keys of a living canvas.
TEST_P(CanvasListHttpTest, ListOrderAndCanvasJson)
{
  const HttpReply empty = get("/api/v1/canvases", token);
  ASSERT_EQ(empty.status, 200) << empty.body.constData();
  EXPECT_EQ(empty.body.trimmed(), "[]");

  const QByteArray plans = createFolder(QStringLiteral("Plans"));
  ASSERT_FALSE(plans.isEmpty());
  const QJsonObject lower = createCanvas(QStringLiteral("a"));
  const QJsonObject upper = createCanvas(QStringLiteral("B"));
  const QJsonObject sameHome = createCanvas(QStringLiteral("Same"));
  const QJsonObject samePlans = createCanvas(QStringLiteral("Same"), plans);
  const QJsonObject accent = createCanvas(QStringLiteral("\u00e9"));
  // Folder ids are compared as texts too.
  const bool homeFirst = QString::fromUtf8(home) < QString::fromUtf8(plans);
  const QList<QByteArray> expected{idOf(upper), idOf(homeFirst ? sameHome : samePlans),
                                   idOf(homeFirst ? samePlans : sameHome), idOf(lower), idOf(accent)};

  const QJsonArray canvases = list();
  QList<QByteArray> ids;
  for (const QJsonValue& canvas : canvases)
    ids.append(idOf(canvas.toObject()));
  EXPECT_EQ(ids, expected) << json(canvases).constData();

  const QJsonObject first = canvases.first().toObject();
  EXPECT_EQ(first.keys(), (QStringList{"access", "asset_size", "created_at", "folder_id", "id", "in_trash", "mode",
                                       "modified_at", "name", "preview_hash", "state"}))
    << json(first).constData();
  EXPECT_EQ(first.value("name").toString(), QStringLiteral("B"));
  EXPECT_EQ(first.value("folder_id").toString().toUtf8(), home);
  EXPECT_EQ(first.value("mode").toString(), QStringLiteral("normal"));
  EXPECT_EQ(first.value("access").toString(), QStringLiteral("owner"));
  EXPECT_EQ(first.value("in_trash"), QJsonValue(false));
  EXPECT_EQ(first.value("preview_hash"), QJsonValue(QString()));
  EXPECT_EQ(first.value("state").toString(), QStringLiteral("normal"));
  EXPECT_TRUE(first.value("asset_size").isDouble());
  const QRegularExpression isoTime(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)"));
  EXPECT_TRUE(isoTime.match(first.value("created_at").toString()).hasMatch()) << json(first).constData();
  EXPECT_TRUE(isoTime.match(first.value("modified_at").toString()).hasMatch()) << json(first).constData();
  EXPECT_EQ(json(first).toStdString(), json(upper).toStdString());

  // The other user sees none of them.
  EXPECT_EQ(get("/api/v1/canvases", otherToken).body.trimmed(), "[]");
}

// The fields that come from the entry: a zero stamp writes no time key, a
// canvas whose autosave is disabled is a demo canvas, and a trashed canvas is
// listed with "in_trash" true.
TEST_P(CanvasListHttpTest, StampsModeAndTrash)
{
  const Torvik::TimeStamp stamp = Torvik::TimeStamp::currentTime();
  const QByteArray unstamped = addStoredCanvasWith(QStringLiteral("Unstamped"), Torvik::TimeStamp(0),
                                                   Torvik::TimeStamp(0), Tandel::DocumentStateActiveAutosave);
  const QByteArray demo =
    addStoredCanvasWith(QStringLiteral("Demo"), stamp, stamp, Tandel::DocumentStateDisabledAutosave);
  const QByteArray trashed = idOf(createCanvas(QStringLiteral("Trashed")));
  ASSERT_FALSE(unstamped.isEmpty());
  ASSERT_FALSE(demo.isEmpty());
  ASSERT_EQ(outcome(send("DELETE", "/api/v1/canvases/" + trashed, token, {})), "200");

  ASSERT_TRUE(waitUntil([&] { return !listed(unstamped).isEmpty() && !listed(demo).isEmpty(); }));
  const QJsonObject none = listed(unstamped);
  EXPECT_FALSE(none.contains("created_at")) << json(none).constData();
  EXPECT_FALSE(none.contains("modified_at")) << json(none).constData();
  EXPECT_EQ(none.value("mode").toString(), QStringLiteral("normal"));

  const QJsonObject demoCanvas = listed(demo);
  EXPECT_EQ(demoCanvas.value("mode").toString(), QStringLiteral("demo")) << json(demoCanvas).constData();
  EXPECT_EQ(demoCanvas.value("created_at").toString(), stamp.asQDateTime().toUTC().toString(Qt::ISODateWithMs));

  const QJsonObject inTrash = listed(trashed);
  EXPECT_EQ(inTrash.value("in_trash"), QJsonValue(true)) << json(inTrash).constData();
  EXPECT_EQ(inTrash.value("state").toString(), QStringLiteral("normal"));
}

// A list asked again with nothing changed is the text kept from the last one;
// after every kind of change the list is byte for byte the canvases' own
// JSON (each read alone) in the list's order: a creation, a rename, a move,
// a move to the trash, and for another user a share, a changed right and
// the share taken back.
TEST_P(CanvasListHttpTest, ListAskedAgainFollowsEveryChange)
{
  // The list of `as`, asked twice (the second from the kept text), checked
  // against the canvases read one by one; the ids in the list's order.
  const auto checkedList = [&](const QByteArray& as) {
    const HttpReply first = get("/api/v1/canvases", as);
    const HttpReply again = get("/api/v1/canvases", as);
    EXPECT_EQ(first.status, 200) << first.body.constData();
    EXPECT_EQ(again.body.toStdString(), first.body.toStdString());
    QByteArray expected = "[";
    std::vector<QByteArray> ids;
    for (const QJsonValue& canvas : first.json().array())
    {
      const QByteArray id = idOf(canvas.toObject());
      ids.push_back(id);
      const HttpReply one = get("/api/v1/canvases/" + id, as);
      EXPECT_EQ(one.status, 200) << one.body.constData();
      if (expected.size() > 1)
        expected += ',';
      expected += one.body.trimmed();
    }
    expected += ']';
    EXPECT_EQ(first.body.trimmed().toStdString(), expected.toStdString());
    return std::make_pair(ids, first.json().array());
  };
  const auto fieldOf = [](const QJsonArray& list, const QByteArray& id, const char* key) {
    for (const QJsonValue& canvas : list)
      if (idOf(canvas.toObject()) == id)
        return canvas.toObject().value(QLatin1String(key));
    return QJsonValue(QJsonValue::Undefined);
  };

  const QByteArray a = idOf(createCanvas(QStringLiteral("Alpha")));
  checkedList(token);
  const QByteArray b = idOf(createCanvas(QStringLiteral("Beta")));
  ASSERT_TRUE(waitUntil([&] { return checkedList(token).first.size() == 2; }));

  ASSERT_EQ(outcome(send("PATCH", "/api/v1/canvases/" + a, token, R"({"name":"Gamma"})")), "200");
  ASSERT_TRUE(waitUntil([&] { return fieldOf(checkedList(token).second, a, "name") == QJsonValue("Gamma"); }));
  EXPECT_EQ(checkedList(token).first, (std::vector<QByteArray>{b, a}));

  const QByteArray box = createFolder(QStringLiteral("Box"));
  ASSERT_EQ(outcome(send("POST", "/api/v1/canvases/" + b + "/move", token, R"({"folder_id":")" + box + R"("})")),
            "200");
  ASSERT_TRUE(waitUntil(
    [&] { return fieldOf(checkedList(token).second, b, "folder_id") == QJsonValue(QString::fromUtf8(box)); }));

  ASSERT_EQ(outcome(send("DELETE", "/api/v1/canvases/" + a, token, {})), "200");
  ASSERT_TRUE(waitUntil([&] { return fieldOf(checkedList(token).second, a, "in_trash") == QJsonValue(true); }));

  // Another user's list: the share, a changed right, the share taken back.
  const QByteArray permissions = "/api/v1/canvases/" + b + "/permissions";
  const auto share = [&](const char* level) {
    return outcome(
      send("POST", permissions, token,
           json(QJsonObject{{"users", QJsonArray{QJsonObject{{"id", other.id}, {"permission", level}}}}})));
  };
  EXPECT_TRUE(checkedList(otherToken).first.empty());
  ASSERT_EQ(share("view"), "200");
  ASSERT_TRUE(waitUntil([&] { return fieldOf(checkedList(otherToken).second, b, "access") == QJsonValue("view"); }));
  ASSERT_EQ(share("edit"), "200");
  ASSERT_TRUE(waitUntil([&] { return fieldOf(checkedList(otherToken).second, b, "access") == QJsonValue("edit"); }));
  ASSERT_EQ(share("none"), "200");
  ASSERT_TRUE(waitUntil([&] { return checkedList(otherToken).first.empty(); }));
}

// One canvas reads as the same JSON the list shows; an unknown id, and a
// canvas the user may not see (after the engine refused to open it), are not
// found; a preview without a preview file is refused; an action in the
// wrong case is unknown.
TEST_P(CanvasListHttpTest, ReadOneCanvas)
{
  const QJsonObject canvas = createCanvas(QStringLiteral("One"));
  const QByteArray id = idOf(canvas);
  ASSERT_FALSE(id.isEmpty());
  const HttpReply one = get("/api/v1/canvases/" + id, token);
  ASSERT_EQ(one.status, 200) << one.body.constData();
  EXPECT_EQ(one.body.trimmed().toStdString(), json(canvas).toStdString());
  EXPECT_EQ(json(listed(id)).toStdString(), json(canvas).toStdString());

  EXPECT_EQ(outcome(get("/api/v1/canvases/no-such-canvas", token)), "404 Canvas no-such-canvas was not found");
  // The engine refuses to open a canvas the user may not see; its refusal is
  // the answer. An id the engine does not know is looked up once more.
  EXPECT_EQ(outcome(get("/api/v1/canvases/" + id, otherToken)), "403 Permission denied");
  EXPECT_EQ(outcome(get("/api/v1/canvases/" + id + "/preview", token)),
            "404 Canvas " + id.toStdString() + " doesn't have preview");
  EXPECT_EQ(outcome(get("/api/v1/canvases/no-such-canvas/preview", token)), "404 Canvas no-such-canvas was not found");
}

// The list stream gets the whole list, then each change as a one-element
// array: a rename, a move to another folder, the move to the trash and the
// deletion notice. The canvas stream gets the canvas, its changes, then the
// notice and code 3, which ends it. Closing the streams ends the model's
// subscriptions.
TEST_P(CanvasListHttpTest, SubscriptionsShowRenameMoveAndDeletion)
{
  const QByteArray target = createFolder(QStringLiteral("Target"));
  const QJsonObject canvas = createCanvas(QStringLiteral("Plan"));
  const QByteArray id = idOf(canvas);
  ASSERT_FALSE(id.isEmpty());
  const QByteArray bystander = idOf(createCanvas(QStringLiteral("Bystander")));

  recordCanvasListStatuses();
  auto all = openStream("/api/v1/canvases?subscribe=1", token);
  auto one = openStream("/api/v1/canvases/" + id + "?subscribe=1", token);
  ASSERT_TRUE(waitUntil([&] { return !all->lines().isEmpty() && !one->lines().isEmpty(); }))
    << all->errors().constData() << one->errors().constData();
  EXPECT_EQ(all->status(), 200);
  EXPECT_EQ(all->json(0).array(), list());
  EXPECT_EQ(one->lines().first().toStdString(), json(canvas).toStdString());
  const auto model = ownerCanvasList();
  ASSERT_TRUE(model);
  ASSERT_TRUE(waitUntil([&] { return model->subscribers().size() == 2; }));

  // A rename and a move through the owner's own replica.
  const auto tree = ownerFolderTree();
  ASSERT_TRUE(tree);
  const auto homeFolder = tree->rootFolder()->findSubfolder(QString::fromUtf8(home));
  const auto targetFolder = tree->rootFolder()->findSubfolder(QString::fromUtf8(target));
  ASSERT_TRUE(homeFolder && targetFolder);
  std::optional<Tessary::Folder::Entry> entry;
  for (const Tessary::Folder::Entry& child : homeFolder->entries())
    if (child.type == Tessary::Folder::Entry::Type::Canvas && child.name == QStringLiteral("Plan"))
      entry = child;
  ASSERT_TRUE(entry);
  ASSERT_EQ(settle(homeFolder->renameEntry(*entry, QStringLiteral("Drafts"), {})), "ok");
  QJsonObject expected = listed(id);
  EXPECT_EQ(expected.value("name").toString(), QStringLiteral("Drafts"));
  const int renameLine = waitForLine(*all, "\"name\":\"Drafts\"", 1);
  ASSERT_GT(renameLine, 0) << all->lines().join('\n').constData();
  EXPECT_EQ(all->lines()[renameLine], "[" + json(expected) + "]");
  ASSERT_GT(waitForLine(*one, json(expected), 1), 0) << one->lines().join('\n').constData();

  ASSERT_EQ(settle(homeFolder->moveEntries(targetFolder, {*entry}, {}, Tessary::ConflictPolicy::Cancel)), "ok");
  expected = listed(id);
  EXPECT_EQ(expected.value("folder_id").toString().toUtf8(), target);
  const int moveLine = waitForLine(*all, "\"folder_id\":\"" + target + "\"", renameLine + 1);
  ASSERT_GT(moveLine, renameLine) << all->lines().join('\n').constData();
  EXPECT_EQ(all->lines()[moveLine], "[" + json(expected) + "]");
  ASSERT_GT(waitForLine(*one, json(expected), 1), 0) << one->lines().join('\n').constData();

  // Another canvas's change reaches the list stream only.
  std::optional<Tessary::Folder::Entry> other;
  for (const Tessary::Folder::Entry& child : homeFolder->entries())
    if (child.type == Tessary::Folder::Entry::Type::Canvas && child.name == QStringLiteral("Bystander"))
      other = child;
  ASSERT_TRUE(other);
  const int oneBefore = int(one->lines().size());
  ASSERT_EQ(settle(homeFolder->renameEntry(*other, QStringLiteral("Onlooker"), {})), "ok");
  const int otherLine = waitForLine(*all, "\"name\":\"Onlooker\"", moveLine + 1);
  ASSERT_GT(otherLine, moveLine) << all->lines().join('\n').constData();
  EXPECT_EQ(idOf(all->json(otherLine).array().first().toObject()), bystander);
  EXPECT_EQ(int(one->lines().size()), oneBefore) << one->lines().join('\n').constData();

  // To the trash, then erased.
  ASSERT_EQ(outcome(send("DELETE", "/api/v1/canvases/" + id, token, {})), "200");
  const int trashLine = waitForLine(*all, "\"in_trash\":true", otherLine + 1);
  ASSERT_GT(trashLine, otherLine) << all->lines().join('\n').constData();
  ASSERT_GT(waitForLine(*one, "\"in_trash\":true", 1), 0) << one->lines().join('\n').constData();
  ASSERT_EQ(outcome(send("DELETE", "/api/v1/canvases/" + id, token, {})), "200");
  const QByteArray notice = json(QJsonObject{{"id", QString::fromUtf8(id)}, {"state", "deleted"}});
  EXPECT_GT(waitForLine(*all, "[" + notice + "]", trashLine + 1), trashLine) << all->lines().join('\n').constData();
  ASSERT_TRUE(waitUntil([&] { return one->ended(); })) << one->lines().join('\n').constData();
  const qsizetype noticeAt = one->lines().indexOf(notice);
  ASSERT_GT(noticeAt, 0) << one->lines().join('\n').constData();
  // The notice is the canvas stream's last data; the error status after it
  // ends the stream.
  EXPECT_EQ(one->lines().size(), noticeAt + 1) << one->lines().join('\n').constData();
  EXPECT_EQ(canvasListStatuses().size(), 1u);
  if (!canvasListStatuses().empty())
  {
    EXPECT_EQ(canvasListStatuses().front().first, 3);
    EXPECT_EQ(canvasListStatuses().front().second, "Canvas " + id.toStdString() + " not found");
  }
  // Every line of the list stream after the first is a one-element array.
  for (int i = 1; i < all->lines().size(); ++i)
    EXPECT_EQ(all->json(i).array().size(), 1) << all->lines()[i].constData();
  EXPECT_FALSE(all->ended());

  all->close();
  ASSERT_TRUE(waitUntil([&] { return !model->hasSubscribers(); }))
    << model->subscribers().size() << " subscribers left";
}

INSTANTIATE_TEST_SUITE_P(Storage, CanvasListHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
