// MigrationListsTest.cpp - the data model's migration lists: their modules and
// steps, the JSON lists in the engine's registry, and the database modules
// on the private PostgreSQL cluster (a fresh database, one at version 12 with
// stored strokes, a step 13 that fails midway, the schema against the node
// types), through the SQL connection and through a real engine server.
#include "JsonStepTestSupport.hpp"

#include "support/ServerTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Fabrel/migrations/JsonStepsAnnotationTable.hpp>
#include <Fabrel/migrations/JsonStepsItemGeometry.hpp>
#include <Fabrel/migrations/MigrationLists.hpp>
#include <Fabrel/migrations/StrokeMigration.hpp>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/JSONMigrations.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/sql/DBMigration.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/sql/PsqlConnection.hpp>
#include <Tandel/storage/DocumentStoragePSQL.hpp>

#include <gtest/gtest.h>

#include <Wendrel/WireTypeIds.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QStringList>

#include <map>

using namespace JsonStepTest;

namespace
{
  /// The installation's data files come from the source tree.
  void useSourceData()
  {
    // A root that is already set in the environment wins, so the tests can also run against
    // another data directory.
    if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
      qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
  }

  struct ModuleStep
  {
    QString module;
    int version;
    QString kind;
  };

  // A cast to a type the step does not have gives null and falls through to the next test. File
  // steps are described by the bare file name, which starts with the version number. "other"
  // matches neither a listed kind nor such a name, so an unexpected step class fails the list
  // test.
  QString kindOf(const std::shared_ptr<Tandel::DBMigration>& step)
  {
    if (auto* file = dynamic_cast<Tandel::DBTrivialMigration*>(step.get()))
      return QFileInfo(file->file()).fileName();
    if (dynamic_cast<Tandel::DummyMigration*>(step.get()))
      return QStringLiteral("placeholder");
    if (dynamic_cast<Fabrel::VaryingWidthAnnotationPSQLMigration*>(step.get()))
      return QStringLiteral("strokes");
    return QStringLiteral("other");
  }

  /// Module names of the lists, in order.
  QStringList modulesOf(const Fabrel::MigrationLists& lists)
  {
    QStringList modules;
    // The first step speaks for its list, which therefore must not be empty.
    for (const auto& list : lists)
      modules << list->migrations().front()->moduleName();
    return modules;
  }

  /// A copy of `list` without the steps above `version`.
  std::shared_ptr<Tandel::DBMigrationList> upTo(const std::shared_ptr<Tandel::DBMigrationList>& list, int version)
  {
    // The new list shares the step objects with the given one, and the given list keeps its full
    // length.
    auto cut = std::make_shared<Tandel::DBMigrationList>();
    for (const auto& step : list->migrations())
    {
      if (step->targetVersion() <= version)
        cut->addMigration(step);
    }
    return cut;
  }

  // Read by the schema test to find the type files and by the server fixture as the set of
  // document types kept in SQL.
  const char* const SqlDocumentTypes[] = {"zorv-tessary", "quillon-action", "personal-folder", "server-index",
                                          "client-state"};
} // namespace

// The server lists are core, "quillon_actions", "server_indexes",
// "tessary_data_model", "client_states" on PostgreSQL and core, "assets",
// "client_states" on SQLite; every step has its module, its place and its kind.
TEST(MigrationLists, ServerListsByStorage)
{
  useSourceData();
  Tandel::Settings settings;
  // This one flag decides between the PostgreSQL and the SQLite set of lists.
  settings.setSqlEnabled(true);
  EXPECT_EQ(modulesOf(Fabrel::tessaryServerMigrations(settings)),
            QStringList({"core", "quillon_actions", "server_indexes", "tessary_data_model", "client_states"}));
  settings.setSqlEnabled(false);
  EXPECT_EQ(modulesOf(Fabrel::tessaryServerMigrations(settings)), QStringList({"core", "assets", "client_states"}));
  EXPECT_EQ(modulesOf(Fabrel::tessaryClientMigrationsSqlite(QStringLiteral("/tmp/assets"))), QStringList({"assets"}));

  // Maps each module to the last version of its list, the number a fully migrated database must
  // record.
  const auto versions = Tandel::migrationsToModuleVersions(Fabrel::tessaryServerMigrationsPsql(QString()));
  // The inner parentheses keep the commas of the map type and its entries from being taken as
  // separators of macro arguments.
  EXPECT_EQ(
    versions,
    (QMap<QByteArray, unsigned>{
      {"core", 18}, {"quillon_actions", 4}, {"server_indexes", 5}, {"tessary_data_model", 33}, {"client_states", 2}}));

  // Every version once, ascending from 1, in the module of its list.
  const std::map<int, QString> special = {{13, "strokes"}, {22, "placeholder"}};
  const struct
  {
    std::shared_ptr<Tandel::DBMigrationList> list;
    QString module;
    // The folder can differ from the module name: "quillon_actions" has its files in
    // "quillon_action". It is empty for the client states, whose two steps are both placeholders
    // and have no file.
    QString folder;
    int last;
    // Steps that are not SQL files, by version. Versions missing here are checked as files.
    std::map<int, QString> kinds;
  } modules[] = {
    {Fabrel::quillonActionMigrations(), "quillon_actions", "quillon_action", 4, {}},
    {Fabrel::serverIndexMigrations(), "server_indexes", "server_index", 5, {{2, "placeholder"}}},
    {Fabrel::canvasModelMigrations(), "tessary_data_model", "tessary_data_model", 33, special},
    {Fabrel::clientStateMigrations(), "client_states", QString(), 2, {{1, "placeholder"}, {2, "placeholder"}}},
  };
  for (const auto& row : modules)
  {
    SCOPED_TRACE(row.module.toStdString());
    // Must hold before the loop indexes the steps. With as many steps as the last version and step
    // i at version i + 1, gaps and duplicates are ruled out.
    ASSERT_EQ(row.list->migrations().size(), row.last);
    EXPECT_EQ(row.list->lastMigrationVersion(), row.last);
    for (int i = 0; i < row.last; ++i)
    {
      const auto& step = row.list->migrations()[i];
      EXPECT_EQ(step->moduleName(), row.module);
      EXPECT_EQ(step->targetVersion(), i + 1);
      const QString kind = kindOf(step);
      const auto expected = row.kinds.find(i + 1);
      // A step of a special kind has no file, so the checks of name and path are skipped for it.
      if (expected != row.kinds.end())
      {
        EXPECT_EQ(kind, expected->second) << "version " << i + 1;
        continue;
      }
      // A file named by its version in three digits, in the module's folder, shipped.
      EXPECT_TRUE(kind.startsWith(QStringLiteral("%1_").arg(i + 1, 3, 10, QLatin1Char('0')))) << kind.toStdString();
      auto* file = dynamic_cast<Tandel::DBTrivialMigration*>(step.get());
      // The prefix check above merely records a failure and goes on, so the pointer has to be
      // tested before it is used.
      ASSERT_NE(file, nullptr);
      // The full path also proves the folder, which kindOf strips off.
      EXPECT_EQ(file->file(), QStringLiteral("wideshare:server/db/%1/%2").arg(row.folder, kind));
      EXPECT_TRUE(QFile::exists(file->file())) << file->file().toStdString();
    }
  }
}

// The JSON lists: the canvas list ends at 33 with its steps in their places,
// the coded-action list at 4; documents at 0, 5 and 33 run what they lack.
TEST(MigrationLists, JsonListsOfTheDocumentTypes)
{
  auto& registry = Tandel::JSONMigrations::instance();
  const auto canvas = registry.documentMigrations("zorv-tessary");
  const auto actions = registry.documentMigrations("quillon-action");
  // The rest of the test dereferences both lists, so a missing registration has to end it here.
  ASSERT_TRUE(canvas && actions);
  EXPECT_EQ(canvas->lastMigrationVersion(), 33);
  EXPECT_EQ(actions->lastMigrationVersion(), 4);
  EXPECT_EQ(Tandel::JSONStorageDocument::currentJSONVersion("zorv-tessary"), 33);

  // Documents at 0 (also without "version"), 5 and 33: what runs shows in a
  // note (steps 16 and 21) and an annotation container (step 6).
  QJsonArray strokeValues;
  // Four points on the x axis, one base64 text per point: the form from before step 8, which step
  // 9 could not read without the packing in between.
  for (float x : {0.0f, 1.0f, 2.0f, 3.0f})
    strokeValues.append(base64(floatBytes({x, 0})));
  // The container goes in step 6, which leaves four of the five nodes. The note has no size: step
  // 16 finds none to pad, and step 21 then adds 360 by 360. In the reverse order the added size
  // would be padded to 420. The table has no scale and so moves by 15.
  const QJsonObject old = document(
    {node("c", "tessary_annotation_container", {}, "root"),
     node("n", "tessary_note", {vecAttr("location", 100, 200)}, "root"),
     node("a", "tessary_anchor", {vecAttr("location", 10, 10), floatAttr("scale", 2), vecAttr("size", 40, 20)}),
     node("t", "tessary_table", {vecAttr("location", 0, 0), vecAttr("size", 100, 100)}),
     node("s", "tessary_annotation",
          {floatAttr("line-width", 2), QJsonObject{{"name", "points"}, {"values", strokeValues}}}, "c")});
  // The three rows below version 33 share one set of expectations, as the steps whose effects are
  // checked have versions from 6 upwards and run in all three.
  const struct
  {
    const char* name;
    QJsonObject metadata;
    bool changed;
  } rows[] = {
    {"version 0", QJsonObject{{"id", "d"}, {"version", "0"}}, true},
    {"without version", QJsonObject{{"id", "d"}}, true},
    {"version 5", QJsonObject{{"id", "d"}, {"version", "5"}}, true},
    {"version 33", QJsonObject{{"id", "d"}, {"version", "33"}}, false},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    QJsonObject metadata = row.metadata;
    // The list edits its arguments in place, so every row starts from a copy of the old document.
    QJsonObject nodes = old;
    bool changed = false;
    ASSERT_TRUE(canvas->migrate(metadata, nodes, changed));
    EXPECT_EQ(changed, row.changed);
    // At the current version nothing may run. The old note, container and points stay as they are,
    // although the steps would change them if they were applied.
    if (!row.changed)
    {
      EXPECT_EQ(nodes, old);
      continue;
    }
    // The list, not the single step, records the version reached, and it is stored as text. The
    // row without a version gains the key.
    EXPECT_EQ(metadata.value("version").toString(), QStringLiteral("33"));
    EXPECT_EQ(nodes.value("nodes").toArray().size(), 4);
    EXPECT_EQ(valueOf(nodes, "n", "location"), (std::vector<float>{70, 170}));
    EXPECT_EQ(attributeOf(nodes, "n", "size").value("value").toString(), QStringLiteral("AAC0QwAAtEM="));
    EXPECT_EQ(valueOf(nodes, "a", "location"), (std::vector<float>{-30, -10}));
    EXPECT_EQ(valueOf(nodes, "t", "location"), (std::vector<float>{15, 15}));
    EXPECT_EQ(valueOf(nodes, "t", "size"), (std::vector<float>{70, 70}));
    // Shows steps 7 and 8 working together: the table first gets one share of 1 as an array, which
    // is then packed into one text with size 1.
    EXPECT_EQ(attributeOf(nodes, "t", "column-widths"), packed("column-widths", floatBytes({1}), 1));
    const QJsonObject stroke = attributeOf(nodes, "s", "points");
    // Four points become two nodes: step 8 packs the points and step 9 converts them. The last
    // node lies on the last point, x = 3.
    EXPECT_EQ(stroke.value("size").toInt(), 2);
    EXPECT_EQ(nodesOf(stroke).back().point.x, 3.0f);
  }

  // A later registration replaces the list by an equal one.
  Fabrel::registerSharedCanvasJsonMigrations();
  // This compares the pointers and not the contents; the next line checks that the new list ends
  // at the same version.
  EXPECT_NE(registry.documentMigrations("zorv-tessary"), canvas) << "a later registration replaces the list";
  EXPECT_EQ(registry.documentMigrations("zorv-tessary")->lastMigrationVersion(), 33);

  // A coded-action map at 0 to 3 reaches 4 with its nodes unchanged.
  for (const char* version : {"0", "1", "2", "3"})
  {
    SCOPED_TRACE(version);
    QJsonObject metadata{{"id", "m"}, {"version", version}};
    const QJsonObject before = document({node("a", "quillon_action", {simple("code", intBytes({7, 0}))})});
    QJsonObject nodes = before;
    bool changed = false;
    ASSERT_TRUE(actions->migrate(metadata, nodes, changed));
    // The flag is set although the nodes stay equal, since moving the version forward is a change
    // that has to be stored too.
    EXPECT_TRUE(changed);
    EXPECT_EQ(metadata.value("version").toString(), QStringLiteral("4"));
    EXPECT_EQ(nodes, before);
  }
}

namespace
{
  /// Stops the cluster this program started for the database tests.
  class ClusterEnvironment : public ::testing::Environment
  {
  public:
    // Runs once after the last test of the program, so the suites can share one cluster.
    void TearDown() override { TandelTest::stopOwnCluster(); }
  };
  // The variable exists for its initialiser, which registers the environment before the tests
  // start. The test framework takes ownership of the object and deletes it, so nothing here may do
  // so.
  [[maybe_unused]] ::testing::Environment* const s_clusterEnvironment =
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

  // Runs the PostgreSQL lists through a plain SQL connection without a server. The framework
  // builds a new fixture object for each test, so each starts with its own database.
  class PostgresMigrationTest : public ::testing::Test
  {
  protected:
    // Runs once, before the first test of this suite. The data path is set before the cluster is
    // brought up.
    static void SetUpTestSuite()
    {
      useSourceData();
      TandelTest::ensureCluster();
    }

    // A module without a row, or a reply that is no number, reads as 0, so a failed query shows up
    // as a wrong version.
    int version(const char* module) const
    {
      return database
        ->exec(QStringLiteral("SELECT version FROM wideshare_module_versions WHERE table_name = '%1'")
                 .arg(QLatin1String(module)))
        .toInt();
    }

    // Opens a connection of its own per call, so calling it twice acts like two starts on the same
    // database.
    bool migrate(const Fabrel::MigrationLists& lists)
    {
      Tandel::PsqlConnection connection;
      return connection.init(database->settings(), lists);
    }

    /// The lists with "tessary_data_model" only up to `last`.
    static Fabrel::MigrationLists listsUpTo(int last)
    {
      Fabrel::MigrationLists lists = Fabrel::tessaryServerMigrationsPsql(QString());
      // Index 3 is the place of "tessary_data_model" in the PostgreSQL order; a change of that
      // order would cut another module here. The other lists keep their full length.
      lists[3] = upTo(lists[3], last);
      return lists;
    }

    // The id is used as the name as well, and `points` is the text of a PostgreSQL array that goes
    // between the quotes.
    void insertStroke(const char* id, float width, const char* points)
    {
      const QString result =
        database->exec(QStringLiteral("INSERT INTO tessary_annotations (id, name, type, document_id, host_node_id, "
                                      "line_width, points) VALUES ('%1', '%1', 'tessary_annotation', 'doc', 'host', "
                                      "%2, '%3')")
                         .arg(QLatin1String(id))
                         .arg(double(width))
                         .arg(QLatin1String(points)));
      // exec reports a failed statement as text that starts with "ERROR", so the result has to be
      // looked at; nothing is thrown for it here.
      ASSERT_FALSE(result.startsWith(QLatin1String("ERROR"))) << result.toStdString();
    }

    /// A database at version 12 holding the fixture strokes.
    void prepareVersion12()
    {
      ASSERT_TRUE(migrate(listsUpTo(12))) << log.texts().join('\n').toStdString();
      ASSERT_EQ(version("tessary_data_model"), 12);
      // Two strokes with four points, which convert, and two that cannot: one with three points
      // and one with none. The exponent in the second is the value that must be read whole.
      insertStroke("example", 3, R"x({"(1.5,2)","(3,4)","(5,6)","(7,8)"})x");
      insertStroke("exponent", 2, R"x({"(1e-05,2)","(3,4)","(5,6)","(7,8)"})x");
      insertStroke("three", 1, R"x({"(1,2)","(3,4)","(5,6)"})x");
      insertStroke("empty", 1, "{}");
      // Later checks look for messages about versions 12 and 13, so the messages of this first run
      // must be gone.
      log.clear();
    }

    // Works on both sides of step 13, since the cast to text prints the old point pairs as well as
    // the new nodes.
    QString points(const char* id) const
    {
      return database->exec(
        QStringLiteral("SELECT points::text FROM tessary_annotations WHERE id = '%1'").arg(QLatin1String(id)));
    }

    void expectConvertedStrokes()
    {
      // Width 3 gives 1.5 for each z. The first node has its incoming handle on its own point
      // (1.5, 2) and its outgoing one at (3, 4); the second comes from (5, 6) and ends on (7, 8).
      EXPECT_EQ(points("example"),
                QStringLiteral(R"x({"(1.5,2,1.5,1.5,2,1.5,3,4,1.5)","(5,6,1.5,7,8,1.5,7,8,1.5)"})x"));
      // PostgreSQL arrays start at 1, so this is the x of the first node's point.
      EXPECT_EQ(database->exec("SELECT (points[1]).pointx::text FROM tessary_annotations WHERE id = 'exponent'"),
                QStringLiteral("1e-05"));
      // The query goes to the parent table "nodes", which also returns the rows of tables that
      // inherit from it. A count of 0 therefore means that the strokes are gone from both.
      EXPECT_EQ(database->exec("SELECT count(*) FROM nodes WHERE id IN ('three', 'empty')"), QStringLiteral("0"));
      EXPECT_EQ(database->exec("SELECT count(*) FROM nodes WHERE id IN ('example', 'exponent')"), QStringLiteral("2"));
      // The old points are kept in this column while the step converts; it must not outlive the
      // step.
      EXPECT_EQ(database->exec("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'zorv_tessary' "
                               "AND table_name = 'tessary_annotations' AND column_name = 'points_old'"),
                QStringLiteral("0"));
    }

    std::unique_ptr<TandelTest::TestDatabase> database = std::make_unique<TandelTest::TestDatabase>();
    TandelTest::LogCapture log;
  };
} // namespace

// A fresh database reaches every module's version; the placeholders run no
// SQL and the inline step converts an empty table.
TEST_F(PostgresMigrationTest, FreshDatabaseReachesTheVersions)
{
  ASSERT_TRUE(migrate(Fabrel::tessaryServerMigrationsPsql(QString()))) << log.texts().join('\n').toStdString();
  EXPECT_EQ(version("core"), 18);
  EXPECT_EQ(version("quillon_actions"), 4);
  EXPECT_EQ(version("server_indexes"), 5);
  EXPECT_EQ(version("tessary_data_model"), 33);
  EXPECT_EQ(version("client_states"), 2);
  EXPECT_TRUE(log.contains("Database for module tessary_data_model needs to be migrated from 0 to 33"));
  EXPECT_TRUE(log.contains("Database for module client_states needs to be migrated from 0 to 2"));
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList());
  // Looks up the declared type of the column, which is there even though the table holds no
  // strokes.
  EXPECT_EQ(database->exec("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = "
                           "'zorv_tessary.tessary_annotations'::regclass AND attname = 'points'"),
            QStringLiteral("bezier_node[]"));

  // A second start finds nothing to do.
  log.clear();
  ASSERT_TRUE(migrate(Fabrel::tessaryServerMigrationsPsql(QString())));
  // Matches the message for whatever module, so not one of the five may migrate again.
  EXPECT_FALSE(log.contains("needs to be migrated"));
}

// Every stored node type of the SQL document types has its table, inheriting
// nodes directly, with a column of the matching type per stored attribute.
TEST_F(PostgresMigrationTest, SchemaAgreesWithTheNodeTypes)
{
  ASSERT_TRUE(migrate(Fabrel::tessaryServerMigrationsPsql(QString()))) << log.texts().join('\n').toStdString();
  // The PostgreSQL name, as format_type prints it, for each wire type that may be stored. A vector
  // is the element type combined with the Vector flag and maps to an array. Several wire types can
  // share a column type, as Text and Asset do.
  const std::map<uint32_t, QString> columnTypes = [] {
    namespace Wire = Wendrel::WireTypeId;
    return std::map<uint32_t, QString>{
      {Wire::Int32, "integer"},
      {Wire::Int64, "bigint"},
      {Wire::Bool, "boolean"},
      {Wire::Float, "real"},
      {Wire::Location2f, "vector2f"},
      {Wire::SizeF, "sizef"},
      {Wire::SizeI, "sizei"},
      {Wire::Vector2f, "vector2f"},
      {Wire::Vector2i, "vector2i"},
      {Wire::Text, "text"},
      {Wire::Asset, "text"},
      {Wire::Color, "color"},
      {Wire::Vector | Wire::Vector2f, "vector2f[]"},
      {Wire::Vector | Wire::Int32, "integer[]"},
      {Wire::Vector | Wire::Int64, "bigint[]"},
      {Wire::Vector | Wire::Float, "real[]"},
      {Wire::Vector | Wire::BezierNode, "bezier_node[]"},
      {Wire::Vector | Wire::ColorPMA, "color[]"},
    };
  }();
  // Every column and every parent table of the schema, read at once.
  QMap<QString, QString> columns;
  // The server joins its answer into one text with a line per column.
  // "tessary_annotations.points=bezier_node[]" is split at the first "=" into key and type. System
  // columns and dropped ones are filtered out by attnum and attisdropped.
  for (const QString& line :
       database
         ->exec("SELECT string_agg(c.relname || '.' || a.attname || '=' || format_type(a.atttypid, a.atttypmod), "
                "E'\\n') FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = "
                "c.relnamespace WHERE n.nspname = 'zorv_tessary' AND c.relkind = 'r' AND a.attnum > 0 AND NOT "
                "a.attisdropped")
         .split('\n'))
    columns.insert(line.section('=', 0, 0), line.section('=', 1));
  // A second parent of the same table is appended to the first, so a table that inherits from more
  // than "nodes" no longer compares equal to it.
  QMap<QString, QString> parents;
  for (const QString& line : database
                               ->exec("SELECT string_agg(inhrelid::regclass::text || '=' || inhparent::regclass::text, "
                                      "E'\\n') FROM pg_inherits")
                               .split('\n'))
    parents.insert(line.section('=', 0, 0), parents.value(line.section('=', 0, 0)) + line.section('=', 1));
  ASSERT_FALSE(columns.isEmpty());

  // Counts the types that were really compared; the final check keeps empty type files from
  // passing as agreement.
  int checkedTypes = 0;
  for (const char* type : SqlDocumentTypes)
  {
    const QString file = QStringLiteral(TANDEL_SOURCE_DIR "/data/TessaryAssets/server/%1.sql").arg(type);
    if (QString::fromLatin1(type) == QLatin1String("client-state"))
      continue; // The engine keeps no tables for client states.
    SCOPED_TRACE(type);
    Tandel::ServerDocumentNodeTypes types;
    ASSERT_TRUE(Tandel::ServerNodeTypeParserPSQL::parse(types, file));
    for (const QByteArray& typeName : types.typeNames())
    {
      // Transient types are not stored and need no table.
      const Tandel::ServerNodeTypeDefinition* definition = types.findType(typeName);
      if (!definition || definition->isTransient())
        continue;
      SCOPED_TRACE(typeName.toStdString());
      ++checkedTypes;
      // Uses the storage's own naming functions, so the schema is compared with the names the
      // storage will ask for.
      const QString table = QString::fromUtf8(Tandel::DocumentStoragePSQL::toDbTableName(typeName));
      EXPECT_EQ(parents.value(table), QStringLiteral("nodes"));
      for (const Tandel::ServerAttributeTypeDefinition& attribute : definition->attributes())
      {
        // Attributes that are not persistent have no column to check.
        if (!attribute.persistent)
          continue;
        const QString column = QString::fromUtf8(Tandel::DocumentStoragePSQL::toDbColumnName(attribute.name));
        const auto expected = columnTypes.find(attribute.type);
        // A wire type without an entry in the map ends the test before the iterator is used. A
        // node type with a new kind of attribute needs its column type added above.
        ASSERT_NE(expected, columnTypes.end()) << attribute.name.toStdString();
        // A column that does not exist reads as an empty text and so fails this comparison as
        // well.
        EXPECT_EQ(columns.value(table + QLatin1Char('.') + column), expected->second)
          << table.toStdString() << "." << column.toStdString();
      }
    }
  }
  EXPECT_GT(checkedTypes, 30);
}

// A database at version 12 runs only 13 to 33: the example stroke exactly,
// an exponent read whole, unconvertible strokes deleted with their nodes.
TEST_F(PostgresMigrationTest, Version12RunsTheRestWithTheStrokeStep)
{
  // The stored strokes must be in place before the full lists run, as step 13 is the one that
  // converts them.
  prepareVersion12();
  ASSERT_TRUE(migrate(Fabrel::tessaryServerMigrationsPsql(QString()))) << log.texts().join('\n').toStdString();
  EXPECT_EQ(version("tessary_data_model"), 33);
  EXPECT_TRUE(log.contains("Database for module tessary_data_model needs to be migrated from 12 to 33"));
  // The steps up to 12 must not run again on a database that already records 12.
  EXPECT_FALSE(log.contains("Migrating module tessary_data_model to version 12"));
  EXPECT_TRUE(log.contains("Migrating module tessary_data_model to version 13"));
  // Compares the complete filtered list, so deleting one of the two convertible strokes would fail
  // here too.
  EXPECT_EQ(
    log.texts(Torvik::Trace::INFO).filter(QStringLiteral("Deleting invalid/empty annotation stroke")),
    QStringList({"Deleting invalid/empty annotation stroke three", "Deleting invalid/empty annotation stroke empty"}));
  expectConvertedStrokes();
}

// A step 13 that fails at one row (a trigger refuses its update) leaves the
// module at 12 with the old column, and runs again once the cause is gone.
TEST_F(PostgresMigrationTest, FailedStrokeStepLeaves12AndRunsAgain)
{
  // Starts from the same strokes as the test above, so that the second run here can be held to the
  // same result.
  prepareVersion12();
  ASSERT_FALSE(database
                 ->exec("CREATE FUNCTION refuse_stroke() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused "
                        "stroke %', NEW.id; END $$ LANGUAGE plpgsql")
                 .startsWith(QLatin1String("ERROR")));
  // The condition limits the refusal to the "exponent" row. The other rows of the same table can
  // be updated, which makes the step fail partway through and not at its start.
  ASSERT_FALSE(database
                 ->exec("CREATE TRIGGER refuse BEFORE UPDATE ON tessary_annotations FOR EACH ROW WHEN (NEW.id = "
                        "'exponent') EXECUTE FUNCTION refuse_stroke()")
                 .startsWith(QLatin1String("ERROR")));

  EXPECT_FALSE(migrate(Fabrel::tessaryServerMigrationsPsql(QString())));
  EXPECT_EQ(version("tessary_data_model"), 12);
  // The text raised by the trigger must reach the log, since it names the row that stopped the
  // migration.
  EXPECT_TRUE(log.contains("refused stroke exponent")) << log.texts().join('\n').toStdString();
  EXPECT_TRUE(log.contains("Rolled back migration of module tessary_data_model to version 13, database left at "
                           "version 12"));
  // to_regtype gives NULL for an unknown type, so this shows that the type created for the step
  // was rolled back along with the rows.
  EXPECT_EQ(database->exec("SELECT to_regtype('bezier_node') IS NULL"), QStringLiteral("true"));
  // The points have their old text again, and the next check finds both unconvertible strokes
  // still present: nothing of the step was kept.
  EXPECT_EQ(points("example"), QStringLiteral(R"x({"(1.5,2)","(3,4)","(5,6)","(7,8)"})x"));
  EXPECT_EQ(database->exec("SELECT count(*) FROM nodes WHERE id IN ('three', 'empty')"), QStringLiteral("2"));

  // With the trigger still there the second run would fail at the same row.
  ASSERT_FALSE(database->exec("DROP TRIGGER refuse ON tessary_annotations").startsWith(QLatin1String("ERROR")));
  log.clear();
  ASSERT_TRUE(migrate(Fabrel::tessaryServerMigrationsPsql(QString()))) << log.texts().join('\n').toStdString();
  EXPECT_EQ(version("tessary_data_model"), 33);
  expectConvertedStrokes();
}

namespace
{
  /// A real engine server with the data model's lists and the installation's
  /// document types, as the server core starts it.
  class DataModelServerTest : public ::testing::TestWithParam<TandelTest::ServerStorage>
  {
  protected:
    // Runs once for the suite and not per parameter, so the cluster is brought up for the file
    // storage as well.
    static void SetUpTestSuite()
    {
      useSourceData();
      TandelTest::ensureCluster();
    }

    // The fixture first takes the storage under test. The migration lists are made from its
    // settings and so have to come after it.
    DataModelServerTest() : f(GetParam())
    {
      f.settings.setDocumentTypeDirectory(QStringLiteral("wideshare:server"));
      QStringList types;
      for (const char* type : SqlDocumentTypes)
        types << QString::fromLatin1(type);
      // Hands over the same types that the schema test walks through.
      f.settings.setSqlDocumentTypes(types);
      f.settings.setStrictSchemaVerification(true);
      f.migrations = Fabrel::tessaryServerMigrations(f.settings);
    }

    // A successful start is not enough: the server index becomes ready later. The call waits for
    // it and returns true if the wait ended with a value and not with an error.
    bool startAndWait()
    {
      if (!f.start())
        return false;
      auto ready = f.server->serverIndex()->whenReady();
      return f.settle(ready) && ready.hasValue();
    }

    // Returns the first document of the type, or null if the server holds none.
    std::shared_ptr<Tandel::ServerDocument> documentOfType(const QByteArray& type) const
    {
      for (const auto& document : f.server->documents()->documentList())
      {
        if (document->documentType() == type)
          return document;
      }
      return nullptr;
    }

    // Declared before the server fixture, so it is built first and destroyed last and also sees
    // what the server logs while it is set up and torn down.
    TandelTest::LogCapture log;
    TandelTest::ServerFixture f;
  };
} // namespace

// The server starts with the data model's lists, takes none of the engine's
// interim modules, makes the folder tree and the coded-action map, and keeps
// them over a restart without migrating again.
TEST_P(DataModelServerTest, StartsWithTheListsAndKeepsItsDocuments)
{
  ASSERT_TRUE(startAndWait()) << log.texts().join('\n').toStdString();
  const auto map = documentOfType("quillon-action");
  ASSERT_TRUE(map);
  // A map made by the server starts at the last version of the coded-action list, not at 0.
  EXPECT_EQ(map->documentVersion(), 4);
  // Both ids are kept as values for the comparison after the restart.
  const QByteArray mapId = map->documentId();
  const QByteArray indexId = f.server->serverIndex()->document()->documentId();
  // The rows are counted directly in the database below, so pending writes have to arrive there
  // first.
  ASSERT_TRUE(f.flushStorage());
  // The tables exist only with PostgreSQL; with file storage the test goes on to the restart.
  if (f.storage == TandelTest::ServerStorage::Postgres)
  {
    // These three are the names of the engine's interim modules. A row for one of them would mean
    // that two sets of migrations manage the same tables.
    EXPECT_EQ(f.database->exec("SELECT count(*) FROM wideshare_module_versions WHERE table_name IN "
                               "('server_index', 'zorv_tessary', 'quillon_action')"),
              QStringLiteral("0"));
    EXPECT_EQ(f.database->exec("SELECT version FROM wideshare_module_versions WHERE table_name = "
                               "'tessary_data_model'"),
              QStringLiteral("33"));
    // One map and one index: the start created each of them a single time.
    EXPECT_EQ(f.database->exec("SELECT count(*) FROM quillon_action_maps"), QStringLiteral("1"));
    EXPECT_EQ(f.database->exec("SELECT count(*) FROM server_indexes"), QStringLiteral("1"));
  }
  EXPECT_FALSE(log.contains(Torvik::Trace::ERROR, "is missing")) << log.texts().join('\n').toStdString();

  log.clear();
  // Gives the restart lists of its own, made from the same settings.
  f.migrations = Fabrel::tessaryServerMigrations(f.settings);
  ASSERT_TRUE(f.restart()) << log.texts().join('\n').toStdString();
  EXPECT_FALSE(log.contains("needs to be migrated"));
  // Looked up again, because the object in `map` belongs to the server before the restart.
  const auto again = documentOfType("quillon-action");
  ASSERT_TRUE(again);
  // An equal id shows that the document was loaded from storage; a newly created one would have
  // another.
  EXPECT_EQ(again->documentId(), mapId);
  EXPECT_EQ(f.server->serverIndex()->document()->documentId(), indexId);
}

// Runs the suite once with file storage and once with PostgreSQL. The function names the runs
// after their storage, so a failure tells which one it was.
INSTANTIATE_TEST_SUITE_P(Storage, DataModelServerTest,
                         ::testing::Values(TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres),
                         [](const auto& info) { return std::string(TandelTest::storageName(info.param)); });

namespace
{
  /// A stored canvas folder at `version` with the nodes of `nodes`.
  void writeCanvasFolder(const QString& root, const QByteArray& id, const char* version, const QJsonObject& nodes)
  {
    // The folder is named by the document id and holds two files, one for the metadata and one for
    // the nodes.
    const QString folder = root + QLatin1Char('/') + QString::fromLatin1(id);
    ASSERT_TRUE(QDir().mkpath(folder));
    QJsonObject metadata{
      {"id", QString::fromLatin1(id)}, {"name", "Old canvas"}, {"type", "zorv-tessary"}, {"state", "active_autosave"}};
    // A null version leaves the key out of the metadata.
    if (version)
      metadata.insert("version", version);
    QFile info(folder + QStringLiteral("/document-info.json"));
    ASSERT_TRUE(info.open(QIODevice::WriteOnly));
    info.write(QJsonDocument(metadata).toJson());
    // Both files are closed when the function returns, so their contents are complete before a
    // server reads the folder.
    QFile data(folder + QStringLiteral("/document-nodes.json"));
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.write(QJsonDocument(nodes).toJson());
  }

  // A file that cannot be opened gives an empty object, and the comparisons of the caller then
  // fail on the missing values.
  QJsonObject readJson(const QString& path)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
  }
} // namespace

// Stored canvases at versions 0, 5 and 33 in the file store: the server's
// start brings the first two to 33 (their old notes moved and sized, their
// strokes converted) and leaves the third as it was.
TEST(JsonStoreMigration, StoredCanvasesReachTheCurrentVersion)
{
  useSourceData();
  TandelTest::LogCapture log;
  TandelTest::ServerFixture f(TandelTest::ServerStorage::Files);
  f.settings.setDocumentTypeDirectory(QStringLiteral("wideshare:server"));
  f.migrations = Fabrel::tessaryServerMigrations(f.settings);
  // The root comes from the fixture's settings, so the folders are written where the server will
  // look for them.
  const QString root = f.settings.jsonStorageRootDir();
  // Builds the same canvas in two forms: with packed points, as from step 8 on, or with an array
  // of one text per point, as at versions 0 and 5.
  const auto nodesAt = [](bool packedPoints) {
    const QByteArray four = floatBytes({0, 0, 1, 1, 2, 1, 3, 0});
    QJsonObject points;
    if (packedPoints)
      points = packed("points", four, 4);
    else
    {
      QJsonArray values;
      // A point is two floats, 8 bytes, so i = 2 takes bytes 16 to 23, the point (2, 1).
      for (int i = 0; i < 4; ++i)
        values.append(base64(four.mid(i * 8, 8)));
      points = QJsonObject{{"name", "points"}, {"values", values}};
    }
    // The stroke hangs on the note without a container. The note has a size, so step 16 pads it to
    // 360 by 210 and step 21 has nothing to add.
    return document({QJsonObject{{"id", "root"},
                                 {"parentId", ""},
                                 {"type", "tessary_shared_canvas"},
                                 {"name", "root"},
                                 {"attributes", QJsonArray()}},
                     node("n", "tessary_note", {vecAttr("location", 100, 200), vecAttr("size", 300, 150)}),
                     node("s", "tessary_annotation", {floatAttr("line-width", 2), points}, "n")});
  };
  const QByteArray at0 = Tandel::generateUuid();
  const QByteArray at5 = Tandel::generateUuid();
  const QByteArray at33 = Tandel::generateUuid();
  // The folders have to exist before the start, as that is when the server migrates them.
  writeCanvasFolder(root, at0, "0", nodesAt(false));
  writeCanvasFolder(root, at5, "5", nodesAt(false));
  const QJsonObject current = nodesAt(true);
  // Still holds the unpadded note, so a step that wrongly ran on this canvas would be visible in
  // the file.
  writeCanvasFolder(root, at33, "33", current);
  const QString currentFile =
    root + QLatin1Char('/') + QString::fromLatin1(at33) + QStringLiteral("/document-nodes.json");
  QFile currentBytes(currentFile);
  ASSERT_TRUE(currentBytes.open(QIODevice::ReadOnly));
  // Keeps the raw bytes and not the parsed JSON, so that even a rewrite with equal content but
  // other formatting would be noticed.
  const QByteArray before = currentBytes.readAll();
  currentBytes.close();

  // The files are read right after this call, which requires the migrated canvases to be on disk
  // when the start returns.
  ASSERT_TRUE(f.start()) << log.texts().join('\n').toStdString();
  for (const QByteArray& id : {at0, at5})
  {
    SCOPED_TRACE(id.toStdString());
    const QString folder = root + QLatin1Char('/') + QString::fromLatin1(id);
    EXPECT_EQ(readJson(folder + QStringLiteral("/document-info.json")).value("version").toString(),
              QStringLiteral("33"));
    const QJsonObject nodes = readJson(folder + QStringLiteral("/document-nodes.json"));
    EXPECT_EQ(valueOf(nodes, "n", "location"), (std::vector<float>{70, 170}));
    EXPECT_EQ(valueOf(nodes, "n", "size"), (std::vector<float>{360, 210}));
    const QJsonObject points = attributeOf(nodes, "s", "points");
    EXPECT_EQ(points.value("size").toInt(), 2);
    EXPECT_EQ(nodesOf(points).size(), 2u);
    // Half of the line width 2, taken from the attribute next to the points.
    EXPECT_EQ(nodesOf(points).front().point.z, 1.0f);
  }
  QFile after(currentFile);
  ASSERT_TRUE(after.open(QIODevice::ReadOnly));
  EXPECT_EQ(after.readAll(), before);
  // The path in the message is made of the storage root and the document id, so it names the
  // canvas that was migrated.
  EXPECT_TRUE(log.contains(QStringLiteral("Migrated %1/%2 to version 33").arg(root, QString::fromLatin1(at0))));
}
