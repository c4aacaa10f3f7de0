// ChunkConfigTest.cpp - chunk configuration files: parsing, errors, chunks,
// values, and writing through a temporary file.
#include <Torvik/formats/ChunkConfig.hpp>

#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>

#include "support/TraceTestSupport.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/resource.h>

using Torvik::ChunkT;
using Torvik::Variant;
using Config = ChunkT<ChunkT<Variant>>;

namespace
{
  // Gives the whole tree as one string, so that a single comparison covers names, order, nesting
  // and values.
  std::string dump(const Config& config)
  {
    std::ostringstream out;
    config.dump(out, 0);
    return out.str();
  }

  // Returns an empty array when the file cannot be opened, just as for an empty file. A caller
  // that compares two results has to make sure that the first is not empty.
  QByteArray readFile(const QString& path)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      return QByteArray();
    return file.readAll();
  }

  // Runs `body` on a thread with a stack of 512 KB (a tenth of the usual
  // size), where a recursion over thousands of levels would overflow.
  void runOnSmallStack(const std::function<void()>& body)
  {
    pthread_attr_t attributes;
    // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
    // recorded.
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
    pthread_t thread;
    // The lambda captures nothing, so it converts to the plain function pointer that
    // pthread_create takes; the body travels through the void pointer instead.
    auto start = [](void* arg) -> void* {
      (*static_cast<const std::function<void()>*>(arg))();
      return nullptr;
    };
    // The cast only fits the parameter type, and the thread turns the pointer back into one to
    // const. `body` stays alive because this function does not return before the join.
    ASSERT_EQ(pthread_create(&thread, &attributes, start, const_cast<std::function<void()>*>(&body)), 0);
    pthread_attr_destroy(&attributes);
    // Waiting here makes the call synchronous: lambdas may capture the caller's locals by
    // reference, and their results are ready when the helper returns.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
  }

  // `depth` chunks named c, each opened on a line of its own, the innermost
  // holding x = 1.
  std::string nested(int depth)
  {
    // Chunk number k opens on line k, which lets a test work out the line of an error. For depth 2
    // the text is "c {", "c {", "x = 1", "}", "}", each on its own line.
    std::string text;
    for (int i = 0; i < depth; ++i)
      text += "c {\n";
    text += "x = 1\n";
    for (int i = 0; i < depth; ++i)
      text += "}\n";
    return text;
  }

  // A chain of `depth` sub-chunks named c below one chunk, built without
  // parsing, the innermost holding x = 1.
  ChunkT<Variant> chain(int depth)
  {
    // Works from the innermost chunk outwards, wrapping the chunk so far in a new parent on each
    // pass. chain(2) is a chunk holding c, which holds another c with x = 1.
    ChunkT<Variant> chunk;
    chunk.set(QStringLiteral("x"), Variant("1"));
    for (int i = 0; i < depth; ++i)
    {
      ChunkT<Variant> parent;
      // Moved, not copied: copies are deep, so copying here would duplicate the whole chain built
      // so far at every level.
      parent.addChunk(QStringLiteral("c"), std::move(chunk));
      chunk = std::move(parent);
    }
    return chunk;
  }

  // Counts the steps down through the first sub-chunk of each level, so the top itself is not
  // counted: chain(3) gives 3, and a chunk without sub-chunks gives 0. The loop keeps stack use
  // constant at any depth.
  int depthOf(const ChunkT<Variant>& top)
  {
    int depth = 0;
    for (const ChunkT<Variant>* chunk = &top; !chunk->chunks().empty(); chunk = &chunk->chunks().begin()->second)
      ++depth;
    return depth;
  }

  class ChunkConfigTest : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { TraceTestSupport::initializeBare(); }

    // Parses `text` as the file "test.cfg"; the messages logged meanwhile
    // land in `errors`.
    bool parse(const std::string& text, Config& config, QStringList& errors)
    {
      // Made anew for each call, so that `errors` holds the messages of this parse alone.
      TraceTestSupport::Capture capture;
      const bool ok = Torvik::readConfig(&config, text.data(), text.size(), QStringLiteral("test.cfg"));
      // Has to be fetched before the return, which ends the capture. It replaces whatever the
      // caller's list held.
      errors = capture.texts();
      return ok;
    }
  };
} // namespace

// Accepted texts, shown by the dump they give (values always quoted).
TEST_F(ChunkConfigTest, ParsesTexts)
{
  struct Row
  {
    const char* name;
    std::string text;
    std::string dump;
  };
  // A dump puts sub-chunks before entries and sorts both by name, so its order can differ from the
  // text: in the second row x is written first, yet b is printed first. An unquoted value ends at
  // white space, which is why "u = one two = 2" gives two entries.
  const Row rows[] = {
    {"one chunk", "a { x = 1 }", "a {\n  x = \"1\"\n}\n\n"},
    {"nested chunk", "a { x = 1 b { z = 3 } }", "a {\n  b {\n    z = \"3\"\n  }\n  x = \"1\"\n}\n\n"},
    {"quoted value keeps blanks, unquoted ends at white space", "a { q = \" two  words \" u = one two = 2 }",
     "a {\n  q = \" two  words \"\n  two = \"2\"\n  u = \"one\"\n}\n\n"},
    {"repeated names keep every value in order", "a { x = 1 x = 2 }", "a {\n  x = \"1\"\n  x = \"2\"\n}\n\n"},
    {"comment inside an unquoted value", "a { x = abc/*c*/def }", "a {\n  x = \"abcdef\"\n}\n\n"},
    {"comment inside a name", "a { n/* */ame = 1 }", "a {\n  name = \"1\"\n}\n\n"},
    {"comment text inside quotes", "a { x = \"/*no*/\" }", "a {\n  x = \"/*no*/\"\n}\n\n"},
    {"value ended by the closing brace", "a { x = 1}", "a {\n  x = \"1\"\n}\n\n"},
    {"values at the outermost level are dropped", "a { } x = 1\n", "a {\n}\n\n"},
    {"a pending name is dropped at the end", "a { x }", "a {\n}\n\n"},
    {"chunks sorted by name, equal names in order", "b { n = 1 } a { n = 2 } b { n = 3 }",
     "a {\n  n = \"2\"\n}\n\nb {\n  n = \"1\"\n}\n\nb {\n  n = \"3\"\n}\n\n"},
    // Written back in quotes: a later chunk of that name would not read back bare.
    {"first name may hold an equals sign", "a=b{x=1}", "\"a=b\" {\n  x = \"1\"\n}\n\n"},
    {"quoted names", "\"a b\" { \"x \"\"y\"\"\" = 1 \"c=d\"{} }",
     "\"a b\" {\n  \"c=d\" {\n  }\n  \"x \"\"y\"\"\" = \"1\"\n}\n\n"},
    {"sub-chunk opened without blanks", "a { s{ v=\"1\"} }", "a {\n  s {\n    v = \"1\"\n  }\n}\n\n"},
    {"empty text", "", ""},
    {"only white space and comments", " \n\t/* nothing */\r\n", ""},
    {"Latin-1 bytes", "a { x = \xe9 }", "a {\n  x = \"\xc3\xa9\"\n}\n\n"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Config config;
    QStringList errors;
    EXPECT_TRUE(parse(row.text, config, errors));
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_EQ(dump(config), row.dump);
  }
}

// Refused texts: the first error, with file and line, and nothing added.
TEST_F(ChunkConfigTest, ReportsErrors)
{
  struct Row
  {
    const char* name;
    std::string text;
    const char* error;
  };
  // "a { } x = 1" is refused here, while the accepted texts hold the same words with a line feed
  // after them: an unquoted value needs something behind it to end it.
  const Row rows[] = {
    {"closing brace first", "}", "test.cfg:1: error: Expected chunk name, got '}'"},
    {"opening brace first", "\n{", "test.cfg:2: error: Expected chunk name, got '{'"},
    {"value first", "x = 1", "test.cfg:1: error: Expected chunk begin ('{')"},
    {"end inside a value", "a { } x = 1", "test.cfg:1: error: Unexpected end of file"},
    {"chunk never closed", "a { x = 1\n", "test.cfg:2: error: Unexpected end of file"},
    {"quote broken by a line feed", "a {\n x = \"abc\n\" }", "test.cfg:2: error: Missing '\"' at the EOL"},
    {"quote broken by a carriage return", "a { x = \"abc\r\" }", "test.cfg:1: error: Missing '\"' at the EOL"},
    {"unterminated comment", "a { /* x = 1 }\n", "test.cfg:2: error: Unterminated comment"},
    {"unterminated quoted name", "a { \"x = 1 }\n", "test.cfg:2: error: Unexpected end of file"},
    {"quoted name followed by a word", "a { \"x\"y = 1 }", "test.cfg:1: error: Expected new chunk or '=', got 'y'"},
    {"closing brace at the outermost level", "a { }\n}", "test.cfg:2: error: Unexpected '}'"},
    {"brace where a name belongs", "a { { }", "test.cfg:1: error: Expected variant name, got '{'"},
    {"brace inside a name", "a { na}me = 1 }", "test.cfg:1: error: Expected variant name, got '}'"},
    {"neither chunk nor equals", "a { x y }", "test.cfg:1: error: Expected new chunk or '=', got 'y'"},
    {"brace instead of a value", "a { x = { }", "test.cfg:1: error: Expected variant value, got '{'"},
    {"brace inside an unquoted value", "a { x = ab{ }", "test.cfg:1: error: Unexpected '{' in the value"},
    {"control byte shown safely", std::string("a { x \x01 }"), "test.cfg:1: error: Expected new chunk or '=', got '?'"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Config config;
    // A chunk put in beforehand shows that a failed parse neither removes nor adds anything. In "a
    // { }\n}" chunk a is complete before the error, and still must not appear.
    config.set(QStringLiteral("kept"), ChunkT<Variant>());
    QStringList errors;
    EXPECT_FALSE(parse(row.text, config, errors));
    // Parsing stops at the first error, so one bad text logs one message.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.first().toStdString(), row.error);
    EXPECT_EQ(dump(config), "kept {\n}\n\n");
  }
}

TEST_F(ChunkConfigTest, ChunkMembers)
{
  ChunkT<Variant> chunk;
  chunk.set(QStringLiteral("x"), Variant("1"));
  // While the clear flag is off, set adds a further value under the same name and keeps the
  // earlier one.
  chunk.set(QStringLiteral("x"), Variant("2"));
  chunk.set(QStringLiteral("other"), Variant("o"));
  EXPECT_EQ(chunk.numberOf(QStringLiteral("x")), 2);
  // Of several values under one name, get returns the one set first.
  EXPECT_EQ(chunk.get(QStringLiteral("x")).getString(), "1");
  // The second argument is another name to look up, not a default value: "missing" is not there,
  // so the value of "other" comes back.
  EXPECT_EQ(chunk.get(QStringLiteral("missing"), QStringLiteral("other")).getString(), "o");
  EXPECT_TRUE(chunk.get(QStringLiteral("missing")).isEmpty());
  EXPECT_TRUE(chunk.contains(QStringLiteral("other")));
  EXPECT_FALSE(chunk.containsVariant(QStringLiteral("missing")));
  // Counts values, not names: two for x and one for other.
  EXPECT_EQ(chunk.size(), 3);

  // override replaces every value of the name, whatever the clear flag says; both earlier x values
  // give way to "3".
  chunk.override(QStringLiteral("x"), Variant("3"));
  EXPECT_EQ(chunk.numberOf(QStringLiteral("x")), 1);
  // From here on set replaces the values of a name instead of adding to them.
  chunk.setClearFlag(true);
  chunk.set(QStringLiteral("other"), Variant("p"));
  EXPECT_EQ(chunk.numberOf(QStringLiteral("other")), 1);
  EXPECT_EQ(chunk.get(QStringLiteral("other")).getString(), "p");

  QStringList names;
  // Iteration goes by name, so "other" comes before "x" although x was set first.
  for (auto it = chunk.begin(); it != chunk.end(); ++it)
    names << ChunkT<Variant>::getName(it) + "=" + ChunkT<Variant>::getType(it).getString();
  EXPECT_EQ(names, (QStringList{"other=p", "x=3"}));

  // A missing sub-chunk is one shared, empty chunk.
  const ChunkT<Variant>& none = chunk.getChunk(QStringLiteral("none"));
  // Compares addresses, not contents: both lookups must return a reference to the same object.
  EXPECT_EQ(&none, &chunk.getChunk(QStringLiteral("also none")));
  EXPECT_TRUE(none.isEmpty());

  ChunkT<Variant> sub;
  sub.set(QStringLiteral("k"), Variant("v"));
  chunk.addChunk(QStringLiteral("sub"), sub);
  EXPECT_EQ(chunk.getChunk(QStringLiteral("sub")).get(QStringLiteral("k")).getString(), "v");
  EXPECT_EQ(chunk.chunks().size(), 1u);

  // Copies are deep.
  ChunkT<Variant> copy = chunk;
  // Cleared after the copy was made, so the copy can pass the check below only if it owns its
  // sub-chunks.
  chunk.clear();
  EXPECT_TRUE(chunk.isEmpty());
  EXPECT_TRUE(chunk.chunks().empty());
  EXPECT_EQ(copy.getChunk(QStringLiteral("sub")).get(QStringLiteral("k")).getString(), "v");

  // Sub-chunks do not count for isEmpty; the clear flag survives clear().
  ChunkT<Variant> onlyChunks;
  onlyChunks.addChunk(QStringLiteral("s"), sub);
  EXPECT_TRUE(onlyChunks.isEmpty());
  chunk.set(QStringLiteral("y"), Variant("1"));
  // Replaces the "1" set just before, because the flag turned on further up is still in force.
  // Without it the count would be 2.
  chunk.set(QStringLiteral("y"), Variant("2"));
  EXPECT_EQ(chunk.numberOf(QStringLiteral("y")), 1);
}

// A configuration that already holds chunks receives the parsed ones under
// its own clear flag.
TEST_F(ChunkConfigTest, ParsedChunksGoThroughSet)
{
  Config config;
  QStringList errors;
  ASSERT_TRUE(parse("a { x = 1 }", config, errors));
  // The second parse goes into the same configuration. With the flag off, its chunk a joins the
  // first one.
  ASSERT_TRUE(parse("a { x = 2 }", config, errors));
  EXPECT_EQ(config.numberOf(QStringLiteral("a")), 2);

  config.setClearFlag(true);
  ASSERT_TRUE(parse("a { x = 3 }", config, errors));
  // The parsed chunk has replaced both earlier ones, not just the last.
  EXPECT_EQ(config.numberOf(QStringLiteral("a")), 1);
  EXPECT_EQ(config.get(QStringLiteral("a")).get(QStringLiteral("x")).getString(), "3");
}

TEST_F(ChunkConfigTest, VariantValues)
{
  // Floating-point values are written with six decimals and without an exponent, however large
  // they are.
  EXPECT_EQ(Variant(1.5).getString(), "1.500000");
  EXPECT_EQ(Variant(1e20).getString(), "100000000000000000000.000000");
  EXPECT_EQ(Variant(-7).getString(), "-7");
  // Above the largest 32-bit signed integer, 2147483647, so it would come out negative if it were
  // stored as an int.
  EXPECT_EQ(Variant(4000000000u).getString(), "4000000000");
  const int ints[] = {1, 2};
  // Every element is followed by a blank, the last one included.
  EXPECT_EQ(Variant(ints, 2).getString(), "1 2 ");
  const float floats[] = {0.5f, -1.0f};
  EXPECT_EQ(Variant(floats, 2).getString(), "0.500000 -1.000000 ");
  // The cast picks the text constructor; a null pointer gives an empty value.
  EXPECT_EQ(Variant(static_cast<const char*>(nullptr)).getString(), "");
  EXPECT_TRUE(Variant("v", "doc").hasDocumentation());
  EXPECT_EQ(Variant("v", "doc").documentation(), "doc");
  EXPECT_FALSE(Variant("v").hasDocumentation());
  // An empty value counts as absent, so the fallback is returned.
  EXPECT_EQ(Variant("").getString(QStringLiteral("fallback")), "fallback");

  struct IntRow
  {
    const char* text;
    int value;
  };
  // getInt takes the base from the prefix, as in C: "010" is octal 8 and "0x10" is 16. It skips
  // leading blanks and ignores text after the number, and gives the default only when there is no
  // number at all.
  for (const IntRow& row :
       {IntRow{"010", 8}, IntRow{"0x10", 16}, IntRow{" -12abc", -12}, IntRow{"abc", 99}, IntRow{"", 99}})
  {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Variant(row.text).getInt(99), row.value);
  }
  // The conversion operator has no default to pass, so text without a number becomes 0.
  EXPECT_EQ(static_cast<int>(Variant("abc")), 0);

  EXPECT_EQ(Variant(" 2.5 ").getDouble(-1), 2.5);
  // Unlike getInt, getDouble wants the whole text to be a number, apart from blanks around it; one
  // trailing letter gives the default.
  EXPECT_EQ(Variant("2.5x").getDouble(-1), -1);
  EXPECT_EQ(Variant("1e3").getFloat(-1), 1000.0f);
  EXPECT_EQ(static_cast<double>(Variant("nope")), 0.0);

  int outInts[3] = {};
  // getInts reads in base 10, so "010" is 10 here and not 8 as with getInt. It returns how many
  // numbers it found, which may be fewer than the array has room for.
  EXPECT_EQ(Variant("010 7").getInts(outInts, 3), 2);
  EXPECT_EQ(outInts[0], 10);
  EXPECT_EQ(outInts[1], 7);
  float outFloats[3] = {};
  EXPECT_EQ(Variant("1 2 3").getFloats(outFloats, 3), 3);
  EXPECT_EQ(outFloats[2], 3.0f);
  // Only white space separates numbers, so reading stops at the comma with one value.
  EXPECT_EQ(Variant("1,2").getFloats(outFloats, 3), 1);
  double outDoubles[2] = {};
  // Three numbers but room for two: reading stops when the array is full.
  EXPECT_EQ(Variant(" 0.25\t-4 9").getDoubles(outDoubles, 2), 2);
  EXPECT_EQ(outDoubles[1], -4.0);

  EXPECT_EQ(Variant("ff").getFromHex64(5), 255u);
  // The largest value accepted, that of a signed 64-bit integer. One more, in the next check,
  // gives 0.
  EXPECT_EQ(Variant("7FFFFFFFFFFFFFFF").getFromHex64(5), 0x7FFFFFFFFFFFFFFFu);
  EXPECT_EQ(Variant("8000000000000000").getFromHex64(5), 0u);
  EXPECT_EQ(Variant("xyz").getFromHex64(5), 0u);
  // The default is for an empty value only; text that is not a hexadecimal number gives 0 instead.
  EXPECT_EQ(Variant("").getFromHex64(5), 5u);
}

// Writing creates or replaces the file through a temporary one; each
// documentation text appears once; the file reads back.
TEST_F(ChunkConfigTest, WriteAndReadBack)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("touch.cfg");
  const QByteArray name = QFile::encodeName(path);

  ChunkT<Variant> tracker;
  // width and height share one documentation text. It is written at height, which sorts first, and
  // not repeated at width.
  tracker.set(QStringLiteral("width"), Variant(1920, "Size of the area"));
  tracker.set(QStringLiteral("height"), Variant(1080, "Size of the area"));
  tracker.set(QStringLiteral("name"), Variant("left wall"));
  ChunkT<Variant> filter;
  filter.set(QStringLiteral("gain"), Variant(0.5, "Filter gain"));
  tracker.addChunk(QStringLiteral("filter"), filter);
  Config config;
  config.set(QStringLiteral("tracker"), tracker);
  config.set(QStringLiteral("display"), ChunkT<Variant>());

  ASSERT_TRUE(Torvik::writeConfig(&config, name.constData()));
  const QByteArray expected = "display {\n"
                              "}\n"
                              "\n"
                              "tracker {\n"
                              "  filter {\n"
                              "    /* Filter gain */\n"
                              "    gain = \"0.500000\"\n"
                              "  }\n"
                              "  /* Size of the area */\n"
                              "  height = \"1080\"\n"
                              "  name = \"left wall\"\n"
                              "  width = \"1920\"\n"
                              "}\n"
                              "\n";
  EXPECT_EQ(readFile(path), expected);
  // Hidden entries are listed too, so a temporary file left behind would show up under any name.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{QStringLiteral("touch.cfg")});

  Config back;
  ASSERT_TRUE(Torvik::readConfig(&back, name.constData()));
  EXPECT_EQ(back.get(QStringLiteral("tracker")).get(QStringLiteral("name")).getString(), "left wall");
  EXPECT_EQ(
    back.get(QStringLiteral("tracker")).getChunk(QStringLiteral("filter")).get(QStringLiteral("gain")).getDouble(0),
    0.5);
  // Documentation does not read back; everything else does.
  std::ostringstream again;
  back.dump(again, 0);
  QByteArray withoutDocs = expected;
  // Parsing drops comments, so the dump of what was read must equal the written text with just
  // those two lines taken out.
  withoutDocs.replace("    /* Filter gain */\n", "").replace("  /* Size of the area */\n", "");
  EXPECT_EQ(QByteArray::fromStdString(again.str()), withoutDocs);

  // Replacing an existing file; the documentation is written again.
  Config small;
  ChunkT<Variant> only;
  only.set(QStringLiteral("k"), Variant("v", "Size of the area"));
  small.set(QStringLiteral("only"), only);
  ASSERT_TRUE(Torvik::writeConfig(&small, name.constData()));
  EXPECT_EQ(readFile(path), "only {\n  /* Size of the area */\n  k = \"v\"\n}\n\n");

  // A folder that does not exist: the temporary file cannot be made.
  EXPECT_FALSE(Torvik::writeConfig(&small, QFile::encodeName(dir.filePath("no/such.cfg")).constData()));
}

// Names and values that need more than a plain word read back as written:
// each case names a top-level chunk, an entry with its value, and a
// sub-chunk holding one more entry.
TEST_F(ChunkConfigTest, WrittenNamesAndValuesReadBack)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray path = QFile::encodeName(dir.filePath("names.cfg"));
  // The entry name and value are used both in the chunk and in its sub-chunk, so each case tests
  // them at two depths.
  struct Case
  {
    const char* chunk;
    const char* entry;
    const char* value;
    const char* sub;
  } cases[] = {
    {"plain", "key", "value", "inner"},
    {"with=equals", "a=b", "=", "c=d"},
    {"\"quoted\"", "say \"hi\"", "x", "\""},
    {"\"lead", "trail\"", "y", "mid\"dle"},
    {"two words", "tab\there", "  spaced  ", "line\nbreak"},
    {"{braces}", "a}", "{v}", "{"},
    {"a/*b", "/*", "/*not a comment*/", "*/"},
    {"", "", "empty names", ""},
    {"Gr\u00f6\u00dfe", "\u00e4\u00f6\u00fc", "Gr\u00fc\u00dfe \u20ac", "\u00ff"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.chunk);
    const QString chunkName = QString::fromUtf8(c.chunk);
    const QString entryName = QString::fromUtf8(c.entry);
    const QString subName = QString::fromUtf8(c.sub);
    const QString value = QString::fromUtf8(c.value);
    ChunkT<Variant> sub;
    sub.set(entryName, Variant(value));
    ChunkT<Variant> chunk;
    chunk.set(entryName, Variant(value));
    chunk.set(QStringLiteral("other"), Variant("1"));
    chunk.addChunk(subName, sub);
    Config config;
    config.set(chunkName, chunk);
    // A plain neighbour shows that an odd name or value does not spill over into another chunk.
    config.set(QStringLiteral("next"), ChunkT<Variant>());

    ASSERT_TRUE(Torvik::writeConfig(&config, path.constData()));
    Config back;
    QStringList errors;
    const QByteArray text = readFile(QString::fromLocal8Bit(path));
    // A parse failure prints the written text and goes on with the next case, where an ASSERT
    // would end the whole test.
    if (!parse(text.toStdString(), back, errors))
    {
      ADD_FAILURE() << text.toStdString() << errors.join('\n').toStdString();
      continue;
    }
    EXPECT_EQ(back.size(), 2);
    EXPECT_EQ(back.numberOf(chunkName), 1);
    const ChunkT<Variant> read = back.get(chunkName);
    // Two entries, the tested one and "other"; size leaves the sub-chunk out.
    EXPECT_EQ(read.size(), 2);
    EXPECT_EQ(read.get(entryName).getString(), value);
    EXPECT_EQ(read.get(QStringLiteral("other")).getString(), "1");
    EXPECT_EQ(read.chunks().size(), 1u);
    // The check above does not stop the test on failure, so the map may be empty here, and begin()
    // must not be dereferenced then.
    EXPECT_EQ(read.chunks().empty() ? QString() : read.chunks().begin()->first, subName);
    EXPECT_EQ(read.getChunk(subName).get(entryName).getString(), value);
    EXPECT_TRUE(back.contains(QStringLiteral("next")));
    // Written again, the file is the same.
    EXPECT_EQ(dump(back), text.toStdString());
  }
}

// A file written in Latin-1 by another program still reads: bytes that are
// not UTF-8 are taken one character each.
TEST_F(ChunkConfigTest, Latin1TextStillReads)
{
  Config config;
  QStringList errors;
  // The literal is split after \xdf because a hexadecimal escape takes in every hexadecimal digit
  // that follows, and the next letter, e, is one.
  ASSERT_TRUE(parse("Gr\xf6\xdf"
                    "e { n\xe4"
                    "me = \"caf\xe9\" utf = \"\xc3\xa4\" }",
                    config, errors));
  const ChunkT<Variant> chunk = config.get(QString::fromUtf8("Gr\u00f6\u00dfe"));
  EXPECT_EQ(chunk.get(QString::fromUtf8("n\u00e4me")).getString(), QString::fromUtf8("caf\u00e9"));
  // The bytes C3 A4 are valid UTF-8 and become one character, although the same text holds bytes
  // that are not: the choice is made piece by piece, not for the whole text.
  EXPECT_EQ(chunk.get(QStringLiteral("utf")).getString(), QString::fromUtf8("\u00e4"));
}

TEST_F(ChunkConfigTest, MissingFileIsReportedOnStandardError)
{
  Config config;
  // The file-name form reports a failed open on standard error, so the stream is captured here
  // instead of the trace messages.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Torvik::readConfig(&config, "/nonexistent/folder/touch.cfg"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Torvik::readConfig # Failed to open file \"/nonexistent/folder/touch.cfg\"\n");
}

// Nesting up to the limit parses; one level more, or a 20,000-deep text, is
// refused at the line that opens the chunk too many, without a crash on a
// small stack.
TEST_F(ChunkConfigTest, DeepNestingIsBounded)
{
  struct Row
  {
    const char* name;
    int depth;
    bool accepted;
  };
  const Row rows[] = {
    {"at the limit", Torvik::CHUNK_NESTING_LIMIT, true},
    {"one past the limit", Torvik::CHUNK_NESTING_LIMIT + 1, false},
    {"20,000 levels", 20000, false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const std::string text = nested(row.depth);
    // Declared outside the lambda, which fills them in by reference from the other thread.
    bool ok = false;
    QStringList errors;
    Config config;
    runOnSmallStack([&] { ok = parse(text, config, errors); });
    EXPECT_EQ(ok, row.accepted);
    if (row.accepted)
    {
      EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
      ASSERT_TRUE(config.contains(QStringLiteral("c")));
      runOnSmallStack([&] {
        // A separate object, so its destruction, too, runs on the small stack.
        const ChunkT<Variant> top = config.get(QStringLiteral("c"));
        // `top` is itself the first level, and depthOf counts only the levels below it.
        EXPECT_EQ(depthOf(top), row.depth - 1);
      });
    }
    else
    {
      // The text opens one chunk per line, so the first one too many stands on line limit + 1. The
      // 20,000-level text gives the same message, because parsing stops there.
      EXPECT_EQ(errors, QStringList{QStringLiteral("test.cfg:%1: error: Chunks nested deeper than %2 levels")
                                      .arg(Torvik::CHUNK_NESTING_LIMIT + 1)
                                      .arg(Torvik::CHUNK_NESTING_LIMIT)});
      EXPECT_EQ(config.size(), 0);
    }
    // Clearing here takes the tree apart on the small stack, before the destructor of `config`
    // runs on the test's own thread.
    runOnSmallStack([&] { config.clear(); });
  }
}

// Trees built in code may be deeper than any parsed text: copying, assigning,
// writing and destroying them never recurse, so a small stack is enough.
TEST_F(ChunkConfigTest, DeepTreesAreCopiedWrittenAndDestroyedWithoutRecursion)
{
  // The locals are destroyed at the end of the lambda, so their destructors have to manage with
  // the small stack as well.
  runOnSmallStack([] {
    ChunkT<Variant> deep = chain(100000);
    ChunkT<Variant> copy(deep);
    EXPECT_EQ(depthOf(copy), 100000);
    ChunkT<Variant> assigned;
    assigned.set(QStringLiteral("old"), Variant("1"));
    // Gives the target a deep tree of its own, so that the assignment has to destroy one as well
    // as copy one.
    assigned.addChunk(QStringLiteral("old"), chain(100000));
    assigned = copy;
    EXPECT_EQ(depthOf(assigned), 100000);
    EXPECT_FALSE(assigned.contains(QStringLiteral("old")));
    deep.clear();
    EXPECT_TRUE(deep.chunks().empty());

    // Written as the file form: 3,000 levels make 9 MB of indentation.
    const int depth = 3000;
    // The outermost chunk has no name, so its dump starts straight with its contents: the first "c
    // {" stands at indentation 0 and x at 2 * depth.
    std::string expected;
    for (int i = 0; i < depth; ++i)
      expected += std::string(2 * i, ' ') + "c {\n";
    expected += std::string(2 * depth, ' ') + "x = \"1\"\n";
    // Closing braces come from the innermost level outwards, so the indentation shrinks.
    for (int i = depth - 1; i >= 0; --i)
      expected += std::string(2 * i, ' ') + "}\n";
    std::ostringstream out;
    chain(depth).dump(out, 0);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on failure, and they
    // run to megabytes.
    EXPECT_TRUE(out.str() == expected);
  });
}

// A write that fails part-way (here: the file-size limit) returns false and
// leaves the old file whole, with no temporary file beside it.
TEST_F(ChunkConfigTest, FailedWriteKeepsTheOldFile)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("touch.cfg");
  const QByteArray name = QFile::encodeName(path);

  Config small;
  ChunkT<Variant> one;
  one.set(QStringLiteral("k"), Variant("v"));
  small.set(QStringLiteral("only"), one);
  ASSERT_TRUE(Torvik::writeConfig(&small, name.constData()));
  const QByteArray before = readFile(path);
  // readFile returns an empty array on failure; without this check, two failed reads would pass as
  // an unchanged file.
  ASSERT_FALSE(before.isEmpty());

  Config big;
  ChunkT<Variant> wide;
  // A single value of 8192 characters already exceeds the limit of 1024 bytes set below.
  wide.set(QStringLiteral("k"), Variant(std::string(8192, 'x').c_str()));
  big.set(QStringLiteral("only"), wide);

  TraceTestSupport::Capture capture;
  rlimit saved = {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ would end the test program. Ignored, the signal leaves the write
  // to fail with an error that writeConfig can return.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // The hard limit is left alone, so that the saved soft limit can be put back without special
  // rights.
  limited.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // No assertion stands between setting the limit and restoring it, since leaving early would cap
  // every file the process writes afterwards.
  const bool written = Torvik::writeConfig(&big, name.constData());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(written);
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{QStringLiteral("touch.cfg")});
  const QStringList errors = capture.texts();
  ASSERT_EQ(errors.size(), 1);
  // Only the start is compared; what follows "write: " is left open.
  EXPECT_TRUE(errors.first().startsWith(QStringLiteral("Torvik::writeConfig # Failed to write %1: write: ").arg(path)))
    << errors.first().toStdString();
}
