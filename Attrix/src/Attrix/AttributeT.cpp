#include <Attrix/AttributeT.hpp>

#include <Attrix/SimpleExpression.hpp>
#include <Attrix/StyleValue.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>

namespace Attrix
{
  void reportInvalidLayer(const char* where, const QByteArray& name, int layer)
  {
    Torvik::Trace::error("%s # %s: %d is not a layer", where, name.constData(), layer);
  }

  bool styleValueAsNumber(const StyleValue& value, double& out)
  {
    if (value.size() != 1)
      return false;
    const StyleValue::ValueType kind = value.type(0);
    if (kind == StyleValue::TYPE_EXPR)
    {
      out = value.asExpr(0).evaluate(nullptr, 0);
      return true;
    }
    if (kind == StyleValue::TYPE_FLOAT || kind == StyleValue::TYPE_INT)
    {
      out = value.asFloat(0);
      return true;
    }
    return false;
  }

  // ---- bool ----

  AttributeT<bool>::AttributeT(Node* host, const QByteArray& name, bool defaultValue)
    : AttributeBaseT<bool>(host, name, defaultValue)
  {
  }

  bool AttributeT<bool>::deserialize(const ArchiveElement& element) { return set(element.get(), USER); }

  void AttributeT<bool>::eventProcess(const QByteArray&, Torvik::BinaryData& data)
  {
    bool ok = false;
    const int32_t v = data.readInt32(&ok);
    if (ok)
      setValue(v != 0, USER);
  }

  float AttributeT<bool>::asFloat(bool* ok, Layer layer) const
  {
    if (ok)
      *ok = true;
    return value(layer) ? 1.0f : 0.0f;
  }

  int AttributeT<bool>::asInt(bool* ok, Layer layer) const
  {
    if (ok)
      *ok = true;
    return value(layer) ? 1 : 0;
  }

  QString AttributeT<bool>::asString(bool* ok, Layer layer) const
  {
    if (ok)
      *ok = true;
    return Traits::toText(value(layer));
  }

  bool AttributeT<bool>::set(const StyleValue& value, Layer layer)
  {
    if (value.size() != 1 || value.type(0) != StyleValue::TYPE_KEYWORD)
      return false;
    const QByteArray word = value.asKeyword(0).toLower();
    if (word == "true")
      setValue(true, layer);
    else if (word == "false")
      setValue(false, layer);
    else
      return false;
    return true;
  }

  bool AttributeT<bool>::set(const QString& value, Layer layer, ValueUnit)
  {
    bool v = false;
    if (!Traits::fromText(value, v))
      return false;
    setValue(v, layer);
    return true;
  }

  bool AttributeT<bool>::set(int value, Layer layer, ValueUnit)
  {
    setValue(value != 0, layer);
    return true;
  }

  bool AttributeT<bool>::set(float value, Layer layer, ValueUnit)
  {
    // NaN compares unequal to 0, so it counts as true.
    setValue(value != 0.0f, layer);
    return true;
  }

  // ---- int64_t ----

  AttributeT<int64_t>::AttributeT(Node* host, const QByteArray& name, int64_t defaultValue)
    : AttributeNumericT<int64_t>(host, name, defaultValue)
  {
  }

  void AttributeT<int64_t>::eventProcess(const QByteArray&, Torvik::BinaryData& data)
  {
    bool ok = false;
    const int64_t v = data.readInt64(&ok);
    if (ok)
      setValue(v, USER);
  }

  bool AttributeT<int64_t>::set(const StyleValue& value, Layer layer)
  {
    double v = 0.0;
    if (!styleValueAsNumber(value, v))
      return false;
    setValue(clampToInteger<int64_t>(v), layer);
    return true;
  }

  bool AttributeT<int64_t>::set(int value, Layer layer, ValueUnit)
  {
    setValue(int64_t(value), layer);
    return true;
  }

  bool AttributeT<int64_t>::set(float value, Layer layer, ValueUnit)
  {
    // Outside the 32-bit range the value is clamped to it.
    setValue(int64_t(roundHalfAway<int32_t>(value)), layer);
    return true;
  }

  // ---- QString ----

  AttributeT<QString>::AttributeT(Node* host, const QByteArray& name, const QString& defaultValue)
    : AttributeBaseT<QString>(host, name, defaultValue)
  {
  }

  void AttributeT<QString>::eventProcess(const QByteArray&, Torvik::BinaryData& data)
  {
    QString v;
    if (data.readString(v))
      setValue(v, USER);
  }

  float AttributeT<QString>::asFloat(bool* ok, Layer layer) const
  {
    bool parsed = false;
    const float v = value(layer).toFloat(&parsed);
    if (ok)
      *ok = parsed;
    return parsed ? v : 0.0f;
  }

  int AttributeT<QString>::asInt(bool* ok, Layer layer) const
  {
    bool parsed = false;
    // Base 0: "0x" means hexadecimal, a leading "0" octal, else decimal.
    const int v = value(layer).toInt(&parsed, 0);
    if (ok)
      *ok = parsed;
    return parsed ? v : 0;
  }

  QString AttributeT<QString>::asString(bool* ok, Layer layer) const
  {
    if (ok)
      *ok = true;
    return value(layer);
  }

  bool AttributeT<QString>::set(const StyleValue& value, Layer layer)
  {
    if (value.isEmpty())
    {
      setValue(QString(), layer);
      return true;
    }
    if (value.size() != 1 || !value[0].canConvert(StyleValue::TYPE_STRING))
      return false;
    setValue(value.asString(0), layer);
    return true;
  }

  bool AttributeT<QString>::set(const QString& value, Layer layer, ValueUnit)
  {
    setValue(value, layer);
    return true;
  }

  // ---- QStringList ----

  AttributeT<QStringList>::AttributeT(Node* host, const QByteArray& name, const QStringList& defaultValue)
    : AttributeBaseT<QStringList>(host, name, defaultValue)
  {
  }

  QString AttributeT<QStringList>::asString(bool* ok, Layer layer) const
  {
    if (ok)
      *ok = true;
    return value(layer).join(QLatin1Char(' '));
  }

  bool AttributeT<QStringList>::set(const StyleValue& value, Layer layer)
  {
    if (!value.isUniform() || value.isEmpty() || !value[0].canConvert(StyleValue::TYPE_STRING))
      return false;
    QStringList list;
    for (int i = 0; i < value.size(); ++i)
      list << value.asString(i);
    setValue(list, layer);
    return true;
  }

  bool AttributeT<QStringList>::set(const QString& value, Layer layer, ValueUnit)
  {
    setValue(value.isEmpty() ? QStringList() : QStringList{value}, layer);
    return true;
  }

  // ---- QMap<QString, QString> ----

  AttributeT<QMap<QString, QString>>::AttributeT(Node* host, const QByteArray& name, const Map& defaultValue)
    : AttributeBaseT<Map>(host, name, defaultValue)
  {
  }

  QString AttributeT<QMap<QString, QString>>::asString(bool* ok, Layer layer) const
  {
    if (ok)
      *ok = true;
    QStringList entries;
    const Map& map = value(layer);
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
      entries << QLatin1Char('"') + it.key() + QStringLiteral("\" \"") + it.value() + QLatin1Char('"');
    return entries.join(QLatin1Char(','));
  }

  bool AttributeT<QMap<QString, QString>>::set(const StyleValue& value, Layer layer)
  {
    setValue(value.asMap(), layer);
    return true;
  }

  bool AttributeT<QMap<QString, QString>>::set(const QString& value, Layer layer, ValueUnit)
  {
    Map map;
    const QStringList parts = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& rawPart : parts)
    {
      const QString part = rawPart.trimmed();
      const int space = part.indexOf(QLatin1Char(' '));
      if (space < 0)
      {
        // A part without a space is a key with an empty value.
        map.insert(part, QString());
        continue;
      }
      int start = space;
      while (start < part.size() && part.at(start).isSpace())
        ++start;
      map.insert(part.left(space), part.mid(start));
    }
    setValue(map, layer);
    return true;
  }
}
