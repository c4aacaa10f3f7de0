// Torvik/formats/Variant.hpp - one value of a chunk configuration file.
//
// A value is a text with an optional documentation text, which the writer
// puts in a comment before the first entry that carries it. Numbers are
// formatted and parsed in the C number format whatever the process locale.
#pragma once

#include <QtCore/QString>

#include <cstdint>
#include <iosfwd>

namespace Torvik
{
  class Variant
  {
  public:
    /// Empty value, no documentation.
    Variant() = default;
    Variant(const QString& value, const char* doc = nullptr);
    /// A null text gives the empty value.
    Variant(const char* value, const char* doc = nullptr);
    /// "%d", "%u" and "%lf" (six decimals, the whole text kept however large).
    Variant(int value, const char* doc = nullptr);
    Variant(unsigned value, const char* doc = nullptr);
    Variant(double value, const char* doc = nullptr);
    /// Each element as "%d " or "%f ", so the text ends with a blank.
    Variant(const int* values, int count, const char* doc = nullptr);
    Variant(const float* values, int count, const char* doc = nullptr);

    const QString& getString() const { return m_value; }
    /// The value, or `fallback` when the value is empty.
    QString getString(const QString& fallback) const;
    operator const QString&() const { return m_value; }
    const QString& documentation() const { return m_documentation; }
    bool hasDocumentation() const { return !m_documentation.isEmpty(); }
    bool isEmpty() const { return m_value.isEmpty(); }
    void set(const QString& value) { m_value = value; }
    /// Writes the value's UTF-8 bytes.
    void dump(std::ostream& stream) const;

    /// An integer with automatic base ("0x" hexadecimal, a leading 0 octal,
    /// otherwise decimal; leading blanks and a sign allowed; stops at the
    /// first character that does not fit). `fallback` when no digit was read.
    int getInt(int fallback) const;
    /// `getInt(0)`.
    operator int() const;
    /// The whole value as a number (blanks around it allowed), or `fallback`.
    float getFloat(float fallback) const;
    double getDouble(double fallback) const;
    /// `getDouble(0)`.
    operator double() const;

    /// Up to `n` base-10 integers one after another, each after optional
    /// blanks; stops where no digit follows. Returns how many were stored.
    int getInts(int* out, int n) const;
    /// Up to `n` numbers separated by white space; stops at the first that
    /// does not read ("1,2" gives one). Returns how many were read.
    int getFloats(float* out, int n) const;
    int getDoubles(double* out, int n) const;
    /// The whole value as a signed 64-bit hexadecimal number (0 when it is
    /// not one or exceeds 7FFFFFFFFFFFFFFF); `fallback` when the value is empty.
    uint64_t getFromHex64(uint64_t fallback) const;

  private:
    QString m_value;
    QString m_documentation;
  };
} // namespace Torvik
