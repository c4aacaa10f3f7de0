// Tests of CSVDocument: parsing rules, quoting round trips and checked saving.
#include <Torvik/formats/CSVDocument.hpp>

#include <Torvik/io/TemporaryDir.hpp>

#include "support/TraceTestSupport.hpp"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

using Torvik::CSVDocument;

namespace
{
  // Copies the rows into plain nested vectors, so that one EXPECT_EQ can compare a whole table,
  // including its row count and the length of each row.
  std::vector<std::vector<QString>> cells(const CSVDocument& doc)
  {
    std::vector<std::vector<QString>> out;
    for (const auto& row : doc)
      out.push_back(row);
    return out;
  }

  class CSVDocumentTest : public ::testing::Test
  {
  protected:
    // Runs once before the first test of the suite, not before each test.
    static void SetUpTestSuite() { TraceTestSupport::initializeBare(); }
  };
}

// The parser's rules, one row per case.
TEST_F(CSVDocumentTest, ParseTable)
{
  struct Row
  {
    const char* name;
    const char* contents;
    const char* separator;
    bool removeQuotes;
    // Its row count is also the number that loadFromString must return.
    std::vector<std::vector<QString>> expected;
  };
  // A line feed at the very end opens one more row with a single empty cell, so "a,b\n" gives two
  // rows. With removeQuotes false a quote is an ordinary character: "a,b",c then splits at both
  // commas into three cells, while with true it gives two.
  const Row rows[] = {
    {"one line", "a,b", ",", false, {{"a", "b"}}},
    {"final line feed", "a,b\n", ",", false, {{"a", "b"}, {""}}},
    {"empty line", "a\n\nb", ",", false, {{"a"}, {""}, {"b"}}},
    {"carriage return trimmed", "a,b\r\nc\r\n", ",", true, {{"a", "b"}, {"c"}, {""}}},
    {"quotes removed", "\"ab\",x", ",", true, {{"ab", "x"}}},
    {"quotes kept", "\"ab\",x", ",", false, {{"\"ab\"", "x"}}},
    {"lone quote kept", "\"", ",", true, {{"\""}}},
    {"two quotes empty", "\"\"", ",", true, {{""}}},
    {"white space trimmed", "  a  , b ", ",", false, {{"a", "b"}}},
    {"quoted separator", "\"a,b\",c", ",", true, {{"a,b", "c"}}},
    {"quoted separator kept split", "\"a,b\",c", ",", false, {{"\"a", "b\"", "c"}}},
    {"quoted line break", "\"a\nb\",c\nd", ",", true, {{"a\nb", "c"}, {"d"}}},
    {"doubled quote", "\"say \"\"hi\"\"\"", ",", true, {{"say \"hi\""}}},
    {"quoted white space kept", "\" a \" , b", ",", true, {{" a ", "b"}}},
    {"text after closing quote", "\"a\"b,c", ",", true, {{"a\"b", "c"}}},
    {"unclosed quote", "\"a,b", ",", true, {{"a", "b"}}},
    {"multi-character separator", "a::b::", "::", false, {{"a", "b", ""}}},
    {"tab separator with empty cells", "\t\tx", "\t", true, {{"", "", "x"}}},
    {"case-sensitive separator", "aXbxc", "x", false, {{"aXb", "c"}}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    CSVDocument doc;
    EXPECT_EQ(doc.loadFromString(QString::fromUtf8(row.contents), row.separator, row.removeQuotes),
              static_cast<int>(row.expected.size()));
    EXPECT_EQ(cells(doc), row.expected);
  }
}

TEST_F(CSVDocumentTest, EmptyContentsAndLookups)
{
  TraceTestSupport::Capture capture;
  CSVDocument doc;
  // The row added beforehand shows that loading empty contents drops the old rows even though it
  // returns -1.
  doc.appendRow()->push_back("stale");
  EXPECT_EQ(doc.loadFromString(QString(), ",", false), -1);
  EXPECT_EQ(doc.rowCount(), 0u);
  // Compared before the next failing load, so that the list can hold only what the first load
  // logged.
  EXPECT_EQ(capture.texts(), QStringList{"CSVParser::loadFromString # Empty contents"});
  EXPECT_EQ(doc.load(QStringLiteral("/nonexistent/file.csv"), ",", false), -1);

  // The third row has a single cell, so the lookups by column below also meet a row that is too
  // short.
  ASSERT_EQ(doc.loadFromString(QStringLiteral("id,name\n1,one\n2\n3,three"), ",", false), 4);
  // Rows count from 0, so index 4 is one past the last of the four.
  EXPECT_EQ(doc.row(4), nullptr);
  EXPECT_EQ(doc.findColumnOnRow("name", 0), 1);
  EXPECT_EQ(doc.findColumnOnRow("missing", 0), -1);
  EXPECT_EQ(doc.findColumnOnRow("id", 4), -1);
  // Searches column 1, where the row holding only "2" has no cell. The result is asserted because
  // the next line dereferences it.
  ASSERT_NE(doc.findRow("three", 1), nullptr);
  EXPECT_EQ((*doc.findRow("three", 1))[0], "3");
  EXPECT_EQ(doc.findRow("Three", 1), nullptr);
  EXPECT_EQ(doc.findRow("x", 7), nullptr);
}

// Hostile cells survive a save and a load, with and without quoting all.
TEST_F(CSVDocumentTest, RoundTripOfHostileCells)
{
  Torvik::TemporaryDir dir;
  const QString file = dir.path() + "/table.csv";
  // Rows differ in length (5, 5, 2 and 1 cells), and the last one is a lone empty cell, which must
  // stay distinct from no row at all.
  const std::vector<std::vector<QString>> table = {
    {"plain", "with,comma", "with \"quote\"", "line\nbreak", "cr\r\nlf"},
    {"  padded  ", "", "\"", "\"\"", "ünïcödé ✓"},
    {"a;b", "trailing,"},
    {""},
  };
  for (bool addQuotes : {false, true})
  {
    for (const char* separator : {",", ";", "\t"})
    {
      SCOPED_TRACE(std::string(separator) + (addQuotes ? " quoted" : " as needed"));
      CSVDocument doc;
      for (const auto& r : table)
        *doc.appendRow() = r;
      ASSERT_TRUE(doc.save(file, separator, addQuotes));
      CSVDocument back;
      // The saved text ends with a line feed, which reads back as one more row: four rows written,
      // five read.
      EXPECT_EQ(back.load(file, separator, true), static_cast<int>(table.size()) + 1);
      auto got = cells(back);
      ASSERT_EQ(got.size(), table.size() + 1);
      EXPECT_EQ(got.back(), std::vector<QString>{""});
      // Takes off the row made by the final line feed, so that the rest can be compared with the
      // table directly.
      got.pop_back();
      EXPECT_EQ(got, table);
    }
  }
}

// Separators of several characters, and ones outside ASCII: a cell that ends
// with the start of the separator (or holds a piece of it) reads back whole,
// whether quotes are added to every cell or only where needed.
TEST_F(CSVDocumentTest, RoundTripWithLongerSeparators)
{
  Torvik::TemporaryDir dir;
  const QString file = dir.path() + "/table.csv";
  // Written bare with "||", the cells "a|" and "b" would join to "a|||b", and the first match
  // would split that into "a" and "|b". In UTF-8 "§" is the bytes C2 A7, which taken one character
  // each would read "Â§"; hence the cells with "Â".
  struct Case
  {
    const char* separator;
    std::vector<std::vector<QString>> table;
  } cases[] = {
    {"||", {{"a|", "b"}, {"|", "|x|", "c"}, {"", "|"}}}, {"::", {{"key:", ":value"}, {":", "::"}}},
    {"<>", {{"left<", ">right"}, {"<", "<<", "x"}}},     {"aba", {{"xab", "y"}, {"ab", "ba", "a"}}},
    {"§", {{"one", "two§three"}, {"ä", "Â"}}},           {"¦¦", {{"x¦", "y"}, {"¦", "Â¦"}}},
  };
  for (const Case& c : cases)
  {
    for (bool addQuotes : {false, true})
    {
      SCOPED_TRACE(std::string(c.separator) + (addQuotes ? " quoted" : " as needed"));
      CSVDocument doc;
      for (const auto& r : c.table)
        *doc.appendRow() = r;
      ASSERT_TRUE(doc.save(file, c.separator, addQuotes));
      CSVDocument back;
      EXPECT_EQ(back.load(file, c.separator, true), static_cast<int>(c.table.size()) + 1);
      auto got = cells(back);
      ASSERT_EQ(got.size(), c.table.size() + 1);
      got.pop_back();
      EXPECT_EQ(got, c.table);
    }
  }
}

// A write that fails (here at the file-size limit) is reported and leaves
// the old file whole.
TEST_F(CSVDocumentTest, FailedSaveKeepsOldFile)
{
  TraceTestSupport::Capture capture;
  Torvik::TemporaryDir dir;
  const QString file = dir.path() + "/table.csv";
  CSVDocument small;
  *small.appendRow() = {"old", "file"};
  ASSERT_TRUE(small.save(file, ",", false));

  CSVDocument big;
  // Each row takes at least 43 bytes, so the table is far larger than the 4096 bytes allowed
  // below.
  for (int i = 0; i < 2000; ++i)
    *big.appendRow() = {QString::number(i), QString(40, 'x')};

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; once ignored, a write past the limit fails with an error
  // that save can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = old;
  // Only the soft limit goes down. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  limited.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The result is kept and checked later: an assertion that left the test here would leave the
  // limit and the signal setting in force for the whole process.
  const bool saved = big.save(file, ",", false);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved);
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("old,file\n"));
  ASSERT_FALSE(capture.texts().isEmpty());
  EXPECT_TRUE(capture.texts().last().startsWith("CSVDocument::save # Failed to write " + file));
  // Nothing but the old file is left beside it.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"table.csv"});
}
