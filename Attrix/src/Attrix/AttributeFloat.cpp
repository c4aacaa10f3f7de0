// The float attribute, whose layers may hold expressions over source values.

#include <Attrix/AttributeT.hpp>

#include <Attrix/SimpleExpression.hpp>
#include <Attrix/StyleValue.hpp>

#include <Torvik/formats/BinaryData.hpp>

namespace Attrix
{
  AttributeT<float>::AttributeT() = default;

  AttributeT<float>::AttributeT(Node* host, const QByteArray& name, float defaultValue)
    : AttributeNumericT<float>(host, name, defaultValue)
  {
  }

  AttributeT<float>::~AttributeT() = default;

  void AttributeT<float>::dropExpression(Layer layer)
  {
    if (isStoredLayer(layer))
      expressions_[layer].reset();
  }

  float AttributeT<float>::evaluate(const SimpleExpression& expression) const
  {
    return expression.evaluate(sources_.data(), sources_.size());
  }

  void AttributeT<float>::setExpression(const SimpleExpression& expression, Layer layer)
  {
    layer = resolve(layer);
    if (!isStoredLayer(layer))
    {
      reportInvalidLayer("AttributeT<float>::setExpression", name(), layer);
      return;
    }
    expressions_[layer] = std::make_unique<SimpleExpression>(expression);
    AttributeNumericT<float>::setValue(evaluate(*expressions_[layer]), layer);
  }

  void AttributeT<float>::setValue(const float& value, Layer layer)
  {
    dropExpression(resolve(layer));
    AttributeNumericT<float>::setValue(value, layer);
  }

  void AttributeT<float>::clearValue(Layer layer)
  {
    dropExpression(resolve(layer));
    AttributeNumericT<float>::clearValue(layer);
  }

  void AttributeT<float>::setAsDefaults()
  {
    if (!isDefined(USER))
      return;
    // The expression moves with the value; layer 0 loses its own expression
    // when the user layer has none.
    expressions_[DEFAULT] = std::move(expressions_[USER]);
    AttributeNumericT<float>::setValue(storedValue(USER), DEFAULT);
    clearValue(USER);
  }

  void AttributeT<float>::eventProcess(const QByteArray&, Torvik::BinaryData& data)
  {
    bool ok = false;
    const float v = data.readFloat32(&ok);
    if (ok)
      setValue(v, USER);
  }

  bool AttributeT<float>::set(const StyleValue& value, Layer layer)
  {
    if (value.size() != 1)
      return false;
    const StyleValue::ValueType kind = value.type(0);
    if (kind == StyleValue::TYPE_EXPR)
    {
      setExpression(value.asExpr(0), layer);
      return true;
    }
    if (kind != StyleValue::TYPE_FLOAT && kind != StyleValue::TYPE_INT)
      return false;
    if (value.unit(0) == UNIT_PERCENT)
      setPercentage(value.asFloat(0), layer);
    else
      setValue(value.asFloat(0), layer);
    return true;
  }

  bool AttributeT<float>::set(int value, Layer layer, ValueUnit)
  {
    setValue(float(value), layer);
    return true;
  }

  bool AttributeT<float>::set(float value, Layer layer, ValueUnit unit)
  {
    if (unit == UNIT_PERCENT)
      setPercentage(value, layer);
    else
      setValue(value, layer);
    return true;
  }

  void AttributeT<float>::setPercentage(float fraction, Layer layer)
  {
    SimpleExpression expression(fraction);
    expression.replace(SimpleExpression::TAG_MUL, SimpleExpression::Param(0));
    setExpression(expression, layer);
  }

  const SimpleExpression* AttributeT<float>::expression(Layer layer) const
  {
    layer = resolve(layer);
    return isStoredLayer(layer) ? expressions_[layer].get() : nullptr;
  }

  void AttributeT<float>::setSourceValues(const std::vector<float>& values)
  {
    sources_ = values;
    for (int layer = DEFAULT; layer < LAYER_COUNT; ++layer)
      if (expressions_[layer] && isDefined(Layer(layer)))
        AttributeNumericT<float>::setValue(evaluate(*expressions_[layer]), Layer(layer));
  }
}
