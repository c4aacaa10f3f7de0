// TimeZoneScope.hpp - pins the process's local time zone for one test.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

/// Sets TZ (and re-reads it) for its lifetime, then restores what was there.
class TimeZoneScope
{
public:
  explicit TimeZoneScope(const char* zone)
  {
    if (const char* previous = std::getenv("TZ"))
      m_previous = previous;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZoneScope()
  {
    if (m_previous)
      ::setenv("TZ", m_previous->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  TimeZoneScope(const TimeZoneScope&) = delete;
  TimeZoneScope& operator=(const TimeZoneScope&) = delete;

  /// Central European time with its summer time rule, spelled out so that no
  /// zone database is needed.
  static constexpr const char* s_centralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

private:
  std::optional<std::string> m_previous;
};
