// Tandel/documents/JSONStorageRecords.cpp - the node and attribute records of a
// stored document.
#include <Tandel/documents/JSONStorageDocumentPrivate.hpp>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>

namespace Tandel
{
  namespace
  {
    using JSONStorageText::bytesOf;
    using JSONStorageText::utf8;

    // Sets a record by name so that each name occurs once. A replaced record keeps its place in
    // the list, and with it its place in the written JSON; a new name goes last. The old record is
    // swapped out, not changed, so a holder of its pointer keeps the old value. False means that
    // the name already holds a record of the other kind, and the list is then as it was.
    bool putRecord(JSONStorageNode::AttributeList& list, const QByteArray& name,
                   std::shared_ptr<JSONStorageAttribute> record)
    {
      for (auto& entry : list)
      {
        if (entry.first != name)
          continue;
        const bool sameKind = bool(entry.second->asSimpleAttribute()) == bool(record->asSimpleAttribute());
        if (!sameKind)
          return false;
        entry.second = std::move(record);
        return true;
      }
      list.append(qMakePair(name, std::move(record)));
      return true;
    }

    /// Whether the JSON writer puts `text` between its quotes as it is:
    /// printable ASCII without quote or backslash. Anything else (control
    /// characters, zero bytes, other UTF-8, bytes that are not UTF-8) is
    /// left to the JSON writer, which escapes and converts it.
    bool isPlainJsonText(const QByteArray& text)
    {
      // An empty text counts as plain, so a node with an empty parent id can still be written
      // directly, as two quotes.
      return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte <= 0x7e && c != '"' && c != '\\';
      });
    }

    // Does no escaping, so `text` must be Base64 or must have passed `isPlainJsonText`.
    void appendQuoted(QByteArray& out, const QByteArray& text)
    {
      out += '"';
      out += text;
      out += '"';
    }

    /// Whether every text of the node is plain and every record simple or
    /// a vector.
    bool hasPlainTexts(const JSONStorageNode& node)
    {
      if (!isPlainJsonText(node.id) || !isPlainJsonText(node.name) || !isPlainJsonText(node.parentId) ||
          !isPlainJsonText(node.type))
        return false;
      // The values need no check, since they are written as Base64 or as a number. The kinds do,
      // because the direct writer has a branch for these two only.
      return std::all_of(node.attributes.begin(), node.attributes.end(), [](const auto& entry) {
        return isPlainJsonText(entry.first) &&
               (entry.second->asSimpleAttribute() || entry.second->asVectorContainerAttribute());
      });
    }
  } // namespace

  // Attribute records

  JSONStorageAttribute::~JSONStorageAttribute() = default;

  // The object carries no name; `JSONStorageNode::toJsonObject` adds it, as the name belongs to
  // the node's list and not to the record.
  QJsonObject JSONStorageAttributeSimple::toJsonObject() const
  {
    QJsonObject object;
    object.insert(QStringLiteral("value"), QString::fromLatin1(value.toBase64()));
    return object;
  }

  bool JSONStorageAttributeSimple::fromJsonObject(const QJsonObject& object)
  {
    // Bad input is not reported: a missing or non-string value gives empty bytes, and characters
    // outside the Base64 alphabet are skipped.
    value = QByteArray::fromBase64(object.value(QLatin1String("value")).toString().toLatin1());
    return true;
  }

  std::shared_ptr<JSONStorageAttribute> JSONStorageAttributeSimple::clone() const
  {
    return std::make_shared<JSONStorageAttributeSimple>(*this);
  }

  QJsonObject JSONStorageAttributeVectorContainer::toJsonObject() const
  {
    QJsonObject object;
    // The count is stored beside the bytes because the bytes alone do not tell how long one
    // element is.
    object.insert(QStringLiteral("size"), qint64(count));
    object.insert(QStringLiteral("values"), QString::fromLatin1(values.toBase64()));
    return object;
  }

  bool JSONStorageAttributeVectorContainer::fromJsonObject(const QJsonObject& object)
  {
    values = QByteArray::fromBase64(object.value(QLatin1String("values")).toString().toLatin1());
    const double size = object.value(QLatin1String("size")).toDouble();
    // The range is checked before the cast, since converting a double that does not fit is
    // undefined behaviour. A size of -1 or 4294967296 becomes 0, and 2.7 becomes 2.
    count = size >= 0 && size <= double(UINT32_MAX) ? uint32_t(size) : 0;
    return true;
  }

  std::shared_ptr<JSONStorageAttribute> JSONStorageAttributeVectorContainer::clone() const
  {
    return std::make_shared<JSONStorageAttributeVectorContainer>(*this);
  }

  // Takes both as given; whether the bytes divide evenly into the count is looked at only when an
  // element is edited.
  void JSONStorageAttributeVectorContainer::setValues(const QByteArray& bytes, uint32_t elementCount)
  {
    values = bytes;
    count = elementCount;
  }

  // The element length comes from `element`, not from the stored count. With 12 bytes held and a
  // 4-byte element there are 3 elements: index 0 to 2 inserts before one, 3 appends, 4 is refused.
  // An empty vector takes index 0 with an element of any length above zero.
  bool JSONStorageAttributeVectorContainer::insertElement(int index, const QByteArray& element)
  {
    const qsizetype length = element.size();
    // The zero test has to come first, because the terms after it divide by the length.
    if (length == 0 || index < 0 || values.size() % length != 0 || qsizetype(index) > values.size() / length)
    {
      Torvik::Trace::error("JSONStorageAttributeVectorContainer::insertElement # Refused element %d of %d bytes "
                           "into %d bytes",
                           index, int(length), int(values.size()));
      return false;
    }
    values.insert(index * length, element);
    count = uint32_t(values.size() / length);
    return true;
  }

  // Here the index must name an existing element: with 12 bytes and a 4-byte element, index 2
  // overwrites bytes 8 to 11 and index 3 is refused. The byte length stays the same.
  bool JSONStorageAttributeVectorContainer::replaceElement(int index, const QByteArray& element)
  {
    const qsizetype length = element.size();
    if (length == 0 || index < 0 || values.size() % length != 0 || qsizetype(index) >= values.size() / length)
    {
      Torvik::Trace::error("JSONStorageAttributeVectorContainer::replaceElement # Refused element %d of %d bytes "
                           "in %d bytes",
                           index, int(length), int(values.size()));
      return false;
    }
    values.replace(index * length, length, element);
    count = uint32_t(values.size() / length);
    return true;
  }

  // No element is passed in, so its length is worked out from the stored count: 12 bytes with a
  // count of 3 give 4 bytes each, and erasing index 1 removes bytes 4 to 7 and leaves a count of
  // 2.
  bool JSONStorageAttributeVectorContainer::eraseElement(int index)
  {
    // An element that is not there counts as erased already. This test also ensures that the count
    // is above zero for the divisions below.
    if (index < 0 || uint32_t(index) >= count)
      return true;
    // Empty bytes pass the modulo test, but would give an element length of 0 and then a division
    // by zero when the count is renewed.
    if (values.size() % qsizetype(count) != 0 || values.isEmpty())
    {
      Torvik::Trace::error("JSONStorageAttributeVectorContainer::eraseElement # %d bytes are not %u elements",
                           int(values.size()), count);
      return false;
    }
    const qsizetype length = values.size() / qsizetype(count);
    values.remove(index * length, length);
    count = uint32_t(values.size() / length);
    return true;
  }

  // Nodes

  JSONStorageNode::~JSONStorageNode() = default;

  // Returns the node's own record, not a copy, so a change made through it changes the node; null
  // when the name is not there.
  std::shared_ptr<JSONStorageAttribute> JSONStorageNode::attribute(const QByteArray& attributeName) const
  {
    for (const auto& entry : attributes)
    {
      if (entry.first == attributeName)
        return entry.second;
    }
    return nullptr;
  }

  // Builds a new record instead of changing the one held, and returns false when the name already
  // belongs to a vector.
  bool JSONStorageNode::setSimpleValue(const QByteArray& attributeName, const QByteArray& value)
  {
    auto record = std::make_shared<JSONStorageAttributeSimple>();
    record->value = value;
    return putRecord(attributes, attributeName, std::move(record));
  }

  bool JSONStorageNode::setVectorValues(const QByteArray& attributeName, const QByteArray& values, uint32_t count)
  {
    auto record = std::make_shared<JSONStorageAttributeVectorContainer>();
    record->setValues(values, count);
    return putRecord(attributes, attributeName, std::move(record));
  }

  // Fills the node from one entry of the stored JSON; `children` is left alone. False for null
  // types, an unknown type or an empty id. The texts are assigned before the type is checked, so a
  // node that failed to load may be partly filled.
  bool JSONStorageNode::fromJsonObject(const QJsonObject& object, const ServerDocumentNodeTypes* nodeTypes)
  {
    if (!nodeTypes)
    {
      Torvik::Trace::error("JSONStorageNode::fromJsonObject # null types argument");
      return false;
    }
    id = bytesOf(object.value(QLatin1String("id")));
    parentId = bytesOf(object.value(QLatin1String("parentId")));
    type = bytesOf(object.value(QLatin1String("type")));
    name = bytesOf(object.value(QLatin1String("name")));
    if (!nodeTypes->hasType(type))
    {
      Torvik::Trace::error("JSONStorageNode::fromJsonObject # Unknown node type %s", type.constData());
      return false;
    }
    const ServerNodeTypeDefinition& definition = nodeTypes->type(type);
    attributes.clear();
    for (const QJsonValue& element : object.value(QLatin1String("attributes")).toArray())
    {
      const QJsonObject record = element.toObject();
      const QByteArray attributeName = bytesOf(record.value(QLatin1String("name")));
      const ServerAttributeTypeDefinition* attributeDefinition = nullptr;
      // The type definition, not the keys in the JSON, decides whether the record becomes simple
      // or a vector.
      for (const auto& candidate : definition.attributes())
      {
        if (candidate.name == attributeName)
        {
          attributeDefinition = &candidate;
          break;
        }
      }
      // A skipped attribute is not kept anywhere in the node, so the next write of the node leaves
      // it out.
      if (!attributeDefinition)
      {
        Torvik::Trace::warning("JSONStorageNode::fromJsonObject # Skipping unknown attribute [%s] on node type [%s]",
                               attributeName.constData(), type.constData());
        continue;
      }
      std::shared_ptr<JSONStorageAttribute> value;
      if (attributeDefinition->isVectorType())
        value = std::make_shared<JSONStorageAttributeVectorContainer>();
      else
        value = std::make_shared<JSONStorageAttributeSimple>();
      value->fromJsonObject(record);
      bool replaced = false;
      // When a name occurs twice the later record wins but takes the place of the first: a, b, a
      // loads as the second a, then b.
      for (auto& entry : attributes)
      {
        if (entry.first == attributeName)
        {
          entry.second = value;
          replaced = true;
          break;
        }
      }
      if (!replaced)
        attributes.append(qMakePair(attributeName, value));
    }
    // An empty name is replaced by a generated one, whereas an empty id makes the load fail.
    if (name.isEmpty())
      name = generateUuid();
    return !id.isEmpty() && !type.isEmpty();
  }

  // Children are not written; the tree is held by each node's parent id.
  QJsonObject JSONStorageNode::toJsonObject() const
  {
    QJsonArray list;
    for (const auto& [attributeName, record] : attributes)
    {
      QJsonObject object = record->toJsonObject();
      object.insert(QStringLiteral("name"), utf8(attributeName));
      list.append(object);
    }
    QJsonObject object;
    object.insert(QStringLiteral("attributes"), list);
    object.insert(QStringLiteral("id"), utf8(id));
    object.insert(QStringLiteral("name"), utf8(name));
    object.insert(QStringLiteral("parentId"), utf8(parentId));
    object.insert(QStringLiteral("type"), utf8(type));
    return object;
  }

  // Appends to `out` without clearing it. Both ways of writing must give the same bytes, so a
  // field added to `toJsonObject` has to be added here too, at its place in the key order.
  void JSONStorageNode::writeJson(QByteArray& out) const
  {
    // The JSON writer orders the keys: attributes, id, name, parentId, type,
    // and in an attribute name, size, value(s). A node whose texts go into
    // the JSON as they are is written here directly, byte for byte as the
    // JSON writer writes it (Base64 needs no escaping) at a fraction of its
    // cost: a save serializes every changed node.
    if (!hasPlainTexts(*this))
    {
      out += QJsonDocument(toJsonObject()).toJson(QJsonDocument::Compact);
      return;
    }
    // A simple attribute "w" holding the bytes 01 02 comes out as {"name":"w","value":"AQI="}
    // inside this array.
    out += "{\"attributes\":[";
    bool first = true;
    for (const auto& [attributeName, record] : attributes)
    {
      if (!first)
        out += ',';
      first = false;
      out += "{\"name\":";
      appendQuoted(out, attributeName);
      if (const JSONStorageAttributeSimple* simple = record->asSimpleAttribute())
      {
        out += ",\"value\":";
        appendQuoted(out, simple->value.toBase64());
      }
      else if (const JSONStorageAttributeVectorContainer* vector = record->asVectorContainerAttribute())
      {
        out += ",\"size\":";
        out += QByteArray::number(vector->count);
        out += ",\"values\":";
        appendQuoted(out, vector->values.toBase64());
      }
      out += '}';
    }
    out += "],\"id\":";
    appendQuoted(out, id);
    out += ",\"name\":";
    appendQuoted(out, name);
    out += ",\"parentId\":";
    appendQuoted(out, parentId);
    out += ",\"type\":";
    appendQuoted(out, type);
    out += '}';
  }

  // The records are cloned one by one; copying the list alone would share them, and an edit of the
  // copy would then change this node as well.
  std::shared_ptr<JSONStorageNode> JSONStorageNode::clone() const
  {
    auto copy = std::make_shared<JSONStorageNode>();
    copy->id = id;
    copy->type = type;
    copy->name = name;
    copy->parentId = parentId;
    copy->children = children;
    copy->attributes.reserve(attributes.size());
    for (const auto& [attributeName, record] : attributes)
      copy->attributes.append(qMakePair(attributeName, record->clone()));
    return copy;
  }

} // namespace Tandel
