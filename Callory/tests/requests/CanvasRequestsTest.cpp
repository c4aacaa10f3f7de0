// CanvasRequestsTest.cpp - the request operations called as the entry points
// call them, on a real engine server in both storage modes, with recording
// canvas models over the real open canvases and the answers recorded: the
// colour presets (one answer, never a subscriber, the failure of opening a
// non-canvas), the copy of a widget between canvases (required keys, the
// source opened first, both models canvas models, one answer for every
// failure), the query's "source" dropped from every map, and the guest road
// of the users model answering an escaping exception once.
#include "support/ModelTestSupport.hpp"

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <functional>

using namespace CalloryModelTest;
using TandelTest::ServerStorage;

namespace
{
  class CanvasRequestsTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      if (HasFatalFailure())
        return;
      recording.setCanvasModels(true);
      user = addUser();
      token = tokenOf(user);
      canvasId = QString::fromUtf8(addCanvas(user.id, QStringLiteral("None")));
      ASSERT_FALSE(canvasId.isEmpty());
    }

    /// A request of the user from 127.0.0.1 with a new id.
    Callory::Request nextRequest()
    {
      Callory::Request request;
      request.requestId = ++lastRequestId;
      request.remoteAddr = "127.0.0.1";
      request.authToken = token.plainToken.toUtf8();
      return request;
    }

    /// Waits for the first answer to `requestId`, then lets the main thread
    /// run once more, so that a second answer would be there too.
    std::vector<Recorded> settledAnswers(int requestId)
    {
      EXPECT_TRUE(pump([&] { return !answersTo(requestId).empty(); })) << "no answer to " << requestId;
      drainMainThread();
      return answersTo(requestId);
    }

    /// The one answer to `requestId` as "code text" (a status) or its JSON
    /// text; a failure when there is not exactly one.
    std::string onlyAnswer(int requestId)
    {
      const auto answers = settledAnswers(requestId);
      EXPECT_EQ(answers.size(), 1u) << "answers to " << requestId;
      if (answers.empty())
        return "none";
      const Recorded& answer = answers.front();
      return answer.isStatus ? std::to_string(answer.code) + " " + answer.text : answer.text;
    }

    /// The recording canvas model of a canvas id (null when none was made).
    std::shared_ptr<Callory::RecordingCanvasModel> canvasModel(const QString& id) const
    {
      for (const auto& model : recording.canvasModels())
        if (model->docId() == id)
          return model;
      return nullptr;
    }

    /// The calls of every recording canvas model, in the order the models were made.
    std::vector<Callory::RecordedCall> canvasCalls() const
    {
      std::vector<Callory::RecordedCall> calls;
      for (const auto& model : recording.canvasModels())
        calls.insert(calls.end(), model->calls.begin(), model->calls.end());
      return calls;
    }

    /// "code text" or "other text" without its first word.
    static std::string textOf(const std::string& outcome) { return outcome.substr(outcome.find(' ') + 1); }

    static std::string jsonText(const QJsonObject& object)
    {
      return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
    }

    Callory::DocumentLocator canvas() const { return Callory::DocumentLocator{canvasId, GCI_CANVAS}; }

    Tandel::User user;
    Tandel::PlainUserToken token;
    QString canvasId;
    int lastRequestId = 100;
  };
} // namespace

// A read of the colour presets is one answer from the canvas model, also
// with the subscribe flag: nobody keeps the request as a subscriber.
TEST_P(CanvasRequestsTest, ColorPresetsReadIsOneAnswerWithoutSubscriber)
{
  const Callory::Request request = nextRequest();
  Callory::CalloryTestAccess::getDocument(*callory, request, true, canvas(), QStringLiteral("action=color-presets"));
  const std::string answer = onlyAnswer(request.requestId);
  const auto model = canvasModel(canvasId);
  ASSERT_TRUE(model);
  EXPECT_EQ(answer, jsonText(model->presets));
  EXPECT_EQ(model->countCalls(QStringLiteral("colorPresets")), 1);
  EXPECT_EQ(model->calls.size(), 1u);
  EXPECT_TRUE(model->subscribers().empty());
  EXPECT_FALSE(Callory::CalloryTestAccess::subscribers(*callory).contains(request.requestId));
  // The canvas list is not involved.
  EXPECT_EQ(recording.constructed(QStringLiteral("canvasList")), 0);
}

// A change of the presets reaches setColorPresets with the merged map (the
// action still in it), a reset reaches resetColorPresetsToServerDefaults;
// each is answered once with what the model yields, on one canvas model.
TEST_P(CanvasRequestsTest, ColorPresetChangesReachTheCanvasModel)
{
  const Callory::Request change = nextRequest();
  Callory::CalloryTestAccess::setDocument(*callory, change, canvas(),
                                          QStringLiteral(R"({"annotation":"#123456","action":"other"})"),
                                          QStringLiteral("action=color-presets&connector=%23abcdef"));
  const std::string answer = onlyAnswer(change.requestId);
  const auto model = canvasModel(canvasId);
  ASSERT_TRUE(model);
  EXPECT_EQ(answer, jsonText(model->presets));
  model->presets = QJsonObject{{QStringLiteral("annotation"), QStringLiteral("#00ff00")}};
  const Callory::Request reset = nextRequest();
  Callory::CalloryTestAccess::setDocument(*callory, reset, canvas(), QStringLiteral("{}"),
                                          QStringLiteral("action=reset-color-presets"));
  EXPECT_EQ(onlyAnswer(reset.requestId), R"({"annotation":"#00ff00"})");

  ASSERT_EQ(model->calls.size(), 2u);
  EXPECT_EQ(model->calls[0].operation, "setColorPresets");
  EXPECT_EQ(model->calls[0].arguments.value(QStringLiteral("annotation")).toString(), "#123456");
  EXPECT_EQ(model->calls[0].arguments.value(QStringLiteral("connector")).toString(), "%23abcdef");
  EXPECT_EQ(model->calls[0].arguments.value(QStringLiteral("action")).toString(), "color-presets");
  EXPECT_EQ(model->calls[1].operation, "resetColorPresetsToServerDefaults");
  EXPECT_EQ(recording.constructed(QStringLiteral("widgetTree")), 1);
  EXPECT_EQ(recording.constructed(QStringLiteral("canvasList")), 0);
}

// The presets of a document that is no canvas, or of none, fail with what
// opening it as a canvas fails with; no canvas model is reached.
TEST_P(CanvasRequestsTest, ColorPresetsOfANonCanvasFailAsItsSubscription)
{
  const auto owner = ownerFor(token, "127.0.0.1");
  ASSERT_TRUE(owner);
  const QString folderTree = QString::fromUtf8(serverIndexId(*owner));
  ASSERT_FALSE(folderTree.isEmpty());
  // The folder tree opens and is then refused as no canvas (3, the
  // REST core's text); an unknown id is the engine's not-found (3).
  for (const QString& id : {folderTree, QStringLiteral("no-such-canvas")})
  {
    SCOPED_TRACE(id.toStdString());
    const std::string failure = documentFailure(owner, user, id, GCI_CANVAS);
    ASSERT_NE(failure, "ok");
    const std::string expected = "3 " + textOf(failure);
    const Callory::Request read = nextRequest();
    Callory::CalloryTestAccess::getDocument(*callory, read, false, Callory::DocumentLocator{id, GCI_CANVAS},
                                            QStringLiteral("action=color-presets"));
    EXPECT_EQ(onlyAnswer(read.requestId), expected);
    const Callory::Request change = nextRequest();
    Callory::CalloryTestAccess::setDocument(*callory, change, Callory::DocumentLocator{id, GCI_CANVAS},
                                            QStringLiteral(R"({"note_text":"#000"})"),
                                            QStringLiteral("action=color-presets"));
    EXPECT_EQ(onlyAnswer(change.requestId), expected);
  }
  EXPECT_TRUE(canvasCalls().empty());
}

// A refusal of the canvas model is answered once with its code and text.
TEST_P(CanvasRequestsTest, ColorPresetRefusalsAreAnsweredOnce)
{
  const Callory::Request first = nextRequest();
  Callory::CalloryTestAccess::getDocument(*callory, first, false, canvas(), QStringLiteral("action=color-presets"));
  (void)onlyAnswer(first.requestId);
  const auto model = canvasModel(canvasId);
  ASSERT_TRUE(model);
  model->failure = Callory::RestapiError(QStringLiteral("Invalid colour"), ERR_CODE_BAD_REQUEST);
  for (const char* query : {"action=color-presets", "action=reset-color-presets"})
  {
    SCOPED_TRACE(query);
    const Callory::Request change = nextRequest();
    Callory::CalloryTestAccess::setDocument(*callory, change, canvas(), QStringLiteral("{}"),
                                            QString::fromLatin1(query));
    EXPECT_EQ(onlyAnswer(change.requestId), "4 Invalid colour");
  }
  const Callory::Request read = nextRequest();
  Callory::CalloryTestAccess::getDocument(*callory, read, true, canvas(), QStringLiteral("action=color-presets"));
  EXPECT_EQ(onlyAnswer(read.requestId), "4 Invalid colour");
}

// Without both keys a copy is refused with code 4 before any canvas opens.
TEST_P(CanvasRequestsTest, CloneWithoutBothKeysOpensNoCanvas)
{
  struct Row
  {
    const char* name;
    QString body;
  };
  const std::vector<Row> rows = {
    {"empty widget id", QStringLiteral(R"({"source_canvas_id":"%1","source_widget_id":""})").arg(canvasId)},
    {"no widget id", QStringLiteral(R"({"source_canvas_id":"%1"})").arg(canvasId)},
    {"empty canvas id", QStringLiteral(R"({"source_canvas_id":"","source_widget_id":"w-1"})")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const Callory::Request request = nextRequest();
    Callory::CalloryTestAccess::createElement(*callory, request, canvas(), GCI_ANY_WIDGET, row.body, QString());
    EXPECT_EQ(onlyAnswer(request.requestId), "4 source_canvas_id and source_widget_id are required");
  }
  EXPECT_EQ(recording.constructed(QStringLiteral("widgetTree")), 0);
}

// A source canvas the user may not open is refused with that refusal, and
// the destination is never opened.
TEST_P(CanvasRequestsTest, ForbiddenSourceNeverOpensTheDestination)
{
  const Tandel::User other = addUser();
  const QString foreign = QString::fromUtf8(addCanvas(other.id, QStringLiteral("None")));
  ASSERT_FALSE(foreign.isEmpty());
  const Callory::Request request = nextRequest();
  Callory::CalloryTestAccess::createElement(
    *callory, request, canvas(), GCI_ANY_WIDGET,
    QStringLiteral(R"({"source_canvas_id":"%1","source_widget_id":"w-1"})").arg(foreign), QString());
  const std::string answer = onlyAnswer(request.requestId);
  EXPECT_EQ(recording.constructed(QStringLiteral("widgetTree")), 0);
  const auto owner = ownerFor(token, "127.0.0.1");
  // The engine's permission refusal, answered as forbidden.
  EXPECT_EQ(answer, "6 " + textOf(documentFailure(owner, user, foreign, GCI_CANVAS)));
}

// A destination that is the folder tree opens as its own model, which is no
// canvas model: code 1 after both subscriptions, and no copy.
TEST_P(CanvasRequestsTest, FolderDestinationFailsToAccessCanvasDocuments)
{
  const Callory::Request request = nextRequest();
  Callory::CalloryTestAccess::createElement(
    *callory, request, Callory::DocumentLocator{QString(), GCI_SERVER_INDEX}, GCI_ANY_WIDGET,
    QStringLiteral(R"({"source_canvas_id":"%1","source_widget_id":"w-1"})").arg(canvasId), QString());
  EXPECT_EQ(onlyAnswer(request.requestId), "1 Failed to access canvas documents");
  EXPECT_EQ(recording.constructed(QStringLiteral("widgetTree")), 1);
  EXPECT_EQ(recording.constructed(QStringLiteral("serverIndex")), 1);
  EXPECT_TRUE(canvasCalls().empty());
}

// A destination that does not open is answered once with its failure.
TEST_P(CanvasRequestsTest, UnknownDestinationIsAnsweredOnce)
{
  const Callory::Request request = nextRequest();
  Callory::CalloryTestAccess::createElement(
    *callory, request, Callory::DocumentLocator{QStringLiteral("no-such-canvas"), GCI_CANVAS}, GCI_ANY_WIDGET,
    QStringLiteral(R"({"source_canvas_id":"%1","source_widget_id":"w-1"})").arg(canvasId), QString());
  const std::string answer = onlyAnswer(request.requestId);
  const auto owner = ownerFor(token, "127.0.0.1");
  EXPECT_EQ(answer, "3 " + textOf(documentFailure(owner, user, QStringLiteral("no-such-canvas"), GCI_CANVAS)));
  EXPECT_TRUE(canvasCalls().empty());
}

// "source_canvas_id" in the query alone takes the copy branch: the
// destination's model gets the item id, the whole merged map and the
// source's model, and answers.
TEST_P(CanvasRequestsTest, SourceCanvasInTheQueryClones)
{
  const QString target = QString::fromUtf8(addCanvas(user.id, QStringLiteral("None")));
  ASSERT_FALSE(target.isEmpty());
  const Callory::Request request = nextRequest();
  Callory::CalloryTestAccess::createElement(*callory, request, Callory::DocumentLocator{target, GCI_CANVAS},
                                            GCI_ANY_WIDGET,
                                            QStringLiteral(R"({"source_widget_id":"w-7","location":{"x":10,"y":20}})"),
                                            QStringLiteral("source_canvas_id=%1").arg(canvasId));
  EXPECT_EQ(onlyAnswer(request.requestId), R"({"id":"w-7","kind":"widgetTree","operation":"cloneWidgetFromSource"})");
  const auto source = canvasModel(canvasId);
  const auto destination = canvasModel(target);
  ASSERT_TRUE(source && destination);
  EXPECT_TRUE(source->calls.empty());
  ASSERT_EQ(destination->calls.size(), 1u);
  const Callory::RecordedCall& call = destination->calls.front();
  EXPECT_EQ(call.operation, "cloneWidgetFromSource");
  EXPECT_EQ(call.id, "w-7");
  EXPECT_EQ(call.requestId, request.requestId);
  EXPECT_EQ(call.arguments.value(QStringLiteral("source_canvas_id")).toString(), canvasId);
  EXPECT_EQ(call.arguments.value(QStringLiteral("location")).toMap().value(QStringLiteral("y")).toInt(), 20);
  ASSERT_EQ(destination->cloneSources.size(), 1u);
  EXPECT_EQ(destination->cloneSources.front(), source.get());
  // The source was opened first.
  EXPECT_EQ(recording.canvasModels().front(), source);
}

// The same canvas as source and destination: one model, handed over as
// both.
TEST_P(CanvasRequestsTest, SameCanvasIsSourceAndDestination)
{
  const Callory::Request request = nextRequest();
  Callory::CalloryTestAccess::createElement(
    *callory, request, canvas(), GCI_ANY_WIDGET,
    QStringLiteral(R"({"source_canvas_id":"%1","source_widget_id":"w-2"})").arg(canvasId), QString());
  EXPECT_EQ(onlyAnswer(request.requestId), R"({"id":"w-2","kind":"widgetTree","operation":"cloneWidgetFromSource"})");
  EXPECT_EQ(recording.constructed(QStringLiteral("widgetTree")), 1);
  const auto model = canvasModel(canvasId);
  ASSERT_TRUE(model);
  ASSERT_EQ(model->cloneSources.size(), 1u);
  EXPECT_EQ(model->cloneSources.front(), model.get());
}

// A copy the destination model refuses by throwing is answered once.
TEST_P(CanvasRequestsTest, ThrowingDestinationIsAnsweredOnce)
{
  const Callory::Request first = nextRequest();
  Callory::CalloryTestAccess::getDocument(*callory, first, false, canvas(), QStringLiteral("action=color-presets"));
  (void)onlyAnswer(first.requestId);
  const auto model = canvasModel(canvasId);
  ASSERT_TRUE(model);
  model->failure = Callory::RestapiError(QStringLiteral("View-only users cannot create elements"), ERR_CODE_FORBIDDEN);
  const Callory::Request request = nextRequest();
  Callory::CalloryTestAccess::createElement(
    *callory, request, canvas(), GCI_ANY_WIDGET,
    QStringLiteral(R"({"source_canvas_id":"%1","source_widget_id":"w-3"})").arg(canvasId), QString());
  EXPECT_EQ(onlyAnswer(request.requestId), "6 View-only users cannot create elements");
}

// A query "source" (also percent-encoded) is dropped from every map built
// from a query; a body "source" stays; every other query key replaces the
// body's, and the action stays in the map.
TEST_P(CanvasRequestsTest, QuerySourceIsDroppedFromEveryMap)
{
  const QString body = QStringLiteral(R"({"source":"/tmp/zorv-restapi-frontend-own/upload","name":"body"})");
  const QString query = QStringLiteral("source=/tmp/zorv-restapi-frontend-planted/upload&name=query&action=upload");
  const QString encoded = QStringLiteral("%73ource=/home/planted/upload&%73%6F%75%72%63%65=/x&name=query");

  // One at a time, so the calls are recorded in this order.
  const auto served = [&](const std::function<void(Callory::Request)>& send) {
    const size_t before = canvasCalls().size();
    send(nextRequest());
    EXPECT_TRUE(pump([&] { return canvasCalls().size() > before; }));
  };
  const Callory::ElementLocator image{canvas(), QStringLiteral("i-1"), GCI_IMAGE_WIDGET};
  served([&](Callory::Request r) {
    Callory::CalloryTestAccess::createElement(*callory, r, canvas(), GCI_IMAGE_WIDGET, body, query);
  });
  served([&](Callory::Request r) {
    Callory::CalloryTestAccess::createElement(*callory, r, canvas(), GCI_IMAGE_WIDGET, QString(), query);
  });
  served([&](Callory::Request r) { Callory::CalloryTestAccess::setElement(*callory, r, image, body, encoded); });
  served([&](Callory::Request r) { Callory::CalloryTestAccess::getElement(*callory, r, false, image, query); });
  served([&](Callory::Request r) { Callory::CalloryTestAccess::deleteElement(*callory, r, image, encoded); });
  ASSERT_EQ(canvasCalls().size(), 5u);
  const auto calls = canvasCalls();
  struct Expected
  {
    const char* operation;
    QVariant source;
    const char* name;
    QVariant action;
  };
  const QString own = QStringLiteral("/tmp/zorv-restapi-frontend-own/upload");
  const std::vector<Expected> expected = {
    {"createElement", own, "query", QStringLiteral("upload")},
    {"createElement", QVariant(), "query", QStringLiteral("upload")},
    {"setElement", own, "query", QVariant()},
    {"getElement", QVariant(), "query", QStringLiteral("upload")},
    {"deleteElement", QVariant(), "query", QVariant()},
  };
  for (size_t i = 0; i < expected.size(); ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].operation, expected[i].operation);
    EXPECT_EQ(calls[i].arguments.value(QStringLiteral("source")), expected[i].source);
    EXPECT_EQ(calls[i].arguments.value(QStringLiteral("name")).toString(), expected[i].name);
    EXPECT_EQ(calls[i].arguments.value(QStringLiteral("action")), expected[i].action);
    EXPECT_FALSE(calls[i].arguments.contains(QStringLiteral("%73ource")));
  }

  // The document requests likewise.
  const auto lists = [&] { return recording.listModels(QStringLiteral("clientList")); };
  const auto listServed = [&](const std::function<void(Callory::Request)>& send) {
    const size_t before = lists().empty() ? 0 : lists().front()->calls.size();
    send(nextRequest());
    EXPECT_TRUE(pump([&] { return !lists().empty() && lists().front()->calls.size() > before; }));
  };
  listServed(
    [&](Callory::Request r) { Callory::CalloryTestAccess::createDocument(*callory, r, GCI_CLIENT, body, query); });
  listServed([&](Callory::Request r) {
    Callory::CalloryTestAccess::setDocument(*callory, r, Callory::DocumentLocator{QStringLiteral("d-1"), GCI_CLIENT},
                                            QString(), query);
  });
  listServed(
    [&](Callory::Request r) { Callory::CalloryTestAccess::getDocumentList(*callory, r, false, GCI_CLIENT, encoded); });
  ASSERT_EQ(lists().size(), 1u);
  ASSERT_EQ(lists().front()->calls.size(), 3u);
  const auto listCalls = lists().front()->calls;
  EXPECT_EQ(listCalls[0].operation, "createDocument");
  EXPECT_EQ(listCalls[0].arguments.value(QStringLiteral("source")).toString(), own);
  EXPECT_EQ(listCalls[0].arguments.value(QStringLiteral("name")).toString(), "query");
  EXPECT_EQ(listCalls[1].operation, "setDocument");
  EXPECT_FALSE(listCalls[1].arguments.contains(QStringLiteral("source")));
  EXPECT_EQ(listCalls[1].arguments.value(QStringLiteral("action")).toString(), "upload");
  EXPECT_EQ(listCalls[2].operation, "getDocumentList");
  EXPECT_TRUE(listCalls[2].arguments.keys() == QStringList{QStringLiteral("name")});
}

// On the token-free road of user creation, an exception escaping the guest
// users model is answered once, with code 1 and its text; so is one of its
// lookup.
TEST_P(CanvasRequestsTest, GuestUsersModelFailureIsAnsweredOnceWithCode1)
{
  auto guest = Callory::CalloryTestAccess::subscribeGuestUsersModel(*callory);
  ASSERT_TRUE(settle(guest));
  ASSERT_TRUE(guest.hasValue());
  Callory::RecordingListModel* model = Callory::RecordingFactories::recording(std::move(guest).value());
  ASSERT_TRUE(model);
  model->failure = Callory::RestapiError(QStringLiteral("Registration is closed"), ERR_CODE_NOT_FOUND);
  Callory::Request request = nextRequest();
  request.authToken.clear();
  Callory::CalloryTestAccess::createDocument(*callory, request, GCI_USER,
                                             QStringLiteral(R"({"email":"new@example.com"})"),
                                             QStringLiteral("action=register_user"));
  EXPECT_EQ(onlyAnswer(request.requestId), "1 Registration is closed");
  ASSERT_EQ(model->calls.size(), 1u);
  EXPECT_EQ(model->calls[0].arguments.value(QStringLiteral("action")).toString(), "register_user");
}

// With the server's real canvas model, the presets are answered once with
// the canvas's presets (a change naming no list leaves them as they are, a
// reset gives connectors the annotation colours), and a copy of an item the
// source canvas lacks once with code 3.
TEST_P(CanvasRequestsTest, RealCanvasModelAnswersOnce)
{
  remakeWithRealModels();
  const Callory::Request read = nextRequest();
  Callory::CalloryTestAccess::getDocument(*callory, read, true, canvas(), QStringLiteral("action=color-presets"));
  const std::string presets = onlyAnswer(read.requestId);
  const QJsonObject presetsJson = QJsonDocument::fromJson(QByteArray::fromStdString(presets)).object();
  EXPECT_EQ(presetsJson.keys(), (QStringList{"annotation", "connector", "note_background", "note_text"})) << presets;
  const Callory::Request change = nextRequest();
  Callory::CalloryTestAccess::setDocument(*callory, change, canvas(), QStringLiteral("{}"),
                                          QStringLiteral("action=color-presets"));
  EXPECT_EQ(onlyAnswer(change.requestId), presets);
  const Callory::Request reset = nextRequest();
  Callory::CalloryTestAccess::setDocument(*callory, reset, canvas(), QStringLiteral("{}"),
                                          QStringLiteral("action=reset-color-presets"));
  const QJsonObject resetJson =
    QJsonDocument::fromJson(QByteArray::fromStdString(onlyAnswer(reset.requestId))).object();
  EXPECT_FALSE(resetJson.value(QStringLiteral("annotation")).toArray().isEmpty());
  EXPECT_EQ(resetJson.value(QStringLiteral("connector")), resetJson.value(QStringLiteral("annotation")));
  EXPECT_EQ(resetJson.value(QStringLiteral("note_text")), presetsJson.value(QStringLiteral("note_text")));
  const Callory::Request clone = nextRequest();
  Callory::CalloryTestAccess::createElement(
    *callory, clone, canvas(), GCI_ANY_WIDGET,
    QStringLiteral(R"({"source_canvas_id":"%1","source_widget_id":"w-1"})").arg(canvasId), QString());
  EXPECT_EQ(onlyAnswer(clone.requestId), "3 Widget w-1 not found in source canvas");
}

// The trace lines of the road show "token" and "password" query values
// blanked and control characters escaped, in queries and ids alike; no
// line of the road breaks in two.
TEST_P(CanvasRequestsTest, TraceLinesBlankSecretsAndEscapeControlCharacters)
{
  TestSupport::LogCapture log;
  const Callory::Request read = nextRequest();
  Callory::CalloryTestAccess::getElement(
    *callory, read, false, Callory::ElementLocator{canvas(), QStringLiteral("n\n1"), GCI_NOTE_WIDGET},
    QStringLiteral("token=TK-SECRET-1&x=1&note=a\nb&Password=PW-SECRET-2&%74oken=TK-SECRET-3"));
  (void)onlyAnswer(read.requestId);
  const Callory::Request clone = nextRequest();
  Callory::CalloryTestAccess::createElement(
    *callory, clone, canvas(), GCI_ANY_WIDGET,
    QStringLiteral(R"({"source_canvas_id":"%1","source_widget_id":"w\r\n2"})").arg(canvasId),
    QStringLiteral("password=PW-SECRET-4"));
  (void)onlyAnswer(clone.requestId);
  const Callory::Request change = nextRequest();
  Callory::CalloryTestAccess::setDocument(*callory, change,
                                          Callory::DocumentLocator{QString::fromLatin1("d\x1b"
                                                                                       "1"),
                                                                   GCI_CLIENT},
                                          QString(), QStringLiteral("token=TK-SECRET-5\n"));
  (void)onlyAnswer(change.requestId);

  const QStringList lines = log.texts(Torvik::Trace::DEBUG);
  const QString all = log.texts().join(QLatin1Char('\n'));
  for (const char* secret : {"TK-SECRET-1", "PW-SECRET-2", "TK-SECRET-3", "PW-SECRET-4", "TK-SECRET-5"})
    EXPECT_FALSE(all.contains(QLatin1String(secret))) << secret;
  const auto logged = [&](const QString& line) {
    return lines.contains(line) ? testing::AssertionSuccess()
                                : testing::AssertionFailure() << line.toStdString() << "\nnot in:\n"
                                                              << lines.join(QLatin1Char('\n')).toStdString();
  };
  EXPECT_TRUE(
    logged(QStringLiteral("Callory::getElement # requestId: %1 subscribe: 0 document: 0, %2 element: 3, n\\x0a1 query: "
                          "token=&x=1&note=a\\x0ab&Password=&%74oken=")
             .arg(read.requestId)
             .arg(canvasId)));
  EXPECT_TRUE(logged(QStringLiteral("Callory::createElement # requestId: %1 document: 0, %2 type: 0, query: password=")
                       .arg(clone.requestId)
                       .arg(canvasId)));
  EXPECT_TRUE(
    logged(QStringLiteral("Callory::cloneWidget # requestId: %1 source canvas: %2, widget: w\\x0d\\x0a2 -> dest "
                          "canvas: %2")
             .arg(clone.requestId)
             .arg(canvasId)));
  EXPECT_TRUE(logged(
    QStringLiteral("Callory::setDocument # requestId: %1, document: 2, d\\x1b1, query: token=").arg(change.requestId)));
  for (const QString& line : lines)
  {
    const bool broken = line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r'));
    EXPECT_FALSE(line.startsWith(QLatin1String("Callory::")) && broken) << line.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, CanvasRequestsTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParam);
