// HashingTest.cpp - bcrypt settings, hashes and checks (with Debian's
// python3-bcrypt as the independent implementation, both ways and for both
// prefixes), the token hash, random tokens and random data, and a token
// looked up by its hash through a started server on both stores.
#include "support/ServerTestSupport.hpp"

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/base/BCrypt.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Async/Future.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <string>

using namespace Tandel;

namespace
{
  const QRegularExpression BcryptAlphabet(QStringLiteral("^[./A-Za-z0-9]*$"));
  const QRegularExpression Base64UrlAlphabet(QStringLiteral("^[A-Za-z0-9_-]*$"));

  bool inAlphabet(const QRegularExpression& alphabet, const QByteArray& text)
  {
    return alphabet.match(QString::fromLatin1(text)).hasMatch();
  }

  /// Runs a python3-bcrypt script; its standard output split into lines.
  /// Fails the test (the package belongs to the setup script) when python or
  /// the module is missing.
  QStringList runPython(const QString& script, const QStringList& arguments)
  {
    QProcess process;
    process.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral("-c"), script} + arguments);
    const bool finished = process.waitForFinished(60000);
    EXPECT_TRUE(finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
      << process.readAllStandardError().toStdString();
    return QString::fromLatin1(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

  /// Passwords travel to python as hex, so that any bytes survive.
  const QString PythonCheck = QStringLiteral("import bcrypt, sys\n"
                                             "pw = bytes.fromhex(sys.argv[1])\n"
                                             "for h in sys.argv[2:]:\n"
                                             "    print('ok' if bcrypt.checkpw(pw, h.encode()) else 'bad')\n");
  const QString PythonHash = QStringLiteral("import bcrypt, sys\n"
                                            "pw = bytes.fromhex(sys.argv[1])\n"
                                            "for p in (b'2a', b'2b'):\n"
                                            "    print(bcrypt.hashpw(pw, bcrypt.gensalt(4, p)).decode())\n");
  const QString PythonTokenHash = QStringLiteral("import base64, bcrypt, sys\n"
                                                 "h = bcrypt.hashpw(sys.argv[1].encode(), sys.argv[2].encode())\n"
                                                 "print(base64.urlsafe_b64encode(h).decode().rstrip('='))\n");

  const QByteArray Password = QByteArray("p\xc3\xa4ssw\xc3\xb6rd \xf0\x9f\x99\x82 12");
} // namespace

// Costs outside 4..31 become 12; the setting is "$2a$", two digits, "$" and
// 22 characters of bcrypt's alphabet.
TEST(BCrypt, SaltCosts)
{
  struct Row
  {
    int cost;
    const char* prefix;
  };
  for (const Row& row : {Row{3, "$2a$12$"}, Row{32, "$2a$12$"}, Row{-1, "$2a$12$"}, Row{0, "$2a$12$"},
                         Row{4, "$2a$04$"}, Row{12, "$2a$12$"}, Row{31, "$2a$31$"}})
  {
    SCOPED_TRACE(row.cost);
    const QByteArray salt = BCrypt::generateSalt(row.cost);
    EXPECT_EQ(salt.left(7), QByteArray(row.prefix));
    EXPECT_EQ(salt.size(), 29);
    EXPECT_TRUE(inAlphabet(BcryptAlphabet, salt.mid(7))) << salt.toStdString();
  }
  // 16 fresh random bytes each time.
  EXPECT_NE(BCrypt::generateSalt(4), BCrypt::generateSalt(4));
}

// Hash texts: a published vector, empty and malformed settings, the empty password.
TEST(BCrypt, CalculatePasswordHash)
{
  struct Row
  {
    const char* name;
    QByteArray password;
    QByteArray salt;
    QByteArray hash;
  };
  const Row rows[] = {
    {"published vector", "U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.",
     "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
    {"the salt may be a whole hash", "U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
     "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
    {"empty salt", "U*U", "", ""},
    {"truncated setting", "U*U", "$2a$05$CCCC", ""},
    {"unknown scheme", "U*U", "$9$05$CCCCCCCCCCCCCCCCCCCCC.", ""},
    {"cost below 4", "U*U", "$2a$03$CCCCCCCCCCCCCCCCCCCCC.", ""},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(BCrypt::calculatePasswordHash(row.password, row.salt), row.hash);
  }
  const QByteArray salt = BCrypt::generateSalt(4);
  const QByteArray empty = BCrypt::calculatePasswordHash(QByteArray(), salt);
  EXPECT_EQ(empty.size(), 60);
  EXPECT_TRUE(empty.startsWith(salt));
  EXPECT_TRUE(inAlphabet(BcryptAlphabet, empty.mid(29)));
}

// The check recomputes and compares the whole stored text, up to a NUL.
TEST(BCrypt, CheckPassword)
{
  const QByteArray salt = BCrypt::generateSalt(4);
  const QByteArray hash = BCrypt::calculatePasswordHash(Password, salt);
  ASSERT_EQ(hash.size(), 60);
  QByteArray lastByte = hash;
  lastByte[59] = lastByte[59] == 'a' ? 'b' : 'a';
  struct Row
  {
    const char* name;
    QByteArray password;
    QByteArray salt;
    QByteArray stored;
    bool matches;
  };
  const Row rows[] = {
    {"right password", Password, salt, hash, true},
    {"stored text ends at its NUL", Password, salt, hash + QByteArray("\0garbage", 8), true},
    {"wrong password", Password + "x", salt, hash, false},
    {"empty password", QByteArray(), salt, hash, false},
    {"last byte differs", Password, salt, lastByte, false},
    {"stored hash one byte short", Password, salt, hash.left(59), false},
    {"stored hash one byte long", Password, salt, hash + "x", false},
    {"empty salt", Password, QByteArray(), hash, false},
    {"empty stored hash", Password, salt, QByteArray(), false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(BCrypt::checkPassword(row.password, row.salt, row.stored), row.matches);
  }
}

// Our "$2a$" and "$2b$" hashes verify in python3-bcrypt, a wrong password
// does not, and python's hashes of both prefixes verify here.
TEST(BCrypt, AgreesWithPythonBcryptBothWays)
{
  const QByteArray ours2a = BCrypt::calculatePasswordHash(Password, BCrypt::generateSalt(4));
  QByteArray setting2b = BCrypt::generateSalt(4);
  setting2b.replace(0, 4, "$2b$");
  const QByteArray ours2b = BCrypt::calculatePasswordHash(Password, setting2b);
  ASSERT_TRUE(ours2a.startsWith("$2a$04$"));
  ASSERT_TRUE(ours2b.startsWith("$2b$04$"));
  const QStringList hashes{QString::fromLatin1(ours2a), QString::fromLatin1(ours2b)};
  EXPECT_EQ(runPython(PythonCheck, QStringList{QString::fromLatin1(Password.toHex())} + hashes),
            QStringList({"ok", "ok"}));
  EXPECT_EQ(runPython(PythonCheck, QStringList{QString::fromLatin1((Password + "x").toHex())} + hashes),
            QStringList({"bad", "bad"}));

  const QStringList theirs = runPython(PythonHash, {QString::fromLatin1(Password.toHex())});
  ASSERT_EQ(theirs.size(), 2);
  EXPECT_TRUE(theirs[0].startsWith(QLatin1String("$2a$04$")));
  EXPECT_TRUE(theirs[1].startsWith(QLatin1String("$2b$04$")));
  for (const QString& text : theirs)
  {
    SCOPED_TRACE(text.toStdString());
    const QByteArray hash = text.toLatin1();
    EXPECT_TRUE(BCrypt::checkPassword(Password, hash.left(29), hash));
    EXPECT_FALSE(BCrypt::checkPassword(Password + "x", hash.left(29), hash));
  }
}

// A token's hash is deterministic, 80 characters of Base64url, and equal to
// what an independent bcrypt makes under the fixed setting.
TEST(TokenHash, HashText)
{
  const QString token = AuthHandler::createRandomToken(QByteArray());
  const TokenHash first(token);
  const TokenHash second(token);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(first != second);
  EXPECT_EQ(first.hash().size(), 80);
  EXPECT_TRUE(inAlphabet(Base64UrlAlphabet, first.hash().toLatin1())) << first.hash().toStdString();
  const QByteArray decoded = QByteArray::fromBase64(first.hash().toLatin1(), QByteArray::Base64UrlEncoding);
  EXPECT_TRUE(decoded.startsWith(TokenHash::fixedSetting)) << decoded.toStdString();
  EXPECT_EQ(runPython(PythonTokenHash, {token, QString::fromLatin1(TokenHash::fixedSetting)}),
            QStringList{first.hash()});

  // One character more is another hash; the empty token still hashes.
  EXPECT_NE(TokenHash(token + QLatin1Char('x')), first);
  EXPECT_EQ(TokenHash(QString()).hash().size(), 80);
}

// The default value, setHash and the ordinal ordering of the texts.
TEST(TokenHash, ValueSemantics)
{
  EXPECT_TRUE(TokenHash().hash().isEmpty());
  TokenHash a;
  a.setHash(QStringLiteral("abc"));
  EXPECT_EQ(a.hash(), QStringLiteral("abc"));
  TokenHash b;
  b.setHash(QStringLiteral("abd"));
  TokenHash upper;
  upper.setHash(QStringLiteral("ABC"));
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(a < a);
  EXPECT_TRUE(upper < a);
  EXPECT_NE(a, b);
  TokenHash copy = a;
  EXPECT_EQ(copy, a);
  TokenHash moved = std::move(copy);
  EXPECT_EQ(moved, a);
}

// createRandomData(seed, 0) is the SHA3-256 of the seed alone (the
// published digests of "" and "abc"); with random bytes it differs each time.
TEST(RandomData, DigestOfTheSeed)
{
  struct Row
  {
    QByteArray seed;
    QByteArray digestHex;
  };
  for (const Row& row : {Row{"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
                         Row{"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"}})
  {
    SCOPED_TRACE(row.seed.toStdString());
    EXPECT_EQ(AuthHandler::createRandomData(row.seed, 0).toHex(), row.digestHex);
    const QByteArray random = AuthHandler::createRandomData(row.seed, 16);
    EXPECT_EQ(random.size(), 32);
    EXPECT_NE(random.toHex(), row.digestHex);
    EXPECT_NE(random, AuthHandler::createRandomData(row.seed, 16));
  }
}

// Tokens are 43 characters of Base64url and never repeat for one seed.
TEST(RandomData, Tokens)
{
  const QString first = AuthHandler::createRandomToken("ann@example.com");
  const QString second = AuthHandler::createRandomToken("ann@example.com");
  EXPECT_NE(first, second);
  for (const QString& token : {first, second})
  {
    EXPECT_EQ(token.size(), 43);
    EXPECT_TRUE(inAlphabet(Base64UrlAlphabet, token.toLatin1())) << token.toStdString();
  }
}

class TokenLookup : public ::testing::TestWithParam<TandelTest::ServerStorage>
{};

// A token stored as its hash is found again from the clear text through the
// started server, on either store; a token that differs in one character is not.
TEST_P(TokenLookup, ValidateTokenHashesThePresentedToken)
{
  TandelTest::ServerFixture fixture(GetParam());
  ASSERT_TRUE(fixture.start());
  const std::shared_ptr<SqlConnection> connection = fixture.tandel().sqlConnection();
  ASSERT_TRUE(connection);
  const QString token = AuthHandler::createRandomToken(QByteArray());
  const QString hash = TokenHash(token).hash();
  auto stored = Async::via(connection.get(), [raw = connection.get(), hash] {
    QSqlQuery user(raw->db());
    if (!user.exec(QStringLiteral("INSERT INTO users (full_name, email) VALUES ('Ann', 'ann@example.com')")))
      return -1;
    QSqlQuery id(raw->db());
    if (!id.exec(QStringLiteral("SELECT id FROM users WHERE email = 'ann@example.com'")) || !id.next())
      return -1;
    const int userId = id.value(0).toInt();
    QSqlQuery row(raw->db());
    row.prepare(QStringLiteral("INSERT INTO access_tokens (token_hash, user_id) VALUES (?, ?)"));
    row.addBindValue(hash);
    row.addBindValue(userId);
    return row.exec() ? userId : -1;
  });
  ASSERT_TRUE(fixture.settle(stored));
  ASSERT_EQ(stored.value(), 1000);

  auto found = fixture.tandel().authHandler()->validateToken(token);
  ASSERT_TRUE(fixture.settle(found));
  ASSERT_TRUE(found.hasValue()) << found.result().exception().what();
  EXPECT_EQ(found.value().user.id, 1000);
  EXPECT_EQ(found.value().user.email, QStringLiteral("ann@example.com"));
  EXPECT_EQ(found.value().token.hash.hash(), hash);
  EXPECT_EQ(found.value().token.userId, 1000);

  QString other = token;
  other[0] = other[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
  auto refused = fixture.tandel().authHandler()->validateToken(other);
  ASSERT_TRUE(fixture.settle(refused));
  ASSERT_TRUE(refused.hasException());
  EXPECT_TRUE(refused.result().exception().get_exception<PermissionDeniedError>());
}

INSTANTIATE_TEST_SUITE_P(Stores, TokenLookup,
                         ::testing::Values(TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres),
                         [](const auto& info) { return std::string(TandelTest::storageName(info.param)); });
