// Tandel/documents/JSONStorageDocument.hpp - one document of the file store as plain
// records: its description ("document-info.json") and its node tree
// ("document-nodes.json") in a folder of its own.
//
// Node changes are saved as records appended to the document's journal
// ("document-nodes.journal", see JSONStorageJournal.hpp); the node file is
// rewritten whole when the journal has grown (compaction), when the node
// table was replaced, and on unloading. The records hold no live objects; the store reads and writes them on its
// worker thread, and only the conversion to and from the live document
// (JSONStorageConversion.cpp) touches server documents and nodes.
#pragma once

#include <Tandel/base/EngineUtils.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>

class QJsonObject;

namespace Tandel
{
  class JSONStorageAttributeSimple;
  class JSONStorageAttributeVectorContainer;
  class ServerAttribute;
  class ServerDocument;
  class ServerDocumentNodeTypes;
  class ServerDocumentPassword;
  class ServerDocumentPasswords;
  class ServerDocumentTypes;
  class ServerNode;

  /// One stored attribute value, without its name.
  class JSONStorageAttribute
  {
  public:
    virtual ~JSONStorageAttribute();
    virtual JSONStorageAttributeSimple* asSimpleAttribute() { return nullptr; }
    virtual JSONStorageAttributeVectorContainer* asVectorContainerAttribute() { return nullptr; }
    [[nodiscard]] virtual QJsonObject toJsonObject() const = 0;
    virtual bool fromJsonObject(const QJsonObject& object) = 0;
    [[nodiscard]] virtual std::shared_ptr<JSONStorageAttribute> clone() const = 0;
  };

  /// One value as the type registry serializes it.
  class JSONStorageAttributeSimple : public JSONStorageAttribute
  {
  public:
    JSONStorageAttributeSimple* asSimpleAttribute() override { return this; }
    /// {"value": base64}.
    [[nodiscard]] QJsonObject toJsonObject() const override;
    bool fromJsonObject(const QJsonObject& object) override;
    [[nodiscard]] std::shared_ptr<JSONStorageAttribute> clone() const override;

    QByteArray value;
  };

  /// `count` serialized elements laid end to end.
  class JSONStorageAttributeVectorContainer : public JSONStorageAttribute
  {
  public:
    JSONStorageAttributeVectorContainer* asVectorContainerAttribute() override { return this; }
    /// {"size": count, "values": base64}.
    [[nodiscard]] QJsonObject toJsonObject() const override;
    bool fromJsonObject(const QJsonObject& object) override;
    [[nodiscard]] std::shared_ptr<JSONStorageAttribute> clone() const override;

    void setValues(const QByteArray& bytes, uint32_t elementCount);
    /// The element operations work on elements of one fixed byte length
    /// (that of `element`). Each refuses (false, logged, nothing changed) an
    /// empty element, an index beyond the elements and stored bytes that are
    /// not a whole number of such elements.
    bool insertElement(int index, const QByteArray& element);
    bool replaceElement(int index, const QByteArray& element);
    /// An index at or beyond `count` changes nothing (true).
    bool eraseElement(int index);

    QByteArray values;
    uint32_t count = 0;
  };

  /// One node of the stored tree.
  class JSONStorageNode
  {
  public:
    using AttributeList = QList<QPair<QByteArray, std::shared_ptr<JSONStorageAttribute>>>;

    virtual ~JSONStorageNode();

    /// Null when the node has no record of that name.
    [[nodiscard]] std::shared_ptr<JSONStorageAttribute> attribute(const QByteArray& attributeName) const;
    void addChild(const QByteArray& childId) { children.insert(childId); }
    void removeChild(const QByteArray& childId) { children.remove(childId); }

    /// Store a value under the name: a new name goes last, a record of the
    /// same kind is replaced in place; false (nothing changed) when the name
    /// holds a record of the other kind.
    bool setSimpleValue(const QByteArray& attributeName, const QByteArray& value);
    bool setVectorValues(const QByteArray& attributeName, const QByteArray& values, uint32_t count);
    /// The live attribute's value (simple or vector container); false for
    /// any other kind. Defined with the conversion to the live document.
    bool setAttribute(ServerAttribute& attribute);

    /// Reads id, parentId, type, name and the attributes that the node type
    /// defines (unknown ones are skipped with a warning). False without
    /// definitions, for an unknown type, or without id or type.
    bool fromJsonObject(const QJsonObject& object, const ServerDocumentNodeTypes* nodeTypes);
    [[nodiscard]] QJsonObject toJsonObject() const;
    /// Appends the compact JSON text of the node.
    void writeJson(QByteArray& out) const;
    /// A copy whose attribute records are copies too.
    [[nodiscard]] std::shared_ptr<JSONStorageNode> clone() const;

    QByteArray id;
    QByteArray type;
    QByteArray name;
    /// Empty for the root.
    QByteArray parentId;
    /// In insertion order; a name occurs at most once.
    AttributeList attributes;
    QSet<QByteArray> children;
    /// The compact JSON text as its document last wrote it, kept so that a
    /// whole write serializes only the nodes changed since; emptied when
    /// its document hands the node out for change. Not copied by `clone`.
    mutable QByteArray writtenText;
  };

  /// The file form of one stored document. Not thread-safe: one thread at a
  /// time (the store's worker) uses it.
  class JSONStorageDocument
  {
  public:
    using NodePtr = std::shared_ptr<JSONStorageNode>;

    /// Parsed node trees deeper than this are cut there (logged); deeper
    /// nodes count as orphans.
    static constexpr int MaxNodeDepth = 1000;

    JSONStorageDocument();
    /// Writes a dirty document (active_autosave, with a folder) first.
    ~JSONStorageDocument();
    JSONStorageDocument(const JSONStorageDocument&) = delete;
    JSONStorageDocument& operator=(const JSONStorageDocument&) = delete;

    /// True for the engine's own id form: 36 characters, lower-case
    /// hexadecimal digits in groups of 8-4-4-4-12 joined by dashes. Only such
    /// ids become folder names.
    static bool isCanonicalId(const QByteArray& id);

    [[nodiscard]] const QByteArray& documentId() const;
    void setDocumentId(const QByteArray& id);
    [[nodiscard]] const QByteArray& rootNodeId() const;
    /// Also marks the document dirty; the next node save writes the file whole.
    void setRootNodeId(const QByteArray& id);
    [[nodiscard]] const QByteArray& documentType() const;
    void setDocumentType(const QByteArray& type);
    [[nodiscard]] const QString& documentName() const;
    void setDocumentName(const QString& name);
    [[nodiscard]] int documentVersion() const;
    void setDocumentVersion(int version);
    [[nodiscard]] const ServerDocumentPasswords& passwords() const;
    void setPasswords(const ServerDocumentPasswords& passwords);
    /// Stores the main (0) or access (1) record and writes the metadata.
    bool setPassword(const ServerDocumentPassword& password, DocumentPasswordType type);
    [[nodiscard]] uint64_t size() const;
    void setSize(uint64_t size);
    [[nodiscard]] DocumentState documentState() const;
    void setDocumentState(DocumentState state);
    [[nodiscard]] bool isArchived() const;
    [[nodiscard]] std::shared_ptr<ServerDocumentNodeTypes> nodeTypes() const;
    /// Also finds the asset attributes of every node type.
    void setNodeTypes(std::shared_ptr<ServerDocumentNodeTypes> types);
    [[nodiscard]] const QString& dirName() const;
    void setDirName(const QString& folder);
    [[nodiscard]] Torvik::TimeStamp createdTimestamp() const;
    void setCreatedTimestamp(Torvik::TimeStamp stamp);
    [[nodiscard]] Torvik::TimeStamp modifiedTimestamp() const;
    void setModifiedTimestamp(Torvik::TimeStamp stamp);

    [[nodiscard]] bool isDirty() const;
    /// The next node save writes the file whole: the change is not known
    /// node by node.
    void markDirty();
    /// Also forgets a metadata write that failed and the journal: the
    /// record writes nothing of what it holds now, not even on destruction.
    void markClean();
    /// True after a metadata write failed (neither the file nor its twin was
    /// written), until one succeeds.
    [[nodiscard]] bool hasUnsavedMetadata() const;

    // Node table
    [[nodiscard]] int nodeCount() const;
    /// For reading: a node changed through this list is not saved.
    [[nodiscard]] QList<NodePtr> nodes() const;
    /// With `mark` the document is marked dirty first, found or not, and the
    /// node found counts as changed (the next save writes it). A node found
    /// without `mark` must not be changed: neither the journal nor the cached
    /// text of the node would see it.
    NodePtr findNode(const QByteArray& id, bool mark);
    /// Stores the node under its id and lists it with its parent.
    void addNode(const NodePtr& node);
    /// Removes the node (not its children); false when unknown.
    bool removeNode(const QByteArray& id);
    /// Removes the node and every node below it; the number removed.
    int removeSubtree(const QByteArray& id);
    /// Empties the node table (the asset set is computed first).
    void dropNodeDataFromRAM();
    /// A document of its own with the same description and node types and
    /// copies of the node records, without a folder (it never writes).
    [[nodiscard]] std::unique_ptr<JSONStorageDocument> cloneForReading() const;

    /// The raw hashes of the assets that the nodes reference.
    const QSet<QByteArray>& nodeAssets();

    // Files
    [[nodiscard]] QString metadataFilename() const;
    [[nodiscard]] QString nodedataFilename() const;
    static QString metadataFilename(const QString& folder);
    static QString nodedataFilename(const QString& folder);
    [[nodiscard]] QString journalFilename() const;
    [[nodiscard]] bool metadataFileExists() const;
    [[nodiscard]] bool nodedataFileExists() const;

    /// The file's bytes, or those of its ".backup" twin when that is newer
    /// (or the file is empty or unreadable); retried while the file exists.
    static QByteArray readFileWithBackup(const QString& path, int retries = 5);
    /// The metadata object of a file; empty (logged) on failure.
    static QJsonObject loadMetadata(const QString& path);

    bool loadMetadataFromFile(bool checkVersion);
    bool loadMetadataFromJSON(const QJsonObject& object, bool checkVersion);
    /// Reads the node file with the journal's whole records applied; a torn
    /// last record (a crash during its write) is left out and the next save
    /// writes the file whole.
    bool loadNodedataFromFile();
    /// Nodes whose parent chain does not reach the root are dropped (logged).
    bool loadNodedataFromJSON(const QJsonObject& object);
    bool load();

    [[nodiscard]] QJsonObject metadataJSON() const;
    /// The text of "document-nodes.json".
    [[nodiscard]] QByteArray nodesJSON() const;
    /// Each replaces its file whole or leaves it as it was. A failed
    /// metadata write puts the text into the ".backup" twin instead.
    bool saveMetadata() const;
    /// Writes nothing (true) without node data in memory; the document
    /// stays dirty when the write fails. Appends the nodes changed and
    /// removed since the last save to the journal and flushes it to disk;
    /// writes the node file whole instead (and cuts the journal) when the
    /// journal cannot take the change: no node file yet, the table
    /// replaced, the root set, a failed or torn journal, or a change larger
    /// than one record.
    bool saveNodedata();
    /// Writes the node file whole through the checked writer and then cuts
    /// the journal; true without node data, or when the node file is the
    /// whole state already. The unsaved changes go to the journal first, so
    /// a crash between the write and the cut replays to the same state.
    bool compactNodedata();
    /// Starts a rewrite of the node file beside the save rounds: the text
    /// of the present state is taken here, and a thread of its own writes
    /// it through the checked writer, while the records of later saves go
    /// to the second journal (JSONStorageJournal::nextPath). False, with
    /// nothing started, when the state cannot be had that way (no node file
    /// or journal, unsaved changes, a journal that takes no records, a
    /// second journal left by an earlier rewrite): compactNodedata then
    /// writes it. `whenWritten` is called on the rewrite's thread when the
    /// write has ended, either way; finishCompaction ends the rewrite.
    bool startCompaction(std::function<void()> whenWritten);
    /// Whether a rewrite that startCompaction started is not ended yet.
    [[nodiscard]] bool isCompacting() const;
    /// Ends the rewrite: after it is written the second journal takes the
    /// place of the first (which goes); a failed one leaves both journals
    /// and the next compaction writes the node file whole. With `wait` it
    /// waits for the write; without, a write still under way is left
    /// running and the result is false. True when no rewrite runs.
    bool finishCompaction(bool wait);
    /// Where the thread of a rewrite beside the rounds stands.
    enum class CompactionStep
    {
      /// The text is taken, nothing written yet.
      BeforeWrite,
      /// The new node file is in place (flushed, folder too); both journals
      /// are still there.
      AfterRename,
    };
    /// For tests: `hook` is called on the rewrite's thread at each step,
    /// with the document's folder; null (the default) calls nothing.
    /// Thread-safe.
    static void setCompactionHookForTests(std::function<void(const QString& folder, CompactionStep step)> hook);
    /// Bytes of whole records in the journals (0 without one).
    [[nodiscard]] int64_t journalBytes() const;
    /// Milliseconds (steady clock) since the first record of the journal
    /// was written or found; 0 without one.
    [[nodiscard]] int64_t journalAgeMs() const;
    bool save();

    /// The last JSON migration version of the type, 0 without migrations.
    static int currentJSONVersion(const QByteArray& documentType);

    // Conversion to and from the live document (JSONStorageConversion.cpp)

    /// The live tree of the node data, built on the calling thread; null
    /// (logged) without root. `recreateGuids` gives every node a new id.
    std::shared_ptr<ServerNode> toServerNode(const std::shared_ptr<ServerDocument>& document, bool recreateGuids);
    void copyMetadataToServerDocument(ServerDocument& serverDocument) const;
    /// The file form of a live document with a root node; `assetHashes`
    /// receives the raw hashes of its asset attributes.
    static std::unique_ptr<JSONStorageDocument> createJSONDocument(ServerDocument& serverDocument,
                                                                   QSet<QByteArray>& assetHashes);
    /// A document read from the compressed texts of an export (migrated to
    /// the current version); null on failure. `preview` receives the
    /// decoded preview bytes.
    static std::unique_ptr<JSONStorageDocument> createJSONDocument(const QByteArray& compressedMetadata,
                                                                   const QByteArray& compressedNodes,
                                                                   const ServerDocumentTypes& types,
                                                                   QByteArray& preview);
    /// The top-level object of qCompress'ed JSON text; empty (logged) on failure.
    static QJsonObject compressedJSONToObject(const QByteArray& bytes);

  private:
    /// The node file whole, then the journal cut (see compactNodedata).
    bool writeNodedataWhole();
    void scanNodeAssetsFromNodes();
    void scanNodeAssetsFromFile();

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
