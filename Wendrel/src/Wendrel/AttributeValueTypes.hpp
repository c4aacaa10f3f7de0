// Wendrel/AttributeValueTypes.hpp - the typed attributes of the geometry,
// colour and time-stamp value types: Attrix::AttributeT of the int and float
// vectors, the int, float and double rectangles, the float matrices,
// Torvik::Color, Torvik::ColorPMA and Torvik::TimeStamp.
//
// The attribute library cannot know these value types' text forms (they are
// Wendrel/TextForms.hpp), so this library adds their attribute instances: the
// fixed type names and element tags that archives store, the element text,
// `asString` and interpolation. The instances are built once, in this library.
//
// The change test of the geometry values (vectors, rectangles, matrices) is
// their equality, which allows the fixed tolerance per float or double
// component: a write within it is no change and sends no update. Colours and
// time stamps compare their bytes.
#pragma once

#include <Wendrel/ValueTypeTable.hpp>

#include <Attrix/AttributeBaseT.hpp>
#include <Attrix/AttributeNumericT.hpp>
#include <Attrix/AttributeT.hpp>
#include <Attrix/ValueText.hpp>

#include <Geomi/Matrix2T.hpp>
#include <Geomi/Matrix3T.hpp>
#include <Geomi/Matrix4T.hpp>
#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstring>
#include <string_view>
#include <type_traits>

namespace Wendrel
{
  /// The fixed names of a value type: `type()` of its attribute and the tag of
  /// its archive element.
  template <typename T>
  struct ValueTypeNames;

#define WENDREL_VALUE_TYPE_NAMES(Type, TypeName, Tag, ...)                                                             \
  template <>                                                                                                          \
  struct ValueTypeNames<Type>                                                                                          \
  {                                                                                                                    \
    static constexpr const char* name = TypeName;                                                                      \
    static constexpr const char* tag = Tag;                                                                            \
  };
  WENDREL_VALUE_TYPES(WENDREL_VALUE_TYPE_NAMES)
#undef WENDREL_VALUE_TYPE_NAMES

  // Some of these types are also element types of the attribute library's
  // containers, which name them on their own: both must say the same.
  template <typename T>
  constexpr bool sameElementNames(std::string_view name, std::string_view tag)
  {
    if constexpr (requires { Attrix::ValueTextTraits<T>::name(); })
      return Attrix::ValueTextTraits<T>::name() == name && Attrix::ValueTextTraits<T>::tag() == tag;
    else
      return true;
  }
#define WENDREL_SAME_ELEMENT_NAMES(Type, TypeName, Tag, ...)                                                           \
  static_assert(sameElementNames<Type>(TypeName, Tag), "the value type table and Attrix::ValueTextTraits differ");
  WENDREL_VALUE_TYPES(WENDREL_SAME_ELEMENT_NAMES)
#undef WENDREL_SAME_ELEMENT_NAMES

  /// The value types whose attributes this library builds.
  template <typename T>
  concept AttributeValueType = requires { ValueTypeNames<T>::name; };

  /// The geometry values among them: those whose equality is the tolerance
  /// equality of their components.
  template <typename T>
  concept GeometryValueType = AttributeValueType<T> && !std::is_same_v<T, Torvik::Color> &&
                              !std::is_same_v<T, Torvik::ColorPMA> && !std::is_same_v<T, Torvik::TimeStamp>;

  // Per value type (overloads, defined in AttributeValueTypes.cpp):
  // - valueText: the element text (Wendrel/TextForms.hpp);
  // - valueFromText: the value of an element text; reading always gives a value;
  // - valueDisplayText: `asString`, which is the element text except for the
  //   colours ("rgba(r, g, b, a)" and "rgba_pma(r, g, b, a)", red, green and
  //   blue times 255) and the time stamp (its raw value in decimal);
  // - interpolateValue: linear per component for vectors and colours (integer
  //   vectors rounded half away from zero), linear in single precision for time
  //   stamps, a step at t = 0.5 for matrices and rectangles.
#define WENDREL_VALUE_FUNCTIONS(Type, ...)                                                                             \
  QString valueText(const Type& value);                                                                                \
  void valueFromText(const QString& text, Type& out);                                                                  \
  QString valueDisplayText(const Type& value);                                                                         \
  Type interpolateValue(const Type& from, const Type& to, float t);
  WENDREL_VALUE_TYPES(WENDREL_VALUE_FUNCTIONS)
#undef WENDREL_VALUE_FUNCTIONS

  /// What the attributes of these types share.
  template <AttributeValueType T>
  class ValueAttributeBaseT : public Attrix::AttributeBaseT<T>
  {
  public:
    using Layer = Attrix::Attribute::Layer;

    ValueAttributeBaseT() = default;
    ValueAttributeBaseT(Attrix::Node* host, const QByteArray& name, const T& defaultValue)
      : Attrix::AttributeBaseT<T>(host, name, defaultValue)
    {
    }
    using Attrix::AttributeBaseT<T>::operator=;

    QString asString(bool* ok = nullptr, Layer layer = Attrix::Attribute::CURRENT_VALUE) const override
    {
      if (ok)
        *ok = true;
      return valueDisplayText(this->value(layer));
    }

    static T interpolate(const T& from, const T& to, float t) { return interpolateValue(from, to, t); }
  };
}

namespace Attrix
{
  template <Wendrel::AttributeValueType T>
  struct AttributeTraits<T>
  {
    static const char* name() { return Wendrel::ValueTypeNames<T>::name; }
    static const char* tag() { return Wendrel::ValueTypeNames<T>::tag; }
    static bool differs(const T& a, const T& b)
    {
      if constexpr (Wendrel::GeometryValueType<T>)
        return !(a == b);
      else
        return std::memcmp(&a, &b, sizeof(T)) != 0;
    }
    static QString toText(const T& value) { return Wendrel::valueText(value); }
    static bool fromText(const QString& text, T& out)
    {
      Wendrel::valueFromText(text, out);
      return true;
    }
    static void write(Archive&, ArchiveElement& element, const T& value) { element.set(toText(value)); }
    static bool read(const ArchiveElement& element, T& out) { return fromText(element.get(), out); }
  };

  template <Wendrel::AttributeValueType T>
  class AttributeT<T> : public Wendrel::ValueAttributeBaseT<T>
  {
  public:
    AttributeT() = default;
    AttributeT(Node* host, const QByteArray& name, const T& defaultValue = T())
      : Wendrel::ValueAttributeBaseT<T>(host, name, defaultValue)
    {
    }
    using Wendrel::ValueAttributeBaseT<T>::operator=;
  };

  template <>
  class AttributeT<Torvik::Color> : public Wendrel::ValueAttributeBaseT<Torvik::Color>
  {
  public:
    AttributeT() = default;
    AttributeT(Node* host, const QByteArray& name, const Torvik::Color& defaultValue = Torvik::Color());
    using Wendrel::ValueAttributeBaseT<Torvik::Color>::operator=;

    /// Exactly one component: a colour (plain or with alpha applied) or a
    /// keyword parsed by `Torvik::Color::set`; anything else is refused.
    bool set(const StyleValue& value, Layer layer = USER) override;
    /// The UTF-8 text parsed by `Torvik::Color::set`; refused when that fails.
    bool set(const QString& value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    using Attribute::set;
  };

}

namespace Wendrel
{
#define WENDREL_EXTERN_BASE(Type, ...) extern template class ValueAttributeBaseT<Type>;
  WENDREL_VALUE_TYPES(WENDREL_EXTERN_BASE)
#undef WENDREL_EXTERN_BASE
}

namespace Attrix
{
  // (For Torvik::Color, whose attribute is a full specialization above, the
  // declaration has no effect: its members are defined once, in the library.)
#define WENDREL_EXTERN_ATTRIBUTE(Type, ...) extern template class AttributeT<Type>;
  WENDREL_VALUE_TYPES(WENDREL_EXTERN_ATTRIBUTE)
#undef WENDREL_EXTERN_ATTRIBUTE
}
