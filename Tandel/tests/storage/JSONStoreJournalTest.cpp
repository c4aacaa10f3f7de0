// JSONStoreJournalTest.cpp - the node journal of a stored document: the exact
// records a save appends, replay on load, compaction and the start-up fold
// that write what a full save writes, a crash between the rewrite and the
// cut, torn and hostile last records, failed appends (the store's side is in
// JSONStoreJournalStoreTest.cpp).
#include "storage/JSONStoreJournalTestSupport.hpp"
#include "support/JSONStoreTestSupport.hpp"

#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/JSONStorageJournal.hpp>
#include <Tandel/storage/DocumentStorageJSON.hpp>

#include <TestSupport/LogCapture.hpp>
#include <Torvik/formats/Blake3.hpp>
#include <Torvik/fs/FileReplacePrivate.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <unistd.h>

using namespace Tandel;
using namespace TandelTest;
using namespace JSONStoreJournalTest;

namespace
{
  QByteArray journalUint32(uint32_t value)
  {
    QByteArray out;
    for (int i = 0; i < 4; ++i)
      out += char((value >> (8 * i)) & 0xff);
    return out;
  }

  /// A record as the journal's form describes it, built here on its own.
  QByteArray expectedJournalRecord(const QByteArray& payload)
  {
    const QByteArray length = journalUint32(uint32_t(payload.size()));
    return "DNJ1" + length + Torvik::Blake3::hash(length + payload).left(8) + payload;
  }

  QByteArray journalNodeText(const JSONStorageNode& node)
  {
    return QJsonDocument(node.toJsonObject()).toJson(QJsonDocument::Compact);
  }

  class JSONStoreJournal : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(temp.isValid());
      folder = temp.path() + QLatin1Char('/') + QString::fromLatin1(FixtureDocumentId);
      doc = makeFixtureDocument(registry);
      doc->setDirName(folder);
      ASSERT_TRUE(doc->save());
      nodesPath = doc->nodedataFilename();
      journalPath = doc->journalFilename();
    }

    void TearDown() override
    {
      JSONStorageJournal::setFaultForTests(nullptr);
      Torvik::FileReplace::setFaultForTests(nullptr);
      // The files are what the test made of them: nothing writes at the end.
      if (doc)
        doc->setDirName(QString());
    }

    /// The document as a new process reads it from the folder.
    std::unique_ptr<JSONStorageDocument> reopen()
    {
      auto read = std::make_unique<JSONStorageDocument>();
      read->setDirName(folder);
      read->setNodeTypes(testNodeTypes());
      EXPECT_TRUE(read->loadMetadataFromFile(true));
      EXPECT_TRUE(read->loadNodedataFromFile()) << log.texts().join('\n').toStdString();
      return read;
    }

    /// What a full save of the document's present state writes, from
    /// records without cached texts.
    static QByteArray fullSave(const JSONStorageDocument& source) { return source.cloneForReading()->nodesJSON(); }

    /// Changes of every kind, each saved on its own: a simple value, a new
    /// node, a vector, a move, a removed subtree.
    void saveChangesOfEveryKind()
    {
      doc->findNode(JournalNodeB, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("changed b")));
      ASSERT_TRUE(doc->saveNodedata());
      auto d = std::make_shared<JSONStorageNode>();
      d->id = JournalNodeD;
      d->type = "test_item";
      d->name = "d";
      d->parentId = JournalNodeB;
      doc->addNode(d);
      doc->findNode(JournalNodeD, true)->setSimpleValue("count", encode(registry, Int, 7));
      ASSERT_TRUE(doc->saveNodedata());
      doc->findNode(JournalNodeB, true)->setVectorValues("tags", encode(registry, Text, QStringLiteral("only")), 1);
      ASSERT_TRUE(doc->saveNodedata());
      // C moves from A to B.
      doc->findNode(JournalNodeA, false)->removeChild(JournalNodeC);
      doc->findNode(JournalNodeC, true)->parentId = JournalNodeB;
      doc->findNode(JournalNodeB, false)->addChild(JournalNodeC);
      ASSERT_TRUE(doc->saveNodedata());
      ASSERT_EQ(doc->removeSubtree(JournalNodeA), 1);
      ASSERT_TRUE(doc->saveNodedata());
    }

    LogCapture log;
    QTemporaryDir temp;
    Wendrel::TypeRegistry registry;
    QString folder;
    QString nodesPath;
    QString journalPath;
    std::unique_ptr<JSONStorageDocument> doc;
  };
} // namespace

namespace
{
  /// The records of a journal, without the room of zero bytes after them.
  QByteArray journalRecords(const QString& path)
  {
    return readAll(path).left(qsizetype(JSONStorageJournal::recordsEnd(path, true)));
  }
} // namespace

// A save appends exactly the changed node, then exactly the removed id, into
// the room of zero bytes that the journal keeps after its records; the node
// file stays byte-equal; a reader sees the changes.
TEST_F(JSONStoreJournal, SaveAppendsTheChangeNotTheDocument)
{
  const QByteArray before = readAll(nodesPath);
  EXPECT_FALSE(QFileInfo::exists(journalPath));

  const auto b = doc->findNode(JournalNodeB, true);
  b->setSimpleValue("label", encode(registry, Text, QStringLiteral("changed b")));
  ASSERT_TRUE(doc->saveNodedata());
  EXPECT_FALSE(doc->isDirty());
  const QByteArray first = expectedJournalRecord("{\"put\":[" + journalNodeText(*b) + "],\"remove\":[]}");
  EXPECT_EQ(journalRecords(journalPath).toHex().toStdString(), first.toHex().toStdString());
  const QByteArray withRoom = readAll(journalPath);
  EXPECT_GE(withRoom.size(), 64 * 1024);
  EXPECT_EQ(withRoom.size() % 4096, 0);
  EXPECT_EQ(withRoom.mid(first.size()), QByteArray(withRoom.size() - first.size(), '\0'));

  ASSERT_TRUE(doc->removeNode(JournalNodeC));
  ASSERT_TRUE(doc->saveNodedata());
  const QByteArray second = expectedJournalRecord("{\"put\":[],\"remove\":[\"" + JournalNodeC + "\"]}");
  EXPECT_EQ(journalRecords(journalPath).toHex().toStdString(), (first + second).toHex().toStdString());
  EXPECT_EQ(readAll(journalPath).size(), withRoom.size()) << "the second record went into the room";
  EXPECT_EQ(doc->journalBytes(), first.size() + second.size());

  // A save without a change appends nothing.
  doc->findNode("no-such-node", true);
  ASSERT_TRUE(doc->saveNodedata());
  EXPECT_EQ(journalRecords(journalPath).size(), first.size() + second.size());
  EXPECT_EQ(readAll(journalPath).size(), withRoom.size());

  EXPECT_EQ(readAll(nodesPath), before);
  EXPECT_EQ(reopen()->nodesJSON().toStdString(), fullSave(*doc).toStdString());
}

// The zero bytes after the records are room, not a torn tail: a reader
// applies the records without a warning and a reloaded document appends in
// the room; a record torn inside the room is a torn tail.
TEST_F(JSONStoreJournal, RoomAfterTheRecordsIsNoTornTail)
{
  doc->findNode(JournalNodeB, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("first")));
  ASSERT_TRUE(doc->saveNodedata());
  const QByteArray first = journalRecords(journalPath);
  const qint64 length = QFileInfo(journalPath).size();
  ASSERT_GT(length, first.size());
  const auto replay = [&] {
    QJsonObject nodes = QJsonDocument::fromJson(readAll(nodesPath)).object();
    JSONStorageJournal journal(journalPath);
    return journal.replay(nodes);
  };
  const JSONStorageJournal::Replay whole = replay();
  EXPECT_EQ(whole.records, 1);
  EXPECT_EQ(whole.goodBytes, first.size());
  EXPECT_EQ(whole.spareBytes, length - first.size());
  EXPECT_FALSE(whole.torn());
  EXPECT_FALSE(log.contains(QStringLiteral("not a whole record")));

  const auto again = reopen();
  again->findNode(JournalNodeA, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("second")));
  ASSERT_TRUE(again->saveNodedata());
  EXPECT_EQ(QFileInfo(journalPath).size(), length);
  const QByteArray both = journalRecords(journalPath);
  EXPECT_EQ(both.left(first.size()), first);
  EXPECT_GT(both.size(), first.size());

  const QByteArray withRoom = readAll(journalPath);
  QByteArray tornInRoom = withRoom;
  tornInRoom.replace(both.size(), 3, "DNJ");
  writeFile(journalPath, tornInRoom);
  const JSONStorageJournal::Replay torn = replay();
  EXPECT_EQ(torn.records, 2);
  EXPECT_EQ(torn.goodBytes, both.size());
  EXPECT_EQ(torn.spareBytes, 0);
  EXPECT_TRUE(torn.torn());
  EXPECT_FALSE(torn.damaged());

  writeFile(journalPath, withRoom);
  EXPECT_EQ(reopen()->nodesJSON().toStdString(), fullSave(*again).toStdString());
}

// Compaction writes byte for byte what a full save of the same state
// writes, and cuts the journal; a reader sees the same state.
TEST_F(JSONStoreJournal, CompactionWritesWhatAFullSaveWrites)
{
  saveChangesOfEveryKind();
  ASSERT_TRUE(QFileInfo::exists(journalPath));
  ASSERT_TRUE(doc->compactNodedata());
  EXPECT_FALSE(QFileInfo::exists(journalPath));
  EXPECT_EQ(doc->journalBytes(), 0);
  const QByteArray expected = fullSave(*doc);
  EXPECT_EQ(readAll(nodesPath).toStdString(), expected.toStdString());
  EXPECT_EQ(reopen()->nodesJSON().toStdString(), expected.toStdString());
  // Nothing else is left in the folder.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files),
            QStringList({QStringLiteral("document-info.json"), QStringLiteral("document-nodes.json")}));
  // Compacting again writes nothing and keeps the bytes.
  ASSERT_TRUE(doc->compactNodedata());
  EXPECT_EQ(readAll(nodesPath).toStdString(), expected.toStdString());
}

// The fold that the store runs at start writes the same bytes from the
// files alone (no node types), and cuts the journal.
TEST_F(JSONStoreJournal, FoldWritesWhatAFullSaveWrites)
{
  saveChangesOfEveryKind();
  ASSERT_TRUE(JSONStorageJournal::fold(folder));
  EXPECT_FALSE(QFileInfo::exists(journalPath));
  EXPECT_EQ(readAll(nodesPath).toStdString(), fullSave(*doc).toStdString());
  EXPECT_TRUE(log.contains(QStringLiteral("Replayed 5 journal records into ") + folder));
  // Without a journal there is nothing to do.
  EXPECT_TRUE(JSONStorageJournal::fold(folder));
}

// A crash after the compaction replaced the node file but before it cut the
// journal: the old journal replays over the new file to the same state, on
// load and in the fold.
TEST_F(JSONStoreJournal, CrashBetweenRewriteAndCutReplaysToTheSameState)
{
  saveChangesOfEveryKind();
  const QByteArray journal = readAll(journalPath);
  ASSERT_TRUE(doc->compactNodedata());
  const QByteArray compacted = readAll(nodesPath);
  writeFile(journalPath, journal);

  EXPECT_EQ(reopen()->nodesJSON().toStdString(), compacted.toStdString());
  EXPECT_EQ(JSONStorageJournal::replayedNodesText(folder, nullptr).toStdString(), compacted.toStdString());
  ASSERT_TRUE(JSONStorageJournal::fold(folder));
  EXPECT_EQ(readAll(nodesPath).toStdString(), compacted.toStdString());
  EXPECT_FALSE(QFileInfo::exists(journalPath));
}

// A rewrite beside the saves: the saves go on into the second journal while
// the node file is written on another thread, and a crash at every step of
// the rewrite (before the write, after the rename, before the second journal
// takes the place of the first, after) folds to the state of the last save:
// node file, first journal, second journal, in that order. B changes in the
// first journal and goes in the second; replaying the first over the second
// would bring it back.
TEST_F(JSONStoreJournal, CompactionBesideTheSavesSurvivesACrashAtEveryStep)
{
  const QString nextPath = JSONStorageJournal::nextPath(folder);
  const auto marker = [this](const char* text) { return encode(registry, Text, QString::fromLatin1(text)).toBase64(); };
  doc->findNode(JournalNodeB, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("b in first")));
  ASSERT_TRUE(doc->saveNodedata());
  const QByteArray atSwitch = fullSave(*doc);

  CompactionGate gate;
  std::atomic<bool> written{false};
  ASSERT_TRUE(doc->startCompaction([&written] { written = true; }));
  ASSERT_TRUE(doc->isCompacting());
  ASSERT_EQ(gate.waitHeld(1), CompactionGate::Step::BeforeWrite);

  // Saves while the rewrite has not written anything: answered, into the
  // second journal.
  ASSERT_GE(doc->removeSubtree(JournalNodeB), 1);
  ASSERT_TRUE(doc->saveNodedata());
  auto d = std::make_shared<JSONStorageNode>();
  d->id = JournalNodeD;
  d->type = "test_item";
  d->name = "d";
  d->parentId = JournalNodeA;
  doc->addNode(d);
  doc->findNode(JournalNodeA, false)->addChild(JournalNodeD);
  doc->findNode(JournalNodeD, true)->setSimpleValue("count", encode(registry, Int, 11));
  ASSERT_TRUE(doc->saveNodedata());
  EXPECT_EQ(gate.reached(), 1u) << "the save waited for the rewrite";
  EXPECT_TRUE(QFileInfo::exists(nextPath));
  EXPECT_TRUE(readAll(journalPath).contains(marker("b in first")));
  EXPECT_FALSE(readAll(nodesPath).contains(marker("b in first")));

  struct Crash
  {
    const char* step;
    QString folder;
    QByteArray expected;
  };
  std::vector<Crash> crashes;
  const auto crashHere = [&](const char* step) {
    Crash crash{step, temp.path() + QStringLiteral("/crash-") + QString::fromLatin1(step), fullSave(*doc)};
    copyFolder(folder, crash.folder);
    crashes.push_back(crash);
  };
  crashHere("before-write");

  gate.release();
  ASSERT_EQ(gate.waitHeld(2), CompactionGate::Step::AfterRename);
  // The new node file is the state as of the switch; both journals stay.
  EXPECT_EQ(readAll(nodesPath).toStdString(), atSwitch.toStdString());
  EXPECT_TRUE(QFileInfo::exists(journalPath));
  EXPECT_TRUE(QFileInfo::exists(nextPath));
  crashHere("after-rename");
  doc->findNode(JournalNodeC, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("c in second")));
  ASSERT_TRUE(doc->saveNodedata());
  crashHere("after-rename-and-a-save");

  gate.release();
  ASSERT_TRUE(doc->finishCompaction(true));
  EXPECT_TRUE(written.load());
  EXPECT_FALSE(doc->isCompacting());
  // The second journal took the place of the first, with all it holds.
  EXPECT_FALSE(QFileInfo::exists(nextPath));
  EXPECT_TRUE(readAll(journalPath).contains(marker("c in second")));
  EXPECT_FALSE(readAll(journalPath).contains(marker("b in first")));
  EXPECT_EQ(readAll(nodesPath).toStdString(), atSwitch.toStdString());
  crashHere("ended");
  // Saves after the end go to the journal again.
  doc->findNode(JournalNodeC, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("c after")));
  ASSERT_TRUE(doc->saveNodedata());
  EXPECT_FALSE(QFileInfo::exists(nextPath));
  EXPECT_TRUE(readAll(journalPath).contains(marker("c after")));
  EXPECT_EQ(reopen()->nodesJSON().toStdString(), fullSave(*doc).toStdString());

  for (const Crash& crash : crashes)
  {
    SCOPED_TRACE(crash.step);
    EXPECT_FALSE(crash.expected.contains(marker("b in first")));
    EXPECT_EQ(JSONStorageJournal::replayedNodesText(crash.folder, nullptr).toStdString(), crash.expected.toStdString());
    ASSERT_TRUE(JSONStorageJournal::fold(crash.folder));
    EXPECT_EQ(readAll(JSONStorageDocument::nodedataFilename(crash.folder)).toStdString(), crash.expected.toStdString());
    EXPECT_FALSE(QFileInfo::exists(JSONStorageJournal::path(crash.folder)));
    EXPECT_FALSE(QFileInfo::exists(JSONStorageJournal::nextPath(crash.folder)));
  }
}

// The rewrite beside the saves orders siblings byte-wise by id as a full
// save does, also where ids share their first eight bytes, are shorter than
// that, or hold bytes above 0x7f.
TEST_F(JSONStoreJournal, CompactionBesideTheSavesOrdersSiblingsAsAFullSave)
{
  const QList<QByteArray> ids = {
    "abcdefgh1", "abcdefgh",          "abcdefgh0", "abcdefg",          "abcdefgi",     "ab", "a",
    "zz",        "\xc3\xa9t\xc3\xa9", "\xc3\xa9",  "abcdefgh\xc3\xa9", "abcdefgh\x7f", "b"};
  for (const QByteArray& id : ids)
  {
    auto node = std::make_shared<JSONStorageNode>();
    node->id = id;
    node->type = "test_item";
    node->name = "sibling " + id.toHex();
    node->parentId = JournalNodeA;
    doc->addNode(node);
  }
  ASSERT_TRUE(doc->saveNodedata());
  const QByteArray expected = fullSave(*doc);
  for (const QByteArray& id : ids)
    ASSERT_TRUE(expected.contains(id)) << id.toHex().constData();
  std::atomic<bool> written{false};
  ASSERT_TRUE(doc->startCompaction([&written] { written = true; }));
  ASSERT_TRUE(doc->finishCompaction(true));
  EXPECT_TRUE(written.load());
  EXPECT_EQ(readAll(nodesPath).toStdString(), expected.toStdString());
  EXPECT_EQ(reopen()->nodesJSON().toStdString(), expected.toStdString());
}

// A rewrite beside the saves that fails leaves the node file and both
// journals; the saves go on into the second journal, and the next
// compaction writes the node file whole and cuts both.
TEST_F(JSONStoreJournal, FailedCompactionBesideTheSavesKeepsBothJournals)
{
  const QString nextPath = JSONStorageJournal::nextPath(folder);
  const auto marker = [this](const char* text) { return encode(registry, Text, QString::fromLatin1(text)).toBase64(); };
  doc->findNode(JournalNodeB, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("b in first")));
  ASSERT_TRUE(doc->saveNodedata());
  const QByteArray before = readAll(nodesPath);
  Torvik::FileReplace::setFaultForTests([](Torvik::FileReplace::Step step, const QString&) {
    return step == Torvik::FileReplace::Step::Write ? ENOSPC : 0;
  });
  ASSERT_TRUE(doc->startCompaction(nullptr));
  doc->findNode(JournalNodeC, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("c in second")));
  ASSERT_TRUE(doc->saveNodedata());
  ASSERT_TRUE(doc->finishCompaction(true));
  Torvik::FileReplace::setFaultForTests(nullptr);
  EXPECT_TRUE(log.contains(QStringLiteral("finishCompaction # Could not rewrite the node file of ") + folder));
  EXPECT_EQ(readAll(nodesPath), before);
  EXPECT_TRUE(readAll(journalPath).contains(marker("b in first")));
  EXPECT_TRUE(readAll(nextPath).contains(marker("c in second")));
  // Both journals stay in use until a whole write: no second rewrite beside.
  EXPECT_FALSE(doc->startCompaction(nullptr));
  doc->findNode(JournalNodeA, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("a later")));
  ASSERT_TRUE(doc->saveNodedata());
  EXPECT_TRUE(readAll(nextPath).contains(marker("a later")));
  EXPECT_EQ(reopen()->nodesJSON().toStdString(), fullSave(*doc).toStdString());
  ASSERT_TRUE(doc->compactNodedata());
  EXPECT_FALSE(QFileInfo::exists(journalPath));
  EXPECT_FALSE(QFileInfo::exists(nextPath));
  EXPECT_EQ(readAll(nodesPath).toStdString(), fullSave(*doc).toStdString());
}

// A last record that is not whole (cut anywhere, a flipped bit in any part,
// a hostile length) is left out: the reader has the state of the records
// before it. The next save then writes the file whole and cuts the journal,
// as appends after the torn bytes would never be read.
TEST_F(JSONStoreJournal, TornLastRecordIsLeftOut)
{
  doc->findNode(JournalNodeB, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("first")));
  ASSERT_TRUE(doc->saveNodedata());
  const QByteArray firstRecord = journalRecords(journalPath);
  const QByteArray afterFirst = fullSave(*doc);
  doc->findNode(JournalNodeA, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("second")));
  ASSERT_TRUE(doc->removeNode(JournalNodeC));
  ASSERT_TRUE(doc->saveNodedata());
  const QByteArray secondRecord = journalRecords(journalPath).mid(firstRecord.size());
  ASSERT_GT(secondRecord.size(), 40);

  const auto flipped = [&](int at) {
    QByteArray bytes = secondRecord;
    bytes[at] = char(bytes[at] ^ 0x01);
    return bytes;
  };
  const auto withLength = [&](uint32_t length) {
    return secondRecord.left(4) + journalUint32(length) + secondRecord.mid(8);
  };
  struct Row
  {
    const char* name;
    QByteArray tail;
  };
  std::vector<Row> rows{
    {"magic", flipped(0)},
    {"length", flipped(4)},
    {"checksum", flipped(9)},
    {"payload", flipped(int(secondRecord.size()) - 3)},
    {"length beyond the file", withLength(uint32_t(secondRecord.size()))},
    {"length beyond the limit", withLength(uint32_t(JSONStorageJournal::MaxRecordBytes + 1))},
    {"length 4 GiB", withLength(0xffffffffu)},
    {"whole record of no object", JSONStorageJournal::record("[1,2]")},
    {"whole record of broken text", JSONStorageJournal::record("{\"put\":[")},
    {"whole record nested too deep", JSONStorageJournal::record("{\"put\":[[[[[[[[[[1]]]]]]]]]],\"remove\":[]}")},
  };
  // Every cut of the record.
  for (int length = 1; length < secondRecord.size(); ++length)
    rows.push_back({"cut", secondRecord.left(length)});

  for (const Row& row : rows)
  {
    SCOPED_TRACE(::testing::Message() << row.name << " (" << row.tail.size() << " bytes)");
    writeFile(journalPath, firstRecord + row.tail);
    JSONStorageJournal journal(journalPath);
    QJsonObject nodes = QJsonDocument::fromJson(readAll(nodesPath)).object();
    const JSONStorageJournal::Replay replayed = journal.replay(nodes);
    EXPECT_EQ(replayed.records, 1);
    EXPECT_EQ(replayed.goodBytes, firstRecord.size());
    EXPECT_TRUE(replayed.torn());
    auto read = reopen();
    ASSERT_EQ(read->nodesJSON().toStdString(), afterFirst.toStdString());
    read->setDirName(QString());
  }

  // The next save after the torn record writes whole.
  auto read = reopen();
  read->findNode(JournalNodeB, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("third")));
  ASSERT_TRUE(read->saveNodedata());
  EXPECT_FALSE(QFileInfo::exists(journalPath));
  EXPECT_EQ(readAll(nodesPath).toStdString(), fullSave(*read).toStdString());
  read->setDirName(QString());
}

// A record in the middle that fails its checksum, with whole records after
// it, is damage, not an interrupted write: the fold writes the records
// before it into the node file and moves the journal aside beside it, whole,
// with an ERROR line that names the file and counts the records after the
// damage. A damaged last record is a torn tail and is cut as before.
TEST_F(JSONStoreJournal, DamagedMiddleRecordIsMovedAside)
{
  const auto append = [&](const QByteArray& node, const QString& label) {
    doc->findNode(node, true)->setSimpleValue("label", encode(registry, Text, label));
    EXPECT_TRUE(doc->saveNodedata());
    return journalRecords(journalPath);
  };
  const QByteArray first = append(JournalNodeB, QStringLiteral("first"));
  const QByteArray afterFirst = fullSave(*doc);
  const QByteArray second = append(JournalNodeA, QStringLiteral("second")).mid(first.size());
  const QByteArray upToSecond = first + second;
  const QByteArray third = append(JournalNodeB, QStringLiteral("third")).mid(upToSecond.size());
  const QByteArray fourth = append(JournalNodeC, QStringLiteral("fourth")).mid(upToSecond.size() + third.size());
  doc->setDirName(QString());
  const QByteArray nodesBefore = readAll(nodesPath);

  struct Row
  {
    const char* name;
    QByteArray journal;
    int after;
  };
  QByteArray payloadFlipped = second;
  payloadFlipped[second.size() - 3] = char(payloadFlipped[second.size() - 3] ^ 0x01);
  QByteArray checksumFlipped = second;
  checksumFlipped[9] = char(checksumFlipped[9] ^ 0x01);
  const std::vector<Row> rows{
    {"payload bit, two records after", first + payloadFlipped + third + fourth, 2},
    {"checksum bit, one record after", first + checksumFlipped + third, 1},
    {"cut record, two records after", first + second.left(second.size() / 2) + third + fourth, 2},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    log.clear();
    writeFile(nodesPath, nodesBefore);
    writeFile(journalPath, row.journal);
    {
      JSONStorageJournal journal(journalPath);
      QJsonObject nodes = QJsonDocument::fromJson(nodesBefore).object();
      const JSONStorageJournal::Replay replayed = journal.replay(nodes);
      EXPECT_EQ(replayed.records, 1);
      EXPECT_EQ(replayed.recordsAfterDamage, row.after);
      EXPECT_TRUE(replayed.damaged());
    }
    ASSERT_TRUE(JSONStorageJournal::fold(folder));
    EXPECT_FALSE(QFileInfo::exists(journalPath));
    EXPECT_EQ(readAll(nodesPath).toStdString(), afterFirst.toStdString());
    const QStringList aside = QDir(folder).entryList({QStringLiteral("document-nodes.journal.damaged-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    const QString asidePath = folder + QLatin1Char('/') + aside.first();
    EXPECT_EQ(readAll(asidePath), row.journal);
    const QStringList errors = log.texts(Torvik::Trace::ERROR);
    const auto named = std::find_if(errors.begin(), errors.end(), [&](const QString& text) {
      return text.contains(QStringLiteral("JSONStorageJournal::fold # ")) && text.contains(asidePath) &&
             text.contains(QStringLiteral("with %1 whole records after the damage").arg(row.after));
    });
    EXPECT_NE(named, errors.end()) << errors.join('\n').toStdString();
    QFile::remove(asidePath);
  }

  // Damage in the last record is a torn tail: no file is kept.
  log.clear();
  writeFile(nodesPath, nodesBefore);
  writeFile(journalPath, first + payloadFlipped);
  ASSERT_TRUE(JSONStorageJournal::fold(folder));
  EXPECT_FALSE(QFileInfo::exists(journalPath));
  EXPECT_TRUE(QDir(folder).entryList({QStringLiteral("document-nodes.journal.damaged-*")}, QDir::Files).isEmpty());
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts().join('\n').toStdString();
}

// An append that fails (a full disk) leaves the document dirty and the
// journal as it was; the next save writes the file whole.
TEST_F(JSONStoreJournal, FailedAppendIsRetriedAsAWholeWrite)
{
  doc->findNode(JournalNodeB, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("first")));
  ASSERT_TRUE(doc->saveNodedata());
  const QByteArray journal = readAll(journalPath);
  const QByteArray nodes = readAll(nodesPath);

  int refusals = 0;
  JSONStorageJournal::setFaultForTests([&](const QString& path) {
    ++refusals;
    EXPECT_EQ(path, journalPath);
    return ENOSPC;
  });
  doc->findNode(JournalNodeA, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("refused")));
  EXPECT_FALSE(doc->saveNodedata());
  EXPECT_EQ(refusals, 1);
  EXPECT_TRUE(doc->isDirty());
  EXPECT_EQ(readAll(journalPath), journal);
  EXPECT_EQ(readAll(nodesPath), nodes);
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("JSONStorageDocument::saveNodedata # Could not "
                                                                "append to ") +
                                                   journalPath));

  JSONStorageJournal::setFaultForTests(nullptr);
  ASSERT_TRUE(doc->saveNodedata());
  EXPECT_FALSE(doc->isDirty());
  EXPECT_FALSE(QFileInfo::exists(journalPath));
  EXPECT_EQ(readAll(nodesPath).toStdString(), fullSave(*doc).toStdString());
  // Appending goes on after the whole write.
  doc->findNode(JournalNodeA, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("later")));
  ASSERT_TRUE(doc->saveNodedata());
  EXPECT_TRUE(QFileInfo::exists(journalPath));
  EXPECT_EQ(reopen()->nodesJSON().toStdString(), fullSave(*doc).toStdString());
}

// A record marked clean (one that must not write into its folder any more)
// leaves the journal and the node file alone, also when it goes; one that
// is not compacts on its way out.
TEST_F(JSONStoreJournal, MarkedCleanTheRecordWritesNothingWhenItGoes)
{
  doc->findNode(JournalNodeB, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("journal")));
  ASSERT_TRUE(doc->saveNodedata());
  const QByteArray journal = readAll(journalPath);
  const QByteArray nodes = readAll(nodesPath);
  auto other = reopen();
  other->markClean();
  EXPECT_EQ(other->journalBytes(), 0);
  other.reset();
  EXPECT_EQ(readAll(journalPath), journal);
  EXPECT_EQ(readAll(nodesPath), nodes);

  const QByteArray expected = fullSave(*doc);
  doc.reset();
  EXPECT_FALSE(QFileInfo::exists(journalPath));
  EXPECT_EQ(readAll(nodesPath).toStdString(), expected.toStdString());
}

// The referenced assets of a document without nodes in memory are read with
// the journal applied: a removed asset node no longer counts.
TEST_F(JSONStoreJournal, AssetScanReadsTheJournal)
{
  const auto scanned = [&] {
    JSONStorageDocument read;
    read.setDirName(folder);
    read.setNodeTypes(testNodeTypes());
    EXPECT_TRUE(read.loadMetadataFromFile(true));
    const QSet<QByteArray> assets = read.nodeAssets();
    read.setDirName(QString());
    return assets;
  };
  EXPECT_EQ(scanned(), QSet<QByteArray>{QByteArray::fromHex(FixtureAssetHex)});
  ASSERT_EQ(doc->removeSubtree(JournalNodeA), 2);
  ASSERT_TRUE(doc->saveNodedata());
  EXPECT_TRUE(scanned().isEmpty());
}

// A writer kept open between appends writes each record into the file that
// its path names at that moment: the same file, one renamed over it, a new
// one after the old was removed, and each of two journals in turn.
TEST(JSONStoreJournalWriter, AppendsToTheFileItsPathNames)
{
  QTemporaryDir temp;
  ASSERT_TRUE(temp.isValid());
  const QString path = temp.path() + QStringLiteral("/document-nodes.journal");
  const QString other = temp.path() + QStringLiteral("/document-nodes.journal.next");
  const auto record = [](const char* id) {
    return JSONStorageJournal::record(JSONStorageJournal::payload({}, {QByteArray(id)}));
  };
  const QByteArray first = record("first");
  const QByteArray second = record("second");
  const QByteArray replacement = record("replacement");
  enum class Between
  {
    Nothing,
    RenamedOver,
    Removed,
    OtherJournal,
  };
  struct Row
  {
    const char* name;
    Between between;
    QByteArray expected;
    QByteArray expectedFormer;
  };
  const Row rows[] = {
    {"same file", Between::Nothing, first + second, QByteArray()},
    {"renamed over", Between::RenamedOver, replacement + second, first},
    {"removed", Between::Removed, second, QByteArray()},
    {"another journal between", Between::OtherJournal, first + second, QByteArray()},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    QFile::remove(path);
    QFile::remove(other);
    const QString former = path + QStringLiteral(".former");
    QFile::remove(former);
    JSONStorageJournal::Writer writer;
    QString error;
    ASSERT_TRUE(writer.append(path, first, &error)) << error.toStdString();
    switch (row.between)
    {
    case Between::Nothing:
      break;
    case Between::RenamedOver:
    {
      // A second name keeps the former file, to show what it holds after.
      ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(former).constData()), 0);
      const QString made = path + QStringLiteral(".made");
      writeFile(made, replacement);
      ASSERT_EQ(::rename(QFile::encodeName(made).constData(), QFile::encodeName(path).constData()), 0);
      break;
    }
    case Between::Removed:
      ASSERT_TRUE(QFile::remove(path));
      break;
    case Between::OtherJournal:
      ASSERT_TRUE(writer.append(other, replacement, &error)) << error.toStdString();
      EXPECT_EQ(journalRecords(other), replacement);
      break;
    }
    ASSERT_TRUE(writer.append(path, second, &error)) << error.toStdString();
    EXPECT_EQ(journalRecords(path), row.expected);
    if (!row.expectedFormer.isEmpty())
    {
      EXPECT_EQ(journalRecords(former), row.expectedFormer);
    }
  }
}

// A save round appends only while the node file is there: one that finds it
// gone writes it whole (and cuts the journal) instead, in the folder the
// document names now, also after the folder changed.
TEST_F(JSONStoreJournal, RoundWithoutItsNodeFileWritesItWhole)
{
  doc->findNode(JournalNodeB, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("journal")));
  ASSERT_TRUE(doc->saveNodedata());
  ASSERT_TRUE(QFileInfo::exists(journalPath));

  ASSERT_TRUE(QFile::remove(nodesPath));
  doc->findNode(JournalNodeA, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("whole")));
  ASSERT_TRUE(doc->saveNodedata());
  EXPECT_FALSE(QFileInfo::exists(journalPath));
  EXPECT_EQ(readAll(nodesPath).toStdString(), fullSave(*doc).toStdString());

  // Moved: the names of the new folder are the ones the rounds use.
  const QString moved = temp.path() + QStringLiteral("/moved");
  ASSERT_TRUE(QDir().rename(folder, moved));
  doc->setDirName(moved);
  folder = moved;
  doc->findNode(JournalNodeB, true)->setSimpleValue("label", encode(registry, Text, QStringLiteral("moved")));
  ASSERT_TRUE(doc->saveNodedata());
  EXPECT_TRUE(QFileInfo::exists(moved + QStringLiteral("/document-nodes.journal")));
  EXPECT_EQ(reopen()->nodesJSON().toStdString(), fullSave(*doc).toStdString());
}

namespace
{
  /// Bytes that the calling thread has made dirty for the disk so far (the
  /// kernel counts a page when it becomes dirty, by the page's whole size);
  /// nothing where the kernel does not tell.
  std::optional<int64_t> threadWrittenBytes()
  {
    QFile io(QStringLiteral("/proc/thread-self/io"));
    if (!io.open(QIODevice::ReadOnly))
      return std::nullopt;
    for (const QByteArray& line : io.readAll().split('\n'))
    {
      if (line.startsWith("write_bytes:"))
        return line.mid(12).trimmed().toLongLong();
    }
    return std::nullopt;
  }
} // namespace

// A record written into the room that a journal keeps ahead makes its flush
// write the blocks the record lies in, not a larger page of the room around
// it: each append of a small record dirties at most the two blocks it spans,
// in a journal kept open since it was made and in one opened again after its
// pages left the cache (read back in by the writer's own scan).
TEST(JSONStoreJournalWriter, RecordInTheRoomDirtiesOnlyItsBlocks)
{
  if (!threadWrittenBytes())
    GTEST_SKIP() << "the kernel does not count the bytes a thread writes";
  const struct
  {
    const char* name;
    bool reopened;
  } rows[] = {
    {"kept open", false},
    {"opened again with its pages out of the cache", true},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString path = temp.path() + QStringLiteral("/document-nodes.journal");
    JSONStorageJournal::Writer writer;
    QString error;
    // The first record makes the journal and its room; it is large, so that
    // the later ones lie where a read-ahead would have made large pages.
    const QByteArray first = JSONStorageJournal::record(JSONStorageJournal::payload({}, {QByteArray(256 * 1024, 'f')}));
    ASSERT_TRUE(writer.append(path, first, &error)) << error.toStdString();
    const int64_t room = QFileInfo(path).size();
    ASSERT_GE(room, 64 * 1024);
    if (row.reopened)
    {
      writer.close();
      // The file is on disk (the append flushed it): its clean pages go.
      const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
      ::close(fd);
    }
    constexpr int Records = 16;
    const QByteArray record = JSONStorageJournal::record(JSONStorageJournal::payload({}, {QByteArray(300, 'r')}));
    QByteArray expected = first;
    const int64_t before = *threadWrittenBytes();
    for (int i = 0; i < Records; ++i)
    {
      ASSERT_TRUE(writer.append(path, record, &error)) << error.toStdString();
      expected += record;
    }
    const int64_t dirtied = *threadWrittenBytes() - before;
    EXPECT_LE(dirtied, int64_t(Records) * 2 * 4096) << dirtied / Records << " bytes a record";
    // The records went into the room: the file kept its length.
    EXPECT_EQ(QFileInfo(path).size(), room);
    EXPECT_EQ(journalRecords(path), expected);
  }
}
