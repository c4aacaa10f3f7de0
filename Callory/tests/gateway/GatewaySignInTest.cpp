// GatewaySignInTest.cpp - browsers sign in through the auth gateway of the
// reverse proxy at the real REST API: answers passed through, the session's
// token reaching the REST API through the dashboard bridge, sign-out
// revoking the token there, the audit log naming the browser's address, and
// cross-site requests with the session cookie refused.
#include "gateway/GatewayFixture.hpp"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

using namespace CalloryTest;

namespace
{
  class GatewaySignInTest : public GatewayFixture
  {
  protected:
    const QString email = QStringLiteral("ada.gateway@example.com");

    QByteArray tokenOf(const HttpReply& reply) const
    {
      return reply.json().object().value(QStringLiteral("token")).toString().toUtf8();
    }
  };

  TEST_P(GatewaySignInTest, signInReachesTheRestApiWithTheBrowsersAddress)
  {
    const Tandel::User user = addUser(email, true);
    Browser browser(*this);
    const HttpReply signedIn = browser.signIn(email, password());
    ASSERT_EQ(signedIn.status, 200) << signedIn.body.toStdString();
    const QByteArray token = tokenOf(signedIn);
    ASSERT_FALSE(token.isEmpty());
    EXPECT_EQ(signedIn.json().object().value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toInt(),
              user.id);
    ASSERT_TRUE(browser.hasCookie("tessary.sid"));

    // The session's token reaches the REST API through the dashboard bridge.
    const HttpReply users = browser.request("GET", "/api/dashboard/users?per_page=100");
    ASSERT_EQ(users.status, 200) << users.body.toStdString();
    bool listed = false;
    for (const auto& entry : users.json().array())
      listed = listed || entry.toObject().value(QStringLiteral("email")).toString() == email;
    EXPECT_TRUE(listed) << users.body.toStdString();

    // The audit log records the browser, not the proxy's own address.
    const HttpReply events = get("/api/v1/audit-log?per_page=20&author_id=" + QByteArray::number(user.id), token);
    ASSERT_EQ(events.status, 200) << events.body.toStdString();
    QStringList addresses;
    for (const auto& entry : events.json().array())
      addresses.append(entry.toObject().value(QStringLiteral("ip_address")).toString());
    EXPECT_TRUE(addresses.contains(QStringLiteral("127.0.0.2"))) << addresses.join(' ').toStdString();
    EXPECT_FALSE(addresses.contains(QStringLiteral("127.0.0.1"))) << addresses.join(' ').toStdString();

    // No token, session id, CSRF token or secret in the proxy's log.
    const QStringList lines = proxyLog();
    EXPECT_FALSE(lines.isEmpty());
    for (const QString& line : lines)
      for (const QByteArray& secret :
           {token, browser.cookie("tessary.sid"), browser.cookie("tessary.csrf"), sessionSecret().toUtf8()})
        EXPECT_FALSE(line.contains(QString::fromUtf8(secret))) << line.toStdString();
  }

  TEST_P(GatewaySignInTest, refusalsOfTheRestApiPassThrough)
  {
    addUser(email);
    HttpCall direct;
    direct.method = "POST";
    direct.path = "/api/v1/users/login";
    direct.body = QJsonDocument(QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), "wrong"}})
                    .toJson(QJsonDocument::Compact);
    // From another address than the gateway's browser, so that the refusal
    // throttle of one address does not change the second answer.
    direct.headers.append(std::pair<QByteArray, QByteArray>("X-Forwarded-For", "10.9.9.9"));
    const HttpReply expected = request(direct);
    ASSERT_GE(expected.status, 400);
    Browser browser(*this);
    const HttpReply refused = browser.signIn(email, QStringLiteral("wrong"));
    EXPECT_EQ(refused.status, expected.status);
    EXPECT_EQ(refused.body, expected.body);
    EXPECT_EQ(refused.headers.value("content-type"), "application/json");
    EXPECT_FALSE(browser.hasCookie("tessary.sid"));
  }

  TEST_P(GatewaySignInTest, signOutRevokesTheTokenAtTheRestApi)
  {
    addUser(email, true);
    Browser browser(*this);
    const HttpReply signedIn = browser.signIn(email, password());
    ASSERT_EQ(signedIn.status, 200) << signedIn.body.toStdString();
    const QByteArray token = tokenOf(signedIn);
    ASSERT_EQ(get("/api/v1/users?per_page=1", token).status, 200);
    const HttpReply out = browser.send("POST", "/auth/logout");
    EXPECT_EQ(out.status, 200);
    EXPECT_FALSE(browser.hasCookie("tessary.sid"));
    const HttpReply after = get("/api/v1/users?per_page=1", token);
    EXPECT_EQ(after.status, 403) << after.body.toStdString();
    EXPECT_EQ(after.message(), QStringLiteral("Invalid token"));
    EXPECT_EQ(browser.request("GET", "/auth/session").json().object().value(QStringLiteral("authenticated")),
              QJsonValue(false));
  }

  // A password change made with another sign-in ends the browser's
  // session: the login token it holds is deleted, so the dashboard bridge's
  // calls with it are refused; the sign-in that made the change and the API
  // token still answer.
  TEST_P(GatewaySignInTest, passwordChangeEndsTheOtherBrowserSession)
  {
    const Tandel::User user = addUser(email, true);
    Browser browser(*this);
    const HttpReply signedIn = browser.signIn(email, password());
    ASSERT_EQ(signedIn.status, 200) << signedIn.body.toStdString();
    ASSERT_EQ(browser.request("GET", "/api/dashboard/users?per_page=1").status, 200);
    const QByteArray other = loginToken(email);
    const QByteArray api = apiToken(user);
    const QByteArray change =
      QJsonDocument(QJsonObject{{QStringLiteral("current_password"), password()},
                                {QStringLiteral("new_password"), QStringLiteral("Str0nger-Passw0rd-2026!")}})
        .toJson(QJsonDocument::Compact);
    const HttpReply changed = send("POST", "/api/v1/users/" + QByteArray::number(user.id) + "/password", other, change);
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    const HttpReply after = browser.request("GET", "/api/dashboard/users?per_page=1");
    EXPECT_EQ(after.status, 403) << after.body.toStdString();
    EXPECT_EQ(get("/api/v1/users?per_page=1", api).status, 200);
    EXPECT_EQ(get("/api/v1/users?per_page=1", other).status, 200);
  }

  // After a password change the session query of a browser whose login
  // token it ended says "not signed in", as for a signed-out browser, and
  // keeps saying so; a browser of another user stays signed in with the
  // answer as before. The change by the user from another sign-in and the
  // change by an administrator alike.
  TEST_P(GatewaySignInTest, sessionQueryAfterAPasswordChangeSaysNotSignedIn)
  {
    const Tandel::User admin = addUser(QStringLiteral("ada.gateway.admin@example.com"), true);
    const QByteArray adminToken = loginToken(admin.email);
    const QJsonObject signedOut{{QStringLiteral("authenticated"), false}, {QStringLiteral("user"), QJsonValue::Null}};
    struct Case
    {
      const char* name;
      bool byAdministrator;
    };
    int round = 0;
    for (const Case& row : {Case{"own change", false}, Case{"administrator's change", true}})
    {
      SCOPED_TRACE(row.name);
      ++round;
      const QString changing = QStringLiteral("changing%1.gateway@example.com").arg(round);
      const QString staying = QStringLiteral("staying%1.gateway@example.com").arg(round);
      const Tandel::User user = addUser(changing);
      const Tandel::User other = addUser(staying);
      Browser browser(*this);
      Browser bystander(*this, "127.0.0.3");
      const HttpReply signedIn = browser.signIn(changing, password());
      ASSERT_EQ(signedIn.status, 200) << signedIn.body.toStdString();
      const HttpReply otherSignedIn = bystander.signIn(staying, password());
      ASSERT_EQ(otherSignedIn.status, 200) << otherSignedIn.body.toStdString();
      const QJsonObject bystanders{
        {QStringLiteral("authenticated"), true},
        {QStringLiteral("token"), QString::fromUtf8(tokenOf(otherSignedIn))},
        {QStringLiteral("user"), QJsonObject{{QStringLiteral("email"), staying}, {QStringLiteral("id"), other.id}}}};
      const HttpReply before = bystander.request("GET", "/auth/session");
      ASSERT_EQ(before.status, 200);
      EXPECT_EQ(before.json().object(), bystanders) << before.body.toStdString();

      const QByteArray self = "/api/v1/users/" + QByteArray::number(user.id);
      HttpReply changed;
      if (row.byAdministrator)
        changed = send("PATCH", self, adminToken,
                       QJsonDocument(QJsonObject{{QStringLiteral("password"), QStringLiteral("Adm1n-Set-Passw0rd!")}})
                         .toJson(QJsonDocument::Compact));
      else
        changed =
          send("POST", self + "/password", loginToken(changing),
               QJsonDocument(QJsonObject{{QStringLiteral("current_password"), password()},
                                         {QStringLiteral("new_password"), QStringLiteral("Str0nger-Passw0rd-2026!")}})
                 .toJson(QJsonDocument::Compact));
      ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
      ASSERT_EQ(get(self, tokenOf(signedIn)).status, 403) << "the change ended the browser's login token";

      const HttpReply after = browser.request("GET", "/auth/session");
      ASSERT_EQ(after.status, 200);
      EXPECT_EQ(after.json().object(), signedOut) << after.body.toStdString();
      EXPECT_EQ(browser.request("GET", "/auth/session").json().object(), signedOut) << "the session stays ended";
      const HttpReply stays = bystander.request("GET", "/auth/session");
      EXPECT_EQ(stays.json().object(), bystanders) << stays.body.toStdString();
    }
  }

  // A call of the dashboard bridge that the REST API refuses for the
  // session's ended token ends the session at once: the session query
  // answers "not signed in" right after it, within the time the gateway's
  // last question about the token would still stand.
  TEST_P(GatewaySignInTest, bridgeRefusalOfTheSessionsTokenEndsTheSession)
  {
    const Tandel::User user = addUser(email, true);
    Browser browser(*this);
    const HttpReply signedIn = browser.signIn(email, password());
    ASSERT_EQ(signedIn.status, 200) << signedIn.body.toStdString();
    ASSERT_EQ(browser.request("GET", "/auth/session").json().object().value(QStringLiteral("authenticated")),
              QJsonValue(true));
    const QByteArray change =
      QJsonDocument(QJsonObject{{QStringLiteral("current_password"), password()},
                                {QStringLiteral("new_password"), QStringLiteral("Str0nger-Passw0rd-2026!")}})
        .toJson(QJsonDocument::Compact);
    const HttpReply changed =
      send("POST", "/api/v1/users/" + QByteArray::number(user.id) + "/password", loginToken(email), change);
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    const HttpReply refused = browser.request("GET", "/api/dashboard/users?per_page=1");
    EXPECT_EQ(refused.status, 403) << refused.body.toStdString();
    EXPECT_EQ(refused.message(), QStringLiteral("Invalid token"));
    const HttpReply after = browser.request("GET", "/auth/session");
    EXPECT_EQ(after.json().object(),
              (QJsonObject{{QStringLiteral("authenticated"), false}, {QStringLiteral("user"), QJsonValue::Null}}))
      << after.body.toStdString();
  }

  TEST_P(GatewaySignInTest, crossSiteRequestsWithTheSessionCookieAreRefused)
  {
    addUser(email, true);
    Browser browser(*this);
    ASSERT_EQ(browser.signIn(email, password()).status, 200);
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("email"), "new.one@example.com"},
                                                      {QStringLiteral("name"), "New"},
                                                      {QStringLiteral("username"), "newone"},
                                                      {QStringLiteral("password"), "Long-enough-1"}})
                              .toJson(QJsonDocument::Compact);
    HttpCall cross;
    cross.method = "POST";
    cross.path = "/api/v1/users";
    cross.body = body;
    cross.localAddress = "127.0.0.2";
    cross.headers = {{"Origin", "https://evil.example"},
                     {"Cookie", "TessarySession=" + browser.cookie("TessarySession")}};
    const HttpReply refused = proxyRequest(cross);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.message(), QStringLiteral("Cross-origin request blocked"));
    const HttpReply dashboard = proxyRequest([&] {
      HttpCall call = cross;
      call.path = "/api/dashboard/users";
      call.headers = {{"Origin", "https://evil.example"}, {"Cookie", "tessary.sid=" + browser.cookie("tessary.sid")}};
      return call;
    }());
    EXPECT_EQ(dashboard.status, 403);
    // Nothing was made.
    const HttpReply users = browser.request("GET", "/api/dashboard/users?per_page=100");
    ASSERT_EQ(users.status, 200);
    EXPECT_FALSE(users.body.contains("new.one@example.com")) << users.body.toStdString();
  }

  // One storage mode is enough here: the gateway talks HTTP to the REST API.
  INSTANTIATE_TEST_SUITE_P(Storage, GatewaySignInTest, testing::Values(ServerStorage::Files), storageParamName);
} // namespace
