// ServerIndexModelTest.cpp - the folder tree model itself on a real engine
// server in both storage modes, its answers recorded: the tree listeners live
// exactly while the model has subscribers, an erased folder ends its folder
// and permissions subscriptions with their codes, and other element types
// and assets are refused with code 1.
#include "support/ModelTestSupport.hpp"

#include <Callory/foldertree/ServerIndexModel.hpp>

#include <Folders/serverindex/ServerIndexRootFolder.hpp>

#include <Fabrel/serverindex/ServerIndexFolder.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

using namespace CalloryModelTest;

namespace
{
  class ServerIndexModelTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
      user = addUser(true);
      owner = ownerFor(tokenOf(user), "10.4.2.1");
      model = std::dynamic_pointer_cast<Callory::ServerIndexModel>(document(owner, user, QString(), GCI_SERVER_INDEX));
      ASSERT_TRUE(model);
      ASSERT_TRUE(model->rootFolder());
    }

    void TearDown() override
    {
      // The model and the connection go before the REST object and the server.
      model.reset();
      owner.reset();
      ModelTest::TearDown();
    }

    static const std::type_index& folderType()
    {
      static const std::type_index type(typeid(Fabrel::ServerIndexFolder));
      return type;
    }

    static Callory::Request request(int requestId)
    {
      Callory::Request r;
      r.requestId = requestId;
      r.remoteAddr = "10.4.2.1";
      return r;
    }

    /// A new folder below the root, made through the model as request
    /// `requestId`; its id.
    QByteArray create(int requestId, const QString& name)
    {
      model->createElement(request(requestId), folderType(),
                           {{QStringLiteral("name"), name}, {QStringLiteral("folder_id"), model->rootFolder()->id()}});
      EXPECT_TRUE(pump([&] { return !answersTo(requestId).empty(); }));
      const auto answers = answersTo(requestId);
      if (answers.empty() || answers[0].isStatus)
      {
        ADD_FAILURE() << (answers.empty() ? "no answer" : answers[0].text);
        return {};
      }
      return QJsonDocument::fromJson(QByteArray::fromStdString(answers[0].text))
        .object()
        .value(QStringLiteral("id"))
        .toString()
        .toUtf8();
    }

    /// Whether some data answer to `requestId` holds `part`.
    static bool answered(int requestId, const QByteArray& part)
    {
      for (const auto& answer : answersTo(requestId))
        if (!answer.isStatus && QByteArray::fromStdString(answer.text).contains(part))
          return true;
      return false;
    }

    Tandel::User user;
    std::shared_ptr<Callory::ConnectionOwner> owner;
    std::shared_ptr<Callory::ServerIndexModel> model;
  };

  TEST_P(ServerIndexModelTest, ListenersLiveWhileThereAreSubscribers)
  {
    model->subscribeElementList(request(11), folderType(), {});
    ASSERT_EQ(answersTo(11).size(), 1u);
    EXPECT_TRUE(model->hasListSubscriber(11));
    EXPECT_EQ(model->subscribers(), std::set<int>{11});

    const QByteArray one = create(12, QStringLiteral("one"));
    ASSERT_TRUE(pump([&] { return answered(11, one); }));
    // Each change after the first answer is a one-element array.
    const auto changes = answersTo(11);
    for (std::size_t i = 1; i < changes.size(); ++i)
      EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(changes[i].text)).array().size(), 1)
        << changes[i].text;

    // A request that holds no subscription changes nothing.
    model->unsubscribe(99);
    EXPECT_TRUE(model->hasSubscribers());
    model->unsubscribe(11);
    EXPECT_FALSE(model->hasSubscribers());
    const std::size_t before = answersTo(11).size();
    const QByteArray two = create(13, QStringLiteral("two"));
    drainMainThread();
    EXPECT_EQ(answersTo(11).size(), before);
    EXPECT_FALSE(answered(11, two));

    // The next subscription listens again.
    model->subscribeElementList(request(14), folderType(), {});
    EXPECT_TRUE(answered(14, two));
    const QByteArray three = create(15, QStringLiteral("three"));
    ASSERT_TRUE(pump([&] { return answered(14, "[{\"access\"") && answered(14, three); }));
  }

  TEST_P(ServerIndexModelTest, ErasedFolderEndsItsSubscriptions)
  {
    const QByteArray id = create(21, QStringLiteral("doomed"));
    ASSERT_FALSE(id.isEmpty());
    model->subscribeElement(request(22), folderType(), QString::fromUtf8(id), {});
    model->subscribeElement(request(23), folderType(), QString::fromUtf8(id),
                            {{QStringLiteral("action"), QStringLiteral("permissions")}});
    ASSERT_TRUE(pump([&] { return !answersTo(22).empty() && !answersTo(23).empty(); }));
    EXPECT_TRUE(model->hasFolderSubscriber(22));
    EXPECT_TRUE(model->hasPermissionsSubscriber(23));

    // Erased from the tree (this user has no trash folder to delete into).
    auto erased = model->rootFolder()->removeEntry(QString::fromUtf8(id), false, {});
    ASSERT_TRUE(settle(erased));
    ASSERT_EQ(outcomeOf(erased), "ok");
    ASSERT_TRUE(pump([&] { return answersTo(22).back().isStatus && answersTo(23).back().isStatus; }));

    const auto folder = answersTo(22);
    ASSERT_GE(folder.size(), 3u);
    EXPECT_EQ(folder[folder.size() - 2].text, "{\"id\":\"" + id.toStdString() + "\",\"state\":\"deleted\"}");
    EXPECT_EQ(folder.back().code, 3);
    EXPECT_EQ(folder.back().text, "Folder " + id.toStdString() + " was deleted");
    EXPECT_EQ(answersTo(23).back().code, 6);
    EXPECT_EQ(answersTo(23).back().text, "Can't get permissions of node " + id.toStdString());
    // The subscriptions stay until the core ends them.
    EXPECT_TRUE(model->hasFolderSubscriber(22));
    model->unsubscribe(22);
    model->unsubscribe(23);
    EXPECT_FALSE(model->hasSubscribers());
  }

  TEST_P(ServerIndexModelTest, OtherElementTypesAndAssetsAreRefused)
  {
    model->getElementList(request(31), typeid(int), {});
    model->createElement(request(32), typeid(int), {});
    model->getAsset(request(33), folderType(), QStringLiteral("x"));
    for (int requestId : {31, 32})
    {
      ASSERT_EQ(answersTo(requestId).size(), 1u);
      EXPECT_EQ(answersTo(requestId)[0].code, 1);
      EXPECT_EQ(answersTo(requestId)[0].text, "ServerIndex doesn't support operations on element type int");
    }
    ASSERT_EQ(answersTo(33).size(), 1u);
    EXPECT_EQ(answersTo(33)[0].code, 1);
    EXPECT_EQ(answersTo(33)[0].text, "ServerIndex doesn't support operations on assets. WidgetType: "
                                     "Fabrel::ServerIndexFolder, WidgetId: x");
    // Query actions: "copy" on a read is a plain read; an unknown one too.
    EXPECT_EQ(Callory::folderQueryAction({{QStringLiteral("action"), QStringLiteral("copy")}}),
              Callory::FolderQueryAction::COPY);
    EXPECT_EQ(Callory::folderQueryAction({{QStringLiteral("action"), QStringLiteral("Rename")}}),
              Callory::FolderQueryAction::UNKNOWN);
    EXPECT_EQ(Callory::folderQueryAction({}), Callory::FolderQueryAction::UNKNOWN);
  }

  INSTANTIATE_TEST_SUITE_P(Storage, ServerIndexModelTest,
                           testing::Values(TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres),
                           storageParam);
} // namespace
