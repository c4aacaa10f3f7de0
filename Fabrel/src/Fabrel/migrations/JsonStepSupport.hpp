// Fabrel/migrations/JsonStepSupport.hpp - private to the JSON steps of the canvas list:
// reading and writing the bundle encodings of simple values held as base64
// texts in stored attribute objects.
#pragma once

#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>

#include <Geomi/Vector2T.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

namespace Fabrel::JsonStep
{
  inline QString nameOf(const QJsonObject& attribute) { return attribute.value(QStringLiteral("name")).toString(); }

  /// The decoded "value" text; no bytes when it is missing.
  inline QByteArray valueBytes(const QJsonObject& attribute)
  {
    return QByteArray::fromBase64(attribute.value(QStringLiteral("value")).toString().toLatin1());
  }

  /// The first bytes of "value" as one T; throws the bundle reader's
  /// out-of-range error when fewer bytes are present.
  template <typename T>
  T readValue(const QJsonObject& attribute)
  {
    const QByteArray bytes = valueBytes(attribute);
    Wendrel::BundleReaderCore reader(bytes);
    return reader.readValue<T>();
  }

  template <typename T>
  QString encoded(const T& value)
  {
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    writer.writeValue(value);
    return QString::fromLatin1(bundle.packet().toBase64());
  }

  /// Replaces "value" in place with the encoding of `value`.
  template <typename T>
  void writeValue(QJsonObject& attribute, const T& value)
  {
    attribute.insert(QStringLiteral("value"), encoded(value));
  }
} // namespace Fabrel::JsonStep
