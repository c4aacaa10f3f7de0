// Tandel/documents/JSONStorageDocument.cpp - the two files of a stored document and
// their records.
#include <Tandel/documents/JSONStorageDocument.hpp>

#include <Tandel/base/EngineNames.hpp>
#include <Tandel/documents/JSONMigrations.hpp>
#include <Tandel/documents/JSONStorageJournal.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>

#include <Torvik/fs/FileReplacePrivate.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/text/JsonPreScan.hpp>
#include <Torvik/time/Sleep.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/TypeRegistry.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QVariant>

#include <algorithm>
#include <chrono>
#include <vector>

namespace Tandel
{
  namespace
  {
    constexpr unsigned int AssetTypeId = Wendrel::WireTypeId::Asset;

    // The whole text, zero bytes included: the QByteArray form of
    // QString::fromUtf8 stops at the first zero, which would cut names and
    // ids (and merge siblings) when a tree is written.
    QString utf8(const QByteArray& bytes) { return QString::fromUtf8(bytes.constData(), bytes.size()); }

    QByteArray bytesOf(const QJsonValue& value) { return value.toString().toUtf8(); }

    // A JSON string literal, quotes included, escaped by the JSON writer.
    QByteArray jsonStringLiteral(const QByteArray& text)
    {
      const QByteArray array = QJsonDocument(QJsonArray{utf8(text)}).toJson(QJsonDocument::Compact);
      // "[" literal "]"
      return array.mid(1, array.size() - 2);
    }

    QString isoTime(Torvik::TimeStamp stamp) { return stamp.asQDateTime().toUTC().toString(Qt::ISODate); }

    Torvik::TimeStamp parseIsoTime(const QJsonValue& value)
    {
      const QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODate);
      if (!time.isValid())
        return Torvik::TimeStamp(0);
      return Torvik::TimeStamp(time);
    }

    int parseVersion(const QJsonValue& value)
    {
      const QString text = value.toString();
      if (text == QLatin1String("1.0.0"))
        return 0;
      bool ok = false;
      const int version = text.toInt(&ok);
      return ok ? version : 0;
    }

    // The asset hash (raw bytes) of an asset attribute's serialized value;
    // empty when the value holds none or cannot be read.
    QByteArray assetHashOf(const QByteArray& serialized)
    {
      if (serialized.isEmpty())
        return QByteArray();
      static const Wendrel::TypeRegistry registry;
      static const Wendrel::VariantDeserializer reader = registry.createVariantDeserializer(AssetTypeId);
      if (!reader)
        return QByteArray();
      try
      {
        Wendrel::BundleReaderCore in(serialized);
        const QString text = reader(in).toString();
        return QByteArray::fromHex(text.toLatin1());
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::warning("JSONStorageDocument::nodeAssets # Unreadable asset value: %s", e.what());
        return QByteArray();
      }
    }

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
  } // namespace

  // Attribute records

  JSONStorageAttribute::~JSONStorageAttribute() = default;

  QJsonObject JSONStorageAttributeSimple::toJsonObject() const
  {
    QJsonObject object;
    object.insert(QStringLiteral("value"), QString::fromLatin1(value.toBase64()));
    return object;
  }

  bool JSONStorageAttributeSimple::fromJsonObject(const QJsonObject& object)
  {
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
    object.insert(QStringLiteral("size"), qint64(count));
    object.insert(QStringLiteral("values"), QString::fromLatin1(values.toBase64()));
    return object;
  }

  bool JSONStorageAttributeVectorContainer::fromJsonObject(const QJsonObject& object)
  {
    values = QByteArray::fromBase64(object.value(QLatin1String("values")).toString().toLatin1());
    const double size = object.value(QLatin1String("size")).toDouble();
    count = size >= 0 && size <= double(UINT32_MAX) ? uint32_t(size) : 0;
    return true;
  }

  std::shared_ptr<JSONStorageAttribute> JSONStorageAttributeVectorContainer::clone() const
  {
    return std::make_shared<JSONStorageAttributeVectorContainer>(*this);
  }

  void JSONStorageAttributeVectorContainer::setValues(const QByteArray& bytes, uint32_t elementCount)
  {
    values = bytes;
    count = elementCount;
  }

  bool JSONStorageAttributeVectorContainer::insertElement(int index, const QByteArray& element)
  {
    const qsizetype length = element.size();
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

  bool JSONStorageAttributeVectorContainer::eraseElement(int index)
  {
    if (index < 0 || uint32_t(index) >= count)
      return true;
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

  std::shared_ptr<JSONStorageAttribute> JSONStorageNode::attribute(const QByteArray& attributeName) const
  {
    for (const auto& entry : attributes)
    {
      if (entry.first == attributeName)
        return entry.second;
    }
    return nullptr;
  }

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
      for (const auto& candidate : definition.attributes())
      {
        if (candidate.name == attributeName)
        {
          attributeDefinition = &candidate;
          break;
        }
      }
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
    if (name.isEmpty())
      name = generateUuid();
    return !id.isEmpty() && !type.isEmpty();
  }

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

  void JSONStorageNode::writeJson(QByteArray& out) const
  {
    // The writer orders the keys: attributes, id, name, parentId, type.
    out += QJsonDocument(toJsonObject()).toJson(QJsonDocument::Compact);
  }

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

  // The document

  class JSONStorageDocument::D
  {
  public:
    QByteArray documentId;
    QByteArray rootNodeId;
    QByteArray documentType;
    QString documentName;
    int documentVersion = 0;
    ServerDocumentPasswords passwords;
    uint64_t size = 0;
    DocumentState documentState = DocumentStateActiveAutosave;
    std::shared_ptr<ServerDocumentNodeTypes> nodeTypes;
    /// Node type name to the names of its asset attributes.
    QHash<QByteArray, QSet<QByteArray>> assetAttributes;
    QString dirName;
    bool dirty = false;
    /// Set by a failed metadata write; the next successful one clears it.
    mutable bool metadataUnsaved = false;
    Torvik::TimeStamp created{0};
    Torvik::TimeStamp modified{0};
    QHash<QByteArray, NodePtr> nodes;
    QSet<QByteArray> nodeAssets;
    bool assetsStale = true;

    /// The compact JSON of each node as last written, so that a whole
    /// write serializes only the nodes changed since; a node's entry goes
    /// when it is handed out for change.
    mutable QHash<QByteArray, QByteArray> nodeTexts;
    /// What changed since the node file and the journal last held the whole
    /// state: nodes changed or added, and nodes removed.
    QSet<QByteArray> changedNodes;
    QSet<QByteArray> removedNodes;
    /// Whether the next node save may append to the journal. False until
    /// the node file is known to be written or read with its journal, after
    /// a change that is not known node by node (the table replaced, the
    /// root set), and after an append failed or a torn record was found.
    bool journalAppendable = false;
    /// Bytes of whole records in the journal, and when its first record was
    /// written or found (steady clock, ms).
    int64_t journalBytes = 0;
    int64_t journalSince = 0;

    void touch()
    {
      dirty = true;
      assetsStale = true;
    }

    void nodeChanged(const QByteArray& id)
    {
      changedNodes.insert(id);
      removedNodes.remove(id);
      nodeTexts.remove(id);
    }

    void nodeRemoved(const QByteArray& id)
    {
      changedNodes.remove(id);
      removedNodes.insert(id);
      nodeTexts.remove(id);
    }

    /// The node table no longer follows from the files by the recorded
    /// changes: the next save writes the file whole.
    void forgetChanges()
    {
      changedNodes.clear();
      removedNodes.clear();
      journalAppendable = false;
    }

    const QByteArray& nodeText(const JSONStorageNode& node) const
    {
      auto found = nodeTexts.find(node.id);
      if (found == nodeTexts.end())
      {
        QByteArray text;
        node.writeJson(text);
        found = nodeTexts.insert(node.id, text);
      }
      return found.value();
    }

    static int64_t nowMs()
    {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
    }

    /// The journal record of the changes since the last save; empty when it
    /// would pass the record limit.
    QByteArray changesPayload() const
    {
      QList<QByteArray> texts;
      texts.reserve(changedNodes.size());
      QList<QByteArray> changed = changedNodes.values();
      // Sorted, so that the same changes always give the same record.
      std::sort(changed.begin(), changed.end());
      for (const QByteArray& id : std::as_const(changed))
      {
        if (const NodePtr node = nodes.value(id))
          texts << nodeText(*node);
      }
      QList<QByteArray> removed = removedNodes.values();
      std::sort(removed.begin(), removed.end());
      QByteArray payload = JSONStorageJournal::payload(texts, removed);
      if (payload.size() > JSONStorageJournal::MaxRecordBytes)
        return QByteArray();
      return payload;
    }

    /// Appends the changes since the last save to the journal; false
    /// (logged) when the append failed, after which the journal takes no
    /// more until the node file has been written whole.
    bool appendChanges(const QString& path, const QByteArray& payload)
    {
      const QByteArray record = JSONStorageJournal::record(payload);
      QString error;
      if (!JSONStorageJournal::append(path, record, &error))
      {
        Torvik::Trace::error("JSONStorageDocument::saveNodedata # Could not append to %s: %s",
                             path.toUtf8().constData(), error.toUtf8().constData());
        journalAppendable = false;
        return false;
      }
      if (journalBytes == 0)
        journalSince = nowMs();
      journalBytes += record.size();
      changedNodes.clear();
      removedNodes.clear();
      return true;
    }
  };

  JSONStorageDocument::JSONStorageDocument() : m_d(std::make_unique<D>()) {}

  JSONStorageDocument::~JSONStorageDocument()
  {
    if (m_d->documentState != DocumentStateActiveAutosave || m_d->dirName.isEmpty())
      return;
    if (m_d->dirty)
    {
      if (saveMetadata())
        compactNodedata();
    }
    else if (m_d->journalBytes > 0)
    {
      compactNodedata();
    }
  }

  bool JSONStorageDocument::isCanonicalId(const QByteArray& id)
  {
    if (id.size() != 36)
      return false;
    for (int i = 0; i < 36; ++i)
    {
      const char c = id[i];
      if (i == 8 || i == 13 || i == 18 || i == 23)
      {
        if (c != '-')
          return false;
      }
      else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      {
        return false;
      }
    }
    return true;
  }

  const QByteArray& JSONStorageDocument::documentId() const { return m_d->documentId; }
  void JSONStorageDocument::setDocumentId(const QByteArray& id) { m_d->documentId = id; }
  const QByteArray& JSONStorageDocument::rootNodeId() const { return m_d->rootNodeId; }

  void JSONStorageDocument::setRootNodeId(const QByteArray& id)
  {
    m_d->rootNodeId = id;
    m_d->touch();
    m_d->forgetChanges();
  }

  const QByteArray& JSONStorageDocument::documentType() const { return m_d->documentType; }
  void JSONStorageDocument::setDocumentType(const QByteArray& type) { m_d->documentType = type; }
  const QString& JSONStorageDocument::documentName() const { return m_d->documentName; }
  void JSONStorageDocument::setDocumentName(const QString& name) { m_d->documentName = name; }
  int JSONStorageDocument::documentVersion() const { return m_d->documentVersion; }
  void JSONStorageDocument::setDocumentVersion(int version) { m_d->documentVersion = version; }
  const ServerDocumentPasswords& JSONStorageDocument::passwords() const { return m_d->passwords; }
  void JSONStorageDocument::setPasswords(const ServerDocumentPasswords& passwords) { m_d->passwords = passwords; }

  bool JSONStorageDocument::setPassword(const ServerDocumentPassword& password, DocumentPasswordType type)
  {
    m_d->passwords.setPassword(password, type);
    return saveMetadata();
  }

  uint64_t JSONStorageDocument::size() const { return m_d->size; }
  void JSONStorageDocument::setSize(uint64_t size) { m_d->size = size; }
  DocumentState JSONStorageDocument::documentState() const { return m_d->documentState; }
  void JSONStorageDocument::setDocumentState(DocumentState state) { m_d->documentState = state; }
  bool JSONStorageDocument::isArchived() const { return m_d->documentState == DocumentStateArchived; }
  std::shared_ptr<ServerDocumentNodeTypes> JSONStorageDocument::nodeTypes() const { return m_d->nodeTypes; }

  void JSONStorageDocument::setNodeTypes(std::shared_ptr<ServerDocumentNodeTypes> types)
  {
    m_d->nodeTypes = std::move(types);
    m_d->assetAttributes.clear();
    if (!m_d->nodeTypes)
    {
      Torvik::Trace::error("JSONStorageDocument::setNodeTypes # No node type definitions for document type \"%s\" "
                           "(document %s)",
                           m_d->documentType.constData(), m_d->documentId.constData());
      return;
    }
    for (const QByteArray& typeName : m_d->nodeTypes->typeNames())
    {
      for (const auto& attribute : m_d->nodeTypes->type(typeName).attributes())
      {
        if (attribute.type == AssetTypeId)
          m_d->assetAttributes[typeName].insert(attribute.name);
      }
    }
  }

  const QString& JSONStorageDocument::dirName() const { return m_d->dirName; }
  void JSONStorageDocument::setDirName(const QString& folder) { m_d->dirName = folder; }
  Torvik::TimeStamp JSONStorageDocument::createdTimestamp() const { return m_d->created; }
  void JSONStorageDocument::setCreatedTimestamp(Torvik::TimeStamp stamp) { m_d->created = stamp; }
  Torvik::TimeStamp JSONStorageDocument::modifiedTimestamp() const { return m_d->modified; }
  void JSONStorageDocument::setModifiedTimestamp(Torvik::TimeStamp stamp) { m_d->modified = stamp; }
  bool JSONStorageDocument::isDirty() const { return m_d->dirty; }
  void JSONStorageDocument::markDirty()
  {
    m_d->touch();
    m_d->forgetChanges();
  }
  void JSONStorageDocument::markClean()
  {
    m_d->dirty = false;
    m_d->metadataUnsaved = false;
    // Nor does a journal make the record write again.
    m_d->journalBytes = 0;
    m_d->journalSince = 0;
    m_d->forgetChanges();
  }
  bool JSONStorageDocument::hasUnsavedMetadata() const { return m_d->metadataUnsaved; }

  int JSONStorageDocument::nodeCount() const { return int(m_d->nodes.size()); }

  QList<JSONStorageDocument::NodePtr> JSONStorageDocument::nodes() const { return m_d->nodes.values(); }

  JSONStorageDocument::NodePtr JSONStorageDocument::findNode(const QByteArray& id, bool mark)
  {
    if (mark)
      m_d->touch();
    NodePtr node = m_d->nodes.value(id);
    if (mark && node)
      m_d->nodeChanged(id);
    return node;
  }

  void JSONStorageDocument::addNode(const NodePtr& node)
  {
    m_d->nodes.insert(node->id, node);
    m_d->nodeChanged(node->id);
    if (node->parentId.isEmpty())
      return;
    m_d->touch();
    if (const NodePtr parent = m_d->nodes.value(node->parentId))
      parent->addChild(node->id);
  }

  bool JSONStorageDocument::removeNode(const QByteArray& id)
  {
    const auto it = m_d->nodes.find(id);
    if (it == m_d->nodes.end())
      return false;
    const NodePtr node = it.value();
    if (!node->parentId.isEmpty())
    {
      m_d->touch();
      if (const NodePtr parent = m_d->nodes.value(node->parentId))
        parent->removeChild(id);
    }
    m_d->nodes.erase(it);
    m_d->nodeRemoved(id);
    return true;
  }

  int JSONStorageDocument::removeSubtree(const QByteArray& id)
  {
    if (!m_d->nodes.contains(id))
      return 0;
    // The ids below the node, collected first: a child set that leads back
    // up (a broken file) must not loop.
    QList<QByteArray> order{id};
    QSet<QByteArray> seen{id};
    for (int i = 0; i < order.size(); ++i)
    {
      const NodePtr node = m_d->nodes.value(order[i]);
      if (!node)
        continue;
      for (const QByteArray& child : node->children)
      {
        if (!seen.contains(child))
        {
          seen.insert(child);
          order << child;
        }
      }
    }
    removeNode(id);
    m_d->touch();
    int removed = 1;
    for (int i = 1; i < order.size(); ++i)
    {
      if (m_d->nodes.remove(order[i]) == 0)
        continue;
      m_d->nodeRemoved(order[i]);
      ++removed;
    }
    return removed;
  }

  void JSONStorageDocument::dropNodeDataFromRAM()
  {
    if (!m_d->rootNodeId.isEmpty() && m_d->assetsStale)
      scanNodeAssetsFromNodes();
    m_d->nodes.clear();
    m_d->rootNodeId.clear();
    m_d->nodeTexts.clear();
    m_d->forgetChanges();
  }

  std::unique_ptr<JSONStorageDocument> JSONStorageDocument::cloneForReading() const
  {
    auto copy = std::make_unique<JSONStorageDocument>();
    D& d = *copy->m_d;
    d.documentId = m_d->documentId;
    d.rootNodeId = m_d->rootNodeId;
    d.documentType = m_d->documentType;
    d.documentName = m_d->documentName;
    d.documentVersion = m_d->documentVersion;
    d.passwords = m_d->passwords;
    d.size = m_d->size;
    d.documentState = m_d->documentState;
    d.nodeTypes = m_d->nodeTypes;
    d.assetAttributes = m_d->assetAttributes;
    d.created = m_d->created;
    d.modified = m_d->modified;
    d.nodes.reserve(m_d->nodes.size());
    for (auto it = m_d->nodes.constBegin(); it != m_d->nodes.constEnd(); ++it)
      d.nodes.insert(it.key(), it.value()->clone());
    d.dirty = false;
    return copy;
  }

  const QSet<QByteArray>& JSONStorageDocument::nodeAssets()
  {
    if (m_d->assetsStale)
    {
      if (!m_d->rootNodeId.isEmpty())
        scanNodeAssetsFromNodes();
      else
        scanNodeAssetsFromFile();
    }
    return m_d->nodeAssets;
  }

  void JSONStorageDocument::scanNodeAssetsFromNodes()
  {
    m_d->nodeAssets.clear();
    m_d->assetsStale = false;
    for (const NodePtr& node : std::as_const(m_d->nodes))
    {
      const auto names = m_d->assetAttributes.constFind(node->type);
      if (names == m_d->assetAttributes.constEnd())
        continue;
      for (const QByteArray& attributeName : names.value())
      {
        const auto record = node->attribute(attributeName);
        JSONStorageAttributeSimple* simple = record ? record->asSimpleAttribute() : nullptr;
        if (!simple)
          continue;
        const QByteArray hash = assetHashOf(simple->value);
        if (!hash.isEmpty())
          m_d->nodeAssets.insert(hash);
      }
    }
  }

  void JSONStorageDocument::scanNodeAssetsFromFile()
  {
    m_d->nodeAssets.clear();
    m_d->assetsStale = false;
    if (m_d->dirName.isEmpty())
      return;
    JSONStorageJournal journal(journalFilename());
    QJsonObject object = Torvik::JsonPreScan::parse(readFileWithBackup(nodedataFilename())).object();
    journal.replay(object);
    for (const QJsonValue& element : object.value(QLatin1String("nodes")).toArray())
    {
      const QJsonObject node = element.toObject();
      const auto names = m_d->assetAttributes.constFind(bytesOf(node.value(QLatin1String("type"))));
      if (names == m_d->assetAttributes.constEnd())
        continue;
      for (const QJsonValue& attribute : node.value(QLatin1String("attributes")).toArray())
      {
        const QJsonObject record = attribute.toObject();
        if (!names.value().contains(bytesOf(record.value(QLatin1String("name")))))
          continue;
        const QByteArray value = QByteArray::fromBase64(record.value(QLatin1String("value")).toString().toLatin1());
        const QByteArray hash = assetHashOf(value);
        if (!hash.isEmpty())
          m_d->nodeAssets.insert(hash);
      }
    }
  }

  // Files

  QString JSONStorageDocument::metadataFilename() const { return metadataFilename(m_d->dirName); }

  QString JSONStorageDocument::nodedataFilename() const { return nodedataFilename(m_d->dirName); }

  QString JSONStorageDocument::journalFilename() const { return JSONStorageJournal::path(m_d->dirName); }

  QString JSONStorageDocument::metadataFilename(const QString& folder)
  {
    return folder + QLatin1Char('/') + jsonDocumentInfoFileName();
  }

  QString JSONStorageDocument::nodedataFilename(const QString& folder)
  {
    return folder + QLatin1Char('/') + jsonDocumentNodesFileName();
  }

  bool JSONStorageDocument::metadataFileExists() const
  {
    return !m_d->dirName.isEmpty() && QFileInfo::exists(metadataFilename());
  }

  bool JSONStorageDocument::nodedataFileExists() const
  {
    return !m_d->dirName.isEmpty() && QFileInfo::exists(nodedataFilename());
  }

  QByteArray JSONStorageDocument::readFileWithBackup(const QString& path, int retries)
  {
    const QString backup = path + QStringLiteral(".backup");
    const QFileInfo main(path);
    const QFileInfo twin(backup);
    QString chosen = path;
    if (twin.isReadable())
    {
      if (main.isReadable() && main.isFile())
      {
        if (main.lastModified() < twin.lastModified() || (twin.size() > 0 && main.size() == 0))
          chosen = backup;
      }
      else
      {
        chosen = backup;
      }
    }
    int tries = 0;
    for (;;)
    {
      QFile file(chosen);
      if (file.open(QIODevice::ReadOnly))
        return file.readAll();
      Torvik::Trace::warning("Could not open %s: %s", chosen.toUtf8().constData(),
                             file.errorString().toUtf8().constData());
      if (chosen == path && twin.isReadable())
      {
        QFile other(backup);
        if (other.open(QIODevice::ReadOnly))
          return other.readAll();
      }
      if (tries >= retries || !QFileInfo::exists(path))
        return QByteArray();
      Torvik::Sleep::sleepS(1);
      ++tries;
    }
  }

  QJsonObject JSONStorageDocument::loadMetadata(const QString& path)
  {
    const QByteArray text = readFileWithBackup(path);
    if (text.isEmpty())
    {
      Torvik::Trace::error("JSONStorageDocument::loadMetadata # Could not open %s", path.toUtf8().constData());
      return QJsonObject();
    }
    QString error;
    const QJsonDocument document = Torvik::JsonPreScan::parse(text, &error);
    if (document.isNull())
    {
      Torvik::Trace::error("JSONStorageDocument::loadMetadata # %s %s", path.toUtf8().constData(),
                           error.toUtf8().constData());
      return QJsonObject();
    }
    return document.object();
  }

  bool JSONStorageDocument::loadMetadataFromFile(bool checkVersion)
  {
    const QString path = metadataFilename();
    const QByteArray text = readFileWithBackup(path);
    if (text.isEmpty())
    {
      Torvik::Trace::error("JSONStorageDocument::loadMetadataFromFile # Could not open %s", path.toUtf8().constData());
      return false;
    }
    QString error;
    const QJsonDocument document = Torvik::JsonPreScan::parse(text, &error);
    if (document.isNull())
      Torvik::Trace::error("JSONStorageDocument::loadMetadataFromFile # %s %s", m_d->dirName.toUtf8().constData(),
                           error.toUtf8().constData());
    return loadMetadataFromJSON(document.object(), checkVersion);
  }

  bool JSONStorageDocument::loadMetadataFromJSON(const QJsonObject& object, bool checkVersion)
  {
    if (object.isEmpty())
      return false;
    const int version = parseVersion(object.value(QLatin1String("version")));
    const QByteArray type = bytesOf(object.value(QLatin1String("type")));
    const int current = currentJSONVersion(type);
    if (version > current && checkVersion)
    {
      Torvik::Trace::warning("JSONStorageDocument::loadMetadataFromJSON # Too new version: %d > %d for %s", version,
                             current, type.constData());
      return false;
    }
    m_d->documentId = bytesOf(object.value(QLatin1String("id")));
    m_d->documentType = type;
    m_d->documentName = object.value(QLatin1String("name")).toString();
    m_d->documentVersion = version;
    bool stateKnown = false;
    m_d->documentState = toDocumentState(bytesOf(object.value(QLatin1String("state"))), &stateKnown);
    m_d->created = parseIsoTime(object.value(QLatin1String("created")));
    m_d->modified = parseIsoTime(object.value(QLatin1String("modified")));
    bool sizeOk = false;
    const qulonglong size = object.value(QLatin1String("size")).toString().toULongLong(&sizeOk);
    m_d->size = sizeOk ? size : 0;
    const auto readPassword = [this, &object](const char* prefix, DocumentPasswordType type) {
      const QString base = QLatin1String(prefix);
      const QByteArray scheme = bytesOf(object.value(base + QLatin1String("_password_scheme")));
      const QByteArray salt = bytesOf(object.value(base + QLatin1String("_password_salt")));
      const QByteArray hash = bytesOf(object.value(base + QLatin1String("_password_hash")));
      ServerDocumentPassword record;
      if (!salt.isEmpty() && !hash.isEmpty())
        record.set(scheme, salt, hash);
      m_d->passwords.setPassword(record, type);
    };
    readPassword("main", DocumentPasswordMain);
    readPassword("access", DocumentPasswordAccess);
    return !m_d->documentId.isEmpty() && !m_d->documentName.isEmpty() && !m_d->documentType.isEmpty() && stateKnown;
  }

  bool JSONStorageDocument::loadNodedataFromFile()
  {
    if (!m_d->nodeTypes)
    {
      Torvik::Trace::error("JSONStorageDocument::loadNodedataFromFile # No node type definitions for document type "
                           "\"%s\" (document %s)",
                           m_d->documentType.constData(), m_d->documentId.constData());
      return false;
    }
    // The journal is opened before the node file is read (see
    // JSONStorageJournal).
    JSONStorageJournal journal(journalFilename());
    const QString path = nodedataFilename();
    const QByteArray text = readFileWithBackup(path);
    if (text.isEmpty())
    {
      Torvik::Trace::error("JSONStorageDocument::loadNodedataFromFile # Empty json from %s", path.toUtf8().constData());
      return false;
    }
    QString error;
    const QJsonDocument document = Torvik::JsonPreScan::parse(text, &error);
    if (document.isNull())
    {
      Torvik::Trace::error("JSONStorageDocument::loadNodedataFromFile # %s (%s)", error.toUtf8().constData(),
                           path.toUtf8().constData());
      return false;
    }
    QJsonObject object = document.object();
    const JSONStorageJournal::Replay replayed = journal.replay(object);
    if (!loadNodedataFromJSON(object))
      return false;
    // The table is what the node file and the journal's whole records say;
    // later changes may go on in the journal unless it ends in a torn
    // record, which would hide them from the next reader.
    m_d->journalAppendable = !replayed.torn();
    m_d->journalBytes = replayed.goodBytes;
    m_d->journalSince = replayed.goodBytes > 0 ? D::nowMs() : 0;
    return true;
  }

  bool JSONStorageDocument::loadNodedataFromJSON(const QJsonObject& object)
  {
    if (!m_d->nodeTypes)
    {
      Torvik::Trace::error("JSONStorageDocument::loadNodedataFromJSON # No node type definitions for document type "
                           "\"%s\" (document %s)",
                           m_d->documentType.constData(), m_d->documentId.constData());
      return false;
    }
    m_d->nodes.clear();
    m_d->rootNodeId.clear();
    const QJsonArray list = object.value(QLatin1String("nodes")).toArray();
    m_d->nodes.reserve(list.size());
    for (const QJsonValue& element : list)
    {
      auto node = std::make_shared<JSONStorageNode>();
      const QJsonObject record = element.toObject();
      if (!node->fromJsonObject(record, m_d->nodeTypes.get()))
      {
        Torvik::Trace::error("JSONStorageDocument::loadNodedataFromJSON # Error parsing object %s : %s",
                             bytesOf(record.value(QLatin1String("id"))).constData(),
                             bytesOf(record.value(QLatin1String("type"))).constData());
        m_d->nodes.clear();
        return false;
      }
      m_d->nodes.insert(node->id, node);
    }
    const QByteArray rootId = bytesOf(object.value(QLatin1String("rootNodeId")));
    if (rootId.isEmpty())
    {
      Torvik::Trace::error("JSONStorageDocument::loadNodedataFromJSON # Empty root node id");
      m_d->nodes.clear();
      return false;
    }
    const NodePtr root = m_d->nodes.value(rootId);
    if (!root)
    {
      Torvik::Trace::error("JSONStorageDocument::loadNodedataFromJSON # No root node %s", rootId.constData());
      m_d->nodes.clear();
      return false;
    }
    for (const NodePtr& node : std::as_const(m_d->nodes))
    {
      if (node->parentId.isEmpty() || node == root)
        continue;
      if (const NodePtr parent = m_d->nodes.value(node->parentId))
        parent->addChild(node->id);
      else
        Torvik::Trace::error("JSONStorageDocument::loadNodedataFromJSON # Missing parent %s when creating hierarchy",
                             node->parentId.constData());
    }
    // Only what hangs below the root is the document; nodes whose parent is
    // missing (and their subtrees, and parent loops) are dropped. The walk
    // goes breadth first with the depth of each node, without recursion.
    QSet<QByteArray> reached{rootId};
    std::vector<std::pair<NodePtr, int>> level{{root, 0}};
    bool tooDeep = false;
    for (size_t i = 0; i < level.size(); ++i)
    {
      const auto [node, depth] = level[i];
      if (depth >= MaxNodeDepth)
      {
        if (!node->children.isEmpty())
          tooDeep = true;
        node->children.clear();
        continue;
      }
      for (const QByteArray& childId : std::as_const(node->children))
      {
        if (reached.contains(childId))
          continue;
        reached.insert(childId);
        level.emplace_back(m_d->nodes.value(childId), depth + 1);
      }
    }
    if (tooDeep)
      Torvik::Trace::error("JSONStorageDocument::loadNodedataFromJSON # Nodes deeper than %d levels dropped in %s",
                           MaxNodeDepth, m_d->documentId.constData());
    root->parentId.clear();
    if (reached.size() != m_d->nodes.size())
    {
      const int orphans = int(m_d->nodes.size() - reached.size());
      for (auto it = m_d->nodes.begin(); it != m_d->nodes.end();)
      {
        if (reached.contains(it.key()))
          ++it;
        else
          it = m_d->nodes.erase(it);
      }
      Torvik::Trace::error("JSONStorageDocument::loadNodedataFromJSON # Dropped %d orphan nodes of document %s",
                           orphans, m_d->documentId.constData());
    }
    m_d->rootNodeId = rootId;
    m_d->dirty = false;
    m_d->assetsStale = true;
    m_d->nodeTexts.clear();
    m_d->forgetChanges();
    return true;
  }

  bool JSONStorageDocument::load() { return loadMetadataFromFile(true) && loadNodedataFromFile(); }

  QJsonObject JSONStorageDocument::metadataJSON() const
  {
    QJsonObject object;
    object.insert(QStringLiteral("id"), utf8(m_d->documentId));
    object.insert(QStringLiteral("type"), utf8(m_d->documentType));
    object.insert(QStringLiteral("name"), m_d->documentName);
    object.insert(QStringLiteral("version"), QString::number(m_d->documentVersion));
    object.insert(QStringLiteral("state"), utf8(toStateString(m_d->documentState)));
    if (m_d->created.value() > 0)
      object.insert(QStringLiteral("created"), isoTime(m_d->created));
    if (m_d->modified.value() > 0)
      object.insert(QStringLiteral("modified"), isoTime(m_d->modified));
    object.insert(QStringLiteral("size"), QString::number(qulonglong(m_d->size)));
    const auto writePassword = [&object](const char* prefix, const ServerDocumentPassword& record) {
      if (record.hash().isEmpty())
        return;
      const QString base = QLatin1String(prefix);
      object.insert(base + QLatin1String("_password_scheme"), utf8(record.scheme()));
      object.insert(base + QLatin1String("_password_salt"), utf8(record.salt()));
      object.insert(base + QLatin1String("_password_hash"), utf8(record.hash()));
    };
    writePassword("main", m_d->passwords.password(DocumentPasswordMain));
    writePassword("access", m_d->passwords.password(DocumentPasswordAccess));
    return object;
  }

  QByteArray JSONStorageDocument::nodesJSON() const
  {
    // Parents before children, siblings by id, then whatever the root does
    // not reach, by id: the same tree always gives the same bytes.
    QList<NodePtr> order;
    order.reserve(m_d->nodes.size());
    QSet<QByteArray> written;
    if (const NodePtr root = m_d->nodes.value(m_d->rootNodeId))
    {
      order << root;
      written.insert(root->id);
    }
    for (int i = 0; i < order.size(); ++i)
    {
      QList<QByteArray> children = order[i]->children.values();
      std::sort(children.begin(), children.end());
      for (const QByteArray& childId : children)
      {
        const NodePtr child = m_d->nodes.value(childId);
        if (child && !written.contains(childId))
        {
          written.insert(childId);
          order << child;
        }
      }
    }
    if (order.size() != m_d->nodes.size())
    {
      QList<QByteArray> rest;
      for (auto it = m_d->nodes.constBegin(); it != m_d->nodes.constEnd(); ++it)
      {
        if (!written.contains(it.key()))
          rest << it.key();
      }
      std::sort(rest.begin(), rest.end());
      for (const QByteArray& id : rest)
        order << m_d->nodes.value(id);
    }
    qsizetype size = 64 + m_d->rootNodeId.size();
    for (const NodePtr& node : std::as_const(order))
      size += m_d->nodeText(*node).size() + 1;
    QByteArray out;
    out.reserve(size);
    out += "{\"nodes\":[";
    bool first = true;
    for (const NodePtr& node : std::as_const(order))
    {
      if (!first)
        out += ',';
      first = false;
      out += m_d->nodeText(*node);
    }
    out += "],\"rootNodeId\":";
    out += jsonStringLiteral(m_d->rootNodeId);
    out += '}';
    return out;
  }

  bool JSONStorageDocument::saveMetadata() const
  {
    if (m_d->documentType.isEmpty() || m_d->dirName.isEmpty())
      return false;
    if (!QDir().mkpath(m_d->dirName))
      Torvik::Trace::error("JSONStorageDocument::saveMetadata # Cannot create %s", m_d->dirName.toUtf8().constData());
    const QByteArray text = QJsonDocument(metadataJSON()).toJson(QJsonDocument::Indented);
    const QByteArray path = QFile::encodeName(metadataFilename());
    // The main file stays as it was when its write fails; the reader
    // prefers the newer twin.
    m_d->metadataUnsaved = !Torvik::FileUtils::writeTextFile(path.constData(), text.constData()) &&
                           !Torvik::FileUtils::writeTextFile((path + ".backup").constData(), text.constData());
    return !m_d->metadataUnsaved;
  }

  bool JSONStorageDocument::saveNodedata()
  {
    if (m_d->dirName.isEmpty())
      return false;
    if (!QDir().mkpath(m_d->dirName))
      Torvik::Trace::error("JSONStorageDocument::saveNodedata # Cannot create %s", m_d->dirName.toUtf8().constData());
    if (m_d->rootNodeId.isEmpty())
      return true;
    if (!m_d->journalAppendable || !QFileInfo::exists(nodedataFilename()))
      return writeNodedataWhole();
    if (m_d->changedNodes.isEmpty() && m_d->removedNodes.isEmpty())
    {
      // Marked, but nothing changed: the files hold the state.
      m_d->dirty = false;
      return true;
    }
    const QByteArray payload = m_d->changesPayload();
    if (payload.isEmpty())
      return writeNodedataWhole();
    if (!m_d->appendChanges(journalFilename(), payload))
    {
      // Still dirty: the next save writes the file whole.
      m_d->dirty = true;
      return false;
    }
    m_d->dirty = false;
    return true;
  }

  bool JSONStorageDocument::compactNodedata()
  {
    if (m_d->dirName.isEmpty())
      return false;
    if (m_d->rootNodeId.isEmpty())
      return true;
    if (!m_d->dirty && m_d->journalAppendable && m_d->journalBytes == 0 && m_d->changedNodes.isEmpty() &&
        m_d->removedNodes.isEmpty() && !QFileInfo::exists(journalFilename()))
      return true;
    if (!QDir().mkpath(m_d->dirName))
      Torvik::Trace::error("JSONStorageDocument::compactNodedata # Cannot create %s",
                           m_d->dirName.toUtf8().constData());
    return writeNodedataWhole();
  }

  bool JSONStorageDocument::writeNodedataWhole()
  {
    const QString journal = journalFilename();
    // The journal first ends at the state about to be written, so that a
    // crash after the node file is replaced but before the journal is cut
    // replays to that same state.
    const bool pending = !m_d->changedNodes.isEmpty() || !m_d->removedNodes.isEmpty();
    if (m_d->journalAppendable && m_d->journalBytes > 0 && pending)
    {
      const QByteArray payload = m_d->changesPayload();
      if (!payload.isEmpty())
        m_d->appendChanges(journal, payload);
    }
    const QString path = nodedataFilename();
    const auto written =
      Torvik::FileReplace::replaceFile(path, nodesJSON(), Torvik::FileReplace::NewFileAccess::Default);
    if (!written)
    {
      Torvik::Trace::error("JSONStorageDocument::saveNodedata # Failed to write %s: %s (the file is left as it was)",
                           path.toUtf8().constData(), written.error().reason.toUtf8().constData());
      // Still dirty: the next autosave tries again.
      m_d->dirty = true;
      return false;
    }
    // The new node file is on disk, its folder flushed: the journal may go.
    // One that cannot go would replay older states over later changes, so
    // the save counts as failed and no record is appended until it is gone.
    if (!JSONStorageJournal::cut(journal))
    {
      m_d->dirty = true;
      m_d->journalAppendable = false;
      return false;
    }
    m_d->changedNodes.clear();
    m_d->removedNodes.clear();
    m_d->journalAppendable = true;
    m_d->journalBytes = 0;
    m_d->journalSince = 0;
    m_d->dirty = false;
    return true;
  }

  int64_t JSONStorageDocument::journalBytes() const { return m_d->journalBytes; }

  int64_t JSONStorageDocument::journalAgeMs() const
  {
    return m_d->journalBytes > 0 ? D::nowMs() - m_d->journalSince : 0;
  }

  bool JSONStorageDocument::save() { return saveMetadata() && saveNodedata(); }

  int JSONStorageDocument::currentJSONVersion(const QByteArray& documentType)
  {
    const auto migrations = JSONMigrations::instance().documentMigrations(documentType);
    return migrations ? migrations->lastMigrationVersion() : 0;
  }
} // namespace Tandel
