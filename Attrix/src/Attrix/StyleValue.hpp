// Attrix/StyleValue.hpp - a style-sheet-like value: a short list of numbers with
// units, strings, keywords, colours and expressions, joined by separators.
#pragma once

#include <Attrix/Attribute.hpp>
#include <Attrix/SimpleExpression.hpp>

#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVector>
#include <QtCore/qcontainerfwd.h>

#include <cstdint>
#include <iosfwd>
#include <variant>

namespace Attrix
{
  /// The style-like input that every attribute accepts (`Attribute::set`).
  ///
  /// A value is *uniform* while all its components belong to one kind class
  /// ({float, int}, {string, keyword}, or one other kind alone) and all are
  /// joined by one separator; once lost, uniformity does not come back.
  /// Copies share the component storage until one side changes.
  ///
  /// Operations that take an index expect 0 <= i < size(); an index outside
  /// that range logs an error and reads a component of kind none.
  class StyleValue
  {
  public:
    enum ValueType : uint8_t
    {
      TYPE_NONE = 0,
      TYPE_FLOAT = 1,
      TYPE_INT = 2,
      TYPE_COLOR = 3,
      TYPE_COLOR_PMA = 4,
      TYPE_STRING = 5,
      TYPE_KEYWORD = 6,
      TYPE_EXPR = 7,
    };

    /// What joins a component to the one before it.
    enum Separator : uint32_t
    {
      SEPARATOR_SPACE = 0,
      SEPARATOR_COMMA = 1,
      SEPARATOR_SLASH = 2,
    };

    class Component;

    /// Empty and uniform.
    StyleValue();
    StyleValue(float value, Attribute::ValueUnit unit);
    explicit StyleValue(int value);
    explicit StyleValue(const QString& string);
    /// One keyword (UTF-8 bytes).
    explicit StyleValue(const QByteArray& keyword);
    explicit StyleValue(const Torvik::Color& color);
    explicit StyleValue(const Torvik::ColorPMA& color);
    explicit StyleValue(const SimpleExpression& expression);
    /// A copy of the component, its unit and separator included.
    explicit StyleValue(const Component& component);
    /// Per entry in ascending key order: the key as a keyword and the value as a
    /// string. Two or more entries give a non-uniform value.
    explicit StyleValue(const QMap<QString, QString>& map);
    StyleValue(const StyleValue& other);
    /// Leaves `other` without components.
    StyleValue(StyleValue&& other) noexcept;
    StyleValue& operator=(const StyleValue& other);
    StyleValue& operator=(StyleValue&& other) noexcept;
    ~StyleValue();

    int size() const { return components_.size(); }
    bool isEmpty() const { return components_.isEmpty(); }
    bool isUniform() const { return uniform_; }
    const QVector<Component>& components() const { return components_; }
    const Component& operator[](int i) const;

    ValueType type(int i) const;
    Attribute::ValueUnit unit(int i) const;
    bool isNumber(int i) const;
    QList<Attribute::ValueUnit> units() const;

    float asFloat(int i) const;
    int asInt(int i) const;
    QString asString(int i) const;
    QByteArray asKeyword(int i) const;
    Torvik::Color asColor(int i) const;
    Torvik::ColorPMA asColorPMA(int i) const;
    SimpleExpression asExpr(int i) const;

    /// Parts split at commas: the first component of each part is the key, the
    /// others joined by single spaces the text; a later key replaces an earlier.
    QMap<QString, QString> asMap() const;
    /// One uniform value per part; a part starts at the first component and at
    /// each component whose separator is `separator`.
    QList<StyleValue> split(Separator separator) const;
    /// The text form: "10px solid #ff0000ff", "1, 2, 3", "50%", "calc((param0 * 2))".
    QString stringify() const;

    /// Uniformity, size and all components equal.
    bool operator==(const StyleValue& other) const;
    bool operator!=(const StyleValue& other) const { return !(*this == other); }

    /// Appends a copy of `component`, keeping its separator.
    void append(const Component& component);
    /// Appends a copy of `component` joined by `separator`.
    void append(const Component& component, Separator separator);
    /// An empty value takes over `value`'s components and uniformity; otherwise
    /// each component is appended in order, keeping its separator.
    void append(StyleValue value);
    /// Appends `value` (which must not be empty) joined by `separator`.
    void append(StyleValue value, Separator separator);

  private:
    // Appends one component and keeps `uniform_` up to date.
    void appendTracked(const Component& component);
    // The component at `i`, or a none component (with an error) outside the range.
    const Component& at(int i, const char* caller) const;

    bool uniform_ = true;
    QVector<Component> components_;
  };

  /// One component of a style value: a payload of one kind, a unit and the
  /// separator that joins it to the component before it.
  class StyleValue::Component
  {
  public:
    /// Kind none.
    Component();
    Component(float value, Attribute::ValueUnit unit);
    explicit Component(int value);
    explicit Component(const QString& string);
    explicit Component(const QByteArray& keyword);
    explicit Component(const Torvik::Color& color);
    explicit Component(const Torvik::ColorPMA& color);
    explicit Component(const SimpleExpression& expression);
    Component(const Component& other);
    Component(Component&& other) noexcept;
    Component& operator=(const Component& other);
    Component& operator=(Component&& other) noexcept;
    ~Component();

    ValueType type() const { return ValueType(payload_.index()); }
    Attribute::ValueUnit unit() const { return unit_; }
    Separator separator() const { return separator_; }
    void setSeparator(Separator separator) { separator_ = separator; }
    /// "none", "float", "int", "color", "color-pma", "string", "keyword", "expr".
    const char* typeName() const;
    bool isNumber() const { return type() == TYPE_FLOAT || type() == TYPE_INT; }
    /// True for the own kind and within {float, int} and {string, keyword}.
    bool canConvert(ValueType type) const;

    // Each conversion logs an error and returns its fallback (0, empty, opaque
    // black, the constant 0) for a kind it does not accept.
    float asFloat() const;
    /// Floats are truncated toward zero (and clamped to the int range).
    int asInt() const;
    QString asString() const;
    QByteArray asKeyword() const;
    Torvik::Color asColor() const;
    Torvik::ColorPMA asColorPMA() const;
    SimpleExpression asExpr() const;

    /// Kind and payload equal, then unit and separator equal.
    bool operator==(const Component& other) const;
    bool operator!=(const Component& other) const { return !(*this == other); }
    /// A keyword whose bytes, or a string whose UTF-8 encoding, equals `text`.
    bool operator==(const QByteArray& text) const;

  private:
    // The alternatives are in the order of ValueType, so the index is the kind.
    using Payload =
      std::variant<std::monostate, float, int, Torvik::Color, Torvik::ColorPMA, QString, QByteArray, SimpleExpression>;

    Payload payload_;
    Attribute::ValueUnit unit_ = Attribute::ValueUnit(0);
    Separator separator_ = SEPARATOR_SPACE;
  };

  /// Writes the UTF-8 bytes of `value.stringify()`.
  std::ostream& operator<<(std::ostream& stream, const StyleValue& value);
}
