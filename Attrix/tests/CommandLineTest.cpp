// Tests of the command-line parser: short and long options, switches and
// their "no-" form, values, lists, aliases, paths, and the arguments that
// remain for the program.

#include <Attrix/AttributeAlias.hpp>
#include <Attrix/AttributeT.hpp>
#include <Attrix/CmdParser.hpp>
#include <Attrix/Node.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <vector>

using Attrix::Attribute;
using Attrix::CmdParser;

namespace
{
  /// A node with the options of a small program.
  struct Options
  {
    // The node must stay the first member. The attributes take its address when they are
    // constructed, and as members are destroyed in reverse order, they leave the node while it
    // still exists. For the same reason quiet comes before its alias q.
    Attrix::Node node{nullptr, "options"};
    Attrix::AttributeT<bool> quiet{&node, "quiet"};
    Attrix::AttributeAlias q{&node, "q", &quiet};
    Attrix::AttributeT<bool> v{&node, "v"};
    Attrix::AttributeT<int> size{&node, "size", 5};
    Attrix::AttributeT<QString> name{&node, "name", QStringLiteral("default")};
    Attrix::AttributeT<QStringList> paths{&node, "paths"};
    Attrix::Node* server = new Attrix::Node(&node, "server");
    Attrix::AttributeT<int>* port = new Attrix::AttributeT<int>(server, "port", 1);
  };
}

TEST(CommandLineTest, SwitchesAliasesAndNegation)
{
  {
    Options o;
    CmdParser parser;
    EXPECT_TRUE(parser.parseAndStore(QStringList{"-q"}, o.node).isEmpty());
    EXPECT_TRUE(o.quiet.value());
    // The parser records the name as it was typed, so writing through the alias does not mark its
    // target as parsed.
    EXPECT_TRUE(parser.isParsed("q"));
    EXPECT_FALSE(parser.isParsed("quiet"));
    EXPECT_TRUE(o.quiet.isValueDefinedOnLayer(Attribute::USER));
  }
  {
    Options o;
    EXPECT_TRUE(CmdParser::parse(QStringList{"--quiet", "-v"}, o.node).isEmpty());
    EXPECT_TRUE(o.quiet.value());
    EXPECT_TRUE(o.v.value());
  }
  {
    Options o;
    // The default is made true so that the false below has to come from the option and not from an
    // untouched switch.
    o.quiet.setValue(true, Attribute::DEFAULT);
    CmdParser parser;
    EXPECT_TRUE(parser.parseAndStore(QStringList{"--no-quiet"}, o.node).isEmpty());
    EXPECT_FALSE(o.quiet.value());
    EXPECT_TRUE(parser.isParsed("no-quiet"));
    EXPECT_FALSE(parser.isParsed("quiet"));
    // Negation does not follow aliases, and needs a switch.
    EXPECT_EQ(parser.parseAndStore(QStringList{"--no-q", "--no-size", "--no-"}, o.node),
              (QStringList{"--no-q", "--no-size", "--no-"}));
  }
}

TEST(CommandLineTest, ValuesAndRemainingArguments)
{
  TestSupport::LogCapture log;
  Options o;
  CmdParser parser;
  // "--size" takes "10", and "--name" takes "--other". The "--" does not end option parsing: it
  // remains like any plain argument, and "--name" after it is still read. "-ab" is not split into
  // two switches.
  const QStringList remaining = parser.parseAndStore(
    QStringList{"--size", "10", "file.txt", "-ab", "-", "--", "x", "--unknown", "--name", "--other"}, o.node);
  EXPECT_EQ(o.size.value(), 10);
  EXPECT_EQ(o.name.value(), QStringLiteral("--other")) << "the next argument is the value, whatever it looks like";
  EXPECT_EQ(remaining, (QStringList{"file.txt", "-ab", "-", "--", "x", "--unknown"}));
  EXPECT_TRUE(parser.isParsed("size"));
  EXPECT_TRUE(parser.isParsed("name"));
  EXPECT_FALSE(parser.isParsed("unknown"));
  EXPECT_TRUE(log.texts().isEmpty());

  // A value option as the last argument is reported and remains.
  EXPECT_EQ(parser.parseAndStore(QStringList{"x", "--name"}, o.node), (QStringList{"x", "--name"}));
  // The failed option must leave the earlier value alone.
  EXPECT_EQ(o.name.value(), QStringLiteral("--other"));
  EXPECT_EQ(log.texts(), QStringList{"Command line parameter name is missing an argument"});

  // A value the attribute cannot read is the attribute's business.
  o.size.setValue(7, Attribute::USER);
  EXPECT_TRUE(parser.parseAndStore(QStringList{"--size", "many"}, o.node).isEmpty());
  EXPECT_EQ(o.size.value(), 0);
}

TEST(CommandLineTest, ListsAndPaths)
{
  // An unescaped semicolon separates entries and empty entries are dropped, so "a;;b" gives two
  // and ";" gives none. A backslash before a semicolon keeps it as text, and a backslash at the
  // end stays as it is.
  const struct
  {
    const char* value;
    QStringList expected;
  } rows[] = {
    {"a;;b", {"a", "b"}}, {"a\\;b;c", {"a;b", "c"}}, {"a\\;\\;b", {"a;;b"}}, {"one", {"one"}}, {";", {}},
    {"end\\", {"end\\"}},
  };
  for (const auto& row : rows)
  {
    Options o;
    CmdParser parser;
    EXPECT_TRUE(parser.parseAndStore(QStringList{"--paths", row.value}, o.node).isEmpty());
    EXPECT_EQ(o.paths.value(), row.expected) << row.value;
    EXPECT_FALSE(parser.isParsed("paths")) << "list options are not recorded";
  }

  Options o;
  // The slash leads from the node to its child server and on to port. No attribute matches the
  // second path, so it remains, and so does the "1" after it.
  EXPECT_EQ(CmdParser::parse(QStringList{"--server/port", "80", "--server/none", "1"}, o.node),
            (QStringList{"--server/none", "1"}));
  EXPECT_EQ(o.port->value(), 80);
}

TEST(CommandLineTest, ArgcAndArgvAreRewritten)
{
  Options o;
  char program[] = "prog";
  char sizeOption[] = "--size";
  char sizeValue[] = "10";
  char file[] = "file.txt";
  // As in main, argv ends with a null pointer that argc does not count.
  char* argv[] = {program, sizeOption, sizeValue, file, nullptr};
  int argc = 4;
  const QStringList remaining = CmdParser::parse(argc, argv, o.node);
  EXPECT_EQ(remaining, QStringList{"file.txt"});
  EXPECT_EQ(o.size.value(), 10);
  // The program name is kept and counted, so one remaining argument gives 2. The slots that became
  // free are set to null.
  ASSERT_EQ(argc, 2);
  EXPECT_STREQ(argv[0], "prog");
  EXPECT_STREQ(argv[1], "file.txt");
  EXPECT_EQ(argv[2], nullptr);
  EXPECT_EQ(argv[3], nullptr);

  // Remaining arguments keep their order; repeated texts are matched in turn.
  char x[] = "x";
  char quiet[] = "-q";
  // Same text as x but a different buffer, so the pointer checks below can tell whether the two
  // arguments kept their places.
  char x2[] = "x";
  char* argv2[] = {program, x, quiet, x2, nullptr};
  int argc2 = 4;
  EXPECT_EQ(CmdParser::parse(argc2, argv2, o.node), (QStringList{"x", "x"}));
  ASSERT_EQ(argc2, 3);
  EXPECT_EQ(argv2[1], x);
  EXPECT_EQ(argv2[2], x2);
  EXPECT_EQ(argv2[3], nullptr);

  char* onlyProgram[] = {program, nullptr};
  int one = 1;
  EXPECT_TRUE(CmdParser::parse(one, onlyProgram, o.node).isEmpty());
  EXPECT_EQ(one, 1);
}

TEST(CommandLineTest, ParsersAreValues)
{
  Options o;
  CmdParser first;
  first.parseAndStore(QStringList{"-v"}, o.node);
  // The copy starts with the names recorded so far, and what it parses later does not reach the
  // original.
  CmdParser copy(first);
  copy.parseAndStore(QStringList{"-q"}, o.node);
  EXPECT_TRUE(copy.isParsed("v"));
  EXPECT_TRUE(copy.isParsed("q"));
  EXPECT_FALSE(first.isParsed("q"));
  CmdParser moved(std::move(copy));
  EXPECT_TRUE(moved.isParsed("q"));
}
