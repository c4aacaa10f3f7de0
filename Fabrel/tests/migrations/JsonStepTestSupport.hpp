// JsonStepTestSupport.hpp - stored attribute and node objects as the JSON store
// writes them (base64 bundle encodings), for the tests of the JSON steps.
#pragma once

#include <Glimra/BezierNode.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace JsonStepTest
{
  // The bytes are copied straight from memory, so they have the byte order of the host. A float
  // takes four bytes, so {x, y} gives eight.
  inline QByteArray floatBytes(std::initializer_list<float> values)
  {
    QByteArray bytes;
    for (float value : values)
      bytes.append(reinterpret_cast<const char*>(&value), 4);
    return bytes;
  }

  // Integer counterpart of floatBytes for attributes such as "grid-size", again four bytes per
  // value in host byte order.
  inline QByteArray intBytes(std::initializer_list<int32_t> values)
  {
    QByteArray bytes;
    for (int32_t value : values)
      bytes.append(reinterpret_cast<const char*>(&value), 4);
    return bytes;
  }

  inline QString base64(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

  // An attribute whose "value" is one base64 text; the vector forms use the key "values" instead.
  inline QJsonObject simple(const char* name, const QByteArray& bytes)
  {
    return QJsonObject{{"name", name}, {"value", base64(bytes)}};
  }

  inline QJsonObject floatAttr(const char* name, float value) { return simple(name, floatBytes({value})); }

  inline QJsonObject vecAttr(const char* name, float x, float y) { return simple(name, floatBytes({x, y})); }

  /// A vector attribute in the packed form (from step 8 on).
  inline QJsonObject packed(const char* name, const QByteArray& bytes, int size)
  {
    return QJsonObject{{"name", name}, {"values", base64(bytes)}, {"size", size}};
  }

  // The id also serves as the name, and the parent is "root" unless given, so a case names a
  // parent where the tree matters.
  inline QJsonObject node(const char* id, const char* type, const QJsonArray& attributes, const char* parentId = "root")
  {
    return QJsonObject{{"id", id}, {"parentId", parentId}, {"type", type}, {"name", id}, {"attributes", attributes}};
  }

  inline QJsonObject document(const QJsonArray& nodes) { return QJsonObject{{"nodes", nodes}}; }

  /// The floats of a base64 text.
  inline std::vector<float> floatsOf(const QString& text)
  {
    const QByteArray bytes = QByteArray::fromBase64(text.toLatin1());
    // The division drops an incomplete float at the end: 10 bytes give two values.
    std::vector<float> values(size_t(bytes.size()) / 4);
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!values.empty())
      std::memcpy(values.data(), bytes.constData(), values.size() * 4);
    return values;
  }

  /// The attribute named `name` of the node with `id` (the first of each).
  inline QJsonObject attributeOf(const QJsonObject& document, const char* id, const char* name)
  {
    for (const auto& nodeValue : document.value("nodes").toArray())
    {
      const QJsonObject node = nodeValue.toObject();
      // A node that has the id but lacks the attribute does not end the search; the loop goes on
      // to later nodes.
      if (node.value("id").toString() != QLatin1String(id))
        continue;
      for (const auto& attribute : node.value("attributes").toArray())
      {
        if (attribute.toObject().value("name").toString() == QLatin1String(name))
          return attribute.toObject();
      }
    }
    // Lookups in an empty object yield empty text, so a missing node or attribute reaches the
    // caller's comparison as an empty result.
    return QJsonObject();
  }

  inline std::vector<float> valueOf(const QJsonObject& document, const char* id, const char* name)
  {
    return floatsOf(attributeOf(document, id, name).value("value").toString());
  }

  inline std::vector<Glimra::BezierNode> nodesOf(const QJsonObject& attribute)
  {
    const QByteArray bytes = QByteArray::fromBase64(attribute.value("values").toString().toLatin1());
    std::vector<Glimra::BezierNode> nodes;
    // Bytes at the end that do not fill a whole node are left out. A "values" entry that is still
    // an array reads as empty text and gives no nodes.
    for (int at = 0; at + Glimra::BezierNode::wireSize <= bytes.size(); at += Glimra::BezierNode::wireSize)
    {
      Glimra::BezierNode one;
      one.fromBytes(bytes.mid(at, Glimra::BezierNode::wireSize));
      nodes.push_back(one);
    }
    return nodes;
  }
} // namespace JsonStepTest
