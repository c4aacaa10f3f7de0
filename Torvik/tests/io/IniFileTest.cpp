// IniFileTest.cpp - INI documents: byte-exact round trips, edits that keep
// every other line, value decoding and safe writing.
#include <Torvik/io/IniFile.hpp>

#include "support/CfgTestSupport.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using Torvik::IniFile;

namespace
{
  // The file is opened without the Text flag, so CR LF arrives unchanged. The check is EXPECT
  // because a fatal ASSERT cannot be used in a function that returns a value; after a failure the
  // result is an empty array.
  QByteArray readFixture(const QString& name)
  {
    QFile file(CfgTest::testDataDir() + QStringLiteral("/ini/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return file.readAll();
  }

  // The name "test.ini" is what the parser's messages show, and tests that compare warnings rely
  // on it. Data that is meant to fail must not go through here, because a failed parse fails the
  // test.
  IniFile parsed(const QByteArray& data)
  {
    IniFile ini;
    EXPECT_TRUE(ini.parseData(data, QStringLiteral("test.ini")));
    return ini;
  }

  // An invalid variant and an empty string both give empty text, so a test that has to tell them
  // apart checks isValid() as well.
  QString str(const QVariant& v) { return v.toString(); }

  // `original` with the first occurrence of `from` replaced by `to`; fails
  // the test when `from` is not there, so expectations stay honest.
  QByteArray replaced(QByteArray original, const QByteArray& from, const QByteArray& to)
  {
    const qsizetype at = original.indexOf(from);
    EXPECT_GE(at, 0) << from.toStdString();
    if (at >= 0)
      original.replace(at, from.size(), to);
    return original;
  }
}

// Every fixture writes back byte for byte, whatever comments, blank lines,
// disabled keys, unknown lines, spacing, mixed terminators or a byte-order
// mark it holds, also after a copy and through a file.
TEST(IniFile, RoundTripOfFixturesIsByteExact)
{
  // The two fixtures take the same route through memory, a copy and a file. The original bytes are
  // the yardstick at each stop, so a line changed at any stage shows up there.
  for (const char* name : {"server-crlf.ini", "mixed-lf.ini"})
  {
    SCOPED_TRACE(name);
    const QByteArray original = readFixture(QString::fromLatin1(name));
    // An empty fixture would prove nothing about keeping lines, so the test stops here.
    ASSERT_FALSE(original.isEmpty());
    IniFile ini;
    ini.parseData(original, QString::fromLatin1(name));
    EXPECT_EQ(ini.writeData(), original);
    EXPECT_EQ(IniFile(ini).writeData(), original);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("copy.ini"));
    ASSERT_TRUE(ini.writeToFile(path));
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), original);

    // Reading the written copy with a fresh object shows that parseFile keeps the bytes just as
    // parseData does.
    IniFile fromFile;
    fromFile.parseFile(path);
    EXPECT_EQ(fromFile.writeData(), original);
  }
}

TEST(IniFile, ValuesOfServerFixture)
{
  const IniFile ini = parsed(readFixture(QStringLiteral("server-crlf.ini")));
  struct Row
  {
    const char* key;
    QVariant expected;
  };
  // A leading slash names the global section, so "root" and "/root" are the same key. Section and
  // key names are matched without regard to case: "SQL/PORT" finds the port. Rows with an invalid
  // variant stand for keys that have no value.
  const Row rows[] = {
    {"root", QStringLiteral("/srv/zorv")},
    {"/root", QStringLiteral("/srv/zorv")},
    {"sql/host", QStringLiteral("localhost")},
    {"SQL/PORT", QStringLiteral("5432")},
    {"sql/user", QStringLiteral("zorv")},
    {"sql/password", QStringLiteral("  sec ret \" ")},
    {"sql/timeout", QVariant()},
    {"sql/database", QStringLiteral("zorv-db")},
    {"http/enabled", QStringLiteral("true")},
    {"http/path", QStringLiteral("C:\\data\\http")},
    {"nosuch/key", QVariant()},
    {"sql/nosuch", QVariant()},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.key);
    const QVariant v = ini.value(QString::fromLatin1(row.key));
    // Validity is compared on its own, because the text comparison below cannot tell a missing
    // value from an empty one.
    EXPECT_EQ(v.isValid(), row.expected.isValid());
    EXPECT_EQ(str(v), str(row.expected));
  }
  // The second argument is returned when the key has no value; the same key without it gives an
  // invalid variant above.
  EXPECT_EQ(str(ini.value(QStringLiteral("sql/timeout"), 30)), QStringLiteral("30"));

  // The empty name stands for the global section. Names come back as the file spells them, hence
  // "Http".
  EXPECT_EQ(ini.sections(QString()), (QStringList{QString(), QStringLiteral("sql"), QStringLiteral("Http")}));
  // The argument is a prefix: "H" selects "Http" but neither "sql" nor the global section.
  EXPECT_EQ(ini.sections(QStringLiteral("H")), QStringList{QStringLiteral("Http")});
  QStringList sqlKeys = ini.keys(QStringLiteral("Sql"));
  // The keys are sorted here, so this check does not depend on the order in which keys() returns
  // them.
  sqlKeys.sort();
  EXPECT_EQ(sqlKeys,
            (QStringList{QStringLiteral("sql/database"), QStringLiteral("sql/host"), QStringLiteral("sql/password"),
                         QStringLiteral("sql/port"), QStringLiteral("sql/user")}));
  // Keys of the global section are listed with a leading slash, a form that value() accepts as
  // well.
  EXPECT_EQ(ini.keys(QString()), QStringList{QStringLiteral("/root")});
  EXPECT_TRUE(ini.keys(QStringLiteral("nosuch")).isEmpty());
}

// Setting, adding and clearing keys changes their own lines only.
TEST(IniFile, EditsKeepEveryOtherLine)
{
  const QByteArray original = readFixture(QStringLiteral("server-crlf.ini"));

  {
    SCOPED_TRACE("rewrite in place, odd spacing replaced by the key line");
    IniFile ini = parsed(original);
    // The key is found in spite of its different case, and the new line takes the caller's
    // spelling: "Port=6543" without the old blanks. The line terminator stays CR LF.
    ini.setValue(QStringLiteral("SQL/Port"), 6543);
    EXPECT_EQ(ini.writeData(), replaced(original, "   port   =   5432   \r\n", "Port=6543\r\n"));
    EXPECT_EQ(str(ini.value(QStringLiteral("sql/port"))), QStringLiteral("6543"));
  }
  {
    SCOPED_TRACE("new key goes to the end of the section's last block");
    IniFile ini = parsed(original);
    ini.setValue(QStringLiteral("sql/sslmode"), QStringLiteral("require"));
    // The last block of this section is at the end of the document, under the second header
    // "[SQL]", so the new line is simply appended.
    EXPECT_EQ(ini.writeData(), original + "sslmode=require\r\n");
    ini.setValue(QStringLiteral("http/port"), 8080);
    // The block of Http ends where the next header begins, so the new line goes behind its
    // trailing comment and before "[SQL]". The line added before stays where it was.
    EXPECT_EQ(ini.writeData(), replaced(original + "sslmode=require\r\n", "; trailing comment of Http\r\n[SQL]\r\n",
                                        "; trailing comment of Http\r\nport=8080\r\n[SQL]\r\n"));
  }
  {
    SCOPED_TRACE("global key goes right before the first header");
    IniFile ini = parsed(original);
    ini.setValue(QStringLiteral("loglevel"), QStringLiteral("debug"));
    EXPECT_EQ(ini.writeData(), replaced(original, "\r\n[sql]\r\n", "\r\nloglevel=debug\r\n[sql]\r\n"));
  }
  {
    SCOPED_TRACE("new section at the end after an empty line");
    IniFile ini = parsed(original);
    ini.setValue(QStringLiteral("smtp/host"), QStringLiteral("mail"));
    EXPECT_EQ(ini.writeData(), original + "\r\n[smtp]\r\nhost=mail\r\n");
    // The section that ended at the end of the document now ends before it.
    ini.setValue(QStringLiteral("sql/sslmode"), QStringLiteral("require"));
    // The empty line before "[smtp]" came with the new section, so the added key goes above that
    // line and not below it.
    EXPECT_EQ(ini.writeData(), original + "sslmode=require\r\n\r\n[smtp]\r\nhost=mail\r\n");
  }
  {
    SCOPED_TRACE("clear removes enabled lines only; set re-enables the disabled one");
    IniFile ini = parsed(original);
    // The disabled line ";user=old-admin" is not a value, so it survives the clearing and the key
    // reads as missing afterwards.
    ini.clearValue(QStringLiteral("sql/user"));
    EXPECT_EQ(ini.writeData(), replaced(original, ";user=old-admin\r\nuser=zorv\r\n", ";user=old-admin\r\n"));
    EXPECT_FALSE(ini.value(QStringLiteral("sql/user")).isValid());
    EXPECT_FALSE(ini.keys(QStringLiteral("sql")).contains(QStringLiteral("sql/user")));
    // With no enabled line left, the disabled one is reused: "user=admin" takes its place instead
    // of being added at the end of the section.
    ini.setValue(QStringLiteral("sql/user"), QStringLiteral("admin"));
    EXPECT_EQ(ini.writeData(), replaced(original, ";user=old-admin\r\nuser=zorv\r\n", "user=admin\r\n"));
    // Clearing a key or a section that does not exist changes nothing and must not create either
    // of them.
    ini.clearValue(QStringLiteral("sql/nosuch"));
    ini.clearValue(QStringLiteral("nosuch/key"));
    EXPECT_EQ(ini.writeData(), replaced(original, ";user=old-admin\r\nuser=zorv\r\n", "user=admin\r\n"));
  }
}

// The four-line document of the format's description, step by step.
TEST(IniFile, FourLineDocument)
{
  const QByteArray data = "a=1\r\n[S]\r\nb = 2\r\n;c=3\r\n";
  IniFile ini = parsed(data);
  EXPECT_EQ(ini.writeData(), data);
  EXPECT_EQ(str(ini.value(QStringLiteral("s/B"))), QStringLiteral("2"));
  EXPECT_EQ(str(ini.value(QStringLiteral("a"))), QStringLiteral("1"));
  // A line behind ";" is remembered but has no value, so the key reads as missing until it is set.
  EXPECT_FALSE(ini.value(QStringLiteral("S/c")).isValid());
  // The query uses "s", but the key comes back as "S/b", in the spelling of the document.
  EXPECT_EQ(ini.keys(QStringLiteral("s")), QStringList{QStringLiteral("S/b")});

  // The disabled ";c=3" becomes "c=4" in the same place. "S/d" below has no such line and is
  // appended to the section.
  ini.setValue(QStringLiteral("S/c"), 4);
  EXPECT_EQ(ini.writeData(), QByteArray("a=1\r\n[S]\r\nb = 2\r\nc=4\r\n"));
  ini.setValue(QStringLiteral("S/d"), 5);
  EXPECT_EQ(ini.writeData(), QByteArray("a=1\r\n[S]\r\nb = 2\r\nc=4\r\nd=5\r\n"));
  // A section that does not exist yet is added at the end with an empty line before its header,
  // and a bool is written as the word "true".
  ini.setValue(QStringLiteral("new/x"), true);
  EXPECT_EQ(ini.writeData(), QByteArray("a=1\r\n[S]\r\nb = 2\r\nc=4\r\nd=5\r\n\r\n[new]\r\nx=true\r\n"));
}

TEST(IniFile, LineTerminators)
{
  struct Row
  {
    const char* name;
    QByteArray data;
    QByteArray expected;
  };
  // New lines take the terminator of the first line, even when later lines differ: after "[s]\n"
  // the key is written as "k=v\n", while "x=1\r\n" keeps its own ending. Without any line to go
  // by, CR LF is used.
  const Row rows[] = {
    {"fresh document writes CR LF", {}, "k=v\r\n"},
    {"bare line feed taken from the first line", "[s]\nx=1\r\n", "k=v\n[s]\nx=1\r\n"},
    {"CR LF taken from the first line", "[s]\r\nx=1\n", "k=v\r\n[s]\r\nx=1\n"},
    {"last line without terminator gets one", "[s]\nx=1", "k=v\n[s]\nx=1\n"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    IniFile ini;
    // A null array marks the row that tests a document which has never been parsed.
    if (!row.data.isNull())
      ini.parseData(row.data, QStringLiteral("t"));
    ini.setValue(QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_EQ(ini.writeData(), row.expected);
  }
  // A document without lines still writes one terminator. Below, a document that lost its last
  // line does the same with the "\n" it was parsed with.
  EXPECT_EQ(IniFile().writeData(), QByteArray("\r\n"));
  IniFile lf = parsed("x=1\n");
  lf.clearValue(QStringLiteral("x"));
  EXPECT_EQ(lf.writeData(), QByteArray("\n"));

  IniFile noEol = parsed("[s]\nx=1");
  // The unterminated last line has to be closed first; otherwise the two keys would run together
  // as "x=1y=2".
  noEol.setValue(QStringLiteral("s/y"), 2);
  EXPECT_EQ(noEol.writeData(), QByteArray("[s]\nx=1\ny=2\n"));
}

TEST(IniFile, GlobalSection)
{
  {
    SCOPED_TRACE("no global keys: a new one goes to the very first line");
    IniFile ini = parsed("; comment\n[S]\nb=1\n");
    // The new line even goes above the leading comment. A key placed below "[S]" would belong to
    // that section instead.
    ini.setValue(QStringLiteral("k"), 1);
    EXPECT_EQ(ini.writeData(), QByteArray("k=1\n; comment\n[S]\nb=1\n"));
    EXPECT_EQ(ini.keys(QString()), QStringList{QStringLiteral("/k")});
    // The sections are not listed by their place in the text: the global one came into being with
    // setValue, after "S" had been parsed, and so it comes second although its line is the first.
    EXPECT_EQ(ini.sections(QString()), (QStringList{QStringLiteral("S"), QString()}));
  }
  {
    SCOPED_TRACE("global keys: a new one goes after them and their blank line");
    IniFile ini = parsed("a=1\n\n[S]\n");
    // The blank line was parsed as part of the global section, so the new key lands below it,
    // right before the header.
    ini.setValue(QStringLiteral("k"), 1);
    EXPECT_EQ(ini.writeData(), QByteArray("a=1\n\nk=1\n[S]\n"));
  }
  {
    SCOPED_TRACE("empty document");
    IniFile ini;
    ini.setValue(QStringLiteral("k"), 1);
    ini.setValue(QStringLiteral("s/x"), 2);
    // The blank line here belongs to the new section "s", not to the global keys, so "j" follows
    // "k" directly and the blank line stays in front of the header.
    ini.setValue(QStringLiteral("j"), 3);
    EXPECT_EQ(ini.writeData(), QByteArray("k=1\r\nj=3\r\n\r\n[s]\r\nx=2\r\n"));
  }
}

TEST(IniFile, DuplicatesAndCase)
{
  // The capture has to exist before the document is parsed, because the warnings are raised during
  // parsing.
  CfgTest::LogCapture log;
  IniFile ini = parsed("k=1\nk=2\n;k=9\nK=3\n");
  EXPECT_EQ(log.warnings(),
            (QStringList{QStringLiteral("Ini parser: test.ini:2 overrides value 'k' already defined on line 1"),
                         QStringLiteral("Ini parser: test.ini:4 overrides value 'K' already defined on line 1")}));
  EXPECT_EQ(str(ini.value(QStringLiteral("k"))), QStringLiteral("3"));
  ini.setValue(QStringLiteral("k"), 4);
  EXPECT_EQ(ini.writeData(), QByteArray("k=1\nk=2\n;k=9\nk=4\n"));

  // "[a]" and "[A]" are two blocks of one section, which is listed once under its first spelling.
  IniFile twice = parsed("[a]\nx=1\n[b]\ny=1\n[A]\nz=1\n\n[c]\n");
  EXPECT_EQ(twice.sections(QString()), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
  twice.setValue(QStringLiteral("A/new"), 2);
  // The new key goes to the end of the later block, after the blank line that ends it and before
  // "[c]".
  EXPECT_EQ(twice.writeData(), QByteArray("[a]\nx=1\n[b]\ny=1\n[A]\nz=1\n\nnew=2\n[c]\n"));
  EXPECT_EQ(str(twice.value(QStringLiteral("a/Z"))), QStringLiteral("1"));
}

// Each row: the raw text after "=", then the decoded value or the error.
TEST(IniFile, ValueDecoding)
{
  struct Row
  {
    const char* raw;
    const char* value;
    const char* error;
  };
  // Quotes around the whole value are removed, those inside it are kept. "\x" takes exactly four
  // hex digits: "\x0041b" is "A" and then a plain "b". With just two characters left, "\x41" gives
  // the text "41", while four characters that are not all hex digits, as in "\xzz12", are an
  // error. A lone backslash at the end and an unclosed quote are errors too.
  const Row rows[] = {
    {"\"  inner blanks  \"", "  inner blanks  ", nullptr},
    {"a\\x0041b", "aAb", nullptr},
    {"a\\x41", "a41", nullptr},
    {"\\\"quoted\\\"", "\"quoted\"", nullptr},
    {"\\#\\'\\:\\;\\=\\\\", "#':;=\\", nullptr},
    {"t\\ta\\nb\\rc\\ad\\be", "t\ta\nb\rc\ad\be", nullptr},
    {"a\"b\"", "a\"b\"", nullptr},
    {"\"\"", "", nullptr},
    {"a\\", nullptr, "Unexpected escape character (\\) at the end of the line"},
    {"\"open", nullptr, "Missing double quote character (\") at the end of the line"},
    {"a\\qb", nullptr, "Unknown escape character. Notice that backslash (\\) needs to be escaped (\\\\) in ini files"},
    {"\\xzz12", nullptr, "Failed to parse unicode escape sequence, expected \\x???? with four hex characters"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.raw);
    const QByteArray data = QByteArray("[s]\nk = ") + row.raw + "\n";
    CfgTest::LogCapture log;
    IniFile ini;
    const bool ok = ini.parseData(data, QStringLiteral("d.ini"));
    // The text must survive even when its value cannot be decoded, because a line that is merely
    // unreadable must not be lost on the next save.
    EXPECT_EQ(ini.writeData(), data);
    if (row.value)
    {
      EXPECT_TRUE(ok);
      EXPECT_EQ(str(ini.value(QStringLiteral("s/k"))), QString::fromUtf8(row.value));
      EXPECT_TRUE(log.errors().isEmpty());
    }
    else
    {
      EXPECT_FALSE(ok);
      // A value that cannot be decoded reads as missing, not as the raw text or a part of it.
      EXPECT_FALSE(ini.value(QStringLiteral("s/k")).isValid());
      EXPECT_EQ(log.errors(), QStringList{QStringLiteral("IniFile # d.ini:2: ") + QString::fromUtf8(row.error)});

      // The same text behind ";" is skipped without a message.
      log.clear();
      IniFile disabled;
      EXPECT_TRUE(disabled.parseData(QByteArray("[s]\n;k = ") + row.raw + "\n", QStringLiteral("d.ini")));
      EXPECT_TRUE(log.errors().isEmpty());
      // A disabled line that does not decode is not reused: it stays as it is and "k=1" is added
      // after it, unlike a readable disabled line, which is replaced in place.
      disabled.setValue(QStringLiteral("s/k"), 1);
      EXPECT_EQ(disabled.writeData(), QByteArray("[s]\n;k = ") + row.raw + "\nk=1\n");
    }
  }
}

TEST(IniFile, LinesThatAreNoHeaders)
{
  // Text after the closing bracket means the line opens no section, so what follows stays global.
  // "#" does not start a comment here: "# note=1" is a key named "# note". The line "=1" has no
  // name and yields no key.
  IniFile ini = parsed("[sec] ; comment\n# note=1\n=1\n");
  EXPECT_TRUE(ini.sections(QString()) == QStringList{QString()});
  EXPECT_EQ(ini.keys(QString()), QStringList{QStringLiteral("/# note")});
  EXPECT_EQ(str(ini.value(QStringLiteral("# note"))), QStringLiteral("1"));
  EXPECT_FALSE(ini.value(QStringLiteral("sec/x")).isValid());
}

// Written values read back as they were.
TEST(IniFile, WrittenValuesReadBack)
{
  // Each value holds something the format gives a meaning to: a leading quote, a backslash, line
  // breaks and control characters, or ";", "=" and "#". The null string reads back as empty text.
  const QString values[] = {
    QStringLiteral("plain"),
    QStringLiteral("\"starts with a quote"),
    QStringLiteral("back\\slash"),
    QStringLiteral("line\nbreak\r\tand\a\bcontrols"),
    QStringLiteral("semi;colon = equals # hash"),
    QStringLiteral("ümlaut ✓"),
    QString(),
  };
  for (const QString& value : values)
  {
    SCOPED_TRACE(value.toStdString());
    IniFile ini;
    ini.setValue(QStringLiteral("s/k"), value);
    IniFile back = parsed(ini.writeData());
    EXPECT_EQ(str(back.value(QStringLiteral("s/k"))), value);
  }
  // Blanks at either end are kept: the value is written in quotes.
  IniFile ini;
  ini.setValue(QStringLiteral("s/k"), QStringLiteral("  padded  "));
  // A new section is preceded by an empty line even in an empty document, which explains the
  // leading CR LF.
  EXPECT_EQ(ini.writeData(), QByteArray("\r\n[s]\r\nk=\"  padded  \"\r\n"));
  EXPECT_EQ(str(parsed(ini.writeData()).value(QStringLiteral("s/k"))), QStringLiteral("  padded  "));
}

// A key name with a line break or "=" would not read back as that key (and
// could inject lines), so it is refused and nothing changes.
TEST(IniFile, RefusesKeyNamesThatBreakTheFormat)
{
  const QByteArray data = "[s]\nk=1\n";
  struct Row
  {
    const char* key;
    const char* reason;
  };
  // The section part is checked as well as the key, and with the same message, as "se\nction/k"
  // shows. "s/" and the empty text both leave no key name. A leading ";" would read back as a
  // disabled line, and blanks at the ends would be lost in parsing.
  const Row rows[] = {
    {"s/a=b", "a key name must not hold a line break or '='"},
    {"s/a\nb=evil", "a key name must not hold a line break or '='"},
    {"s/a\rb", "a key name must not hold a line break or '='"},
    {"se\nction/k", "a key name must not hold a line break or '='"},
    {"a=b", "a key name must not hold a line break or '='"},
    // Names that would be written but read back differently or not at all.
    {"s/;k", "a key name must not begin with ';' or '#'"},
    {"s/#k", "a key name must not begin with ';' or '#'"},
    {"s/ k", "a key name must not begin or end with blanks"},
    {"s/k\t", "a key name must not begin or end with blanks"},
    {"s/", "a key name must not be empty"},
    {"", "a key name must not be empty"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.key);
    // A fresh capture in each round lets the test require exactly one error for each refused name.
    CfgTest::LogCapture log;
    IniFile ini = parsed(data);
    EXPECT_FALSE(ini.setValue(QString::fromLatin1(row.key), QStringLiteral("x")));
    // A refused key leaves the document byte for byte as it was, so a caller may carry on with it.
    EXPECT_EQ(ini.writeData(), data);
    ASSERT_EQ(log.errors().size(), 1);
    EXPECT_EQ(log.errors().first(), QStringLiteral("IniFile::setValue # Refusing key '%1': %2")
                                      .arg(QString::fromLatin1(row.key), QLatin1String(row.reason)));
  }
  // A ";" or "#" inside a name, and blanks inside it, read back.
  for (const char* key : {"s/a;b", "s/a#b", "s/a b"})
  {
    SCOPED_TRACE(key);
    IniFile ini = parsed(data);
    EXPECT_TRUE(ini.setValue(QString::fromLatin1(key), 7));
    EXPECT_EQ(str(parsed(ini.writeData()).value(QString::fromLatin1(key))), QStringLiteral("7"));
  }
  IniFile ini = parsed(data);
  // A name with a second slash is accepted and found again under the same full name.
  EXPECT_TRUE(ini.setValue(QStringLiteral("s/a/b"), 1));
  EXPECT_EQ(str(parsed(ini.writeData()).value(QStringLiteral("s/a/b"))), QStringLiteral("1"));
}

TEST(IniFile, CopiesAndMovesAreIndependent)
{
  IniFile original = parsed("[s]\nk=1\n");
  IniFile copy(original);
  // One existing key is changed and one is added, so sharing of either the values or the list of
  // lines would show in the original.
  copy.setValue(QStringLiteral("s/k"), 2);
  copy.setValue(QStringLiteral("s/j"), 3);
  EXPECT_EQ(original.writeData(), QByteArray("[s]\nk=1\n"));
  EXPECT_EQ(copy.writeData(), QByteArray("[s]\nk=2\nj=3\n"));

  IniFile assigned;
  assigned = copy;
  // Assigning a document to itself must keep its contents; the checks below would find an empty or
  // damaged one.
  assigned = assigned;
  // This edit goes to the assigned document, and the source of the assignment must not notice it.
  assigned.clearValue(QStringLiteral("s/k"));
  EXPECT_EQ(assigned.writeData(), QByteArray("[s]\nj=3\n"));
  EXPECT_EQ(copy.writeData(), QByteArray("[s]\nk=2\nj=3\n"));

  IniFile moved(std::move(copy));
  EXPECT_EQ(moved.writeData(), QByteArray("[s]\nk=2\nj=3\n"));
  // After the move, "copy" is used again only by assigning to it, so nothing is assumed about what
  // the move left in it.
  copy = original;
  EXPECT_EQ(copy.writeData(), QByteArray("[s]\nk=1\n"));
  // std::swap goes through a move construction and two move assignments, so it covers both kinds
  // of move at once.
  std::swap(moved, original);
  EXPECT_EQ(original.writeData(), QByteArray("[s]\nk=2\nj=3\n"));
}

TEST(IniFile, ParseFileFailureKeepsDocument)
{
  CfgTest::LogCapture log;
  IniFile ini = parsed("[s]\nk=1\n");
  QTemporaryDir dir;
  const QString missing = dir.filePath(QStringLiteral("missing.ini"));
  // A file that cannot be opened must not empty the document: the lines parsed earlier are still
  // there afterwards.
  EXPECT_FALSE(ini.parseFile(missing));
  EXPECT_EQ(ini.writeData(), QByteArray("[s]\nk=1\n"));
  ASSERT_EQ(log.errors().size(), 1);
  EXPECT_TRUE(
    log.errors().first().startsWith(QStringLiteral("IniFile # Failed to open %1 for reading: ").arg(missing)));
}

// The file is replaced through a temporary file: a new one is owner-only,
// an existing one keeps its permissions, missing folders are made and no
// temporary file is left behind.
TEST(IniFile, WriteToFileIsSafe)
{
  QTemporaryDir dir;
  // Neither "etc" nor "zorv" exists yet, so the first write has to make both folders.
  const QString path = dir.filePath(QStringLiteral("etc/zorv/server.ini"));
  IniFile ini;
  ini.setValue(QStringLiteral("sql/password"), QStringLiteral("secret"));
  ASSERT_TRUE(ini.writeToFile(path));
  struct stat st = {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  // The file may hold a password, as it does here, so nobody but the owner may read a newly made
  // one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // 0640 differs from the 0600 of a new file, so the check after the second write can tell a kept
  // mode from a fresh one.
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
  ini.setValue(QStringLiteral("sql/password"), QStringLiteral("other"));
  ASSERT_TRUE(ini.writeToFile(path));
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  IniFile back;
  ASSERT_TRUE(back.parseFile(path));
  EXPECT_EQ(str(back.value(QStringLiteral("sql/password"))), QStringLiteral("other"));
  // Hidden files are listed too, so a temporary file with a leading dot would be noticed.
  EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("server.ini")});

  // A symbolic link stays a link; the file it points to gets the new text.
  const QString link = dir.filePath(QStringLiteral("link.ini"));
  ASSERT_TRUE(QFile::link(path, link));
  ini.setValue(QStringLiteral("sql/password"), QStringLiteral("third"));
  // A rename onto the link's own name would replace the link with a plain file and leave the real
  // file with its old text. The link therefore has to be resolved before the file is replaced.
  ASSERT_TRUE(ini.writeToFile(link));
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  ASSERT_TRUE(back.parseFile(path));
  EXPECT_EQ(str(back.value(QStringLiteral("sql/password"))), QStringLiteral("third"));
}

// A write that cannot happen reports failure and leaves the old file whole.
TEST(IniFile, FailedWritesReportFailure)
{
  CfgTest::LogCapture log;
  QTemporaryDir dir;
  IniFile ini;
  ini.setValue(QStringLiteral("k"), 1);

  // The folder cannot be made: a file stands where it should be.
  const QString blocker = dir.filePath(QStringLiteral("file"));
  // The unnamed QFile creates an empty file and closes it at the end of the statement. A path that
  // goes through a plain file can then never be made.
  QFile(blocker).open(QIODevice::WriteOnly);
  EXPECT_FALSE(ini.writeToFile(blocker + QStringLiteral("/sub/x.ini")));
  ASSERT_EQ(log.errors().size(), 1);
  EXPECT_TRUE(log.errors().first().startsWith(QStringLiteral("IniFile # Failed to create path ")));

  // Writes beyond a file size limit fail (EFBIG): the old file stays whole
  // and no temporary file is left.
  {
    log.clear();
    const QString path = dir.filePath(QStringLiteral("limited.ini"));
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("k=0\n");
    old.close();
    IniFile big;
    // 4096 characters go well past the limit of 1024 bytes set below, so the write has to fail
    // part of the way.
    big.setValue(QStringLiteral("s/k"), QString(4096, QLatin1Char('x')));

    rlimit saved = {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Unless SIGXFSZ is ignored, passing the limit would end the test program instead of making
    // the write fail.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Just the soft limit is lowered, since it can be raised again without privileges. It is
    // restored before any check, as it also applies to whatever the test program itself writes.
    limited.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool written = big.writeToFile(path);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(written);
    ASSERT_EQ(log.errors().size(), 1);
    // The message names the step that failed, here "write", before the system's error text.
    EXPECT_TRUE(log.errors().first().startsWith(QStringLiteral("IniFile # Failed to save to %1: write: ").arg(path)));
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), QByteArray("k=0\n"));
    // Removed so that the folder listing at the end of the test holds just "file" and
    // "folder.ini".
    QFile::remove(path);
  }

  // The target is a folder: the rename fails and nothing is left behind.
  log.clear();
  const QString folderTarget = dir.filePath(QStringLiteral("folder.ini"));
  // The inner folder keeps the target from being empty. Renaming a plain file onto a folder fails,
  // and the temporary file made beside it must then be cleaned up, which the listing below
  // verifies.
  ASSERT_TRUE(QDir().mkpath(folderTarget + QStringLiteral("/inner")));
  EXPECT_FALSE(ini.writeToFile(folderTarget));
  ASSERT_EQ(log.errors().size(), 1);
  EXPECT_TRUE(log.errors().first().startsWith(QStringLiteral("IniFile # Failed to save to %1: ").arg(folderTarget)));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            (QStringList{QStringLiteral("file"), QStringLiteral("folder.ini")}));
}

// Every value that is set reads back as it was, from the written text, with
// the line that shows how it is written.
TEST(IniFile, EveryValueReadsBack)
{
  struct Row
  {
    const char* name;
    QString value;
    QByteArray line;
  };
  // Blanks at either end force quotes, including a tab and wide blanks such as U+3000. Inside
  // quotes a quote is escaped; without them just a leading one is, since "a\"b" cannot be mistaken
  // for a quoted value. Other control characters take four hex digits, so 0x0b followed by "a" is
  // written "\x000ba" and reads back unambiguously. Backslashes are doubled, while ";", "#" and
  // "=" need nothing.
  const Row rows[] = {
    {"plain", QStringLiteral("plain"), "k=plain"},
    {"empty", QString(), "k="},
    {"leading blanks", QStringLiteral("  x"), "k=\"  x\""},
    {"trailing blanks", QStringLiteral("x  "), "k=\"x  \""},
    {"blanks and a quote", QStringLiteral("  \"quoted\" "), "k=\"  \\\"quoted\\\" \""},
    {"only blanks", QStringLiteral("   "), "k=\"   \""},
    {"leading quote", QStringLiteral("\"a\""), "k=\\\"a\""},
    {"quote inside", QStringLiteral("a\"b"), "k=a\"b"},
    {"backslashes", QStringLiteral("C:\\dir\\"), "k=C:\\\\dir\\\\"},
    {"semicolon and hash", QStringLiteral(";not a comment # nor this"), "k=;not a comment # nor this"},
    {"equals", QStringLiteral("a=b"), "k=a=b"},
    {"line feeds", QStringLiteral("one\ntwo\r\nthree"), "k=one\\ntwo\\r\\nthree"},
    {"tab at the end", QStringLiteral("x\t"), "k=\"x\\t\""},
    {"control characters",
     QStringLiteral("\x0b"
                    "a\x7f"),
     "k=\"\\x000ba\\x007f\""},
    {"zero", QString(QChar(0)) + QStringLiteral("z"), "k=\\x0000z"},
    {"wide blanks", QString(QChar(0x00a0)) + QStringLiteral("w") + QChar(0x3000),
     QByteArray("k=\"\xc2\xa0w\xe3\x80\x80\"")},
    {"non-ASCII", QStringLiteral("Grüße ✓"),
     QByteArray("k=Gr\xc3\xbc\xc3\x9f"
                "e \xe2\x9c\x93")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    IniFile ini;
    ASSERT_TRUE(ini.setValue(QStringLiteral("s/k"), row.value));
    const QByteArray written = ini.writeData();
    // The expected text is a complete document: the empty line before a new section, its header
    // and the key line, each ended by CR LF.
    EXPECT_EQ(written, "\r\n[s]\r\n" + row.line + "\r\n");
    IniFile reread;
    // The written bytes go through a fresh document, so the value must come from the text and not
    // from what setValue kept in memory.
    ASSERT_TRUE(reread.parseData(written, QStringLiteral("written")));
    EXPECT_EQ(reread.value(QStringLiteral("s/k")).toString(), row.value);
  }
}
