// AuthLoopbackTest.cpp - tokens made by the handler admit a native client
// over TCP on 127.0.0.1 to a started engine server, and revoked or expired
// tokens are refused; afterwards no clear token or password is found in any
// column of the account tables or in any log line.
#include "support/AuthTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/base/RefusalThrottle.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>

#include <cstdio>
#include <memory>
#include <vector>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  class AuthLoopbackTest : public AuthTest
  {
  protected:
    /// A fresh native client's handshake with the token over TCP.
    RawEngine::Message loginOverTcp(const QString& token)
    {
      RawEngine::Client client;
      EXPECT_TRUE(client.connectTo(fixture->server().port())) << client.error().toStdString();
      const auto login = client.login(token.toUtf8());
      EXPECT_TRUE(login.has_value()) << client.error().toStdString();
      return login ? login->credentials : RawEngine::Message();
    }
  };

  /// Result code and text of a refused token login.
  constexpr int32_t s_permissionDenied = 3;
} // namespace

// Login and API tokens made here admit the client as their user (the answer
// carries the token's hash, never the clear token); after logout, deletion
// or expiry the same token is refused with "Invalid token".
TEST_P(AuthLoopbackTest, NativeClientSignsInWithToken)
{
  const User user = fixture->addPlainUser(5001);
  const User admin = fixture->addPlainUser(5002, true);
  const UserAndPlainToken login = signIn(user.email);
  const UserAndPlainToken expiring = signIn(user.email, LoginFlag::Remember);
  const PlainUserToken api = apiToken(user);

  struct Admitted
  {
    const char* name;
    QString token;
    TokenHash hash;
  } admitted[] = {{"login", login.token.plainToken, login.token.hash},
                  {"remembered", expiring.token.plainToken, expiring.token.hash},
                  {"api", api.plainToken, api.hash}};
  for (const Admitted& row : admitted)
  {
    SCOPED_TRACE(row.name);
    const RawEngine::Message answer = loginOverTcp(row.token);
    EXPECT_EQ(answer.result, 0) << answer.text.toStdString();
    EXPECT_EQ(answer.userId, 5001);
    EXPECT_EQ(answer.email, user.email);
    EXPECT_EQ(answer.tokenText, row.hash.hash());
  }

  ASSERT_TRUE(fixture->settle(auth().logout(login.token.plainToken, ActingUser(user, address()))).hasValue());
  ASSERT_TRUE(fixture->settle(auth().deleteApiToken(api.hash, ActingUser(admin, address()))).hasValue());
  fixture->shiftBack(QStringLiteral("access_tokens"), QStringLiteral("valid_until"), 1209601,
                     QStringLiteral("token_hash = ?"), {expiring.token.hash.hash()});
  for (const Admitted& row : admitted)
  {
    SCOPED_TRACE(row.name);
    const RawEngine::Message answer = loginOverTcp(row.token);
    EXPECT_EQ(answer.result, s_permissionDenied);
    EXPECT_EQ(answer.text, QStringLiteral("Invalid token"));
    EXPECT_EQ(answer.userId, 0);
  }
}

// After sign-ins, token logins over TCP, API tokens, resets and logouts, no
// column of any account table and no log line holds a clear token or a
// password: only their hashes are stored, and only the hashes' tails are
// audited.
TEST_P(AuthLoopbackTest, NoClearSecretsInTablesOrLog)
{
  LogCapture log;
  const User user = fixture->addPlainUser(5101);
  const User admin = fixture->addPlainUser(5102, true);
  const QString newPassword = QStringLiteral("Battery staple 2");
  QStringList secrets{password(), newPassword};

  const UserAndPlainToken login = signIn(user.email, LoginFlag::Remember);
  secrets << login.token.plainToken;
  auto byToken = fixture->settle(auth().loginWithToken(login.token.plainToken, address(), {}));
  ASSERT_TRUE(byToken.hasValue());
  secrets << byToken.value().token.plainToken;
  const PlainUserToken api = apiToken(user, QStringLiteral("scan"));
  secrets << api.plainToken;
  EXPECT_EQ(loginOverTcp(api.plainToken).result, 0);
  EXPECT_EQ(loginOverTcp(AuthHandler::createRandomToken("wrong")).result, s_permissionDenied);
  EXPECT_TRUE(fixture->settle(auth().validateToken(login.token.plainToken)).hasValue());
  auto reset = fixture->settle(auth().createPasswordResetToken(user.email, address()));
  ASSERT_TRUE(reset.hasValue());
  secrets << reset.value().resetToken;
  auto unused = fixture->settle(auth().createPasswordResetToken(user.email, address()));
  ASSERT_TRUE(unused.hasValue());
  secrets << unused.value().resetToken;
  ASSERT_TRUE(fixture->settle(auth().resetPassword(reset.value().resetToken, newPassword, address())).hasValue());
  EXPECT_TRUE(fixture->failureOf(auth().loginWithPassword(user.email, password(), address(), {})).has_value());
  EXPECT_TRUE(fixture->settle(auth().loginWithPassword(user.email, newPassword, address(), {})).hasValue());
  ASSERT_TRUE(fixture->settle(auth().logout(byToken.value().token.plainToken, ActingUser(user, address()))).hasValue());
  EXPECT_TRUE(fixture->failureOf(auth().validateToken(AuthHandler::createRandomToken({}))).has_value());
  auto confirmation = fixture->settle(
    auth().createEmailConfirmToken(user.id, QStringLiteral("new5101@example.com"), ActingUser(admin, address())));
  ASSERT_TRUE(confirmation.hasValue()) << confirmation.exception().what();
  secrets << confirmation.value().confirmToken;
  for (const QString& secret : secrets)
    ASSERT_FALSE(secret.isEmpty());

  // Every text column of every table the account code writes.
  QStringList cells;
  for (const char* table : {"users", "groups", "group_users", "access_tokens", "password_reset_tokens",
                            "email_confirm_tokens", "audit_logs"})
  {
    const QList<QVariantList> rows = fixture->query(QStringLiteral("SELECT * FROM %1").arg(table));
    if (QString::fromUtf8(table) == QLatin1String("access_tokens") ||
        QString::fromUtf8(table) == QLatin1String("audit_logs"))
    {
      EXPECT_FALSE(rows.isEmpty()) << table;
    }
    for (const QVariantList& row : rows)
    {
      for (const QVariant& cell : row)
        cells << QStringLiteral("%1: %2").arg(QString::fromUtf8(table), cell.toString());
    }
  }
  const QStringList lines = log.texts();
  EXPECT_FALSE(lines.isEmpty()) << "the flows log their handshakes";
  for (const QString& secret : secrets)
  {
    SCOPED_TRACE(secret.toStdString());
    for (const QString& cell : cells)
    {
      EXPECT_FALSE(cell.contains(secret)) << cell.toStdString();
    }
    for (const QString& line : lines)
    {
      EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }
  }
}

// Tokens of every length a peer can send are refused as "Invalid token"
// (code 3), also those too long to be hashed at all.
TEST_P(AuthLoopbackTest, OverlongTokensAreInvalidTokens)
{
  for (const int length : {43, TokenHash::maxClearTokenBytes, TokenHash::maxClearTokenBytes + 1, 1024})
  {
    SCOPED_TRACE(length);
    const RawEngine::Message answer = loginOverTcp(QString(length, QLatin1Char('t')));
    EXPECT_EQ(answer.result, s_permissionDenied);
    EXPECT_EQ(answer.text, QStringLiteral("Invalid token"));
  }
  // Two-byte characters: 400 of them are within the message's 1024 bytes
  // and beyond what can be hashed.
  const RawEngine::Message wide = loginOverTcp(QString(400, QChar(0x00e9)));
  EXPECT_EQ(wide.result, s_permissionDenied);
  EXPECT_EQ(wide.text, QStringLiteral("Invalid token"));
}

// A guesser at the owner's address keeps several wrong tokens waiting: the
// owner's valid token is still checked and admitted (after a wait), never
// refused unchecked, and every guess is answered "Invalid token".
TEST_P(AuthLoopbackTest, OwnersTokenGetsThroughWhileItsAddressGuesses)
{
  // The throttle's settings are read at the start: a server of their own.
  fixture = std::make_unique<AuthFixture>(GetParam());
  fixture->server().settings.setRefusalsBeforeDelay(2);
  fixture->server().settings.setRefusalDelayMaxMs(300);
  fixture->server().settings.setServerRefusalsBeforeDelay(1000);
  ASSERT_TRUE(fixture->start()) << fixture->startError.toStdString();
  const User owner = fixture->addPlainUser(5201);
  const UserAndPlainToken login = signIn(owner.email);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(loginOverTcp(AuthHandler::createRandomToken("guess")).result, s_permissionDenied) << i;
  EXPECT_EQ(fixture->server().tandel().refusalThrottle()->refusals("127.0.0.1"), 4);

  std::vector<std::unique_ptr<RawEngine::Client>> guessers;
  for (int i = 0; i < 8; ++i)
  {
    auto guesser = std::make_unique<RawEngine::Client>();
    ASSERT_TRUE(guesser->connectTo(fixture->server().port())) << guesser->error().toStdString();
    RawEngine::Client::Login sent;
    ASSERT_TRUE(guesser->sendLogin(sent, AuthHandler::createRandomToken("guess").toUtf8()));
    ASSERT_EQ(sent.connectResponse.result, 1);
    guessers.push_back(std::move(guesser));
  }
  for (int attempt = 0; attempt < 3; ++attempt)
  {
    SCOPED_TRACE(attempt);
    RawEngine::Client client;
    ASSERT_TRUE(client.connectTo(fixture->server().port())) << client.error().toStdString();
    const auto admitted = client.login(login.token.plainToken.toUtf8(), QByteArray(), 30000);
    ASSERT_TRUE(admitted.has_value()) << client.error().toStdString();
    EXPECT_EQ(admitted->credentials.result, 0) << admitted->credentials.text.toStdString();
    EXPECT_EQ(admitted->credentials.userId, 5201);
  }
  for (const auto& guesser : guessers)
  {
    const auto answer = guesser->waitFor(MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE, 30000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result, s_permissionDenied);
    EXPECT_EQ(answer->text, QStringLiteral("Invalid token"));
  }
}

// 40 addresses guess access tokens on the native handshake, each past its
// free refusals, and together far past the server-wide count: a valid
// token from an address that never guessed is admitted at once (the
// server-wide count slows only the guessers), while a guesser's next check
// waits its own delay.
TEST_P(AuthLoopbackTest, ValidTokenFromACleanAddressIsNotHeldByOthersGuesses)
{
  if (GetParam() != ServerStorage::Files)
    GTEST_SKIP() << "the throttle does not depend on the storage";
  fixture = std::make_unique<AuthFixture>(GetParam());
  fixture->server().settings.setRefusalsBeforeDelay(2);
  fixture->server().settings.setRefusalDelayMaxMs(1000);
  fixture->server().settings.setServerRefusalsBeforeDelay(5);
  ASSERT_TRUE(fixture->start()) << fixture->startError.toStdString();
  const User owner = fixture->addPlainUser(5301);
  const UserAndPlainToken login = signIn(owner.email);
  const auto from = [](int n) { return "127.0.0." + QByteArray::number(n); };
  const auto handshake = [&](const QByteArray& address, const QString& token) {
    RawEngine::Client client;
    client.setSourceAddress(address);
    EXPECT_TRUE(client.connectTo(fixture->server().port())) << client.error().toStdString();
    QElapsedTimer timer;
    timer.start();
    const auto answer = client.login(token.toUtf8(), QByteArray(), 30000);
    EXPECT_TRUE(answer.has_value()) << client.error().toStdString();
    return std::make_pair(answer ? answer->credentials : RawEngine::Message(), timer.elapsed());
  };
  for (int a = 0; a < 40; ++a)
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(handshake(from(2 + a), AuthHandler::createRandomToken("guess")).first.result, s_permissionDenied);
  RefusalThrottle& throttle = *fixture->server().tandel().refusalThrottle();
  ASSERT_GE(throttle.serverRefusals(), 80);
  // Guessers keep a check waiting meanwhile.
  std::vector<std::unique_ptr<RawEngine::Client>> waiting;
  for (int a = 0; a < 8; ++a)
  {
    auto guesser = std::make_unique<RawEngine::Client>();
    guesser->setSourceAddress(from(2 + a));
    ASSERT_TRUE(guesser->connectTo(fixture->server().port())) << guesser->error().toStdString();
    RawEngine::Client::Login sent;
    ASSERT_TRUE(guesser->sendLogin(sent, AuthHandler::createRandomToken("guess").toUtf8()));
    waiting.push_back(std::move(guesser));
  }
  for (int attempt = 0; attempt < 3; ++attempt)
  {
    SCOPED_TRACE(attempt);
    const auto [admitted, ms] = handshake(from(100 + attempt), login.token.plainToken);
    EXPECT_EQ(admitted.result, 0) << admitted.text.toStdString();
    EXPECT_EQ(admitted.userId, 5301);
    // The throttle holds such a check at most half a second; the bound
    // only tells it from a guesser's delay (doubling up to 8 s).
    EXPECT_LT(ms, 4000);
    std::printf("valid native token from a clean address while 40 addresses guess: %lld ms\n",
                static_cast<long long>(ms));
  }
  // A guesser's own next check waits its delay (250 ms doubling) and the
  // server-wide spacing.
  const auto [refused, guesserMs] = handshake(from(20), AuthHandler::createRandomToken("guess"));
  EXPECT_EQ(refused.result, s_permissionDenied);
  EXPECT_GE(guesserMs, 200);
  for (const auto& guesser : waiting)
  {
    const auto answer = guesser->waitFor(MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE, 60000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result, s_permissionDenied);
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, AuthLoopbackTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParamName);
