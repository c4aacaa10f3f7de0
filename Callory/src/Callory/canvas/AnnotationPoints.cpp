// Callory/canvas/AnnotationPoints.cpp - reading annotation points and the
// annotatable parents.
#include <Callory/canvas/AnnotationPoints.hpp>

#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Table.hpp>
#include <Glimra/BezierNode.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QVariant>
#include <QtCore/QtEndian>

#include <cmath>
#include <cstring>
#include <limits>
#include <typeindex>
#include <typeinfo>

namespace Callory
{
  namespace AnnotationPointsDetail
  {
    // Numbers per node in the array form. Nine floats of four bytes give the 36 bytes that
    // parsePointsField checks through Glimra::BezierNode::wireSize, so the two constants must
    // agree, as must the 9 and 36 spelled out in the error texts.
    constexpr int NodeFloats = 9;

    /// The kinds a JSON number arrives as in a parameter map (or a caller's
    /// own integer); booleans, texts, lists, maps and null are none.
    bool isNumber(const QVariant& value)
    {
      // Tests the stored type, not whether a conversion exists: QVariant would also turn a boolean
      // or the text "1.5" into a number.
      switch (value.userType())
      {
      case QMetaType::Int:
      case QMetaType::UInt:
      case QMetaType::LongLong:
      case QMetaType::ULongLong:
      case QMetaType::Double:
      case QMetaType::Float:
        return true;
      default:
        return false;
      }
    }

    // Appends the low byte first on any host: 1.0f has the bits 0x3F800000 and becomes 00 00 80
    // 3F. The memcpy reads the bits without breaking the aliasing rules.
    void appendFloat(QByteArray& bytes, float value)
    {
      uint32_t bits = 0;
      std::memcpy(&bits, &value, sizeof bits);
      const uint32_t little = qToLittleEndian(bits);
      bytes.append(reinterpret_cast<const char*>(&little), sizeof little);
    }

    /// A points text's bytes: its characters as Latin-1, Base64-decoded
    /// with characters outside the alphabet skipped.
    QByteArray decode(const QString& text) { return QByteArray::fromBase64(text.toLatin1()); }

    // Flattens the nodes into one byte run and stops at the first bad entry, so no partial result
    // gets out. Each node adds 36 bytes, which become 48 Base64 characters without padding.
    std::expected<QString, QString> fromNodeArrays(const QVariantList& nodes)
    {
      QByteArray bytes;
      for (const QVariant& node : nodes)
      {
        if (node.userType() != QMetaType::QVariantList)
          return std::unexpected(QStringLiteral("points: each node must be an array of 9 floats"));
        const QVariantList numbers = node.toList();
        if (numbers.size() != NodeFloats)
          return std::unexpected(QStringLiteral("points: each node must be 9 floats, got %1").arg(numbers.size()));
        for (const QVariant& number : numbers)
        {
          if (!isNumber(number))
            return std::unexpected(QStringLiteral("points: node entries must be numbers"));
          // A number beyond single precision has no float to become (the
          // conversion is undefined).
          const double value = number.toDouble();
          // The limit is about 3.4e38: 1e39 and the infinities are refused, while 0.1 passes and
          // is rounded to the nearest float.
          if (std::fabs(value) > double(std::numeric_limits<float>::max()))
            return std::unexpected(QStringLiteral("points: node entries must fit single-precision numbers, got %1")
                                     .arg(QString::number(value, 'g', 6)));
          appendFloat(bytes, float(value));
        }
      }
      return QString::fromLatin1(bytes.toBase64());
    }
  } // namespace AnnotationPointsDetail

  std::expected<QString, QString> parsePointsField(const QVariant& value)
  {
    using namespace AnnotationPointsDetail;
    if (value.userType() == QMetaType::QString)
    {
      const QString text = value.toString();
      const int length = decode(text).size();
      // Zero needs its own test, since 0 % 36 is 0 too. A text of 48 characters decodes to 36
      // bytes and passes; one of 40 decodes to 30 and is refused.
      if (length == 0 || length % Glimra::BezierNode::wireSize != 0)
        return std::unexpected(
          QStringLiteral("points: byte length %1 is not a multiple of 36 (9 floats/node)").arg(length));
      // The decoded bytes served to measure the length. The text goes back unchanged, skipped
      // characters included, so a later reader has to decode it with the same leniency.
      return text;
    }
    if (value.userType() == QMetaType::QVariantList)
      return fromNodeArrays(value.toList());
    return std::unexpected(QStringLiteral("points: expected base64 string or JSON array of 9-float arrays"));
  }

  std::vector<Glimra::BezierNode> annotationPointsFromText(const QString& text)
  {
    const QByteArray bytes = AnnotationPointsDetail::decode(text);
    // Integer division drops a partial node: 80 bytes give 2 nodes.
    const int count = bytes.size() / Glimra::BezierNode::wireSize;
    std::vector<Glimra::BezierNode> nodes(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
      nodes[size_t(i)].fromBytes(bytes.mid(i * Glimra::BezierNode::wireSize, Glimra::BezierNode::wireSize));
    return nodes;
  }

  bool isAnnotatableParent(const Tandel::Element& element)
  {
    // typeid on the reference yields the object's own class, so a class derived from one of these
    // three would still count as annotatable; a dynamic_cast would exclude it.
    const std::type_index type(typeid(element));
    return type != std::type_index(typeid(Fabrel::Connector)) && type != std::type_index(typeid(Fabrel::TableCell)) &&
           type != std::type_index(typeid(Fabrel::CanvasBackground));
  }
} // namespace Callory
