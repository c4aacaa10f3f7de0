// AuthResetTest.cpp - password reset through the handler on both storage
// modes, far from UTC: the refusals, the one-day edge of a reset token
// (86370 and 86401 seconds, the created time edited in its stored form), the
// end of every reset token and of the login tokens (API tokens stay) after a
// completed and after a forced reset, and the garbage collection.
#include "support/AuthTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/UserManager.hpp>

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  const QString s_newPassword = QStringLiteral("Battery staple 2");

  class AuthResetTest : public AuthTest
  {
  protected:
    UserAndPasswordResetToken resetToken(const QString& email)
    {
      auto made = fixture->settle(auth().createPasswordResetToken(email, address()));
      EXPECT_TRUE(made.hasValue()) << (made.hasException() ? made.exception().what() : std::string());
      return made.hasValue() ? made.value() : UserAndPasswordResetToken();
    }
  };
} // namespace

// Refusals of the three reset operations, each with its class and text; none
// leaves a reset token behind, and only the unknown token of a reset is audited.
TEST_P(AuthResetTest, Refusals)
{
  const User user = fixture->addPlainUser(3001);
  TestUser reserved;
  reserved.id = 998;
  reserved.email = QStringLiteral("builtin@example.com");
  reserved.password = password();
  fixture->addUser(reserved);
  const QString unknown = AuthHandler::createRandomToken({});

  const auto created = fixture->failureOf(auth().createPasswordResetToken(reserved.email, address()));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created, denied("Can't reset password for this user"));
  const auto missing =
    fixture->failureOf(auth().createPasswordResetToken(QStringLiteral("nobody@example.com"), address()));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, (Failure{"NotFoundError", QStringLiteral("Invalid username or password.")}));
  const auto checked = fixture->failureOf(auth().validatePasswordResetToken(unknown));
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(*checked, denied("Invalid token"));
  const auto reset = fixture->failureOf(auth().resetPassword(unknown, s_newPassword, address()));
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(*reset, denied("Invalid token"));
  EXPECT_EQ(fixture->auditActions(), QStringList{"Reset password failed"});

  // A password that breaks a rule leaves the token usable and writes nothing.
  const UserAndPasswordResetToken made = resetToken(user.email);
  const auto weak = fixture->failureOf(auth().resetPassword(made.resetToken, QStringLiteral("short"), address()));
  ASSERT_TRUE(weak.has_value());
  EXPECT_EQ(weak->type, "PasswordComplexityError");
  EXPECT_EQ(weak->text, QStringLiteral("Password does not meet complexity requirements"));
  EXPECT_TRUE(fixture->settle(auth().validatePasswordResetToken(made.resetToken)).hasValue());

  // With password authentication off, all three fail before the database.
  changeSettings([](Settings& s) { s.setPasswordAuthEnabled(false); });
  const int audited = fixture->auditActions().size();
  const qint64 tokens = rowCount(QStringLiteral("password_reset_tokens"));
  const Failure disabled = denied("Password authentication is disabled");
  EXPECT_EQ(fixture->failureOf(auth().createPasswordResetToken(user.email, address())), disabled);
  EXPECT_EQ(fixture->failureOf(auth().validatePasswordResetToken(made.resetToken)), disabled);
  EXPECT_EQ(fixture->failureOf(auth().resetPassword(made.resetToken, s_newPassword, address())), disabled);
  EXPECT_EQ(fixture->auditActions().size(), audited);
  EXPECT_EQ(rowCount(QStringLiteral("password_reset_tokens")), tokens);
  EXPECT_EQ(rowCount(QStringLiteral("password_reset_tokens"), QStringLiteral("user_id = 998")), 0);
}

// A reset token created 86370 s ago is usable, one created 86401 s ago is
// refused and goes with the next collection; the process and the database
// sessions run far from UTC, the created time is the database's own. The
// young token keeps 30 s to the edge: it ages while the test runs, and a
// busy machine can take seconds from the shift to the collection.
TEST_P(AuthResetTest, OneDayEdge)
{
  const User user = fixture->addPlainUser(3101);
  const UserAndPasswordResetToken young = resetToken(user.email);
  const UserAndPasswordResetToken old = resetToken(user.email);
  EXPECT_EQ(young.resetToken.size(), 43);
  EXPECT_EQ(young.user.id, 3101);
  const QString where = QStringLiteral("reset_token = ?");
  fixture->shiftBack(QStringLiteral("password_reset_tokens"), QStringLiteral("created"), 86370, where,
                     {TokenHash(young.resetToken).hash()});
  fixture->shiftBack(QStringLiteral("password_reset_tokens"), QStringLiteral("created"), 86401, where,
                     {TokenHash(old.resetToken).hash()});

  EXPECT_TRUE(fixture->settle(auth().validatePasswordResetToken(young.resetToken)).hasValue());
  EXPECT_TRUE(fixture->settle(auth().validatePasswordResetToken(young.resetToken)).hasValue());
  EXPECT_EQ(fixture->failureOf(auth().validatePasswordResetToken(old.resetToken)), denied("Invalid token"));
  EXPECT_EQ(fixture->failureOf(auth().resetPassword(old.resetToken, s_newPassword, address())),
            denied("Invalid token"));

  auth().runDbGarbageCollection();
  EXPECT_EQ(rowCount(QStringLiteral("password_reset_tokens"), where, {TokenHash(old.resetToken).hash()}), 0);
  EXPECT_EQ(rowCount(QStringLiteral("password_reset_tokens"), where, {TokenHash(young.resetToken).hash()}), 1);
}

// A completed reset sets the password, ends every reset token and every login
// token of the user (each announced as removed) and keeps its API tokens.
TEST_P(AuthResetTest, CompletedResetEndsLoginTokens)
{
  const User user = fixture->addPlainUser(3201);
  const User other = fixture->addPlainUser(3202);
  const UserAndPlainToken login = signIn(user.email);
  const UserAndPlainToken remembered = signIn(user.email, LoginFlag::Remember);
  const UserAndPlainToken othersLogin = signIn(other.email);
  const PlainUserToken api = apiToken(user);
  const UserAndPasswordResetToken first = resetToken(user.email);
  const UserAndPasswordResetToken second = resetToken(user.email);
  // Raised on the database thread. The record is shared with the listener:
  // a reset that is still under way when an assertion ends the test must not
  // write into a record that has gone with the test's stack.
  struct Removals
  {
    std::mutex mutex;
    std::vector<std::pair<TokenHash, int32_t>> tokens;
    std::vector<uint32_t> kinds;
  };
  const auto removals = std::make_shared<Removals>();
  auth().onTokenRemoved.addListener([removals](TokenHash hash, TokenFlags kind, int32_t id) {
    std::lock_guard lock(removals->mutex);
    removals->tokens.emplace_back(hash, id);
    removals->kinds.push_back(kind.value());
  });
  const int audited = fixture->auditActions().size();

  auto reset = fixture->settle(auth().resetPassword(first.resetToken, s_newPassword, address()));
  ASSERT_TRUE(reset.hasValue()) << reset.exception().what();
  // The reset, and the sign-ins it ended (the API tokens stay).
  EXPECT_EQ(fixture->auditActions().mid(audited), (QStringList{"Reset password", "Sign-ins ended"}));
  for (const QString& token : {first.resetToken, second.resetToken})
    EXPECT_EQ(fixture->failureOf(auth().validatePasswordResetToken(token)), denied("Invalid token"));
  for (const QString& token : {login.token.plainToken, remembered.token.plainToken})
    EXPECT_EQ(fixture->failureOf(auth().validateToken(token)), denied("Invalid token"));
  EXPECT_TRUE(fixture->settle(auth().validateToken(api.plainToken)).hasValue());
  EXPECT_TRUE(fixture->settle(auth().validateToken(othersLogin.token.plainToken)).hasValue());
  std::vector<std::pair<TokenHash, int32_t>> removed;
  std::vector<uint32_t> kinds;
  {
    std::lock_guard lock(removals->mutex);
    removed = removals->tokens;
    kinds = removals->kinds;
  }
  std::sort(removed.begin(), removed.end());
  auto expected = std::vector<std::pair<TokenHash, int32_t>>{{login.token.hash, 3201}, {remembered.token.hash, 3201}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_EQ(kinds, std::vector<uint32_t>(2, uint32_t(TokenFlag::ValidLoginTokens)));

  // The new password signs in, the old one no longer.
  EXPECT_TRUE(fixture->settle(auth().loginWithPassword(user.email, s_newPassword, address(), {})).hasValue());
  EXPECT_EQ(fixture->failureOf(auth().loginWithPassword(user.email, password(), address(), {})),
            denied("Invalid username or password"));
}

// A forced reset ends the user's login tokens too; API tokens stay.
TEST_P(AuthResetTest, ForcedResetEndsLoginTokens)
{
  const User user = fixture->addPlainUser(3301);
  const UserAndPlainToken login = signIn(user.email);
  const PlainUserToken api = apiToken(user);
  auto forced = fixture->settle(fixture->users().forcePasswordReset(user.id));
  ASSERT_TRUE(forced.hasValue()) << forced.exception().what();
  // The tokens end on the database thread, in order after the reset.
  EXPECT_EQ(
    rowCount(QStringLiteral("access_tokens"), QStringLiteral("user_id = ? AND valid_until IS NOT NULL"), {user.id}), 0);
  EXPECT_EQ(fixture->failureOf(auth().validateToken(login.token.plainToken)), denied("Invalid token"));
  EXPECT_TRUE(fixture->settle(auth().validateToken(api.plainToken)).hasValue());
}

// Administrators delete a user's reset tokens; others may not.
TEST_P(AuthResetTest, DeleteResetTokens)
{
  const User admin = fixture->addPlainUser(3401, true);
  const User user = fixture->addPlainUser(3402);
  resetToken(user.email);
  resetToken(user.email);
  EXPECT_EQ(fixture->failureOf(auth().deletePasswordResetTokens(user.id, ActingUser(user, address()))),
            denied("Not allowed"));
  auto deleted = fixture->settle(auth().deletePasswordResetTokens(user.id, ActingUser(admin, address())));
  ASSERT_TRUE(deleted.hasValue());
  EXPECT_EQ(deleted.value(), 2);
  auto none = fixture->settle(auth().deletePasswordResetTokens(user.id, ActingUser(admin, address())));
  ASSERT_TRUE(none.hasValue());
  EXPECT_EQ(none.value(), 0);
}

// The collection deletes the tokens of built-in accounts (an API token of
// user 999 among them), expired login tokens and old reset tokens, and keeps
// API tokens of users from 1000 however old, and unexpired login tokens.
TEST_P(AuthResetTest, GarbageCollection)
{
  const User first = fixture->addPlainUser(1000);
  const User later = fixture->addPlainUser(3501);
  const PlainUserToken kept = apiToken(first);
  const PlainUserToken keptToo = apiToken(later);
  fixture->shiftBack(QStringLiteral("access_tokens"), QStringLiteral("created"), 400 * 86400,
                     QStringLiteral("valid_until IS NULL"), {});
  const QDateTime now = QDateTime::currentDateTimeUtc();
  const QString insert =
    QStringLiteral("INSERT INTO access_tokens (token_hash, user_id, valid_until) VALUES (?, ?, ?)");
  fixture->query(insert, {QStringLiteral("reserved-api"), 999, QVariant(QVariant::DateTime)});
  fixture->query(insert, {QStringLiteral("system-temporary"), 1, now.addSecs(600)});
  const UserAndPlainToken expired = signIn(later.email);
  fixture->shiftBack(QStringLiteral("access_tokens"), QStringLiteral("valid_until"), 86401,
                     QStringLiteral("token_hash = ?"), {expired.token.hash.hash()});
  const UserAndPlainToken valid = signIn(later.email);
  resetToken(later.email);
  fixture->shiftBack(QStringLiteral("password_reset_tokens"), QStringLiteral("created"), 86401, QStringLiteral("1 = 1"),
                     {});
  resetToken(later.email);

  auth().runDbGarbageCollection();
  QStringList remaining;
  for (const QVariantList& row : fixture->query(QStringLiteral("SELECT token_hash FROM access_tokens")))
    remaining << row.first().toString();
  remaining.sort();
  QStringList expected{kept.hash.hash(), keptToo.hash.hash(), valid.token.hash.hash()};
  expected.sort();
  EXPECT_EQ(remaining, expected);
  EXPECT_EQ(rowCount(QStringLiteral("password_reset_tokens")), 1);
}

// Confirmation tokens through the handler: the acting user's state and
// rights come first, the user manager's own refusals pass through, and a
// made and a redeemed token are audited; a refused one is not.
TEST_P(AuthResetTest, EmailConfirmation)
{
  const User admin = fixture->addPlainUser(3601, true);
  const User user = fixture->addPlainUser(3602);
  const User other = fixture->addPlainUser(3603);
  TestUser blockedUser;
  blockedUser.id = 3604;
  blockedUser.email = QStringLiteral("blocked3604@example.com");
  blockedUser.blocked = true;
  const User blocked = fixture->addUser(blockedUser);
  const QString address = QStringLiteral("changed3602@example.com");
  struct Row
  {
    const char* name;
    User acting;
    QString email;
    Failure expected;
  } rows[] = {
    {"other-user", other, address, denied("Not allowed")},
    {"blocked", blocked, address, {"UserBlockedError", QStringLiteral("User blocked3604@example.com is blocked")}},
    {"invalid-address",
     admin,
     QStringLiteral("changed3602@example.com\n"),
     {"invalid_argument", QStringLiteral("Invalid email address")}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(
      fixture->failureOf(auth().createEmailConfirmToken(user.id, row.email, ActingUser(row.acting, this->address()))),
      row.expected);
  }
  EXPECT_EQ(rowCount(QStringLiteral("email_confirm_tokens")), 0);
  EXPECT_TRUE(fixture->auditActions().isEmpty());

  auto made = fixture->settle(auth().createEmailConfirmToken(user.id, address, ActingUser(user, this->address())));
  ASSERT_TRUE(made.hasValue()) << made.exception().what();
  EXPECT_EQ(made.value().confirmToken.size(), 43);
  EXPECT_EQ(fixture->failureOf(auth().confirmEmail(AuthHandler::createRandomToken({}), this->address())),
            (Failure{"NotFoundError", QStringLiteral("Invalid email confirmation token.")}));
  auto confirmed = fixture->settle(auth().confirmEmail(made.value().confirmToken, this->address()));
  ASSERT_TRUE(confirmed.hasValue()) << confirmed.exception().what();
  EXPECT_EQ(confirmed.value().id, 3602);
  EXPECT_EQ(confirmed.value().email, address);
  const auto audit =
    fixture->query(QStringLiteral("SELECT action, user_id, target_id, details FROM audit_logs ORDER BY id"));
  ASSERT_EQ(audit.size(), 2);
  EXPECT_EQ(audit[0][0].toString(), QStringLiteral("Create email confirmation token"));
  EXPECT_EQ(audit[0][1].toInt(), 3602);
  EXPECT_EQ(audit[0][3].toString(), QStringLiteral("{\"email\":\"%1\"}").arg(address));
  EXPECT_EQ(audit[1][0].toString(), QStringLiteral("Confirm email"));
  EXPECT_EQ(audit[1][2].toString(), QStringLiteral("3602"));
}

INSTANTIATE_TEST_SUITE_P(Storage, AuthResetTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParamName);
