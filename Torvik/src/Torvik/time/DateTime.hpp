// Torvik/time/DateTime.hpp - local calendar fields of a time stamp.
#pragma once

class QString;

namespace Torvik
{
  class TimeStamp;

  /// A calendar record in the local time zone. `month` and `monthDay` count
  /// from 0 (0 is January, 0 is the 1st); `weekDay` 0 is Sunday.
  class DateTime
  {
  public:
    enum DateFormat
    {
      DATE_AND_TIME = 0,
      DATE_ONLY = 1,
    };

    DateTime() = default;
    /// Local calendar fields of `stamp`; all zero when the conversion fails.
    explicit DateTime(const TimeStamp& stamp);

    [[nodiscard]] int year() const { return m_year; }
    [[nodiscard]] int month() const { return m_month; }
    [[nodiscard]] int monthDay() const { return m_monthDay; }
    [[nodiscard]] int weekDay() const { return m_weekDay; }
    [[nodiscard]] int hour() const { return m_hour; }
    [[nodiscard]] int minute() const { return m_minute; }
    [[nodiscard]] int second() const { return m_second; }
    [[nodiscard]] int microSecond() const { return m_microSecond; }
    [[nodiscard]] int milliSecond() const { return m_microSecond / 1000; }
    [[nodiscard]] bool daylightSaving() const { return m_daylightSaving; }

    /// Setters store their argument unchecked.
    void setYear(int year) { m_year = year; }
    void setMonth(int month) { m_month = month; }
    void setMonthDay(int monthDay) { m_monthDay = monthDay; }
    void setWeekDay(int weekDay) { m_weekDay = weekDay; }
    void setHour(int hour) { m_hour = hour; }
    void setMinute(int minute) { m_minute = minute; }
    void setSecond(int second) { m_second = second; }

    /// The local time of the fields (microseconds dropped); out-of-range
    /// fields are normalised; a rejected record (year 0, say) gives -1 s.
    [[nodiscard]] TimeStamp asTimeStamp() const;

    /// Sets hour, minute and second to 0.
    void clearTime();
    [[nodiscard]] int daysInMonth() const;
    /// Days of the 0-based `month` in `year` (Gregorian leap years).
    [[nodiscard]] static int daysInMonth(int month, int year);
    /// Calendar steps; none of them touches `weekDay`.
    void toNextYear();
    void toNextMonth();
    void toNextMonthDay();

    /// Parses "YYYYMMDD" (`DATE_ONLY`) or "YYYYMMDDhhmmss" (`DATE_AND_TIME`),
    /// each field after the year optionally preceded by any one character.
    /// False leaves the record unchanged.
    bool fromString(const QString& text, DateFormat format);
    /// Writes "YYYY-MM-DDThh-mm-ss" (`isoStyle`) or "DD-MM-YYYY,hh:mm:ss" with
    /// its NUL into `buffer`, which must hold 20 bytes. At most 20 bytes are
    /// written: out-of-range fields that would need more are cut.
    void print(char* buffer, bool isoStyle) const;

  private:
    int m_year = 0;
    int m_month = 0;
    int m_monthDay = 0;
    int m_weekDay = 0;
    int m_hour = 0;
    int m_minute = 0;
    int m_second = 0;
    int m_microSecond = 0;
    bool m_daylightSaving = false;
  };
}
