/*
 * Supplies the per-type functions behind the value attributes: element text, display text and
 * interpolation, followed by the explicit template instances that the header declares extern. The
 * WENDREL_VALUE_TYPES table drives the repeated parts, each time with a macro that is defined,
 * expanded once and undefined. Interpolation is written out per type, because vectors, colours and
 * time stamps blend while rectangles and matrices switch. The colour attribute is a full
 * specialization, so its constructor and its two parsing setters are defined here as ordinary
 * members.
 */
#include <Wendrel/AttributeValueTypes.hpp>

#include <Wendrel/TextForms.hpp>

#include <Attrix/StyleValue.hpp>

#include <charconv>

namespace Wendrel
{
  namespace
  {
    // For types that are not blended: t = 0.49 still gives from, and t = 0.5 already gives to.
    template <typename T>
    T step(const T& from, const T& to, float t)
    {
      return t >= 0.5f ? to : from;
    }

    // Weighting both ends gives exactly from at t = 0 and to at t = 1 for finite values. t is not
    // clamped, so a value outside 0 to 1 extrapolates.
    float lerp(float from, float to, float t) { return from * (1.0f - t) + to * t; }
    // Halves move away from zero: 0 to 5 at t = 0.5 is 2.5 and gives 3, while 0 to -5 gives -3.
    int lerpRounded(int from, int to, float t) { return Attrix::roundHalfAway<int>(lerp(float(from), float(to), t)); }

    // Blends the four components as the type C reports them, without converting between the two
    // colour types.
    template <typename C>
    C lerpColor(const C& from, const C& to, float t)
    {
      return C(lerp(from.red(), to.red(), t), lerp(from.green(), to.green(), t), lerp(from.blue(), to.blue(), t),
               lerp(from.alpha(), to.alpha(), t));
    }

    /// The float in the general notation with the shortest precision that
    /// reads back exactly (locale-independent).
    QString shortest(float value)
    {
      char buffer[64];
      // to_chars writes no terminating zero, so the length must be taken from result.ptr.
      const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general);
      return QString::fromLatin1(buffer, int(result.ptr - buffer));
    }

    // Scales only red, green and blue; alpha stays as it is. Components 1, 0.5, 0 and 1 with the
    // prefix "rgba" give "rgba(255, 127.5, 0, 1)".
    template <typename C>
    QString rgbaText(const char* prefix, const C& color)
    {
      return QString::fromLatin1(prefix) + QLatin1Char('(') + shortest(color.red() * 255.0f) + QLatin1String(", ") +
             shortest(color.green() * 255.0f) + QLatin1String(", ") + shortest(color.blue() * 255.0f) +
             QLatin1String(", ") + shortest(color.alpha()) + QLatin1Char(')');
    }
  }

// The variadic part takes up the table columns this macro does not use. valueFromText has no
// failure result: out is overwritten with whatever fromString returns.
#define WENDREL_TEXT_FUNCTIONS(Type, ...)                                                                              \
  QString valueText(const Type& value) { return TextForms::toString(value); }                                          \
  void valueFromText(const QString& text, Type& out) { out = TextForms::fromString<Type>(text.toUtf8()); }
  WENDREL_VALUE_TYPES(WENDREL_TEXT_FUNCTIONS)
#undef WENDREL_TEXT_FUNCTIONS

  namespace
  {
    // asString: the element text, except for the colours.
    template <typename T>
    QString displayText(const T& value)
    {
      return valueText(value);
    }
    // The colour specializations must stand before the WENDREL_DISPLAY_TEXT expansion below, which
    // would otherwise instantiate the general template for these types first, and that is
    // ill-formed.
    template <>
    QString displayText(const Torvik::Color& value)
    {
      return rgbaText("rgba", value);
    }
    template <>
    QString displayText(const Torvik::ColorPMA& value)
    {
      return rgbaText("rgba_pma", value);
    }
  }

// Plain overloads forward to the file-local template, so other files can call them without seeing
// the specializations.
#define WENDREL_DISPLAY_TEXT(Type, ...)                                                                                \
  QString valueDisplayText(const Type& value) { return displayText(value); }
  WENDREL_VALUE_TYPES(WENDREL_DISPLAY_TEXT)
#undef WENDREL_DISPLAY_TEXT

  Geomi::Vector2i interpolateValue(const Geomi::Vector2i& a, const Geomi::Vector2i& b, float t)
  {
    // Each component is rounded on its own: (0, 10) to (5, 20) at t = 0.25 is (1.25, 12.5) and
    // gives (1, 13).
    return Geomi::Vector2i(lerpRounded(a.x, b.x, t), lerpRounded(a.y, b.y, t));
  }
  Geomi::Vector3i interpolateValue(const Geomi::Vector3i& a, const Geomi::Vector3i& b, float t)
  {
    return Geomi::Vector3i(lerpRounded(a.x, b.x, t), lerpRounded(a.y, b.y, t), lerpRounded(a.z, b.z, t));
  }
  Geomi::Vector4i interpolateValue(const Geomi::Vector4i& a, const Geomi::Vector4i& b, float t)
  {
    return Geomi::Vector4i(lerpRounded(a.x, b.x, t), lerpRounded(a.y, b.y, t), lerpRounded(a.z, b.z, t),
                           lerpRounded(a.w, b.w, t));
  }
  Geomi::Vector2f interpolateValue(const Geomi::Vector2f& a, const Geomi::Vector2f& b, float t)
  {
    return Geomi::Vector2f(lerp(a.x, b.x, t), lerp(a.y, b.y, t));
  }
  Geomi::Vector3f interpolateValue(const Geomi::Vector3f& a, const Geomi::Vector3f& b, float t)
  {
    return Geomi::Vector3f(lerp(a.x, b.x, t), lerp(a.y, b.y, t), lerp(a.z, b.z, t));
  }
  Geomi::Vector4f interpolateValue(const Geomi::Vector4f& a, const Geomi::Vector4f& b, float t)
  {
    return Geomi::Vector4f(lerp(a.x, b.x, t), lerp(a.y, b.y, t), lerp(a.z, b.z, t), lerp(a.w, b.w, t));
  }
  // Rectangles and matrices are taken whole from one end, so no result mixes components of both.
  Geomi::Recti interpolateValue(const Geomi::Recti& a, const Geomi::Recti& b, float t) { return step(a, b, t); }
  Geomi::Rectf interpolateValue(const Geomi::Rectf& a, const Geomi::Rectf& b, float t) { return step(a, b, t); }
  Geomi::Rectd interpolateValue(const Geomi::Rectd& a, const Geomi::Rectd& b, float t) { return step(a, b, t); }
  Geomi::Matrix2f interpolateValue(const Geomi::Matrix2f& a, const Geomi::Matrix2f& b, float t)
  {
    return step(a, b, t);
  }
  Geomi::Matrix3f interpolateValue(const Geomi::Matrix3f& a, const Geomi::Matrix3f& b, float t)
  {
    return step(a, b, t);
  }
  Geomi::Matrix4f interpolateValue(const Geomi::Matrix4f& a, const Geomi::Matrix4f& b, float t)
  {
    return step(a, b, t);
  }
  Torvik::Color interpolateValue(const Torvik::Color& a, const Torvik::Color& b, float t) { return lerpColor(a, b, t); }
  Torvik::ColorPMA interpolateValue(const Torvik::ColorPMA& a, const Torvik::ColorPMA& b, float t)
  {
    return lerpColor(a, b, t);
  }
  Torvik::TimeStamp interpolateValue(const Torvik::TimeStamp& a, const Torvik::TimeStamp& b, float t)
  {
    // The raw values are blended as floats and rounded back to 64 bits: 10 to 13 at t = 0.5 is
    // 11.5 and gives 12.
    return Torvik::TimeStamp(Attrix::roundHalfAway<int64_t>(lerp(float(a.value()), float(b.value()), t)));
  }

// The header's extern declarations stop other files from instantiating these classes, so a type
// without its instance here would leave them with unresolved symbols.
#define WENDREL_BASE_INSTANCE(Type, ...) template class ValueAttributeBaseT<Type>;
  WENDREL_VALUE_TYPES(WENDREL_BASE_INSTANCE)
#undef WENDREL_BASE_INSTANCE
}

namespace Attrix
{
  AttributeT<Torvik::Color>::AttributeT(Node* host, const QByteArray& name, const Torvik::Color& defaultValue)
    : Wendrel::ValueAttributeBaseT<Torvik::Color>(host, name, defaultValue)
  {
  }

  // A false return leaves the attribute untouched, since setValue is reached only after the
  // component has been accepted.
  bool AttributeT<Torvik::Color>::set(const StyleValue& value, Layer layer)
  {
    if (value.size() != 1)
      return false;
    switch (value.type(0))
    {
    case StyleValue::TYPE_COLOR:
    case StyleValue::TYPE_COLOR_PMA:
      setValue(value.asColor(0), layer);
      return true;
    case StyleValue::TYPE_KEYWORD:
    {
      // Parsed into a temporary first, so a keyword that fails to parse never reaches the
      // attribute.
      Torvik::Color color;
      if (!color.set(value.asKeyword(0)))
        return false;
      setValue(color, layer);
      return true;
    }
    default:
      return false;
    }
  }

  // The unit is ignored. As with keywords, the attribute changes only after the whole text has
  // parsed.
  bool AttributeT<Torvik::Color>::set(const QString& value, Layer layer, ValueUnit)
  {
    Torvik::Color color;
    if (!color.set(value.toUtf8()))
      return false;
    setValue(color, layer);
    return true;
  }

// For Torvik::Color this line has no effect, because the type is already fully specialized; the
// members above are its definitions.
#define WENDREL_ATTRIBUTE_INSTANCE(Type, ...) template class AttributeT<Type>;
  WENDREL_VALUE_TYPES(WENDREL_ATTRIBUTE_INSTANCE)
#undef WENDREL_ATTRIBUTE_INSTANCE
}
