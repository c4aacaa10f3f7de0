// AuthApiTokenTest.cpp - API tokens through the handler on both storage
// modes: the refusals of each operation, creation for another user by an
// administrator, the selection flags 0 to 8 of listing and bulk deletion,
// new descriptions, and deletion.
#include "support/AuthTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/TokenHash.hpp>

#include <gtest/gtest.h>

#include <algorithm>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // Drives the API token operations of the authentication handler and checks three traces of each:
  // the returned value or failure, the rows in `access_tokens` and `audit_logs`, and the events
  // raised. Tests first make users and tokens through the fixture, then call `auth()` and let the
  // fixture settle the result before looking at the database. Listings are reduced to sorted
  // "kind:hash" texts by `listed`, and `tagged` builds the expected lists in the same form, so a
  // plain list comparison decides. The two must keep one format. Listeners capture locals of the
  // test by reference.
  class AuthApiTokenTest : public AuthTest
  {
  protected:
    /// The owner's tokens of the kinds: each hash with its kind letter
    /// ("a" API, "v" valid login, "e" expired login), sorted.
    QStringList listed(int32_t owner, const User& requester, uint32_t flags)
    {
      auto result = fixture->settle(auth().listTokens(owner, requester, TokenFlags(flags)));
      // A failed listing becomes a one-element list holding the error text, so the flag tables can
      // expect a refusal in the same way as a set of tokens.
      if (!result.hasValue())
        return {QStringLiteral("error: ") + QString::fromStdString(result.exception().what())};
      QStringList texts;
      for (const UserToken& token : result.value())
      {
        // The null check has to come first: an API token has no expiry, and comparing a null date
        // with the current time would file it under a login kind.
        const char kind = token.validUntil.isNull() ? 'a' : token.validUntil > QDateTime::currentDateTime() ? 'v' : 'e';
        texts << QStringLiteral("%1:%2").arg(QLatin1Char(kind)).arg(token.hash.hash());
        EXPECT_EQ(token.userId, owner);
      }
      // Sorting takes the order of the handler's result out of the comparison. The kind letter
      // leads each text, so "a:" comes before "e:" and "e:" before "v:".
      texts.sort();
      return texts;
    }
  };

  // Builds the expected side for `listed`. Callers may name the tokens in any order, as in a, v,
  // e, because the list is sorted here too.
  QStringList tagged(std::initializer_list<std::pair<char, QString>> tokens)
  {
    QStringList texts;
    for (const auto& [kind, hash] : tokens)
      texts << QStringLiteral("%1:%2").arg(QLatin1Char(kind)).arg(hash);
    texts.sort();
    return texts;
  }
} // namespace

// Each refused operation fails with its class and text, leaves the table as
// it was and writes no audit row.
TEST_P(AuthApiTokenTest, Refusals)
{
  const User owner = fixture->addPlainUser(4001);
  const User stranger = fixture->addPlainUser(4002);
  TestUser blockedUser;
  blockedUser.id = 4003;
  blockedUser.email = QStringLiteral("blocked4003@example.com");
  blockedUser.password = password();
  blockedUser.blocked = true;
  const User blocked = fixture->addUser(blockedUser);
  // A copy of the owner that differs only in its id, so the two refusals that use it can only come
  // from that id.
  User reserved = owner;
  reserved.id = 999;
  const PlainUserToken api = apiToken(owner);
  const UserAndPlainToken login = signIn(owner.email);
  // Both baselines are taken after the setup, because creating the API token already writes an
  // audit row of its own.
  const qint64 rows = rowCount(QStringLiteral("access_tokens"));
  const int audited = fixture->auditActions().size();
  const ActingUser byStranger(stranger, address());
  const ActingUser byBlocked(blocked, address());
  const Failure blockedFailure{"UserBlockedError", QStringLiteral("User blocked4003@example.com is blocked")};

  struct Row
  {
    const char* name;
    // The call is wrapped so that it runs inside the loop, under the trace of its row. An
    // operation that unexpectedly succeeds gives an empty optional, which never equals the
    // expected failure.
    std::function<std::optional<Failure>()> call;
    Failure expected;
  } table[] = {
    {"create-by-reserved",
     [&] { return fixture->failureOf(auth().createApiToken("x", owner, ActingUser(reserved, address()))); },
     denied("This user can't create API tokens")},
    {"create-for-reserved",
     [&] { return fixture->failureOf(auth().createApiToken("x", reserved, ActingUser(owner, address()))); },
     denied("This user can't have API tokens")},
    {"create-for-other", [&] { return fixture->failureOf(auth().createApiToken("x", owner, byStranger)); },
     denied("Not allowed")},
    {"create-blocked", [&] { return fixture->failureOf(auth().createApiToken("x", blocked, byBlocked)); },
     blockedFailure},
    {"list-other", [&] { return fixture->failureOf(auth().listTokens(owner.id, stranger, TokenFlag::ApiTokens)); },
     denied("Not allowed")},
    {"list-blocked", [&] { return fixture->failureOf(auth().listTokens(blocked.id, blocked, TokenFlag::ApiTokens)); },
     blockedFailure},
    {"update-other", [&] { return fixture->failureOf(auth().updateApiTokenDescription(api.hash, "y", byStranger)); },
     denied("Not allowed")},
    {"update-login-token",
     [&] {
       // The acting user owns this token, so ownership can't be the cause of the refusal: a login
       // token's hash is answered as if no such API token existed.
       return fixture->failureOf(auth().updateApiTokenDescription(login.token.hash, "y", ActingUser(owner, address())));
     },
     {"NotFoundError", QStringLiteral("Invalid token")}},
    {"delete-other", [&] { return fixture->failureOf(auth().deleteApiToken(api.hash, byStranger)); },
     denied("Not allowed")},
    {"delete-login-token",
     [&] { return fixture->failureOf(auth().deleteApiToken(login.token.hash, ActingUser(owner, address()))); },
     {"NotFoundError", QStringLiteral("Invalid token")}},
    {"bulk-not-admin",
     [&] { return fixture->failureOf(auth().deleteTokens(owner.id, ActingUser(owner, address()), TokenFlags(7u))); },
     denied("Not allowed")},
  };
  for (const Row& row : table)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.expected);
  }
  EXPECT_EQ(rowCount(QStringLiteral("access_tokens")), rows);
  EXPECT_EQ(fixture->auditActions().size(), audited);
  // The row count can't show a changed text, so the description is read back: "update-other" tried
  // to set "y", and "ci" must still be there.
  const auto description =
    fixture->query(QStringLiteral("SELECT description FROM access_tokens WHERE token_hash = ?"), {api.hash.hash()});
  ASSERT_EQ(description.size(), 1);
  EXPECT_EQ(description[0][0].toString(), QStringLiteral("ci"));
}

// An administrator makes a token for user 1234: the result and the row name
// 1234, the audit row names the administrator as actor and 1234 as target,
// and `onTokenCreated` carries no clear token.
TEST_P(AuthApiTokenTest, AdministratorCreatesForUser)
{
  const User admin = fixture->addPlainUser(4101, true);
  const User owner = fixture->addPlainUser(1234);
  std::vector<UserToken> created;
  auth().onTokenCreated.addListener([&](UserToken token) { created.push_back(token); });
  auto made = fixture->settle(auth().createApiToken(QStringLiteral("deploy"), owner, ActingUser(admin, address())));
  ASSERT_TRUE(made.hasValue()) << made.exception().what();
  EXPECT_EQ(made.value().userId, 1234);
  EXPECT_EQ(made.value().plainToken.size(), 43);
  // Hashing the returned clear token again shows that the two halves of the result belong
  // together.
  EXPECT_EQ(made.value().hash, TokenHash(made.value().plainToken));
  EXPECT_TRUE(made.value().validUntil.isNull());
  const auto rows = fixture->query(
    QStringLiteral("SELECT user_id, description, valid_until, max_age FROM access_tokens WHERE token_hash = ?"),
    {made.value().hash.hash()});
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0][0].toInt(), 1234);
  EXPECT_EQ(rows[0][1].toString(), QStringLiteral("deploy"));
  EXPECT_TRUE(rows[0][2].isNull());
  EXPECT_TRUE(rows[0][3].isNull());
  // The query has no filter, so the size check also shows that nothing else in this test was
  // audited.
  const auto audit = fixture->query(QStringLiteral("SELECT action, user_id, target_type, target_id FROM audit_logs"));
  ASSERT_EQ(audit.size(), 1);
  EXPECT_EQ(audit[0][0].toString(), QStringLiteral("Create access token"));
  EXPECT_EQ(audit[0][1].toInt(), 4101);
  EXPECT_EQ(audit[0][2].toString(), QStringLiteral("user"));
  EXPECT_EQ(audit[0][3].toString(), QStringLiteral("1234"));
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].hash, made.value().hash);
  EXPECT_EQ(created[0].userId, 1234);
}

// The selection flags of listing and bulk deletion, 0 to 8: which kinds each
// selects, and that 0 and 8 (no kind bit) fail.
TEST_P(AuthApiTokenTest, SelectionFlags)
{
  const User admin = fixture->addPlainUser(4201, true);
  const User owner = fixture->addPlainUser(4202);
  const QString api = apiToken(owner).hash.hash();
  const QString valid = signIn(owner.email).token.hash.hash();
  const QString expired = signIn(owner.email).token.hash.hash();
  // A login token made at t is valid until t + 86400 seconds. Moving that back by 86401 gives t -
  // 1, which is already past when the listing runs.
  fixture->shiftBack(QStringLiteral("access_tokens"), QStringLiteral("valid_until"), 86401,
                     QStringLiteral("token_hash = ?"), {expired});
  const QStringList none{QStringLiteral("error: listTokens wasn't given any flags")};
  // The index is the flag value: 1 selects API tokens, 2 valid logins and 4 expired logins. Index
  // 5 is 1 + 4 and so expects the kinds a and e.
  const QStringList expectedByFlags[] = {
    none,
    tagged({{'a', api}}),
    tagged({{'v', valid}}),
    tagged({{'a', api}, {'v', valid}}),
    tagged({{'e', expired}}),
    tagged({{'a', api}, {'e', expired}}),
    tagged({{'v', valid}, {'e', expired}}),
    tagged({{'a', api}, {'v', valid}, {'e', expired}}),
    none,
  };
  for (uint32_t flags = 0; flags <= 8; ++flags)
  {
    SCOPED_TRACE(flags);
    EXPECT_EQ(listed(owner.id, owner, flags), expectedByFlags[flags]);
    // The added 16 must change nothing: 3 becomes 19 and still lists a and v, while 0 becomes 16
    // and still fails for want of a kind. The administrator as requester also has to see what the
    // owner sees.
    EXPECT_EQ(listed(owner.id, admin, flags | 16u), expectedByFlags[flags]) << "bits above 4 are ignored";
  }

  // Bulk deletion selects the same rows; each run on a fresh copy of them.
  QList<QVariantList> stored =
    fixture->query(QStringLiteral("SELECT token_hash, user_id, description, created, valid_until FROM access_tokens"));
  for (QVariantList& row : stored)
  {
    // Columns 3 and 4 are `created` and `valid_until`. A null must go back in as a null, or the
    // restored API token would no longer count as one.
    for (int column : {3, 4})
      row[column] = row[column].isNull() ? QVariant(QVariant::DateTime) : QVariant(readUtcForTest(row[column]));
  }
  for (uint32_t flags = 0; flags <= 8; ++flags)
  {
    SCOPED_TRACE(flags);
    auto deleted = fixture->settle(auth().deleteTokens(owner.id, ActingUser(admin, address()), TokenFlags(flags)));
    if (flags == 0 || flags == 8)
    {
      ASSERT_TRUE(deleted.hasException());
      EXPECT_EQ(errorClass(deleted.exception()), "invalid_argument");
      // Nothing needs restoring after a refusal. The run with flag 1 relies on the rows being
      // intact after flag 0.
      continue;
    }
    ASSERT_TRUE(deleted.hasValue()) << deleted.exception().what();
    // With flags 5 the count is 2 and only the valid login is left. The listing with 7 below
    // covers all three kinds, so a row deleted by mistake shows up as well.
    EXPECT_EQ(deleted.value(), expectedByFlags[flags].size());
    QStringList left = listed(owner.id, owner, 7);
    QStringList expectedLeft = expectedByFlags[7];
    for (const QString& gone : expectedByFlags[flags])
      expectedLeft.removeAll(gone);
    EXPECT_EQ(left, expectedLeft);
    // Survivors of the deletion are removed before all copies are inserted again. Otherwise the
    // valid login left by flags 5 would be there twice or clash with its copy.
    for (const QVariantList& row : stored)
      fixture->query(QStringLiteral("DELETE FROM access_tokens WHERE token_hash = ?"), {row[0]});
    for (const QVariantList& row : stored)
      fixture->query(
        QStringLiteral("INSERT INTO access_tokens (token_hash, user_id, description, created, valid_until) "
                       "VALUES (?, ?, ?, ?, ?)"),
        row);
  }
}

// Three sign-ins deleted with flag 2 give 3 and leave the API token.
TEST_P(AuthApiTokenTest, BulkDeleteOfLoginTokens)
{
  const User admin = fixture->addPlainUser(4301, true);
  const User owner = fixture->addPlainUser(4302);
  const PlainUserToken api = apiToken(owner);
  for (int i = 0; i < 3; ++i)
    signIn(owner.email);
  std::vector<int32_t> removed;
  auth().onTokenRemoved.addListener([&](TokenHash, TokenFlags, int32_t id) { removed.push_back(id); });
  auto deleted =
    fixture->settle(auth().deleteTokens(owner.id, ActingUser(admin, address()), TokenFlag::ValidLoginTokens));
  ASSERT_TRUE(deleted.hasValue()) << deleted.exception().what();
  EXPECT_EQ(deleted.value(), 3);
  EXPECT_EQ(listed(owner.id, owner, 7), tagged({{'a', api.hash.hash()}}));
  // Bulk deletion raises no `onTokenRemoved`, unlike `deleteApiToken`, so a listener can't count
  // on the event to learn of these removals.
  EXPECT_TRUE(removed.empty());
}

// A new description is stored, reported and audited; an unapproved owner
// keeps the old one even when an administrator acts; deletion removes the
// row, audits it and announces it, and a second deletion finds nothing.
TEST_P(AuthApiTokenTest, UpdateAndDelete)
{
  const User admin = fixture->addPlainUser(4401, true);
  const User owner = fixture->addPlainUser(4402);
  const PlainUserToken api = apiToken(owner);
  std::vector<UserToken> updates;
  auth().onTokenUpdated.addListener([&](UserToken token) { updates.push_back(token); });
  auto updated = fixture->settle(
    auth().updateApiTokenDescription(api.hash, QStringLiteral("nightly"), ActingUser(admin, address())));
  ASSERT_TRUE(updated.hasValue()) << updated.exception().what();
  EXPECT_EQ(updated.value().description, QStringLiteral("nightly"));
  EXPECT_EQ(updated.value().userId, 4402);
  // Changing the description must leave the creation time alone.
  EXPECT_EQ(updated.value().created, api.created);
  EXPECT_TRUE(updated.value().validUntil.isNull());
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].description, QStringLiteral("nightly"));

  // Approval is withdrawn in the table only. The next call passes just the token's hash and the
  // administrator, so the refusal has to come from the stored state of the token's owner.
  fixture->query(QStringLiteral("UPDATE users SET approved = ? WHERE id = 4402"), {false});
  EXPECT_EQ(fixture->failureOf(
              auth().updateApiTokenDescription(api.hash, QStringLiteral("other"), ActingUser(admin, address()))),
            denied("User hasn't been approved"));
  const auto description =
    fixture->query(QStringLiteral("SELECT description FROM access_tokens WHERE token_hash = ?"), {api.hash.hash()});
  ASSERT_EQ(description.size(), 1);
  EXPECT_EQ(description[0][0].toString(), QStringLiteral("nightly"));

  std::vector<std::pair<uint32_t, int32_t>> removed;
  // The id reported is that of the token's owner, 4402, and not that of the administrator who
  // deletes it.
  auth().onTokenRemoved.addListener([&](TokenHash hash, TokenFlags kind, int32_t id) {
    EXPECT_EQ(hash, api.hash);
    removed.emplace_back(kind.value(), id);
  });
  // The owner is still unapproved at this point, so deletion, unlike a new description, goes
  // through without approval.
  ASSERT_TRUE(fixture->settle(auth().deleteApiToken(api.hash, ActingUser(admin, address()))).hasValue());
  EXPECT_EQ(removed, (std::vector<std::pair<uint32_t, int32_t>>{{uint32_t(TokenFlag::ApiTokens), 4402}}));
  EXPECT_EQ(fixture->failureOf(auth().deleteApiToken(api.hash, ActingUser(admin, address()))),
            (Failure{"NotFoundError", QStringLiteral("Invalid token")}));
  // Three entries for five operations: the refused update and the second deletion leave no audit
  // row.
  EXPECT_EQ(fixture->auditActions(),
            (QStringList{"Create access token", "Update access token", "Delete access token"}));
}

// Runs each of the five tests once per storage mode, ten in all, so an expectation here has to
// hold for both.
INSTANTIATE_TEST_SUITE_P(Storage, AuthApiTokenTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParamName);
