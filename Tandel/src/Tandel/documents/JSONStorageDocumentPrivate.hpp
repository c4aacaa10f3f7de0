// Tandel/documents/JSONStorageDocumentPrivate.hpp - the private side of
// JSONStorageDocument, shared by its sources.
//
// Not API: included only by JSONStorageDocument.cpp, JSONStorageDocumentFiles.cpp
// and JSONStorageRecords.cpp, and may change without notice.
#pragma once

#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/JSONStorageJournal.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QHash>
#include <QtCore/QJsonValue>
#include <QtCore/QSet>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Tandel
{
  namespace JSONStorageText
  {
    // The whole text, zero bytes included: the QByteArray form of
    // QString::fromUtf8 stops at the first zero, which would cut names and
    // ids (and merge siblings) when a tree is written.
    inline QString utf8(const QByteArray& bytes) { return QString::fromUtf8(bytes.constData(), bytes.size()); }

    inline QByteArray bytesOf(const QJsonValue& value) { return value.toString().toUtf8(); }
  } // namespace JSONStorageText

  /// A rewrite of the node file that runs beside the save rounds: the text
  /// of the state as of its start, written on a thread of its own.
  struct JSONStorageCompaction
  {
    /// One node as of the start: its id, its parent's and its text.
    struct Node
    {
      QByteArray id;
      QByteArray parentId;
      QByteArray text;
    };

    QString folder;
    /// Taken on the worker (the texts are shared with its cache, not
    /// copied); the rewrite's thread puts them in the order of the writer.
    std::vector<Node> nodes;
    QByteArray rootNodeId;
    std::mutex mutex;
    std::condition_variable ended;
    /// Under `mutex`.
    bool done = false;
    bool written = false;
    QString error;
  };

  class JSONStorageDocument::D
  {
  public:
    ~D()
    {
      if (compactionThread.joinable())
        compactionThread.join();
    }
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
    /// Names in `dirName` that every save round uses, made when the folder
    /// is set rather than once a round: the node file (in the file
    /// system's encoding) and the two journals.
    QByteArray encodedNodesPath;
    QString journalPath;
    QString nextJournalPath;
    bool dirty = false;
    /// Set by a failed metadata write; the next successful one clears it.
    mutable bool metadataUnsaved = false;
    Torvik::TimeStamp created{0};
    Torvik::TimeStamp modified{0};
    QHash<QByteArray, NodePtr> nodes;
    QSet<QByteArray> nodeAssets;
    bool assetsStale = true;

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

    /// The rewrite running beside the save rounds, and its thread; null
    /// and not joinable without one.
    std::shared_ptr<JSONStorageCompaction> compaction;
    std::thread compactionThread;
    /// Whether records go to the second journal: from the start of a
    /// rewrite beside the rounds until it ended with the second journal in
    /// the place of the first. Bytes appended to it, and when its first
    /// record was written (steady clock, ms).
    bool nextActive = false;
    int64_t nextBytes = 0;
    int64_t nextSince = 0;
    /// Appends to the journal the records go to, kept open between saves;
    /// it opens the journal again when that is another file.
    JSONStorageJournal::Writer journalWriter;

    const QString& activeJournal() const { return nextActive ? nextJournalPath : journalPath; }

    void touch()
    {
      dirty = true;
      assetsStale = true;
    }

    /// `node` (listed under `id`) is handed out for change or added: its
    /// text is made again when next written.
    void nodeChanged(const QByteArray& id, const JSONStorageNode& node)
    {
      changedNodes.insert(id);
      removedNodes.remove(id);
      node.writtenText.clear();
    }

    void nodeRemoved(const QByteArray& id)
    {
      changedNodes.remove(id);
      removedNodes.insert(id);
    }

    /// The node table no longer follows from the files by the recorded
    /// changes: the next save writes the file whole.
    void forgetChanges()
    {
      changedNodes.clear();
      removedNodes.clear();
      journalAppendable = false;
    }

    /// The node's compact JSON, made when it changed since it was last made.
    static const QByteArray& nodeText(const JSONStorageNode& node)
    {
      if (node.writtenText.isEmpty())
        node.writeJson(node.writtenText);
      return node.writtenText;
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
      if (!journalWriter.append(path, record, &error))
      {
        Torvik::Trace::error("JSONStorageDocument::saveNodedata # Could not append to %s: %s",
                             path.toUtf8().constData(), error.toUtf8().constData());
        journalAppendable = false;
        return false;
      }
      if (journalBytes == 0)
        journalSince = nowMs();
      journalBytes += record.size();
      if (nextActive)
      {
        if (nextBytes == 0)
          nextSince = nowMs();
        nextBytes += record.size();
      }
      changedNodes.clear();
      removedNodes.clear();
      return true;
    }
  };
} // namespace Tandel
