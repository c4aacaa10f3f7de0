// ServerConfigModelTest.cpp - the server configuration model made by the
// server's REST object (both storage modes), driven directly: what it is,
// the refused operations with their exact texts, the element-type check, the
// actions that are not recognised and the logged unsubscribe.
#include "support/ModelTestSupport.hpp"

#include <Callory/core/ElementTags.hpp>

#include <Tandel/accounts/UserManager.hpp>

#include <TestSupport/LogCapture.hpp>

#include <functional>
#include <string>

using namespace CalloryModelTest;
using TandelTest::ServerStorage;

namespace
{
  // Drives one model per test directly: document() makes it, a request with a chosen number goes
  // in, and the answer is looked up under that same number. The number is the only link between a
  // call and its answer, so no two calls in a test share one. SetUp leaves an administrator and a
  // connection owner behind for two of the tests; the third makes its own plain user and owner.
  class ServerConfigModelTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      // A fatal failure in the base SetUp only returns from that function, so without this check
      // the lines below would run on a half-built fixture.
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
      admin = addUser(true);
      owner = ownerFor(tokenOf(admin), "10.8.0.1");
      // A fatal failure here makes gtest skip the test body, so the tests can use owner without
      // testing it again.
      ASSERT_TRUE(owner);
    }

    void TearDown() override
    {
      // Released before the base tears down; as a member it would otherwise live until the
      // fixture's destructor, which runs later. TearDown also runs after a failed SetUp, where
      // resetting an empty pointer does nothing.
      owner.reset();
      ModelTest::TearDown();
    }

    static Callory::Request requestOf(int requestId)
    {
      Callory::Request request;
      request.requestId = requestId;
      return request;
    }

    /// "<code> <text>" of the one answer to `requestId`.
    static std::string onlyAnswer(int requestId)
    {
      const auto answers = answersTo(requestId);
      // No answer gives "0 answers" and a double one "2 answers". Neither equals an expected text,
      // so the comparison fails readably and answers[0] is never read from an empty list.
      if (answers.size() != 1)
        return std::to_string(answers.size()) + " answers";
      return std::to_string(answers[0].code) + " " + answers[0].text;
    }

    Tandel::User admin;
    std::shared_ptr<Callory::ConnectionOwner> owner;
  };

  // The model's identity, and every operation it refuses with code 1 and its
  // text; getElement reports the refusal.
  TEST_P(ServerConfigModelTest, RefusedOperations)
  {
    const auto model = document(owner, admin, QString(), GCI_SERVER_CONFIG);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->docId(), QStringLiteral("ServerConfigModel"));
    EXPECT_EQ(model->docType(), QByteArray("server-config"));
    EXPECT_FALSE(model->hasSubscribers());
    EXPECT_FALSE(model->hasBeenArchived());
    EXPECT_FALSE(model->hasUploadingAssets());
    EXPECT_EQ(model->actingUser().id, admin.id);

    const std::type_index setting = typeid(Callory::ServerConfigSetting);
    const std::type_index token = typeid(Callory::ApiToken);
    const QString id = QStringLiteral("x1");
    // The calls capture model, setting, token and id by reference, so the rows may not outlive
    // this test body. The answer has the form onlyAnswer() returns.
    struct Row
    {
      const char* name;
      std::function<void(const Callory::Request&)> call;
      std::string answer;
    };
    // The texts are compared character by character, so their uneven punctuation counts: a comma
    // before WidgetId in some, two spaces after "method." for getAsset.
    const Row rows[] = {
      {"subscribe list", [&](const Callory::Request& r) { model->subscribeElementList(r, setting, {}); },
       "1 ServerConfigModel doesn't support subscribeElementList method. WidgetType: Callory::ServerConfigSetting"},
      {"get element", [&](const Callory::Request& r) { EXPECT_FALSE(model->getElement(r, setting, id, {})); },
       "1 ServerConfigModel doesn't support getElement method. WidgetType: Callory::ServerConfigSetting WidgetId: x1"},
      {"subscribe element", [&](const Callory::Request& r) { model->subscribeElement(r, setting, id, {}); },
       "1 ServerConfigModel doesn't support subscribeElement method. WidgetType: Callory::ServerConfigSetting, "
       "WidgetId: x1"},
      {"asset", [&](const Callory::Request& r) { model->getAsset(r, setting, id); },
       "1 ServerConfigModel doesn't support getAsset method.  WidgetType: Callory::ServerConfigSetting WidgetId: x1"},
      {"create", [&](const Callory::Request& r) { model->createElement(r, setting, {}); },
       "1 ServerConfigModel doesn't support createElement method. WidgetType: Callory::ServerConfigSetting"},
      {"delete", [&](const Callory::Request& r) { model->deleteElement(r, setting, id, {}); },
       "1 ServerConfigModel doesn't support deleteElement method. WidgetType: Callory::ServerConfigSetting, "
       "WidgetId: x1"},
      {"list of another type", [&](const Callory::Request& r) { model->getElementList(r, token, {}); },
       "1 ServerConfigModel doesn't support operations on element type Callory::ApiToken"},
      {"set of another type",
       [&](const Callory::Request& r) {
         // An action is given, yet the expected answer names the element type: the type is checked
         // before the action. Both refusals have code 1, so only the text tells them apart.
         model->setElement(r, token, id, {{QStringLiteral("action"), QStringLiteral("update_server_settings")}});
       },
       "1 ServerConfigModel doesn't support operations on element type Callory::ApiToken"},
      {"no action", [&](const Callory::Request& r) { model->setElement(r, setting, id, {}); }, "1 Unknown action"},
      {"action in another case",
       [&](const Callory::Request& r) {
         // Here the type is accepted, and the name differs from the one above only in its
         // capitals, so the comparison must be case-sensitive.
         model->setElement(r, setting, id, {{QStringLiteral("action"), QStringLiteral("Update_Server_Settings")}});
       },
       "1 Unknown action"},
      {"action not a text",
       [&](const Callory::Request& r) { model->setElement(r, setting, id, {{QStringLiteral("action"), 1.0}}); },
       "1 Unknown action"},
    };
    // Incremented before each call, so the eleven rows use 101 to 111.
    int requestId = 100;
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      row.call(requestOf(++requestId));
      EXPECT_EQ(onlyAnswer(requestId), row.answer);
    }
  }

  // unsubscribe answers nothing and logs its refusal at ERROR.
  TEST_P(ServerConfigModelTest, UnsubscribeIsLogged)
  {
    const auto model = document(owner, admin, QString(), GCI_SERVER_CONFIG);
    ASSERT_TRUE(model);
    TestSupport::LogCapture log;
    model->unsubscribe(57);
    EXPECT_TRUE(answersTo(57).empty());
    // contains() on a string list matches a whole entry, not a part of one, so the logged text
    // must be exactly this.
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR)
                  .contains(QStringLiteral("ServerConfigModel doesn't support unsubscribe method. requestId: 57")))
      << log.texts().join('\n').toStdString();
  }

  // A model whose acting user is no administrator refuses every action with
  // 6 before it looks at the action; after its user becomes an administrator
  // the action is read.
  TEST_P(ServerConfigModelTest, NonAdministratorRefusedBeforeTheAction)
  {
    const Tandel::User plain = addUser();
    const auto model = document(ownerFor(tokenOf(plain), "10.8.0.2"), plain, QString(), GCI_SERVER_CONFIG);
    ASSERT_TRUE(model);
    const std::type_index setting = typeid(Callory::ServerConfigSetting);
    // "nothing" is no known action: a model that read the action first would answer "1 Unknown
    // action" instead of 6.
    model->setElement(requestOf(61), setting, QString(), {{QStringLiteral("action"), QStringLiteral("nothing")}});
    EXPECT_EQ(onlyAnswer(61), "6 This endpoint is available only for an admin user");
    model->setElement(requestOf(62), setting, QString(), {});
    EXPECT_EQ(onlyAnswer(62), "6 This endpoint is available only for an admin user");
    // Only this copy is changed and no account is updated, so the last answer depends on the model
    // using the user handed to setActingUser.
    Tandel::User promoted = plain;
    promoted.admin = true;
    model->setActingUser(promoted);
    // The same action as request 61; only the acting user differs, which turns the 6 into a 1.
    model->setElement(requestOf(63), setting, QString(), {{QStringLiteral("action"), QStringLiteral("nothing")}});
    EXPECT_EQ(onlyAnswer(63), "1 Unknown action");
  }

  // Each of the three tests runs once per storage mode, six runs in all.
  INSTANTIATE_TEST_SUITE_P(Storage, ServerConfigModelTest,
                           testing::Values(ServerStorage::Files, ServerStorage::Postgres), storageParam);
} // namespace
