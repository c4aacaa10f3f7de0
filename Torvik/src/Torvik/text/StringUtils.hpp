// Torvik/text/StringUtils.hpp - small text helpers used across the system.
#pragma once

#include <cstdint>

class QByteArray;
class QString;

namespace Torvik
{
  namespace StringUtils
  {
    /// The readable, qualified name of a run-time type name (as `typeid(T).name()`
    /// gives it). The platform's encoded name is decoded first; then one leading
    /// "class ", "struct " or "enum " is dropped.
    QByteArray demangle(const char* name);

    /// Removes every character whose UTF-16 code is below 32 (control characters).
    void eraseNonVisibles(QString& text);

    /// The system's text for the calling thread's last error (`errno`), at most
    /// 1023 bytes. Call it right after the failing system call, before anything
    /// else can change `errno`.
    QString getLastErrorMessage();

    /// The largest byte count not above `maxLength` at which the `length` UTF-8
    /// bytes at `data` can be cut without splitting a sequence.
    uint64_t utf8Substr(const char* data, uint64_t length, uint64_t maxLength);

    /// How many single-character insertions, deletions and replacements turn
    /// `a` into `b` (compared by UTF-16 unit, case counts): the measure by
    /// which a mistyped name is matched to the nearest known one.
    int editDistance(const QString& a, const QString& b);
  }

  /// A byte count with a unit in steps of 1024 ("1.50 KB"); B without decimals.
  QString humanReadableByteSize(int64_t bytes, int precision);
}
