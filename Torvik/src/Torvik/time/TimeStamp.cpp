// Torvik/time/TimeStamp.cpp - conversions of time stamps to and from other forms.
#include <Torvik/time/TimeStamp.hpp>

#include <Torvik/time/DateTime.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdio>
#include <ctime>
#include <istream>
#include <ostream>

namespace
{
  // 2^24 / 1000: raw units per millisecond.
  constexpr double s_unitsPerMillisecond = 16777.216;

  /// The three parts of `text` split at `separator`, as integers (non-numbers
  /// 0); false unless there are exactly three parts.
  bool splitThree(const char* text, const char* separator, int parts[3])
  {
    // Empty parts are kept, so "12::30" still has three parts with 0 in the middle, while
    // "1:2:3:4" has four and is refused.
    const QStringList list = QString::fromUtf8(text).split(QString::fromUtf8(separator ? separator : ""),
                                                           Qt::KeepEmptyParts, Qt::CaseSensitive);
    // `parts` is still unwritten here, so a caller must not read it after false.
    if (list.size() != 3)
      return false;
    // No success flag is asked for, so a part that is no number looks the same as a real 0:
    // "12:xx:30" gives 12, 0, 30.
    for (int i = 0; i < 3; ++i)
      parts[i] = list[i].toInt(nullptr, 10);
    return true;
  }
}

namespace Torvik
{
  // The product is cut toward zero: 1 ms gives 16777 raw units, not 16777.216. For present-day
  // dates it exceeds 2^53, so the double also rounds by a few raw units, far less than a
  // millisecond.
  TimeStamp::TimeStamp(const QDateTime& dateTime)
    : m_value((int64_t)((double)dateTime.toMSecsSinceEpoch() * s_unitsPerMillisecond))
  {
  }

  TimeStamp TimeStamp::createDate(const char* date, const char* separator, bool yearFirst)
  {
    if (!date)
      return TimeStamp();
    int parts[3];
    if (!splitThree(date, separator, parts))
      return TimeStamp();

    // Local midnight in standard time (the flag stays clear), as the date
    // texts carry no daylight-saving information.
    DateTime fields;
    // The month is the middle part in both orders; only year and day change places. "05.03.2024"
    // without `yearFirst` sets year 2024, month 2 and day 4, since month and day are passed
    // counted from 0.
    fields.setYear(yearFirst ? parts[0] : parts[2]);
    fields.setMonth(parts[1] - 1);
    fields.setMonthDay((yearFirst ? parts[2] : parts[0]) - 1);
    return fields.asTimeStamp();
  }

  TimeStamp TimeStamp::createTime(const char* time, const char* separator)
  {
    if (!time)
      return TimeStamp();
    int parts[3];
    if (!splitThree(time, separator, parts))
      return TimeStamp();
    // The first cast makes the whole calculation 64-bit. Parts are not held to their natural
    // range: "1:30:0" and "0:90:0" both give 5400 s.
    return TimeStamp((((int64_t)parts[0] * 60 + parts[1]) * 60 + parts[2]) * FRACTIONS_PER_SECOND);
  }

  TimeStamp TimeStamp::createDateTime(const char* date, const char* dateSeparator, bool yearFirst, const char* time,
                                      const char* timeSeparator)
  {
    // Each half fails on its own: an unusable time text adds 0 and leaves midnight, and a null or
    // unsplittable date leaves the bare time span.
    return createDate(date, dateSeparator, yearFirst) + createTime(time, timeSeparator);
  }

  QDateTime TimeStamp::asQDateTime() const
  {
    const auto ms = (qint64)((double)m_value / s_unitsPerMillisecond);
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC, 0);
  }

  QString TimeStamp::asString() const
  {
    static const char* const s_weekDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const s_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // `seconds` rounds down, so half a second before the epoch shows as the second before it, not
    // as the epoch itself.
    const std::time_t wholeSeconds = (std::time_t)seconds();
    std::tm fields;
    if (!::localtime_r(&wholeSeconds, &fields))
      return QString();
    // The fixed English layout of the C library's ctime, without its line feed;
    // written by hand so that no locale can change the names.
    char buffer[64];
    // The day is padded with a blank, which keeps the columns fixed. `tm_year` counts from 1900,
    // so 124 prints as 2024.
    const int length = std::snprintf(buffer, sizeof(buffer), "%s %s %2d %02d:%02d:%02d %d",
                                     s_weekDays[fields.tm_wday % 7], s_months[fields.tm_mon % 12], fields.tm_mday,
                                     fields.tm_hour, fields.tm_min, fields.tm_sec, fields.tm_year + 1900);
    // snprintf returns the length the full text would need, so it is limited to the 63 characters
    // the buffer can hold.
    return QString::fromLatin1(buffer, length < (int)sizeof(buffer) ? length : (int)sizeof(buffer) - 1);
  }

  QString TimeStamp::asStringISO8601() const
  {
    const QDateTime utc = QDateTime::fromMSecsSinceEpoch(milliseconds(), Qt::UTC, 0);
    const QDate date = utc.date();
    const QTime time = utc.time();
    const QChar zero(u'0');
    // Each `arg` fills the lowest marker left, so the calls must stay in this order. A stamp of
    // 1.5 s ends in "00:00:01.500Z".
    return QStringLiteral("%1-%2-%3T%4:%5:%6.%7Z")
      .arg(date.year(), 4, 10, zero)
      .arg(date.month(), 2, 10, zero)
      .arg(date.day(), 2, 10, zero)
      .arg(time.hour(), 2, 10, zero)
      .arg(time.minute(), 2, 10, zero)
      .arg(time.second(), 2, 10, zero)
      .arg(time.msec(), 3, 10, zero);
  }

  std::ostream& operator<<(std::ostream& stream, const TimeStamp& stamp) { return stream << (long long)stamp.value(); }

  std::istream& operator>>(std::istream& stream, TimeStamp& stamp)
  {
    // Read into a local first, because a failed extraction may overwrite its target with 0 or a
    // limit value.
    long long value = 0;
    if (stream >> value)
      stamp.setValue((int64_t)value);
    return stream;
  }
}
