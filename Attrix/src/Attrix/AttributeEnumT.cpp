// Attrix/AttributeEnumT.cpp - the non-template part of enumeration attributes.
#include <Attrix/AttributeEnumT.hpp>

#include <Attrix/StyleValue.hpp>

namespace Attrix
{
  bool styleValueAsText(const StyleValue& value, QString& out)
  {
    if (value.size() != 1 || !value[0].canConvert(StyleValue::TYPE_STRING))
      return false;
    out = value.asString(0);
    return true;
  }
}
