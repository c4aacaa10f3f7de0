// TimeStampTest.cpp - the fixed-point time stamp: units, conversions, texts.
#include "TimeZoneScope.hpp"

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <sstream>

using namespace Torvik;

namespace
{
  // Checks TimeStamp as a signed 64-bit count of 1/16777216 second since 1970, where the low 24
  // bits hold the fraction. Expected values are written as raw counts, mostly through raw and
  // s_timeStampSecond, so a rounding error of one unit shows. Conversions to units, QDateTime,
  // text and streams each have their own test. Those that read or write local time pin the zone
  // with TimeZoneScope, and the ISO text is checked to be independent of it.
  constexpr int64_t s_timeStampSecond = TimeStamp::FRACTIONS_PER_SECOND;

  /// Raw value of a local or UTC time given in whole seconds since 1970.
  constexpr int64_t raw(int64_t secondsSince1970) { return secondsSince1970 * s_timeStampSecond; }
}

TEST(TimeStampTest, TickConstantsAndDHMS)
{
  // The last six hex digits are the fraction and the digits above them the seconds: 0x3C is 60,
  // 0xE10 is 3600 and 0x15180 is 86400.
  EXPECT_EQ(TimeStamp::ticksPerSecond().value(), 0x1000000);
  EXPECT_EQ(TimeStamp::ticksPerMinute().value(), 0x3C000000);
  EXPECT_EQ(TimeStamp::ticksPerHour().value(), 0xE10000000);
  EXPECT_EQ(TimeStamp::ticksPerDay().value(), 0x15180000000);
  EXPECT_EQ(TimeStamp::createDHMS(1, 0, 0, 0), TimeStamp::ticksPerDay());
  EXPECT_EQ(TimeStamp::createDHMS(0, 25, 0, 0).value(), 25 * TimeStamp::ticksPerHour().value());
  // The parts are summed with their signs and not limited to their usual ranges: -60 + 30 gives
  // -30 seconds, just as 25 hours above stay 25 hours.
  EXPECT_EQ(TimeStamp::createDHMS(0, 0, -1, 30).value(), -30 * s_timeStampSecond);
  // Beyond 32 bits of seconds: formed in 64 bits.
  EXPECT_EQ(TimeStamp::createDHMS(30000, 0, 0, 0).value(), 30000 * TimeStamp::ticksPerDay().value());
  EXPECT_EQ(TimeStamp().value(), 0);
}

// One row per raw value; seconds floor while minutes, hours and days truncate.
TEST(TimeStampTest, UnitConversions)
{
  struct Row
  {
    const char* name;
    int64_t value;
    int64_t seconds, minutes, hours, days, milliseconds, fractions;
    double secondsD, subSecondsD;
  };
  // At -1.5 s, seconds is -2 and fractions is 8388608, half a second, which add up to the raw
  // value again. Flooring the seconds is what keeps the fraction from going negative. Milliseconds
  // truncate instead, so minus one unit gives 0 there but -1 for seconds.
  const Row rows[] = {
    {"zero", 0, 0, 0, 0, 0, 0, 0, 0.0, 0.0},
    {"minus 1.5 s", -25165824, -2, 0, 0, 0, -1500, 8388608, -1.5, 0.5},
    {"one unit below a second", 16777215, 0, 0, 0, 0, 999, 16777215, 16777215.0 / 16777216.0, 16777215.0 / 16777216.0},
    {"minus one unit", -1, -1, 0, 0, 0, 0, 16777215, -1.0 / 16777216.0, 16777215.0 / 16777216.0},
    {"90 minutes 0.25 s", 5400 * s_timeStampSecond + s_timeStampSecond / 4, 5400, 90, 1, 0, 5400250,
     s_timeStampSecond / 4, 5400.25, 0.25},
    {"minus 25 h", -90000 * s_timeStampSecond, -90000, -1500, -25, -1, -90000000, 0, -90000.0, 0.0},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const TimeStamp stamp(row.value);
    EXPECT_EQ(stamp.seconds(), row.seconds);
    EXPECT_EQ(stamp.minutes(), row.minutes);
    EXPECT_EQ(stamp.hours(), row.hours);
    EXPECT_EQ(stamp.days(), row.days);
    EXPECT_EQ(stamp.milliseconds(), row.milliseconds);
    EXPECT_EQ(stamp.fractions(), row.fractions);
    EXPECT_DOUBLE_EQ(stamp.secondsD(), row.secondsD);
    EXPECT_DOUBLE_EQ(stamp.subSecondsD(), row.subSecondsD);
    // The divisor is the number of units in a day, 86400 * 16777216.
    EXPECT_DOUBLE_EQ(stamp.daysD(), (double)row.value / 1449551462400.0);
  }
  // The largest fraction is about 999999.94 microseconds and must not round up to a full second.
  EXPECT_LT(TimeStamp(16777215).subSecondsUS(), 1000000.0);
  EXPECT_GT(TimeStamp(16777215).subSecondsUS(), 999999.9);
}

TEST(TimeStampTest, ArithmeticAndComparison)
{
  TimeStamp a(5 * s_timeStampSecond);
  const TimeStamp b(-2 * s_timeStampSecond);
  EXPECT_EQ((a + b).value(), 3 * s_timeStampSecond);
  EXPECT_EQ((b - a).value(), -7 * s_timeStampSecond);
  EXPECT_TRUE(b < a && b <= a && a > b && a >= b && a != b && !(a == b));
  // The result is the argument minus the object: -2 - 5 = -7 seconds. The next line swaps the two
  // and gets a positive number.
  EXPECT_DOUBLE_EQ(a.secsTo(b), -7.0);
  EXPECT_DOUBLE_EQ(b.usecsTo(a), 7000000.0);
  a += b;
  EXPECT_EQ(a.value(), 3 * s_timeStampSecond);
  a -= TimeStamp(s_timeStampSecond);
  EXPECT_EQ(a.value(), 2 * s_timeStampSecond);
  // On a stamp that is not const, value() gives a reference, so the raw count can be changed in
  // place, here by a single unit of about 60 nanoseconds.
  a.value() += 1;
  EXPECT_EQ(a.value(), 2 * s_timeStampSecond + 1);
  a.setValue(-4);
  EXPECT_EQ(a.value(), -4);
}

TEST(TimeStampTest, QDateTimeConversions)
{
  const QDateTime epochPlus1500 = QDateTime::fromString(QStringLiteral("1970-01-01T00:00:01.500Z"), Qt::ISODateWithMs);
  ASSERT_TRUE(epochPlus1500.isValid());
  // 1500 ms is 1.5 * 16777216 = 25165824 units, with no rounding involved.
  EXPECT_EQ(TimeStamp(epochPlus1500).value(), 25165824);

  const QDateTime back = TimeStamp(25165824).asQDateTime();
  EXPECT_EQ(back.toMSecsSinceEpoch(), 1500);
  EXPECT_EQ(back.timeSpec(), Qt::UTC);
  // Below a millisecond is lost on the way.
  EXPECT_EQ(TimeStamp(TimeStamp(25165824 + 1000).asQDateTime()).value(), 25165824);
}

TEST(TimeStampTest, Texts)
{
  EXPECT_EQ(TimeStamp(0).asStringISO8601(), QStringLiteral("1970-01-01T00:00:00.000Z"));
  // 2024-03-05T14:07:09.042Z
  const TimeStamp march(raw(1709647629) + s_timeStampSecond * 42 / 1000 + 1);
  // 42 ms would be 704643.072 units. The integer division yields 704643, which lies just short of
  // 42 ms and would be cut to 41; the added unit lifts the stamp over the boundary.
  EXPECT_EQ(march.asStringISO8601(), QStringLiteral("2024-03-05T14:07:09.042Z"));

  {
    // TZ belongs to the whole process, so this scope has its own block: it restores the old zone
    // before the next one is set.
    TimeZoneScope zone("UTC0");
    // A day below 10 is padded with a space, hence the two spaces before 5. The stamp ten days
    // later checks a day with two digits.
    EXPECT_EQ(march.asString(), QStringLiteral("Tue Mar  5 14:07:09 2024"));
    EXPECT_EQ(TimeStamp(raw(1709647629) + 10 * 86400 * s_timeStampSecond).asString(),
              QStringLiteral("Fri Mar 15 14:07:09 2024"));
  }
  TimeZoneScope zone(TimeZoneScope::s_centralEurope);
  EXPECT_EQ(march.asString(), QStringLiteral("Tue Mar  5 15:07:09 2024"));
  // The ISO text is UTC whatever the zone.
  EXPECT_EQ(march.asStringISO8601(), QStringLiteral("2024-03-05T14:07:09.042Z"));
}

// Local midnight in standard time, from either field order; malformed texts give 0.
TEST(TimeStampTest, CreateDateAndTime)
{
  // Midnight is local, so each expected date below is an hour before midnight UTC.
  TimeZoneScope zone(TimeZoneScope::s_centralEurope);
  // 2024-01-31T00:00:00+01:00
  const int64_t jan31 = raw(1706655600);
  struct Row
  {
    const char* date;
    const char* separator;
    // True reads year, month, day; false reads day, month, year.
    bool yearFirst;
    int64_t expected;
  };
  // Two kinds of failure are told apart. A text that does not split into exactly three parts gives
  // 0, while year 0 splits well but gives minus one second. Single parts are not checked for range
  // and carry over into the neighbouring month or year.
  const Row rows[] = {
    {"2024-01-31", "-", true, jan31},
    {"31.01.2024", ".", false, jan31},
    {"31::01::2024", "::", false, jan31},
    {"00.02.2024", ".", false, jan31},          // day 0 is the last day of the month before
    {"2023-13-31", "-", true, raw(1706655600)}, // month 13 is January of the next year
    {"2024-07-01", "-", true, raw(1719788400)}, // standard time also in summer: 01:00 CEST
    {"2024-01", "-", true, 0},
    {"2024-01-31-1", "-", true, 0},
    {"2024-01-31", "/", true, 0},
    {"2024--31", "-", true, raw(1703977200)}, // empty month part counts as 0: December 2023
    {"0-1-1", "-", true, -s_timeStampSecond}, // year 0 is refused
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.date);
    EXPECT_EQ(TimeStamp::createDate(row.date, row.separator, row.yearFirst).value(), row.expected);
  }
  EXPECT_EQ(TimeStamp::createDate(nullptr, "-", true).value(), 0);

  EXPECT_EQ(TimeStamp::createTime("01:02:03", ":").value(), 3723 * s_timeStampSecond);
  // Parts are not limited either, and one that is no number counts as 0: 90000 + 3660 + 0 = 93660
  // seconds.
  EXPECT_EQ(TimeStamp::createTime("25:61:x", ":").value(), (25 * 3600 + 61 * 60) * s_timeStampSecond);
  EXPECT_EQ(TimeStamp::createTime("01:02", ":").value(), 0);
  EXPECT_EQ(TimeStamp::createTime(nullptr, ":").value(), 0);
  EXPECT_EQ(TimeStamp::createDateTime("2024-01-31", "-", true, "23:59:59", ":").value(),
            jan31 + 86399 * s_timeStampSecond);
}

TEST(TimeStampTest, CurrentTimeIsTheWallClock)
{
  // The stamp is taken between two readings of Qt's clock and must lie between them. One
  // millisecond of slack on both sides absorbs the rounding to milliseconds.
  const qint64 beforeMs = QDateTime::currentMSecsSinceEpoch();
  const TimeStamp now = TimeStamp::currentTime();
  const qint64 afterMs = QDateTime::currentMSecsSinceEpoch();
  EXPECT_GE(now.milliseconds(), beforeMs - 1);
  EXPECT_LE(now.milliseconds(), afterMs + 1);
  EXPECT_GE(now.since().value(), 0);
  EXPECT_GE(now.sinceSecondsD(), 0.0);
  EXPECT_LT(now.sinceSecondsD(), 60.0);
}

// The stream form is the raw decimal value; reading it back restores it exactly.
TEST(TimeStampTest, StreamRoundTrip)
{
  // The two extremes prove that no digit is lost through a narrower type or a double. The smallest
  // value is written as a subtraction because its magnitude does not fit in a signed 64-bit
  // literal.
  for (const int64_t value :
       {int64_t(0), int64_t(-25165824), int64_t(0x7fffffffffffffff), int64_t(-0x7fffffffffffffff - 1)})
  {
    SCOPED_TRACE(value);
    std::stringstream stream;
    stream << TimeStamp(value);
    EXPECT_EQ(stream.str(), std::to_string(value));
    // 7 is not among the values, so a read that stores nothing is noticed.
    TimeStamp read(7);
    stream >> read;
    EXPECT_EQ(read.value(), value);
  }
  std::istringstream garbage("not a number");
  TimeStamp unchanged(42);
  garbage >> unchanged;
  EXPECT_TRUE(garbage.fail());
  // Standard extraction into an integer stores 0 when it fails, so the operator has to leave the
  // stamp alone in that case rather than read straight into it.
  EXPECT_EQ(unchanged.value(), 42);
}
