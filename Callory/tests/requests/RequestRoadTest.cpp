// RequestRoadTest.cpp - document and element requests over HTTP through the
// front end to recording models, in both storage modes: which model
// operation each request reaches with which element class, id and parameter
// map (a query key replacing a body member), the parse and token failures
// answered once before any model is touched, and one engine connection per
// caller and client address.
#include "support/CalloryServerFixture.hpp"
#include "support/CalloryTestAccess.hpp"
#include "support/RecordingModels.hpp"

#include <Callory/core/ElementTags.hpp>
#include <Callory/requests/ElementTypeIndex.hpp>

#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/Note.hpp>

#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <TestSupport/FreePort.hpp>
#include <TestSupport/LogCapture.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <memory>
#include <vector>

using CalloryTest::HttpCall;
using CalloryTest::HttpReply;

namespace
{
  class RequestRoadTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    std::optional<Callory::ModelFactories> modelFactories() override { return recording.factories(); }

    void SetUp() override
    {
      CalloryTest::CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      owner = addUser(QStringLiteral("olga@example.com"));
      token = apiToken(owner);
      ASSERT_FALSE(token.isEmpty());
    }

    /// The calls of every model of `kind`, in order.
    std::vector<Callory::RecordedCall> callsOf(const QString& kind) const
    {
      std::vector<Callory::RecordedCall> calls;
      for (const auto& model : recording.documentModels(kind))
        if (model)
          calls.insert(calls.end(), model->calls.begin(), model->calls.end());
      for (const auto& model : recording.listModels(kind))
        if (model)
          calls.insert(calls.end(), model->calls.begin(), model->calls.end());
      return calls;
    }

    /// The one call that reached the models of `kind` (a failure otherwise).
    Callory::RecordedCall onlyCall(const QString& kind) const
    {
      const auto calls = callsOf(kind);
      EXPECT_EQ(calls.size(), 1u) << kind.toStdString();
      return calls.empty() ? Callory::RecordedCall() : calls.front();
    }

    /// The answer body of a recording model's read.
    static QString operationIn(const HttpReply& reply)
    {
      return reply.json().object().value(QStringLiteral("operation")).toString();
    }

    /// The engine's live connections whose peer is an in-process transport
    /// of the REST core, by peer address.
    QList<QByteArray> restConnections() const
    {
      QList<QByteArray> addresses;
      for (const auto& connection : server->tandel().connections())
        addresses << connection->peerAddress();
      std::sort(addresses.begin(), addresses.end());
      return addresses;
    }

    Callory::RecordingFactories recording;
    Tandel::User owner;
    QByteArray token;
  };
} // namespace

// Document requests reach the list model's operation named by the route,
// with the document id and the query as the map.
TEST_P(RequestRoadTest, DocumentRequestsReachTheListModel)
{
  const HttpReply list = get("/api/v1/clients?limit=5", token);
  ASSERT_EQ(list.status, 200) << list.body.toStdString();
  EXPECT_EQ(operationIn(list), "getDocumentList");
  const HttpReply one = get("/api/v1/clients/display-7?fields=all", token);
  ASSERT_EQ(one.status, 200) << one.body.toStdString();
  EXPECT_EQ(operationIn(one), "getDocument");

  const auto calls = callsOf(QStringLiteral("clientList"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, "getDocumentList");
  EXPECT_EQ(calls[0].arguments.value(QStringLiteral("limit")).toString(), "5");
  EXPECT_EQ(calls[0].authToken, token);
  EXPECT_EQ(calls[1].operation, "getDocument");
  EXPECT_EQ(calls[1].id, "display-7");
  EXPECT_EQ(calls[1].arguments.value(QStringLiteral("fields")).toString(), "all");
  // The two requests of one caller made one list model.
  EXPECT_EQ(recording.constructed(QStringLiteral("clientList")), 1);
}

// A change takes the body first and the query over it; a creation likewise.
TEST_P(RequestRoadTest, QueryKeysReplaceBodyMembers)
{
  const HttpReply renamed = send("PATCH", "/api/v1/canvases/c-1", token, R"({"name":"Body","extra":3})");
  EXPECT_EQ(renamed.status, 200) << renamed.body.toStdString();
  const HttpReply created = send("POST", "/api/v1/canvases?name=Query", token, R"({"name":"Body","kept":true})");
  EXPECT_EQ(created.status, 200) << created.body.toStdString();

  const auto calls = callsOf(QStringLiteral("canvasList"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, "setDocument");
  EXPECT_EQ(calls[0].id, "c-1");
  // The route adds "action=rename" to the query; the body's members stay.
  EXPECT_EQ(calls[0].arguments.value(QStringLiteral("action")).toString(), "rename");
  EXPECT_EQ(calls[0].arguments.value(QStringLiteral("name")).toString(), "Body");
  EXPECT_EQ(calls[0].arguments.value(QStringLiteral("extra")).toInt(), 3);
  EXPECT_EQ(calls[1].operation, "createDocument");
  EXPECT_EQ(calls[1].arguments.value(QStringLiteral("name")).toString(), "Query");
  EXPECT_TRUE(calls[1].arguments.value(QStringLiteral("kept")).toBool());
}

// Element requests on a canvas reach the canvas model with the element
// class of the route's kind and the element id.
TEST_P(RequestRoadTest, ElementRequestsReachTheCanvasModel)
{
  const QByteArray canvas = addCanvas(QStringLiteral("Road"), owner.id);
  ASSERT_FALSE(canvas.isEmpty());
  const QByteArray base = "/api/v1/canvases/" + canvas;

  const HttpReply list = get(base + "/notes?limit=2", token);
  ASSERT_EQ(list.status, 200) << list.body.toStdString();
  EXPECT_EQ(operationIn(list), "getElementList");
  EXPECT_EQ(get(base + "/notes/n-1", token).status, 200);
  EXPECT_EQ(send("POST", base + "/notes?text=query", token, R"({"text":"body","color":"#fff"})").status, 200);
  EXPECT_EQ(send("PATCH", base + "/notes/n-1", token, R"({"text":"changed"})").status, 200);
  EXPECT_EQ(send("DELETE", base + "/notes/n-1", token, QByteArray()).status, 200);
  // The recording model answers a download with JSON without a path,
  // which the front end refuses; what counts here is the model call.
  EXPECT_NE(get(base + "/images/i-1/download", token).status, 0);

  const auto calls = callsOf(QStringLiteral("widgetTree"));
  ASSERT_EQ(calls.size(), 6u);
  const std::vector<std::pair<QString, QString>> expected = {{"getElementList", ""},   {"getElement", "n-1"},
                                                             {"createElement", ""},    {"setElement", "n-1"},
                                                             {"deleteElement", "n-1"}, {"getAsset", "i-1"}};
  for (size_t i = 0; i < expected.size(); ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].operation, expected[i].first);
    EXPECT_EQ(calls[i].id, expected[i].second);
    ASSERT_TRUE(calls[i].elementType.has_value());
    EXPECT_EQ(*calls[i].elementType,
              i == 5 ? std::type_index(typeid(Fabrel::ImageAsset)) : std::type_index(typeid(Fabrel::Note)));
  }
  EXPECT_EQ(calls[0].arguments.value(QStringLiteral("limit")).toString(), "2");
  EXPECT_EQ(calls[2].arguments.value(QStringLiteral("text")).toString(), "query");
  EXPECT_EQ(calls[2].arguments.value(QStringLiteral("color")).toString(), "#fff");
  EXPECT_EQ(calls[3].arguments.value(QStringLiteral("text")).toString(), "changed");
  // All of them over one canvas model of the one connection.
  EXPECT_EQ(recording.constructed(QStringLiteral("widgetTree")), 1);
  EXPECT_EQ(restConnections(), QList<QByteArray>{"127.0.0.1"});
}

// A subscription reaches the subscribe operation and stays open.
TEST_P(RequestRoadTest, SubscribeReachesTheSubscribeOperation)
{
  auto stream = openStream("/api/v1/clients?subscribe=true", token);
  ASSERT_TRUE(waitUntil([&] { return !stream->lines().isEmpty(); })) << stream->errors().toStdString();
  EXPECT_EQ(stream->json(0).object().value(QStringLiteral("operation")).toString(), "subscribeDocumentList");
  EXPECT_FALSE(stream->ended());
  EXPECT_EQ(onlyCall(QStringLiteral("clientList")).operation, "subscribeDocumentList");
}

// Refusals and parse failures: one error answer, no model operation; a bad
// token is reported before a bad body.
TEST_P(RequestRoadTest, FailuresBeforeTheModel)
{
  struct Row
  {
    const char* name;
    QByteArray method;
    QByteArray path;
    QByteArray token;
    QByteArray body;
    int status;
    QString message;
  };
  const std::vector<Row> rows = {
    {"bad token", "GET", "/api/v1/clients", "no-such-token", {}, 403, "Invalid token"},
    {"bad token and body", "PATCH", "/api/v1/canvases/c-1", "no-such-token", "[1,2]", 403, "Invalid token"},
    {"body not an object", "PATCH", "/api/v1/canvases/c-1", token, "[1,2]", 400, "Invalid JSON"},
    // The presets of a canvas that does not exist: opening it fails.
    {"colour presets", "GET", "/api/v1/canvases/c-1/color-presets", token, {}, 404, "No document with id c-1"},
    {"colour presets change", "PATCH", "/api/v1/canvases/c-1/color-presets", token, "{}", 404,
     "No document with id c-1"},
    // A copy without the item's id opens no canvas.
    {"widget clone", "POST", "/api/v1/canvases/c-1/widgets/clone", token, R"({"source_canvas_id":"c-2"})", 400,
     "source_canvas_id and source_widget_id are required"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    HttpCall call;
    call.method = row.method;
    call.path = row.path;
    call.token = row.token;
    call.body = row.body;
    const HttpReply reply = request(call);
    EXPECT_EQ(reply.status, row.status) << reply.body.toStdString();
    EXPECT_EQ(reply.message(), row.message) << reply.body.toStdString();
  }
  EXPECT_TRUE(callsOf(QStringLiteral("clientList")).empty());
  EXPECT_TRUE(callsOf(QStringLiteral("canvasList")).empty());
  EXPECT_TRUE(callsOf(QStringLiteral("widgetTree")).empty());
}

// A model operation that throws is answered with its error status.
TEST_P(RequestRoadTest, AThrowingModelIsAnsweredWithItsError)
{
  ASSERT_EQ(get("/api/v1/clients", token).status, 200);
  const auto models = recording.listModels(QStringLiteral("clientList"));
  ASSERT_EQ(models.size(), 1u);
  models.front()->failure = Callory::RestapiError(QStringLiteral("Client gone"), ERR_CODE_NOT_FOUND);
  const HttpReply reply = get("/api/v1/clients/display-1", token);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.message(), "Client gone");
}

// Concurrent first requests of one caller share one engine connection; the
// same token from two client addresses (X-Forwarded-For from a proxy the
// settings name, here loopback) has two.
TEST_P(RequestRoadTest, OneConnectionPerCallerAndAddress)
{
  destroyCallory();
  port = TestSupport::freePort();
  QJsonObject settings = frontendSettings();
  settings.insert(QStringLiteral("TrustedProxyNetworks"), QJsonArray{QStringLiteral("127.0.0.1/32")});
  makeCallory(settings);
  ASSERT_TRUE(startCallory());
  std::vector<std::unique_ptr<CalloryTest::PendingReply>> pending;
  for (int i = 0; i < 6; ++i)
  {
    HttpCall call;
    call.path = "/api/v1/clients";
    call.token = token;
    call.headers = {{"X-Forwarded-For", i % 2 == 0 ? "10.7.0.1" : "10.7.0.2"}};
    pending.push_back(startRequest(call));
  }
  ASSERT_TRUE(waitUntil(
    [&] { return std::all_of(pending.begin(), pending.end(), [](const auto& reply) { return reply->done(); }); }));
  for (const auto& reply : pending)
    EXPECT_EQ(reply->reply().status, 200) << reply->reply().body.toStdString();
  EXPECT_EQ(restConnections(), (QList<QByteArray>{"10.7.0.1", "10.7.0.2"}));
  EXPECT_EQ(recording.constructed(QStringLiteral("clientList")), 2);
}

// Once the model holding the caller's owner is collected, the caller's next
// request opens a new connection.
TEST_P(RequestRoadTest, ANewConnectionAfterTheModelIsCollected)
{
  ASSERT_EQ(get("/api/v1/clients", token).status, 200);
  ASSERT_EQ(restConnections().size(), 1);
  const uint32_t first = server->tandel().connections().first()->connectionId();
  callory->runGC();
  ASSERT_TRUE(waitUntil([&] { return restConnections().isEmpty(); }));
  ASSERT_EQ(get("/api/v1/clients", token).status, 200);
  ASSERT_EQ(restConnections().size(), 1);
  EXPECT_NE(server->tandel().connections().first()->connectionId(), first);
  EXPECT_EQ(recording.constructed(QStringLiteral("clientList")), 2);
}

// The account kinds open no engine connection.
TEST_P(RequestRoadTest, AccountKindsOpenNoConnection)
{
  const Tandel::User admin = addUser(QStringLiteral("ada@example.com"), true);
  const QByteArray adminToken = apiToken(admin);
  for (const QByteArray& path :
       {QByteArray("/api/v1/users"), QByteArray("/api/v1/groups"), QByteArray("/api/v1/server-config"),
        "/api/v1/users/" + QByteArray::number(admin.id) + "/access-tokens", QByteArray("/api/v1/audit-log")})
  {
    SCOPED_TRACE(path.toStdString());
    const HttpReply reply = get(path, adminToken);
    EXPECT_NE(reply.status, 0) << reply.error.toStdString();
  }
  EXPECT_TRUE(restConnections().isEmpty());
  EXPECT_TRUE(Callory::CalloryTestAccess::d(*callory).connections.clientManager()->connections().isEmpty());
}

// Without a token, the server configuration and the user registration go
// to the guest models without a token check; their parse failures are
// answered at once.
TEST_P(RequestRoadTest, GuestRoadsWithoutToken)
{
  const HttpReply settings = get("/api/v1/server-config");
  ASSERT_EQ(settings.status, 200) << settings.body.toStdString();
  EXPECT_EQ(operationIn(settings), "getElementList");
  const HttpReply changed = send("PATCH", "/api/v1/server-config", QByteArray(), R"({"name":"x"})");
  EXPECT_EQ(changed.status, 200) << changed.body.toStdString();
  const HttpReply badChange = send("PATCH", "/api/v1/server-config", QByteArray(), "[1]");
  EXPECT_EQ(badChange.status, 400);
  EXPECT_EQ(badChange.message(), "Invalid JSON");
  const auto configCalls = callsOf(QStringLiteral("serverConfig"));
  ASSERT_EQ(configCalls.size(), 2u);
  EXPECT_EQ(*configCalls[0].elementType, std::type_index(typeid(Callory::ServerConfigSetting)));
  EXPECT_EQ(configCalls[1].operation, "setElement");
  EXPECT_EQ(configCalls[1].arguments.value(QStringLiteral("action")).toString(), "update_server_settings");
  EXPECT_EQ(configCalls[1].arguments.value(QStringLiteral("name")).toString(), "x");

  const HttpReply registered =
    send("POST", "/api/v1/users/register", QByteArray(), R"({"email":"new@example.com","name":"New"})");
  EXPECT_EQ(registered.status, 200) << registered.body.toStdString();
  const HttpReply badRegistration = send("POST", "/api/v1/users/register", QByteArray(), "not json");
  EXPECT_EQ(badRegistration.status, 400);
  EXPECT_EQ(badRegistration.message(), "Invalid JSON");
  const auto userCalls = callsOf(QStringLiteral("usersList"));
  ASSERT_EQ(userCalls.size(), 1u);
  EXPECT_EQ(userCalls[0].operation, "createDocument");
  EXPECT_EQ(userCalls[0].arguments.value(QStringLiteral("action")).toString(), "register_user");
  EXPECT_EQ(userCalls[0].arguments.value(QStringLiteral("email")).toString(), "new@example.com");
  // No token was checked, so no connection was opened.
  EXPECT_TRUE(restConnections().isEmpty());
}

// Neither the access token nor a "token" parameter of the query (a
// password-reset token) reaches a log line; the request is still logged.
TEST_P(RequestRoadTest, NoTokenInTheLog)
{
  TestSupport::LogCapture log;
  ASSERT_EQ(get("/api/v1/clients?limit=1", token).status, 200);
  EXPECT_EQ(get("/api/v1/clients", "refused-token-31337").status, 403);
  const HttpReply checked = get("/api/v1/users/password/validate-reset-token?token=reset-secret-4242");
  EXPECT_EQ(checked.status, 200) << checked.body.toStdString();
  const auto userCalls = callsOf(QStringLiteral("usersList"));
  ASSERT_EQ(userCalls.size(), 1u);
  // The model still gets the token.
  EXPECT_EQ(userCalls[0].arguments.value(QStringLiteral("token")).toString(), "reset-secret-4242");

  bool logged = false;
  for (const QString& line : log.texts())
  {
    EXPECT_FALSE(line.contains(QString::fromUtf8(token))) << line.toStdString();
    EXPECT_FALSE(line.contains(QStringLiteral("refused-token-31337"))) << line.toStdString();
    EXPECT_FALSE(line.contains(QStringLiteral("reset-secret-4242"))) << line.toStdString();
    logged = logged || (line.contains(QStringLiteral("Callory::createDocument # requestId:")) &&
                        line.contains(QStringLiteral("query: token=&action=validate_reset_token")));
  }
  EXPECT_TRUE(logged) << log.texts().join('\n').toStdString();
}

// The element class of every element type, and the fallback beyond them.
TEST(ElementTypeIndex, FixedTable)
{
  EXPECT_EQ(Callory::elementTypeIndex(GCI_ANY_WIDGET), std::type_index(typeid(Fabrel::AnyWidget)));
  EXPECT_EQ(Callory::elementTypeIndex(GCI_NOTE_WIDGET), std::type_index(typeid(Fabrel::Note)));
  EXPECT_EQ(Callory::elementTypeIndex(GCI_IMAGE_WIDGET), std::type_index(typeid(Fabrel::ImageAsset)));
  EXPECT_EQ(Callory::elementTypeIndex(GCI_PDF_WIDGET), std::type_index(typeid(Fabrel::PDFAsset)));
  EXPECT_EQ(Callory::elementTypeIndex(GCI_VIDEO_WIDGET), std::type_index(typeid(Fabrel::VideoAsset)));
  EXPECT_EQ(Callory::elementTypeIndex(GCI_GROUP_MEMBER), std::type_index(typeid(Callory::GroupMember)));
  EXPECT_EQ(Callory::elementTypeIndex(GCI_SERVER_CONFIG_SETTING),
            std::type_index(typeid(Callory::ServerConfigSetting)));
  EXPECT_EQ(Callory::elementTypeIndex(GCI_API_TOKEN), std::type_index(typeid(Callory::ApiToken)));
  EXPECT_EQ(Callory::elementTypeIndex(GCI_AUDIT_LOG_EVENT), std::type_index(typeid(Callory::AuditLogEvent)));
  EXPECT_EQ(Callory::elementTypeIndex(GCI_UPLOAD), std::type_index(typeid(Callory::Upload)));
  for (const GoElementType outside : {-1, 25, 100, 1 << 30})
    EXPECT_EQ(Callory::elementTypeIndex(outside), std::type_index(typeid(Fabrel::BadWidget))) << outside;
  // Every known value names a class of its own.
  std::set<std::type_index> classes;
  for (GoElementType type = GCI_ANY_WIDGET; type <= GCI_ANNOTATION; ++type)
    classes.insert(Callory::elementTypeIndex(type));
  EXPECT_EQ(classes.size(), 25u);
  EXPECT_FALSE(classes.contains(std::type_index(typeid(Fabrel::BadWidget))));
}

INSTANTIATE_TEST_SUITE_P(Storage, RequestRoadTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
