// ApiTokensModelTest.cpp - the API tokens model made by the server's REST
// object on a real engine server (both storage modes), driven directly: the
// token listeners follow the subscribers (the first registers them once, the
// last one's unsubscribe removes them), and a token event still queued when
// the collection frees the model runs nothing.
#include "support/ModelTestSupport.hpp"

#include <Callory/admin/ApiTokensModel.hpp>
#include <Callory/core/ElementTags.hpp>

#include <Tandel/accounts/AuthHandler.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <array>
#include <set>

using namespace CalloryModelTest;
using TandelTest::ServerStorage;

namespace
{
  class ApiTokensModelTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
      user = addUser();
      plain = tokenOf(user);
      owner = ownerFor(plain, "10.9.0.1");
      ASSERT_TRUE(owner);
    }

    void TearDown() override
    {
      // The owner's connection ends through the server's executor, which
      // the fixture's TearDown destroys.
      owner.reset();
      ModelTest::TearDown();
    }

    std::shared_ptr<Callory::DocumentModel> tokensModel()
    {
      return document(owner, user, QString::number(user.id), GCI_API_TOKENS);
    }

    /// Listeners on the handler's three token events (the REST object's own
    /// included).
    std::array<int, 3> listenerCounts()
    {
      Tandel::AuthHandler& auth = *server().authHandler();
      return {auth.onTokenCreated.listenerCount(), auth.onTokenUpdated.listenerCount(),
              auth.onTokenRemoved.listenerCount()};
    }

    static std::array<int, 3> plusOne(std::array<int, 3> counts)
    {
      for (int& count : counts)
        ++count;
      return counts;
    }

    static Callory::Request requestOf(int requestId)
    {
      Callory::Request request;
      request.requestId = requestId;
      request.remoteAddr = "10.9.0.1";
      return request;
    }

    /// Subscribes `requestId` to the list and waits for its first answer.
    void subscribeList(Callory::DocumentModel& model, int requestId)
    {
      model.subscribeElementList(requestOf(requestId), typeid(Callory::ApiToken), {});
      ASSERT_TRUE(pump([&] { return !answersTo(requestId).empty(); }));
    }

    Tandel::UserToken apiTokenEvent(const QString& description) const
    {
      Tandel::UserToken token = plain;
      token.description = description;
      return token;
    }

    Tandel::User user;
    Tandel::PlainUserToken plain;
    std::shared_ptr<Callory::ConnectionOwner> owner;
  };

  // The first subscriber (list or element) registers the three listeners
  // once, later ones add none, an unknown id changes nothing, the last
  // unsubscribe removes them, and a new subscriber registers them again. A
  // subscription whose first answer fails adds nothing.
  TEST_P(ApiTokensModelTest, ListenersFollowSubscribers)
  {
    const auto model = tokensModel();
    ASSERT_TRUE(model);
    const std::array<int, 3> idle = listenerCounts();

    model->subscribeElement(requestOf(10), typeid(Callory::ApiToken), QStringLiteral("no-such-id"), {});
    ASSERT_TRUE(pump([&] { return !answersTo(10).empty(); }));
    EXPECT_EQ(answersTo(10)[0].code, ERR_CODE_NOT_FOUND);
    EXPECT_EQ(answersTo(10)[0].text, "Token no-such-id not found");
    EXPECT_FALSE(model->hasSubscribers());
    EXPECT_EQ(listenerCounts(), idle);

    subscribeList(*model, 11);
    EXPECT_FALSE(answersTo(11)[0].isStatus) << answersTo(11)[0].text;
    EXPECT_EQ(listenerCounts(), plusOne(idle));
    model->subscribeElement(requestOf(12), typeid(Callory::ApiToken), plain.hash.hash(), {});
    ASSERT_TRUE(pump([&] { return !answersTo(12).empty(); }));
    EXPECT_FALSE(answersTo(12)[0].isStatus) << answersTo(12)[0].text;
    EXPECT_EQ(model->subscribers(), (std::set<int>{11, 12}));
    EXPECT_EQ(listenerCounts(), plusOne(idle));

    model->unsubscribe(99);
    EXPECT_EQ(listenerCounts(), plusOne(idle));
    model->unsubscribe(11);
    EXPECT_TRUE(model->hasSubscriber(12));
    EXPECT_EQ(listenerCounts(), plusOne(idle));
    model->unsubscribe(12);
    EXPECT_FALSE(model->hasSubscribers());
    EXPECT_EQ(listenerCounts(), idle);

    subscribeList(*model, 13);
    EXPECT_EQ(listenerCounts(), plusOne(idle));
    model->unsubscribe(13);
    EXPECT_EQ(listenerCounts(), idle);
  }

  // An event raised while the model listens reaches its subscriber; one still
  // queued on the main thread when the collection frees the model finds the
  // listener owner gone and runs nothing (under AddressSanitizer a call into
  // the freed model would show as a use after free).
  TEST_P(ApiTokensModelTest, QueuedEventAfterCollectionRunsNothing)
  {
    std::shared_ptr<Callory::DocumentModel> model = tokensModel();
    ASSERT_TRUE(model);
    Tandel::AuthHandler& auth = *server().authHandler();
    subscribeList(*model, 21);

    auth.onTokenUpdated.raise(apiTokenEvent(QStringLiteral("delivered")));
    ASSERT_TRUE(pump([&] { return answersTo(21).size() == 2; }));
    const QJsonDocument delivered = QJsonDocument::fromJson(QByteArray::fromStdString(answersTo(21)[1].text));
    ASSERT_TRUE(delivered.isArray()) << answersTo(21)[1].text;
    EXPECT_EQ(delivered.array().at(0).toObject().value(QStringLiteral("description")).toString(),
              QStringLiteral("delivered"));

    // Queued now (the listener posts to the main thread), run only later.
    auth.onTokenUpdated.raise(apiTokenEvent(QStringLiteral("queued")));
    auth.onTokenRemoved.raise(plain.hash, Tandel::TokenFlag::ApiTokens, user.id);
    model->unsubscribe(21);
    const std::weak_ptr<Callory::DocumentModel> watched = model;
    model.reset();
    callory->runGC();
    EXPECT_TRUE(watched.expired());
    drainMainThread();
    EXPECT_EQ(answersTo(21).size(), 2u);
  }

  // Deleting a followed token sends its element subscriber the object's
  // notice and then status 3, its list subscriber [notice], and the deleting
  // request a bare success.
  TEST_P(ApiTokensModelTest, DeletionEndsElementSubscription)
  {
    const auto model = tokensModel();
    ASSERT_TRUE(model);
    // Another token than the one the connection signed in with.
    const Tandel::PlainUserToken followed = tokenOf(user);
    const QString id = followed.hash.hash();
    model->subscribeElement(requestOf(31), typeid(Callory::ApiToken), id, {});
    subscribeList(*model, 32);
    ASSERT_TRUE(pump([&] { return !answersTo(31).empty(); }));

    model->deleteElement(requestOf(33), typeid(Callory::ApiToken), id, {});
    ASSERT_TRUE(pump([&] { return answersTo(31).size() == 3 && answersTo(32).size() == 2; }))
      << answersTo(31).size() << " " << answersTo(32).size();
    const std::string notice = R"({"id":")" + id.toStdString() + R"(","state":"deleted"})";
    EXPECT_FALSE(answersTo(31)[1].isStatus);
    EXPECT_EQ(answersTo(31)[1].text, notice);
    EXPECT_TRUE(answersTo(31)[2].isStatus);
    EXPECT_EQ(answersTo(31)[2].code, ERR_CODE_NOT_FOUND);
    EXPECT_EQ(answersTo(31)[2].text, "Token " + id.toStdString() + " was deleted");
    EXPECT_EQ(answersTo(32)[1].text, "[" + notice + "]");
    ASSERT_TRUE(pump([&] { return !answersTo(33).empty(); }));
    EXPECT_TRUE(answersTo(33)[0].isStatus);
    EXPECT_EQ(answersTo(33)[0].code, ERR_CODE_SUCCESS);
    // The entries stay until their requests end.
    EXPECT_TRUE(model->hasSubscriber(31));
  }

  // The model's identity and its refusals: another element type (getElement
  // reports it), and assets.
  TEST_P(ApiTokensModelTest, IdentityAndRefusals)
  {
    const auto model = tokensModel();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->docId(), QString::number(user.id));
    EXPECT_EQ(model->docType(), QByteArray("api-tokens"));
    EXPECT_FALSE(model->hasBeenArchived());
    EXPECT_FALSE(model->hasUploadingAssets());

    const std::string wrongType =
      "ApiTokensModel doesn't support operations on element type Callory::ServerConfigSetting";
    const std::type_index other = typeid(Callory::ServerConfigSetting);
    EXPECT_FALSE(model->getElement(requestOf(41), other, plain.hash.hash(), {}));
    model->getElementList(requestOf(42), other, {});
    model->subscribeElementList(requestOf(43), other, {});
    model->createElement(requestOf(44), other, {{QStringLiteral("description"), QStringLiteral("x")}});
    model->deleteElement(requestOf(45), other, plain.hash.hash(), {});
    for (int requestId = 41; requestId <= 45; ++requestId)
    {
      SCOPED_TRACE(requestId);
      ASSERT_EQ(answersTo(requestId).size(), 1u);
      EXPECT_EQ(answersTo(requestId)[0].code, ERR_CODE_INTERNAL_SERVER_ERROR);
      EXPECT_EQ(answersTo(requestId)[0].text, wrongType);
    }
    EXPECT_FALSE(model->hasSubscribers());
    model->getAsset(requestOf(46), typeid(Callory::ApiToken), plain.hash.hash());
    ASSERT_EQ(answersTo(46).size(), 1u);
    EXPECT_EQ(answersTo(46)[0].code, ERR_CODE_INTERNAL_SERVER_ERROR);
    EXPECT_EQ(answersTo(46)[0].text, "ApiTokensModel doesn't support getAsset method");
    EXPECT_TRUE(model->getElement(requestOf(47), typeid(Callory::ApiToken), plain.hash.hash(), {}));
    ASSERT_TRUE(pump([&] { return !answersTo(47).empty(); }));
    EXPECT_FALSE(answersTo(47)[0].isStatus) << answersTo(47)[0].text;
  }

  // A client that leaves while its subscription's token list is read gets no
  // subscriber: the model stays collectable and registers no listener.
  TEST_P(ApiTokensModelTest, ClientGoneBeforeSubscribed)
  {
    const auto model = tokensModel();
    ASSERT_TRUE(model);
    const std::array<int, 3> idle = listenerCounts();
    model->subscribeElementList(requestOf(71), typeid(Callory::ApiToken), {});
    model->subscribeElement(requestOf(72), typeid(Callory::ApiToken), plain.hash.hash(), {});
    Callory::CalloryTestAccess::unsubscribe(*callory, 71);
    Callory::CalloryTestAccess::unsubscribe(*callory, 72);
    // A later read's answer comes after the two subscriptions' steps.
    model->getElementList(requestOf(73), typeid(Callory::ApiToken), {});
    ASSERT_TRUE(pump([&] { return !answersTo(73).empty(); }));
    EXPECT_FALSE(model->hasSubscribers());
    EXPECT_EQ(listenerCounts(), idle);
    EXPECT_TRUE(answersTo(71).empty());
    EXPECT_TRUE(answersTo(72).empty());
  }

  INSTANTIATE_TEST_SUITE_P(Storage, ApiTokensModelTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                           storageParam);
} // namespace
