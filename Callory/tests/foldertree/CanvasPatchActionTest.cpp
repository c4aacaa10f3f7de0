// CanvasPatchActionTest.cpp - the patch actions of a canvas called as the
// entry points call them, on a real engine server in both storage modes with
// the server's real models and the answers recorded: requests whose action
// the front end never sends (none, or one in another letter case) are
// refused once before the canvas is looked at, and the answer to a canvas
// that is none names the requested id.
#include "support/ModelTestSupport.hpp"

#include <TestSupport/LogCapture.hpp>

using namespace CalloryModelTest;
using TandelTest::ServerStorage;

namespace
{
  class CanvasPatchActionTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
      user = addUser();
      token = tokenOf(user);
      canvasId = QString::fromUtf8(addCanvas(user.id, QStringLiteral("Alpha")));
      ASSERT_FALSE(canvasId.isEmpty());
    }

    Callory::Request nextRequest()
    {
      Callory::Request request;
      request.requestId = ++lastRequestId;
      request.remoteAddr = "127.0.0.1";
      request.authToken = token.plainToken.toUtf8();
      return request;
    }

    /// The answers to a change request once the first is there and the main
    /// thread ran once more, each as "code text" or its JSON text.
    std::vector<std::string> answersOf(const Callory::Request& request, const QString& id, const QString& body,
                                       const QString& query)
    {
      Callory::CalloryTestAccess::setDocument(*callory, request, Callory::DocumentLocator{id, GCI_CANVAS}, body, query);
      EXPECT_TRUE(pump([&] { return !answersTo(request.requestId).empty(); })) << "no answer";
      drainMainThread();
      std::vector<std::string> texts;
      for (const Recorded& answer : answersTo(request.requestId))
        texts.push_back(answer.isStatus ? std::to_string(answer.code) + " " + answer.text : answer.text);
      return texts;
    }

    Tandel::User user;
    Tandel::PlainUserToken token;
    QString canvasId;
    int lastRequestId = 300;
  };

  TEST_P(CanvasPatchActionTest, UnknownActionIsRefusedOnce)
  {
    const std::vector<std::string> refused{"4 Patching folder through unknown endpoint"};
    TestSupport::LogCapture log;
    EXPECT_EQ(answersOf(nextRequest(), canvasId, QStringLiteral(R"({"name":"Beta"})"), QString()), refused);
    EXPECT_FALSE(log.contains(QStringLiteral("Unknown action")));
    EXPECT_EQ(answersOf(nextRequest(), canvasId, QStringLiteral(R"({"name":"Beta"})"), QStringLiteral("action=Rename")),
              refused);
    EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, QStringLiteral("Unknown action: Rename, use the default one")))
      << log.texts().join('\n').toStdString();
    // Also for a canvas that does not exist: the action is read first.
    EXPECT_EQ(answersOf(nextRequest(), QStringLiteral("no-such-canvas"), QStringLiteral("{}"), QString()), refused);
  }

  TEST_P(CanvasPatchActionTest, DocumentThatIsNoCanvasIsNotFound)
  {
    const auto owner = ownerFor(token, "127.0.0.1");
    ASSERT_TRUE(owner);
    const QString folderTree = QString::fromUtf8(serverIndexId(*owner));
    ASSERT_FALSE(folderTree.isEmpty());
    for (const QString& id : {folderTree, QStringLiteral("no-such-canvas")})
      EXPECT_EQ(answersOf(nextRequest(), id, QStringLiteral(R"({"name":"Beta"})"), QStringLiteral("action=rename")),
                std::vector<std::string>{"3 Canvas " + id.toStdString() + " was not found"});
    // The real canvas is renamed, answered once with its JSON.
    const std::vector<std::string> renamed =
      answersOf(nextRequest(), canvasId, QStringLiteral(R"({"name":"Beta"})"), QStringLiteral("action=rename"));
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_NE(renamed.front().find(R"("name":"Beta")"), std::string::npos) << renamed.front();
    EXPECT_NE(renamed.front().find(canvasId.toStdString()), std::string::npos) << renamed.front();
  }

  INSTANTIATE_TEST_SUITE_P(Storage, CanvasPatchActionTest,
                           testing::Values(ServerStorage::Files, ServerStorage::Postgres), storageParam);
} // namespace
