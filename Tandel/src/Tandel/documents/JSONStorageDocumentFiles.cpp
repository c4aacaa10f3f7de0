// Tandel/documents/JSONStorageDocumentFiles.cpp - the two files of a stored
// document: reading, writing, and the node journal's part in both.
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
#include <cmath>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Tandel
{
  namespace
  {
    using JSONStorageText::bytesOf;
    using JSONStorageText::utf8;

    // A JSON string literal, quotes included, escaped by the JSON writer.
    QByteArray jsonStringLiteral(const QByteArray& text)
    {
      const QByteArray array = QJsonDocument(QJsonArray{utf8(text)}).toJson(QJsonDocument::Compact);
      // "[" literal "]"
      return array.mid(1, array.size() - 2);
    }

    // Times are written to the millisecond (whole seconds without a
    // fraction, as files have always held them) and read back to the same
    // millisecond: both ways round, so a save after a reload writes the
    // same text again.
    /// The time to the millisecond, cut as every other reading of a time
    /// stamp cuts it (TimeStamp::milliseconds, the times the REST API
    /// answers), so that a restart shows the millisecond shown before it.
    /// The millisecond that the stamp shows as a date-time (`asQDateTime`,
    /// which every answer that shows the time uses): near the end of a
    /// millisecond its double division and the stamp's integer milliseconds
    /// can name neighbouring ones, and the stored time must be the one shown.
    QString isoTime(Torvik::TimeStamp stamp)
    {
      const qint64 ms = stamp.asQDateTime().toMSecsSinceEpoch();
      const QDateTime time = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
      return time.toString(ms % 1000 != 0 ? Qt::ISODateWithMs : Qt::ISODate);
    }

    /// The time stamp in the middle of the millisecond read: cut again to
    /// milliseconds, either way (the integer milliseconds or the date-time),
    /// it gives that millisecond back; a stamp at its start could show the
    /// millisecond before it as a date-time.
    Torvik::TimeStamp parseIsoTime(const QJsonValue& value)
    {
      const QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
      if (!time.isValid())
        return Torvik::TimeStamp(0);
      // Seconds and milliseconds apart: the milliseconds since 1970 in
      // fractions would overflow 64 bits.
      const int64_t ms = time.toMSecsSinceEpoch();
      const int64_t within = (ms % 1000) * Torvik::TimeStamp::FRACTIONS_PER_SECOND;
      return Torvik::TimeStamp((ms / 1000) * Torvik::TimeStamp::FRACTIONS_PER_SECOND +
                               (within + Torvik::TimeStamp::FRACTIONS_PER_SECOND / 2) / 1000);
    }

    std::mutex s_compactionHookMutex;
    std::shared_ptr<const std::function<void(const QString&, JSONStorageDocument::CompactionStep)>> s_compactionHook;

    void compactionStep(const QString& folder, JSONStorageDocument::CompactionStep step)
    {
      std::shared_ptr<const std::function<void(const QString&, JSONStorageDocument::CompactionStep)>> hook;
      {
        const std::lock_guard lock(s_compactionHookMutex);
        hook = s_compactionHook;
      }
      if (hook && *hook)
        (*hook)(folder, step);
    }

    /// The node file text of the nodes of a rewrite, in the order of
    /// JSONStorageDocument::nodesJSON: parents before children, siblings by
    /// id, then what the root does not reach, by id. The tree is taken from
    /// the nodes' parent ids, which the children lists of the records
    /// follow.
    /// The first eight bytes of `id` as a number whose order is theirs
    /// (missing bytes count as zero): ids whose leading bytes differ are
    /// ordered by it alone.
    uint64_t leadingBytes(const QByteArray& id)
    {
      uint64_t value = 0;
      const int count = std::min(8, int(id.size()));
      const char* bytes = id.constData();
      for (int i = 0; i < 8; ++i)
        value = (value << 8) | (i < count ? uint64_t(uint8_t(bytes[i])) : 0);
      return value;
    }

    /// Sorts node indexes by id, byte-wise as QByteArray's order. The
    /// leading bytes of each id are taken once into the array being sorted,
    /// so that most comparisons read no id: a sort of a hundred thousand
    /// siblings would otherwise fetch two ids from all over the heap at
    /// every step.
    void sortById(std::vector<size_t>& indexes, const std::vector<JSONStorageCompaction::Node>& nodes)
    {
      std::vector<std::pair<uint64_t, size_t>> keyed;
      keyed.reserve(indexes.size());
      for (const size_t i : indexes)
        keyed.emplace_back(leadingBytes(nodes[i].id), i);
      std::sort(keyed.begin(), keyed.end(), [&nodes](const auto& a, const auto& b) {
        if (a.first != b.first)
          return a.first < b.first;
        return nodes[a.second].id < nodes[b.second].id;
      });
      for (size_t i = 0; i < keyed.size(); ++i)
        indexes[i] = keyed[i].second;
    }

    QByteArray compactionText(const std::vector<JSONStorageCompaction::Node>& nodes, const QByteArray& rootId)
    {
      QHash<QByteArray, size_t> byId;
      byId.reserve(qsizetype(nodes.size()));
      for (size_t i = 0; i < nodes.size(); ++i)
        byId.insert(nodes[i].id, i);
      QHash<QByteArray, std::vector<size_t>> children;
      for (size_t i = 0; i < nodes.size(); ++i)
      {
        if (nodes[i].id != rootId && !nodes[i].parentId.isEmpty() && byId.contains(nodes[i].parentId))
          children[nodes[i].parentId].push_back(i);
      }
      std::vector<size_t> order;
      order.reserve(nodes.size());
      std::vector<bool> written(nodes.size(), false);
      if (const auto root = byId.constFind(rootId); root != byId.constEnd())
      {
        order.push_back(root.value());
        written[root.value()] = true;
      }
      for (size_t i = 0; i < order.size(); ++i)
      {
        const auto below = children.constFind(nodes[order[i]].id);
        if (below == children.constEnd())
          continue;
        std::vector<size_t> sorted = below.value();
        sortById(sorted, nodes);
        for (const size_t child : sorted)
        {
          if (!written[child])
          {
            written[child] = true;
            order.push_back(child);
          }
        }
      }
      if (order.size() != nodes.size())
      {
        std::vector<size_t> rest;
        for (size_t i = 0; i < nodes.size(); ++i)
        {
          if (!written[i])
            rest.push_back(i);
        }
        sortById(rest, nodes);
        order.insert(order.end(), rest.begin(), rest.end());
      }
      qsizetype size = 64 + rootId.size();
      for (const JSONStorageCompaction::Node& node : nodes)
        size += node.text.size() + 1;
      QByteArray out;
      out.reserve(size);
      out += "{\"nodes\":[";
      for (size_t i = 0; i < order.size(); ++i)
      {
        if (i > 0)
          out += ',';
        out += nodes[order[i]].text;
      }
      out += "],\"rootNodeId\":";
      out += jsonStringLiteral(rootId);
      out += '}';
      return out;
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
  } // namespace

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
    finishCompaction(true);
    // The journals are opened before the node file is read, the second
    // first (see JSONStorageJournal).
    JSONStorageJournal next(JSONStorageJournal::nextPath(m_d->dirName));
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
    const JSONStorageJournal::Replay replayedNext = next.replay(object);
    if (!loadNodedataFromJSON(object))
      return false;
    // The table is what the node file and the journals' whole records say;
    // later changes may go on in the journal unless it ends in a torn
    // record, which would hide them from the next reader, or a second
    // journal is there too (a rewrite that did not end): the next save then
    // writes the file whole and cuts both.
    m_d->journalAppendable = !replayed.torn() && !replayedNext.found;
    m_d->nextActive = false;
    m_d->nextBytes = 0;
    m_d->nextSince = 0;
    m_d->journalBytes = replayed.goodBytes + replayedNext.goodBytes;
    m_d->journalSince = m_d->journalBytes > 0 ? D::nowMs() : 0;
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
    // Where the node file is there, so is its folder: only a save that may
    // write the file whole makes sure of the folder (two calls to the file
    // system less in every round that appends).
    const bool appends = m_d->journalAppendable && ::access(m_d->encodedNodesPath.constData(), F_OK) == 0;
    if (!appends && !QDir().mkpath(m_d->dirName))
      Torvik::Trace::error("JSONStorageDocument::saveNodedata # Cannot create %s", m_d->dirName.toUtf8().constData());
    if (m_d->rootNodeId.isEmpty())
      return true;
    if (!appends)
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
    if (!m_d->appendChanges(m_d->activeJournal(), payload))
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
    finishCompaction(true);
    if (!m_d->dirty && m_d->journalAppendable && m_d->journalBytes == 0 && m_d->changedNodes.isEmpty() &&
        m_d->removedNodes.isEmpty() && !m_d->nextActive && !QFileInfo::exists(journalFilename()) &&
        !QFileInfo::exists(JSONStorageJournal::nextPath(m_d->dirName)))
      return true;
    if (!QDir().mkpath(m_d->dirName))
      Torvik::Trace::error("JSONStorageDocument::compactNodedata # Cannot create %s",
                           m_d->dirName.toUtf8().constData());
    return writeNodedataWhole();
  }

  bool JSONStorageDocument::writeNodedataWhole()
  {
    // A rewrite beside the rounds ends first: two writers of one node file
    // could leave the older state in place.
    finishCompaction(true);
    // The journal first ends at the state about to be written, so that a
    // crash after the node file is replaced but before the journal is cut
    // replays to that same state.
    const bool pending = !m_d->changedNodes.isEmpty() || !m_d->removedNodes.isEmpty();
    if (m_d->journalAppendable && m_d->journalBytes > 0 && pending)
    {
      const QByteArray payload = m_d->changesPayload();
      if (!payload.isEmpty())
        m_d->appendChanges(m_d->activeJournal(), payload);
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
    // The new node file is on disk, its folder flushed: the journals may
    // go, the first before the second (the second alone replays to the
    // same state, the first alone would not). One that cannot go would
    // replay older states over later changes, so the save counts as failed
    // and no record is appended until both are gone.
    m_d->journalWriter.close();
    if (!JSONStorageJournal::cut(journalFilename()) ||
        !JSONStorageJournal::cut(JSONStorageJournal::nextPath(m_d->dirName)))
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
    m_d->nextActive = false;
    m_d->nextBytes = 0;
    m_d->nextSince = 0;
    m_d->dirty = false;
    return true;
  }

  bool JSONStorageDocument::startCompaction(std::function<void()> whenWritten)
  {
    if (m_d->compaction || m_d->dirName.isEmpty() || m_d->rootNodeId.isEmpty() || m_d->dirty ||
        !m_d->journalAppendable || m_d->nextActive || !m_d->changedNodes.isEmpty() || !m_d->removedNodes.isEmpty())
      return false;
    const QString nodesPath = nodedataFilename();
    if (!QFileInfo::exists(nodesPath) || !QFileInfo::exists(journalFilename()) ||
        QFileInfo::exists(JSONStorageJournal::nextPath(m_d->dirName)))
      return false;
    auto job = std::make_shared<JSONStorageCompaction>();
    job->folder = m_d->dirName;
    // The state as of the switch: the node file with the first journal
    // applied. Later records go to the second journal. The texts are those
    // the cache holds (a node without one is serialized here); putting them
    // in order and together is left to the rewrite's thread.
    job->nodes.reserve(size_t(m_d->nodes.size()));
    for (auto it = m_d->nodes.constBegin(); it != m_d->nodes.constEnd(); ++it)
      job->nodes.push_back({it.key(), it.value()->parentId, m_d->nodeText(*it.value())});
    job->rootNodeId = m_d->rootNodeId;
    try
    {
      m_d->compactionThread = std::thread([job, nodesPath, whenWritten = std::move(whenWritten)] {
        const QByteArray text = compactionText(job->nodes, job->rootNodeId);
        compactionStep(job->folder, CompactionStep::BeforeWrite);
        const auto written =
          Torvik::FileReplace::replaceFile(nodesPath, text, Torvik::FileReplace::NewFileAccess::Default);
        if (written)
          compactionStep(job->folder, CompactionStep::AfterRename);
        {
          const std::lock_guard lock(job->mutex);
          job->nodes.clear();
          job->written = written.has_value();
          if (!written)
            job->error = written.error().reason;
          job->done = true;
        }
        job->ended.notify_all();
        if (whenWritten)
          whenWritten();
      });
    }
    catch (const std::system_error& e)
    {
      Torvik::Trace::warning("JSONStorageDocument::startCompaction # No thread for the rewrite of %s (%s); it runs "
                             "in the round",
                             nodesPath.toUtf8().constData(), e.what());
      return false;
    }
    m_d->compaction = std::move(job);
    m_d->nextActive = true;
    m_d->nextBytes = 0;
    m_d->nextSince = 0;
    return true;
  }

  bool JSONStorageDocument::isCompacting() const { return m_d->compaction != nullptr; }

  bool JSONStorageDocument::finishCompaction(bool wait)
  {
    const std::shared_ptr<JSONStorageCompaction> job = m_d->compaction;
    if (!job)
      return true;
    {
      std::unique_lock lock(job->mutex);
      if (!job->done && !wait)
        return false;
      job->ended.wait(lock, [&job] { return job->done; });
    }
    m_d->compactionThread.join();
    m_d->compaction.reset();
    if (!job->written)
    {
      // The node file is as it was; the node file with both journals is the
      // state, and the next compaction writes it whole.
      Torvik::Trace::error("JSONStorageDocument::finishCompaction # Could not rewrite the node file of %s: %s; its "
                           "journals stay",
                           job->folder.toUtf8().constData(), job->error.toUtf8().constData());
      return true;
    }
    m_d->journalWriter.close();
    if (!JSONStorageJournal::promoteNext(job->folder))
      return true;
    // The second journal is the journal now, with what was appended to it.
    m_d->nextActive = false;
    m_d->journalBytes = m_d->nextBytes;
    m_d->journalSince = m_d->nextSince;
    m_d->nextBytes = 0;
    m_d->nextSince = 0;
    return true;
  }

  void
  JSONStorageDocument::setCompactionHookForTests(std::function<void(const QString& folder, CompactionStep step)> hook)
  {
    auto shared =
      hook ? std::make_shared<const std::function<void(const QString&, CompactionStep)>>(std::move(hook)) : nullptr;
    const std::lock_guard lock(s_compactionHookMutex);
    s_compactionHook = std::move(shared);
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
