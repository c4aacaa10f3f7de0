// DateTimeTest.cpp - local calendar fields, calendar steps and the text forms.
#include "TimeZoneScope.hpp"

#include <Torvik/time/DateTime.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QString>

#include <gtest/gtest.h>

#include <cstring>

using namespace Torvik;

namespace
{
  // Pins how DateTime splits a TimeStamp into local calendar fields, steps through the calendar
  // and converts to and from text. Months and days of the month count from 0 and week days from 0
  // for Sunday, while the texts use ordinary numbers. The cases build their input with makeDate or
  // from a raw stamp, call one operation and compare field by field. Tests that turn fields into a
  // stamp or back depend on the process's time zone, so they hold a TimeZoneScope first.
  constexpr int64_t s_second = TimeStamp::FRACTIONS_PER_SECOND;

  // Month and monthDay are indexes: makeDate(2024, 2, 4) is 5 March 2024. No range is checked
  // here, which lets tests pass day 32 or an absurd year. The week day, microseconds and summer
  // time flag stay as the default constructor left them.
  DateTime makeDate(int year, int month, int monthDay, int hour = 0, int minute = 0, int second = 0)
  {
    DateTime date;
    date.setYear(year);
    date.setMonth(month);
    date.setMonthDay(monthDay);
    date.setHour(hour);
    date.setMinute(minute);
    date.setSecond(second);
    return date;
  }
}

TEST(DateTimeTest, FieldsOfAStamp)
{
  // Must come before the first conversion, since the expected hours hold in this zone alone:
  // 14:07:09 UTC reads as 15:07:09 with the winter offset.
  TimeZoneScope zone(TimeZoneScope::s_centralEurope);
  // 2024-03-05T14:07:09.25Z, a Tuesday in winter time (+1).
  const DateTime winter(TimeStamp(1709647629 * s_second + s_second / 4));
  EXPECT_EQ(winter.year(), 2024);
  EXPECT_EQ(winter.month(), 2);
  EXPECT_EQ(winter.monthDay(), 4);
  EXPECT_EQ(winter.weekDay(), 2);
  EXPECT_EQ(winter.hour(), 15);
  EXPECT_EQ(winter.minute(), 7);
  EXPECT_EQ(winter.second(), 9);
  EXPECT_EQ(winter.microSecond(), 250000);
  EXPECT_EQ(winter.milliSecond(), 250);
  EXPECT_FALSE(winter.daylightSaving());

  // 2024-07-01T12:00:00Z, a Monday in summer time (+2).
  const DateTime summer(TimeStamp(1719835200 * s_second));
  EXPECT_EQ(summer.hour(), 14);
  EXPECT_EQ(summer.weekDay(), 1);
  EXPECT_TRUE(summer.daylightSaving());
  // Back to the stamp with the flag it carries; microseconds are not carried over.
  EXPECT_EQ(summer.asTimeStamp().value(), 1719835200 * s_second);
  // The quarter second in the winter stamp is gone after the round trip, so the expected value is
  // the whole second.
  EXPECT_EQ(winter.asTimeStamp().value(), 1709647629 * s_second);

  // Out-of-range fields are normalised: 32 January is 1 February.
  EXPECT_EQ(makeDate(2024, 0, 31).asTimeStamp().value(), TimeStamp::createDate("2024-02-01", "-", true).value());
  // The all-zero record is no valid time.
  EXPECT_EQ(DateTime().asTimeStamp().value(), -s_second);
}

TEST(DateTimeTest, DaysInMonth)
{
  struct Row
  {
    int month, year, days;
  };
  // Month 1 is February. 1900 is divisible by 100 but not by 400 and has 28 days, while 2000 has
  // 29. Negative years follow the same rule: -4 is a leap year, -1 is not.
  const Row rows[] = {{1, 2000, 29}, {1, 1900, 28},  {1, 2024, 29}, {1, 2023, 28}, {0, 2023, 31},
                      {3, 2023, 30}, {11, 2023, 31}, {1, -4, 29},   {1, -1, 28}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(testing::Message() << row.month << "/" << row.year);
    EXPECT_EQ(DateTime::daysInMonth(row.month, row.year), row.days);
  }
  // The member form takes month and year from the record itself, here February 2024.
  EXPECT_EQ(makeDate(2024, 1, 0).daysInMonth(), 29);
}

TEST(DateTimeTest, CalendarSteps)
{
  // 31 December 2023, so one step has to carry through day, month and year at once. The week day
  // goes in as 0 and is expected to come out as 0.
  DateTime date = makeDate(2023, 11, 30, 10, 20, 30);
  date.setWeekDay(0);
  date.toNextMonthDay();
  EXPECT_EQ(date.year(), 2024);
  EXPECT_EQ(date.month(), 0);
  EXPECT_EQ(date.monthDay(), 0);
  EXPECT_EQ(date.weekDay(), 0);

  // Index 28 is 29 February, the last day of a leap year's month, so the step lands on 1 March.
  // The next case starts one day earlier and must stay in February.
  date = makeDate(2024, 1, 28);
  date.toNextMonthDay();
  EXPECT_EQ(date.month(), 2);
  EXPECT_EQ(date.monthDay(), 0);

  date = makeDate(2024, 1, 27);
  date.toNextMonthDay();
  EXPECT_EQ(date.month(), 1);
  EXPECT_EQ(date.monthDay(), 28);

  date = makeDate(2024, 11, 5);
  date.toNextMonth();
  EXPECT_EQ(date.year(), 2025);
  EXPECT_EQ(date.month(), 0);
  date.toNextYear();
  EXPECT_EQ(date.year(), 2026);

  date = makeDate(2024, 3, 4, 5, 6, 7);
  date.clearTime();
  EXPECT_EQ(date.hour(), 0);
  EXPECT_EQ(date.minute(), 0);
  EXPECT_EQ(date.second(), 0);
  EXPECT_EQ(date.monthDay(), 4);
}

TEST(DateTimeTest, FromString)
{
  struct Row
  {
    const char* text;
    DateTime::DateFormat format;
    bool ok;
    // The defaults let failing rows stop after ok; their zeros are never compared, because the
    // sentinel values take their place in the loop.
    int year = 0, month = 0, monthDay = 0, hour = 0, minute = 0, second = 0;
  };
  // Rows that fail expect the sentinel record below to stay as it was.
  const Row rows[] = {
    {"20240131", DateTime::DATE_ONLY, true, 2024, 0, 30, 0, 0, 0},
    {"2024-01-31", DateTime::DATE_ONLY, true, 2024, 0, 30, 0, 0, 0},
    {"2024/12/01 and more", DateTime::DATE_ONLY, true, 2024, 11, 0, 0, 0, 0},
    {"2024-13-01", DateTime::DATE_ONLY, false},
    {"2024-00-01", DateTime::DATE_ONLY, false},
    {"2024-02-32", DateTime::DATE_ONLY, false},
    {"2024-1-31", DateTime::DATE_ONLY, false},
    {"2024013", DateTime::DATE_ONLY, false},
    {"x20240131", DateTime::DATE_ONLY, false},
    {"2024-01-31 23:59:59", DateTime::DATE_AND_TIME, true, 2024, 0, 30, 23, 59, 59},
    {"20240131235958", DateTime::DATE_AND_TIME, true, 2024, 0, 30, 23, 59, 58},
    {"2024-01-31 23:59:60", DateTime::DATE_AND_TIME, false},
    {"2024-01-31 24:00:00", DateTime::DATE_AND_TIME, false},
    {"2024-01-31 23:60:00", DateTime::DATE_AND_TIME, false},
    {"2024-01-31", DateTime::DATE_AND_TIME, false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.text);
    // No field is 0 and none matches a row's result, so both a partial write by a failed parse and
    // a forgotten reset become visible.
    DateTime date = makeDate(1999, 5, 6, 7, 8, 9);
    date.setWeekDay(3);
    const bool ok = date.fromString(QString::fromLatin1(row.text), row.format);
    EXPECT_EQ(ok, row.ok);
    const bool dateOnly = row.format == DateTime::DATE_ONLY;
    // Choosing between a row and a temporary yields a new Row; binding it to a const reference
    // keeps it alive until the end of the loop body.
    const Row& expected = row.ok ? row : Row{"", row.format, false, 1999, 5, 6, 7, 8, 9};
    EXPECT_EQ(date.year(), expected.year);
    EXPECT_EQ(date.month(), expected.month);
    EXPECT_EQ(date.monthDay(), expected.monthDay);
    EXPECT_EQ(date.hour(), expected.hour);
    EXPECT_EQ(date.minute(), expected.minute);
    EXPECT_EQ(date.second(), expected.second);
    // A date alone resets every field; a date and time keeps the week day.
    EXPECT_EQ(date.weekDay(), row.ok && dateOnly ? 0 : 3);
  }
}

TEST(DateTimeTest, Print)
{
  char buffer[32];
  const DateTime date = makeDate(2024, 2, 4, 7, 8, 9);
  date.print(buffer, true);
  // Printing adds 1 to the month and day indexes: 2 and 4 become 03 and 05. The text has 19
  // characters, so it fills 20 bytes with its terminator.
  EXPECT_STREQ(buffer, "2024-03-05T07-08-09");
  date.print(buffer, false);
  EXPECT_STREQ(buffer, "05-03-2024,07:08:09");

  // Out-of-range fields never write past the 20 bytes the caller provides.
  std::memset(buffer, 'x', sizeof(buffer));
  makeDate(-2000000000, 0, 0).print(buffer, true);
  // The year alone needs 11 characters, so the text must be cut to 19 with the terminator at index
  // 19. The buffer was filled with x beforehand, so a missing terminator would give a longer
  // length, and index 20 shows whether anything was written beyond.
  EXPECT_EQ(std::strlen(buffer), 19u);
  EXPECT_EQ(buffer[20], 'x');
}
