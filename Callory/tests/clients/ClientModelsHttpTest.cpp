// ClientModelsHttpTest.cpp - the connected clients list and one client's
// workspaces over real HTTP, in both storage modes: a display client (an
// engine client of its own user on an in-process pair) publishes
// client-state documents named "id:v1:v2:rw|ro:install[:uid]" with
// workspaces; the REST user lists and streams the clients and the
// workspaces, and sees versions change, workspaces go and clients leave.
#include "support/DisplayClientFixture.hpp"

#include <Callory/base/Request.hpp>
#include <Callory/clients/ClientStateModel.hpp>
#include <Callory/core/CalloryPrivate.hpp>

#include <Tandel/accounts/TokenHash.hpp>

#include <TestSupport/LogCapture.hpp>

#include <map>
#include <typeindex>

namespace
{
  using CalloryTest::bodyOf;
  using CalloryTest::HttpReply;
  using CalloryTest::HttpStream;
  using CalloryTest::statusCount;
  using CalloryTest::str;
  using CalloryTest::WorkspaceValues;

  class ClientModelsHttpTest : public CalloryTest::DisplayClientFixture
  {};

  constexpr const char* LobbyJson =
    R"({"access":"rw","id":"disp-1","installation_name":"Lobby wall","state":"normal","version":"1.2 [345]"})";

  // The list holds each published client as its client object (ids in
  // order, an archived document left out); one client is read by its id.
  TEST_P(ClientModelsHttpTest, ListsTheDisplayClients)
  {
    ASSERT_EQ(bodyOf(get("/api/v1/clients", token)), "[]");
    ASSERT_TRUE(publish(QStringLiteral("disp-2:2.0:1:ro:Kiosk")));
    ASSERT_TRUE(publish(QStringLiteral("disp-1:1.2:345:rw:Lobby wall:7")));
    // A name without its fields is not a client.
    ASSERT_TRUE(publish(QStringLiteral("broken:1")));
    const QByteArray expected =
      QByteArray("[") + LobbyJson +
      R"(,{"access":"ro","id":"disp-2","installation_name":"Kiosk","state":"normal","version":"2.0 [1]"}])";
    ASSERT_TRUE(pump([&] { return bodyOf(get("/api/v1/clients", token)) == str(expected); }))
      << get("/api/v1/clients", token).body.constData();

    const HttpReply one = get("/api/v1/clients/disp-1", token);
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(bodyOf(one), LobbyJson);
    const HttpReply none = get("/api/v1/clients/nobody", token);
    EXPECT_EQ(none.status, 404) << none.body.constData();
    EXPECT_EQ(none.message(), QStringLiteral("Client nobody was not found"));
  }

  // A list stream gets the whole list, then arrays of changes: a new
  // client, a changed version as the old record "deleted" and the new one,
  // and a client that leaves as its record "deleted".
  TEST_P(ClientModelsHttpTest, ListStreamSendsTheListThenItsChanges)
  {
    Display& lobbyDisplay = newDisplay();
    ASSERT_TRUE(publish(lobbyDisplay, QStringLiteral("disp-1:1.2:345:rw:Lobby wall")));
    ASSERT_TRUE(pump([&] { return get("/api/v1/clients/disp-1", token).status == 200; }));
    auto stream = openStream("/api/v1/clients?subscribe=true", token);
    ASSERT_TRUE(waitLines(*stream, 1));
    EXPECT_EQ(str(stream->lines()[0]), str(QByteArray("[") + LobbyJson + "]"));

    auto kiosk = publish(QStringLiteral("disp-2:2.0:1:ro:Kiosk"));
    ASSERT_TRUE(kiosk);
    ASSERT_TRUE(waitLines(*stream, 2));
    EXPECT_EQ(str(stream->lines()[1]),
              str(QByteArray(R"([{"access":"ro","id":"disp-2","installation_name":"Kiosk","state":"normal",)"
                             R"("version":"2.0 [1]"}])")));

    // The display starts again with a new version: its new document takes
    // the place of the old one, which the list reports as "deleted" first.
    ASSERT_TRUE(publish(lobbyDisplay, QStringLiteral("disp-1:1.3:400:rw:Lobby wall")));
    ASSERT_TRUE(waitLines(*stream, 4));
    EXPECT_EQ(str(stream->lines()[2]),
              str(QByteArray(R"([{"access":"rw","id":"disp-1","installation_name":"Lobby wall","state":"deleted",)"
                             R"("version":"1.2 [345]"}])")));
    EXPECT_EQ(str(stream->lines()[3]),
              str(QByteArray(R"([{"access":"rw","id":"disp-1","installation_name":"Lobby wall","state":"normal",)"
                             R"("version":"1.3 [400]"}])")));

    ASSERT_EQ(outcome(kiosk->documentInfo()->deleteDocument(QString(), Tandel::DocumentPasswordMain)), "ok");
    ASSERT_TRUE(waitLines(*stream, 5));
    EXPECT_EQ(str(stream->lines()[4]),
              str(QByteArray(R"([{"access":"ro","id":"disp-2","installation_name":"Kiosk","state":"deleted",)"
                             R"("version":"2.0 [1]"}])")));
    EXPECT_FALSE(stream->ended());
  }

  // A stream of one client: a new version (the document renamed) sends the
  // new record and the stream goes on; only when the client leaves does it
  // get the record "deleted" and end with 3 "Client %1 gone".
  TEST_P(ClientModelsHttpTest, ClientStreamFollowsAVersionChangeAndEndsWhenTheClientLeaves)
  {
    Display& lobbyDisplay = newDisplay();
    ASSERT_TRUE(publish(lobbyDisplay, QStringLiteral("disp-1:1.2:345:rw:Lobby wall")));
    ASSERT_TRUE(pump([&] { return get("/api/v1/clients/disp-1", token).status == 200; }));
    auto stream = openStream("/api/v1/clients/disp-1?subscribe=true", token);
    auto list = openStream("/api/v1/clients?subscribe=true", token);
    ASSERT_TRUE(waitLines(*stream, 1));
    ASSERT_TRUE(waitLines(*list, 1));
    EXPECT_EQ(str(stream->lines()[0]), LobbyJson);

    // A new version in the document's name. (The engine applies and
    // distributes the rename, then answers it with the failure to store the
    // name of a client state, which is never stored: its answer is not
    // what this test is about.)
    auto& lobby = lobbyDisplay.documents.front();
    auto renamed =
      lobby->documentInfo()->changeDocumentNameOnServer(QStringLiteral("disp-1:1.3:400:rw:Lobby wall"), QString());
    ASSERT_TRUE(pump([&] { return renamed.isReady(); }));
    ASSERT_TRUE(waitLines(*list, 2));
    ASSERT_TRUE(waitLines(*stream, 2));
    const QByteArray newRecord =
      R"({"access":"rw","id":"disp-1","installation_name":"Lobby wall","state":"normal","version":"1.3 [400]"})";
    EXPECT_EQ(str(stream->lines()[1]), str(newRecord));
    // Another client's arrival is no news for this stream; the stream is
    // still open when the list stream has seen it.
    ASSERT_TRUE(publish(QStringLiteral("disp-2:2.0:1:ro:Kiosk")));
    ASSERT_TRUE(waitLines(*list, 3));
    EXPECT_FALSE(stream->ended());
    EXPECT_EQ(statusCount("3 Client disp-1 gone"), 0);
    EXPECT_EQ(stream->lines().size(), 2) << stream->lines().join('\n').constData();

    ASSERT_EQ(outcome(lobby->documentInfo()->deleteDocument(QString(), Tandel::DocumentPasswordMain)), "ok");
    ASSERT_TRUE(pump([&] { return stream->ended(); })) << stream->lines().join('\n').constData();
    // The status after the stream's first answer ends it without a text.
    ASSERT_EQ(stream->lines().size(), 3) << stream->lines().join('\n').constData();
    EXPECT_EQ(str(stream->lines()[2]),
              str(QByteArray(R"({"access":"rw","id":"disp-1","installation_name":"Lobby wall","state":"deleted",)"
                             R"("version":"1.3 [400]"})")));
    EXPECT_EQ(statusCount("3 Client disp-1 gone"), 1);
  }

  // The workspaces of a client through its client state model: the list
  // (ordered by index, then x; a workspace without a state left out), one
  // by its index, the refusals, and an offline client.
  TEST_P(ClientModelsHttpTest, WorkspacesAreReadThroughTheClientStateModel)
  {
    ASSERT_TRUE(
      publish(QStringLiteral("disp-1:1.2:345:rw:Lobby wall"), {{"ws-b", 2, QStringLiteral("open"), 1920, 1920},
                                                               {"ws-a", 1, QStringLiteral("idle"), 0, 1920},
                                                               {"ws-hidden", 3, QString(), 0, 100}}));
    const QByteArray wsA = R"({"canvas_id":"","index":1,"info_panel_visible":false,"location":{"x":0,"y":0},)"
                           R"("pinned":false,"server_id":"","size":{"height":1080,"width":1920},"state":"normal",)"
                           R"("user":"","workspace_name":"ws-a","workspace_state":"idle"})";
    const QByteArray wsB = R"({"canvas_id":"","index":2,"info_panel_visible":false,"location":{"x":1920,"y":0},)"
                           R"("pinned":false,"server_id":"","size":{"height":1080,"width":1920},"state":"normal",)"
                           R"("user":"","workspace_name":"ws-b","workspace_state":"open"})";
    HttpReply list;
    ASSERT_TRUE(pump([&] {
      list = get("/api/v1/clients/disp-1/workspaces", token);
      return list.status == 200;
    }))
      << list.body.constData();
    EXPECT_EQ(bodyOf(list), str("[" + wsA + "," + wsB + "]"));
    EXPECT_EQ(bodyOf(get("/api/v1/clients/disp-1/workspaces/2", token)), str(wsB));

    struct Row
    {
      const char* name;
      QByteArray path;
      int status;
      QString message;
    };
    const Row rows[] = {
      {"index not a number", "/api/v1/clients/disp-1/workspaces/two", 400,
       QStringLiteral("Workspace id is not integer")},
      {"no such index", "/api/v1/clients/disp-1/workspaces/9", 404, QStringLiteral("Workspace not found")},
      {"no JSON form", "/api/v1/clients/disp-1/workspaces/3", 404, QStringLiteral("Workspace not found")},
      {"offline client", "/api/v1/clients/ghost/workspaces", 404, QStringLiteral("Client ghost is offline")},
      {"video input of a client without inputs", "/api/v1/clients/disp-1/video-inputs/0", 404,
       QStringLiteral("VideoInput not found")},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const HttpReply reply = get(row.path, token);
      EXPECT_EQ(reply.status, row.status) << reply.body.constData();
      EXPECT_EQ(reply.message(), row.message);
    }
  }

  // A subscribed workspace that is removed: its stream gets one "deleted"
  // object and is ended with 3 "Workspace not found", the list stream gets
  // one array, and no error is logged about an unknown workspace.
  TEST_P(ClientModelsHttpTest, RemovedWorkspaceGivesOneNoticeAndNoErrorLine)
  {
    auto lobby =
      publish(QStringLiteral("disp-1:1.2:345:rw:Lobby wall"),
              {{"ws-a", 1, QStringLiteral("idle"), 0, 1920}, {"ws-b", 2, QStringLiteral("idle"), 1920, 1920}});
    ASSERT_TRUE(lobby);
    ASSERT_TRUE(pump([&] { return get("/api/v1/clients/disp-1/workspaces/2", token).status == 200; }));
    auto one = openStream("/api/v1/clients/disp-1/workspaces/2?subscribe=true", token);
    auto all = openStream("/api/v1/clients/disp-1/workspaces?subscribe=true", token);
    ASSERT_TRUE(waitLines(*one, 1));
    ASSERT_TRUE(waitLines(*all, 1));
    EXPECT_EQ(one->json(0).object().value(QStringLiteral("workspace_name")).toString(), QStringLiteral("ws-b"));

    ASSERT_EQ(commit(*lobby,
                     [&](Tandel::NodeTransaction& t) {
                       t.setAttributeValue(workspaceOf(*lobby, "ws-b")->workspaceName, QStringLiteral("Renamed"));
                     }),
              "ok");
    ASSERT_TRUE(waitLines(*one, 2));
    EXPECT_EQ(one->json(1).object().value(QStringLiteral("workspace_name")).toString(), QStringLiteral("Renamed"));
    ASSERT_TRUE(waitLines(*all, 2));

    TestSupport::LogCapture log;
    ASSERT_EQ(commit(*lobby, [&](Tandel::NodeTransaction& t) { t.deleteNode(*workspaceOf(*lobby, "ws-b")); }), "ok");
    ASSERT_TRUE(pump([&] { return one->ended(); })) << one->lines().join('\n').constData();
    ASSERT_TRUE(waitLines(*all, 3));
    EXPECT_EQ(one->lines().size(), 3) << one->lines().join('\n').constData();
    EXPECT_EQ(str(one->lines().value(2)), str(QByteArray(R"({"index":2,"state":"deleted"})")));
    EXPECT_EQ(str(all->lines().value(2)), str(QByteArray(R"([{"index":2,"state":"deleted"}])")));
    EXPECT_EQ(statusCount("3 Workspace not found"), 1);
    // The list stream's one notice; a second removal would show here.
    ASSERT_EQ(commit(*lobby,
                     [&](Tandel::NodeTransaction& t) {
                       t.setAttributeValue(workspaceOf(*lobby, "ws-a")->workspaceName, QStringLiteral("Last"));
                     }),
              "ok");
    ASSERT_TRUE(waitLines(*all, 4));
    EXPECT_EQ(all->json(3).array().at(0).toObject().value(QStringLiteral("workspace_name")).toString(),
              QStringLiteral("Last"));
    EXPECT_FALSE(log.contains(QStringLiteral("Unknown Fabrel::Workspace node")))
      << log.texts().join('\n').toStdString();
  }

  // The last client-state document of the client goes: the workspace list
  // stream gets the "deleted" array and is ended with 3 "Client %1 has gone
  // offline"; the client then answers as offline.
  TEST_P(ClientModelsHttpTest, LastDocumentGoingEndsTheWorkspaceListStream)
  {
    auto lobby =
      publish(QStringLiteral("disp-1:1.2:345:rw:Lobby wall"),
              {{"ws-a", 1, QStringLiteral("idle"), 0, 1920}, {"ws-b", 2, QStringLiteral("idle"), 1920, 1920}});
    ASSERT_TRUE(lobby);
    ASSERT_TRUE(pump([&] { return get("/api/v1/clients/disp-1/workspaces/2", token).status == 200; }));
    auto all = openStream("/api/v1/clients/disp-1/workspaces?subscribe=true", token);
    ASSERT_TRUE(waitLines(*all, 1));
    TestSupport::LogCapture log;
    ASSERT_EQ(outcome(lobby->documentInfo()->deleteDocument(QString(), Tandel::DocumentPasswordMain)), "ok");
    ASSERT_TRUE(pump([&] { return all->ended(); })) << all->lines().join('\n').constData();
    ASSERT_EQ(all->lines().size(), 2) << all->lines().join('\n').constData();
    EXPECT_EQ(str(all->lines()[1]),
              str(QByteArray(R"([{"index":1,"state":"deleted"},{"index":2,"state":"deleted"}])")));
    EXPECT_FALSE(log.contains(QStringLiteral("Unknown Fabrel::Workspace node")));
    EXPECT_EQ(statusCount("3 Client disp-1 has gone offline"), 1);
    const HttpReply offline = get("/api/v1/clients/disp-1/workspaces", token);
    EXPECT_EQ(offline.status, 404);
    EXPECT_EQ(offline.message(), QStringLiteral("Client disp-1 is offline"));
  }

  // A patch of a workspace of a read-only ("ro") client is refused with
  // 6 "Client is read-only"; an unknown action with 1.
  TEST_P(ClientModelsHttpTest, ReadOnlyClientRefusesChanges)
  {
    ASSERT_TRUE(publish(QStringLiteral("kiosk:2.0:1:ro:Kiosk"), {{"ws-a", 1, QStringLiteral("idle"), 0, 1920}}));
    ASSERT_TRUE(pump([&] { return get("/api/v1/clients/kiosk/workspaces/1", token).status == 200; }));
    const HttpReply refused = send("PATCH", "/api/v1/clients/kiosk/workspaces/1", token, R"({"pinned":true})");
    EXPECT_EQ(refused.status, 403) << refused.body.constData();
    EXPECT_EQ(refused.message(), QStringLiteral("Client is read-only"));
  }

  // A workspace patch ("set_workspace") of a writable client: the members
  // that differ are written in one transaction and the answer shows them;
  // the view rectangle becomes the view scale and location that show it.
  TEST_P(ClientModelsHttpTest, PatchWritesTheChangedMembersAndAnswersTheWorkspace)
  {
    WorkspaceValues values{"ws-a", 1, QStringLiteral("open"), 0, 1920};
    values.canvasWidth = 4000;
    values.canvasHeight = 3000;
    auto lobby = publish(QStringLiteral("disp-1:1.2:345:rw:Lobby wall"), {values});
    ASSERT_TRUE(lobby);
    ASSERT_TRUE(pump([&] { return get("/api/v1/clients/disp-1/workspaces/1", token).status == 200; }));
    const char* path = "/api/v1/clients/disp-1/workspaces/1";

    const HttpReply patched = send(
      "PATCH", path, token,
      R"({"pinned":2,"workspace_name":"Wall","view_rectangle":{"x":100,"y":50,"width":960,"height":540},"index":7})");
    ASSERT_EQ(patched.status, 200) << bodyOf(patched);
    const QJsonObject answer = patched.json().object();
    EXPECT_EQ(answer.value(QStringLiteral("pinned")).toBool(), true);
    EXPECT_EQ(answer.value(QStringLiteral("workspace_name")).toString(), QStringLiteral("Wall"));
    EXPECT_EQ(answer.value(QStringLiteral("index")).toInt(), 1);
    EXPECT_EQ(QJsonDocument(answer.value(QStringLiteral("view_rectangle")).toObject()).toJson(QJsonDocument::Compact),
              QByteArray(R"({"height":540,"width":960,"x":100,"y":50})"));
    EXPECT_EQ(QJsonDocument(answer.value(QStringLiteral("canvas_size")).toObject()).toJson(QJsonDocument::Compact),
              QByteArray(R"({"height":3000,"width":4000})"));
    // The display client's replica gets the new values.
    Fabrel::Workspace* mine = workspaceOf(*lobby, "ws-a");
    ASSERT_TRUE(pump([&] { return mine->viewScale.value() == 2.0f; }));
    EXPECT_EQ(mine->viewLocation.value().x, -200.0f);
    EXPECT_EQ(mine->viewLocation.value().y, -100.0f);
    EXPECT_TRUE(mine->pinned.value());
    EXPECT_EQ(mine->workspaceName.value(), QStringLiteral("Wall"));

    struct Row
    {
      const char* name;
      QByteArray body;
      bool pinned;
    };
    const Row rows[] = {
      {"no member of the patch", R"({"canvas_id":"x"})", true},
      {"the same values again", R"({"pinned":true,"workspace_name":"Wall"})", true},
      {"pinned as the text false", R"({"pinned":"false"})", false},
      {"pinned as a number", R"({"pinned":2})", true},
      {"pinned null", R"({"pinned":null})", false},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const HttpReply reply = send("PATCH", path, token, row.body);
      ASSERT_EQ(reply.status, 200) << bodyOf(reply);
      EXPECT_EQ(reply.json().object().value(QStringLiteral("pinned")).toBool(), row.pinned);
      EXPECT_EQ(reply.json().object().value(QStringLiteral("workspace_name")).toString(), QStringLiteral("Wall"));
      EXPECT_TRUE(pump([&] { return mine->pinned.value() == row.pinned; }));
    }
  }

  // The engine decides who may change a workspace: a workspace owned by
  // another user refuses the patch, and its message is the answer's.
  TEST_P(ClientModelsHttpTest, PatchRefusedByTheEngineAnswersItsMessage)
  {
    WorkspaceValues values{"ws-a", 1, QStringLiteral("idle"), 0, 1920};
    values.owner = display.id;
    auto lobby = publish(QStringLiteral("disp-1:1.2:345:rw:Lobby wall"), {values});
    ASSERT_TRUE(lobby);
    ASSERT_TRUE(pump([&] { return get("/api/v1/clients/disp-1/workspaces/1", token).status == 200; }));
    const HttpReply refused = send("PATCH", "/api/v1/clients/disp-1/workspaces/1", token, R"({"pinned":true})");
    EXPECT_EQ(refused.status, 500) << bodyOf(refused);
    EXPECT_EQ(refused.message(), QStringLiteral("Permission denied"));
    EXPECT_FALSE(workspaceOf(*lobby, "ws-a")->pinned.value());
    // The same rule refuses opening a canvas on it (a canvas of another
    // server, which is not looked up here).
    const HttpReply open = send("POST", "/api/v1/clients/disp-1/workspaces/1/open-canvas", token,
                                R"({"canvas_id":"c","server_id":"elsewhere"})");
    EXPECT_EQ(open.status, 500) << bodyOf(open);
    EXPECT_EQ(open.message(), QStringLiteral("Permission denied")) << bodyOf(open);
  }

  /// The answers the REST object sent as data, by request id.
  std::map<int32_t, std::string>& sentData()
  {
    static std::map<int32_t, std::string> s_data;
    return s_data;
  }

  void recordAndSendData(int32_t requestId, const char* data)
  {
    sentData()[requestId] = data ? data : "";
    HttpFrontendReceiveData(requestId, data);
  }

  // A model that nobody keeps (the core makes one for a single request when
  // the kept model of the client is archived but still registered) answers
  // a request that waits for its documents: the waiting request holds it.
  TEST_P(ClientModelsHttpTest, ModelNobodyKeepsStillAnswersItsWaitingRequest)
  {
    ASSERT_TRUE(
      publish(QStringLiteral("disp-1:1.2:345:rw:Lobby wall"), {{"ws-a", 1, QStringLiteral("idle"), 0, 1920}}));
    ASSERT_TRUE(pump([&] { return get("/api/v1/clients/disp-1/workspaces/1", token).status == 200; }));
    sentData().clear();
    Callory::CalloryTestAccess::d(*callory).answers.receiveData = &recordAndSendData;
    Tandel::PlainUserToken plain;
    plain.plainToken = QString::fromUtf8(token);
    plain.hash = Tandel::TokenHash(plain.plainToken);
    plain.userId = viewer.id;
    auto owner = Callory::CalloryTestAccess::d(*callory).connections.connectionFor(plain, "192.0.2.7");
    ASSERT_TRUE(pump([&] { return owner.isReady(); }));
    ASSERT_TRUE(owner.hasValue());

    auto model = std::make_shared<Callory::ClientStateModel>(*callory, owner.value(), viewer, QStringLiteral("disp-1"));
    Callory::Request request;
    request.requestId = 9001;
    model->getElement(request, std::type_index(typeid(Fabrel::Workspace)), QStringLiteral("1"), {});
    // A connection of its own (another client address) has not opened the
    // document yet, so the request waits.
    ASSERT_FALSE(sentData().contains(9001));
    std::weak_ptr<Callory::ClientStateModel> held = model;
    model.reset();
    ASSERT_TRUE(pump([&] { return sentData().contains(9001); }));
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(sentData()[9001]))
                .object()
                .value(QStringLiteral("workspace_name"))
                .toString(),
              QStringLiteral("ws-a"));
    // Released once it has answered.
    EXPECT_TRUE(pump([&] { return held.expired(); }));
  }

  INSTANTIATE_TEST_SUITE_P(Storage, ClientModelsHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace
