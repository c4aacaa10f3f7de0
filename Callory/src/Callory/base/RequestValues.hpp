// Callory/base/RequestValues.hpp - typed values out of a request's parameter
// map (the JSON body, where numbers are doubles and null is of no kind, or
// the query string, where every value is a text).
//
// Each reader accepts one kind of value under its key and otherwise returns
// the caller's default (or an empty optional), so an optional field that is
// missing or of the wrong kind never fails a create or update: checking
// mandatory fields is the caller's business. None of them throws or keeps
// state; the only message is the colour parser's warning.
#pragma once

#include <Fabrel/items/Enumerations.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Torvik/formats/ColorPMA.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <optional>

namespace Callory
{
  /// A boolean; a text such as "true" is not one.
  [[nodiscard]] bool boolValue(const QMap<QString, QVariant>& params, const QString& key, bool defaultValue);
  [[nodiscard]] std::optional<bool> optionalBool(const QMap<QString, QVariant>& params, const QString& key);
  /// A number of any integer kind or a double, converted to float; texts are
  /// not numbers.
  [[nodiscard]] float floatValue(const QMap<QString, QVariant>& params, const QString& key, float defaultValue);
  [[nodiscard]] QString stringValue(const QMap<QString, QVariant>& params, const QString& key,
                                    const QString& defaultValue);
  /// A text parsed as a colour ("#" with 3, 4, 6 or 8 hexadecimal digits, or
  /// a colour name) with red, green and blue scaled by alpha. A text that
  /// does not parse gives opaque black (the parser warns), still present.
  [[nodiscard]] std::optional<Torvik::ColorPMA> optionalColor(const QMap<QString, QVariant>& params,
                                                              const QString& key);
  /// As optionalColor; without a text under the key, the default text is
  /// parsed and scaled the same way.
  [[nodiscard]] Torvik::ColorPMA colorValue(const QMap<QString, QVariant>& params, const QString& key,
                                            const QByteArray& defaultColor);
  /// A map with numbers under "x" and "y"; the whole default otherwise.
  [[nodiscard]] Geomi::Vector2T<float> vector2Value(const QMap<QString, QVariant>& params, const QString& key,
                                                    Geomi::Vector2T<float> defaultValue);
  /// A map with numbers under "width" and "height"; the whole default otherwise.
  [[nodiscard]] Geomi::SizeT<float> sizeValue(const QMap<QString, QVariant>& params, const QString& key,
                                              Geomi::SizeT<float> defaultValue);
  /// The refusal text for the first number under `keys` (in their order),
  /// or inside the maps and lists under them, that a single-precision float
  /// cannot hold (beyond its largest magnitude, infinities included; NaN is
  /// left to the callers' own checks): "%1 must fit a single-precision
  /// number, got %2", the field named as "scale", "location.x" or
  /// "points[3]". Empty when every number fits. The readers above convert to
  /// float; such a number would become an infinity there.
  [[nodiscard]] std::optional<QString> singlePrecisionFault(const QMap<QString, QVariant>& params,
                                                            const QStringList& keys);
  /// "STOPPED", "PLAYING" or "PAUSED", compared exactly.
  [[nodiscard]] Fabrel::PlaybackState playbackStateValue(const QMap<QString, QVariant>& params, const QString& key,
                                                         Fabrel::PlaybackState defaultValue);
} // namespace Callory
