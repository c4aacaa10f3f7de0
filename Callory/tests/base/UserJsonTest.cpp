// UserJsonTest.cpp - the user object and the login answer: every key, the
// keys never written, and times in UTC, at fixed offsets and in local time.
#include <Callory/base/UserJson.hpp>

#include <Tandel/accounts/User.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QTimeZone>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace
{
  // Builds user and login values in memory, serializes them and compares the JSON with whole
  // expected objects or exact time strings. The tests start from the account made here; it is
  // returned by value, so a test can change fields without touching another's data. The password
  // hash, confirmation flag, groups and password history are filled in although the expected JSON
  // lacks them, so a serializer that wrote one would fail the comparison. The process time zone is
  // the one piece of shared state, and a scoped object changes and restores it.
  Tandel::User userJsonSample()
  {
    Tandel::User user;
    user.id = 1234;
    user.fullName = QString::fromUtf8("Zoë Example");
    user.email = "zoe@example.com";
    user.passwordHash = Tandel::ServerDocumentPassword();
    user.admin = true;
    user.blocked = false;
    user.needEmailConfirmation = true;
    user.approved = false;
    user.created = QDateTime(QDate(2024, 5, 17), QTime(9, 30, 0, 250), Qt::UTC);
    user.lastLogin = QDateTime(QDate(2026, 12, 1), QTime(23, 59, 59, 999), Qt::UTC);
    user.groups = {Tandel::Group{1, "All Users", ""}};
    user.passwordHistory = QStringList{QStringLiteral("scheme:salt:hash")};
    return user;
  }

  std::string userJsonText(const QJsonObject& object)
  {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
  }

  TEST(UserJsonTest, WritesExactlyTheUserKeys)
  {
    // QJsonObject equality ignores insertion order but fails on a missing, extra or differing key,
    // so a new key in the serializer must be added here too.
    const QJsonObject expected{{"id", 1234},
                               {"name", QString::fromUtf8("Zoë Example")},
                               {"email", "zoe@example.com"},
                               {"admin", true},
                               {"blocked", false},
                               {"state", "normal"},
                               {"approved", false},
                               {"last_login", "2026-12-01T23:59:59.999Z"},
                               {"created_at", "2024-05-17T09:30:00.250Z"}};
    const QJsonObject written = Callory::serializeUser(userJsonSample());
    EXPECT_EQ(written, expected) << userJsonText(written);
    // JSON numbers have a single type in Qt, so isDouble holds for the integer 1234 but not for
    // the string "1234".
    EXPECT_TRUE(written.value("id").isDouble());
  }

  TEST(UserJsonTest, BlockedUserIsStillNormalAndUnsetTimesAreEmpty)
  {
    Tandel::User user = userJsonSample();
    user.blocked = true;
    // A default-constructed QDateTime is invalid and stands for a time that was never set.
    user.lastLogin = QDateTime();
    user.created = QDateTime();
    const QJsonObject written = Callory::serializeUser(user);
    EXPECT_EQ(written.value("blocked"), QJsonValue(true));
    EXPECT_EQ(written.value("state"), QJsonValue("normal"));
    // A missing key would give an undefined value, which differs from an empty string, so this
    // also proves that the key is written.
    EXPECT_EQ(written.value("last_login"), QJsonValue(""));
    EXPECT_EQ(written.value("created_at"), QJsonValue(""));
  }

  struct UserTimeCase
  {
    QDateTime time;
    const char* expected;
  };

  class UserJsonTimeTest : public testing::TestWithParam<UserTimeCase>
  {};

  TEST_P(UserJsonTimeTest, TimeCarriesTheZoneOfTheStoredValue)
  {
    Tandel::User user = userJsonSample();
    user.lastLogin = GetParam().time;
    EXPECT_EQ(Callory::serializeUser(user).value("last_login").toString().toStdString(), GetParam().expected);
  }

  // The offset is in seconds: 5 * 3600 + 1800 = 19800 gives +05:30. The local time entry has no
  // suffix, so its text does not depend on the machine's zone.
  INSTANTIATE_TEST_SUITE_P(
    Zones, UserJsonTimeTest,
    testing::Values(UserTimeCase{QDateTime(QDate(2024, 5, 17), QTime(9, 30), Qt::UTC), "2024-05-17T09:30:00.000Z"},
                    UserTimeCase{QDateTime(QDate(2024, 5, 17), QTime(9, 30), Qt::OffsetFromUTC, 5 * 3600 + 1800),
                                 "2024-05-17T09:30:00.000+05:30"},
                    UserTimeCase{QDateTime(QDate(1999, 12, 31), QTime(18, 0, 0, 7), Qt::OffsetFromUTC, -8 * 3600),
                                 "1999-12-31T18:00:00.007-08:00"},
                    UserTimeCase{QDateTime(QDate(2024, 5, 17), QTime(9, 30), Qt::LocalTime),
                                 "2024-05-17T09:30:00.000"}));

  /// Sets the process time zone for one test and puts the old one back.
  class UserJsonScopedZone
  {
  public:
    // Through Qt's calls, which share one lock with the environment reads
    // of starting Qt threads (a plain setenv may move it under them).
    explicit UserJsonScopedZone(const char* zone)
    {
      // m_old stays empty when TZ was not set, which lets the destructor tell an unset variable
      // from one set to an empty string.
      if (qEnvironmentVariableIsSet("TZ"))
        m_old = qgetenv("TZ").toStdString();
      qputenv("TZ", zone);
      // The C library keeps its own zone data, and tzset makes it read TZ again.
      tzset();
    }
    ~UserJsonScopedZone()
    {
      if (m_old)
        qputenv("TZ", QByteArray::fromStdString(*m_old));
      else
        qunsetenv("TZ");
      tzset();
    }
    // A copy would restore TZ a second time when destroyed, perhaps while another zone is in use.
    UserJsonScopedZone(const UserJsonScopedZone&) = delete;
    UserJsonScopedZone& operator=(const UserJsonScopedZone&) = delete;

  private:
    std::optional<std::string> m_old;
  };

  TEST(UserJsonTest, OneInstantInThreeProcessZones)
  {
    // The stored UTC time is written as it is, whatever the process zone;
    // the same instant in local time follows the zone, without designator.
    const QDateTime instant(QDate(2024, 5, 17), QTime(9, 30, 0, 125), Qt::UTC);
    struct Zone
    {
      const char* tz;
      const char* local;
    };
    // POSIX zone strings count hours west of UTC as positive: JST-9 is nine hours ahead, so 09:30
    // becomes 18:30, and NST3:30 is behind, giving 06:00.
    for (const Zone zone : {Zone{"UTC0", "2024-05-17T09:30:00.125"}, Zone{"JST-9", "2024-05-17T18:30:00.125"},
                            Zone{"NST3:30", "2024-05-17T06:00:00.125"}})
    {
      SCOPED_TRACE(zone.tz);
      // Must be a named object made before toLocalTime below; an unnamed temporary would restore
      // the old zone at once.
      const UserJsonScopedZone scoped(zone.tz);
      Tandel::User user = userJsonSample();
      user.created = instant;
      user.lastLogin = instant.toLocalTime();
      const QJsonObject written = Callory::serializeUser(user);
      EXPECT_EQ(written.value("created_at").toString().toStdString(), "2024-05-17T09:30:00.125Z");
      EXPECT_EQ(written.value("last_login").toString().toStdString(), zone.local);
    }
  }

  TEST(UserJsonTest, BothLoginAnswersGiveTheSameObject)
  {
    Tandel::UserAndPlainToken login;
    login.user = userJsonSample();
    login.token.plainToken = "plain-token-text";
    login.token.description = "not written";
    // The user part comes from serializeUser itself, so this checks the nesting and the token, not
    // the user's keys.
    const QJsonObject expected{{"token", "plain-token-text"}, {"user", Callory::serializeUser(login.user)}};
    EXPECT_EQ(Callory::serializeUserAndPlainToken(login), expected);
    EXPECT_EQ(Callory::serializeTokenAndUser("plain-token-text", login.user), expected);
    // An empty token is still written as an empty string instead of being left out.
    EXPECT_EQ(Callory::serializeTokenAndUser("", login.user).value("token"), QJsonValue(""));
  }
} // namespace
