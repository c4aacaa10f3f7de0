// UserManagerConfirmationTest.cpp - address confirmation tokens of the user
// manager: making, confirming, their lifetime and their collection, on both
// stores.
#include "accounts/UserManagerTestSupport.hpp"

// An address is tested before any token is made; the token is stored only
// as its hash; redeeming confirms the user and removes every token of it.
TEST_P(UserManagerTest, EmailConfirmation)
{
  const User waiting = unconfirmedUser(QStringLiteral("Pia"), QStringLiteral("pia@example.com"));
  EXPECT_EQ(failure(users().createEmailConfirmToken(waiting.id, QStringLiteral("pia@example.com\n"))),
            QStringLiteral("invalid_argument: Invalid email address"));
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM email_confirm_tokens")), QStringLiteral("0"));

  const UserAndEmailConfirmToken first =
    await(users().createEmailConfirmToken(waiting.id, QStringLiteral("Pia@Example.com")));
  const UserAndEmailConfirmToken made =
    await(users().createEmailConfirmToken(waiting.id, QStringLiteral("pia@example.com")));
  EXPECT_EQ(made.user.id, waiting.id);
  EXPECT_NE(made.confirmToken, first.confirmToken);
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM email_confirm_tokens WHERE user_id = ?"), {waiting.id}),
            QStringLiteral("1"));
  EXPECT_EQ(sql(QStringLiteral("SELECT confirm_token FROM email_confirm_tokens WHERE user_id = ?"), {waiting.id}),
            TokenHash(made.confirmToken).hash());
  EXPECT_EQ(
    sql(QStringLiteral("SELECT count(*) FROM email_confirm_tokens WHERE confirm_token = ?"), {made.confirmToken}),
    QStringLiteral("0"));
  EXPECT_EQ(failure(users().confirmEmail(first.confirmToken)),
            QStringLiteral("NotFoundError: Invalid email confirmation token."));

  const User confirmed = await(users().confirmEmail(made.confirmToken));
  EXPECT_FALSE(confirmed.needEmailConfirmation);
  EXPECT_TRUE(confirmed.approved);
  EXPECT_EQ(events->take(), QStringList({"user created " + ref(waiting.id), "group updated 1"}));
  EXPECT_EQ(folders->take(), QStringList({"create " + ref(waiting.id) + " Pia"}));
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM email_confirm_tokens")), QStringLiteral("0"));
  EXPECT_EQ(failure(users().confirmEmail(made.confirmToken)),
            QStringLiteral("NotFoundError: Invalid email confirmation token."));

  // A token for the address a confirmed user already has changes nothing
  // but is used up all the same.
  const UserAndEmailConfirmToken again = await(users().createEmailConfirmToken(waiting.id, waiting.email));
  EXPECT_EQ(await(users().confirmEmail(again.confirmToken)), await(users().findUserById(waiting.id)));
  EXPECT_EQ(events->take(), QStringList());
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM email_confirm_tokens")), QStringLiteral("0"));

  // A change of address: taken addresses are refused, a free one is confirmed.
  confirmedUser(QStringLiteral("Quin"), QStringLiteral("quin@example.com"));
  EXPECT_EQ(failure(users().createEmailConfirmToken(waiting.id, QStringLiteral("QUIN@example.com"))),
            QStringLiteral("DuplicateError: Email is already in use."));
  const UserAndEmailConfirmToken change =
    await(users().createEmailConfirmToken(waiting.id, QStringLiteral("pia.new@example.com")));
  EXPECT_EQ(change.user.email, QStringLiteral("pia@example.com"));
  EXPECT_EQ(await(users().confirmEmail(change.confirmToken)).email, QStringLiteral("pia.new@example.com"));
  EXPECT_EQ(events->take(), QStringList({"user updated " + ref(waiting.id)}));
}

// Where administrators approve new users, a confirmed address alone leaves
// the user unapproved.
TEST_P(UserManagerTest, ConfirmationUnderAdminApproval)
{
  f.settings.setRequireAdminApproval(true);
  start();
  const User waiting = unconfirmedUser(QStringLiteral("Ann"), QStringLiteral("ann@example.com"));
  const UserAndEmailConfirmToken made = await(users().createEmailConfirmToken(waiting.id, waiting.email));
  const User confirmed = await(users().confirmEmail(made.confirmToken));
  EXPECT_FALSE(confirmed.needEmailConfirmation);
  EXPECT_FALSE(confirmed.approved);
  EXPECT_EQ(events->take(), QStringList({"user created " + ref(waiting.id), "group updated 1"}));
}

// A token counts for one day after it was stored (the stored time is moved
// a minute to either side of the edge), also while the process runs in a
// zone fourteen hours ahead of UTC.
TEST_P(UserManagerTest, ConfirmationLifetime)
{
  struct Row
  {
    const char* name;
    int ageSeconds;
    QString expected;
  };
  const QByteArray zone = qgetenv("TZ");
  const bool hadZone = qEnvironmentVariableIsSet("TZ");
  qputenv("TZ", "Pacific/Kiritimati");
  tzset();
  auto restoreZone = Async::makeGuard([zone, hadZone] {
    if (hadZone)
      qputenv("TZ", zone);
    else
      qunsetenv("TZ");
    tzset();
  });
  ASSERT_EQ(QDateTime::currentDateTime().offsetFromUtc(), 14 * 3600);
  const Row rows[] = {
    {"a minute before the end", 86400 - 60, QStringLiteral("value")},
    {"a minute after the end", 86400 + 60, QStringLiteral("NotFoundError: Invalid email confirmation token.")},
  };
  int n = 0;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    events->take();
    const User waiting = unconfirmedUser(QStringLiteral("Ray"), QStringLiteral("ray%1@example.com").arg(n++));
    const UserAndEmailConfirmToken made = await(users().createEmailConfirmToken(waiting.id, waiting.email));
    ASSERT_EQ(sql(QStringLiteral("UPDATE email_confirm_tokens SET created = ? WHERE user_id = ?"),
                  {utcText(QDateTime::currentDateTimeUtc().addSecs(-row.ageSeconds)), waiting.id}),
              QString());
    auto confirmed = users().confirmEmail(made.confirmToken);
    ASSERT_TRUE(f.settle(confirmed));
    EXPECT_EQ(outcome(confirmed), row.expected);
  }
}

// Garbage collection drops expired tokens and the registrations left
// without a token, and nothing else.
TEST_P(UserManagerTest, GarbageCollection)
{
  const User expired = unconfirmedUser(QStringLiteral("Sam"), QStringLiteral("sam@example.com"));
  const User fresh = unconfirmedUser(QStringLiteral("Tia"), QStringLiteral("tia@example.com"));
  const User tokenless = unconfirmedUser(QStringLiteral("Uli"), QStringLiteral("uli@example.com"));
  const User confirmed = confirmedUser(QStringLiteral("Val"), QStringLiteral("val@example.com"));
  (void)await(users().createEmailConfirmToken(expired.id, expired.email));
  (void)await(users().createEmailConfirmToken(fresh.id, fresh.email));
  ASSERT_EQ(sql(QStringLiteral("UPDATE email_confirm_tokens SET created = ? WHERE user_id = ?"),
                {utcText(QDateTime::currentDateTimeUtc().addSecs(-86400 - 60)), expired.id}),
            QString());
  users().runDbGarbageCollection();
  // The collection was queued first on the same thread: it has run.
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM email_confirm_tokens WHERE user_id = ?"), {expired.id}),
            QStringLiteral("0"));
  for (const User& user : {expired, tokenless})
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM users WHERE id = ?"), {user.id}), QStringLiteral("0"))
      << user.id;
  for (const User& user : {fresh, confirmed})
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM users WHERE id = ?"), {user.id}), QStringLiteral("1"))
      << user.id;
  EXPECT_EQ(events->take(), QStringList());
}
