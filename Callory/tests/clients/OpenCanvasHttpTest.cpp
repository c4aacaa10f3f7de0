// OpenCanvasHttpTest.cpp - opening a canvas on a display client's workspace
// over real HTTP, in both storage modes: the request becomes the command
// "canvas:server:user" in the workspace's `command`, read back from the
// display client's replica; the engine refuses malformed commands and
// writers the workspace's owner rule does not admit; a canvas of this server
// that the acting user's folder tree does not show is refused before
// anything is written.
#include "support/DisplayClientFixture.hpp"

#include <Tandel/sync/actions/ServerActionAttributeChangeHandlers.hpp>

namespace
{
  using CalloryTest::bodyOf;
  using CalloryTest::HttpReply;
  using CalloryTest::WorkspaceValues;

  class OpenCanvasHttpTest : public CalloryTest::DisplayClientFixture
  {
  protected:
    void SetUp() override
    {
      DisplayClientFixture::SetUp();
      if (HasFatalFailure())
        return;
      mine = addCanvas(QStringLiteral("Mine"), viewer.id);
      ASSERT_FALSE(mine.isEmpty());
      theirs = addCanvas(QStringLiteral("Theirs"), display.id);
      ASSERT_FALSE(theirs.isEmpty());
      serverId = server->tandel().serverId().toUtf8();
    }

    /// The display's client "disp-1" (access `access`) with workspace 1,
    /// owned by `owner`; its command is "old:s:u" to begin with.
    std::shared_ptr<Tandel::DocumentConnection> publishWall(const QString& access = QStringLiteral("rw"),
                                                            int owner = 100)
    {
      WorkspaceValues values{"ws-a", 1, QStringLiteral("open"), 0, 1920};
      values.owner = owner;
      wall = &newDisplay();
      auto document = publish(*wall, QStringLiteral("disp-1:1.2:345:%1:Lobby wall").arg(access), {values});
      if (!document)
        return nullptr;
      EXPECT_EQ(commit(*document,
                       [&](Tandel::NodeTransaction& t) {
                         t.setAttributeValue(workspaceOf(*document, "ws-a")->command, QStringLiteral("old:s:u"));
                       }),
                "ok");
      EXPECT_TRUE(pump([&] { return get("/api/v1/clients/disp-1/workspaces/1", token).status == 200; }));
      return document;
    }

    HttpReply openCanvas(const QByteArray& body)
    {
      return sendToDisplays("POST", "/api/v1/clients/disp-1/workspaces/1/open-canvas", body);
    }

    /// The command the display client's replica holds after a flush.
    QString commandOnTheWall(Tandel::DocumentConnection& document)
    {
      EXPECT_EQ(outcome(wall->connection->flush()), "ok");
      return workspaceOf(document, "ws-a")->command.value();
    }

    QByteArray mine;
    QByteArray theirs;
    QByteArray serverId;
    Display* wall = nullptr;
  };

  // Each accepted request stores its command in the engine's text form
  // (canvas id, user e-mail, server id, numbers as their text), which the
  // engine's command parser reads back field by field; a canvas of another
  // server is not looked up here; the same request again is written again.
  TEST_P(OpenCanvasHttpTest, StoresTheCommandInTheWorkspace)
  {
    auto document = publishWall();
    ASSERT_TRUE(document);
    struct Row
    {
      const char* name;
      QByteArray body;
      QString command;
    };
    const Row rows[] = {
      {"canvas id alone", R"({"canvas_id":")" + mine + R"("})", QString::fromUtf8(mine + "::")},
      {"user and this server", R"({"canvas_id":")" + mine + R"(","user_email":"u","server_id":")" + serverId + R"("})",
       QString::fromUtf8(mine + ":u:" + serverId)},
      {"another server's canvas", R"({"canvas_id":"c1","user_email":"u","server_id":"s","extra":true})",
       QStringLiteral("c1:u:s")},
      {"a number as canvas id", R"({"canvas_id":42,"server_id":"s"})", QStringLiteral("42::s")},
      {"the same again", R"({"canvas_id":42,"server_id":"s"})", QStringLiteral("42::s")},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const HttpReply reply = openCanvas(row.body);
      EXPECT_EQ(reply.status, 200) << bodyOf(reply);
      EXPECT_EQ(commandOnTheWall(*document), row.command);
    }
    ASSERT_EQ(openCanvas(R"({"canvas_id":"c1","user_email":"u@example.com","server_id":"s"})").status, 200);
    Tandel::ClientStateChangeHandler::Command read;
    ASSERT_TRUE(Tandel::ClientStateChangeHandler::parseCommand(commandOnTheWall(*document), read));
    EXPECT_EQ(read.canvasId, QByteArray("c1"));
    EXPECT_EQ(read.userEmail, QStringLiteral("u@example.com"));
    EXPECT_EQ(read.serverId, QStringLiteral("s"));
  }

  // Refusals: no canvas id (the model's), a malformed command (the
  // engine's), a canvas of this server that the user's folder tree does not
  // show (another user's, or none at all); none of them changes the command.
  TEST_P(OpenCanvasHttpTest, RefusalsLeaveTheCommandAsItWas)
  {
    auto document = publishWall();
    ASSERT_TRUE(document);
    struct Row
    {
      const char* name;
      QByteArray body;
      int status;
      QString message;
    };
    const Row rows[] = {
      {"no canvas id", R"({"user_email":"u"})", 400, QStringLiteral("canvas_id is mandatory")},
      {"empty canvas id", R"({"canvas_id":""})", 500, QStringLiteral("Invalid command format")},
      {"colon in the user e-mail", R"({"canvas_id":")" + mine + R"(","user_email":"a:b"})", 500,
       QStringLiteral("Invalid command format")},
      {"another user's canvas", R"({"canvas_id":")" + theirs + R"("})", 404,
       QStringLiteral("Canvas %1 was not found").arg(QString::fromUtf8(theirs))},
      {"another user's canvas, this server named",
       R"({"canvas_id":")" + theirs + R"(","server_id":")" + serverId + R"("})", 404,
       QStringLiteral("Canvas %1 was not found").arg(QString::fromUtf8(theirs))},
      {"no such canvas", R"({"canvas_id":"no-such-canvas"})", 404,
       QStringLiteral("Canvas no-such-canvas was not found")},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const HttpReply reply = openCanvas(row.body);
      EXPECT_EQ(reply.status, row.status) << bodyOf(reply);
      EXPECT_EQ(reply.message(), row.message);
      EXPECT_EQ(commandOnTheWall(*document), QStringLiteral("old:s:u"));
    }
  }

  // The workspace's owner rule: a workspace owned by the display user takes
  // no command from the viewer (the engine's "Permission denied"); a
  // read-only client refuses before that.
  TEST_P(OpenCanvasHttpTest, OwnerRuleAndReadOnlyClientRefuse)
  {
    {
      auto document = publishWall(QStringLiteral("rw"), display.id);
      ASSERT_TRUE(document);
      const HttpReply refused = openCanvas(R"({"canvas_id":")" + mine + R"("})");
      EXPECT_EQ(refused.status, 500) << bodyOf(refused);
      EXPECT_EQ(refused.message(), QStringLiteral("Permission denied"));
      EXPECT_EQ(commandOnTheWall(*document), QStringLiteral("old:s:u"));
      ASSERT_EQ(outcome(document->documentInfo()->deleteDocument(QString(), Tandel::DocumentPasswordMain)), "ok");
      ASSERT_TRUE(pump([&] { return get("/api/v1/clients/disp-1/workspaces", token).status == 404; }));
    }
    auto document = publishWall(QStringLiteral("ro"));
    ASSERT_TRUE(document);
    const HttpReply refused = openCanvas(R"({"canvas_id":")" + mine + R"("})");
    EXPECT_EQ(refused.status, 403) << bodyOf(refused);
    EXPECT_EQ(refused.message(), QStringLiteral("Client is read-only"));
    EXPECT_EQ(commandOnTheWall(*document), QStringLiteral("old:s:u"));
  }

  INSTANTIATE_TEST_SUITE_P(Storage, OpenCanvasHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace
