// DisplayClientFixture.hpp - the REST object over real HTTP with display
// clients beside it: each display client is an engine client of its own
// user (the "display" user) on an in-process transport pair, and publishes
// client-state documents named "id:v1:v2:rw|ro:install[:uid]" holding
// workspaces, video inputs and video outputs. The REST user ("viewer") reads
// and changes them through the client models. The error statuses the REST
// object sends are recorded in order.
#pragma once

#include "support/CalloryServerFixture.hpp"
#include "support/CalloryTestAccess.hpp"

#include <Fabrel/documents/ClientState.hpp>
#include <Fabrel/documents/VideoInput.hpp>
#include <Fabrel/items/VideoOutputMap.hpp>
#include <Fabrel/migrations/MigrationLists.hpp>
#include <Fabrel/operators/ServerRegistration.hpp>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/DBMigrationList.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>

#include <TestSupport/FailureText.hpp>

#include <QtCore/QJsonArray>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CalloryTest
{
  /// An answer's body without the line end the front end adds, readable in failures.
  inline std::string bodyOf(const HttpReply& reply) { return reply.body.trimmed().toStdString(); }

  inline std::string str(const QByteArray& bytes) { return bytes.toStdString(); }

  /// The error statuses the REST object sent ("code message"), in order: a
  /// status after a stream's first answer ends the stream without its text.
  inline std::vector<std::string>& sentStatuses()
  {
    static std::vector<std::string> s_statuses;
    return s_statuses;
  }

  inline void recordAndSendStatus(int32_t requestId, int32_t code, const char* message)
  {
    sentStatuses().push_back(std::to_string(code) + " " + (message ? message : ""));
    HttpFrontendReceiveStatus(requestId, code, message);
  }

  /// How many statuses sent so far read `status`.
  inline long statusCount(const std::string& status)
  {
    return std::count(sentStatuses().begin(), sentStatuses().end(), status);
  }

  /// What one test workspace holds.
  struct WorkspaceValues
  {
    QByteArray name;
    int index = 0;
    QString state = QStringLiteral("idle");
    float x = 0;
    float width = 1920;
    /// Canvas size (-1: never reported) and owner (100: anyone may change).
    float canvasWidth = -1;
    float canvasHeight = -1;
    int owner = 100;
  };

  class DisplayClientFixture : public CalloryServerFixture
  {
  protected:
    void SetUp() override
    {
      CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      sentStatuses().clear();
      Callory::CalloryTestAccess::d(*callory).answers.receiveStatus = &recordAndSendStatus;
      viewer = addUser(QStringLiteral("viewer@example.com"));
      token = apiToken(viewer);
      ASSERT_FALSE(token.isEmpty());
      display = addUser(QStringLiteral("display@example.com"));
      displayToken = apiToken(display);
      ASSERT_FALSE(displayToken.isEmpty());
    }

    void TearDown() override
    {
      for (const std::unique_ptr<Display>& display : displays)
      {
        display->documents.clear();
        if (display->connection)
          display->connection->close();
        display->connection.reset();
      }
      if (server)
        server->processEvents();
      displays.clear();
      CalloryServerFixture::TearDown();
    }

    /// One display client: an engine connection of the display user. The
    /// server keeps one client-state document per connection: a new one
    /// takes the place of the previous one.
    struct Display
    {
      std::shared_ptr<Tandel::ConnectionManager> manager;
      std::shared_ptr<Tandel::ClientToServerConnection> connection;
      std::vector<std::shared_ptr<Tandel::DocumentConnection>> documents;
    };

    /// Qt events and the display clients' connections until `done`.
    bool pump(const std::function<bool()>& done)
    {
      return waitUntil([&] {
        for (const std::unique_ptr<Display>& display : displays)
          display->manager->update();
        return done();
      });
    }

    template <typename T>
    std::string outcome(const Async::Future<T>& future)
    {
      if (!pump([&] { return future.isReady(); }))
        return "<no answer>";
      return TestSupport::failureText(future);
    }

    /// A new display client, connected.
    Display& newDisplay()
    {
      auto display = std::make_unique<Display>();
      display->manager = std::make_shared<Tandel::ConnectionManager>(
        nullptr, Tandel::migrationsToModuleVersions(Fabrel::tessaryServerMigrationsPsql(QString())));
      Fabrel::registerTypes(display->manager->typeRegistry());
      display->manager->setElementFactory(Fabrel::ClientState::documentType(), Fabrel::ClientState::elementFactory());
      auto clientEnd = Brisko::TransportManagerThreadToThread::create("display-test-client");
      auto serverEnd = Brisko::TransportManagerThreadToThread::create("display-test-server");
      clientEnd->setPeer(serverEnd);
      server->tandel().connectTransport(serverEnd);
      display->connection = display->manager->openConnection(clientEnd, true, false, QString::fromUtf8(displayToken));
      displays.push_back(std::move(display));
      Display& made = *displays.back();
      EXPECT_TRUE(pump([&] { return made.connection->state() == Tandel::ConnectionStateConnected; }))
        << made.connection->latestErrorString().toStdString();
      return made;
    }

    /// A client-state document of `display` named `name`, with `workspaces`.
    std::shared_ptr<Tandel::DocumentConnection> publish(Display& display, const QString& name,
                                                        const std::vector<WorkspaceValues>& workspaces = {})
    {
      auto made = display.connection->createNewDocument(name, QString(), Fabrel::ClientState::documentType(), nullptr);
      if (outcome(made) != "ok")
      {
        ADD_FAILURE() << "creating " << name.toStdString() << ": " << TestSupport::failureText(made);
        return nullptr;
      }
      std::shared_ptr<Tandel::DocumentConnection> document = made.value();
      display.documents.push_back(document);
      for (const WorkspaceValues& values : workspaces)
        addWorkspace(*document, values);
      EXPECT_EQ(outcome(display.connection->flush()), "ok");
      return document;
    }

    /// The same on a new display client.
    std::shared_ptr<Tandel::DocumentConnection> publish(const QString& name,
                                                        const std::vector<WorkspaceValues>& workspaces = {})
    {
      return publish(newDisplay(), name, workspaces);
    }

    void addWorkspace(Tandel::DocumentConnection& document, const WorkspaceValues& values)
    {
      auto* workspace = new Fabrel::Workspace();
      workspace->setName(values.name);
      workspace->owner.setValue(values.owner, Attrix::Attribute::USER);
      workspace->canvasSize.setValue(Geomi::SizeT<float>(values.canvasWidth, values.canvasHeight),
                                     Attrix::Attribute::USER);
      workspace->workspaceIndex.setValue(values.index, Attrix::Attribute::USER);
      workspace->workspaceState.setValue(values.state, Attrix::Attribute::USER);
      workspace->location.setValue(Geomi::Vector2f(values.x, 0), Attrix::Attribute::USER);
      workspace->size.setValue(Geomi::SizeT<float>(values.width, 1080), Attrix::Attribute::USER);
      workspace->workspaceName.setValue(QString::fromUtf8(values.name), Attrix::Attribute::USER);
      EXPECT_EQ(commit(document, [&](Tandel::NodeTransaction& t) { t.addNode(*workspace, document.documentRoot()); }),
                "ok");
    }

    /// A map node of type `Map` named `name` under the document's root, made
    /// when missing (the inputs and outputs of a client sit in such maps).
    template <typename Map>
    Map* videoMap(Tandel::DocumentConnection& document, const QByteArray& name)
    {
      if (auto* found = dynamic_cast<Map*>(document.documentRoot().attribute(name)))
        return found;
      auto* map = new Map();
      map->setName(name);
      EXPECT_EQ(commit(document, [&](Tandel::NodeTransaction& t) { t.addNode(*map, document.documentRoot()); }), "ok");
      return dynamic_cast<Map*>(document.documentRoot().attribute(name));
    }

    /// A video input in the document's input map.
    void addVideoInput(Tandel::DocumentConnection& document, const QByteArray& name, const QString& inputName,
                       const QString& source, int width, int height)
    {
      Fabrel::VideoInputMap* map = videoMap<Fabrel::VideoInputMap>(document, "video-inputs");
      ASSERT_TRUE(map);
      auto* input = new Fabrel::VideoInput();
      input->setName(name);
      input->inputName.setValue(inputName, Attrix::Attribute::USER);
      input->source.setValue(source, Attrix::Attribute::USER);
      input->resolution.setValue(Geomi::SizeT<int>(width, height), Attrix::Attribute::USER);
      EXPECT_EQ(commit(document, [&](Tandel::NodeTransaction& t) { t.addNode(*input, *map); }), "ok");
    }

    /// A video output in the document's output map.
    void addVideoOutput(Tandel::DocumentConnection& document, const QByteArray& name, const QString& label, int index,
                        const QString& source = QString(), bool suspended = false)
    {
      Fabrel::VideoOutputMap* map = videoMap<Fabrel::VideoOutputMap>(document, "video-outputs");
      ASSERT_TRUE(map);
      auto* output = new Fabrel::VideoOutputSink2();
      output->setName(name);
      output->outputName.setValue(label, Attrix::Attribute::USER);
      output->index.setValue(index, Attrix::Attribute::USER);
      output->source.setValue(source, Attrix::Attribute::USER);
      output->suspended.setValue(suspended, Attrix::Attribute::USER);
      EXPECT_EQ(commit(document, [&](Tandel::NodeTransaction& t) { t.addNode(*output, *map); }), "ok");
    }

    std::string commit(Tandel::DocumentConnection& document, const std::function<void(Tandel::NodeTransaction&)>& edit)
    {
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction t(document);
        edit(t);
        committed = t.commit();
      }
      return outcome(committed);
    }

    Fabrel::Workspace* workspaceOf(Tandel::DocumentConnection& document, const QByteArray& name)
    {
      return dynamic_cast<Fabrel::Workspace*>(document.documentRoot().attribute(name));
    }

    /// An HTTP request answered while the display clients keep running: a
    /// change that the engine forwards to the display client for its
    /// verdict is answered only then.
    HttpReply sendToDisplays(const QByteArray& method, const QByteArray& path, const QByteArray& body)
    {
      HttpCall call;
      call.method = method;
      call.path = path;
      call.token = token;
      call.body = body;
      const std::unique_ptr<PendingReply> pending = startRequest(call);
      if (!pump([&] { return pending->done(); }))
        ADD_FAILURE() << method.constData() << " " << path.constData() << ": no answer";
      return pending->reply();
    }

    /// Waits until the stream holds `count` lines; prints them when not.
    bool waitLines(const HttpStream& stream, int count)
    {
      const bool got = pump([&] { return stream.lines().size() >= count; });
      if (!got)
        ADD_FAILURE() << "stream lines: " << stream.lines().join('\n').constData() << stream.errors().constData();
      return got;
    }

    Tandel::User viewer;
    QByteArray token;
    Tandel::User display;
    QByteArray displayToken;
    std::vector<std::unique_ptr<Display>> displays;
  };
} // namespace CalloryTest
