// Torvik/time/DateTime.cpp - local calendar fields and their text forms.
#include <Torvik/time/DateTime.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QRegularExpression>
#include <QtCore/QString>

#include <cstdio>
#include <ctime>

namespace
{
  // The documented size of the caller's buffer for `print`.
  constexpr size_t s_printBufferSize = 20;

  // 2000 and 2024 are leap years, 1900 and 2023 are not.
  bool isLeapYear(int year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }
}

namespace Torvik
{
  DateTime::DateTime(const TimeStamp& stamp)
  {
    const std::time_t seconds = (std::time_t)stamp.seconds();
    std::tm fields;
    // On failure the members keep their zero initialisers.
    if (!::localtime_r(&seconds, &fields))
      return;
    // tm_year counts from 1900, so 124 becomes 2024; tm_mon is already 0-based, while tm_mday
    // starts at 1 and is shifted down.
    m_year = fields.tm_year + 1900;
    m_month = fields.tm_mon;
    m_monthDay = fields.tm_mday - 1;
    m_weekDay = fields.tm_wday;
    m_hour = fields.tm_hour;
    m_minute = fields.tm_min;
    m_second = fields.tm_sec;
    m_microSecond = (int)(stamp.subSecondsUS());
    // A negative tm_isdst means unknown and is stored as false, like 0.
    m_daylightSaving = fields.tm_isdst > 0;
  }

  TimeStamp DateTime::asTimeStamp() const
  {
    std::tm fields{};
    fields.tm_year = m_year - 1900;
    fields.tm_mon = m_month;
    fields.tm_mday = m_monthDay + 1;
    fields.tm_hour = m_hour;
    fields.tm_min = m_minute;
    fields.tm_sec = m_second;
    fields.tm_wday = m_weekDay;
    // mktime takes this flag as given, so it tells apart the two passes of an hour that is
    // repeated when the clocks go back.
    fields.tm_isdst = m_daylightSaving ? 1 : 0;
    // The C library here takes any year; years before 1 are refused as -1 s
    // all the same, so that the all-zero default record (and a date text
    // without a year) is no valid time.
    if (m_year <= 0)
      return TimeStamp((int64_t)-1 << 24);
    // mktime normalises the local copy, not this record: month 0 with monthDay 31 is read as 1
    // February.
    const std::time_t seconds = ::mktime(&fields);
    // Whole seconds sit above 24 fraction bits, which stay zero here.
    return TimeStamp((int64_t)seconds << 24);
  }

  void DateTime::clearTime()
  {
    m_hour = 0;
    m_minute = 0;
    m_second = 0;
  }

  int DateTime::daysInMonth() const { return daysInMonth(m_month, m_year); }

  int DateTime::daysInMonth(int month, int year)
  {
    static const int s_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Guards the table index; an invalid month has 0 days.
    if (month < 0 || month > 11)
      return 0;
    if (month == 1 && isLeapYear(year))
      return 29;
    return s_days[month];
  }

  // The day is not adjusted: 29 February 2024 becomes 29 February 2025, which asTimeStamp reads as
  // 1 March.
  void DateTime::toNextYear() { ++m_year; }

  void DateTime::toNextMonth()
  {
    // The day is kept here too, so 31 January 2023 steps to a 31 February that asTimeStamp reads
    // as 3 March.
    if (++m_month > 11)
    {
      m_month = 0;
      ++m_year;
    }
  }

  void DateTime::toNextMonthDay()
  {
    // monthDay is 0-based, so the last valid value is one less than the month's length: 30 April
    // is 29, steps to 30, reaches the 30 days and rolls over to 1 May.
    if (++m_monthDay >= daysInMonth())
    {
      m_monthDay = 0;
      toNextMonth();
    }
  }

  bool DateTime::fromString(const QString& text, DateFormat format)
  {
    if (format == DATE_ONLY)
    {
      if (text.size() < 8)
        return false;
      // The pattern is anchored only at the start, so text after the day is ignored. "2024-03-05"
      // is stored as year 2024, month 2, monthDay 4.
      static const QRegularExpression s_date(QStringLiteral("^(\\d{4}).?(\\d{2}).?(\\d{2})"));
      const QRegularExpressionMatch match = s_date.match(text);
      if (!match.hasMatch())
        return false;
      const int year = match.captured(1).toInt();
      const int month = match.captured(2).toInt();
      const int day = match.captured(3).toInt();
      // The day is checked against 31, not the month's length, so "20230231" is accepted and keeps
      // monthDay 30.
      if (month < 1 || month > 12 || day < 1 || day > 31)
        return false;
      *this = DateTime();
      // The reset just before leaves the time of day, weekDay and the daylight saving flag at zero
      // or false.
      m_year = year;
      m_month = month - 1;
      m_monthDay = day - 1;
      return true;
    }

    if (text.size() < 14)
      return false;
    static const QRegularExpression s_dateTime(
      QStringLiteral("^(\\d{4}).?(\\d{2}).?(\\d{2}).?(\\d{2}).?(\\d{2}).?(\\d{2})"));
    const QRegularExpressionMatch match = s_dateTime.match(text);
    if (!match.hasMatch())
      return false;
    int values[6];
    // Group 0 is the whole match, so the fields start at group 1.
    for (int i = 0; i < 6; ++i)
      values[i] = match.captured(i + 1).toInt();
    // A leap second written as 60 is refused. The year is not checked: 0000 parses, but
    // asTimeStamp then gives -1 s.
    if (values[1] < 1 || values[1] > 12 || values[2] < 1 || values[2] > 31 || values[3] > 23 || values[4] > 59 ||
        values[5] > 59)
      return false;
    // Members are written only after every check has passed, so a refused text leaves the record
    // as it was.
    m_year = values[0];
    m_month = values[1] - 1;
    m_monthDay = values[2] - 1;
    m_hour = values[3];
    m_minute = values[4];
    m_second = values[5];
    m_microSecond = 0;
    m_daylightSaving = false;
    return true;
  }

  void DateTime::print(char* buffer, bool isoStyle) const
  {
    // Bounded to the documented 20 bytes: out-of-range fields (a five-digit or
    // negative year) would otherwise write past the caller's buffer. The text
    // is then cut; only an encoding error leaves it unwritten.
    const int length = isoStyle ? std::snprintf(buffer, s_printBufferSize, "%.2d-%.2d-%.2dT%.2d-%.2d-%.2d", m_year,
                                                m_month + 1, m_monthDay + 1, m_hour, m_minute, m_second)
                                : std::snprintf(buffer, s_printBufferSize, "%.2d-%.2d-%.2d,%.2d:%.2d:%.2d",
                                                m_monthDay + 1, m_month + 1, m_year, m_hour, m_minute, m_second);
    // When the text is cut, snprintf returns 20 or more and has already terminated the buffer, so
    // only a negative result needs handling.
    if (length < 0)
      buffer[0] = '\0';
  }
}
