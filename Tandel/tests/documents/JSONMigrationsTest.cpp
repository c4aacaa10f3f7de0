// JSONMigrationsTest.cpp - raising stored JSON documents step by step.
#include "support/TandelTestSupport.hpp"

#include <Tandel/documents/JSONMigrations.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Tandel;

namespace
{
  // Adds "step<N>" = true to the nodes; throws or fails on request.
  class MarkingStep : public JSONMigration
  {
  public:
    // Fails returns false after changing the nodes, Throws leaves before changing them; the list
    // has to cope with both.
    enum Mode
    {
      Works,
      Fails,
      Throws
    };
    // The number given to the base is the version the step leads to, so step 3 takes a document
    // from 2 to 3.
    MarkingStep(int version, Mode mode = Works) : JSONMigration(version), m_mode(mode) {}
    bool migrate(QJsonObject&, QJsonObject& nodes) override
    {
      if (m_mode == Throws)
        throw std::runtime_error("step exploded");
      // The mark is set even when the step is about to fail. The changed nodes then exist in
      // memory, and a test can tell whether they reached the disk.
      nodes.insert(QStringLiteral("step%1").arg(targetVersion()), true);
      return m_mode == Works;
    }

  private:
    Mode m_mode;
  };

  // Builds steps 1 to last. With last 0 the list stays empty; with failingAt 0 each step works, as
  // the count starts at 1. For example listTo(3, 3, Throws) gives two working steps and a third
  // that throws.
  std::shared_ptr<JSONMigrationList> listTo(int last, int failingAt = 0, MarkingStep::Mode mode = MarkingStep::Fails)
  {
    auto list = std::make_shared<JSONMigrationList>("test-doc");
    for (int v = 1; v <= last; ++v)
      list->addMigration(std::make_shared<MarkingStep>(v, v == failingAt ? mode : MarkingStep::Works));
    return list;
  }

  // The file is closed when the QFile goes out of scope, so the text is on disk before the caller
  // goes on.
  void writeJson(const QString& path, const QByteArray& text)
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }

  // Missing or malformed files give an empty object, and a check that a key is absent would pass
  // on that too. EXPECT is used because ASSERT needs a function that returns void.
  QJsonObject readJson(const QString& path)
  {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
  }

  // GoogleTest builds a new fixture for each test, so each one has its own folder and log.
  class JsonFolder : public ::testing::Test
  {
  protected:
    // Overwrites both files, so a test can call it again to start from a known state.
    void store(const QByteArray& metadata, const QByteArray& nodes = "{\"root\": {}}")
    {
      writeJson(dir.filePath("document-info.json"), metadata);
      writeJson(dir.filePath("document-nodes.json"), nodes);
    }
    QTemporaryDir dir;
    TandelTest::LogCapture log;
  };
} // namespace

TEST_F(JsonFolder, RunsTheMissingStepsAndSaves)
{
  // The document stands at 2 and the list ends at 4, so exactly steps 3 and 4 are due.
  store(R"({"id": "d1", "type": "test-doc", "version": "2"})");
  // The counter belongs to the whole process and other tests raise it as well, so only the
  // difference can be checked.
  const int64_t before = JSONMigrations::migrationCount();
  ASSERT_TRUE(listTo(4)->migrate(dir.path()));
  EXPECT_EQ(readJson(dir.filePath("document-info.json")).value("version").toString(), QStringLiteral("4"));
  const QJsonObject nodes = readJson(dir.filePath("document-nodes.json"));
  EXPECT_FALSE(nodes.contains("step2"));
  EXPECT_TRUE(nodes.contains("step3"));
  EXPECT_TRUE(nodes.contains("step4"));
  // Counts documents, not steps: two steps ran and the counter rose by one.
  EXPECT_EQ(JSONMigrations::migrationCount(), before + 1);
  EXPECT_TRUE(log.contains("to version 4, Saved OK"));

  // Up to date: nothing is read beyond the metadata, nothing is written.
  QFile::remove(dir.filePath("document-nodes.json"));
  EXPECT_TRUE(listTo(4)->migrate(dir.path()));
}

TEST_F(JsonFolder, VersionForms)
{
  struct Row
  {
    const char* name;
    QByteArray metadata;
    int lastStep;
    bool result;
  };
  // The first row expects true, but a version read as 2 would give true as well, with no step run.
  // What proves that it counted as 0 is the check for "step1" after the loop. The last two rows
  // show that an empty list accepts only a document at version 0.
  const std::vector<Row> rows = {
    {"number instead of text counts as 0", R"({"type": "test-doc", "version": 2})", 2, true},
    {"empty list, no version", R"({"type": "test-doc"})", 0, true},
    {"empty list, version 1", R"({"type": "test-doc", "version": "1"})", 0, false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    store(row.metadata);
    EXPECT_EQ(listTo(row.lastStep)->migrate(dir.path()), row.result);
  }
  // Stored afresh, because the loop has left the files of its last row behind.
  store(R"({"type": "test-doc", "version": 2})");
  ASSERT_TRUE(listTo(2)->migrate(dir.path()));
  EXPECT_TRUE(readJson(dir.filePath("document-nodes.json")).contains("step1"));
}

// A step that fails or throws writes nothing; the document keeps its version.
TEST_F(JsonFolder, FailingStepsWriteNothing)
{
  for (const auto mode : {MarkingStep::Fails, MarkingStep::Throws})
  {
    store(R"({"id": "d2", "type": "test-doc", "version": "1"})");
    // From version 1 step 2 succeeds and step 3 does not. The result of step 2 must be dropped
    // with it, which is why its mark is looked for in the file.
    EXPECT_FALSE(listTo(3, 3, mode)->migrate(dir.path()));
    EXPECT_EQ(readJson(dir.filePath("document-info.json")).value("version").toString(), QStringLiteral("1"));
    EXPECT_FALSE(readJson(dir.filePath("document-nodes.json")).contains("step2"));
  }
  // The log covers both rounds; "step exploded" can only come from the one that throws.
  EXPECT_TRUE(log.contains("JSONMigrationList::migrate # When running migration 3 for d2"));
  EXPECT_TRUE(log.contains("step exploded"));
}

// A version that skips a step of the list is refused.
TEST_F(JsonFolder, WrongSourceVersion)
{
  auto list = std::make_shared<JSONMigrationList>("test-doc");
  // The only step leads to 5 and so needs a document at 4. Version 3 is below the target but one
  // short of that.
  list->addMigration(std::make_shared<MarkingStep>(5));
  store(R"({"type": "test-doc", "version": "3"})");
  EXPECT_FALSE(list->migrate(dir.path()));
  EXPECT_TRUE(log.contains("JSONMigrationList::migrate # Wrong source version: 3 - expected 4"));
}

// When the metadata cannot be written, the node file is put back, so the
// two files never disagree.
TEST_F(JsonFolder, FailedSaveKeepsTheFilesConsistent)
{
  // A step that puts a folder where the metadata file is, so that only the
  // metadata write fails.
  class Sabotage : public JSONMigration
  {
  public:
    explicit Sabotage(QString folder) : JSONMigration(1), m_folder(std::move(folder)) {}
    bool migrate(QJsonObject&, QJsonObject& nodes) override
    {
      nodes.insert("changed", true);
      QFile::remove(m_folder + "/document-info.json");
      // The inner folder keeps the new one from being empty, so it cannot simply be replaced by a
      // file.
      return QDir(m_folder).mkpath("document-info.json/blocker");
    }

  private:
    QString m_folder;
  };
  // The two keys tell the states apart: "original" is in the file before the step, "changed" only
  // in what the step made. Finding the first without the second shows that the old content is
  // back.
  store(R"({"type": "test-doc", "version": "0"})", R"({"original": true})");
  auto list = std::make_shared<JSONMigrationList>("test-doc");
  list->addMigration(std::make_shared<Sabotage>(dir.path()));
  EXPECT_FALSE(list->migrate(dir.path()));
  EXPECT_TRUE(log.contains("to version 1, Failed to save"));
  const QJsonObject nodes = readJson(dir.filePath("document-nodes.json"));
  EXPECT_TRUE(nodes.contains("original"));
  EXPECT_FALSE(nodes.contains("changed"));
}

// The registry knows the engine's own types and refuses unknown ones.
TEST_F(JsonFolder, Registry)
{
  // No version counts as 0, so one step runs and the file afterwards says "1".
  store(R"({"type": "server-index"})");
  // Uses the registry shared by the process, which picks the list by the type in the metadata; the
  // tests above call a list directly.
  EXPECT_TRUE(JSONMigrations::instance().migrate(dir.path()));
  EXPECT_EQ(readJson(dir.filePath("document-info.json")).value("version").toString(), QStringLiteral("1"));
  EXPECT_EQ(JSONMigrations::instance().documentMigrations("node-sql-test")->lastMigrationVersion(), 1);

  store(R"({"type": "no-such-type"})");
  EXPECT_FALSE(JSONMigrations::instance().migrate(dir.path()));
  EXPECT_TRUE(log.contains("JSONMigrations::migrate # No migrator for type \"no-such-type\""));
}

TEST_F(JsonFolder, LoadJsonErrors)
{
  // Errors give an empty object and a log line, not an exception. The first argument serves only
  // to name the kind of file in the message.
  EXPECT_TRUE(loadJson("metadata", dir.filePath("missing.json")).isEmpty());
  EXPECT_TRUE(log.contains("loadJson # metadata file " + dir.filePath("missing.json") + " does not exist"));
  writeJson(dir.filePath("bad.json"), "{ not json");
  EXPECT_TRUE(loadJson("metadata", dir.filePath("bad.json")).isEmpty());
  EXPECT_TRUE(log.contains("loadJson # metadata Error when parsing " + dir.filePath("bad.json") + " => "));
  // Nesting deeper than the parser's limit is refused, not recursed into.
  writeJson(dir.filePath("deep.json"), QByteArray(100000, '[') + QByteArray(100000, ']'));
  EXPECT_TRUE(loadJson("nodedata", dir.filePath("deep.json")).isEmpty());
}
