// Callory/base/RequestValues.cpp - the request value readers and the
// conflicts policy.
#include <Callory/base/ConflictPolicy.hpp>
#include <Callory/base/RequestValues.hpp>

#include <Torvik/formats/Color.hpp>

#include <cmath>
#include <limits>

namespace Callory
{
  namespace
  {
    /// The value under the key when it is of the given kind; null otherwise.
    const QVariant* valueOfType(const QMap<QString, QVariant>& params, const QString& key, int type)
    {
      const auto it = params.constFind(key);
      // The kind must match exactly and nothing is converted, so the number 1 is neither a boolean
      // nor a text here.
      if (it == params.constEnd() || it->userType() != type)
        return nullptr;
      // Points into the caller's map, so it is good only while that map lives unchanged.
      return &*it;
    }

    /// The integer kinds and double: the kinds a JSON number or a caller's
    /// own integer arrives as. Texts, booleans, lists, maps and null are not.
    bool isNumber(const QVariant& value)
    {
      switch (value.userType())
      {
      case QMetaType::Int:
      case QMetaType::UInt:
      case QMetaType::LongLong:
      case QMetaType::ULongLong:
      case QMetaType::Double:
        return true;
      default:
        return false;
      }
    }

    /// Two numbers of an inner map, both or neither.
    std::optional<std::pair<float, float>> numberPair(const QMap<QString, QVariant>& params, const QString& key,
                                                      const QString& first, const QString& second)
    {
      const QVariant* inner = valueOfType(params, key, QMetaType::QVariantMap);
      if (!inner)
        return std::nullopt;
      // The named copy keeps `a` and `b` valid; iterators into a temporary map would dangle.
      const QVariantMap map = inner->toMap();
      const auto a = map.constFind(first);
      const auto b = map.constFind(second);
      if (a == map.constEnd() || b == map.constEnd() || !isNumber(*a) || !isNumber(*b))
        return std::nullopt;
      return std::pair{a->toFloat(), b->toFloat()};
    }

    Torvik::ColorPMA parseColor(const QByteArray& text) { return Torvik::ColorPMA(Torvik::Color(text)); }

    /// Maps and lists deeper than this under a checked key are not looked
    /// into: no reader of a request goes that deep.
    constexpr int singlePrecisionDepth = 4;

    // Walks the value depth first and returns at the first number that does not fit, building the
    // field name on the way down: "location" becomes "location.x", "points" becomes "points[3]".
    std::optional<QString> singlePrecisionFaultOf(const QVariant& value, const QString& name, int depth)
    {
      if (isNumber(value))
      {
        // NaN converts to a float NaN and is left to the readers' own checks.
        const double number = value.toDouble();
        // The negated test lets NaN through, as an ordered comparison with NaN is false; turned
        // into a plain `<=` it would refuse NaN.
        if (!(std::fabs(number) > double(std::numeric_limits<float>::max())))
          return std::nullopt;
        return QStringLiteral("%1 must fit a single-precision number, got %2")
          .arg(name, QString::number(number, 'g', 6));
      }
      // Comes after the number test: the value under the key has depth 0, so a number four levels
      // down is still checked, while a map or list there is not opened.
      if (depth >= singlePrecisionDepth)
        return std::nullopt;
      if (value.userType() == QMetaType::QVariantMap)
      {
        const QVariantMap map = value.toMap();
        // The map is sorted by key, so with both "x" and "y" too large, "x" is the one named.
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
          if (auto fault = singlePrecisionFaultOf(*it, name + '.' + it.key(), depth + 1))
            return fault;
      }
      else if (value.userType() == QMetaType::QVariantList)
      {
        const QVariantList list = value.toList();
        for (int i = 0; i < list.size(); ++i)
          if (auto fault = singlePrecisionFaultOf(list[i], QStringLiteral("%1[%2]").arg(name).arg(i), depth + 1))
            return fault;
      }
      return std::nullopt;
    }
  } // namespace

  // Absent keys are passed over and keys outside `keys` are not looked at, so the list must name
  // each field whose numbers are to be checked.
  std::optional<QString> singlePrecisionFault(const QMap<QString, QVariant>& params, const QStringList& keys)
  {
    for (const QString& key : keys)
    {
      const auto it = params.constFind(key);
      if (it == params.constEnd())
        continue;
      if (auto fault = singlePrecisionFaultOf(*it, key, 0))
        return fault;
    }
    return std::nullopt;
  }

  // A query string value gives the default, since it arrives as a text.
  bool boolValue(const QMap<QString, QVariant>& params, const QString& key, bool defaultValue)
  {
    const QVariant* value = valueOfType(params, key, QMetaType::Bool);
    return value ? value->toBool() : defaultValue;
  }

  // Keeps an explicit false apart from a field that is absent or of another kind, which boolValue
  // cannot do when its default is false.
  std::optional<bool> optionalBool(const QMap<QString, QVariant>& params, const QString& key)
  {
    const QVariant* value = valueOfType(params, key, QMetaType::Bool);
    if (!value)
      return std::nullopt;
    return value->toBool();
  }

  // Goes through isNumber rather than valueOfType because several kinds are accepted. Whole
  // numbers beyond 2^24 may be rounded: 16777217 becomes 16777216.
  float floatValue(const QMap<QString, QVariant>& params, const QString& key, float defaultValue)
  {
    const auto it = params.constFind(key);
    if (it == params.constEnd() || !isNumber(*it))
      return defaultValue;
    return it->toFloat();
  }

  // An empty text that is present is returned as it is; the default stands in only for a missing
  // key or another kind.
  QString stringValue(const QMap<QString, QVariant>& params, const QString& key, const QString& defaultValue)
  {
    const QVariant* value = valueOfType(params, key, QMetaType::QString);
    return value ? value->toString() : defaultValue;
  }

  // Presence is decided by the kind alone, before parsing, so a misspelt colour does not fall back
  // to the default in colorValue.
  std::optional<Torvik::ColorPMA> optionalColor(const QMap<QString, QVariant>& params, const QString& key)
  {
    const QVariant* value = valueOfType(params, key, QMetaType::QString);
    if (!value)
      return std::nullopt;
    return parseColor(value->toString().toUtf8());
  }

  Torvik::ColorPMA colorValue(const QMap<QString, QVariant>& params, const QString& key, const QByteArray& defaultColor)
  {
    // The default text is parsed only when it is used, so an unused default
    // never logs the parser's warning.
    if (auto color = optionalColor(params, key))
      return *color;
    return parseColor(defaultColor);
  }

  // {"x": 3} alone gives the whole default, not a 3 beside the default's y.
  Geomi::Vector2T<float> vector2Value(const QMap<QString, QVariant>& params, const QString& key,
                                      Geomi::Vector2T<float> defaultValue)
  {
    const auto pair = numberPair(params, key, QStringLiteral("x"), QStringLiteral("y"));
    return pair ? Geomi::Vector2T<float>(pair->first, pair->second) : defaultValue;
  }

  // Shares numberPair with vector2Value, so one missing side discards the other. Zero and negative
  // lengths pass through as sent.
  Geomi::SizeT<float> sizeValue(const QMap<QString, QVariant>& params, const QString& key,
                                Geomi::SizeT<float> defaultValue)
  {
    const auto pair = numberPair(params, key, QStringLiteral("width"), QStringLiteral("height"));
    return pair ? Geomi::SizeT<float>(pair->first, pair->second) : defaultValue;
  }

  // Case counts: "playing" gives the default, as does a missing key or a value that is not a text.
  Fabrel::PlaybackState playbackStateValue(const QMap<QString, QVariant>& params, const QString& key,
                                           Fabrel::PlaybackState defaultValue)
  {
    const QVariant* value = valueOfType(params, key, QMetaType::QString);
    if (!value)
      return defaultValue;
    const QString text = value->toString();
    if (text == QLatin1String("STOPPED"))
      return Fabrel::PlaybackState::Stopped;
    if (text == QLatin1String("PLAYING"))
      return Fabrel::PlaybackState::Playing;
    if (text == QLatin1String("PAUSED"))
      return Fabrel::PlaybackState::Paused;
    return defaultValue;
  }

  // Skip is also the fallback, so Replace results only from the exact text "replace"; "Replace"
  // gives Skip. A map converts to an empty text and ends there too.
  ConflictPolicy conflictPolicy(const QMap<QString, QVariant>& params)
  {
    const auto it = params.constFind(QStringLiteral("conflicts"));
    if (it == params.constEnd())
      return ConflictPolicy::Skip;
    const QString text = it->toString();
    if (text == QLatin1String("skip"))
      return ConflictPolicy::Skip;
    if (text == QLatin1String("cancel"))
      return ConflictPolicy::Cancel;
    if (text == QLatin1String("replace"))
      return ConflictPolicy::Replace;
    if (text == QLatin1String("unique"))
      return ConflictPolicy::Unique;
    return ConflictPolicy::Skip;
  }
} // namespace Callory
