// ModelSubscriptionsTest.cpp - the models of requests on a real engine server
// in both storage modes, made by the recording model constructors: one model
// per key (canvas per token, address and id; users list per token; canvas
// list per token and address), concurrent misses registering one model, an
// archived canvas opened anew, the document type checked for every kind, no
// empty model handed out, ids refused before the engine is asked, the guest
// model made once, and empty constructor slots answering "Not implemented".
#include "support/ModelTestSupport.hpp"

#include <TestSupport/LogCapture.hpp>

using namespace CalloryModelTest;
using Callory::CalloryTestAccess;
using TandelTest::ServerStorage;

namespace
{
  // Adds nothing to ModelTest but a suite name for the instantiation at the end. The tests read
  // the registries directly through d() and move the clock value now by hand, so lastAccess can be
  // compared for equality.
  class ModelSubscriptionsTest : public ModelTest
  {};

  TEST_P(ModelSubscriptionsTest, CanvasModelIsSharedPerTokenAddressAndCanvas)
  {
    const Tandel::User user = addUser();
    const Tandel::PlainUserToken token = tokenOf(user);
    // A second token of the same user, to tell a registry keyed by token from one keyed by user.
    const Tandel::PlainUserToken otherToken = tokenOf(user);
    const QString canvas = QString::fromUtf8(addCanvas(user.id, QStringLiteral("None")));
    const auto owner = ownerFor(token, "10.2.0.1");
    ASSERT_TRUE(owner);

    const auto first = document(owner, user, canvas, GCI_CANVAS);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->docId(), canvas);
    EXPECT_EQ(first->docType(), QByteArray("zorv-tessary"));
    // The permissions kind reaches the same model.
    EXPECT_EQ(document(owner, user, canvas, GCI_CANVAS_PERMISSIONS), first);
    EXPECT_EQ(document(owner, user, canvas, GCI_CANVAS), first);
    // Three requests so far, over two kinds, and the constructor ran once.
    EXPECT_EQ(recording.constructed("widgetTree"), 1);
    const auto* made = Callory::RecordingFactories::recording(first);
    ASSERT_TRUE(made);
    // The record kept by the recording constructor shows what the model was built from: the very
    // owner of the request and an opened document.
    EXPECT_EQ(made->construction.owner, owner);
    ASSERT_TRUE(made->construction.document);

    // The canvas id stays the same while one other part of the key changes at a time: first the
    // address, then the token. Together with the first model that makes three constructions and
    // three entries.
    const auto elsewhere = document(ownerFor(token, "10.2.0.2"), user, canvas, GCI_CANVAS);
    const auto otherTokenModel = document(ownerFor(otherToken, "10.2.0.1"), user, canvas, GCI_CANVAS);
    ASSERT_TRUE(elsewhere && otherTokenModel);
    EXPECT_NE(elsewhere, first);
    EXPECT_NE(otherTokenModel, first);
    EXPECT_NE(otherTokenModel, elsewhere);
    EXPECT_EQ(recording.constructed("widgetTree"), 3);
    EXPECT_EQ(d().widgetTreeModels.size(), 3u);
  }

  TEST_P(ModelSubscriptionsTest, LookupRefreshesLastAccessAndKeepsTheActingUser)
  {
    const Tandel::User user = addUser();
    const QString canvas = QString::fromUtf8(addCanvas(user.id, QStringLiteral("None")));
    const auto owner = ownerFor(tokenOf(user), "10.2.1.1");
    const auto model = document(owner, user, canvas, GCI_CANVAS);
    ASSERT_TRUE(model);
    ASSERT_EQ(d().widgetTreeModels.size(), 1u);
    EXPECT_EQ(d().widgetTreeModels.begin()->lastAccess, now);

    // Without moving the clock, an entry that kept its old time could not be told from a refreshed
    // one.
    now += std::chrono::seconds(7);
    // The same user id with another full name. The lookup must still find the model, and must not
    // replace the user recorded when it was made.
    Tandel::User renamed = user;
    renamed.fullName = QStringLiteral("Someone Else");
    EXPECT_EQ(document(owner, renamed, canvas, GCI_CANVAS), model);
    EXPECT_EQ(d().widgetTreeModels.begin()->lastAccess, now);
    EXPECT_EQ(model->actingUser().fullName, user.fullName);
  }

  TEST_P(ModelSubscriptionsTest, ConcurrentMissesRegisterOneModel)
  {
    const Tandel::User user = addUser();
    const QString canvas = QString::fromUtf8(addCanvas(user.id, QStringLiteral("None")));
    const auto owner = ownerFor(tokenOf(user), "10.2.2.1");
    // Both requests are started before either is settled. Going through the helper document()
    // would finish the first one and turn the second into a plain registry hit.
    auto first = CalloryTestAccess::subscribeDocument(*callory, owner, user, canvas, GCI_CANVAS);
    auto second = CalloryTestAccess::subscribeDocument(*callory, owner, user, canvas, GCI_CANVAS);
    // Still open after the second request was made, so the second cannot have been served from a
    // finished first one.
    EXPECT_FALSE(first.isReady());
    ASSERT_TRUE(settle(first) && settle(second));
    ASSERT_EQ(outcomeOf(first), "ok");
    ASSERT_EQ(outcomeOf(second), "ok");
    // Both callers get the same model, although each began with a miss; the counts below confirm
    // one construction and one entry.
    EXPECT_EQ(std::move(first).value(), std::move(second).value());
    EXPECT_EQ(recording.constructed("widgetTree"), 1);
    EXPECT_EQ(d().widgetTreeModels.size(), 1u);
  }

  TEST_P(ModelSubscriptionsTest, ArchivedCanvasModelIsNotHandedOutAgain)
  {
    const Tandel::User user = addUser();
    const QString canvas = QString::fromUtf8(addCanvas(user.id, QStringLiteral("None")));
    const auto owner = ownerFor(tokenOf(user), "10.2.3.1");
    const auto old = document(owner, user, canvas, GCI_CANVAS);
    ASSERT_TRUE(old);
    // Only the model's state changes; its registry entry stays under the same key. The lookup
    // therefore has to ask the model and cannot go by the key alone.
    Callory::RecordingFactories::recording(old)->archived = true;
    EXPECT_FALSE(CalloryTestAccess::findDocumentModelById(*callory, canvas, owner, GCI_CANVAS));

    const auto fresh = document(owner, user, canvas, GCI_CANVAS);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(recording.constructed("widgetTree"), 2);
    // The archived entry stays until its sweep; the new model is not registered.
    ASSERT_EQ(d().widgetTreeModels.size(), 1u);
    EXPECT_EQ(d().widgetTreeModels.begin()->model, old);
  }

  TEST_P(ModelSubscriptionsTest, FolderTreeModelIgnoresTheDocumentId)
  {
    const Tandel::User user = addUser(true);
    const auto owner = ownerFor(tokenOf(user), "10.2.4.1");
    // The folder tree is asked for with an empty id and then with two made-up ones. One
    // construction for three requests shows that the id plays no part in finding it.
    const auto index = document(owner, user, QString(), GCI_SERVER_INDEX);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->docType(), QByteArray("server-index"));
    EXPECT_EQ(document(owner, user, QStringLiteral("anything"), GCI_SERVER_INDEX), index);
    EXPECT_EQ(document(owner, user, QStringLiteral("x"), GCI_SERVER_INDEX_PERMISSIONS), index);
    EXPECT_EQ(recording.constructed("serverIndex"), 1);
    const auto* made = Callory::RecordingFactories::recording(index);
    // The folder tree's constructor is also handed the server's own authentication handler, the
    // same object and not another one.
    EXPECT_EQ(made->construction.authHandler, server().authHandler());
    // The document info lookup disregards the id too, and answers alike for the folder tree and
    // its permissions kind.
    EXPECT_EQ(CalloryTestAccess::findDocumentInfoById(*callory, "any", owner, GCI_SERVER_INDEX),
              CalloryTestAccess::findDocumentInfoById(*callory, "", owner, GCI_SERVER_INDEX_PERMISSIONS));
  }

  // A canvas is opened by id alone; a folder tree asked for as a canvas must
  // not become a model of either kind.
  TEST_P(ModelSubscriptionsTest, FolderTreeAskedAsCanvasIsNotACanvas)
  {
    const Tandel::User user = addUser(true);
    // Made before the connection, so the connection's document list has it.
    const QString canvas = QString::fromUtf8(addCanvas(user.id, QStringLiteral("None")));
    const auto owner = ownerFor(tokenOf(user), "10.2.5.1");
    ASSERT_TRUE(owner);
    const QString indexId = QString::fromUtf8(serverIndexId(*owner));
    // An empty id here would make the requests below fail for a reason other than the document's
    // kind.
    ASSERT_FALSE(indexId.isEmpty());
    // A failure is compared as one string: a number or the word other, a blank, then the message.
    // One comparison thus covers both the error's class and its text.
    EXPECT_EQ(documentFailure(owner, user, indexId, GCI_CANVAS), "3 " + indexId.toStdString() + " is not a Canvas");
    // Checked before the second request, so it is the refusal of the first that is shown to leave
    // both registries empty.
    EXPECT_EQ(d().serverIndexModels.size(), 0u);
    EXPECT_EQ(d().widgetTreeModels.size(), 0u);
    EXPECT_EQ(recording.constructed("serverIndex"), 0);
    EXPECT_EQ(documentFailure(owner, user, indexId, GCI_CANVAS_PERMISSIONS),
              "3 " + indexId.toStdString() + " is not a Canvas permissions");
    // And a canvas is no folder tree: kinds 3 and 4 are never served.
    ASSERT_TRUE(owner->connection()->documents()->findDocumentInfoById(canvas.toUtf8()));
    EXPECT_EQ(documentFailure(owner, user, canvas, GCI_QUILLON), "3 " + canvas.toStdString() + " is not a Unknown");
    // An id that no document has gives a different message from a document of the wrong kind, even
    // for a kind that is not served.
    EXPECT_EQ(documentFailure(owner, user, QStringLiteral("nope"), GCI_PERSONAL_FOLDER),
              "3 Unknown nope was not found");
  }

  // The model constructor may give nothing; the request then fails instead
  // of being handed an empty model.
  TEST_P(ModelSubscriptionsTest, NoEmptyModelIsHandedOut)
  {
    Callory::ModelFactories factories = recording.factories();
    // Only this slot is replaced; the other constructors keep recording.
    factories.widgetTree = [](Callory::Callory&, Callory::ModelFactories::Owner, const Tandel::User&,
                              Callory::ModelFactories::Document) { return Callory::ModelFactories::DocumentPtr(); };
    // The object is remade before the owner is obtained, because an owner's connection belongs to
    // the object it was made with.
    remake(std::move(factories));
    const Tandel::User user = addUser();
    const QString canvas = QString::fromUtf8(addCanvas(user.id, QStringLiteral("None")));
    const auto owner = ownerFor(tokenOf(user), "10.2.6.1");
    // The document itself opens; the failure comes from the empty pointer the constructor gave.
    // The registry must stay empty too, or a later request would find an entry without a model.
    EXPECT_EQ(documentFailure(owner, user, canvas, GCI_CANVAS),
              "3 Document " + canvas.toStdString() + " could not be subscribed to");
    EXPECT_EQ(d().widgetTreeModels.size(), 0u);
  }

  TEST_P(ModelSubscriptionsTest, OnlyTheWholeTypeNameIsACanvas)
  {
    const Tandel::User user = addUser();
    const QString canvas = QString::fromUtf8(addCanvas(user.id, QStringLiteral("None")));
    const auto owner = ownerFor(tokenOf(user), "10.2.7.1");
    const auto model = document(owner, user, canvas, GCI_CANVAS);
    ASSERT_TRUE(model);
    // The opened document is taken from the construction record, so that addDocumentConnection can
    // be called on it directly, without another request.
    const auto opened = Callory::RecordingFactories::recording(model)->construction.document;
    ASSERT_TRUE(opened);
    // Emptied so that the sizes below count only what the direct calls register.
    d().widgetTreeModels.clear();

    TestSupport::LogCapture log;
    // One letter too many: a comparison that looked only at the beginning of the name would still
    // accept it.
    opened->documentInfo()->setDocumentType("zorv-tessaryx");
    EXPECT_FALSE(callory->addDocumentConnection(opened, owner, user));
    // Put back because the second call below uses the same document and must be accepted.
    opened->documentInfo()->setDocumentType("zorv-tessary");
    EXPECT_EQ(d().widgetTreeModels.size(), 0u);
    EXPECT_EQ(d().serverIndexModels.size(), 0u);
    // Exactly one error, naming the document and the type it was refused for; a second message
    // would fail the comparison as well.
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              QStringList{QStringLiteral("Document %1 has unsupported type zorv-tessaryx").arg(canvas)});

    // The whole name is: registered at the time of the call.
    now += std::chrono::seconds(3);
    const auto again = callory->addDocumentConnection(opened, owner, user);
    ASSERT_TRUE(again);
    ASSERT_EQ(d().widgetTreeModels.size(), 1u);
    EXPECT_EQ(d().widgetTreeModels.begin()->lastAccess, now);
    // The entry's key comes from the owner passed in: its token hash and its address.
    EXPECT_EQ(d().widgetTreeModels.begin()->token.hash(), owner->tokenHash().hash());
    EXPECT_EQ(d().widgetTreeModels.begin()->clientAddress, QByteArray("10.2.7.1"));
  }

  TEST_P(ModelSubscriptionsTest, ListModelsPerTokenOrPerTokenAndAddress)
  {
    const Tandel::User user = addUser(true);
    const Tandel::PlainUserToken token = tokenOf(user);
    const auto here = ownerFor(token, "10.2.8.1");
    const auto there = ownerFor(token, "10.2.8.2");

    const auto users = list(here, user, GCI_USER);
    ASSERT_TRUE(users);
    // Another address but the same token, so the users list is shared; the groups list below
    // behaves the same way.
    EXPECT_EQ(list(there, user, GCI_USER), users);
    EXPECT_EQ(recording.constructed("usersList"), 1);
    EXPECT_EQ(list(here, user, GCI_GROUP), list(there, user, GCI_GROUP));
    EXPECT_EQ(recording.constructed("groupsList"), 1);

    const auto canvases = list(here, user, GCI_CANVAS);
    // Asked for through the permissions kind, yet made by the same constructor: both lists count
    // as canvasList below. The address is part of this key, so the two callers do not share.
    const auto canvasesThere = list(there, user, GCI_CANVAS_PERMISSIONS);
    ASSERT_TRUE(canvases && canvasesThere);
    EXPECT_NE(canvases, canvasesThere);
    EXPECT_EQ(list(here, user, GCI_CANVAS), canvases);
    EXPECT_EQ(recording.constructed("canvasList"), 2);
    // Each canvas list sits on its own caller's folder tree.
    const auto* made = Callory::RecordingFactories::recording(canvases);
    ASSERT_TRUE(made && made->construction.serverIndex);
    // Making the list has already registered a folder tree for this caller, so this request finds
    // that one instead of making another. The count of 2 is one folder tree per address.
    EXPECT_EQ(made->construction.serverIndex, document(here, user, QString(), GCI_SERVER_INDEX));
    EXPECT_EQ(recording.constructed("serverIndex"), 2);

    auto unsupported = CalloryTestAccess::subscribeDocumentList(*callory, here, user, GCI_AUDIT_LOG);
    // The message carries the number of the kind that was asked for, here 12 for GCI_AUDIT_LOG.
    EXPECT_EQ(outcomeOf(unsupported), "1 Unsupported document type: 12");
  }

  TEST_P(ModelSubscriptionsTest, CanvasListNeedsTheFolderTreeModel)
  {
    Callory::ModelFactories factories = recording.factories();
    // The folder tree model can still be made, but the check of its type now says no. A canvas
    // list is built on that model, so the request has to end before the list's constructor is
    // reached.
    factories.isServerIndexModel = [](const Callory::DocumentModel&) { return false; };
    remake(std::move(factories));
    const Tandel::User user = addUser(true);
    const auto owner = ownerFor(tokenOf(user), "10.2.13.1");
    auto future = CalloryTestAccess::subscribeDocumentList(*callory, owner, user, GCI_CANVAS);
    ASSERT_TRUE(settle(future));
    EXPECT_EQ(outcomeOf(future), "1 Unexpected model type for server index");
    EXPECT_EQ(d().canvasListModels.size(), 0u);
    EXPECT_EQ(recording.constructed("canvasList"), 0);

    // A later request finds the registered list at once and refreshes it.
    // (A new object: the owner of the old one's connection goes with it.)
    remake(recording.factories());
    const auto fresh = ownerFor(tokenOf(user), "10.2.13.1");
    const auto made = list(fresh, user, GCI_CANVAS);
    ASSERT_TRUE(made);
    now += std::chrono::seconds(4);
    // Called directly and not through list(), so that isReady can be checked before anything is
    // settled: a registered list is answered without waiting.
    auto again = CalloryTestAccess::subscribeDocumentList(*callory, fresh, user, GCI_CANVAS);
    ASSERT_TRUE(again.isReady());
    EXPECT_EQ(again.value(), made);
    EXPECT_EQ(d().canvasListModels.begin()->lastAccess, now);
  }

  TEST_P(ModelSubscriptionsTest, IdsThatAreNoNumbersFailBeforeTheEngineIsAsked)
  {
    const Tandel::User user = addUser(true);
    const auto owner = ownerFor(tokenOf(user), "10.2.9.1");
    // Starts with a valid number on purpose: a parser that stopped at the first letter would read
    // 12 and go on. The whole text must be a number.
    auto group = CalloryTestAccess::subscribeDocument(*callory, owner, user, QStringLiteral("12a"), GCI_GROUP);
    // Ready without being settled, so the refusal happened within the call itself.
    ASSERT_TRUE(group.isReady());
    EXPECT_EQ(outcomeOf(group), "4 Group ID 12a is not an integer");
    auto tokens = CalloryTestAccess::subscribeDocument(*callory, owner, user, QStringLiteral("x1"), GCI_API_TOKENS);
    ASSERT_TRUE(tokens.isReady());
    EXPECT_EQ(outcomeOf(tokens), "4 User ID x1 is not an integer");
    // Counts cannot be negative, so a sum of 0 means that neither constructor ran.
    EXPECT_EQ(recording.constructed("groupMembers") + recording.constructed("apiTokens"), 0);

    // Well-formed numbers pass the parsing and fail later, when no such group or user is found.
    // These failures read other in place of a number.
    EXPECT_EQ(documentFailure(owner, user, QStringLiteral("987654"), GCI_GROUP),
              "other Couldn't find a group with id 987654");
    EXPECT_EQ(documentFailure(owner, user, QStringLiteral("987654"), GCI_API_TOKENS),
              "other Couldn't find a user with id 987654");
    const QString userId = QString::number(user.id);
    // The test makes no group itself; it relies on group 1 being on the server from the start.
    const auto members = document(owner, user, QStringLiteral("1"), GCI_GROUP);
    const auto apiTokens = document(owner, user, userId, GCI_API_TOKENS);
    ASSERT_TRUE(members && apiTokens);
    EXPECT_EQ(members->docId(), QStringLiteral("1"));
    // Per token: another address of the same token shares them.
    const auto there = ownerFor(tokenOf(user), "10.2.9.2");
    // tokenOf gives a new token here, so the address and the token both differ, and the same group
    // of the same user becomes a second model.
    EXPECT_NE(document(there, user, QStringLiteral("1"), GCI_GROUP), members);
    // Built from the first owner's token hash with a third address, so that the address is all
    // that differs between the two.
    const auto sameToken = std::make_shared<Callory::ConnectionOwner>(owner->tokenHash(), QByteArray("10.2.9.3"));
    EXPECT_EQ(document(sameToken, user, QStringLiteral("1"), GCI_GROUP), members);
    EXPECT_EQ(document(sameToken, user, userId, GCI_API_TOKENS), apiTokens);
    // The configuration and the audit log need no id. The counts of 1 below show that both owners
    // were served by one model of each.
    EXPECT_EQ(document(sameToken, user, QString(), GCI_SERVER_CONFIG),
              document(owner, user, QString(), GCI_SERVER_CONFIG));
    EXPECT_EQ(document(sameToken, user, QString(), GCI_AUDIT_LOG), document(owner, user, QString(), GCI_AUDIT_LOG));
    EXPECT_EQ(recording.constructed("serverConfig"), 1);
    EXPECT_EQ(recording.constructed("auditLog"), 1);
    // Users are served as a list only; asked for as a single document, the kind is refused.
    EXPECT_EQ(documentFailure(owner, user, QString(), GCI_USER), "1 GCI_USER doesn't have document model");
  }

  TEST_P(ModelSubscriptionsTest, ClientModelOnlyForLiveClients)
  {
    const Tandel::User user = addUser();
    const auto owner = ownerFor(tokenOf(user), "10.2.10.1");
    // The refusal must not be remembered: the same id succeeds below once the client counts as
    // live.
    EXPECT_EQ(documentFailure(owner, user, QStringLiteral("wall-1"), GCI_CLIENT), "3 Client wall-1 is offline");
    recording.setLiveClient(QStringLiteral("wall-1"), true);
    const auto model = document(owner, user, QStringLiteral("wall-1"), GCI_CLIENT);
    ASSERT_TRUE(model);
    EXPECT_EQ(document(owner, user, QStringLiteral("wall-1"), GCI_CLIENT), model);
    // Two successful requests and one construction; the refused request never reached the
    // constructor.
    EXPECT_EQ(recording.constructed("clientState"), 1);
  }

  TEST_P(ModelSubscriptionsTest, GuestModelsAreMadeOnce)
  {
    // These calls take neither owner nor user. The check further down shows that the guest is the
    // acting user.
    auto first = CalloryTestAccess::subscribeGuestServerConfig(*callory);
    auto second = CalloryTestAccess::subscribeGuestServerConfig(*callory);
    // Nothing is settled first: guest models are there when the call returns.
    ASSERT_TRUE(first.hasValue() && second.hasValue());
    EXPECT_EQ(first.value(), second.value());
    EXPECT_EQ(first.value()->actingUser().id, Tandel::UserManager::guestUserId());
    EXPECT_EQ(recording.constructed("serverConfig"), 1);
    auto users = CalloryTestAccess::subscribeGuestUsersModel(*callory);
    auto usersAgain = CalloryTestAccess::subscribeGuestUsersModel(*callory);
    ASSERT_TRUE(users.hasValue() && usersAgain.hasValue());
    EXPECT_EQ(users.value(), usersAgain.value());
    EXPECT_EQ(recording.constructed("usersList"), 1);
    // In no registry: never swept.
    callory->runGC();
    // A swept model would have to be made again, which would raise the count below to 2.
    EXPECT_EQ(CalloryTestAccess::subscribeGuestServerConfig(*callory).value(), first.value());
    EXPECT_EQ(recording.constructed("serverConfig"), 1);
  }

  TEST_P(ModelSubscriptionsTest, EmptyConstructorSlotsAreNotImplemented)
  {
    // A default-made set of factories has no constructor in any slot.
    remake(Callory::ModelFactories{});
    const Tandel::User user = addUser(true);
    const auto owner = ownerFor(tokenOf(user), "10.2.11.1");
    // The id 1 is a valid number, so the group and token kinds cannot fail on the form of their id
    // instead.
    for (GoDocumentType type :
         {GCI_CANVAS, GCI_SERVER_INDEX, GCI_GROUP, GCI_API_TOKENS, GCI_AUDIT_LOG, GCI_SERVER_CONFIG, GCI_CLIENT})
      EXPECT_EQ(documentFailure(owner, user, QStringLiteral("1"), type), "2 Not implemented") << type;
    // The list requests have slots of their own, so they are tried separately from the single
    // documents.
    for (GoDocumentType type : {GCI_CANVAS, GCI_CLIENT, GCI_USER, GCI_GROUP})
    {
      auto future = CalloryTestAccess::subscribeDocumentList(*callory, owner, user, type);
      EXPECT_EQ(outcomeOf(future), "2 Not implemented") << type;
    }
    EXPECT_EQ(outcomeOf(CalloryTestAccess::subscribeGuestServerConfig(*callory)), "2 Not implemented");
    // The opened canvas and folder tree kinds must leave no entry behind when there is nothing to
    // make a model with.
    EXPECT_EQ(d().serverIndexModels.size() + d().widgetTreeModels.size(), 0u);
  }

  TEST_P(ModelSubscriptionsTest, FailingConstructorRegistersNothing)
  {
    // From here on the recording constructor for the users list refuses, and its error becomes the
    // outcome of the request.
    recording.setFailing(QStringLiteral("usersList"), true);
    const Tandel::User user = addUser(true);
    const auto owner = std::make_shared<Callory::ConnectionOwner>(tokenOf(user).hash, QByteArray("10.2.12.1"));
    auto future = CalloryTestAccess::subscribeDocumentList(*callory, owner, user, GCI_USER);
    EXPECT_EQ(outcomeOf(future), "1 Recording model usersList refused");
    // With nothing registered, the token's place stays free and a later request is not handed a
    // model that was never finished.
    EXPECT_EQ(d().usersListModels.size(), 0u);
  }

  // Each test above runs twice, once with file storage and once with Postgres; storageParam names
  // the two instances.
  INSTANTIATE_TEST_SUITE_P(Storage, ModelSubscriptionsTest,
                           testing::Values(ServerStorage::Files, ServerStorage::Postgres), storageParam);
} // namespace
