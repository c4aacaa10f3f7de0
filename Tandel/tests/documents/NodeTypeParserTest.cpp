// NodeTypeParserTest.cpp - the strict type-definition parser: a table of
// broken files with the exact error each gives, includes and their cycles,
// and the engine's own test types (Tandel/tests/data/nodetypes).
#include "support/NodeTestSupport.hpp"

#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // The ASSERT macros need a function that returns void, and a failed one leaves just this helper,
  // so the test that called it runs on. A name may hold a subfolder such as "parts/base.inc", but
  // that folder must exist already, because QFile creates no folders. The file is flushed and
  // closed when the QFile goes out of scope, so the parser that runs next sees the whole text.
  void nodeTypeParserWrite(const QTemporaryDir& dir, const QString& name, const QByteArray& text)
  {
    QFile file(dir.filePath(name));
    // Opened without QIODevice::Text, so "\n" goes to disk unchanged and the length check below
    // compares the same bytes on every platform.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(text), text.size());
  }
} // namespace

// Each broken file ends the parse with false and exactly one error, whose
// text is given ("%1" stands for the path of the file the error is about).
TEST(NodeTypeParserErrors, Table)
{
  // One broken parse. A row that needs errorFile but no further files must still give "{}" for
  // others, since the fields are filled in order.
  struct Row
  {
    const char* name;
    QByteArray text;
    // Looked for inside the logged text, so it may be just a part of the message.
    QString error;
    // Further files of the folder.
    std::vector<std::pair<QString, QByteArray>> others = {};
    // The file whose path replaces "%1". It is not always the file being read: for a missing
    // include it is the file that could not be opened, while the line number is that of the
    // #include.
    QString errorFile = "main.sql";
  };
  const QByteArray ok = "CREATE TABLE oks (\n  a text\n) INHERITS (nodes);\n";
  const std::vector<Row> rows = {
    {"unknown directive", "#readwrite\n" + ok,
     "ServerNodeTypeParserPSQL::parse # Unknown directive \"#readwrite\", line 1"},
    {"unknown directive inside a table", "CREATE TABLE as (\n#persistent\n  a text\n) INHERITS (nodes);\n",
     "ServerNodeTypeParserPSQL::parse # Unknown directive \"#persistent\", line 2"},
    {"include without a file name", "#include\n" + ok,
     "ServerNodeTypeParserPSQL::parse # Unknown directive \"#include\", line 1"},
    {"include of itself", ok + "#include main.sql\n",
     "ServerNodeTypeParserPSQL::parse # Include cycle through %1, line 4"},
    {"include cycle over two files",
     "#include b.inc\n" + ok,
     "ServerNodeTypeParserPSQL::parse # Include cycle through %1, line 4",
     {{"b.inc", "CREATE TABLE bs (\n  b text\n) INHERITS (nodes);\n#include main.sql\n"}}},
    {"include of a missing file",
     "#include gone.inc\n" + ok,
     "ServerNodeTypeParserPSQL::parse # Cannot read included file %1, line 1",
     {},
     "gone.inc"},
    {"include of a file without own types",
     "#include empty.inc\n" + ok,
     "ServerNodeTypeParserPSQL::parse # Included file %1 defines no node type, line 1",
     {{"empty.inc", "-- nothing\n"}},
     "empty.inc"},
    {"error inside an included file",
     "#include bad.inc\n" + ok,
     "ServerNodeTypeParserPSQL::parse # Unknown type \"varchar\", line 2",
     {{"bad.inc", "CREATE TABLE bads (\n  a varchar(20)\n) INHERITS (nodes);\n"}}},
    {"version with three parts", "#version a, 1, 2\n", "Wrong format of #version tag in file %1 line 1"},
    {"version with one part", "#version a\n", "Wrong format of #version tag in file %1 line 1"},
    {"version not a number", "#version a, x\n",
     "Wrong format of #version tag in file %1 line 1.  Module version x can't be converted to int"},
    {"negative version", "#version a, -1\n",
     "Wrong format of #version tag in file %1 line 1.  Module version -1 can't be converted to int"},
    {"new table inside a table", "CREATE TABLE as (\n  a text\nCREATE TABLE bs (\n",
     "ServerNodeTypeParserPSQL::parse # new table found, but current is not empty, line 3"},
    {"table without a name", "CREATE TABLE s (\n", "ServerNodeTypeParserPSQL::parse # new table without name, line 1"},
    {"no inheritance", "CREATE TABLE as (\n  a text\n);\n",
     "ServerNodeTypeParserPSQL::parse # Bad end of table, line 3"},
    {"inheritance without parenthesis", "CREATE TABLE as (\n  a text\n) INHERITS nodes;\n",
     "ServerNodeTypeParserPSQL::parse # Bad start of inheritance, line 3"},
    {"inheritance not closed", "CREATE TABLE as (\n  a text\n) INHERITS (nodes;\n",
     "ServerNodeTypeParserPSQL::parse # Bad end of inheritance, line 3"},
    {"empty inheritance", "CREATE TABLE as (\n  a text\n) INHERITS ( );\n",
     "ServerNodeTypeParserPSQL::parse # Empty inheritance, line 3"},
    {"base defined later",
     "CREATE TABLE as (\n  x text\n) INHERITS (bs);\nCREATE TABLE bs (\n y text\n) INHERITS (nodes);\n",
     "ServerNodeTypeParserPSQL::parse # Cannot inherit from nonexistent b, line 3"},
    {"column clash with the base",
     "CREATE TABLE bs (\n y text\n) INHERITS (nodes);\nCREATE TABLE as (\n  y text\n) INHERITS (bs);\n",
     "ServerNodeTypeParserPSQL::parse # Cannot inherit attributes from b, line 6"},
    {"table defined twice", ok + ok, "ServerNodeTypeParserPSQL::parse # Could not add node type ok, line 6"},
    {"column without a type", "CREATE TABLE as (\n  lonely\n) INHERITS (nodes);\n",
     "ServerNodeTypeParserPSQL::parse # Could not parse attribute (lonely), line 2"},
    {"blank line in a table", "CREATE TABLE as (\n\n) INHERITS (nodes);\n",
     "ServerNodeTypeParserPSQL::parse # Could not parse attribute (), line 2"},
    {"type with a length", "CREATE TABLE as (\n  name varchar(10)\n) INHERITS (nodes);\n",
     "ServerNodeTypeParserPSQL::parse # Unknown type \"varchar\", line 2"},
    {"type in upper case", "CREATE TABLE as (\n  name TEXT\n) INHERITS (nodes);\n",
     "ServerNodeTypeParserPSQL::parse # Unknown type \"TEXT\", line 2"},
    {"column twice", "CREATE TABLE as (\n  a text,\n  a integer\n) INHERITS (nodes);\n",
     "ServerNodeTypeParserPSQL::parse # Could not add attribute a, line 3"},
    {"column names with dashes meet", "CREATE TABLE as (\n  a_b text,\n  a-b integer\n) INHERITS (nodes);\n",
     "ServerNodeTypeParserPSQL::parse # Could not add attribute a-b, line 3"},
  };
  // Each row gets its own folder, log and type set, so neither files nor errors of one row can
  // reach the next.
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    QTemporaryDir dir;
    nodeTypeParserWrite(dir, "main.sql", row.text);
    for (const auto& [name, text] : row.others)
      nodeTypeParserWrite(dir, name, text);
    LogCapture log;
    ServerDocumentNodeTypes types("main");
    EXPECT_FALSE(ServerNodeTypeParserPSQL::parse(types, dir.filePath("main.sql")));
    // The argument is filled in only where there is a marker, because QString::arg prints a
    // warning for a string without one. The path is joined with "/" and must be spelled exactly as
    // the parser reports it.
    const QString error = row.error.contains("%1") ? row.error.arg(dir.path() + "/" + row.errorFile) : row.error;
    const QStringList errors = log.texts(Torvik::Trace::ERROR);
    // Must be an ASSERT: front() on an empty list is undefined. It also proves that parsing stops
    // at the first error, with no follow-up errors. A failure here ends the whole table, not just
    // this row.
    ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
    EXPECT_TRUE(errors.front().contains(error))
      << errors.front().toStdString() << "\nexpected: " << error.toStdString();
  }
}

// Includes: relative to the including file, counted for neither; an include
// used twice (not a cycle) is fine; an included ".sql" file of the folder is
// also a document type of its own.
TEST(NodeTypeParserIncludes, SharedAndNested)
{
  QTemporaryDir dir;
  // The helper cannot create "parts" itself, so this has to come before the writes into it.
  ASSERT_TRUE(QDir(dir.path()).mkpath("parts"));
  nodeTypeParserWrite(dir, "parts/base.inc", "CREATE TABLE bases (\n  b text\n) INHERITS (nodes);\n");
  // "base.inc" is named without "parts/" although the parse starts one folder higher, so it is
  // found only if the path is resolved from more.inc.
  nodeTypeParserWrite(dir, "parts/more.inc",
                      "#include base.inc\nCREATE TABLE mores (\n  m text\n) INHERITS (bases);\n");
  nodeTypeParserWrite(dir, "shared.sql", "CREATE TABLE shareds (\n  s text\n) INHERITS (nodes);\n");
  nodeTypeParserWrite(
    dir, "main.sql",
    "#include parts/more.inc\n#include shared.sql\nCREATE TABLE mains (\n  x text\n) INHERITS (mores);\n");
  LogCapture log;
  ServerDocumentNodeTypes types("main");
  ASSERT_TRUE(ServerNodeTypeParserPSQL::parse(types, dir.filePath("main.sql"))) << log.texts().join('\n').toStdString();
  // The list runs backwards through the order in which the tables are completed: base comes first
  // through more.inc, then more, shared and at last main. The document's own type thus stands at
  // the front.
  EXPECT_EQ(types.typeNames(), QList<QByteArray>({"main", "shared", "more", "base"}));
  // One column of its own, x, plus m from more and b, which more has from base.
  EXPECT_EQ(types.type("main").attributeCount(), 3);

  // The same part included twice over different roads is no cycle; its
  // types are then added twice, which the second time is an error.
  nodeTypeParserWrite(dir, "twice.sql", "#include parts/base.inc\n#include parts/base.inc\n");
  // Without this, the checks below could find messages of the first parse.
  log.clear();
  ServerDocumentNodeTypes twice("twice");
  EXPECT_FALSE(ServerNodeTypeParserPSQL::parse(twice, dir.filePath("twice.sql")));
  EXPECT_TRUE(log.contains("ServerNodeTypeParserPSQL::parse # Could not add node type base, line 3"));
  EXPECT_FALSE(log.contains("cycle"));

  // The folder still holds twice.sql, which does not parse. Loading returns true all the same and
  // leaves that type out, and the parts in the subfolder are not listed either.
  ServerDocumentTypes registry;
  EXPECT_TRUE(registry.loadDocumentTypes(dir.path()));
  EXPECT_EQ(registry.documentTypeNames(), QList<QByteArray>({"main", "shared"}));
}

// The engine's own test types: every kind of attribute the server handles.
TEST(EngineTestNodeTypes, Contents)
{
  LogCapture log;
  ServerDocumentTypes registry;
  ASSERT_TRUE(registry.loadDocumentTypes(nodeTypesFolder())) << log.texts().join('\n').toStdString();
  EXPECT_EQ(registry.documentTypeNames(), QList<QByteArray>({"node-test"}));
  const auto types = registry.documentType("node-test");
  // Everything below reads through this pointer, so the test has to stop here if the type is
  // missing.
  ASSERT_TRUE(types);
  EXPECT_EQ(types->typeNames(),
            QList<QByteArray>({"canvas_document", "server_index_folder", "test_cursor", "test_group", "test_vector",
                               "test_item", "test_root", "test_base"}));

  const ServerNodeTypeDefinition& base = types->type("test_base");
  EXPECT_EQ(base.module(), QByteArray("engine-test"));
  EXPECT_EQ(base.version(), 1u);

  const ServerNodeTypeDefinition& item = types->type("test_item");
  // The module of test_base does not show up here: a module and version belong to the type they
  // were given for.
  EXPECT_TRUE(item.module().isEmpty());
  // The lookup takes a name and a type code and gives null when either does not fit, as "tint"
  // shows below, found with 48 but not with 3. Hence the ASSERT before each use of the result.
  const auto* kind = item.attributeTypeDefinition("kind", 9);
  ASSERT_TRUE(kind);
  EXPECT_TRUE(kind->readOnly);
  EXPECT_TRUE(kind->persistent);
  const auto* hover = item.attributeTypeDefinition("hover-note", 35);
  ASSERT_TRUE(hover);
  EXPECT_FALSE(hover->persistent);
  EXPECT_FALSE(hover->readOnly);
  ASSERT_TRUE(item.attributeTypeDefinition("picture", 51));
  ASSERT_TRUE(item.attributeTypeDefinition("grid-size", 52));
  EXPECT_TRUE(item.attributeTypeDefinition("tint", 48));
  EXPECT_FALSE(item.attributeTypeDefinition("tint", 3));
  const auto* owner = item.attributeTypeDefinition("owner", 9);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->inherited);
  // An attribute of the type itself sits at index 0, although the type also has inherited ones
  // such as owner.
  EXPECT_FALSE(item.attribute(0).inherited);

  const ServerNodeTypeDefinition& vectors = types->type("test_vector");
  for (const QByteArray name : {"numbers", "big-numbers", "weights", "points", "colors", "strokes"})
  {
    const int index = vectors.indexOfAttribute(name);
    // A missing name would give a negative index, which must not reach attribute() below.
    ASSERT_GE(index, 0) << name.constData();
    EXPECT_TRUE(vectors.attribute(index).isVectorType()) << name.constData();
  }

  const ServerNodeTypeDefinition& group = types->type("test_group");
  EXPECT_EQ(group.module(), QByteArray("engine-test-groups"));
  EXPECT_EQ(group.version(), 2u);
  // One column of its own plus all those of test_item. Adding a column to test_item keeps this
  // true, adding one to test_group does not.
  EXPECT_EQ(group.attributeCount(), 1 + item.attributeCount());
  // The attribute is marked as inherited here but keeps the read-only flag it has in test_item.
  EXPECT_TRUE(group.attributeTypeDefinition("kind", 9)->inherited);
  EXPECT_TRUE(group.attributeTypeDefinition("kind", 9)->readOnly);

  EXPECT_TRUE(types->type("test_cursor").isTransient());
  EXPECT_FALSE(item.isTransient());
  EXPECT_TRUE(types->hasType("canvas_document"));
  EXPECT_TRUE(types->hasType("server_index_folder"));
  // The log was opened before loading, so this covers the whole load and all lookups since.
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty());
}
