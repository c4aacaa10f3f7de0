/*
 * Puts canvas documents, index entries and users straight onto a started server, and drives
 * signed-in clients against it through raw engine connections. The constructor sets up the
 * document types, SetUp starts the server and makes the two accounts, and signIn then gives a peer
 * its engine and stream callbacks. Those callbacks append to the peer's lists, which are not
 * cleared here, so the helpers that wait note a count, send, and run the event loop until the
 * count has grown. A peer must therefore be signed in before it subscribes, and subscribed before
 * it makes a round trip.
 */
#include "support/TwoUserTestSupport.hpp"

#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>

using namespace Tandel;

namespace TandelTest
{
  std::shared_ptr<ServerDocument> addCanvasDocument(ServerFixture& fixture, const QString& name)
  {
    auto document = ServerDocument::create(*fixture.server->typeRegistry(), fixture.server);
    document->setDocumentName(name);
    document->setDocumentType("zorv-tessary");
    document->setDocumentId(generateUuid());
    document->setDocumentState(DocumentStateActiveAutosave);
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    document->setCreatedTimestamp(now);
    document->setModifiedTimestamp(now);
    auto root = std::make_shared<ServerNode>(document.get());
    root->setTypeName("tessary_shared_canvas");
    root->setGuid(generateUuid());
    // The name is a copy of the guid, so the guid has to be set first.
    root->setName(root->guid());
    document->setRootNode(root);
    document->setHasDefinedRootNode(true);
    // A refusal fails the test but does not stop it: the caller still gets the document.
    EXPECT_TRUE(fixture.server->documents()->addDocument(document, true));
    return document;
  }

  std::shared_ptr<ServerNode> addCanvasEntry(ServerFixture& fixture, const QString& name, int32_t ownerId,
                                             const std::shared_ptr<ServerNode>& folder)
  {
    // Only the id is filled in, as the permission check is skipped below. `folder` must not be
    // null, since its guid is read.
    ActingUser owner;
    owner.user.id = ownerId;
    auto entry = fixture.server->serverIndex()->createCanvasDocument(addCanvasDocument(fixture, name), owner,
                                                                     folder->guid(), ServerIndex::SkipPermissionCheck);
    EXPECT_TRUE(entry.hasValue());
    return entry.hasValue() ? entry.value() : nullptr;
  }

  User addUser(ServerFixture& fixture, const QString& fullName)
  {
    UserFields fields;
    fields.fullName = fullName;
    fields.email = fullName.toLower().remove(QLatin1Char(' ')) + QStringLiteral("@example.com");
    auto created = fixture.server->userManager()->createUser(fields);
    EXPECT_TRUE(fixture.settle(created));
    if (!created.hasValue())
    {
      ADD_FAILURE() << created.result().exception().what();
      // The test runs on after this failure, so the caller may be handed a default User.
      return User();
    }
    auto found = fixture.server->userManager()->findUserById(created.value().id);
    EXPECT_TRUE(fixture.settle(found));
    if (!found.hasValue())
    {
      ADD_FAILURE() << found.result().exception().what();
      return User();
    }
    return found.value();
  }

  // Defined here, where RawEngine::Client is a complete type: the header only declares it, and the
  // unique_ptr needs the full class to delete it.
  LoopbackPeer::LoopbackPeer() = default;
  LoopbackPeer::~LoopbackPeer() = default;

  TwoUserServerTest::TwoUserServerTest() : f(GetParam())
  {
    // Set before a derived constructor's body runs, so addTypeFile can already use the folder
    // there.
    m_types = writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types")));
    // The test's own types come last, so that they replace an installed type
    // of the same name.
    f.settings.setDocumentTypeDirectory(QStringLiteral("wideshare:server;") + m_types);
  }

  TwoUserServerTest::~TwoUserServerTest() = default;

  void TwoUserServerTest::addTypeFile(const QString& fileName, const QByteArray& sql)
  {
    // Truncate makes a second call with the same name replace the file. The assertions leave only
    // this function, not the constructor that called it.
    QFile file(QDir(m_types).filePath(fileName));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(sql), sql.size());
  }

  void TwoUserServerTest::SetUp()
  {
    ASSERT_TRUE(f.start());
    auto ready = f.server->serverIndex()->whenReady();
    ASSERT_TRUE(f.settle(ready));
    ASSERT_TRUE(ready.hasValue());
    ann = await(users().createUser(fields(QStringLiteral("Ann Owner"), QStringLiteral("ann@example.com"))));
    ben = await(users().createUser(fields(QStringLiteral("Ben Other"), QStringLiteral("ben@example.com"))));
    // The home folders follow the accounts through the database thread.
    auto listed = users().listUsers();
    // The list itself is not read; settling this later request is the wait, and the queued events
    // are then run before the folders are looked up.
    ASSERT_TRUE(f.settle(listed));
    f.processEvents();
    ASSERT_TRUE(index().homeFolder(ann.id));
    ASSERT_TRUE(index().homeFolder(ben.id));
  }

  void TwoUserServerTest::TearDown()
  {
    for (LoopbackPeer* peer : {&annPeer, &benPeer})
    {
      // A peer that never signed in has no engine.
      if (peer->engine)
        peer->engine->close();
    }
    f.processEvents();
  }

  ServerIndex& TwoUserServerTest::index() const { return *f.server->serverIndex(); }
  UserManager& TwoUserServerTest::users() const { return *f.server->userManager(); }
  PermissionManager& TwoUserServerTest::permissions() const { return *f.server->permissionManager(); }

  UserFields TwoUserServerTest::fields(const QString& fullName, const QString& email)
  {
    UserFields user;
    user.fullName = fullName;
    user.email = email;
    return user;
  }

  std::shared_ptr<ServerDocument> TwoUserServerTest::addCanvas(const QString& name)
  {
    return addCanvasDocument(f, name);
  }

  void TwoUserServerTest::signIn(LoopbackPeer& peer, const User& user)
  {
    const PlainUserToken token =
      await(f.server->authHandler()->createApiToken(QStringLiteral("sync"), user, ActingUser(user, "127.0.0.1")));
    ASSERT_FALSE(token.plainToken.isEmpty());
    peer.engine = std::make_unique<RawEngine::Client>();
    ASSERT_TRUE(peer.engine->connectTo(f.port())) << peer.engine->error().toStdString();
    // The callbacks hold the peer by reference, which works because the peer owns the engine and
    // cannot be copied. They are registered before the login so that nothing sent right after it
    // is missed.
    peer.engine->onStream(2, [&peer](const QByteArray& bundle) { peer.lines << DocConnTest::decodeNodeSync(bundle); });
    peer.engine->onStream(8, [&peer](const QByteArray& bundle) {
      const auto answers = DocHandlerTest::decodeDocumentStream(bundle);
      ASSERT_TRUE(answers);
      for (const DocHandlerTest::Answer& answer : *answers)
      {
        // Other kinds of answer on this stream are dropped.
        if (const auto* response = answer.as<MessageDocumentSubscribeResponse>())
          peer.subscribeAnswers << *response;
      }
    });
    peer.engine->setMigrationLists({{"fabrel", 1}, {"server_indexes", 1}, {"tessary_data_model", 1}});
    const auto login = peer.engine->login(token.plainToken.toUtf8());
    ASSERT_TRUE(login);
    ASSERT_EQ(login->credentials.result, 0) << login->credentials.text.toStdString();
    ASSERT_EQ(login->credentials.userId, user.id);
    // documentConnection finds the server's side of this client by this id.
    peer.connectionId = login->connectionId;
    peer.userId = user.id;
  }

  MessageDocumentSubscribeResponse TwoUserServerTest::subscribe(LoopbackPeer& peer, const QByteArray& documentId,
                                                                uint32_t wire)
  {
    // Also the index of the coming answer: with 2 answers noted, the wait ends at 3 and at(2) is
    // read. Keep to one outstanding subscription per peer.
    const int before = int(peer.subscribeAnswers.size());
    // Noted before sending, because the document's end may arrive while the answer is still being
    // waited for. Lines are counted whatever their wire id, so no other document should be ending
    // on this peer meanwhile.
    const int ends = peer.count(QStringLiteral("doc-end"));
    EXPECT_TRUE(peer.engine->send(8, DocHandlerTest::subscribe(documentId, wire)));
    EXPECT_TRUE(f.waitUntil([&] { return peer.subscribeAnswers.size() > before; }));
    // EXPECT_TRUE does not return, so this keeps at() within the list after a timeout.
    if (peer.subscribeAnswers.size() <= before)
      return {};
    const MessageDocumentSubscribeResponse answer = peer.subscribeAnswers.at(before);
    // After a refusal no document is expected, so its end is not waited for.
    if (answer.result == MessageDocumentSubscribeResponse::RESULT_SUBSCRIBED)
    {
      EXPECT_TRUE(f.waitUntil([&] { return peer.count(QStringLiteral("doc-end")) > ends; }))
        << peer.lines.join('\n').toStdString();
    }
    return answer;
  }

  void TwoUserServerTest::open(LoopbackPeer& peer, const QByteArray& documentId, uint32_t wire)
  {
    const MessageDocumentSubscribeResponse answer = subscribe(peer, documentId, wire);
    // A fatal failure returns from this helper only; callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test.
    ASSERT_EQ(answer.result, MessageDocumentSubscribeResponse::RESULT_SUBSCRIBED) << answer.message.toStdString();
  }

  void TwoUserServerTest::roundTrip(LoopbackPeer& peer, uint32_t wire)
  {
    // Earlier ends stay in the lines, so only a higher count shows the new answer.
    const int ends = peer.count(QStringLiteral("doc-end"));
    DocConnTest::NodeSyncBundle end;
    end.active(wire).documentEnd();
    ASSERT_TRUE(peer.engine->send(2, end.bytes()));
    ASSERT_TRUE(f.waitUntil([&] { return peer.count(QStringLiteral("doc-end")) > ends; }));
  }

  std::shared_ptr<ServerDocumentConnection> TwoUserServerTest::documentConnection(const LoopbackPeer& peer,
                                                                                  uint32_t wire) const
  {
    const auto connection = RawEngine::Client::connectionOf(*f.server, peer.connectionId);
    if (!connection)
      return nullptr;
    // The cast gives null for a missing receiver as well as for one of another type, so callers
    // have to check the result.
    const auto handler = std::dynamic_pointer_cast<ServerNodeSyncHandler>(
      connection->receiver(ServerToClientConnection::STREAM_NODE_SYNC));
    return handler ? handler->documentConnection(wire) : nullptr;
  }
} // namespace TandelTest
