// Tandel/documents/JSONStorageJournal.hpp - the append-only journal of a stored
// document's node changes ("document-nodes.journal", beside the node file).
//
// A save round of the file store appends one record holding the nodes that
// changed since the last write (their whole compact JSON, as in the node
// file) and the ids of the nodes removed, then flushes the journal to disk,
// so a flush costs what the change costs. The node file is rewritten whole
// only now and then (compaction), after which the journal is cut. The state
// of a document is its node file with the journal's records applied in
// order; every record sets nodes to their whole state or removes them, so
// applying a record twice changes nothing, and a journal that survives a
// crash between the rewrite and the cut replays to the same state.
//
// While the node file is rewritten beside the save rounds, their records go
// to a second journal, "document-nodes.journal.next": the rewrite holds the
// state as of the switch (the node file with the first journal applied), so
// the state is the node file, then the first journal, then the second, in
// that order, whichever of the rewrite's steps a crash interrupted. Once the
// new node file is on disk the second journal is renamed over the first,
// which removes the first and its records in one step.
//
// Record form (integers little-endian):
//
//   bytes 0-3    "DNJ1"
//   bytes 4-7    payload length L (at most `MaxRecordBytes`)
//   bytes 8-15   the first 8 bytes of the BLAKE3 digest of bytes 4-7 and the payload
//   bytes 16-    the payload: {"put":[node objects],"remove":["id",...]}
//
// A journal may end in zero bytes after its last record: room that the
// writer keeps ahead (see `Writer`), where later records go. Reading stops
// at the first record that is not whole (wrong magic, a
// length beyond the limit or beyond the file, a checksum that fails, a
// payload that is not such an object): that is the torn tail of a write
// that a crash interrupted, and no flush answer covered it. The journal is
// read from disk and so treated as outside input: lengths are checked
// against the limit and the bytes left before anything is allocated, and
// the records and the entries of one record are bounded.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>

class QJsonObject;

namespace Tandel
{
  class JSONStorageJournal
  {
  public:
    /// Bytes of one record's payload; a save round whose changes are larger
    /// rewrites the node file instead.
    static constexpr int64_t MaxRecordBytes = 64 * 1024 * 1024;
    /// Records read from one journal; the store compacts long before.
    static constexpr int MaxRecords = 4'000'000;
    /// Nodes and removed ids in one record.
    static constexpr int64_t MaxRecordEntries = 1'000'000;
    static constexpr int HeaderBytes = 16;

    /// What reading a journal found.
    struct Replay
    {
      /// Whether a journal file was there.
      bool found = false;
      /// Whole records applied.
      int records = 0;
      /// Bytes of the whole records; the journal ends there unless `torn`.
      int64_t goodBytes = 0;
      /// Bytes of the file.
      int64_t fileBytes = 0;
      /// Whole records found after the first bytes that were not one: the
      /// journal is damaged (a write cannot be interrupted in the middle),
      /// not cut short. 0 for a torn tail.
      int recordsAfterDamage = 0;
      /// Zero bytes after the whole records, up to the end of the file: room
      /// kept for later records, not a torn one.
      int64_t spareBytes = 0;
      /// Bytes after the whole records that were not a whole record.
      [[nodiscard]] bool torn() const { return fileBytes > goodBytes + spareBytes; }
      [[nodiscard]] bool damaged() const { return recordsAfterDamage > 0; }
    };

    /// Opens the journal at `path` for reading, if there is one. Readers open
    /// the journal before the node file: a compaction that ends in between
    /// then leaves them an older journal over a newer node file, which
    /// replays to the same state, never an older node file without its
    /// journal.
    explicit JSONStorageJournal(const QString& path);
    ~JSONStorageJournal();
    JSONStorageJournal(const JSONStorageJournal&) = delete;
    JSONStorageJournal& operator=(const JSONStorageJournal&) = delete;

    [[nodiscard]] bool exists() const;
    /// Applies the whole records, in order, to `nodes` (the object of a node
    /// file: "nodes" and "rootNodeId"); a node that a record puts replaces
    /// the one of the same id in place or goes last.
    Replay replay(QJsonObject& nodes);

    /// The file name beside the node file in `folder`.
    static QString path(const QString& folder);
    /// The second journal of `folder`, which takes the records while the
    /// node file is rewritten; replayed after the first.
    static QString nextPath(const QString& folder);
    /// After a rewrite of the node file (on disk, folder flushed): the second
    /// journal of `folder`, when there is one, replaces the first (rename,
    /// then the folder flushed); without one the first is removed. True when
    /// done; false (logged) leaves both journals, which still replay to the
    /// same state.
    static bool promoteNext(const QString& folder);
    /// The payload of a record.
    static QByteArray payload(const QList<QByteArray>& nodeTexts, const QList<QByteArray>& removedIds);
    /// The record of a payload, header included.
    static QByteArray record(const QByteArray& payload);
    /// Appends the record to the journal at `path` (created when missing,
    /// with its folder flushed) and flushes it to disk. On failure the
    /// journal is cut back to its old length where possible (one made for
    /// the record is removed), `error` says why, and the result is false.
    static bool append(const QString& path, const QByteArray& record, QString* error);
    /// The end of the whole records of the journal at `path` (every header
    /// checked, and with `checkSums` every checksum), 0 without a journal:
    /// the length that holds the records without the room after them.
    static int64_t recordsEnd(const QString& path, bool checkSums);

    /// Appends records to one journal, kept open between appends. The file
    /// keeps room ahead of its records, written as zero bytes and flushed
    /// with the file's length, so that an append overwrites bytes the file
    /// already holds: flushing it then writes the record's bytes and
    /// nothing of the file's own description (its length and blocks stay),
    /// which on this kind of file system halves what a flush waits for.
    /// One writer per journal at a time; not thread-safe.
    class Writer
    {
    public:
      Writer();
      ~Writer();
      Writer(const Writer&) = delete;
      Writer& operator=(const Writer&) = delete;
      /// As `JSONStorageJournal::append`. The journal is opened again when
      /// `path` names another file than the open one (renamed over or
      /// removed meanwhile); an existing journal is refused when bytes that
      /// are not a whole record follow its records.
      bool append(const QString& path, const QByteArray& record, QString* error);
      /// Closes the journal; the next append opens it again.
      void close();

    private:
      class D;
      std::unique_ptr<D> m_d;
    };

    /// Removes the journal; true when it is gone (or was not there).
    static bool cut(const QString& path);
    /// For tests: `fault` is asked before each append with the journal's
    /// path; a non-zero errno makes the append fail with it (ENOSPC for a
    /// full disk) before anything is written. Null (the default) injects
    /// nothing. Thread-safe.
    static void setFaultForTests(std::function<int(const QString& path)> fault);

    /// The node file text of `nodes` in the order of the store's writer:
    /// parents before children, siblings by id, then what the root does not
    /// reach, by id. For a tree that loads whole this is byte for byte what
    /// a full save of the loaded document writes.
    static QByteArray nodesText(const QJsonObject& nodes);
    /// The node file of `folder` with its journal applied, as a node file
    /// text; empty (with `error`) when the node file cannot be read.
    static QByteArray replayedNodesText(const QString& folder, QString* error);
    /// Replays the journals of `folder` (the first, then the second) into
    /// its node file (through the checked writer) and cuts them, the first
    /// before the second. True when no journal is left; false (logged) when
    /// the node file or a journal that is there cannot be read, or the node
    /// file cannot be written, leaving the files as they were. A damaged
    /// journal (whole records after bytes that are not one) is not cut but
    /// renamed to "<journal name>.damaged-<UTC time>" beside the node file,
    /// with an ERROR line that names it and counts the records after the
    /// damage: the node file holds the records before it.
    static bool fold(const QString& folder);

  private:
    static bool moveAside(const QString& journalPath, const Replay& replayed);

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
