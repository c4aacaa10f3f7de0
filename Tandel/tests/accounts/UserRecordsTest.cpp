// UserRecordsTest.cpp - the account records: equality, the stored text forms
// of the password history, the e-mail pattern, the user state check and the
// sign-in method names.
#include <Tandel/accounts/AccountErrors.hpp>
#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/User.hpp>

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using namespace Tandel;

namespace
{
  // Exercises the account records and their helper functions, one area per test and mostly as
  // tables of rows. A loop names each row with SCOPED_TRACE before checking it, so a failure tells
  // which case broke. The equality, state and acting-user tests start from the sample record built
  // here; each call returns a new value, so a change made for one row can't reach the next. Calls
  // that may throw run inside a try block, where both the class of the error and its exact text
  // count.
  User sampleUser()
  {
    User user;
    user.id = 1000;
    user.fullName = QStringLiteral("Ann Example");
    user.email = QStringLiteral("ann@example.com");
    // The equality rows read scheme, salt and hash back from this value. None of the three may
    // equal the replacements "other" and "x", or such a row would change nothing and fail.
    user.passwordHash.set(QStringLiteral("bcrypt:$2a$04$salt:$2a$04$salthash"));
    // Fixed times keep two separately built samples equal. The current time would not do, since
    // equality already notices a difference of one millisecond.
    user.created = QDateTime(QDate(2024, 1, 31), QTime(12, 0), Qt::UTC);
    user.lastLogin = QDateTime(QDate(2024, 2, 1), QTime(8, 30), Qt::UTC);
    // Two unlike groups are needed: swapping equal ones would leave the record unchanged, and the
    // acting-user test counts two.
    user.groups = {Group{1, QStringLiteral("All Users"), QString()}, Group{1000, QStringLiteral("Staff"), QString()}};
    return user;
  }
} // namespace

// Defaults: id 0 and approved; an empty field set changes nothing.
TEST(UserRecords, Defaults)
{
  const User user;
  EXPECT_EQ(user.id, 0);
  EXPECT_TRUE(user.approved);
  EXPECT_FALSE(user.admin || user.blocked || user.needEmailConfirmation);
  EXPECT_FALSE(user.created.isValid() || user.lastLogin.isValid() || user.passwordTimestamp.isValid());
  EXPECT_TRUE(user.passwordHash.isEmpty());
  // Each field is tested as a condition, so one that started out set would fail here.
  const UserFields fields;
  EXPECT_FALSE(fields.fullName || fields.email || fields.passwordHash || fields.admin || fields.blocked ||
               fields.needEmailConfirmation || fields.approved);
  const GroupFields groupFields;
  EXPECT_FALSE(groupFields.name || groupFields.description);
}

// Which differences make two user records unequal.
TEST(UserRecords, Equality)
{
  struct Row
  {
    const char* name;
    // Applied to a fresh sample, which is then compared with a second, unchanged one.
    std::function<void(User&)> change;
    bool equal;
  };
  // Beside the unchanged record, three rows stay equal: password history, password time stamp and
  // server id take no part in the comparison. The other rows must each make the records unequal.
  // The three hash rows pass two parts back as they were, so the difference comes from one part
  // alone.
  const Row rows[] = {
    {"same", [](User&) {}, true},
    {"password history", [](User& u) { u.passwordHistory = QStringList{QStringLiteral("old")}; }, true},
    {"password time stamp", [](User& u) { u.passwordTimestamp = QDateTime::currentDateTimeUtc(); }, true},
    {"server id", [](User& u) { u.serverId = QStringLiteral("elsewhere"); }, true},
    {"id", [](User& u) { u.id = 1001; }, false},
    {"full name", [](User& u) { u.fullName = QStringLiteral("Bob"); }, false},
    {"email", [](User& u) { u.email = QStringLiteral("bob@example.com"); }, false},
    {"hash scheme", [](User& u) { u.passwordHash.set("other", u.passwordHash.salt(), u.passwordHash.hash()); }, false},
    {"hash salt", [](User& u) { u.passwordHash.set(u.passwordHash.scheme(), "x", u.passwordHash.hash()); }, false},
    {"hash", [](User& u) { u.passwordHash.set(u.passwordHash.scheme(), u.passwordHash.salt(), "x"); }, false},
    {"admin", [](User& u) { u.admin = true; }, false},
    {"blocked", [](User& u) { u.blocked = true; }, false},
    {"need email confirmation", [](User& u) { u.needEmailConfirmation = true; }, false},
    {"approved", [](User& u) { u.approved = false; }, false},
    {"created", [](User& u) { u.created = u.created.addMSecs(1); }, false},
    {"last login", [](User& u) { u.lastLogin = QDateTime(); }, false},
    {"groups in another order", [](User& u) { std::swap(u.groups[0], u.groups[1]); }, false},
    {"one group fewer", [](User& u) { u.groups.removeLast(); }, false},
    {"group description", [](User& u) { u.groups[1].description = QStringLiteral("x"); }, false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    User changed = sampleUser();
    row.change(changed);
    EXPECT_EQ(changed == sampleUser(), row.equal);
  }
  // The inner parentheses are needed because the preprocessor doesn't treat braces as grouping and
  // would split the macro argument at their commas.
  EXPECT_TRUE(
    (Group{1, QStringLiteral("a"), QStringLiteral("b")} == Group{1, QStringLiteral("a"), QStringLiteral("b")}));
  EXPECT_FALSE(
    (Group{1, QStringLiteral("a"), QStringLiteral("b")} == Group{2, QStringLiteral("a"), QStringLiteral("b")}));
  EXPECT_FALSE(
    (Group{1, QStringLiteral("a"), QStringLiteral("b")} == Group{1, QStringLiteral("A"), QStringLiteral("b")}));
  EXPECT_FALSE(
    (Group{1, QStringLiteral("a"), QStringLiteral("b")} == Group{1, QStringLiteral("a"), QStringLiteral("c")}));
}

// The stored text-array form, read back; entries are neither quoted nor escaped.
TEST(UserRecords, SqlTextArrays)
{
  struct Row
  {
    const char* text;
    QStringList entries;
  };
  // Each comma separates, so "{a,,b}" gives three entries and "{,}" two empty ones, while "{}"
  // gives none rather than one empty entry. Quotation marks are plain characters: "{\"a,b\"}" is
  // cut at its comma, and each half keeps one mark.
  const Row rows[] = {
    {"", {}},
    {"{}", {}},
    {"{a}", {"a"}},
    {"{a,b,c}", {"a", "b", "c"}},
    {"{a,,b}", {"a", "", "b"}},
    {"{,}", {"", ""}},
    {"{\"a,b\"}", {"\"a", "b\""}},
    {"{bcrypt:$2a$04$x:$2a$04$xy}", {"bcrypt:$2a$04$x:$2a$04$xy"}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseSqlTextArray(QString::fromLatin1(row.text)), row.entries);
  }
  // A bracket missing at either end, a single bracket that would have to serve as both ends, and a
  // space outside the brackets are all errors. The empty text is not; the table above reads it as
  // no entries.
  for (const char* malformed : {"a,b", "{a,b", "a,b}", "}", "{", " {a}", "{a} "})
  {
    SCOPED_TRACE(malformed);
    try
    {
      (void)parseSqlTextArray(QString::fromLatin1(malformed));
      // Reached only if the call returns, so accepting malformed text counts as a failure.
      ADD_FAILURE() << "no error";
    }
    catch (const std::logic_error& error)
    {
      EXPECT_STREQ(error.what(), "Malformed SQL text array.Expecting curly brackets at both ends.");
    }
  }
  // Written: null for none, braces around the joined entries, and read back.
  EXPECT_TRUE(formatSqlTextArray({}).isNull());
  for (const QStringList& entries : {QStringList{"only"}, QStringList{"a", "b"}, QStringList{"a", "", "c"}})
  {
    SCOPED_TRACE(entries.join('|').toStdString());
    const QString text = formatSqlTextArray(entries);
    // For the entries a, empty, c the expected text is "{a,,c}", which must give all three back
    // when read.
    EXPECT_EQ(text, QLatin1Char('{') + entries.join(QLatin1Char(',')) + QLatin1Char('}'));
    EXPECT_EQ(parseSqlTextArray(text), entries);
  }
}

// The e-mail pattern, matched against the whole address.
TEST(UserRecords, EmailPattern)
{
  // 63 and 64 characters lie on either side of the longest label allowed; the rows try both
  // lengths in the middle label and in the last.
  const QString label63(63, QLatin1Char('a'));
  const QString label64(64, QLatin1Char('a'));
  struct Row
  {
    QString address;
    bool matches;
  };
  // A domain without a dot passes, and hyphens may stand only inside a label. The line break rows
  // need a match of the entire text: in Perl-style patterns a plain "$" also matches before a
  // final line break.
  const Row rows[] = {
    {QStringLiteral("ann@example.com"), true},
    {QStringLiteral("Ann.Example@Example.COM"), true},
    {QStringLiteral("ann@localhost"), true},
    {QStringLiteral("a.b!#$%&'*+/=?^_`{|}~-@example.com"), true},
    {QStringLiteral("ann@") + label63 + QStringLiteral(".com"), true},
    {QStringLiteral("ann@") + label64 + QStringLiteral(".com"), false},
    {QStringLiteral("ann@example.") + label63, true},
    {QStringLiteral("ann@example.") + label64, false},
    {QStringLiteral("ann@a-b.com"), true},
    {QStringLiteral("ann@-example.com"), false},
    {QStringLiteral("ann@example-.com"), false},
    {QStringLiteral("ann@example.-com"), false},
    {QStringLiteral("ann.example.com"), false},
    {QStringLiteral("ann @example.com"), false},
    {QStringLiteral("ann@exa mple.com"), false},
    {QStringLiteral("ann@example.com\n"), false},
    {QStringLiteral("\nann@example.com"), false},
    {QStringLiteral("ann@example..com"), false},
    {QStringLiteral("ann@"), false},
    {QStringLiteral("@example.com"), false},
    {QStringLiteral("ann@@example.com"), false},
    {QStringLiteral("\u00e4nn@example.com"), false},
    {QString(), false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.address.toStdString());
    EXPECT_EQ(matchesEmailPattern(row.address), row.matches);
  }
}

// The state check: the first failing condition decides, with its text and class.
TEST(UserRecords, UserStateCheck)
{
  // The expected outcome: a normal return, or which of the two error classes is thrown.
  enum class Kind
  {
    Passes,
    Blocked,
    Denied,
  };
  struct Row
  {
    const char* name;
    std::function<void(User&)> change;
    Kind kind;
    const char* text;
  };
  // The rows with two conditions fix the order: blocked comes before unconfirmed, and unconfirmed
  // before not approved. Id 100 makes the message say "Guest user" in place of the address.
  const Row rows[] = {
    {"approved and confirmed", [](User&) {}, Kind::Passes, ""},
    {"blocked", [](User& u) { u.blocked = true; }, Kind::Blocked, "User ann@example.com is blocked"},
    {"blocked guest", [](User& u) { u.blocked = true, u.id = 100; }, Kind::Blocked, "Guest user is blocked"},
    {"blocked and unconfirmed", [](User& u) { u.blocked = true, u.needEmailConfirmation = true; }, Kind::Blocked,
     "User ann@example.com is blocked"},
    {"unconfirmed", [](User& u) { u.needEmailConfirmation = true; }, Kind::Denied,
     "User doesn't have a confirmed email address"},
    {"unconfirmed and not approved", [](User& u) { u.needEmailConfirmation = true, u.approved = false; }, Kind::Denied,
     "User doesn't have a confirmed email address"},
    {"not approved", [](User& u) { u.approved = false; }, Kind::Denied, "User hasn't been approved"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    User user = sampleUser();
    row.change(user);
    try
    {
      checkUserState(user);
      // Only a call that didn't throw gets here, so a row that expects an error fails at this
      // point.
      EXPECT_EQ(row.kind, Kind::Passes);
    }
    catch (const UserBlockedError& error)
    {
      // The class matters as well as the text: a blocked user reported by a plain
      // PermissionDeniedError would land in the next handler and fail on its kind.
      EXPECT_EQ(row.kind, Kind::Blocked);
      EXPECT_STREQ(error.what(), row.text);
    }
    catch (const PermissionDeniedError& error)
    {
      EXPECT_EQ(row.kind, Kind::Denied);
      EXPECT_STREQ(error.what(), row.text);
    }
  }
}

// Acting users start with no opened canvases and copy deeply; the sign-in
// methods have their stored names.
TEST(UserRecords, ActingUserAndLoginMethods)
{
  ActingUser acting(sampleUser(), "127.0.0.1");
  EXPECT_EQ(acting.user, sampleUser());
  EXPECT_EQ(acting.ipAddress, QByteArray("127.0.0.1"));
  EXPECT_TRUE(acting.openedCanvasIds.isEmpty());
  ActingUser copy = acting;
  // Changes the copy's own set and a list nested in its user; the original must keep both as they
  // were.
  copy.openedCanvasIds.insert("canvas");
  copy.user.groups.clear();
  EXPECT_TRUE(acting.openedCanvasIds.isEmpty());
  EXPECT_EQ(acting.user.groups.size(), 2);

  struct Row
  {
    LoginMethod method;
    const char* text;
  };
  // The casts give values without a name, for which empty text is expected. Qt compares null and
  // empty strings as equal, so either one passes.
  for (const Row& row :
       {Row{LoginMethod::Guest, "guest"}, Row{LoginMethod::Password, "password"}, Row{LoginMethod::Token, "token"},
        Row{LoginMethod::Saml, "saml"}, Row{static_cast<LoginMethod>(4), ""}, Row{static_cast<LoginMethod>(-1), ""}})
  {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(loginMethodToString(row.method), QString::fromLatin1(row.text));
  }
  const PasswordComplexityError complexity("Password is too short");
  // Binding this reference compiles only if the error derives publicly from std::invalid_argument,
  // so handlers for that class catch it too.
  const std::invalid_argument& asInvalid = complexity;
  EXPECT_STREQ(asInvalid.what(), "Password is too short");
}
