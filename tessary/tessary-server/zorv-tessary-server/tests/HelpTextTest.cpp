// HelpTextTest.cpp - the option-line formatter of the usage text: the
// column, the wrapping, leading spaces, long names and words, and the width
// taken from the console.
#include <ZorvTessaryServerCommands/HelpText.hpp>

#include <QtCore/QStringList>

#include <gtest/gtest.h>

using namespace TessaryConnect;

// One row per rule of the formatter, with the exact lines.
TEST(HelpText, FormatHelpLine)
{
  struct Row
  {
    const char* name;
    QString option;
    QString description;
    int indent;
    int column;
    int width;
    QStringList lines;
  };
  const QString col(34, QLatin1Char(' '));
  const Row rows[] = {
    {"fits on one line",
     "--help",
     "Show this help.",
     2,
     34,
     79,
     {QStringLiteral("  --help").leftJustified(34) + "Show this help."}},
    {"name reaches the column",
     "--server-config-with-a-long-name <file>",
     "Set it.",
     2,
     34,
     79,
     {"  --server-config-with-a-long-name <file>", col + "Set it."}},
    {"name one short of the column",
     QString(31, QLatin1Char('n')),
     "x",
     2,
     34,
     79,
     {"  " + QString(31, QLatin1Char('n')) + " x"}},
    {"wraps before the width", "--x", "aaaa bbbb cccc dddd", 2, 10, 20, {"  --x     aaaa bbbb", "          cccc dddd"}},
    {"a word exactly at the width stays", "--x", "aaaa bbbbb", 0, 10, 20, {"--x       aaaa bbbbb"}},
    {"a long word is never broken",
     "--x",
     "a " + QString(30, QLatin1Char('w')) + " b",
     2,
     10,
     20,
     {"  --x     a", "          " + QString(30, QLatin1Char('w')), "          b"}},
    {"leading spaces move the column", QString(), "  db", 2, 34, 79, {col + "  db"}},
    {"empty name continues the column", QString(), "Run as the same user.", 2, 34, 79, {col + "Run as the same user."}},
    {"two spaces give an empty word", "--x", "a  b", 0, 4, 40, {"--x a  b"}},
    {"empty description", "--x", QString(), 2, 10, 40, {}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(formatHelpLine(row.option, row.description, row.indent, row.column, row.width), row.lines);
  }
}

// Wrapped text keeps its leading spaces as the indent of every line.
TEST(HelpText, WrapHelpText)
{
  EXPECT_EQ(wrapHelpText(QStringLiteral("  Some commands have an optional parameter."), 24),
            (QStringList{"  Some commands have an", "  optional parameter."}));
}

// The console's width less one, between 79 and 110; 79 without a console.
TEST(HelpText, WidthFromTheConsole)
{
  const int rows[][2] = {{0, 79}, {50, 79}, {80, 79}, {81, 80}, {100, 99}, {111, 110}, {120, 110}, {300, 110}};
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(helpWidthForConsole(row[0]), row[1]);
  }
}
