// Attrix/AttributeT.hpp - typed attributes: one value type each, with its
// conversions to and from text, numbers, style values and event payloads.
//
// The attribute library builds the instances for bool, int64_t, QString,
// QStringList, QMap<QString, QString> and float; other numeric types
// (int, unsigned int, uint64_t, double) are instantiated where they are used.
// Other libraries add value types by specialising AttributeTraits and
// AttributeT next to their types.
#pragma once

#include <Attrix/AttributeNumericT.hpp>

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace Attrix
{
  class SimpleExpression;

  template <typename T>
  class AttributeT;

  /// The number a style value gives a numeric attribute: exactly one
  /// component, either an expression (evaluated without parameters) or a
  /// number. False for anything else.
  bool styleValueAsNumber(const StyleValue& value, double& out);

  template <typename T>
  concept PlainNumber =
    std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, float> && !std::is_same_v<T, int64_t>;

  /// int, unsigned int, uint64_t, double and other plain numbers.
  template <PlainNumber T>
  class AttributeT<T> : public AttributeNumericT<T>
  {
  public:
    using Layer = Attribute::Layer;

    AttributeT() = default;
    AttributeT(Node* host, const QByteArray& name, const T& defaultValue = T())
      : AttributeNumericT<T>(host, name, defaultValue)
    {
    }
    using AttributeNumericT<T>::operator=;

    /// One number or expression component; integers are truncated towards zero.
    bool set(const StyleValue& value, Layer layer = Attribute::USER) override
    {
      double v = 0.0;
      if (!styleValueAsNumber(value, v))
        return false;
      if constexpr (std::is_integral_v<T>)
        this->setValue(clampToInteger<T>(v), layer);
      else
        this->setValue(static_cast<T>(v), layer);
      return true;
    }
    using Attribute::set;
  };

  template <>
  class AttributeT<bool> : public AttributeBaseT<bool>
  {
  public:
    AttributeT() = default;
    AttributeT(Node* host, const QByteArray& name, bool defaultValue = false);
    using AttributeBaseT<bool>::operator=;

    bool deserialize(const ArchiveElement& element) override;
    /// Payload: a 32-bit integer, nonzero is true.
    void eventProcess(const QByteArray& id, Torvik::BinaryData& data) override;
    float asFloat(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    int asInt(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    /// "1" or "0".
    QString asString(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    /// Exactly one keyword component, "true" or "false" in any case.
    bool set(const StyleValue& value, Layer layer = USER) override;
    /// "true", "1", "false", "0" in any case; anything else is refused.
    bool set(const QString& value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    bool set(int value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    /// Nonzero or NaN is true.
    bool set(float value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    using Attribute::set;

    static bool interpolate(bool from, bool to, float t) { return t >= 0.5f ? to : from; }
  };

  template <>
  class AttributeT<int64_t> : public AttributeNumericT<int64_t>
  {
  public:
    AttributeT() = default;
    AttributeT(Node* host, const QByteArray& name, int64_t defaultValue = 0);
    using AttributeNumericT<int64_t>::operator=;

    /// Payload: a 64-bit integer.
    void eventProcess(const QByteArray& id, Torvik::BinaryData& data) override;
    /// One expression (evaluated) or number component, truncated towards zero.
    bool set(const StyleValue& value, Layer layer = USER) override;
    bool set(int value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    /// Rounded half away from zero to a 32-bit integer, then widened.
    bool set(float value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    using Attribute::set;
  };

  template <>
  class AttributeT<QString> : public AttributeBaseT<QString>
  {
  public:
    AttributeT() = default;
    AttributeT(Node* host, const QByteArray& name, const QString& defaultValue = QString());
    using AttributeBaseT<QString>::operator=;

    /// Payload: a string.
    void eventProcess(const QByteArray& id, Torvik::BinaryData& data) override;
    /// The text as a float; ok false and 0 when it does not parse.
    float asFloat(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    /// The text as an integer: "0x" hexadecimal, a leading "0" octal, else
    /// decimal; ok false and 0 when it does not parse.
    int asInt(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    QString asString(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    /// No components: the empty text; one string or keyword component: its text.
    bool set(const StyleValue& value, Layer layer = USER) override;
    bool set(const QString& value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    using Attribute::set;

    bool operator==(const QString& other) const { return value() == other; }
    bool operator!=(const QString& other) const { return value() != other; }
    QString operator+(const AttributeT<QString>& other) const { return value() + other.value(); }
    QString operator+(const QString& other) const { return value() + other; }
    QString operator+(const char* other) const { return value() + QString::fromUtf8(other); }
    /// `setValue` of the empty text on the user layer.
    void clear() { setValue(QString(), USER); }
    /// Length in UTF-16 code units.
    int size() const { return static_cast<int>(value().size()); }

    static QString interpolate(const QString& from, const QString& to, float t) { return t >= 0.5f ? to : from; }
  };

  inline QString operator+(const QString& text, const AttributeT<QString>& attribute)
  {
    return text + attribute.value();
  }

  template <>
  class AttributeT<QStringList> : public AttributeBaseT<QStringList>
  {
  public:
    AttributeT() = default;
    AttributeT(Node* host, const QByteArray& name, const QStringList& defaultValue = QStringList());
    using AttributeBaseT<QStringList>::operator=;

    /// The elements joined by one space.
    QString asString(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    /// Uniform, at least one component, the first convertible to a string:
    /// each component's text becomes one element.
    bool set(const StyleValue& value, Layer layer = USER) override;
    /// Empty text: the empty list; any other: a list of exactly that text.
    bool set(const QString& value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    using Attribute::set;

    static QStringList interpolate(const QStringList& from, const QStringList& to, float t)
    {
      return t >= 0.5f ? to : from;
    }
  };

  template <>
  class AttributeT<QMap<QString, QString>> : public AttributeBaseT<QMap<QString, QString>>
  {
  public:
    using Map = QMap<QString, QString>;

    AttributeT() = default;
    AttributeT(Node* host, const QByteArray& name, const Map& defaultValue = Map());
    using AttributeBaseT<Map>::operator=;

    /// "\"key\" \"value\"" per entry in key order, joined by ",".
    QString asString(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    /// The style value's map form; always accepted.
    bool set(const StyleValue& value, Layer layer = USER) override;
    /// Parts split at ",": the key up to the first space, the value after the
    /// white space that follows it; a part without space is a key with an
    /// empty value.
    bool set(const QString& value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    using Attribute::set;

    static Map interpolate(const Map& from, const Map& to, float t) { return t >= 0.5f ? to : from; }
  };

  /// A float attribute whose layers may each hold an expression over the
  /// attribute's source values instead of a constant.
  template <>
  class AttributeT<float> : public AttributeNumericT<float>
  {
  public:
    AttributeT();
    AttributeT(Node* host, const QByteArray& name, float defaultValue = 0.0f);
    ~AttributeT() override;
    using AttributeNumericT<float>::operator=;

    /// Drops the layer's expression first: a plain write replaces it.
    void setValue(const float& value, Layer layer) override;
    /// Drops the layer's expression first.
    void clearValue(Layer layer) override;
    /// Moves the user layer's value and expression to layer 0.
    void setAsDefaults() override;

    /// Payload: a 32-bit float.
    void eventProcess(const QByteArray& id, Torvik::BinaryData& data) override;
    /// One expression, a percent number (as `setPercentage`) or a number.
    bool set(const StyleValue& value, Layer layer = USER) override;
    bool set(int value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    /// With UNIT_PERCENT as `setPercentage`, else a plain value.
    bool set(float value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    using Attribute::set;

    /// Stores "fraction * param0" on the layer and writes its value over the
    /// source values.
    void setPercentage(float fraction, Layer layer);
    /// The expression on a stored layer, or null.
    const SimpleExpression* expression(Layer layer) const;
    /// The parameter values of the expressions; every layer that holds an
    /// expression is re-evaluated now.
    void setSourceValues(const std::vector<float>& values);
    const std::vector<float>& sourceValues() const { return sources_; }

  private:
    void setExpression(const SimpleExpression& expression, Layer layer);
    void dropExpression(Layer layer);
    float evaluate(const SimpleExpression& expression) const;

    std::unique_ptr<SimpleExpression> expressions_[LAYER_COUNT];
    std::vector<float> sources_;
  };
}
