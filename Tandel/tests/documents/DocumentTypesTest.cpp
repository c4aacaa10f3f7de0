// DocumentTypesTest.cpp - the definition-file parser and the registry of
// document types, over small files in a temporary folder.
#include "support/TandelTestSupport.hpp"

#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // Writes small definition files into temporary folders and checks what the parser and the folder
  // loader make of them. The parser fills a ServerDocumentNodeTypes from one file and the files it
  // includes; ServerDocumentTypes does this for a whole folder and files each result under a name
  // taken from the file name. Failures come back as false together with a logged message, so most
  // tests look at both the result and the captured log. The ASSERTs in the helper end only the
  // helper, not the test that calls it.
  void write(const QTemporaryDir& dir, const QString& name, const QByteArray& text)
  {
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(text), text.size());
  }

  // A directive stands on the line before what it marks and does not reach further: "#version"
  // applies to anchor_id but not to color, "#readonly" to kind, "#not-persistent" to points, and
  // "#transient" to the whole items table. Moving a line here changes which column the checks
  // below must look at.
  const QByteArray s_canvas = "-- canvas documents\n"
                              "CREATE TABLE canvas_documents (\n"
                              "  title text,\n"
                              "#version quillon, 3\n"
                              "  anchor_id integer,\n"
                              "  color color\n"
                              ") INHERITS (nodes);\n"
                              "#transient\n"
                              "CREATE TABLE items (\n"
                              "#readonly\n"
                              "  kind integer,\n"
                              "#not-persistent\n"
                              "  points vector2f[]\n"
                              ") INHERITS (canvas_documents);\n"
                              "CREATE TABLE server_indexes (\n"
                              "  size bigint\n"
                              ") INHERITS (nodes);\n";
} // namespace

// Names, columns, directives and inheritance of one file.
TEST(NodeTypeParser, OneFile)
{
  QTemporaryDir dir;
  write(dir, "canvas.sql", s_canvas);
  LogCapture log;
  ServerDocumentNodeTypes types("canvas");
  ASSERT_TRUE(ServerNodeTypeParserPSQL::parse(types, dir.filePath("canvas.sql")))
    << log.texts().join('\n').toStdString();
  // Table names are plural and type names singular, with "server_indexes" becoming "server_index".
  // The list runs backwards through the file, the last table first.
  EXPECT_EQ(types.typeNames(), QList<QByteArray>({"server_index", "item", "canvas_document"}));
  const ServerNodeTypeDefinition& canvas = types.type("canvas_document");
  ASSERT_EQ(canvas.attributeCount(), 3);
  // Underscores in column names become hyphens, while type names keep theirs, as "canvas_document"
  // shows.
  EXPECT_EQ(canvas.attribute(1).name, QByteArray("anchor-id"));
  EXPECT_EQ(canvas.attribute(1).module, QByteArray("quillon"));
  EXPECT_EQ(canvas.attribute(1).version, 3u);
  EXPECT_EQ(canvas.attribute(2).version, 0u);
  const ServerNodeTypeDefinition& item = types.type("item");
  EXPECT_TRUE(item.isTransient());
  // Two own columns and three from canvas_documents. The own ones come first, so kind is 0, points
  // is 1 and the inherited title lands on 2.
  ASSERT_EQ(item.attributeCount(), 5);
  EXPECT_TRUE(item.attribute(0).readOnly);
  EXPECT_FALSE(item.attribute(1).persistent);
  EXPECT_EQ(item.attribute(1).type, 0x1000011u);
  EXPECT_FALSE(item.attribute(1).inherited);
  EXPECT_TRUE(item.attribute(2).inherited);
  EXPECT_EQ(item.indexOfAttribute("title"), 2);
  // The name is not enough: the number passed with it has to match as well.
  EXPECT_TRUE(item.attributeTypeDefinition("color", 48));
  EXPECT_FALSE(item.attributeTypeDefinition("color", 3));
  EXPECT_FALSE(types.findType("missing"));
  // Written out instead of using EXPECT_THROW so that the message can be compared too. For the
  // same missing name findType above returns an empty result and does not throw.
  try
  {
    (void)types.type("missing");
    ADD_FAILURE() << "an undefined type must throw";
  }
  catch (const std::invalid_argument& e)
  {
    EXPECT_STREQ(e.what(), "ServerDocumentNodeTypes::type # Not type for missing");
  }
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty());
}

// Each broken file stops the parse with its exact message.
TEST(NodeTypeParser, Errors)
{
  // One broken file and the message it must log; "%1" in a message stands for the path of the
  // file, known only once the folder exists.
  struct Row
  {
    const char* name;
    QByteArray text;
    QString error;
  };
  const std::vector<Row> rows = {
    {"unknown type", "CREATE TABLE as (\n  name varchar(10)\n) INHERITS (nodes);\n",
     "ServerNodeTypeParserPSQL::parse # Unknown type \"varchar\", line 2"},
    {"blank line in a table", "CREATE TABLE as (\n\n) INHERITS (nodes);\n",
     "ServerNodeTypeParserPSQL::parse # Could not parse attribute (), line 2"},
    {"base defined later",
     "CREATE TABLE as (\n  x text\n) INHERITS (bs);\nCREATE TABLE bs (\n y text\n) INHERITS (nodes);\n",
     "ServerNodeTypeParserPSQL::parse # Cannot inherit from nonexistent b, line 3"},
    {"column clash with the base",
     "CREATE TABLE bs (\n y text\n) INHERITS (nodes);\nCREATE TABLE as (\n  y text\n) INHERITS (bs);\n",
     "ServerNodeTypeParserPSQL::parse # Cannot inherit attributes from b, line 6"},
    {"version with three parts", "#version a, 1, 2\n", "Wrong format of #version tag in file %1 line 1"},
    {"version not a number", "#version a, x\n",
     "Wrong format of #version tag in file %1 line 1.  Module version x can't be converted to int"},
    {"no inheritance", "CREATE TABLE as (\n  x text\n);\n",
     "ServerNodeTypeParserPSQL::parse # Bad end of table, line 3"},
    {"include loop", "#include loop.sql\n", "ServerNodeTypeParserPSQL::parse # Include cycle through %1, line 1"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    QTemporaryDir dir;
    // Each row uses the same file name, because the include loop row needs a file that includes
    // itself.
    write(dir, "loop.sql", row.text);
    LogCapture log;
    ServerDocumentNodeTypes types;
    EXPECT_FALSE(ServerNodeTypeParserPSQL::parse(types, dir.filePath("loop.sql")));
    // QString::arg prints a warning when the text has no place marker, so only the rows with "%1"
    // go through it.
    const QString error = row.error.contains("%1") ? row.error.arg(dir.filePath("loop.sql")) : row.error;
    EXPECT_TRUE(log.contains(error)) << log.texts().join('\n').toStdString();
  }
}

// Includes add types but do not count for the including file; an unclosed
// table is dropped silently.
TEST(NodeTypeParser, IncludesAndUnclosedTables)
{
  QTemporaryDir dir;
  // The including files name it without a folder, so it has to lie beside them.
  write(dir, "base.part", "CREATE TABLE bases (\n  b text\n) INHERITS (nodes);\n");
  write(dir, "only-include.sql", "#include base.part\n");
  write(dir, "with-own.sql",
        "#include base.part\nCREATE TABLE owns (\n  o text\n) INHERITS (bases);\nCREATE TABLE open (\n");
  LogCapture log;
  ServerDocumentNodeTypes onlyInclude;
  // False does not mean that nothing was added: the included type is there, but the file defines
  // none of its own.
  EXPECT_FALSE(ServerNodeTypeParserPSQL::parse(onlyInclude, dir.filePath("only-include.sql")));
  EXPECT_TRUE(onlyInclude.hasType("base"));
  ServerDocumentNodeTypes withOwn;
  // "owns" is complete and counts for the file. The table "open" has no closing line, so it is
  // missing from the names below, and no error is logged for it.
  EXPECT_TRUE(ServerNodeTypeParserPSQL::parse(withOwn, dir.filePath("with-own.sql")));
  EXPECT_EQ(withOwn.typeNames(), QList<QByteArray>({"own", "base"}));
  EXPECT_EQ(withOwn.type("own").attributeCount(), 2);
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty());
}

// The folder scan: base names, the later file of a name wins, a failing
// file is logged and skipped, an empty folder fails.
TEST(DocumentTypes, LoadFolder)
{
  QTemporaryDir dir;
  write(dir, "x.sql", "CREATE TABLE firsts (\n  a text\n) INHERITS (nodes);\n");
  // The name ends at the first dot, so this file and the one before it both give "x". The check
  // for "second" below shows which of them stayed.
  write(dir, "x.v2.sql", "CREATE TABLE seconds (\n  a text\n) INHERITS (nodes);\n");
  write(dir, "broken.sql", "CREATE TABLE bad (\n  a nothing\n) INHERITS (nodes);\n");
  write(dir, "server-index.sql", s_canvas);
  // Holds a table on purpose: if the ending were not looked at, "notes" could turn up among the
  // names.
  write(dir, "notes.txt", "CREATE TABLE ignored (\n) INHERITS (nodes);\n");
  LogCapture log;
  ServerDocumentTypes types;
  // One failing file does not fail the scan as long as others load; here broken.sql is skipped and
  // two names remain.
  EXPECT_TRUE(types.loadDocumentTypes(dir.path()));
  EXPECT_EQ(types.documentTypeNames(), QList<QByteArray>({"server-index", "x"}));
  EXPECT_EQ(types.documentTypeStrings(), QStringList({"server-index", "x"}));
  EXPECT_EQ(types.documentTypeCount(), 2);
  ASSERT_TRUE(types.documentType("x"));
  EXPECT_TRUE(types.documentType("x")->hasType("second"));
  // Type names are case-sensitive.
  EXPECT_FALSE(types.documentType("X"));
  EXPECT_EQ(types.documentType("server-index")->documentType(), QByteArray("server-index"));
  EXPECT_TRUE(log.contains("ServerDocumentTypes::loadDocumentTypes # Failed to parse " + dir.filePath("broken.sql")));

  QTemporaryDir empty;
  log.clear();
  EXPECT_FALSE(types.loadDocumentTypes(empty.path()));
  EXPECT_TRUE(
    log.contains("ServerDocumentTypes::loadDocumentTypes # No sql files in directory \"" + empty.path() + "\""));
  // The failed scan leaves the types loaded before in place.
  EXPECT_EQ(types.documentTypeCount(), 2);

  // A folder whose only file fails: one error, false.
  QTemporaryDir bad;
  write(bad, "only.sql", "CREATE TABLE bad (\n  a nothing\n) INHERITS (nodes);\n");
  // The log still holds the message of the empty folder; clearing it keeps the count below to this
  // scan.
  log.clear();
  EXPECT_FALSE(types.loadDocumentTypes(bad.path()));
  // Counts the messages that contain the text, so a failure reported twice would show.
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR).filter("Failed to parse").size(), 1);
}
