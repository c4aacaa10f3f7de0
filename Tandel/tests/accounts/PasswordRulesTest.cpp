// PasswordRulesTest.cpp - the composition, user-name and history rules for new
// passwords, and the configuration record they are read from.
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/PasswordComplexity.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>

#include <Async/ScopeGuard.hpp>

#include <gtest/gtest.h>

using namespace Tandel;

namespace
{
  const QString s_complexity = QStringLiteral("Password does not meet complexity requirements");
  const QString s_username = QStringLiteral("Password may not contain username");
  const QString s_used = QStringLiteral("Password has been used in the past");

  /// "" for a password that passes, else the refusal's text.
  QString verdict(const std::expected<void, QString>& result) { return result ? QString() : result.error(); }

  PasswordComplexity rules(int minLength)
  {
    PasswordComplexity record;
    record.minLength = minLength;
    return record;
  }
} // namespace

// The configuration keys land in the record, each in its own member.
TEST(PasswordRules, SettingsRecord)
{
  const PasswordComplexity defaults = Settings().passwordComplexity();
  EXPECT_EQ(defaults.minLength, 8);
  EXPECT_EQ(defaults.minLowercase + defaults.minUppercase + defaults.minNumeric + defaults.minSymbol +
              defaults.maxRepeats + defaults.maxSequence,
            0);
  EXPECT_TRUE(defaults.excludeUsername);
  EXPECT_EQ(Settings().passwordHistoryCount(), 0);

  Settings settings;
  settings.setPwdMinLength(11);
  settings.setPwdMinLowercase(2);
  settings.setPwdMinUppercase(3);
  settings.setPwdMinNumeric(4);
  settings.setPwdMinSymbol(5);
  settings.setPwdMaxRepeats(6);
  settings.setPwdMaxSequence(7);
  settings.setPwdExcludeUsername(false);
  const PasswordComplexity read = settings.passwordComplexity();
  EXPECT_EQ(read.minLength, 11);
  EXPECT_EQ(read.minLowercase, 2);
  EXPECT_EQ(read.minUppercase, 3);
  EXPECT_EQ(read.minNumeric, 4);
  EXPECT_EQ(read.minSymbol, 5);
  EXPECT_EQ(read.maxRepeats, 6);
  EXPECT_EQ(read.maxSequence, 7);
  EXPECT_FALSE(read.excludeUsername);
}

// One row per rule and edge: the user name, the length, the four classes of
// characters, repeated characters and runs of consecutive codes.
TEST(PasswordRules, Composition)
{
  struct Row
  {
    const char* name;
    PasswordComplexity rules;
    QString password;
    QString userName;
    QString expected;
  };
  const PasswordComplexity defaults = Settings().passwordComplexity();
  PasswordComplexity keepName = defaults;
  keepName.excludeUsername = false;
  auto with = [](auto member, int value) {
    PasswordComplexity record = rules(0);
    record.*member = value;
    return record;
  };
  const PasswordComplexity repeats = with(&PasswordComplexity::maxRepeats, 3);
  const PasswordComplexity sequence = with(&PasswordComplexity::maxSequence, 3);
  const Row rows[] = {
    {"eight characters", defaults, QStringLiteral("zqxwvjkp"), QString(), QString()},
    {"seven characters", defaults, QStringLiteral("zqxwvjk"), QString(), s_complexity},
    {"user name in another case", defaults, QStringLiteral("xxJOE@Example.COMxx"), QStringLiteral("joe@example.com"),
     s_username},
    {"user name allowed", keepName, QStringLiteral("xxJOE@Example.COMxx"), QStringLiteral("joe@example.com"),
     QString()},
    {"no user name", defaults, QStringLiteral("anything-goes"), QString(), QString()},
    {"name test before length", defaults, QStringLiteral("joe"), QStringLiteral("JOE"), s_username},
    {"two lower-case", with(&PasswordComplexity::minLowercase, 2), QStringLiteral("ABcd"), QString(), QString()},
    {"one lower-case", with(&PasswordComplexity::minLowercase, 2), QStringLiteral("ABCd"), QString(), s_complexity},
    {"two upper-case", with(&PasswordComplexity::minUppercase, 2), QStringLiteral("abCD"), QString(), QString()},
    {"one upper-case", with(&PasswordComplexity::minUppercase, 2), QStringLiteral("abcD"), QString(), s_complexity},
    {"two digits", with(&PasswordComplexity::minNumeric, 2), QStringLiteral("a1b2"), QString(), QString()},
    {"digits of another script", with(&PasswordComplexity::minNumeric, 2), QString::fromUtf8("x\u0663\u0664"),
     QString(), QString()},
    {"one digit", with(&PasswordComplexity::minNumeric, 2), QStringLiteral("ab1"), QString(), s_complexity},
    {"two symbols", with(&PasswordComplexity::minSymbol, 2), QStringLiteral("a!b?"), QString(), QString()},
    {"letters without case are symbols", with(&PasswordComplexity::minSymbol, 2), QString::fromUtf8("a\u4e2d\u6587"),
     QString(), QString()},
    {"one symbol", with(&PasswordComplexity::minSymbol, 2), QStringLiteral("ab!"), QString(), s_complexity},
    {"three equal characters", repeats, QStringLiteral("xaaay"), QString(), QString()},
    {"four equal characters", repeats, QStringLiteral("xaaaay"), QString(), s_complexity},
    {"three ascending", sequence, QStringLiteral("xabcz"), QString(), QString()},
    {"four ascending", sequence, QStringLiteral("xabcdz"), QString(), s_complexity},
    {"three descending", sequence, QStringLiteral("x321z"), QString(), QString()},
    {"four descending", sequence, QStringLiteral("x4321z"), QString(), s_complexity},
    {"repeat breaks a run", sequence, QStringLiteral("abccde"), QString(), QString()},
    {"no run across the signed byte edge", sequence, QString::fromLatin1("\x7e\x7f\x80\x81"), QString(), QString()},
    {"above Latin-1 no run", sequence, QString::fromUtf8("\u0100\u0101\u0102\u0103"), QString(), QString()},
    {"all rules off", rules(0), QString(), QString(), QString()},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(verdict(UserManager::isPasswordComplex(row.rules, row.password, row.userName)), row.expected);
  }
}

// The whole test of a password given to a user: the system user passes
// everything; users may not reuse their current password or the newest
// length - 1 earlier ones; others (administrators) may; a negative length
// counts as 0; then the configured rules against the user's address.
TEST(PasswordRules, HistoryAndActingUser)
{
  const int cost = ServerDocumentPassword::hashComplexity();
  ServerDocumentPassword::setHashComplexity(4);
  auto restore = Async::makeGuard([cost] { ServerDocumentPassword::setHashComplexity(cost); });
  auto hashed = [](const QString& password) {
    ServerDocumentPassword record;
    record.setPassword(password);
    return record;
  };
  User user;
  user.id = 1000;
  user.email = QStringLiteral("kim@example.com");
  user.passwordHash = hashed(QStringLiteral("current-pw"));
  // Oldest first; "::" is what a change from no password leaves.
  user.passwordHistory =
    QStringList{QStringLiteral("::"), hashed(QStringLiteral("oldest-pw")).combined(),
                hashed(QStringLiteral("older-pw")).combined(), hashed(QStringLiteral("newest-pw")).combined()};
  struct Row
  {
    const char* name;
    int historyLength;
    int actingUserId;
    QString password;
    QString expected;
  };
  const Row rows[] = {
    {"no history rule", 0, 1000, QStringLiteral("current-pw"), QString()},
    {"negative length counts as 0", -1, 1000, QStringLiteral("current-pw"), QString()},
    {"length 1: current", 1, 1000, QStringLiteral("current-pw"), s_used},
    {"length 1: newest earlier", 1, 1000, QStringLiteral("newest-pw"), QString()},
    {"length 3: newest earlier", 3, 1000, QStringLiteral("newest-pw"), s_used},
    {"length 3: second newest", 3, 1000, QStringLiteral("older-pw"), s_used},
    {"length 3: third newest", 3, 1000, QStringLiteral("oldest-pw"), QString()},
    {"length 9: every entry", 9, 1000, QStringLiteral("oldest-pw"), s_used},
    {"length 9: empty entry never matches", 9, 1000, QString(), s_complexity},
    {"administrator may reuse", 3, 1001, QStringLiteral("current-pw"), QString()},
    {"administrator: rules still apply", 3, 1001, QStringLiteral("short"), s_complexity},
    {"system user: no test at all", 3, 1, QStringLiteral("short"), QString()},
    {"own address", 3, 1000, QStringLiteral("my-KIM@example.com"), s_username},
    {"new and long enough", 3, 1000, QStringLiteral("brand-new-pw"), QString()},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Settings settings;
    settings.setPasswordHistoryCount(row.historyLength);
    EXPECT_EQ(verdict(UserManager::isPasswordComplex(settings, user, row.actingUserId, row.password)), row.expected);
  }
}
