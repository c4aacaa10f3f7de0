// Tandel/documents/JSONStorageDocument.cpp - a stored document: its description,
// its node table and the assets its nodes reference (the files are in
// JSONStorageDocumentFiles.cpp, the records in JSONStorageRecords.cpp).
#include <Tandel/documents/JSONStorageDocument.hpp>

#include <Tandel/documents/JSONStorageDocumentPrivate.hpp>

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
    using JSONStorageText::bytesOf;
    using JSONStorageText::utf8;

    // One type id serves twice: setNodeTypes picks the asset attributes by it, and assetHashOf
    // creates the deserializer for their values with it. The two uses have to agree, or a value
    // would be read as another type.
    constexpr unsigned int DocumentAssetTypeId = Wendrel::WireTypeId::Asset;

    // The asset hash (raw bytes) of an asset attribute's serialized value;
    // empty when the value holds none or cannot be read.
    QByteArray assetHashOf(const QByteArray& serialized)
    {
      if (serialized.isEmpty())
        return QByteArray();
      // Both statics are built on the first non-empty value and kept for later calls. The registry
      // comes first, so it exists before the reader is created from it and is destroyed after it.
      static const Wendrel::TypeRegistry registry;
      static const Wendrel::VariantDeserializer reader = registry.createVariantDeserializer(DocumentAssetTypeId);
      if (!reader)
        return QByteArray();
      // An unreadable value is logged and counts as no asset, so one bad attribute does not end
      // the scan of the other nodes.
      try
      {
        Wendrel::BundleReaderCore in(serialized);
        const QString text = reader(in).toString();
        // The stored value is hexadecimal text, while the asset set holds raw bytes: the four
        // characters "a1ff" become two bytes. fromHex skips characters that are not hexadecimal
        // digits instead of failing.
        return QByteArray::fromHex(text.toLatin1());
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::warning("JSONStorageDocument::nodeAssets # Unreadable asset value: %s", e.what());
        return QByteArray();
      }
    }
  } // namespace

  // The document


  JSONStorageDocument::JSONStorageDocument() : m_d(std::make_unique<D>()) {}

  JSONStorageDocument::~JSONStorageDocument()
  {
    // The rewrite's thread has to be joined before the members go, since destroying a std::thread
    // that is still joinable ends the process. It also settles journalBytes, which is tested
    // below.
    finishCompaction(true);
    // A copy from cloneForReading may carry the same state, but it has no folder and so returns
    // here without writing.
    if (m_d->documentState != DocumentStateActiveAutosave || m_d->dirName.isEmpty())
      return;
    if (m_d->dirty)
    {
      // saveMetadata also returns true when only the ".backup" twin could be written, so the node
      // file is still rewritten in that case.
      if (saveMetadata())
        compactNodedata();
    }
    else if (m_d->journalBytes > 0)
    {
      // Nothing is unsaved, but the node file lacks the journal's records. Writing it whole now
      // spares the next load the replay.
      compactNodedata();
    }
  }

  bool JSONStorageDocument::isCanonicalId(const QByteArray& id)
  {
    // The length is checked first, which keeps each index of the loop in range: 32 digits and 4
    // dashes make 36.
    if (id.size() != 36)
      return false;
    for (int i = 0; i < 36; ++i)
    {
      const char c = id[i];
      // The dashes follow from the group lengths: 8 digits fill 0 to 7, so the first dash is at 8,
      // the next at 8 + 1 + 4 = 13, then 18 and 23, which leaves 24 to 35 for the last 12 digits.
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
    // A non-empty root id also stands for node data in memory: with an empty one saveNodedata and
    // compactNodedata write nothing, and nodeAssets reads the files instead of the table.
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
    // The new record stays in memory even when the write fails. False also comes back, with
    // nothing tried, while the document has no type or no folder.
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
    // Cleared before the null check, so that names from earlier definitions do not survive;
    // without definitions the asset scans then match no node.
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
        // A type gets an entry only when it has an asset attribute, so the scans pass over nodes
        // of other types after a single lookup.
        if (attribute.type == DocumentAssetTypeId)
          m_d->assetAttributes[typeName].insert(attribute.name);
      }
    }
  }

  const QString& JSONStorageDocument::dirName() const { return m_d->dirName; }
  void JSONStorageDocument::setDirName(const QString& folder)
  {
    // A rewrite under way ends in the folder it started in.
    finishCompaction(true);
    m_d->dirName = folder;
    // Without a folder the paths are left empty, because nodedataFilename of an empty folder would
    // name a file in the root directory. saveNodedata tests for the node file with this encoded
    // form.
    m_d->encodedNodesPath = folder.isEmpty() ? QByteArray() : QFile::encodeName(nodedataFilename(folder));
    m_d->journalPath = folder.isEmpty() ? QString() : JSONStorageJournal::path(folder);
    m_d->nextJournalPath = folder.isEmpty() ? QString() : JSONStorageJournal::nextPath(folder);
  }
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
    // This comes before the resets: ending a rewrite can move the second journal's byte count into
    // journalBytes, which would undo a zero set earlier.
    finishCompaction(true);
    m_d->dirty = false;
    m_d->metadataUnsaved = false;
    // Nor does a journal make the record write again.
    m_d->journalBytes = 0;
    m_d->journalSince = 0;
    m_d->nextActive = false;
    m_d->nextBytes = 0;
    m_d->nextSince = 0;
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
    // The caller receives the table's own record, not a copy, and changes it after this call
    // returns, so the change is reported in advance.
    if (mark && node)
      m_d->nodeChanged(id, *node);
    return node;
  }

  void JSONStorageDocument::addNode(const NodePtr& node)
  {
    // A record already stored under this id is replaced.
    m_d->nodes.insert(node->id, node);
    m_d->nodeChanged(node->id, *node);
    if (node->parentId.isEmpty())
      return;
    m_d->touch();
    // The parent is found only if it is in the table already, so parents have to be added before
    // their children. It is not reported as changed: loading rebuilds the child sets from each
    // node's parentId.
    if (const NodePtr parent = m_d->nodes.value(node->parentId))
      parent->addChild(node->id);
  }

  // The children stay in the table with a parentId that leads nowhere. nodesJSON still writes
  // them, after the tree, and the next load drops them as orphans.
  bool JSONStorageDocument::removeNode(const QByteArray& id)
  {
    const auto it = m_d->nodes.find(id);
    if (it == m_d->nodes.end())
      return false;
    // This pointer keeps the record alive past the erase, so an id passed as a reference to the
    // record's own id is still valid for nodeRemoved.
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
    // The list grows while it is walked, breadth first. For a node A with children B and C, and D
    // below B, it ends with A, B, C and D (siblings in no fixed order), and the result is 4.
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
    // Only the top node needs removeNode, which takes it out of its parent's child set; the
    // parents of the others go along with them.
    removeNode(id);
    // removeNode calls touch only for a node with a parent, so this covers the root.
    m_d->touch();
    int removed = 1;
    for (int i = 1; i < order.size(); ++i)
    {
      // A child id without a record was listed too; it removes nothing and is not counted.
      if (m_d->nodes.remove(order[i]) == 0)
        continue;
      m_d->nodeRemoved(order[i]);
      ++removed;
    }
    return removed;
  }

  void JSONStorageDocument::dropNodeDataFromRAM()
  {
    finishCompaction(true);
    // Once the table is empty, nodeAssets would have to parse the files again, so a stale set is
    // filled while the records are still here. Nothing is saved in this method; changes worth
    // keeping have to be saved before the call.
    if (!m_d->rootNodeId.isEmpty() && m_d->assetsStale)
      scanNodeAssetsFromNodes();
    m_d->nodes.clear();
    // Cleared together with the table, so that a later save returns early and does not replace the
    // node file with an empty tree.
    m_d->rootNodeId.clear();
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
    // Each record is cloned, so later changes to this document do not show in the copy; the node
    // type definitions are shared.
    for (auto it = m_d->nodes.constBegin(); it != m_d->nodes.constEnd(); ++it)
      d.nodes.insert(it.key(), it.value()->clone());
    d.dirty = false;
    return copy;
  }

  const QSet<QByteArray>& JSONStorageDocument::nodeAssets()
  {
    if (m_d->assetsStale)
    {
      // The table is preferred while it is loaded, because it also holds changes that are not in
      // the files yet.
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
        // A record of the vector kind yields null here and is passed over.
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
    // The set counts as current from here on, even if there is no folder or the file cannot be
    // read; it is then empty until something marks it stale again.
    m_d->assetsStale = false;
    if (m_d->dirName.isEmpty())
      return;
    // The opening order is that of loadNodedataFromFile: second journal, first journal, then the
    // node file.
    JSONStorageJournal next(JSONStorageJournal::nextPath(m_d->dirName));
    JSONStorageJournal journal(journalFilename());
    QJsonObject object = Torvik::JsonPreScan::parse(readFileWithBackup(nodedataFilename())).object();
    // Replay runs the other way round from opening: the second journal holds the later records, so
    // it is applied last and its values win.
    journal.replay(object);
    next.replay(object);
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
        // Only a simple record has a "value" key. A vector record keeps its bytes under "values",
        // so it decodes to nothing here and adds no hash, as in the scan of the table.
        const QByteArray value = QByteArray::fromBase64(record.value(QLatin1String("value")).toString().toLatin1());
        const QByteArray hash = assetHashOf(value);
        if (!hash.isEmpty())
          m_d->nodeAssets.insert(hash);
      }
    }
  }

} // namespace Tandel
