// The document management requests of the document stream, sent by a guest
// client over TCP to a started server: the common change procedure with its
// password rules, the rules of canvases, the server index and client states,
// password changes as the store keeps them, and new documents.
#include "support/DocumentManageTestSupport.hpp"

#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentOperator.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocumentTypeOperators.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Async/Future.hpp>

#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <utility>

#include <functional>

using namespace DocManageTest;
using TandelTest::ServerStorage;

namespace
{
  // A test on this fixture starts with a server of its own and one connected client, so documents,
  // request ids and wire ids of other tests never meet. The client pointer comes from the world
  // and is never deleted here; further clients are added by the tests that need them.
  class DocumentManage : public ::testing::Test
  {
  protected:
    // A failed ASSERT in SetUp keeps the test body from running, so the bodies use the world and
    // the client without checking them again.
    void SetUp() override
    {
      world = std::make_unique<World>();
      ASSERT_TRUE(world->started());
      client = world->addClient();
      ASSERT_NE(client, nullptr);
    }

    /// Sends the request and returns its change response.
    Reply change(const QByteArray& request, int32_t requestId)
    {
      // EXPECT is used here because the ASSERT macros return from the function without a value and
      // so cannot stand in one that returns a Reply.
      EXPECT_TRUE(client->send(request));
      const auto reply = client->changeResponse(requestId);
      EXPECT_TRUE(reply.has_value()) << "no answer to request " << requestId;
      // A missing answer has already been recorded as a failure; the default Reply only lets the
      // test go on without reading an empty optional.
      return reply.value_or(Reply());
    }

    std::unique_ptr<World> world;
    Client* client = nullptr;
  };

  bool matches(const Tandel::ServerDocument& document, Tandel::DocumentPasswordType type, const QString& password)
  {
    return document.passwords().password(type).passwordMatches(password);
  }
} // namespace

// Without a main password a change runs whatever password is sent.
TEST_F(DocumentManage, ChangesOfAnUnprotectedDocumentIgnoreThePassword)
{
  // No password argument means that neither a main nor an access password is set, so "any" and
  // "whatever" below match nothing and must still be accepted.
  const auto document = world->addDocument("server-test", QStringLiteral("Plans"));
  ASSERT_TRUE(document);
  // In answers to change requests 0 means done. Answers to new document requests use other
  // numbers: there 1 is success and 2 a refusal.
  const Reply renamed = change(changeName(document->documentId(), QStringLiteral("Drafts"), "any", 1), 1);
  EXPECT_EQ(renamed.result, 0) << renamed.text.toStdString();
  EXPECT_EQ(renamed.documentId, document->documentId());
  EXPECT_EQ(document->documentName(), QStringLiteral("Drafts"));
  const Reply verified = change(simpleRequest(VERIFY, document->documentId(), "whatever", ACCESS, 2), 2);
  EXPECT_EQ(verified.result, 0);
  EXPECT_TRUE(verified.text.isEmpty());
  // The client's document list learns the new name.
  EXPECT_TRUE(client->waitFor([&](const Reply& r) {
    // The name is part of the condition, so a list message that has this id but still the old name
    // "Plans" does not end the wait.
    return r.type == 403 && r.entryIds.contains(document->documentId()) && r.name == QStringLiteral("Drafts");
  }));
}

// Changes need the main password, whatever type the client names; reading
// rights accept the password of the type named.
TEST_F(DocumentManage, ChangesNeedTheMainPasswordAndVerificationTakesTheNamedType)
{
  // The main password is "owner" and the access password "reader"; the rows below send one or the
  // other under both type names.
  const auto document =
    world->addDocument("server-test", QStringLiteral("Secret"), QStringLiteral("owner"), QStringLiteral("reader"));
  ASSERT_TRUE(document);
  const QByteArray id = document->documentId();
  struct Row
  {
    const char* name;
    // The request is built only when its row runs, because its id is handed out by the loop. The
    // lambdas refer to the local id above, which outlives the rows.
    std::function<QByteArray(int32_t requestId)> request;
    int32_t result;
    const char* text;
  };
  // Result 2 stands for a wrong password and 1 for a document that is not found. The rows share
  // one document and run in order, and the only rename that may succeed comes after the refused
  // one.
  const Row rows[] = {
    {"rename with the access password", [&](int32_t r) { return changeName(id, QStringLiteral("Other"), "reader", r); },
     2, "Wrong password"},
    {"state change with the access password and type",
     [&](int32_t r) { return changeState(id, "disabled_autosave", 0, "reader", ACCESS, r); }, 2, "Wrong password"},
    {"verify with the access password and type",
     [&](int32_t r) { return simpleRequest(VERIFY, id, "reader", ACCESS, r); }, 0, ""},
    {"verify with the access password as main", [&](int32_t r) { return simpleRequest(VERIFY, id, "reader", MAIN, r); },
     2, "Wrong password"},
    {"verify with the main password", [&](int32_t r) { return simpleRequest(VERIFY, id, "owner", MAIN, r); }, 0, ""},
    {"rename with the main password", [&](int32_t r) { return changeName(id, QStringLiteral("Renamed"), "owner", r); },
     0, ""},
    {"a document that does not exist",
     [&](int32_t r) { return changeName("no-such-document", QStringLiteral("X"), "owner", r); }, 1,
     "Document not found"},
  };
  int32_t requestId = 100;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // The id is raised before it is used, so the request and the wait for its answer share it: the
    // first row runs as 101, the seventh as 107.
    ++requestId;
    const Reply reply = change(row.request(requestId), requestId);
    EXPECT_EQ(reply.result, row.result);
    EXPECT_EQ(reply.text, QString::fromUtf8(row.text));
  }
  // The name comes from the accepted rename, while the state is still the initial one because the
  // only state change was refused.
  EXPECT_EQ(document->documentName(), QStringLiteral("Renamed"));
  EXPECT_EQ(document->documentState(), Tandel::DocumentStateActiveAutosave);
}

// State names outside the accepted set are refused with the name quoted back, and the document
// keeps its state. Names are compared with their case: "Archived" fails here, while "archived" is
// accepted in ArchivingThroughAStateChange.
TEST_F(DocumentManage, StateNamesThatClientsCannotRequest)
{
  const auto document = world->addDocument("server-test", QStringLiteral("Plans"));
  ASSERT_TRUE(document);
  int32_t requestId = 0;
  for (const QByteArray& name : {QByteArray("invalidated"), QByteArray("paused"), QByteArray("Archived"), QByteArray()})
  {
    SCOPED_TRACE(name.constData());
    ++requestId;
    const Reply reply = change(changeState(document->documentId(), name, 0, "", MAIN, requestId), requestId);
    EXPECT_EQ(reply.result, 1);
    // The empty name takes the same path as the others and is answered with "Invalid state ''".
    EXPECT_EQ(reply.text, QStringLiteral("Invalid state '%1'").arg(QString::fromUtf8(name)));
  }
  EXPECT_EQ(document->documentState(), Tandel::DocumentStateActiveAutosave);
}

// Archiving is the delete right; without a permission manager it is granted,
// and every client learns the new state.
TEST_F(DocumentManage, ArchivingThroughAStateChange)
{
  const auto document = world->addDocument("server-test", QStringLiteral("Old"));
  ASSERT_TRUE(document);
  // The second client has to be connected before the change, since it sends no request itself and
  // can learn of the new state only from the server's message.
  Client* other = world->addClient();
  ASSERT_NE(other, nullptr);
  const Reply reply = change(changeState(document->documentId(), "archived", 0, "", MAIN, 7), 7);
  EXPECT_EQ(reply.result, 0) << reply.text.toStdString();
  // The state is read without waiting, so it must already be set when the answer arrives.
  EXPECT_EQ(document->documentState(), Tandel::DocumentStateArchived);
  // The message is recognised by its type, document and new state, not by a request id, so the
  // same condition serves the client that asked and the one that did not.
  const auto isPush = [&](const Reply& r) {
    return r.type == 406 && r.documentId == document->documentId() && r.state == "archived";
  };
  EXPECT_TRUE(client->waitFor(isPush));
  EXPECT_TRUE(other->waitFor(isPush));
}

// A canvas is made through the folder tree and keeps its name there; a
// started server refuses canvas passwords but lets one be removed.
TEST_F(DocumentManage, CanvasRules)
{
  const auto canvas = world->addDocument("zorv-tessary", QStringLiteral("Board"));
  // This canvas gets its password directly from the test world, because a request to set one is
  // refused below. Without it there would be no password whose removal could be tried.
  const auto locked = world->addDocument("zorv-tessary", QStringLiteral("Locked"), QStringLiteral("old"));
  ASSERT_TRUE(canvas && locked);
  // The refusals of canvas passwords below depend on this setting being off, so a changed default
  // stops the test here and not with a misleading text further down.
  ASSERT_FALSE(world->server().useCanvasPasswords());
  const QByteArray id = canvas->documentId();

  Reply reply = change(simpleRequest(DELETE, id, "", MAIN, 1), 1);
  EXPECT_EQ(reply.result, 1);
  EXPECT_EQ(reply.text, QStringLiteral("This document can't be deleted"));
  reply = change(changeName(id, QStringLiteral("New name"), "", 2), 2);
  EXPECT_EQ(reply.result, 1);
  EXPECT_EQ(reply.text, QStringLiteral("Can't rename canvases with this API"));
  for (const int32_t type : {MAIN, ACCESS})
  {
    SCOPED_TRACE(type);
    // The current password is sent empty because this canvas has none; a non-empty new password is
    // what makes the request a protection attempt.
    reply = change(changePassword(id, "", "secret", type, 3 + type), 3 + type);
    EXPECT_EQ(reply.result, 1);
    EXPECT_EQ(reply.text, QStringLiteral("Password-protected canvases are not allowed"));
  }
  // After four refused requests the canvas must be as it was: no main password, the old name, and
  // still listed.
  EXPECT_FALSE(canvas->passwords().password(Tandel::DocumentPasswordMain).isDefined());
  EXPECT_EQ(canvas->documentName(), QStringLiteral("Board"));
  EXPECT_TRUE(world->server().documents()->findDocumentById(id));

  // An empty new password means removal. The current one, "old", is sent with it, as the document
  // is protected at this point.
  reply = change(changePassword(locked->documentId(), "old", "", MAIN, 5), 5);
  EXPECT_EQ(reply.result, 0) << reply.text.toStdString();
  EXPECT_FALSE(locked->passwords().password(Tandel::DocumentPasswordMain).isDefined());

  ASSERT_TRUE(client->send(newDocument("", 9, QStringLiteral("Board 2"), "zorv-tessary", Tandel::generateUuid())));
  const auto created = client->newResponse(9);
  ASSERT_TRUE(created);
  // This is an answer to a new document request, where 2 is the refusal, unlike the 1 given for
  // the refused changes above.
  EXPECT_EQ(created->result, 2);
  EXPECT_EQ(created->text, QStringLiteral("Canvases must be created using server-index CanvasDocument"));
}

// Deleting, archiving, switching autosave off and setting a password are all refused for the
// folder tree's document, and afterwards it has the same state, no main password and its place in
// the list.
TEST_F(DocumentManage, ServerIndexRules)
{
  const auto index = world->serverIndexDocument();
  ASSERT_TRUE(index);
  const QByteArray id = index->documentId();
  // The state is remembered instead of being compared with a fixed one, so the test does not
  // depend on the state in which the server sets up this document.
  const Tandel::DocumentState before = index->documentState();
  // The permission manager allows only viewing and editing the folder
  // tree's content: every change of the document itself is denied.
  struct Row
  {
    const char* name;
    QByteArray request;
  };
  // The request ids 1 to 4 are written into the rows and counted again by the loop, so a row that
  // is added or moved needs the id of its position, or the loop waits for the wrong answer.
  const Row rows[] = {
    {"delete", simpleRequest(DELETE, id, "", MAIN, 1)},
    {"archive", changeState(id, "archived", 0, "", MAIN, 2)},
    {"autosave off", changeState(id, "disabled_autosave", 0, "", MAIN, 3)},
    {"password", changePassword(id, "", "secret", MAIN, 4)},
  };
  int32_t requestId = 0;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const Reply reply = change(row.request, ++requestId);
    EXPECT_EQ(reply.result, 2);
    // A denied right comes back as result 2 with an empty text, which tells it apart from a wrong
    // password, also 2 but with "Wrong password".
    EXPECT_EQ(reply.text, QString());
  }
  EXPECT_EQ(index->documentState(), before);
  EXPECT_FALSE(index->passwords().password(Tandel::DocumentPasswordMain).isDefined());
  EXPECT_TRUE(world->server().documents()->findDocumentById(id));
}

// A deleted document disappears from the server's list, and the object itself is marked as
// archived. The test still holds the object from before the request, so it can read that mark
// after the lookup by id finds nothing.
TEST_F(DocumentManage, DeleteUnlistsTheDocument)
{
  const auto document = world->addDocument("server-test", QStringLiteral("Gone soon"));
  ASSERT_TRUE(document);
  const Reply reply = change(simpleRequest(DELETE, document->documentId(), "", MAIN, 1), 1);
  EXPECT_EQ(reply.result, 0) << reply.text.toStdString();
  EXPECT_FALSE(world->server().documents()->findDocumentById(document->documentId()));
  EXPECT_TRUE(document->isArchived());
}

// An access password cannot be the first password of a document. PasswordChangesAreStored shows
// the accepted order: the main password first, then the access password with the main one as
// proof.
TEST_F(DocumentManage, AccessPasswordNeedsAMainPassword)
{
  const auto document = world->addDocument("server-test", QStringLiteral("Open"));
  ASSERT_TRUE(document);
  const Reply reply = change(changePassword(document->documentId(), "", "reader", ACCESS, 1), 1);
  EXPECT_EQ(reply.result, 1);
  EXPECT_EQ(reply.text, QStringLiteral("Can't have access password without owner password"));
  EXPECT_FALSE(document->passwords().password(Tandel::DocumentPasswordAccess).isDefined());
}

// In active_autosave the tree in memory is what the store holds: a load
// leaves it alone. With autosave off the stored tree replaces it.
TEST_F(DocumentManage, LoadReplacesTheTreeOnlyWithAutosaveOff)
{
  const auto document = world->addDocument("server-test", QStringLiteral("Tree"));
  ASSERT_TRUE(document);
  // Pending writes are finished first, so the store holds this tree before the first load is
  // requested.
  ASSERT_TRUE(world->flushStorage());
  // The comparisons with this root are about identity, not content: a tree read back with equal
  // nodes still counts as another one.
  const auto root = document->rootNode();
  Reply reply = change(simpleRequest(LOAD, document->documentId(), "", MAIN, 1), 1);
  EXPECT_EQ(reply.result, 0);
  // The load is answered with success although nothing is read: no load is running right after the
  // answer and the root is the same object.
  EXPECT_FALSE(document->dataBaseLoadingInProgress());
  EXPECT_EQ(document->rootNode(), root);

  reply = change(changeState(document->documentId(), "disabled_autosave", 0, "", MAIN, 2), 2);
  ASSERT_EQ(reply.result, 0) << reply.text.toStdString();
  // The state change is flushed as well, so the load that follows does not run alongside writes
  // that are still waiting.
  ASSERT_TRUE(world->flushStorage());
  reply = change(simpleRequest(LOAD, document->documentId(), "", MAIN, 3), 3);
  EXPECT_EQ(reply.result, 0);
  // The tree in memory is dropped for what the store holds.
  EXPECT_TRUE(world->waitUntil([&] { return !document->dataBaseLoadingInProgress() && document->rootNode() != root; }));
}

// A canvas whose autosave is switched off or on again is recorded in the
// audit log as a change of its demo state.
TEST_F(DocumentManage, CanvasDemoStateIsAudited)
{
  const auto canvas = world->addDocument("zorv-tessary", QStringLiteral("Demo"));
  ASSERT_TRUE(canvas);
  // Both changes must succeed in this order, off and then on, because the expected audit rows
  // below are compared in order.
  Reply reply = change(changeState(canvas->documentId(), "disabled_autosave", 0, "", MAIN, 1), 1);
  ASSERT_EQ(reply.result, 0) << reply.text.toStdString();
  reply = change(changeState(canvas->documentId(), "active_autosave", 0, "", MAIN, 2), 2);
  ASSERT_EQ(reply.result, 0) << reply.text.toStdString();

  const auto connection = world->server().auditLog().sqlConnection();
  ASSERT_TRUE(connection);
  // The query runs through the connection's own executor, since Qt allows a database connection to
  // be used only from its own thread. The local connection pointer stays alive until the rows have
  // arrived, which keeps the raw pointer in the lambda valid.
  auto rows = Async::via(connection.get(), [raw = connection.get()] {
    QStringList out;
    QSqlQuery query(raw->db());
    // Ordering by id gives the rows in the order they were added. A failed query leaves the list
    // empty, which then fails the comparison at the end.
    if (query.exec(QStringLiteral("SELECT action, target_type, target_id, details FROM audit_logs ORDER BY id")))
    {
      while (query.next())
        out << QStringList{query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                           query.value(3).toString()}
                 .join(QLatin1Char(' '));
    }
    return out;
  });
  ASSERT_TRUE(world->fixture.settle(rows));
  const QString target = QString::fromUtf8(canvas->documentId());
  // The guest's connection is the first row.
  const QStringList expected{
    QStringLiteral("Login user 100 {\"method\":\"guest\"}"),
    QStringLiteral("Update resource canvas %1 {\"changed\":{\"demo-state\":true}}").arg(target),
    QStringLiteral("Update resource canvas %1 {\"changed\":{\"demo-state\":false}}").arg(target)};
  EXPECT_EQ(rows.value(), expected);
}

// The client chooses both the document id and the wire id. After the answer the document can be
// found by its id on the server, carries the requested name, type and password, and is open on the
// client's connection under the wire id.
TEST_F(DocumentManage, NewDocumentIsRegisteredAndOpenedForItsClient)
{
  const QByteArray id = Tandel::generateUuid();
  ASSERT_TRUE(client->send(newDocument("lock", 5, QStringLiteral("Notes"), "server-test", id)));
  const auto reply = client->newResponse(5);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, 1) << reply->text.toStdString();
  EXPECT_EQ(reply->name, QStringLiteral("Notes"));
  const auto document = world->server().documents()->findDocumentById(id);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->documentName(), QStringLiteral("Notes"));
  EXPECT_EQ(document->documentType(), QByteArray("server-test"));
  EXPECT_EQ(document->documentState(), Tandel::DocumentStateActiveAutosave);
  EXPECT_TRUE(matches(*document, Tandel::DocumentPasswordMain, QStringLiteral("lock")));
  const auto connection = client->connection();
  ASSERT_TRUE(connection);
  // The wire id 5 is the document's number within this connection; the connection must give the
  // very object that the server lists under the document id.
  EXPECT_EQ(connection->documents().document(5), document);
  // The receiver of the node sync stream is returned as a general type, so it is cast to the
  // handler that keeps the document connections by wire id.
  const auto documentConnection = std::dynamic_pointer_cast<Tandel::ServerNodeSyncHandler>(
                                    connection->receiver(Tandel::ServerToClientConnection::STREAM_NODE_SYNC))
                                    ->documentConnection(5);
  ASSERT_TRUE(documentConnection);
  // This is read without waiting, so the document must count as written by the time the client has
  // received its answer.
  EXPECT_TRUE(documentConnection->isDocumentWritten());
}

// Refusals come in a fixed order; two requests with one wire id in one
// bundle get one document, the first one's.
TEST_F(DocumentManage, NewDocumentRefusals)
{
  // Both requests travel in one send, so the second arrives while the first may still be
  // unfinished. Wire id 3 must therefore be taken already when the second is examined, not only
  // once the first document exists.
  ASSERT_TRUE(client->send(newDocument("", 3, QStringLiteral("First"), "server-test", Tandel::generateUuid()) +
                           newDocument("", 3, QStringLiteral("Second"), "server-test", Tandel::generateUuid())));
  auto first = client->newResponse(3);
  auto second = client->newResponse(3);
  ASSERT_TRUE(first && second);
  // The refusal of the second request can come before the first one's
  // answer (that one waits for its password hash); the names tell them apart.
  if (first->name != QStringLiteral("First"))
    std::swap(first, second);
  EXPECT_EQ(first->result, 1) << first->text.toStdString();
  EXPECT_EQ(first->name, QStringLiteral("First"));
  EXPECT_EQ(second->result, 2);
  EXPECT_EQ(second->text, QStringLiteral("Document wire id 3 already exists"));
  // The refused request must not have replaced the document that is open under the shared wire id.
  EXPECT_EQ(client->connection()->documents().document(3)->documentName(), QStringLiteral("First"));

  struct Row
  {
    const char* name;
    uint32_t wireId;
    QByteArray type;
    const char* text;
  };
  // The first row is wrong in two ways, a used wire id and an unknown type, and the text shows
  // that the wire id is checked first. The other rows use the free ids 10 to 12, so only their
  // type can be the reason.
  const Row rows[] = {
    {"used wire id before unknown type", 3, "no-such-type", "Document wire id 3 already exists"},
    {"unknown type", 10, "no-such-type", "Document type \"no-such-type\" is not known"},
    {"server index", 11, "server-index", "Document type \"server-index\" is prohibited to create"},
    {"canvas", 12, "zorv-tessary", "Canvases must be created using server-index CanvasDocument"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(client->send(newDocument("", row.wireId, QStringLiteral("Refused"), row.type, Tandel::generateUuid())));
    const auto reply = client->newResponse(row.wireId);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, 2);
    EXPECT_EQ(reply->text, QString::fromUtf8(row.text));
  }
  // The refused requests share this name, so one lookup shows that none of them left a document
  // behind.
  EXPECT_FALSE(world->server().documents()->findDocumentByName(QStringLiteral("Refused")));
}

namespace
{
  // An operator that turns down every connection to its document. The reason it writes to the
  // reference parameter is the text the client receives as its refusal.
  class Guard : public Tandel::ServerDocumentOperator
  {
  public:
    bool permitDocumentConnection(Tandel::ClientConnection&, std::shared_ptr<Tandel::StorageServer>,
                                  QString& reason) override
    {
      reason = QStringLiteral("Guarded by its operator");
      return false;
    }
  };
} // namespace

// The operators decide before anything is hashed or registered.
TEST_F(DocumentManage, NewDocumentRefusedByItsOperator)
{
  // The factory is registered for the whole process, not for one server. The static variable makes
  // this happen once, even when the test is repeated in the same run.
  static const bool registered = [] {
    Tandel::ServerDocumentTypeOperators::registerFactory("manage-guarded", [] { return std::make_shared<Guard>(); });
    return true;
  }();
  ASSERT_TRUE(registered);
  const QByteArray id = Tandel::generateUuid();
  ASSERT_TRUE(client->send(newDocument("secret", 4, QStringLiteral("Guarded"), "manage-guarded", id)));
  const auto reply = client->newResponse(4);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, 2);
  EXPECT_EQ(reply->text, QStringLiteral("Guarded by its operator"));
  // The refusal leaves nothing behind: the id is not listed on the server and wire id 4 is not
  // occupied on the connection.
  EXPECT_FALSE(world->server().documents()->findDocumentById(id));
  EXPECT_FALSE(client->connection()->documents().contains(4));
}

// A save is answered once the store has it, so one that does not reach the
// store is reported as failed: a new document is registered but not stored.
TEST_F(DocumentManage, SaveIsAnsweredByTheStore)
{
  // The test world puts this document into the store, unlike the one below that is made by a
  // client request; the two outcomes of the save rest on that difference.
  const auto stored = world->addDocument("server-test", QStringLiteral("Stored"));
  ASSERT_TRUE(stored);
  Reply reply = change(simpleRequest(SAVE, stored->documentId(), "", MAIN, 1), 1);
  EXPECT_EQ(reply.result, 0) << reply.text.toStdString();

  const QByteArray id = Tandel::generateUuid();
  ASSERT_TRUE(client->send(newDocument("", 6, QStringLiteral("Unstored"), "server-test", id)));
  ASSERT_EQ(client->newResponse(6).value_or(Reply()).result, 1);
  reply = change(simpleRequest(SAVE, id, "", MAIN, 2), 2);
  EXPECT_EQ(reply.result, 1);
  // The text comes with result 1 and names the missing document by its id, although the server has
  // it in its list.
  EXPECT_EQ(reply.text, QStringLiteral("Could not find %1").arg(QString::fromUtf8(id)));
}

// The enforced password applies when a personal folder is created: without one the request is
// refused, with one it succeeds. The setting is given to the world's constructor, so the test
// makes its own world and does not use the fixture.
TEST(DocumentManageSettings, PersonalFolderNeedsAPasswordWhenTheServerSaysSo)
{
  World world(ServerStorage::Files, [](Tandel::Settings& settings) { settings.setEnforceQuillonFolderPassword(true); });
  ASSERT_TRUE(world.started());
  Client* client = world.addClient();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->send(newDocument("", 1, QStringLiteral("Mine"), "personal-folder", Tandel::generateUuid())));
  auto reply = client->newResponse(1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, 2);
  EXPECT_EQ(reply->text, QStringLiteral("The server configuration forbids creating documents without a password"));
  // Wire id 1 is used again on purpose: the refused request must not have reserved it.
  ASSERT_TRUE(client->send(newDocument("pin", 1, QStringLiteral("Mine"), "personal-folder", Tandel::generateUuid())));
  reply = client->newResponse(1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, 1) << reply->text.toStdString();
}

// A burst of new documents beyond the rate is refused with the text; the
// guest is one user, so a second guest connection is refused as well; a
// client state, one per connection, is not counted.
TEST(DocumentManageSettings, NewDocumentsBeyondTheRateAreRefused)
{
  World world(ServerStorage::Files, [](Tandel::Settings& settings) { settings.setMaxDocumentsCreatedPerMinute(4); });
  ASSERT_TRUE(world.started());
  Client* first = world.addClient();
  Client* second = world.addClient();
  ASSERT_TRUE(first && second);
  // Seven requests go out in one send, so they reach the server well within the same minute, three
  // above the limit of 4.
  QByteArray burst;
  for (uint32_t wire = 1; wire <= 7; ++wire)
    burst += newDocument("", wire, QStringLiteral("Burst %1").arg(wire), "server-test", Tandel::generateUuid());
  ASSERT_TRUE(first->send(burst));
  const QString refusal =
    QStringLiteral("Too many documents created: at most 4 per minute are allowed, try again later");
  int created = 0;
  // The loop does not require particular wire ids to succeed. It accepts either a created document
  // or the exact refusal, and the count afterwards demands four of the seven.
  for (uint32_t wire = 1; wire <= 7; ++wire)
  {
    const auto reply = first->newResponse(wire);
    ASSERT_TRUE(reply) << wire;
    if (reply->result == 1)
    {
      ++created;
      continue;
    }
    EXPECT_EQ(reply->result, 2) << wire;
    EXPECT_EQ(reply->text, refusal) << wire;
  }
  EXPECT_EQ(created, 4);
  // The names are looked up on the server as well, so a document that was refused in its answer
  // but registered all the same would be noticed.
  int listed = 0;
  for (uint32_t wire = 1; wire <= 7; ++wire)
    listed += world.server().documents()->findDocumentByName(QStringLiteral("Burst %1").arg(wire)) ? 1 : 0;
  EXPECT_EQ(listed, 4);

  // Wire ids belong to a connection, so 1 is free here although the first client has used it; the
  // rate is the only reason for this refusal.
  ASSERT_TRUE(second->send(newDocument("", 1, QStringLiteral("Other"), "server-test", Tandel::generateUuid())));
  auto reply = second->newResponse(1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, 2);
  EXPECT_EQ(reply->text, refusal);
  // The limit is used up at this point, as the refusal just before shows, so success means that
  // client states are left out of the count.
  ASSERT_TRUE(second->send(newDocument("", 2, QStringLiteral("State"), "client-state", Tandel::generateUuid())));
  reply = second->newResponse(2);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, 1) << reply->text.toStdString();
}

// A connection has one client state: a new one replaces and deletes the
// previous one, and neither is saved automatically.
TEST_F(DocumentManage, NewClientStateReplacesThePreviousOne)
{
  const QByteArray firstId = Tandel::generateUuid();
  const QByteArray secondId = Tandel::generateUuid();
  const auto connection = client->connection();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(client->send(newDocument("", 1, QStringLiteral("State"), "client-state", firstId)));
  ASSERT_TRUE(client->newResponse(1).value_or(Reply()).result == 1);
  const auto first = world->server().documents()->findDocumentById(firstId);
  ASSERT_TRUE(first);
  // A client state starts with autosave disabled, whereas an ordinary new document starts as
  // active_autosave.
  EXPECT_EQ(first->documentState(), Tandel::DocumentStateDisabledAutosave);
  EXPECT_EQ(connection->clientStateDocument(), first);

  // The second state has another wire id and another document id, so the first is replaced because
  // of its type and not because of a clash of ids.
  ASSERT_TRUE(client->send(newDocument("", 2, QStringLiteral("State"), "client-state", secondId)));
  ASSERT_TRUE(client->newResponse(2).value_or(Reply()).result == 1);
  const auto second = world->server().documents()->findDocumentById(secondId);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->documentState(), Tandel::DocumentStateDisabledAutosave);
  EXPECT_EQ(connection->clientStateDocument(), second);
  EXPECT_FALSE(world->server().documents()->findDocumentById(firstId));
  // The test's own pointer still reaches the replaced object after the server's list has let it
  // go.
  EXPECT_TRUE(first->isArchived());
}

// Password changes reach the store: set, then removing the main password
// removes the access password too, and a restarted server reads both back.
class DocumentManageStore : public ::testing::TestWithParam<ServerStorage>
{};

TEST_P(DocumentManageStore, PasswordChangesAreStored)
{
  World world(GetParam());
  ASSERT_TRUE(world.started());
  const auto document = world.addDocument("server-test", QStringLiteral("Kept"));
  ASSERT_TRUE(document);
  // Only the id is carried over a restart. The document objects belong to the server that was
  // running before, so they are looked up again afterwards.
  const QByteArray id = document->documentId();
  Client* client = world.addClient();
  ASSERT_NE(client, nullptr);
  // The client is captured by reference, so the lambda sends through the new client once the
  // variable has been assigned again after the restart.
  const auto change = [&](const QByteArray& request, int32_t requestId) {
    EXPECT_TRUE(client->send(request));
    return client->changeResponse(requestId).value_or(Reply()).result;
  };
  EXPECT_EQ(change(changePassword(id, "", "owner", MAIN, 1), 1), 0);
  // The access password is set with "owner" as proof, since a change needs the main password
  // whichever password it alters.
  EXPECT_EQ(change(changePassword(id, "owner", "reader", ACCESS, 2), 2), 0);
  ASSERT_TRUE(world.restart());
  auto stored = world.server().documents()->findDocumentById(id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(matches(*stored, Tandel::DocumentPasswordMain, QStringLiteral("owner")));
  EXPECT_TRUE(matches(*stored, Tandel::DocumentPasswordAccess, QStringLiteral("reader")));

  // The first client was connected to the server before the restart, so a new one is needed for
  // further requests.
  client = world.addClient();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(change(changePassword(id, "owner", "", MAIN, 3), 3), 0);
  // The access password is checked twice: here in the running server, and again after the restart,
  // which shows that the removal was also stored.
  EXPECT_FALSE(stored->passwords().password(Tandel::DocumentPasswordAccess).isDefined());
  ASSERT_TRUE(world.restart());
  stored = world.server().documents()->findDocumentById(id);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->passwords().password(Tandel::DocumentPasswordMain).isDefined());
  EXPECT_FALSE(stored->passwords().password(Tandel::DocumentPasswordAccess).isDefined());
}

// A rename is stored where the document is stored, and a document that a
// client made for its session (a display client's state, never stored)
// takes its new name without a store to write it to, in both storage modes.
TEST_P(DocumentManageStore, RenamesOfStoredAndSessionDocuments)
{
  World world(GetParam());
  ASSERT_TRUE(world.started());
  const auto stored = world.addDocument("server-test", QStringLiteral("Kept"));
  ASSERT_TRUE(stored);
  const QByteArray storedId = stored->documentId();
  Client* client = world.addClient();
  ASSERT_NE(client, nullptr);
  const auto change = [&](const QByteArray& request, int32_t requestId) {
    EXPECT_TRUE(client->send(request));
    return client->changeResponse(requestId).value_or(Reply());
  };
  const QByteArray sessionId = Tandel::generateUuid();
  // The document of the session is made by a client request and never by the test world, so
  // nothing has put it into the store before it is renamed.
  ASSERT_TRUE(client->send(newDocument("", 1, QStringLiteral("disp:1.2:3:rw:Hall"), "client-state", sessionId)));
  ASSERT_EQ(client->newResponse(1).value_or(Reply()).result, 1);
  const Reply session = change(changeName(sessionId, QStringLiteral("disp:1.3:4:rw:Hall"), "", 2), 2);
  EXPECT_EQ(session.result, 0) << session.text.toStdString();
  const auto sessionDocument = world.server().documents()->findDocumentById(sessionId);
  ASSERT_TRUE(sessionDocument);
  // The new name is checked in the running server only; the restart below concerns the stored
  // document.
  EXPECT_EQ(sessionDocument->documentName(), QStringLiteral("disp:1.3:4:rw:Hall"));

  const Reply renamed = change(changeName(storedId, QStringLiteral("Kept again"), "", 3), 3);
  EXPECT_EQ(renamed.result, 0) << renamed.text.toStdString();
  ASSERT_TRUE(world.restart());
  const auto reread = world.server().documents()->findDocumentById(storedId);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->documentName(), QStringLiteral("Kept again"));
}

// The two tests above run once per storage mode, four runs in all. The storage name becomes the
// last part of the test name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Storage, DocumentManageStore, ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(TandelTest::storageName(info.param)); });
