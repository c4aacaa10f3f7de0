// Torvik/time/TimeStamp.hpp - the system's point in time and time span.
//
// A signed 64-bit fixed-point count of seconds since 1970-01-01 00:00:00 UTC
// with 24 fractional bits: the upper 40 bits (arithmetic shift) are whole
// seconds, the lower 24 bits the fraction in units of 1/16777216 s. The raw
// value is a wire format (tagged binary data, text streams). Arithmetic and
// comparisons work on the raw value without overflow checks.
#pragma once

#include <cstdint>
#include <iosfwd>

class QDateTime;
class QString;

namespace Torvik
{
  class TimeStamp
  {
  public:
    static constexpr int64_t FRACTIONS_PER_SECOND = 16777216;

    constexpr TimeStamp() noexcept = default;
    constexpr TimeStamp(int64_t value) noexcept : m_value(value) {}
    /// Milliseconds since the epoch × 16777.216, truncated toward zero.
    explicit TimeStamp(const QDateTime& dateTime);

    [[nodiscard]] constexpr int64_t value() const noexcept { return m_value; }
    [[nodiscard]] constexpr int64_t& value() noexcept { return m_value; }
    constexpr void setValue(int64_t value) noexcept { m_value = value; }

    [[nodiscard]] static constexpr TimeStamp ticksPerSecond() noexcept { return TimeStamp(FRACTIONS_PER_SECOND); }
    [[nodiscard]] static constexpr TimeStamp ticksPerMinute() noexcept { return TimeStamp(FRACTIONS_PER_SECOND * 60); }
    [[nodiscard]] static constexpr TimeStamp ticksPerHour() noexcept { return TimeStamp(FRACTIONS_PER_SECOND * 3600); }
    [[nodiscard]] static constexpr TimeStamp ticksPerDay() noexcept { return TimeStamp(FRACTIONS_PER_SECOND * 86400); }
    /// (((days × 24 + hours) × 60 + minutes) × 60 + seconds) × 2^24 in 64 bits;
    /// arguments may be negative or beyond their natural range.
    [[nodiscard]] static constexpr TimeStamp createDHMS(int days, int hours, int minutes, int seconds) noexcept
    {
      return TimeStamp(((((int64_t)days * 24 + (int64_t)hours) * 60 + (int64_t)minutes) * 60 + (int64_t)seconds) *
                       FRACTIONS_PER_SECOND);
    }
    /// Local midnight (standard time) of a date of three parts split at
    /// `separator`: year, month, day with `yearFirst`, else day, month, year.
    /// A null text or one that is not three parts gives 0; non-numeric parts
    /// count as 0; a date the local-time conversion rejects gives -1 s.
    [[nodiscard]] static TimeStamp createDate(const char* date, const char* separator, bool yearFirst);
    /// A span of hours, minutes and seconds split at `separator`; 0 unless
    /// the text has exactly three parts.
    [[nodiscard]] static TimeStamp createTime(const char* time, const char* separator);
    [[nodiscard]] static TimeStamp createDateTime(const char* date, const char* dateSeparator, bool yearFirst,
                                                  const char* time, const char* timeSeparator);
    /// The wall clock now. Lock-free, allocation-free, callable from any thread.
    [[nodiscard]] static TimeStamp currentTime() noexcept;

    constexpr TimeStamp operator+(TimeStamp other) const noexcept { return TimeStamp(m_value + other.m_value); }
    constexpr TimeStamp operator-(TimeStamp other) const noexcept { return TimeStamp(m_value - other.m_value); }
    constexpr TimeStamp& operator+=(TimeStamp other) noexcept
    {
      m_value += other.m_value;
      return *this;
    }
    constexpr TimeStamp& operator-=(TimeStamp other) noexcept
    {
      m_value -= other.m_value;
      return *this;
    }
    constexpr bool operator==(TimeStamp other) const noexcept { return m_value == other.m_value; }
    constexpr bool operator!=(TimeStamp other) const noexcept { return m_value != other.m_value; }
    constexpr bool operator<(TimeStamp other) const noexcept { return m_value < other.m_value; }
    constexpr bool operator<=(TimeStamp other) const noexcept { return m_value <= other.m_value; }
    constexpr bool operator>(TimeStamp other) const noexcept { return m_value > other.m_value; }
    constexpr bool operator>=(TimeStamp other) const noexcept { return m_value >= other.m_value; }

    /// Whole seconds, rounded toward negative infinity (arithmetic shift).
    [[nodiscard]] constexpr int64_t seconds() const noexcept { return m_value >> 24; }
    /// Whole minutes, hours and days, truncated toward zero (unlike `seconds`).
    [[nodiscard]] constexpr int64_t minutes() const noexcept { return m_value / (FRACTIONS_PER_SECOND * 60); }
    [[nodiscard]] constexpr int64_t hours() const noexcept { return m_value / (FRACTIONS_PER_SECOND * 3600); }
    [[nodiscard]] constexpr int64_t days() const noexcept { return m_value / (FRACTIONS_PER_SECOND * 86400); }
    /// Truncated toward zero: -1.5 s gives -1500.
    [[nodiscard]] constexpr int64_t milliseconds() const noexcept
    {
      return (m_value / FRACTIONS_PER_SECOND) * 1000 + ((m_value % FRACTIONS_PER_SECOND) * 1000) / FRACTIONS_PER_SECOND;
    }
    /// The lower 24 bits, 0 to 16777215 also for negative values.
    [[nodiscard]] constexpr int64_t fractions() const noexcept { return m_value & (FRACTIONS_PER_SECOND - 1); }
    [[nodiscard]] constexpr double secondsD() const noexcept { return (double)m_value * (1.0 / FRACTIONS_PER_SECOND); }
    [[nodiscard]] constexpr double daysD() const noexcept { return (double)m_value / 1449551462400.0; }
    [[nodiscard]] constexpr double subSecondsD() const noexcept
    {
      return (double)fractions() * (1.0 / FRACTIONS_PER_SECOND);
    }
    [[nodiscard]] constexpr double subSecondsUS() const noexcept
    {
      return (double)fractions() * (1.0 / FRACTIONS_PER_SECOND) * 1000000.0;
    }
    /// (other - this) in seconds and in microseconds.
    [[nodiscard]] constexpr double secsTo(TimeStamp other) const noexcept
    {
      return (double)(other.m_value - m_value) * (1.0 / FRACTIONS_PER_SECOND);
    }
    [[nodiscard]] constexpr double usecsTo(TimeStamp other) const noexcept
    {
      return (double)(other.m_value - m_value) * 1000000.0 * (1.0 / FRACTIONS_PER_SECOND);
    }
    /// `currentTime` - this.
    [[nodiscard]] TimeStamp since() const noexcept { return currentTime() - *this; }
    [[nodiscard]] double sinceSecondsD() const noexcept { return since().secondsD(); }

    /// UTC, millisecond precision (below a millisecond is lost).
    [[nodiscard]] QDateTime asQDateTime() const;
    /// Local time in the fixed 24-character layout "Tue Mar  5 14:07:09 2024"
    /// (English names, no fraction); empty when the conversion fails.
    [[nodiscard]] QString asString() const;
    /// UTC with milliseconds, "1970-01-01T00:00:00.000Z".
    [[nodiscard]] QString asStringISO8601() const;

  private:
    int64_t m_value = 0;
  };

  /// Writes the raw value as a decimal signed 64-bit integer.
  std::ostream& operator<<(std::ostream& stream, const TimeStamp& stamp);
  /// Reads one signed 64-bit integer as the raw value; on a failed extraction
  /// the stamp is left unchanged.
  std::istream& operator>>(std::istream& stream, TimeStamp& stamp);
}
