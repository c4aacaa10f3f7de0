// AuthHandlerTest.cpp - the authentication handler on both storage modes,
// with the process and the database far from UTC: sign-in refusals, token
// lifetimes, validation and sliding expiry, logout, password reset and its
// one-day edge, the end of login tokens after a reset, API tokens and their
// selection flags, and the garbage collection.
#include "support/AuthTestSupport.hpp"

#include <Tandel/accounts/AccountErrors.hpp>
#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/BCrypt.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/PasswordExecutor.hpp>

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  class AuthHandlerTest : public AuthTest
  {};
} // namespace

// Each refused password sign-in fails with its class and text; every refusal
// but the disabled one writes "Login failed" and stores no token.
TEST_P(AuthHandlerTest, PasswordSignInRefusals)
{
  struct Row
  {
    const char* name;
    TestUser user;
    QString password;
    int maxPasswordAge;
    bool passwordEnabled;
    Failure expected;
    bool audited;
  };
  const QDateTime now = QDateTime::currentDateTimeUtc();
  auto user = [&](int32_t id) {
    TestUser u;
    u.id = id;
    u.email = QStringLiteral("refused%1@example.com").arg(id);
    u.password = password();
    return u;
  };
  std::vector<Row> rows;
  rows.push_back({"disabled", user(2001), password(), 0, false, denied("Password authentication is disabled"), false});
  rows.push_back({"wrong-password", user(2002), QStringLiteral("Correct horse 2"), 0, true,
                  denied("Invalid username or password"), true});
  {
    TestUser blocked = user(2003);
    blocked.blocked = true;
    blocked.needEmailConfirmation = true;
    // Not found by the lookup: refused as an unknown address is, with the
    // text of a wrong password.
    rows.push_back({"unconfirmed-lookup", blocked, password(), 0, true, denied("Invalid username or password"), true});
  }
  {
    TestUser blocked = user(2004);
    blocked.blocked = true;
    rows.push_back({"blocked",
                    blocked,
                    password(),
                    0,
                    true,
                    {"UserBlockedError", QStringLiteral("User refused2004@example.com is blocked")},
                    true});
  }
  {
    TestUser pending = user(2005);
    pending.approved = false;
    rows.push_back({"not-approved", pending, password(), 0, true, denied("User hasn't been approved"), true});
  }
  {
    TestUser old = user(2006);
    old.passwordTimestamp = now.addDays(-90);
    rows.push_back({"age-90-days",
                    old,
                    password(),
                    90,
                    true,
                    {"PasswordExpiredError", QStringLiteral("Password is too old.")},
                    true});
  }
  {
    TestUser none = user(2007);
    none.passwordTimestamp = QDateTime();
    rows.push_back({"no-timestamp",
                    none,
                    password(),
                    90,
                    true,
                    {"logic_error", QStringLiteral("No password timestamp available")},
                    true});
  }
  {
    TestUser reserved = user(999);
    rows.push_back({"reserved-id", reserved, password(), 0, true, denied("This user can't log in"), true});
  }
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    fixture->addUser(row.user);
    changeSettings([&](Settings& s) {
      s.setPasswordAuthEnabled(row.passwordEnabled);
      s.setMaxPasswordAge(row.maxPasswordAge);
    });
    const int before = fixture->auditActions().size();
    const auto failure = fixture->failureOf(auth().loginWithPassword(row.user.email, row.password, address(), {}));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, row.expected);
    const QStringList after = fixture->auditActions().mid(before);
    EXPECT_EQ(after, row.audited ? QStringList{QStringLiteral("Login failed")} : QStringList{});
    EXPECT_EQ(rowCount(QStringLiteral("access_tokens"), QStringLiteral("user_id = ?"), {row.user.id}), 0);
  }
}

// The password age counts calendar days in UTC: 89 days pass, and a token or
// SAML sign-in never checks the age.
TEST_P(AuthHandlerTest, PasswordAgeAndOtherMethods)
{
  TestUser user;
  user.id = 2101;
  user.email = QStringLiteral("aged@example.com");
  user.password = password();
  user.passwordTimestamp = QDateTime::currentDateTimeUtc().addDays(-89);
  fixture->addUser(user);
  changeSettings([](Settings& s) { s.setMaxPasswordAge(90); });
  const UserAndPlainToken first = signIn(user.email);
  ASSERT_EQ(first.user.id, 2101);

  fixture->query(QStringLiteral("UPDATE users SET password_timestamp = ? WHERE id = ?"),
                 {QDateTime::currentDateTimeUtc().addDays(-400), 2101});
  auto byToken = fixture->settle(auth().loginWithToken(first.token.plainToken, address(), {}));
  ASSERT_TRUE(byToken.hasValue()) << byToken.exception().what();
  EXPECT_NE(byToken.value().token.plainToken, first.token.plainToken);
  auto bySaml = fixture->settle(auth().loginSamlUser(user.email, address(), {}));
  ASSERT_TRUE(bySaml.hasValue()) << bySaml.exception().what();
  // The presented token stays; each sign-in added its own row.
  EXPECT_EQ(rowCount(QStringLiteral("access_tokens"), QStringLiteral("user_id = 2101")), 3);
  EXPECT_EQ(fixture->auditActions(), (QStringList{"Login", "Login", "Login"}));
}

// SAML and token sign-ins refuse with their own texts and audit the failure
// with their method (and the e-mail where there is one).
TEST_P(AuthHandlerTest, SamlAndTokenRefusals)
{
  TestUser reserved;
  reserved.id = 997;
  reserved.email = QStringLiteral("builtin997@example.com");
  fixture->addUser(reserved);
  EXPECT_EQ(fixture->failureOf(auth().loginSamlUser(reserved.email, address(), {})), denied("This user can't log in"));
  EXPECT_EQ(fixture->failureOf(auth().loginSamlUser(QStringLiteral("nobody@example.com"), address(), {})),
            (Failure{"NotFoundError", QStringLiteral("Invalid username or password.")}));
  EXPECT_EQ(fixture->failureOf(auth().loginWithToken(AuthHandler::createRandomToken({}), address(), {})),
            denied("Invalid token"));
  // SAML does not depend on password authentication.
  changeSettings([](Settings& s) { s.setPasswordAuthEnabled(false); });
  const User user = fixture->addPlainUser(2150);
  EXPECT_TRUE(fixture->settle(auth().loginSamlUser(user.email, address(), {})).hasValue());

  const auto audit =
    fixture->query(QStringLiteral("SELECT action, user_id, ip_address, details FROM audit_logs ORDER BY id"));
  ASSERT_EQ(audit.size(), 4);
  const QStringList details{QStringLiteral("{\"email\":\"builtin997@example.com\",\"method\":\"saml\"}"),
                            QStringLiteral("{\"email\":\"nobody@example.com\",\"method\":\"saml\"}"),
                            QStringLiteral("{\"method\":\"token\"}"), QStringLiteral("{\"method\":\"saml\"}")};
  for (int i = 0; i < 4; ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(audit[i][0].toString(), i < 3 ? QStringLiteral("Login failed") : QStringLiteral("Login"));
    EXPECT_EQ(audit[i][1].isNull(), i < 3);
    EXPECT_EQ(audit[i][2].toString(), QString::fromUtf8(address()));
    EXPECT_EQ(audit[i][3].toString(), details[i]);
  }
}

// A login token lives 1 day, 14 with `Remember`, in the result and in the
// row; the clear token is 43 characters and the row holds only its hash.
TEST_P(AuthHandlerTest, LoginTokenLifetimes)
{
  const User user = fixture->addPlainUser(2201);
  struct Row
  {
    const char* name;
    LoginFlags flags;
    qint64 seconds;
  } rows[] = {{"default", {}, 86400}, {"remember", LoginFlag::Remember, 1209600}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const UserAndPlainToken login = signIn(user.email, row.flags);
    EXPECT_EQ(login.token.plainToken.size(), 43);
    EXPECT_EQ(login.token.hash, TokenHash(login.token.plainToken));
    EXPECT_EQ(login.token.userId, 2201);
    EXPECT_TRUE(login.token.description.isEmpty());
    EXPECT_EQ(login.token.created.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(login.token.created.secsTo(login.token.validUntil), row.seconds);
    const auto stored =
      fixture->query(QStringLiteral("SELECT created, valid_until, max_age FROM access_tokens WHERE token_hash = ?"),
                     {login.token.hash.hash()});
    ASSERT_EQ(stored.size(), 1);
    const QDateTime created = readUtcForTest(stored[0][0]);
    EXPECT_EQ(created, login.token.created.toUTC());
    EXPECT_EQ(created.secsTo(readUtcForTest(stored[0][1])), row.seconds);
    EXPECT_TRUE(stored[0][2].isNull());
    // The sign-in is the user's last login, at the token's creation.
    const auto lastLogin = fixture->query(QStringLiteral("SELECT last_login FROM users WHERE id = 2201"));
    ASSERT_EQ(lastLogin.size(), 1);
    EXPECT_EQ(readUtcForTest(lastLogin[0][0]), created);
  }
}

// Validation: refusals by class and text, the system user passes, an API
// token keeps its null expiry, and a failed validation writes nothing.
TEST_P(AuthHandlerTest, ValidationTable)
{
  const User owner = fixture->addPlainUser(2301);
  const UserAndPlainToken login = signIn(owner.email);
  const UserAndPlainToken expired = signIn(owner.email);
  fixture->shiftBack(QStringLiteral("access_tokens"), QStringLiteral("valid_until"), 86401,
                     QStringLiteral("token_hash = ?"), {expired.token.hash.hash()});
  auto api = fixture->settle(auth().createApiToken(QStringLiteral("ci"), owner, ActingUser(owner, address())));
  ASSERT_TRUE(api.hasValue()) << api.exception().what();
  // Tokens of built-in accounts, as the administrative commands insert them.
  const QString systemToken = AuthHandler::createRandomToken({});
  const QString guestToken = AuthHandler::createRandomToken({});
  for (const auto& [token, id] : {std::pair{systemToken, 1}, std::pair{guestToken, 100}})
    fixture->query(QStringLiteral("INSERT INTO access_tokens (token_hash, user_id, valid_until) VALUES (?, ?, ?)"),
                   {TokenHash(token).hash(), id, QDateTime::currentDateTimeUtc().addSecs(600)});
  const int audited = fixture->auditActions().size();

  struct Row
  {
    const char* name;
    QString token;
    std::optional<Failure> failure;
    int32_t userId;
    bool nullExpiry;
  } rows[] = {
    {"login", login.token.plainToken, std::nullopt, 2301, false},
    {"api", api.value().plainToken, std::nullopt, 2301, true},
    {"system", systemToken, std::nullopt, 1, false},
    {"expired", expired.token.plainToken, denied("Invalid token"), 0, false},
    {"unknown", AuthHandler::createRandomToken({}), denied("Invalid token"), 0, false},
    {"guest", guestToken, denied("This user can't sign in"), 0, false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    auto result = fixture->settle(auth().validateToken(row.token));
    if (row.failure)
    {
      ASSERT_TRUE(result.hasException());
      EXPECT_EQ((Failure{errorClass(result.exception()), QString::fromStdString(result.exception().what())}),
                *row.failure);
      continue;
    }
    ASSERT_TRUE(result.hasValue()) << result.exception().what();
    EXPECT_EQ(result.value().user.id, row.userId);
    EXPECT_EQ(result.value().token.userId, row.userId);
    EXPECT_EQ(result.value().token.hash, TokenHash(row.token));
    EXPECT_EQ(result.value().token.validUntil.isNull(), row.nullExpiry);
    // The hash alone validates the same way.
    auto byHash = fixture->settle(auth().validateTokenHash(TokenHash(row.token)));
    ASSERT_TRUE(byHash.hasValue());
    EXPECT_EQ(byHash.value().user.id, row.userId);
  }
  EXPECT_EQ(fixture->auditActions().size(), audited);
}

// A row with a max_age slides: validated at t it ends at t + max_age, and
// `onTokenUpdated` is raised once with the new expiry; without max_age the
// expiry stays.
TEST_P(AuthHandlerTest, SlidingExpiry)
{
  const User owner = fixture->addPlainUser(2401);
  const UserAndPlainToken sliding = signIn(owner.email);
  const UserAndPlainToken fixed = signIn(owner.email);
  fixture->query(QStringLiteral("UPDATE access_tokens SET max_age = 3600 WHERE token_hash = ?"),
                 {sliding.token.hash.hash()});
  std::vector<UserToken> updates;
  auth().onTokenUpdated.addListener([&](UserToken token) { updates.push_back(token); });

  const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(3600);
  auto result = fixture->settle(auth().validateToken(sliding.token.plainToken));
  const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(3600);
  ASSERT_TRUE(result.hasValue()) << result.exception().what();
  const QDateTime validUntil = result.value().token.validUntil.toUTC();
  EXPECT_GE(validUntil, before.addMSecs(-1));
  EXPECT_LE(validUntil, after.addMSecs(1));
  const auto stored = fixture->query(QStringLiteral("SELECT valid_until FROM access_tokens WHERE token_hash = ?"),
                                     {sliding.token.hash.hash()});
  ASSERT_EQ(stored.size(), 1);
  EXPECT_EQ(readUtcForTest(stored[0][0]), validUntil);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].hash, sliding.token.hash);
  EXPECT_EQ(updates[0].validUntil.toUTC(), validUntil);

  auto unchanged = fixture->settle(auth().validateToken(fixed.token.plainToken));
  ASSERT_TRUE(unchanged.hasValue());
  EXPECT_EQ(unchanged.value().token.validUntil, fixed.token.validUntil);
  EXPECT_EQ(updates.size(), 1u);
}

// Logout deletes the row, writes "Logout" and raises `onTokenRemoved` with
// the kind; an unknown token completes without a trace.
TEST_P(AuthHandlerTest, Logout)
{
  const User owner = fixture->addPlainUser(2501);
  const UserAndPlainToken login = signIn(owner.email);
  auto api = fixture->settle(auth().createApiToken(QStringLiteral("ci"), owner, ActingUser(owner, address())));
  ASSERT_TRUE(api.hasValue());
  std::vector<std::tuple<TokenHash, uint32_t, int32_t>> removed;
  auth().onTokenRemoved.addListener(
    [&](TokenHash hash, TokenFlags kind, int32_t id) { removed.emplace_back(hash, kind.value(), id); });
  const ActingUser acting(owner, address());
  const int audited = fixture->auditActions().size();

  ASSERT_TRUE(fixture->settle(auth().logout(AuthHandler::createRandomToken({}), acting)).hasValue());
  EXPECT_EQ(fixture->auditActions().size(), audited);
  EXPECT_TRUE(removed.empty());

  ASSERT_TRUE(fixture->settle(auth().logout(login.token.plainToken, acting)).hasValue());
  ASSERT_TRUE(fixture->settle(auth().logout(api.value().plainToken, acting)).hasValue());
  EXPECT_EQ(rowCount(QStringLiteral("access_tokens"), QStringLiteral("user_id = 2501")), 0);
  EXPECT_EQ(fixture->auditActions().mid(audited), (QStringList{"Logout", "Logout"}));
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0], std::make_tuple(login.token.hash, uint32_t(TokenFlag::ValidLoginTokens), 2501));
  EXPECT_EQ(removed[1], std::make_tuple(api.value().hash, uint32_t(TokenFlag::ApiTokens), 2501));
  const auto refused = fixture->failureOf(auth().validateToken(login.token.plainToken));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, denied("Invalid token"));
}

// Another user's token is ended only by an administrator: anybody else is
// refused with "Not allowed" and the token, its row and its events stay.
TEST_P(AuthHandlerTest, LogoutOfAnotherUsersToken)
{
  const User owner = fixture->addPlainUser(2511);
  const User other = fixture->addPlainUser(2512);
  const User admin = fixture->addPlainUser(2513, true);
  const UserAndPlainToken login = signIn(owner.email);
  int removed = 0;
  auth().onTokenRemoved.addListener([&](TokenHash, TokenFlags, int32_t) { ++removed; });
  const int audited = fixture->auditActions().size();

  EXPECT_EQ(fixture->failureOf(auth().logout(login.token.plainToken, ActingUser(other, address()))),
            denied("Not allowed"));
  EXPECT_EQ(rowCount(QStringLiteral("access_tokens"), QStringLiteral("user_id = 2511")), 1);
  EXPECT_EQ(fixture->auditActions().size(), audited);
  EXPECT_EQ(removed, 0);
  EXPECT_TRUE(fixture->settle(auth().validateToken(login.token.plainToken)).hasValue());

  ASSERT_TRUE(fixture->settle(auth().logout(login.token.plainToken, ActingUser(admin, address()))).hasValue());
  EXPECT_EQ(rowCount(QStringLiteral("access_tokens"), QStringLiteral("user_id = 2511")), 0);
  EXPECT_EQ(fixture->auditActions().mid(audited), QStringList{QStringLiteral("Logout")});
  EXPECT_EQ(removed, 1);
}

// The guest connects without a token and with a "Login" row; a blocked guest
// is refused and nothing is written.
TEST_P(AuthHandlerTest, GuestConnection)
{
  auto guest = fixture->settle(auth().connectAsGuest(address()));
  ASSERT_TRUE(guest.hasValue()) << guest.exception().what();
  EXPECT_EQ(guest.value().id, 100);
  EXPECT_EQ(fixture->auditActions(), QStringList{"Login"});
  EXPECT_EQ(rowCount(QStringLiteral("access_tokens")), 0);

  fixture->query(QStringLiteral("UPDATE users SET blocked = ? WHERE id = 100"), {true});
  const auto refused = fixture->failureOf(auth().connectAsGuest(address()));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, (Failure{"UserBlockedError", QStringLiteral("Guest user is blocked")}));
  EXPECT_EQ(fixture->auditActions(), QStringList{"Login"});
}

// A statement that fails refuses the operation with "SQL query failed" and
// is logged with its text and the operation, never with its bound values; a
// failed sign-in is still audited.
TEST_P(AuthHandlerTest, FailedStatements)
{
  const User user = fixture->addPlainUser(2601);
  const UserAndPlainToken login = signIn(user.email);
  fixture->query(QStringLiteral("DROP TABLE access_tokens"));
  const int audited = fixture->auditActions().size();
  LogCapture log;

  const Failure failed{"runtime_error", QStringLiteral("SQL query failed")};
  EXPECT_EQ(fixture->failureOf(auth().validateToken(login.token.plainToken)), failed);
  EXPECT_EQ(fixture->failureOf(auth().logout(login.token.plainToken, ActingUser(user, address()))), failed);
  EXPECT_EQ(fixture->failureOf(auth().loginWithPassword(user.email, password(), address(), {})), failed);
  EXPECT_EQ(fixture->auditActions().mid(audited), QStringList{"Login failed"});

  // The checked execution's lines (the statement cache may add its own).
  const QStringList errors = log.texts(Torvik::Trace::ERROR).filter(QStringLiteral("# Failed to execute SQL query '"));
  ASSERT_EQ(errors.size(), 3) << log.texts().join('\n').toStdString();
  const char* operations[] = {"AuthHandler::validateToken", "AuthHandler::logout", "AuthHandler::loginImpl"};
  for (int i = 0; i < 3; ++i)
  {
    SCOPED_TRACE(operations[i]);
    EXPECT_TRUE(errors[i].contains(QStringLiteral("AuthHandler.cpp:"))) << errors[i].toStdString();
    EXPECT_TRUE(errors[i].contains(QStringLiteral("[%1] # Failed to execute SQL query '").arg(operations[i])))
      << errors[i].toStdString();
  }
  for (const QString& line : log.texts())
  {
    EXPECT_FALSE(line.contains(login.token.plainToken)) << line.toStdString();
    EXPECT_FALSE(line.contains(login.token.hash.hash())) << line.toStdString();
    EXPECT_FALSE(line.contains(password())) << line.toStdString();
  }
}

namespace
{
  std::atomic<int> s_passwordChecks{0};
  std::atomic<int> s_checksOffPasswordThreads{0};
  std::atomic<int> s_bcryptHashes{0};

  void countPasswordCheck()
  {
    ++s_passwordChecks;
    if (!PasswordExecutor::isPasswordThread())
      ++s_checksOffPasswordThreads;
  }

  void countBcryptHash() { ++s_bcryptHashes; }

  /// Counts the password checks and the bcrypt hashes for its lifetime.
  struct CheckCounter
  {
    CheckCounter()
    {
      s_passwordChecks = 0;
      s_checksOffPasswordThreads = 0;
      s_bcryptHashes = 0;
      AuthHandler::setPasswordCheckObserverForTest(&countPasswordCheck);
      BCrypt::setHashObserverForTest(&countBcryptHash);
    }
    ~CheckCounter()
    {
      AuthHandler::setPasswordCheckObserverForTest(nullptr);
      BCrypt::setHashObserverForTest(nullptr);
    }
    CheckCounter(const CheckCounter&) = delete;
    CheckCounter& operator=(const CheckCounter&) = delete;
  };
} // namespace

// An unknown address, a wrong password, an account without password and an
// empty password are one refusal with one text, each after exactly one
// password check on the password executor that hashes once; the record of
// the unknown address is made on its first need only.
TEST_P(AuthHandlerTest, UnknownAddressAndWrongPasswordAreOneRefusal)
{
  const User known = fixture->addPlainUser(2401);
  TestUser withoutPassword;
  withoutPassword.id = 2402;
  withoutPassword.email = QStringLiteral("saml-only@example.com");
  fixture->addUser(withoutPassword);

  CheckCounter counter;
  struct Row
  {
    const char* name;
    QString email;
    QString password;
    /// bcrypt hashes of the sign-in (the first unknown one also makes the
    /// record it checks against).
    int hashes;
  } rows[] = {
    {"unknown-address", QStringLiteral("nobody@example.com"), password(), 2},
    {"unknown-again", QStringLiteral("nobody-else@example.com"), password(), 1},
    {"wrong-password", known.email, QStringLiteral("Correct horse 2"), 1},
    {"no-password-stored", withoutPassword.email, password(), 1},
    {"empty-password", known.email, QString(), 1},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    s_passwordChecks = 0;
    s_bcryptHashes = 0;
    const int audited = fixture->auditActions().size();
    EXPECT_EQ(fixture->failureOf(auth().loginWithPassword(row.email, row.password, address(), {})),
              denied("Invalid username or password"));
    EXPECT_EQ(s_passwordChecks.load(), 1);
    EXPECT_EQ(s_bcryptHashes.load(), row.hashes);
    EXPECT_EQ(fixture->auditActions().mid(audited), QStringList{QStringLiteral("Login failed")});
  }
  s_passwordChecks = 0;
  s_bcryptHashes = 0;
  EXPECT_EQ(signIn(known.email).user.id, 2401);
  EXPECT_EQ(s_passwordChecks.load(), 1);
  // The password, then the new token's lookup hash.
  EXPECT_EQ(s_bcryptHashes.load(), 2);
  EXPECT_EQ(s_checksOffPasswordThreads.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Storage, AuthHandlerTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParamName);

// A token the database accepted is hashed once: its later checks go to the
// database without another bcrypt (nor a password-executor turn), and the
// database still decides each of them, so the token is refused once it is
// logged out. A refused token is not remembered and costs a hash each time.
TEST_P(AuthHandlerTest, AcceptedTokenIsHashedOnce)
{
  const User owner = fixture->addPlainUser(2451);
  const UserAndPlainToken login = signIn(owner.email);
  const QString unknown = AuthHandler::createRandomToken({});
  CheckCounter counter;

  for (int i = 0; i < 3; ++i)
  {
    auto checked = fixture->settle(auth().validateToken(login.token.plainToken));
    ASSERT_TRUE(checked.hasValue());
    EXPECT_EQ(checked.value().user.id, owner.id);
    EXPECT_EQ(checked.value().token.hash, login.token.hash);
  }
  EXPECT_EQ(s_bcryptHashes.load(), 1);

  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(fixture->failureOf(auth().validateToken(unknown)), denied("Invalid token"));
  EXPECT_EQ(s_bcryptHashes.load(), 3);

  ASSERT_TRUE(fixture->settle(auth().logout(login.token.plainToken, ActingUser(owner, address()))).hasValue());
  const int beforeRefusal = s_bcryptHashes.load();
  EXPECT_EQ(fixture->failureOf(auth().validateToken(login.token.plainToken)), denied("Invalid token"));
  // The logout hashed the token itself; the refused check took it from the table.
  EXPECT_EQ(s_bcryptHashes.load(), beforeRefusal);
}
