// ItemJsonFormsFuzz.cpp - libFuzzer target over the REST core's reading of an
// item's JSON form (the body of a create or a change of a canvas item, a
// connector or the background): the JSON text into the request's parameter
// map (or the query string, for the other half of the inputs), every typed
// reader of that map, the single-precision check and the annotation points.
//
// What the input gives: byte 0 picks the form (even: JSON body, odd: query
// string); the rest is the text. Where the single-precision check passes,
// no number the readers hand on for those keys may be infinite.
#include "FuzzSupport.hpp"

#include <Callory/base/ConflictPolicy.hpp>
#include <Callory/base/RequestValues.hpp>
#include <Callory/canvas/AnnotationPoints.hpp>
#include <Callory/core/Callory.hpp>

#include <Glimra/BezierNode.hpp>

#include <QtCore/QStringList>

#include <cmath>

namespace
{
  const char* const TARGET = "ItemJsonFormsFuzz";

  using Map = QMap<QString, QVariant>;

  const QStringList numberKeys = {
    QStringLiteral("location"),    QStringLiteral("size"),          QStringLiteral("depth"),
    QStringLiteral("scale"),       QStringLiteral("index"),         QStringLiteral("main_frame_scroll_offset"),
    QStringLiteral("line_width"),  QStringLiteral("seek_position"), QStringLiteral("playback_position"),
    QStringLiteral("anchor_index")};

  void requireFits(float value, const QString& key)
  {
    if (std::isinf(value))
      ZorvFuzz::finding(TARGET, QStringLiteral("%1 read as %2 after the check passed").arg(key).arg(double(value)));
  }

  void readEverything(const Map& params)
  {
    const std::optional<QString> fault = Callory::singlePrecisionFault(params, numberKeys);
    for (const QString& key : numberKeys)
    {
      const float number = Callory::floatValue(params, key, 0.0f);
      const Geomi::Vector2T<float> vector = Callory::vector2Value(params, key, {0.0f, 0.0f});
      const Geomi::SizeT<float> extent = Callory::sizeValue(params, key, {0.0f, 0.0f});
      if (fault)
        continue;
      requireFits(number, key);
      requireFits(vector.x, key);
      requireFits(vector.y, key);
      requireFits(extent.width, key);
      requireFits(extent.height, key);
    }
    for (const QString& key : {QStringLiteral("pinned"), QStringLiteral("auto_raise"), QStringLiteral("muted")})
    {
      (void)Callory::boolValue(params, key, false);
      (void)Callory::optionalBool(params, key);
    }
    for (const QString& key : {QStringLiteral("text"), QStringLiteral("title"), QStringLiteral("url")})
      (void)Callory::stringValue(params, key, QString());
    for (const QString& key : {QStringLiteral("background_color"), QStringLiteral("text_color")})
    {
      (void)Callory::optionalColor(params, key);
      (void)Callory::colorValue(params, key, "#FFFFFF");
    }
    (void)Callory::playbackStateValue(params, QStringLiteral("playback_state"), Fabrel::PlaybackState::Stopped);
    (void)Callory::conflictPolicy(params);
    const auto points = Callory::parsePointsField(params.value(QStringLiteral("points")));
    if (points)
      (void)Callory::annotationPointsFromText(*points);
  }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), int(size - 1));
  Callory::Callory::VariantMap params;
  const bool read = (data[0] & 1) == 0 ? Callory::Callory::jsonToVariantMap(text, params)
                                       : Callory::Callory::queryToVariantMap(text, params);
  if (read)
    readEverything(params);
  return 0;
}
