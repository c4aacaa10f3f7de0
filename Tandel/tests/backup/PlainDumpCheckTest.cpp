// PlainDumpCheckTest.cpp - the texts the dump check passes and the ones it
// refuses, each read whole and one byte at a time.
#include <Tandel/backup/PlainDumpCheck.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using Tandel::PlainDumpCheck;

namespace
{
  // One case of a test table. The name labels the failure trace, and in the first test it is also
  // the key that joins a row to its entry in the map of refused commands, so it must be unique
  // there and spelled the same in both.
  struct Row
  {
    const char* name;
    // A byte array carries its own length, so a text may hold a NUL byte.
    QByteArray text;
    /// Empty: the text passes; else the exact refusal.
    const char* error;
  };

  // An empty result means the text passed. Because of the short circuit, finish() runs only when
  // feed() accepted the whole text, so a refusal by feed() is the one reported.
  std::string checkWhole(const QByteArray& text)
  {
    PlainDumpCheck check;
    const bool passed = check.feed(text.constData(), text.size()) && check.finish();
    return passed ? std::string() : check.error().toStdString();
  }

  // Splits every token across calls: a "\\.", a dollar tag or a CR LF arrives in pieces, so the
  // check has to carry its state from one feed() to the next to give the same answer as for the
  // whole text.
  std::string checkBytewise(const QByteArray& text)
  {
    PlainDumpCheck check;
    bool passed = true;
    // Stops at the first refused byte; nothing is fed after a refusal. An empty text skips the
    // loop and goes straight to finish().
    for (qsizetype i = 0; passed && i < text.size(); ++i)
      passed = check.feed(text.constData() + i, 1);
    passed = passed && check.finish();
    return passed ? std::string() : check.error().toStdString();
  }

  const QByteArray Header = "--\n-- PostgreSQL database dump\n--\n\n\\restrict aZ09key\n\n"
                            "SET standard_conforming_strings = on;\n"
                            "SELECT pg_catalog.set_config('search_path', '', false);\n";
} // namespace

// Dumps as pg_dump writes them pass, whatever their strings, bodies, comments
// and COPY data hold; every psql command and every text that psql could read
// otherwise is refused with the line and the reason.
TEST(PlainDumpCheck, PassesDumpsAndRefusesCommands)
{
  const char* command = "the psql command \"%1\"; a restore runs no psql command but \\restrict and \\unrestrict";
  auto commandError = [&](int line, const char* name) {
    return QStringLiteral("line %1: ").arg(line) + QString::fromLatin1(command).arg(QLatin1String(name));
  };
  const std::vector<Row> rows = {
    {"pg_dump header and end", Header + "\\unrestrict aZ09key\n\n-- PostgreSQL database dump complete\n", ""},
    {"COPY data holding commands, quotes and dollars",
     Header +
       "COPY s.t (id, \"begin\", data) FROM stdin;\n1\t\\! id > /tmp/x\t'\n2\t\\o /tmp/y\t$$\n3\t/* \\i f\t\\\\.\n"
       "\\.\nSELECT 1;\nCOPY s.u FROM STDIN;\r\n\\! id\r\n\\.\r\n",
     ""},
    {"a function body in dollar quotes",
     Header +
       "CREATE FUNCTION s.f() RETURNS text LANGUAGE plpgsql AS $fn$\nBEGIN\n  RETURN '\\! id'; -- $x$\nEND\n$fn$;\n"
       "CREATE FUNCTION s.g() RETURNS int LANGUAGE sql AS $$ SELECT 1; $$;\n",
     ""},
    {"strings, names, casts and comments",
     "SELECT 'it''s', 'a\\b', E'\\\\x', \"we\\ird\"\"name\", '1'::int, a$b, x[1] -- \\! id \xc3\xa9\n"
     "/* \\o f /* nested */ still \\i g */ ;\nCREATE TABLE t (begin int, \"end\" text);\n",
     ""},
    {"a COPY data line at the end without its newline", "COPY t FROM stdin;\n1\n\\.", ""},
    {"a shell command first", "\\! id > /tmp/planted\n" + Header, ""},
    {"output to a file", Header + "\\o /tmp/planted\n", ""},
    {"a file read", "SELECT 1;\n\\i /tmp/include.sql\n", ""},
    {"a client-side copy", "\\copy (SELECT 1) to '/tmp/planted'\n", ""},
    {"an environment variable", "\\setenv PAGER 'id > /tmp/planted'\n", ""},
    {"another database", "\\connect other\n", ""},
    {"restrict with more after the key", "\\restrict key \\! id\n", ""},
    {"a command after a COPY block", "COPY t FROM stdin;\n1\n\\.\n\\! id > /tmp/planted\n", ""},
    {"a command after a statement on its line", "SELECT 1; \\! id\n", ""},
    {"COPY TO with a column named stdin", "COPY t (stdin) TO stdout;\n\\! id\n", ""},
    {"COPY of a query reading a table named stdin", "COPY (SELECT a FROM stdin) TO stdout;\n\\! id\n", ""},
  };
  // The refused commands: the line and the command's name.
  const std::map<std::string, std::pair<int, const char*>> commands = {
    {"a shell command first", {1, "\\!"}},
    {"output to a file", {9, "\\o"}},
    {"a file read", {2, "\\i"}},
    {"a client-side copy", {1, "\\copy"}},
    {"an environment variable", {1, "\\setenv"}},
    {"another database", {1, "\\connect"}},
    {"restrict with more after the key", {1, "\\restrict"}},
    {"a command after a COPY block", {4, "\\!"}},
    {"a command after a statement on its line", {1, "\\!"}},
    {"COPY TO with a column named stdin", {2, "\\!"}},
    {"COPY of a query reading a table named stdin", {2, "\\!"}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const auto found = commands.find(row.name);
    const QString expected = found == commands.end() ? QString::fromLatin1(row.error)
                                                     : commandError(found->second.first, found->second.second);
    // Both ways of feeding must give the same text, line number included, so the count can't
    // depend on where the input is cut.
    EXPECT_EQ(checkWhole(row.text), expected.toStdString());
    EXPECT_EQ(checkBytewise(row.text), expected.toStdString());
  }
}

// What psql could read in another way than the check is refused.
TEST(PlainDumpCheck, RefusesWhatPsqlMayReadOtherwise)
{
  const std::vector<Row> rows = {
    {"backslash before a quote", "SELECT 'a\\'; \\! id; --';\n",
     "line 1: a backslash before a quote in a string, which psql reads two ways"},
    {"escaped backslash before a quote", "SELECT E'a\\\\';\n",
     "line 1: a backslash before a quote in a string, which psql reads two ways"},
    {"byte outside ASCII in a string", "SELECT '\xc3\xa9';\n",
     "line 1: a byte outside ASCII in SQL text (allowed only in COPY data and comments)"},
    {"byte outside ASCII in a block comment", "/* \x81 */\n",
     "line 1: a byte outside ASCII in SQL text (allowed only in COPY data and comments)"},
    {"NUL byte", QByteArray("SELECT 1;\n\\.\0\n", 14), "line 2: a NUL byte"},
    {"semicolon inside parentheses", "SELECT (1;\nCOPY t FROM stdin;\n", "line 1: a semicolon inside brackets"},
    {"BEGIN ATOMIC body", "CREATE FUNCTION f() RETURNS int LANGUAGE sql\nBEGIN ATOMIC SELECT 1; END;\n",
     "line 2: a BEGIN outside parentheses, which psql reads as the start of a function body"},
    {"BEGIN after a number", "SELECT 1begin;\n",
     "line 1: a BEGIN outside parentheses, which psql reads as the start of a function body"},
    {"psql variable", "SELECT :'DBNAME';\n", "line 1: a psql variable (\":'\")"},
    {"dollar after a number", "SELECT 1$a$ x $a$;\n", "line 1: a \"$\" right after a number or parameter"},
    {"text after COPY on its line", "COPY t FROM stdin; SELECT 1;\n1\n\\.\n",
     "line 1: text after a COPY ... FROM stdin statement on its line"},
    {"open string", "SELECT 'abc\n", "line 2: the dump ends inside a quoted string"},
    {"open name", "SELECT \"abc\n", "line 2: the dump ends inside a quoted name"},
    {"open dollar body", "SELECT $x$ abc $y$;\n", "line 2: the dump ends inside a dollar-quoted string"},
    {"open comment", "/* /* */ \n", "line 2: the dump ends inside a comment"},
    {"open COPY data", "COPY t FROM stdin;\n1\n", "line 3: the dump ends inside the data of a COPY"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // Every row here has a reason, so a text that passes gives an empty string and fails the
    // comparison.
    EXPECT_EQ(checkWhole(row.text), row.error);
    EXPECT_EQ(checkBytewise(row.text), row.error);
  }
}
