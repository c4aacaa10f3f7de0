// Attrix/AttributeTraits.hpp - the fixed names and the text form of each value
// type that a typed attribute can hold.
//
// The type name (`Attribute::type()`) and the element tag are written into
// archives and must read the same on every platform, so they come from this
// table, never from the compiler's spelling of the type. A value type without
// an entry does not compile as a typed attribute: each library that adds a
// value type adds its specialization next to it.
//
// 64-bit integers: the attributes use `int64_t` and `uint64_t` (on Linux
// `long` and `unsigned long`). `qint64` (`long long`) is a distinct type here
// and has no entry, so a lookup by type can never pick a second, differently
// named 64-bit attribute.
#pragma once

#include <Attrix/Archive.hpp>
#include <Attrix/ArchiveElement.hpp>

#include <Torvik/text/NumberText.hpp>

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Attrix
{
  /// name(): `type()` of the attribute; tag(): the element tag; differs(a, b):
  /// the change test; toText / fromText: the element text (C locale); write /
  /// read: the element content (text for single values, children for lists).
  template <typename T>
  struct AttributeTraits;

  /// Element text through toText/fromText; the common case.
  template <typename T, typename Derived>
  struct TextAttributeTraits
  {
    static bool differs(const T& a, const T& b) { return !(a == b); }
    static void write(Archive&, ArchiveElement& element, const T& value) { element.set(Derived::toText(value)); }
    static bool read(const ArchiveElement& element, T& out) { return Derived::fromText(element.get(), out); }
  };

  /// Integers in decimal; unparsable text reads as 0 (and is accepted).
  template <typename T, typename Derived>
  struct IntegerAttributeTraits : TextAttributeTraits<T, Derived>
  {
    static QString toText(const T& value) { return QString::number(value); }
    static bool fromText(const QString& text, T& out)
    {
      bool ok = false;
      if constexpr (std::is_signed_v<T>)
        out = static_cast<T>(text.trimmed().toLongLong(&ok));
      else
        out = static_cast<T>(text.trimmed().toULongLong(&ok));
      if (!ok)
        out = T(0);
      return true;
    }
  };

  /// Floating-point values: general notation with 6 significant digits, as a
  /// default-formatted stream writes them. The change test compares bit
  /// patterns: 0.0 and -0.0 differ, a NaN equals the same bits.
  template <typename T, typename Derived>
  struct FloatingAttributeTraits : TextAttributeTraits<T, Derived>
  {
    static bool differs(const T& a, const T& b) { return std::memcmp(&a, &b, sizeof(T)) != 0; }
    static QString toText(const T& value)
    {
      // Every not-a-number is written "nan", without a sign, so that it reads
      // back as one.
      if (std::isnan(value))
        return QStringLiteral("nan");
      return QString::fromStdString(Torvik::NumberText::general(static_cast<double>(value)));
    }
    static bool fromText(const QString& text, T& out)
    {
      bool ok = false;
      const double v = text.trimmed().toDouble(&ok);
      out = ok ? static_cast<T>(v) : T(0);
      return true;
    }
  };

  template <>
  struct AttributeTraits<bool> : TextAttributeTraits<bool, AttributeTraits<bool>>
  {
    static const char* name() { return "bool"; }
    static const char* tag() { return "bool"; }
    static QString toText(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }
    /// "true" or "1", "false" or "0", in any case; anything else is refused.
    static bool fromText(const QString& text, bool& out)
    {
      const QString t = text.toLower();
      if (t == QLatin1String("true") || t == QLatin1String("1"))
        out = true;
      else if (t == QLatin1String("false") || t == QLatin1String("0"))
        out = false;
      else
        return false;
      return true;
    }
  };

  template <>
  struct AttributeTraits<int> : IntegerAttributeTraits<int, AttributeTraits<int>>
  {
    static const char* name() { return "int"; }
    static const char* tag() { return "int"; }
  };

  template <>
  struct AttributeTraits<unsigned int> : IntegerAttributeTraits<unsigned int, AttributeTraits<unsigned int>>
  {
    static const char* name() { return "unsigned int"; }
    static const char* tag() { return "unsignedint"; }
  };

  template <>
  struct AttributeTraits<int64_t> : IntegerAttributeTraits<int64_t, AttributeTraits<int64_t>>
  {
    static const char* name() { return "__int64"; }
    static const char* tag() { return "__int64"; }
  };

  template <>
  struct AttributeTraits<uint64_t> : IntegerAttributeTraits<uint64_t, AttributeTraits<uint64_t>>
  {
    static const char* name() { return "unsigned __int64"; }
    static const char* tag() { return "unsigned__int64"; }
  };

  template <>
  struct AttributeTraits<float> : FloatingAttributeTraits<float, AttributeTraits<float>>
  {
    static const char* name() { return "float"; }
    static const char* tag() { return "float"; }
  };

  template <>
  struct AttributeTraits<double> : FloatingAttributeTraits<double, AttributeTraits<double>>
  {
    static const char* name() { return "double"; }
    static const char* tag() { return "double"; }
  };

  template <>
  struct AttributeTraits<QString> : TextAttributeTraits<QString, AttributeTraits<QString>>
  {
    static const char* name() { return "string"; }
    static const char* tag() { return "string"; }
    static QString toText(const QString& value) { return value; }
    static bool fromText(const QString& text, QString& out)
    {
      out = text;
      return true;
    }
  };

  /// Written as one child element "string" per list element.
  template <>
  struct AttributeTraits<QStringList>
  {
    static const char* name() { return "list:string"; }
    static const char* tag() { return "string-list"; }
    static bool differs(const QStringList& a, const QStringList& b) { return a != b; }
    static void write(Archive& archive, ArchiveElement& element, const QStringList& value);
    static bool read(const ArchiveElement& element, QStringList& out);
  };

  /// Written as one child element "pair" per entry, in ascending key order,
  /// each holding two elements "string": the key, then the value.
  template <>
  struct AttributeTraits<QMap<QString, QString>>
  {
    static const char* name() { return "map:string,string"; }
    static const char* tag() { return "string-map"; }
    static bool differs(const QMap<QString, QString>& a, const QMap<QString, QString>& b) { return a != b; }
    static void write(Archive& archive, ArchiveElement& element, const QMap<QString, QString>& value);
    static bool read(const ArchiveElement& element, QMap<QString, QString>& out);
  };
}
