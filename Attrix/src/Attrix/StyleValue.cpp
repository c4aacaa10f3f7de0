/*
 * Stores a value as a list of typed components, converts them on request and turns the list into
 * text. Each component carries the separator that joins it to its predecessor, and splitting,
 * printing and the uniformity check all work from that field. Indexed reads pass through one
 * bounds check, which hands out a shared none component for a bad index, and the component then
 * does the conversion. Appending goes through a single tracking step that keeps the uniformity
 * flag in line with the list, except that an empty value adopts the list and flag of the value
 * appended to it. Failed conversions are logged and give a fallback instead of throwing.
 */
#include <Attrix/StyleValue.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/NumberText.hpp>

#include <QtCore/QList>
#include <QtCore/QMap>

#include <cmath>
#include <limits>
#include <ostream>

namespace Attrix
{
  namespace
  {
    // Below this alpha a premultiplied colour is not divided back.
    constexpr float kAlphaEpsilon = 1.1920929e-7f;

    // Has static storage, so at() can return a reference to it that outlives the call.
    const StyleValue::Component kNoneComponent;

    QString formatNumber(double value) { return QString::fromStdString(Torvik::NumberText::general(value)); }

    const char* separatorText(StyleValue::Separator separator)
    {
      switch (separator)
      {
      case StyleValue::SEPARATOR_COMMA:
        return ", ";
      case StyleValue::SEPARATOR_SLASH:
        return " / ";
      case StyleValue::SEPARATOR_SPACE:
        break;
      }
      return " ";
    }

    // Unit 2 also ends in the empty default: stringify() handles it before coming here, because
    // there the number has to be scaled as well as given a suffix.
    const char* unitSuffix(Attribute::ValueUnit unit)
    {
      switch (int(unit))
      {
      case 1:
        return "px";
      case 3:
        return "em";
      case 4:
        return "ex";
      default:
        return "";
      }
    }

    // Kinds that may share a uniform value.
    bool sameClass(StyleValue::ValueType a, StyleValue::ValueType b)
    {
      if (a == b)
      {
        return true;
      }
      // Tests both orders, so sameClass() gives the same answer whichever component was appended
      // first.
      const auto pair = [a, b](StyleValue::ValueType x, StyleValue::ValueType y) {
        return (a == x && b == y) || (a == y && b == x);
      };
      return pair(StyleValue::TYPE_FLOAT, StyleValue::TYPE_INT) ||
             pair(StyleValue::TYPE_STRING, StyleValue::TYPE_KEYWORD);
    }

    // Divides the colour channels by alpha: premultiplied red 0.25 with alpha 0.5 becomes red 0.5
    // with alpha 0.5. Near zero alpha the division would blow up or give NaN, so the channels are
    // passed on as they are.
    Torvik::Color unpremultiply(const Torvik::ColorPMA& pma)
    {
      const float alpha = pma.alpha();
      if (std::fabs(alpha) > kAlphaEpsilon)
      {
        return Torvik::Color(pma.red() / alpha, pma.green() / alpha, pma.blue() / alpha, alpha);
      }
      return Torvik::Color(pma.red(), pma.green(), pma.blue(), alpha);
    }

    // Drops the fraction, so 2.9 gives 2 and -2.9 gives -2; NaN gives 0 and values outside the
    // range give the nearest int limit.
    int truncateToInt(float value)
    {
      // A float outside the int range (or NaN) has no defined conversion.
      if (std::isnan(value))
      {
        return 0;
      }
      // The bound is 2^31, which a float holds exactly. The largest int, 2^31 - 1, has no exact
      // float form, so the test is >= against the next power of two.
      if (value >= 2147483648.0f)
      {
        return std::numeric_limits<int>::max();
      }
      // Here the bound is itself a valid int, and returning the minimum for it is also the exact
      // result.
      if (value <= -2147483648.0f)
      {
        return std::numeric_limits<int>::min();
      }
      return int(value);
    }
  }

  // ---- Component -------------------------------------------------------------

  StyleValue::Component::Component() = default;

  StyleValue::Component::Component(float value, Attribute::ValueUnit unit) : payload_(value), unit_(unit) {}

  StyleValue::Component::Component(int value) : payload_(value) {}

  StyleValue::Component::Component(const QString& string) : payload_(string) {}

  StyleValue::Component::Component(const QByteArray& keyword) : payload_(keyword) {}

  StyleValue::Component::Component(const Torvik::Color& color) : payload_(color) {}

  StyleValue::Component::Component(const Torvik::ColorPMA& color) : payload_(color) {}

  // Selects the alternative by index instead of leaving the choice to the variant's converting
  // constructor, so the kind is TYPE_EXPR whatever else an expression might convert to.
  StyleValue::Component::Component(const SimpleExpression& expression)
    : payload_(std::in_place_index<TYPE_EXPR>, expression)
  {
  }

  StyleValue::Component::Component(const Component& other) = default;

  StyleValue::Component::Component(Component&& other) noexcept = default;

  StyleValue::Component& StyleValue::Component::operator=(const Component& other) = default;

  StyleValue::Component& StyleValue::Component::operator=(Component&& other) noexcept = default;

  StyleValue::Component::~Component() = default;

  const char* StyleValue::Component::typeName() const
  {
    switch (type())
    {
    case TYPE_FLOAT:
      return "float";
    case TYPE_INT:
      return "int";
    case TYPE_COLOR:
      return "color";
    case TYPE_COLOR_PMA:
      return "color-pma";
    case TYPE_STRING:
      return "string";
    case TYPE_KEYWORD:
      return "keyword";
    case TYPE_EXPR:
      return "expr";
    case TYPE_NONE:
      break;
    }
    return "none";
  }

  // Looks at kinds alone, never at the payload, and logs nothing. The colour conversions that
  // asColor() and asColorPMA() accept are not covered: a keyword or the other colour kind yields
  // false here.
  bool StyleValue::Component::canConvert(ValueType type) const
  {
    const ValueType own = this->type();
    if (type == own)
    {
      return true;
    }
    return (own == TYPE_FLOAT && type == TYPE_INT) || (own == TYPE_INT && type == TYPE_FLOAT) ||
           (own == TYPE_STRING && type == TYPE_KEYWORD) || (own == TYPE_KEYWORD && type == TYPE_STRING);
  }

  // An int is converted to the nearest float, so magnitudes above 2^24 can lose their last digits:
  // 16777217 becomes 16777216.
  float StyleValue::Component::asFloat() const
  {
    if (const float* value = std::get_if<float>(&payload_))
    {
      return *value;
    }
    if (const int* value = std::get_if<int>(&payload_))
    {
      return float(*value);
    }
    Torvik::Trace::error("StyleValue::Component::asFloat # cannot convert %s to float", typeName());
    return 0.0f;
  }

  // An int payload is returned directly, without a detour through float that could round it; only
  // a float goes through truncateToInt().
  int StyleValue::Component::asInt() const
  {
    if (const int* value = std::get_if<int>(&payload_))
    {
      return *value;
    }
    if (const float* value = std::get_if<float>(&payload_))
    {
      return truncateToInt(*value);
    }
    Torvik::Trace::error("StyleValue::Component::asInt # cannot convert %s to int", typeName());
    return 0;
  }

  // Keywords are held as UTF-8 bytes and decoded here; asKeyword() does the reverse for strings.
  // Numbers are not formatted as text: they log an error and give an empty string.
  QString StyleValue::Component::asString() const
  {
    if (const QString* value = std::get_if<QString>(&payload_))
    {
      return *value;
    }
    if (const QByteArray* value = std::get_if<QByteArray>(&payload_))
    {
      return QString::fromUtf8(*value);
    }
    Torvik::Trace::error("StyleValue::Component::asString # cannot convert %s to string", typeName());
    return QString();
  }

  QByteArray StyleValue::Component::asKeyword() const
  {
    if (const QByteArray* value = std::get_if<QByteArray>(&payload_))
    {
      return *value;
    }
    if (const QString* value = std::get_if<QString>(&payload_))
    {
      return value->toUtf8();
    }
    Torvik::Trace::error("StyleValue::Component::asKeyword # cannot convert %s to keyword", typeName());
    return QByteArray();
  }

  Torvik::Color StyleValue::Component::asColor() const
  {
    if (const Torvik::Color* value = std::get_if<Torvik::Color>(&payload_))
    {
      return *value;
    }
    if (const Torvik::ColorPMA* value = std::get_if<Torvik::ColorPMA>(&payload_))
    {
      return unpremultiply(*value);
    }
    // Only a keyword is parsed as a colour; a string with the same text goes to the error below. A
    // keyword that set() rejects ends there too, so the log names the kind and not the text.
    if (const QByteArray* value = std::get_if<QByteArray>(&payload_))
    {
      Torvik::Color color;
      if (color.set(*value))
      {
        return color;
      }
    }
    Torvik::Trace::error("StyleValue::Component::asColor # cannot convert %s to color", typeName());
    return Torvik::Color();
  }

  Torvik::ColorPMA StyleValue::Component::asColorPMA() const
  {
    if (const Torvik::ColorPMA* value = std::get_if<Torvik::ColorPMA>(&payload_))
    {
      return *value;
    }
    if (const Torvik::Color* value = std::get_if<Torvik::Color>(&payload_))
    {
      return Torvik::ColorPMA(*value);
    }
    // Parsed as a plain colour first and then converted, so a keyword gives the same colour here
    // as in asColor(), only in premultiplied form.
    if (const QByteArray* value = std::get_if<QByteArray>(&payload_))
    {
      Torvik::Color color;
      if (color.set(*value))
      {
        return Torvik::ColorPMA(color);
      }
    }
    Torvik::Trace::error("StyleValue::Component::asColorPMA # cannot convert %s to color", typeName());
    return Torvik::ColorPMA();
  }

  SimpleExpression StyleValue::Component::asExpr() const
  {
    if (const SimpleExpression* value = std::get_if<SimpleExpression>(&payload_))
    {
      return *value;
    }
    Torvik::Trace::error("StyleValue::Component::asExpr # cannot convert %s to expr", typeName());
    return SimpleExpression(0.0f);
  }

  // Strict comparison with no conversion between kinds: int 1 and float 1 differ, and so do a
  // string and a keyword with the same text. Floats and colour channels are compared exactly, so a
  // NaN payload is not equal even to itself.
  bool StyleValue::Component::operator==(const Component& other) const
  {
    // Must come before the switch: with equal indices, each std::get on the other payload finds
    // the expected alternative and cannot throw.
    if (payload_.index() != other.payload_.index())
    {
      return false;
    }
    bool equal = false;
    switch (type())
    {
    case TYPE_NONE:
      equal = true;
      break;
    case TYPE_FLOAT:
      equal = std::get<float>(payload_) == std::get<float>(other.payload_);
      break;
    case TYPE_INT:
      equal = std::get<int>(payload_) == std::get<int>(other.payload_);
      break;
    case TYPE_COLOR:
    {
      const Torvik::Color& a = std::get<Torvik::Color>(payload_);
      const Torvik::Color& b = std::get<Torvik::Color>(other.payload_);
      equal = a.red() == b.red() && a.green() == b.green() && a.blue() == b.blue() && a.alpha() == b.alpha();
      break;
    }
    case TYPE_COLOR_PMA:
    {
      const Torvik::ColorPMA& a = std::get<Torvik::ColorPMA>(payload_);
      const Torvik::ColorPMA& b = std::get<Torvik::ColorPMA>(other.payload_);
      equal = a.red() == b.red() && a.green() == b.green() && a.blue() == b.blue() && a.alpha() == b.alpha();
      break;
    }
    case TYPE_STRING:
      equal = std::get<QString>(payload_) == std::get<QString>(other.payload_);
      break;
    case TYPE_KEYWORD:
      equal = std::get<QByteArray>(payload_) == std::get<QByteArray>(other.payload_);
      break;
    case TYPE_EXPR:
      equal = std::get<SimpleExpression>(payload_) == std::get<SimpleExpression>(other.payload_);
      break;
    }
    // The separator counts even for the first component of a list, where stringify() does not
    // print it, so two values with the same text can still compare unequal.
    return equal && unit_ == other.unit_ && separator_ == other.separator_;
  }

  // Unlike the comparison of two components, this ignores unit and separator and treats strings
  // and keywords alike. Other kinds give false without logging, so it can be used to probe a
  // component of unknown kind.
  bool StyleValue::Component::operator==(const QByteArray& text) const
  {
    if (const QByteArray* value = std::get_if<QByteArray>(&payload_))
    {
      return *value == text;
    }
    if (const QString* value = std::get_if<QString>(&payload_))
    {
      return value->toUtf8() == text;
    }
    return false;
  }

  // ---- StyleValue ------------------------------------------------------------

  StyleValue::StyleValue() = default;

  StyleValue::StyleValue(float value, Attribute::ValueUnit unit) { components_.append(Component(value, unit)); }

  StyleValue::StyleValue(int value) { components_.append(Component(value)); }

  StyleValue::StyleValue(const QString& string) { components_.append(Component(string)); }

  StyleValue::StyleValue(const QByteArray& keyword) { components_.append(Component(keyword)); }

  StyleValue::StyleValue(const Torvik::Color& color) { components_.append(Component(color)); }

  StyleValue::StyleValue(const Torvik::ColorPMA& color) { components_.append(Component(color)); }

  StyleValue::StyleValue(const SimpleExpression& expression) { components_.append(Component(expression)); }

  StyleValue::StyleValue(const Component& component) { components_.append(component); }

  // Builds the layout that asMap() reads back: a comma before each key but the first and a space
  // before each value. For a=1, b=2 the text is a "1", b "2". The comma of the second key differs
  // from the space before it, which is what ends uniformity.
  StyleValue::StyleValue(const QMap<QString, QString>& map)
  {
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
    {
      Component key(it.key().toUtf8());
      key.setSeparator(components_.isEmpty() ? SEPARATOR_SPACE : SEPARATOR_COMMA);
      appendTracked(key);
      appendTracked(Component(it.value()));
    }
  }

  StyleValue::StyleValue(const StyleValue& other) = default;

  StyleValue::StyleValue(StyleValue&& other) noexcept = default;

  StyleValue& StyleValue::operator=(const StyleValue& other) = default;

  StyleValue& StyleValue::operator=(StyleValue&& other) noexcept = default;

  StyleValue::~StyleValue() = default;

  // The caller's name only serves the log. The reference points into this value's storage, so it
  // must not be kept across a change to the value. For a bad index the conversion methods log
  // twice, once here and once when the none component refuses to convert, and then return the
  // fallback.
  const StyleValue::Component& StyleValue::at(int i, const char* caller) const
  {
    if (i < 0 || i >= components_.size())
    {
      Torvik::Trace::error("StyleValue::%s # index %d out of range (size %d)", caller, i, int(components_.size()));
      return kNoneComponent;
    }
    return components_[i];
  }

  const StyleValue::Component& StyleValue::operator[](int i) const { return at(i, "operator[]"); }

  StyleValue::ValueType StyleValue::type(int i) const { return at(i, "type").type(); }

  Attribute::ValueUnit StyleValue::unit(int i) const { return at(i, "unit").unit(); }

  bool StyleValue::isNumber(int i) const { return at(i, "isNumber").isNumber(); }

  QList<Attribute::ValueUnit> StyleValue::units() const
  {
    QList<Attribute::ValueUnit> result;
    result.reserve(components_.size());
    for (const Component& component : components_)
    {
      result.append(component.unit());
    }
    return result;
  }

  float StyleValue::asFloat(int i) const { return at(i, "asFloat").asFloat(); }

  int StyleValue::asInt(int i) const { return at(i, "asInt").asInt(); }

  QString StyleValue::asString(int i) const { return at(i, "asString").asString(); }

  QByteArray StyleValue::asKeyword(int i) const { return at(i, "asKeyword").asKeyword(); }

  Torvik::Color StyleValue::asColor(int i) const { return at(i, "asColor").asColor(); }

  Torvik::ColorPMA StyleValue::asColorPMA(int i) const { return at(i, "asColorPMA").asColorPMA(); }

  SimpleExpression StyleValue::asExpr(int i) const { return at(i, "asExpr").asExpr(); }

  // Keyword a, string 1, string 2, then keyword b after a comma gives a -> "1 2" and b -> empty
  // text. Parts come from split(), which puts at least one component in each, so index 0 exists
  // below. Components that are neither string nor keyword log an error and contribute empty text.
  QMap<QString, QString> StyleValue::asMap() const
  {
    QMap<QString, QString> map;
    for (const StyleValue& part : split(SEPARATOR_COMMA))
    {
      QString text;
      // Starts at 1 because component 0 is the key.
      for (int i = 1; i < part.size(); ++i)
      {
        if (i > 1)
        {
          text += QLatin1Char(' ');
        }
        text += part.components_[i].asString();
      }
      map.insert(part.components_[0].asString(), text);
    }
    return map;
  }

  // Splitting 1 2, 3 4 at commas gives 1 2 and 3 4; an empty value gives an empty list. Each part
  // is built by appending, so its uniformity is worked out afresh and can hold even where the
  // whole value has lost it.
  QList<StyleValue> StyleValue::split(Separator separator) const
  {
    QList<StyleValue> parts;
    for (int i = 0; i < components_.size(); ++i)
    {
      const Component& component = components_[i];
      // The first component opens a part whatever its separator, which guarantees that
      // parts.last() exists in the other branch. The opening component keeps its separator.
      if (i == 0 || component.separator() == separator)
      {
        parts.append(StyleValue(component));
      }
      else
      {
        parts.last().append(component);
      }
    }
    return parts;
  }

  QString StyleValue::stringify() const
  {
    QString text;
    for (int i = 0; i < components_.size(); ++i)
    {
      const Component& component = components_[i];
      // The first component's separator joins it to nothing and is left out.
      if (i > 0)
      {
        text += QLatin1String(separatorText(component.separator()));
      }
      switch (component.type())
      {
      case TYPE_FLOAT:
      case TYPE_INT:
      {
        const double number = double(component.asFloat());
        // The number is held as a fraction, so 0.5 is written as 50%.
        if (int(component.unit()) == 2)
        {
          text += formatNumber(number * 100.0) + QLatin1Char('%');
        }
        else
        {
          text += formatNumber(number) + QLatin1String(unitSuffix(component.unit()));
        }
        break;
      }
      case TYPE_KEYWORD:
        text += component.asString();
        break;
      case TYPE_STRING:
        text += QLatin1Char('"') + component.asString() + QLatin1Char('"');
        break;
      case TYPE_COLOR:
        text += component.asColor().toHex();
        break;
      case TYPE_COLOR_PMA:
      {
        // Written as four plain numbers, red, green, blue and alpha, still premultiplied; only the
        // other colour kind has the hex form.
        const Torvik::ColorPMA color = component.asColorPMA();
        text += formatNumber(color.red()) + QLatin1Char(' ') + formatNumber(color.green()) + QLatin1Char(' ') +
                formatNumber(color.blue()) + QLatin1Char(' ') + formatNumber(color.alpha());
        break;
      }
      case TYPE_EXPR:
        text += QLatin1String("calc(") + QString::fromUtf8(component.asExpr().toString()) + QLatin1Char(')');
        break;
      case TYPE_NONE:
        // Adds no text of its own, but a separator written above stays in the result.
        Torvik::Trace::error("StyleValue::stringify # Unknown component type %d (%s)", int(component.type()),
                             component.typeName());
        break;
      }
    }
    return text;
  }

  bool StyleValue::operator==(const StyleValue& other) const
  {
    return uniform_ == other.uniform_ && components_ == other.components_;
  }

  // Comparing with the last component alone is enough: while the flag is set, the earlier ones
  // already share its kind class and separator. Once the flag is false the whole check is skipped,
  // so it stays false.
  void StyleValue::appendTracked(const Component& component)
  {
    if (uniform_ && !components_.isEmpty())
    {
      const Component& last = components_.last();
      // With one component present, its separator joins nothing and is not compared; the second
      // component sets the separator for the list. For 1, 2, 3 the separators are space, comma,
      // comma: the 2 is accepted unchecked and the 3 is compared with the 2.
      if (components_.size() >= 2 && component.separator() != last.separator())
      {
        uniform_ = false;
      }
      else
      {
        uniform_ = sameClass(component.type(), last.type());
      }
    }
    components_.append(component);
  }

  void StyleValue::append(const Component& component) { appendTracked(component); }

  void StyleValue::append(const Component& component, Separator separator)
  {
    Component copy(component);
    copy.setSeparator(separator);
    appendTracked(copy);
  }

  // Takes its argument by value, so a temporary can hand over its storage and a value appended to
  // itself is read from a separate copy while this list grows.
  void StyleValue::append(StyleValue value)
  {
    if (components_.isEmpty())
    {
      uniform_ = value.uniform_;
      components_ = std::move(value.components_);
      return;
    }
    // Iterating as const keeps Qt from detaching, which would copy the component storage when it
    // is shared with the caller's value.
    for (const Component& component : std::as_const(value.components_))
    {
      appendTracked(component);
    }
  }

  void StyleValue::append(StyleValue value, Separator separator)
  {
    // Checked first because component 0 is written below; on an empty argument this value stays
    // unchanged.
    if (value.isEmpty())
    {
      Torvik::Trace::error("StyleValue::append # cannot append an empty value with a separator");
      return;
    }
    // Changes only the joint between the two lists; later components keep their own separators.
    // The write detaches shared storage, so the caller's value is not affected. If this value is
    // empty, the separator is still stored and takes part in comparisons.
    value.components_[0].setSeparator(separator);
    append(std::move(value));
  }

  std::ostream& operator<<(std::ostream& stream, const StyleValue& value)
  {
    const QByteArray bytes = value.stringify().toUtf8();
    // An unformatted write of the exact byte count, so a field width set on the stream has no
    // effect and embedded zero bytes do not cut the text short.
    return stream.write(bytes.constData(), bytes.size());
  }
}
