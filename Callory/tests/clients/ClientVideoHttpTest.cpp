// ClientVideoHttpTest.cpp - the video inputs and outputs of a display client
// over real HTTP, in both storage modes: the display client publishes them
// in its client-state document; the REST user lists them, reads one, is
// refused subscriptions, and patches an output. A patch of an output goes
// to the display client for its verdict (it created the document): the
// test's display client accepts a source only when its open canvas holds
// that item, and refuses one item to everybody.
#include "support/DisplayClientFixture.hpp"

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/client/replica/ClientActions.hpp>

#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/TypeRegistry.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <Async/ScopeGuard.hpp>

#include <QtCore/QSet>

namespace
{
  using CalloryTest::bodyOf;
  using CalloryTest::HttpReply;
  using CalloryTest::statusCount;
  using CalloryTest::str;
  using CalloryTest::WorkspaceValues;

  /// The display client's verdict on a forwarded change of an output's
  /// "source": an empty source or an item of its open canvas is taken,
  /// "item:secret" is refused to the acting user, anything else is not on
  /// the canvas.
  class VideoSourceVerdict : public Tandel::ClientAttributeActionsValidator
  {
  public:
    explicit VideoSourceVerdict(Wendrel::TypeRegistry& registry) : m_registry(registry) {}

    void validateAttributeSimpleIntroduce(Attrix::Node* node, const QByteArray& name, const QByteArray& value) override
    {
      validateAttributeSimpleChange(node, name, value);
    }

    void validateAttributeSimpleChange(Attrix::Node* node, const QByteArray& name, const QByteArray& value) override
    {
      if (!dynamic_cast<Fabrel::VideoOutputSink2*>(node) || name != "source")
        return;
      Attrix::AttributeT<QString> decoded;
      const Wendrel::Deserializer reader = m_registry.createDeserializer(Wendrel::WireTypeId::Text, &decoded);
      if (!reader)
        throw std::invalid_argument("Text type is not registered");
      Wendrel::BundleReaderCore in(value);
      reader(in);
      const QString source = decoded.value();
      seen.push_back(source);
      if (source.isEmpty() || canvasItems.contains(source))
        return;
      if (source == QLatin1String("item:secret"))
        throw Tandel::PermissionDeniedError("The user may not show this item");
      throw Tandel::NotFoundError("No such item on the open canvas");
    }

    QSet<QString> canvasItems{QStringLiteral("item:w1"), QStringLiteral("item:w2")};
    std::vector<QString> seen;

  private:
    Wendrel::TypeRegistry& m_registry;
  };

  class ClientVideoHttpTest : public CalloryTest::DisplayClientFixture
  {
  protected:
    /// The display's client-state document "disp-1" named for the viewer
    /// (so that the viewer's changes go to it), with three inputs and two
    /// outputs; `workspaceState` is that of its one workspace.
    std::shared_ptr<Tandel::DocumentConnection> publishWithVideo(Display& on, const QString& workspaceState,
                                                                 const QString& access = QStringLiteral("rw"),
                                                                 int userId = -1)
    {
      const QString name =
        QStringLiteral("disp-1:1.2:345:%1:Lobby wall:%2").arg(access).arg(userId < 0 ? viewer.id : userId);
      auto document = publish(on, name, {WorkspaceValues{"ws-a", 1, workspaceState, 0, 1920}});
      if (!document)
        return nullptr;
      addVideoInput(*document, "in-sdi", QStringLiteral("Desk"), QStringLiteral("sdi-2"), 1280, 720);
      addVideoInput(*document, "in-hdmi", QStringLiteral("Camera"), QStringLiteral("hdmi-1"), 1920, 1080);
      addVideoInput(*document, "in-ndi", QStringLiteral("Stage"), QStringLiteral("ndi-3"), 3840, 2160);
      addVideoOutput(*document, "out-b", QStringLiteral("Right"), 2, QStringLiteral("item:w1"), true);
      addVideoOutput(*document, "out-a", QStringLiteral("Left"), 0);
      EXPECT_EQ(outcome(on.connection->flush()), "ok");
      return document;
    }

    Fabrel::VideoOutputSink2* outputOf(Tandel::DocumentConnection& document, const QByteArray& name)
    {
      auto* map = dynamic_cast<Fabrel::VideoOutputMap*>(document.documentRoot().attribute("video-outputs"));
      return map ? dynamic_cast<Fabrel::VideoOutputSink2*>(map->attribute(name)) : nullptr;
    }

    /// Waits until the client's model shows the outputs.
    bool outputsArrived()
    {
      return pump([&] {
        const HttpReply reply = get("/api/v1/clients/disp-1/video-outputs", token);
        return reply.status == 200 && reply.json().array().size() == 2;
      });
    }
  };

  constexpr const char* VideoInputsJson =
    R"([{"name":"Camera","resolution":{"height":1080,"width":1920},"source":"hdmi-1"},)"
    R"({"name":"Stage","resolution":{"height":2160,"width":3840},"source":"ndi-3"},)"
    R"({"name":"Desk","resolution":{"height":720,"width":1280},"source":"sdi-2"}])";
  constexpr const char* LeftOutputJson = R"({"index":0,"label":"Left","source":"","suspended":false})";
  constexpr const char* RightOutputJson = R"({"index":2,"label":"Right","source":"item:w1","suspended":true})";

  // The inputs are listed by "source", the outputs by "index"; an input is
  // read by its position in that list and an output by its index, with the
  // refusals of ids that are not numbers or name nothing.
  TEST_P(ClientVideoHttpTest, InputsAndOutputsAreListedAndReadOneByOne)
  {
    ASSERT_TRUE(publishWithVideo(newDisplay(), QStringLiteral("idle")));
    ASSERT_TRUE(outputsArrived());
    EXPECT_EQ(bodyOf(get("/api/v1/clients/disp-1/video-inputs", token)), VideoInputsJson);
    EXPECT_EQ(bodyOf(get("/api/v1/clients/disp-1/video-outputs", token)),
              str(QByteArray("[") + LeftOutputJson + "," + RightOutputJson + "]"));

    struct Row
    {
      const char* name;
      QByteArray path;
      int status;
      std::string body;
      QString message;
    };
    const Row rows[] = {
      {"first input",
       "/api/v1/clients/disp-1/video-inputs/0",
       200,
       R"({"name":"Camera","resolution":{"height":1080,"width":1920},"source":"hdmi-1"})",
       {}},
      {"last input",
       "/api/v1/clients/disp-1/video-inputs/2",
       200,
       R"({"name":"Desk","resolution":{"height":720,"width":1280},"source":"sdi-2"})",
       {}},
      {"input past the end", "/api/v1/clients/disp-1/video-inputs/3", 404, {}, QStringLiteral("VideoInput not found")},
      {"input id a word",
       "/api/v1/clients/disp-1/video-inputs/one",
       400,
       {},
       QStringLiteral("Input id is not integer")},
      {"input id negative",
       "/api/v1/clients/disp-1/video-inputs/-1",
       400,
       {},
       QStringLiteral("Input id is not integer")},
      {"output by its index", "/api/v1/clients/disp-1/video-outputs/2", 200, RightOutputJson, {}},
      {"output index 0", "/api/v1/clients/disp-1/video-outputs/0", 200, LeftOutputJson, {}},
      {"no output of that index",
       "/api/v1/clients/disp-1/video-outputs/1",
       404,
       {},
       QStringLiteral("VideoOutput not found")},
      {"output id a word",
       "/api/v1/clients/disp-1/video-outputs/two",
       400,
       {},
       QStringLiteral("Output id is not integer")},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const HttpReply reply = get(row.path, token);
      EXPECT_EQ(reply.status, row.status) << bodyOf(reply);
      if (row.status == 200)
        EXPECT_EQ(bodyOf(reply), row.body);
      else
        EXPECT_EQ(reply.message(), row.message);
    }
  }

  // A client whose document holds no inputs or outputs lists none and
  // finds none.
  TEST_P(ClientVideoHttpTest, ClientWithoutVideoListsNothing)
  {
    ASSERT_TRUE(
      publish(QStringLiteral("disp-1:1.2:345:rw:Lobby wall"), {{"ws-a", 1, QStringLiteral("idle"), 0, 1920}}));
    ASSERT_TRUE(pump([&] { return get("/api/v1/clients/disp-1/workspaces/1", token).status == 200; }));
    EXPECT_EQ(bodyOf(get("/api/v1/clients/disp-1/video-inputs", token)), "[]");
    EXPECT_EQ(bodyOf(get("/api/v1/clients/disp-1/video-outputs", token)), "[]");
    const HttpReply output = get("/api/v1/clients/disp-1/video-outputs/0", token);
    EXPECT_EQ(output.status, 404);
    EXPECT_EQ(output.message(), QStringLiteral("VideoOutput not found"));
  }

  // Subscriptions to inputs and outputs, lists or one, are not offered:
  // each is answered 2 "Not implemented" and ends.
  TEST_P(ClientVideoHttpTest, SubscriptionsAreNotImplemented)
  {
    ASSERT_TRUE(publishWithVideo(newDisplay(), QStringLiteral("idle")));
    ASSERT_TRUE(outputsArrived());
    const QByteArray paths[] = {
      "/api/v1/clients/disp-1/video-inputs?subscribe=true",
      "/api/v1/clients/disp-1/video-outputs?subscribe=true",
      "/api/v1/clients/disp-1/video-inputs/0?subscribe=true",
      "/api/v1/clients/disp-1/video-outputs/2?subscribe=true",
    };
    long expected = 0;
    for (const QByteArray& path : paths)
    {
      SCOPED_TRACE(path.constData());
      auto stream = openStream(path, token);
      ASSERT_TRUE(pump([&] { return stream->ended(); })) << stream->lines().join('\n').constData();
      EXPECT_EQ(statusCount("2 Not implemented"), ++expected);
      EXPECT_TRUE(stream->lines().isEmpty() ||
                  stream->json(0).object().value(QStringLiteral("msg")).toString() == QStringLiteral("Not implemented"))
        << stream->lines().join('\n').constData();
    }
  }

  // Patches that need no open canvas: clearing the source, the suspended
  // flag alone, and a body with neither key; each answers the output and
  // the display client's replica holds the values. A source while no
  // canvas is open is refused before anything is written.
  TEST_P(ClientVideoHttpTest, PatchWithoutAnOpenCanvas)
  {
    Display& wall = newDisplay();
    auto document = publishWithVideo(wall, QStringLiteral("idle"));
    ASSERT_TRUE(document);
    ASSERT_TRUE(outputsArrived());
    Fabrel::VideoOutputSink2* right = outputOf(*document, "out-b");
    ASSERT_TRUE(right);
    const char* path = "/api/v1/clients/disp-1/video-outputs/2";

    const HttpReply refused = sendToDisplays("PATCH", path, R"({"source":"item:w1","suspended":false})");
    EXPECT_EQ(refused.status, 400) << bodyOf(refused);
    EXPECT_EQ(refused.message(),
              QStringLiteral("Cannot assign source 'item:w1' to video output: no canvas is currently open"));

    const HttpReply suspended = sendToDisplays("PATCH", path, R"({"suspended":false})");
    ASSERT_EQ(suspended.status, 200) << bodyOf(suspended);
    EXPECT_TRUE(pump([&] { return !right->suspended.value(); }));
    EXPECT_EQ(right->source.value(), QStringLiteral("item:w1"));

    const HttpReply cleared = sendToDisplays("PATCH", path, R"({"source":"","other":1})");
    ASSERT_EQ(cleared.status, 200) << bodyOf(cleared);
    EXPECT_TRUE(pump([&] { return right->source.value().isEmpty(); }));
    EXPECT_FALSE(right->suspended.value());

    const HttpReply nothing = sendToDisplays("PATCH", path, R"({})");
    ASSERT_EQ(nothing.status, 200) << bodyOf(nothing);
    EXPECT_EQ(nothing.json().object().value(QStringLiteral("label")).toString(), QStringLiteral("Right"));
    // The display client's document after a flush: the two changes and no more.
    ASSERT_EQ(outcome(wall.connection->flush()), "ok");
    EXPECT_EQ(right->source.value(), QString());
    EXPECT_FALSE(right->suspended.value());
    const HttpReply read = get(path, token);
    EXPECT_EQ(bodyOf(read), R"({"index":2,"label":"Right","source":"","suspended":false})");
  }

  // With a canvas open on a workspace, a source is assigned when the display
  // client's canvas holds the item; its "not there" and "not for you"
  // verdicts come back as 3 and 6 with the item named, and change nothing.
  TEST_P(ClientVideoHttpTest, PatchAssignsASourceTheOpenCanvasHolds)
  {
    Display& wall = newDisplay();
    auto verdict = std::make_shared<VideoSourceVerdict>(wall.manager->typeRegistry());
    Tandel::ClientAttributeActionsValidator::s_validator = verdict;
    const auto restore = Async::makeGuard([] { Tandel::ClientAttributeActionsValidator::s_validator.reset(); });
    auto document = publishWithVideo(wall, QStringLiteral("open"));
    ASSERT_TRUE(document);
    ASSERT_TRUE(outputsArrived());
    Fabrel::VideoOutputSink2* left = outputOf(*document, "out-a");
    ASSERT_TRUE(left);
    const char* path = "/api/v1/clients/disp-1/video-outputs/0";

    struct Row
    {
      const char* name;
      QByteArray body;
      int status;
      QString message;
    };
    const Row rows[] = {
      {"item not on the canvas", R"({"source":"item:nope"})", 404,
       QStringLiteral("Widget 'item:nope' not found on the active canvas")},
      {"item refused to the user", R"({"source":"item:secret","suspended":true})", 403,
       QStringLiteral("Permission denied: cannot assign widget 'item:secret' to video output")},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const HttpReply reply = sendToDisplays("PATCH", path, row.body);
      EXPECT_EQ(reply.status, row.status) << bodyOf(reply);
      EXPECT_EQ(reply.message(), row.message);
    }
    ASSERT_EQ(outcome(wall.connection->flush()), "ok");
    EXPECT_EQ(left->source.value(), QString());
    EXPECT_FALSE(left->suspended.value());
    const HttpReply assigned = sendToDisplays("PATCH", path, R"({"source":"item:w1","suspended":"true"})");
    ASSERT_EQ(assigned.status, 200) << bodyOf(assigned);
    ASSERT_EQ(outcome(wall.connection->flush()), "ok");
    EXPECT_EQ(left->source.value(), QStringLiteral("item:w1"));
    EXPECT_TRUE(left->suspended.value());
    // The display client saw each source once, in order.
    EXPECT_EQ(verdict->seen, (std::vector<QString>{QStringLiteral("item:nope"), QStringLiteral("item:secret"),
                                                   QStringLiteral("item:w1")}));
    EXPECT_TRUE(pump(
      [&] { return bodyOf(get(path, token)) == R"({"index":0,"label":"Left","source":"item:w1","suspended":true})"; }))
      << bodyOf(get(path, token));
  }

  // Refusals before any write: a read-only client, a client without a
  // document for the acting user (nor for the guest), an output that does
  // not exist, an id that is not a number, and a patch of an input.
  TEST_P(ClientVideoHttpTest, PatchRefusals)
  {
    struct Row
    {
      const char* name;
      QString access;
      int userId;
      QByteArray path;
      int status;
      QString message;
    };
    const Row rows[] = {
      {"read-only client", QStringLiteral("ro"), -1, "/api/v1/clients/disp-1/video-outputs/0", 403,
       QStringLiteral("Client is read-only")},
      {"no document of the user", QStringLiteral("rw"), 7, "/api/v1/clients/disp-1/video-outputs/0", 400,
       QStringLiteral("Can't find client-state connection for the acting user")},
      {"no such output", QStringLiteral("rw"), -1, "/api/v1/clients/disp-1/video-outputs/5", 404,
       QStringLiteral("VideoOutput not found")},
      {"output id a word", QStringLiteral("rw"), -1, "/api/v1/clients/disp-1/video-outputs/x", 400,
       QStringLiteral("Output id is not integer")},
      // The front end has no patch of inputs: the request never reaches the model.
      {"an input", QStringLiteral("rw"), -1, "/api/v1/clients/disp-1/video-inputs/0", 400,
       QStringLiteral("Unknown object type video-inputs")},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      Display& wall = newDisplay();
      auto document = publishWithVideo(wall, QStringLiteral("open"), row.access, row.userId);
      ASSERT_TRUE(document);
      ASSERT_TRUE(outputsArrived());
      const HttpReply reply = sendToDisplays("PATCH", row.path, R"({"suspended":true})");
      EXPECT_EQ(reply.status, row.status) << bodyOf(reply);
      EXPECT_EQ(reply.message(), row.message);
      ASSERT_EQ(outcome(wall.connection->flush()), "ok");
      EXPECT_FALSE(outputOf(*document, "out-a")->suspended.value());
      ASSERT_EQ(outcome(document->documentInfo()->deleteDocument(QString(), Tandel::DocumentPasswordMain)), "ok");
      ASSERT_TRUE(pump([&] { return get("/api/v1/clients/disp-1/video-outputs", token).status == 404; }));
    }
  }

  INSTANTIATE_TEST_SUITE_P(Storage, ClientVideoHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace
