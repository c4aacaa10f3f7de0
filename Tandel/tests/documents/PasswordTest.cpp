// PasswordTest.cpp - bcrypt password records of documents.
#include "support/TandelTestSupport.hpp"

#include <Tandel/base/BCrypt.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>

#include <Async/ScopeGuard.hpp>
#include <Torvik/executors/ThreadPoolExecutor.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // The cheapest cost keeps the tests quick; the old cost comes back after.
  auto cheapHashing()
  {
    // The cost is one setting shared by all records, so each test that changes it has to hold the
    // returned guard in a named variable. A guard that is not kept would restore the old cost at
    // once. bcrypt does 2^cost rounds: 16 at cost 4 against 4096 at cost 12.
    const int old = ServerDocumentPassword::hashComplexity();
    ServerDocumentPassword::setHashComplexity(4);
    // The old value is captured by copy because the guard runs after this function has returned.
    return Async::makeGuard([old] { ServerDocumentPassword::setHashComplexity(old); });
  }
} // namespace

// Set, check the right and a wrong password, remove it; nothing is logged.
TEST(DocumentPassword, SetCheckAndRemove)
{
  const auto guard = cheapHashing();
  LogCapture log;
  ServerDocumentPassword record;
  // A record without a password matches nothing, not even the null string.
  EXPECT_FALSE(record.passwordMatches(QString()));
  record.setPassword(QStringLiteral("s3cret-pässword"));
  EXPECT_TRUE(record.isDefined());
  EXPECT_EQ(record.scheme(), QByteArray("bcrypt"));
  EXPECT_TRUE(record.salt().startsWith("$2a$04$")) << record.salt().toStdString();
  EXPECT_TRUE(record.passwordMatches(QStringLiteral("s3cret-pässword")));
  // Differs only in "a" for "ä", so the check fails if letters outside ASCII are dropped or
  // simplified before hashing.
  EXPECT_FALSE(record.passwordMatches(QStringLiteral("s3cret-password")));
  EXPECT_FALSE(record.passwordMatches(QString()));

  // A second hash of the same password has a fresh salt; both match.
  ServerDocumentPassword again;
  again.setPassword(QStringLiteral("s3cret-pässword"));
  EXPECT_NE(again.salt(), record.salt());
  EXPECT_NE(again.hash(), record.hash());
  EXPECT_TRUE(again.passwordMatches(QStringLiteral("s3cret-pässword")));

  // The text form splits back into the same record.
  ServerDocumentPassword parsed;
  parsed.set(record.combined());
  EXPECT_EQ(parsed.hash(), record.hash());
  EXPECT_TRUE(parsed.passwordMatches(QStringLiteral("s3cret-pässword")));
  // Three empty fields with two colons between them. Setting this text gives an empty record
  // again.
  EXPECT_EQ(ServerDocumentPassword().combined(), QStringLiteral("::"));
  parsed.set(QStringLiteral("::"));
  EXPECT_TRUE(parsed.isEmpty());

  // Another scheme never matches, even with the right hash.
  ServerDocumentPassword otherScheme;
  otherScheme.set(QByteArray(), record.salt(), record.hash());
  EXPECT_FALSE(otherScheme.passwordMatches(QStringLiteral("s3cret-pässword")));

  // A null password clears the record but leaves the scheme at "bcrypt", so isEmpty() cannot be
  // judged by the scheme.
  record.setPassword(QString());
  EXPECT_TRUE(record.isEmpty());
  EXPECT_EQ(record.scheme(), QByteArray("bcrypt"));
  // The log has been open since the start of the test, so the failed checks are covered too.
  for (const QString& text : log.texts())
  {
    EXPECT_FALSE(text.contains(QStringLiteral("s3cret")));
    // Uses the hash of the second record because the first was just emptied: every text contains
    // the empty string, so an empty hash would fail here for any logged line.
    EXPECT_FALSE(text.contains(QString::fromLatin1(again.hash())));
  }
}

// Costs outside 4..31 mean 12.
TEST(DocumentPassword, Cost)
{
  const auto guard = cheapHashing();
  struct Row
  {
    int cost;
    const char* prefix;
    int used;
  };
  // The values sit on both sides of each limit: 3 and 32 are just outside, 4 and 31 just inside.
  // For 31 only a salt is made and never a hash, which would take 2^31 rounds.
  for (const Row& row : {Row{3, "$2a$12$", 12}, Row{32, "$2a$12$", 12}, Row{4, "$2a$04$", 4}, Row{31, "$2a$31$", 31}})
  {
    SCOPED_TRACE(row.cost);
    EXPECT_TRUE(BCrypt::generateSalt(row.cost).startsWith(row.prefix));
    ServerDocumentPassword::setHashComplexity(row.cost);
    EXPECT_EQ(ServerDocumentPassword::hashComplexity(), row.used);
  }
  EXPECT_FALSE(BCrypt::constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(BCrypt::constantTimeEquals("abc", "ab"));
  EXPECT_TRUE(BCrypt::constantTimeEquals("abc", "abc"));
  // Without a salt the result is empty, not a hash made in some other way.
  EXPECT_TRUE(BCrypt::calculatePasswordHash("x", QByteArray()).isEmpty());
}

// The document rules: no main password means unprotected; with one, each
// type checks its own record.
TEST(DocumentPassword, DocumentRules)
{
  const auto guard = cheapHashing();
  ServerDocumentPassword main, access;
  main.setPassword(QStringLiteral("owner"));
  access.setPassword(QStringLiteral("guest"));

  ServerDocumentPasswords onlyAccess;
  onlyAccess.setPassword(access, DocumentPasswordAccess);
  // Only an access password is set, so the document counts as unprotected and any text passes for
  // both types.
  EXPECT_TRUE(onlyAccess.passwordMatches(QStringLiteral("anything"), DocumentPasswordMain));
  EXPECT_TRUE(onlyAccess.passwordMatches(QStringLiteral("anything"), DocumentPasswordAccess));

  ServerDocumentPasswords onlyMain;
  onlyMain.setPassword(main, DocumentPasswordMain);
  EXPECT_TRUE(onlyMain.passwordMatches(QStringLiteral("owner"), DocumentPasswordMain));
  // With a main password set, a type that has no record of its own refuses everything, and the
  // main password does not stand in for it.
  EXPECT_FALSE(onlyMain.passwordMatches(QStringLiteral("owner"), DocumentPasswordAccess));

  ServerDocumentPasswords both = onlyMain;
  both.setPassword(access, DocumentPasswordAccess);
  EXPECT_TRUE(both.passwordMatches(QStringLiteral("guest"), DocumentPasswordAccess));
  EXPECT_FALSE(both.passwordMatches(QStringLiteral("guest"), DocumentPasswordMain));
  // A type value outside the known ones gives an empty record.
  EXPECT_TRUE(both.password(static_cast<DocumentPasswordType>(5)).isEmpty());
}

// Hashing and checking run on the executor given, off the calling thread.
TEST(DocumentPassword, OffTheCallingThread)
{
  const auto guard = cheapHashing();
  Torvik::ThreadPoolExecutor executor;
  auto made = ServerDocumentPassword::makeAsync(executor, QStringLiteral("async"));
  // get() consumes the future, hence the move, and waits for the result. The cheap cost therefore
  // stays in force until the hashing is done.
  const ServerDocumentPassword record = std::move(made).get();
  EXPECT_TRUE(record.passwordMatches(QStringLiteral("async")));
  ServerDocumentPasswords passwords;
  passwords.setPassword(record, DocumentPasswordMain);
  EXPECT_TRUE(
    ServerDocumentPasswords::passwordMatchesAsync(executor, passwords, QStringLiteral("async"), DocumentPasswordMain)
      .get());
  EXPECT_FALSE(
    ServerDocumentPasswords::passwordMatchesAsync(executor, passwords, QStringLiteral("wrong"), DocumentPasswordMain)
      .get());
}
