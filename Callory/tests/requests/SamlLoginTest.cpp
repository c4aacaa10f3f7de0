// SamlLoginTest.cpp - POST /api/v1/users/login/saml through the front end's
// own SAML handler, with responses signed at test time by the front end's
// test helpers, in both storage modes: the sign-up of an unknown address
// (only while SAML sign-up is on and for an allowed domain), the second
// login that finds the user, a refused user, and the key sets the REST core
// accepts from its caller.
#include "saml/SamlTestSupport.hpp"
#include "support/CalloryServerFixture.hpp"
#include "support/CalloryTestAccess.hpp"

#include <Callory/core/Callory.hpp>
#include <Callory/core/CalloryPrivate.hpp>

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <TestSupport/FreePort.hpp>
#include <TestSupport/LogCapture.hpp>

#include <Async/Executor.hpp>

#include <QtCore/QJsonArray>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using CalloryTest::HttpCall;
using CalloryTest::HttpReply;

namespace
{
  /// The answers the REST object gave while the recorder was in place.
  struct SamlRecordedAnswer
  {
    int requestId;
    bool isStatus;
    int code;
    std::string text;
  };

  std::mutex g_samlAnswersLock;
  std::vector<SamlRecordedAnswer> g_samlAnswers;

  void samlRecordData(int32_t requestId, const char* data)
  {
    std::lock_guard lock(g_samlAnswersLock);
    g_samlAnswers.push_back({requestId, false, 0, data ? data : ""});
  }

  void samlRecordStatus(int32_t requestId, int32_t code, const char* message)
  {
    std::lock_guard lock(g_samlAnswersLock);
    g_samlAnswers.push_back({requestId, true, code, message ? message : ""});
  }

  /// An XML dateTime in UTC, `offset` from now.
  std::string samlXmlTime(std::chrono::seconds offset)
  {
    const std::time_t when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
  }

  class SamlLoginTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    static void SetUpTestSuite()
    {
      folder = std::make_unique<saml_test::TempFolder>();
      idp = std::make_unique<saml_test::KeyPair>(saml_test::makeKeyPair(folder->path(), "idp"));
    }
    static void TearDownTestSuite()
    {
      idp.reset();
      folder.reset();
    }

    void SetUp() override
    {
      CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      ASSERT_FALSE(idp->certificatePem.empty());
      // The front end again, with SAML on and the test's identity provider.
      destroyCallory();
      port = TestSupport::freePort();
      QJsonObject settings = frontendSettings();
      settings.insert(QStringLiteral("SamlEnabled"), true);
      settings.insert(QStringLiteral("IdpEntityID"), QString::fromLatin1(saml_test::idpEntityId));
      settings.insert(QStringLiteral("AcsURL"), QString::fromLatin1(saml_test::acsUrl));
      settings.insert(QStringLiteral("SpEntityID"), QString::fromLatin1(saml_test::spEntityId));
      settings.insert(QStringLiteral("IdpCertPEM"), QString::fromStdString(idp->certificatePem));
      // The test speaks for the sign-in gateway, the route's one caller.
      settings.insert(QStringLiteral("ProxyCredential"), QString::fromLatin1(proxyCredential));
      makeCallory(settings);
      ASSERT_TRUE(startCallory());
    }

    static constexpr const char* proxyCredential = "saml-test-gateway-credential";

    /// A signed response for `email`, valid now, posted to the SAML route
    /// as the gateway posts it (with `credential`, the gateway's unless
    /// given).
    HttpReply postSaml(const std::string& email, bool remember = false, const QByteArray& credential = proxyCredential)
    {
      // The front end remembers the ids it has seen: every response is new.
      static std::atomic<int> s_count{0};
      const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(++s_count);
      saml_test::ResponseShape shape;
      shape.responseId = "id-response-" + unique;
      shape.assertionId = "id-assertion-" + unique;
      shape.notBefore = samlXmlTime(std::chrono::minutes(-5));
      shape.notOnOrAfter = samlXmlTime(std::chrono::minutes(5));
      shape.nameId = email;
      const std::string xml = saml_test::makeResponse(shape, *idp, folder->path());
      QJsonObject body{{QStringLiteral("inResponseTo"), QString::fromLatin1(saml_test::requestId)},
                       {QStringLiteral("responseXml"), QString::fromStdString(xml)},
                       {QStringLiteral("remember"), remember}};
      HttpCall call;
      call.method = "POST";
      call.path = "/api/v1/users/login/saml";
      call.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
      if (!credential.isEmpty())
        call.headers.append({"X-Zorv-Gateway-Credential", credential});
      return request(call);
    }

    /// The stored user of the address, or its refusal's text.
    std::optional<Tandel::User> storedUser(const QString& email)
    {
      auto found = server->tandel().userManager()->findUserByEmail(email);
      if (!server->settle(found) || !found.hasValue())
        return std::nullopt;
      return std::move(found).value();
    }

    void changeSettings(const std::function<void(Tandel::Settings&)>& change)
    {
      Tandel::Settings settings = server->tandel().settings();
      change(settings);
      const auto updated = server->tandel().updateSettings(settings);
      ASSERT_TRUE(updated.has_value()) << updated.error().toStdString();
    }

    static std::string refusal(const HttpReply& reply)
    {
      return std::to_string(reply.status) + " " + reply.message().toStdString();
    }

    static inline std::unique_ptr<saml_test::TempFolder> folder;
    static inline std::unique_ptr<saml_test::KeyPair> idp;
  };

  // An address nobody has gets an account (named as the address) and a
  // login token; the second login finds that account and creates nothing.
  TEST_P(SamlLoginTest, UnknownAddressSignsUpAndIsFoundLater)
  {
    const QString email = QStringLiteral("new.person@example.test");
    ASSERT_FALSE(storedUser(email));
    TestSupport::LogCapture log;
    const QString created = QStringLiteral("SAML User new.person@example.test not found, creating new one");

    const HttpReply first = postSaml(email.toStdString(), true);
    ASSERT_EQ(first.status, 200) << first.body.constData();
    const QJsonObject answer = first.json().object();
    EXPECT_EQ(answer.keys(), (QStringList{QStringLiteral("token"), QStringLiteral("user")}));
    const QJsonObject user = answer.value(QStringLiteral("user")).toObject();
    EXPECT_EQ(user.value(QStringLiteral("email")).toString(), email);
    EXPECT_EQ(user.value(QStringLiteral("name")).toString(), email);
    EXPECT_FALSE(user.value(QStringLiteral("admin")).toBool());
    EXPECT_FALSE(user.value(QStringLiteral("blocked")).toBool());
    const std::optional<Tandel::User> stored = storedUser(email);
    ASSERT_TRUE(stored);
    EXPECT_EQ(user.value(QStringLiteral("id")).toInt(), stored->id);
    EXPECT_EQ(log.texts(Torvik::Trace::DEBUG).filter(created).size(), 1);
    // "remember" reached the engine: a token of 14 days.
    auto token = server->tandel().authHandler()->validateToken(answer.value(QStringLiteral("token")).toString());
    ASSERT_TRUE(server->settle(token));
    ASSERT_TRUE(token.hasValue());
    EXPECT_EQ(token.value().token.created.secsTo(token.value().token.validUntil), 1209600);

    const HttpReply second = postSaml(email.toStdString());
    ASSERT_EQ(second.status, 200) << second.body.constData();
    const QJsonObject again = second.json().object();
    EXPECT_EQ(again.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toInt(), stored->id);
    EXPECT_NE(again.value(QStringLiteral("token")).toString(), answer.value(QStringLiteral("token")).toString());
    EXPECT_EQ(log.texts(Torvik::Trace::DEBUG).filter(created).size(), 1);
    auto shortToken = server->tandel().authHandler()->validateToken(again.value(QStringLiteral("token")).toString());
    ASSERT_TRUE(server->settle(shortToken));
    ASSERT_TRUE(shortToken.hasValue());
    EXPECT_EQ(shortToken.value().token.created.secsTo(shortToken.value().token.validUntil), 86400);
  }

  // With SAML sign-up off, an unknown address is refused and nothing is
  // made; an existing account still logs in.
  TEST_P(SamlLoginTest, SignUpOffRefusesUnknownAddresses)
  {
    const Tandel::User existing = addUser(QStringLiteral("existing@example.test"));
    changeSettings([](Tandel::Settings& s) { s.setSamlSignUpEnabled(false); });
    EXPECT_EQ(refusal(postSaml("stranger@example.test")), "403 Sign-up is disabled");
    EXPECT_FALSE(storedUser(QStringLiteral("stranger@example.test")));
    const HttpReply known = postSaml(existing.email.toStdString());
    ASSERT_EQ(known.status, 200) << known.body.constData();
    EXPECT_EQ(known.json().object().value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toInt(),
              existing.id);
  }

  // The sign-up allow list holds for SAML too: an address of another domain
  // is refused and not made, one of an allowed domain is made.
  TEST_P(SamlLoginTest, SignUpHonoursTheDomainAllowList)
  {
    changeSettings([](Tandel::Settings& s) { s.setWhiteListDomains({QStringLiteral("*.allowed.test")}); });
    EXPECT_EQ(refusal(postSaml("someone@elsewhere.test")), "403 Email domain not allowed");
    EXPECT_FALSE(storedUser(QStringLiteral("someone@elsewhere.test")));
    const HttpReply allowed = postSaml("someone@team.allowed.test");
    ASSERT_EQ(allowed.status, 200) << allowed.body.constData();
    EXPECT_TRUE(storedUser(QStringLiteral("someone@team.allowed.test")));
  }

  // With administrator approval required, a SAML sign-up makes the account
  // unapproved, like a registration, and it cannot log in until approved.
  TEST_P(SamlLoginTest, SignUpAwaitsApprovalWhenTheServerRequiresIt)
  {
    changeSettings([](Tandel::Settings& s) { s.setRequireAdminApproval(true); });
    EXPECT_EQ(refusal(postSaml("waiting@example.test")), "403 User hasn't been approved");
    const std::optional<Tandel::User> stored = storedUser(QStringLiteral("waiting@example.test"));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->approved);
    EXPECT_EQ(refusal(postSaml("waiting@example.test")), "403 User hasn't been approved");
  }

  // A refusal of the engine's login step answers 6 with its text.
  TEST_P(SamlLoginTest, BlockedUserIsForbidden)
  {
    const Tandel::User user = addUser(QStringLiteral("blocked@example.test"));
    Tandel::UserFields fields;
    fields.blocked = true;
    auto blocked = server->tandel().userManager()->updateUser(user.id, fields);
    ASSERT_TRUE(server->settle(blocked));
    ASSERT_TRUE(blocked.hasValue());
    // The engine names the user by address.
    EXPECT_EQ(refusal(postSaml(user.email.toStdString())), "403 User blocked@example.test is blocked");
  }

  // The key sets the REST core takes from its caller: exactly "email", with
  // or without "remember"; anything else is an internal error, as the
  // front end never sends it.
  // The route is the gateway's alone: a valid signed answer posted by
  // anyone else (without the gateway's credential, or with a wrong one)
  // signs nobody in and creates nobody.
  TEST_P(SamlLoginTest, OnlyTheGatewayIsServed)
  {
    changeSettings([](Tandel::Settings& settings) { settings.setSamlSignUpEnabled(true); });
    for (const QByteArray& credential : {QByteArray(), QByteArray("saml-test-gateway-credentiaL")})
    {
      SCOPED_TRACE(credential.toStdString());
      EXPECT_EQ(refusal(postSaml("outsider@example.test", false, credential)),
                "403 The SAML login is served only to the sign-in gateway");
    }
    EXPECT_FALSE(storedUser(QStringLiteral("outsider@example.test")));
    EXPECT_EQ(postSaml("outsider@example.test").status, 200);
  }

  TEST_P(SamlLoginTest, UnexpectedKeySets)
  {
    auto& d = Callory::CalloryTestAccess::d(*callory);
    const Callory::AnswerSink original = d.answers;
    d.answers.receiveData = &samlRecordData;
    d.answers.receiveStatus = &samlRecordStatus;
    {
      std::lock_guard lock(g_samlAnswersLock);
      g_samlAnswers.clear();
    }
    struct Row
    {
      const char* body;
      int code;
      const char* message;
    } rows[] = {
      {R"({"email":"a@example.test","remember":true,"x":1})", 1, "Unexpected parameters to the SAML login"},
      {R"({"email":"a@example.test","password":"p"})", 1, "Unexpected parameters to the SAML login"},
      {R"({"remember":true})", 1, "Unexpected parameters to the SAML login"},
      {R"({})", 1, "Unexpected parameters to the SAML login"},
      {"", 1, "Unexpected parameters to the SAML login"},
      {R"({"email":"","remember":false})", 1, "Empty email in SAML login"},
      {R"(["a@example.test"])", 4, "Invalid JSON"},
    };
    int requestId = 9000;
    for (const Row& row : rows)
    {
      Callory::Request request;
      request.requestId = ++requestId;
      request.remoteAddr = "10.5.0.1";
      Callory::CalloryTestAccess::samlLogin(*callory, request, QString::fromUtf8(row.body));
    }
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(g_samlAnswersLock);
      return g_samlAnswers.size() >= std::size(rows);
    }));
    // What was queued behind has run: a second answer would be there.
    for (int round = 0; round < 3; ++round)
    {
      auto drained = Async::via(callory->mainThreadExecutor(), [] {});
      ASSERT_TRUE(server->settle(drained));
    }
    d.answers = original;
    std::lock_guard lock(g_samlAnswersLock);
    ASSERT_EQ(g_samlAnswers.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i)
    {
      SCOPED_TRACE(rows[i].body);
      EXPECT_EQ(g_samlAnswers[i].requestId, 9001 + int(i));
      EXPECT_TRUE(g_samlAnswers[i].isStatus);
      EXPECT_EQ(g_samlAnswers[i].code, rows[i].code);
      EXPECT_EQ(g_samlAnswers[i].text, rows[i].message);
    }
    EXPECT_FALSE(storedUser(QStringLiteral("a@example.test")));
  }

  INSTANTIATE_TEST_SUITE_P(Storage, SamlLoginTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace
