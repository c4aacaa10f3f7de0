// Attrix/AttributeEnumT.hpp - typed attributes of enumerations.
//
// An enumeration attribute holds one enumerator per layer and carries the
// enumeration's name table (AttributeEnum). Its type name "enum:<qualified
// name>" and its element tag (the name without scopes) are written into
// archives, so each enumeration registers its fixed qualified name once, at
// global scope, next to the enumeration:
//
//   ATTRIX_ENUM_TYPE_NAME(Ns::Mode, "Ns::Mode")
//
// An enumeration without that registration does not compile as an attribute.
// The element text is the decimal number; `asString` gives the table's name
// for the value; generic code reads and writes the value as an integer
// (`asInt`, `set(int)`).
#pragma once

#include <Attrix/AttributeBaseT.hpp>
#include <Attrix/AttributeEnum.hpp>
#include <Attrix/AttributeT.hpp>
#include <Attrix/EnumNames.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <concepts>
#include <limits>
#include <type_traits>

namespace Attrix
{
  class StyleValue;

  /// The text of a style value made of exactly one keyword or string
  /// component; false for anything else.
  bool styleValueAsText(const StyleValue& value, QString& out);

  /// The fixed qualified name of an enumeration: a specialisation with
  /// `static const char* name()`, usually written by ATTRIX_ENUM_TYPE_NAME.
  template <typename E>
  struct EnumTypeName;

  template <typename E>
  concept NamedEnum = std::is_enum_v<E> && requires {
    { EnumTypeName<E>::name() } -> std::convertible_to<const char*>;
  };

  /// Type name "enum:" and the registered name; tag: the registered name after
  /// its last "::"; element text: the decimal number of the value.
  template <typename E>
    requires std::is_enum_v<E>
  struct AttributeTraits<E>
  {
    static_assert(NamedEnum<E>, "register the enumeration's name with ATTRIX_ENUM_TYPE_NAME");

    using Underlying = std::underlying_type_t<E>;

    static const char* name()
    {
      static const QByteArray typeName = QByteArray("enum:") + EnumTypeName<E>::name();
      return typeName.constData();
    }

    static const char* tag()
    {
      const char* qualified = EnumTypeName<E>::name();
      const char* bare = qualified;
      for (const char* p = qualified; *p; ++p)
        if (p[0] == ':' && p[1] == ':')
          bare = p + 2;
      return bare;
    }

    static bool differs(E a, E b) { return a != b; }

    /// False when the number does not fit the enumeration's underlying type.
    static bool fromNumber(long long number, E& out)
    {
      if constexpr (std::is_signed_v<Underlying>)
      {
        if (number < static_cast<long long>(std::numeric_limits<Underlying>::min()) ||
            number > static_cast<long long>(std::numeric_limits<Underlying>::max()))
          return false;
      }
      else
      {
        if (number < 0 || static_cast<unsigned long long>(number) > std::numeric_limits<Underlying>::max())
          return false;
      }
      out = static_cast<E>(static_cast<Underlying>(number));
      return true;
    }

    static QString toText(E value)
    {
      if constexpr (std::is_signed_v<Underlying>)
        return QString::number(static_cast<long long>(value));
      else
        return QString::number(static_cast<unsigned long long>(value));
    }

    /// A decimal number within the underlying type; anything else is refused.
    static bool fromText(const QString& text, E& out)
    {
      bool ok = false;
      const QString trimmed = text.trimmed();
      if constexpr (std::is_signed_v<Underlying>)
      {
        const long long number = trimmed.toLongLong(&ok);
        return ok && fromNumber(number, out);
      }
      else
      {
        const unsigned long long number = trimmed.toULongLong(&ok);
        if (!ok || number > std::numeric_limits<Underlying>::max())
          return false;
        out = static_cast<E>(static_cast<Underlying>(number));
        return true;
      }
    }

    static void write(Archive&, ArchiveElement& element, E value) { element.set(toText(value)); }
    static bool read(const ArchiveElement& element, E& out) { return fromText(element.get(), out); }
  };

  template <typename E>
    requires std::is_enum_v<E>
  class AttributeT<E> : public AttributeBaseT<E>, public AttributeEnum
  {
    static_assert(NamedEnum<E>, "register the enumeration's name with ATTRIX_ENUM_TYPE_NAME");

  public:
    using Layer = Attribute::Layer;
    using ValueUnit = Attribute::ValueUnit;
    using Traits = AttributeTraits<E>;

    /// Value E{}, no host, no name, no name table.
    AttributeT() : AttributeBaseT<E>(), AttributeEnum(nullptr) {}
    /// `names` must outlive the attribute; null for an enumeration without names.
    AttributeT(Node* host, const QByteArray& name, E defaultValue = E{}, const EnumNames* names = nullptr)
      : AttributeBaseT<E>(host, name, defaultValue), AttributeEnum(names)
    {
    }
    using AttributeBaseT<E>::operator=;

    /// The value's number (truncated to 32 bits for wider enumerations).
    int asInt(bool* ok = nullptr, Layer layer = Attribute::CURRENT_VALUE) const override
    {
      if (ok)
        *ok = true;
      return static_cast<int>(this->value(layer));
    }

    /// The table's name for the value, or its decimal number when the table
    /// has none (or there is no table).
    QString asString(bool* ok = nullptr, Layer layer = Attribute::CURRENT_VALUE) const override
    {
      if (ok)
        *ok = true;
      const E v = this->value(layer);
      if (const EnumNames* names = enumNames())
      {
        const QByteArray entry = names->name(static_cast<int>(v));
        if (!entry.isNull())
          return QString::fromLatin1(entry);
      }
      return Traits::toText(v);
    }

    /// Only without a unit: the text in Latin-1, lower-cased, must be a name
    /// of the table; anything else is refused.
    bool set(const QString& value, Layer layer = Attribute::USER, ValueUnit unit = Attribute::UNIT_NONE) override
    {
      if (unit != Attribute::UNIT_NONE)
        return false;
      E v{};
      if (!valueOfName(value.toLatin1().toLower(), v))
        return false;
      this->setValue(v, layer);
      return true;
    }

    /// The number as the enumerator; refused when it does not fit the
    /// underlying type.
    bool set(int value, Layer layer = Attribute::USER, ValueUnit = Attribute::UNIT_NONE) override
    {
      E v{};
      if (!Traits::fromNumber(value, v))
        return false;
      this->setValue(v, layer);
      return true;
    }

    /// Exactly one keyword or string component naming an entry of the table.
    bool set(const StyleValue& value, Layer layer = Attribute::USER) override
    {
      QString text;
      return styleValueAsText(value, text) && set(text, layer, Attribute::UNIT_NONE);
    }
    using Attribute::set;

    static E interpolate(E from, E to, float t) { return t >= 0.5f ? to : from; }

  private:
    bool valueOfName(const QByteArray& name, E& out) const
    {
      const EnumNames* names = enumNames();
      int number = 0;
      if (!names || !names->value(name, number))
        return false;
      return Traits::fromNumber(number, out);
    }
  };
}

/// Registers the fixed qualified name of an enumeration; use at global scope.
#define ATTRIX_ENUM_TYPE_NAME(ENUM, NAME)                                                                              \
  template <>                                                                                                          \
  struct Attrix::EnumTypeName<ENUM>                                                                                    \
  {                                                                                                                    \
    static const char* name() { return NAME; }                                                                         \
  };
