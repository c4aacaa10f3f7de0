// StringUtilsTest.cpp - type names, system error texts and small text helpers.
#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/StringUtilsT.hpp>
#include <Torvik/log/CallStack.hpp>
#include <Torvik/text/StringUtils.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <locale>
#include <map>
#include <typeinfo>
#include <vector>

using namespace Torvik;

namespace Torvik::Testing
{
  // Plain, Holder and Colour exist for their type names: a nested struct, a template instance and
  // an enum, which the run-time name test passes through demangle. They sit in a named namespace,
  // so the expected texts can spell out the full path.
  struct Plain
  {};
  template <typename T>
  class Holder
  {};
  enum class Colour
  {
    Red
  };
}

TEST(StringUtilsDemangle, DropsOneLeadingKeyword)
{
  // The keyword goes only at the very start and only as a whole word: the inner "class A" of the
  // vector row stays, and "classic" is left alone although it begins with "class".
  const std::pair<const char*, const char*> rows[] = {
    {"class Foo::Bar", "Foo::Bar"},
    {"struct X", "X"},
    {"enum E", "E"},
    {"int", "int"},
    {"class std::vector<class A>", "std::vector<class A>"},
    {"class struct Y", "struct Y"}, // only one prefix goes
    {"classic", "classic"},
    {"", ""},
  };
  for (const auto& [input, expected] : rows)
    EXPECT_EQ(StringUtils::demangle(input), QByteArray(expected)) << input;
  // A null name is valid input and gives an empty array.
  EXPECT_EQ(StringUtils::demangle(nullptr), QByteArray());
}

TEST(StringUtilsDemangle, DecodesRunTimeTypeNames)
{
  EXPECT_EQ(StringUtils::demangle(typeid(int).name()), "int");
  EXPECT_EQ(StringUtils::demangle(typeid(Torvik::CallStack).name()), "Torvik::CallStack");
  EXPECT_EQ(StringUtils::demangle(typeid(Testing::Plain).name()), "Torvik::Testing::Plain");
  EXPECT_EQ(StringUtils::demangle(typeid(Testing::Colour).name()), "Torvik::Testing::Colour");
  EXPECT_EQ(StringUtils::demangle(typeid(Testing::Holder<QString>).name()), "Torvik::Testing::Holder<QString>");
  // Defaulted template arguments are part of the type, so the comparator and the allocator appear
  // in the text. The spelling, with "int const" and the space between closing brackets, has to
  // match the demangler's exactly.
  EXPECT_EQ(StringUtils::demangle(typeid(std::map<int, QByteArray>).name()),
            "std::map<int, QByteArray, std::less<int>, std::allocator<std::pair<int const, QByteArray> > >");
}

TEST(StringUtilsLastError, GivesTheSystemTextOfTheLastError)
{
  const int fd = open("/nonexistent-folder-of-torvik-tests/missing.txt", O_RDONLY | O_CLOEXEC);
  // A successful open need not set errno, so the test ends here rather than compare the text of
  // some older error.
  ASSERT_EQ(fd, -1);
  EXPECT_EQ(StringUtils::getLastErrorMessage(), "No such file or directory");

  errno = EACCES;
  EXPECT_EQ(StringUtils::getLastErrorMessage(), "Permission denied");
  errno = 0;
  EXPECT_EQ(StringUtils::getLastErrorMessage(), "Success");
  // A code without a text of its own still gives the system's words for it.
  errno = 98765;
  EXPECT_EQ(StringUtils::getLastErrorMessage(), "Unknown error 98765");
}

TEST(StringUtilsEraseNonVisibles, RemovesControlCharactersOnly)
{
  // Only the control characters go, wherever they stand. In the line row the leading space stays
  // while the carriage return and line feed are removed.
  const std::pair<QString, QString> rows[] = {
    {QStringLiteral("a\tbc"), QStringLiteral("abc")},
    {QStringLiteral("\n\r\t\x01\x1f"), QString()},
    {QStringLiteral("plain text, ü € 😀"), QStringLiteral("plain text, ü € 😀")},
    {QStringLiteral(" line\r\n"), QStringLiteral(" line")},
    {QString(), QString()},
  };
  for (const auto& [input, expected] : rows)
  {
    // The rows are const and the call edits its argument in place, so each row works on a copy.
    QString text = input;
    StringUtils::eraseNonVisibles(text);
    EXPECT_EQ(text, expected) << input.toStdString();
  }
}

TEST(StringUtilsUtf8Substr, NeverSplitsASequence)
{
  // The last letter is written as \x62 because a plain b after \xa4 would be read as one more hex
  // digit of that escape.
  const char bytes[] = "\x61\xc3\xa4\x62"; // a, ä, b
  struct Row
  {
    uint64_t maxLength;
    uint64_t expected;
  };
  // A limit of 2 falls between the two bytes of ä, so the cut moves back to 1; a limit of 3 takes
  // both. A limit of 10 is past the end and gives the full length of 4.
  const Row rows[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 4}, {10, 4}};
  for (const Row& row : rows)
    EXPECT_EQ(StringUtils::utf8Substr(bytes, 4, row.maxLength), row.expected) << row.maxLength;

  // Only continuation bytes before the cut: nothing can be kept.
  const char euro[] = "\xe2\x82\xac\xe2\x82\xac"; // two euro signs
  EXPECT_EQ(StringUtils::utf8Substr(euro, 6, 2), 0u);
  EXPECT_EQ(StringUtils::utf8Substr(euro, 6, 3), 3u);
  // Five bytes would end inside the second sign, so the cut returns to byte 3, where that sign
  // begins.
  EXPECT_EQ(StringUtils::utf8Substr(euro, 6, 5), 3u);
}

// Insertions, deletions and replacements each count one; case counts; the
// distance is symmetric and zero only for equal texts.
TEST(StringUtilsEditDistance, CountsSingleCharacterEdits)
{
  struct Row
  {
    const char* name;
    const char* a;
    const char* b;
    int expected;
  };
  // A swap has no cost of its own: "prot" becomes "port" by two replacements. "TCP" against "tcp"
  // differs in three letters, hence 3.
  const Row rows[] = {
    {"both empty", "", "", 0},
    {"one empty", "", "port", 4},
    {"equal", "tcp/port", "tcp/port", 0},
    {"one replaced", "tcp/pert", "tcp/port", 1},
    {"one missing", "tcp/prt", "tcp/port", 1},
    {"one extra", "tcp/portt", "tcp/port", 1},
    {"swapped pair", "tcp/prot", "tcp/port", 2},
    {"case counts", "TCP/port", "tcp/port", 3},
    {"all different", "abc", "xyz", 3},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(StringUtils::editDistance(QString::fromLatin1(row.a), QString::fromLatin1(row.b)), row.expected);
    EXPECT_EQ(StringUtils::editDistance(QString::fromLatin1(row.b), QString::fromLatin1(row.a)), row.expected);
  }
}

TEST(StringUtilsHumanReadableByteSize, StepsBy1024)
{
  struct Row
  {
    int64_t bytes;
    int precision;
    const char* expected;
  };
  // Plain bytes ignore the precision, so 1023 shows no decimals. Above that the value is divided
  // by its unit: 1536 / 1024 = 1.5, and 2^61 / 2^50 = 2048 in the last unit. The negative row
  // stays in bytes whatever its magnitude.
  const Row rows[] = {
    {0, 2, "0 B"},
    {1023, 2, "1023 B"},
    {1024, 2, "1.00 KB"},
    {1536, 1, "1.5 KB"},
    {1048576, 0, "1 MB"},
    {5LL * 1024 * 1024 * 1024, 2, "5.00 GB"},
    {3LL << 40, 1, "3.0 TB"},
    {1LL << 50, 2, "1.00 PB"},
    {1LL << 61, 2, "2048.00 PB"}, // PB is the largest unit
    {-5000, 2, "-5000 B"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(humanReadableByteSize(row.bytes, row.precision), QString::fromLatin1(row.expected)) << row.bytes;
}

namespace
{
  // A locale that writes a decimal comma and groups thousands, as many
  // process locales do.
  struct CommaNumbers : std::numpunct<char>
  {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The grouping string holds group sizes as byte values, so this is the number 3 and not the
    // digit character. With it, a stream using this locale writes 1234567 as 1.234.567.
    std::string do_grouping() const override { return "\3"; }
  };

  // Swaps the process-wide locale for the life of a scope. The destructor puts the old one back
  // even when an assertion leaves the test early; otherwise later tests in the same process would
  // run with the comma format.
  struct GlobalLocaleScope
  {
    explicit GlobalLocaleScope(const std::locale& locale) : previous(std::locale::global(locale)) {}
    ~GlobalLocaleScope() { std::locale::global(previous); }
    std::locale previous;
  };
}

// The text forms use the C locale whatever the process locale is; reading
// never fails: what the text does not give keeps the start value.
TEST(StringUtilsStreamText, WritesAndReadsInTheCLocale)
{
  // The locale takes ownership of the facet and deletes it with its last user, so the bare new
  // needs no matching delete.
  GlobalLocaleScope scope(std::locale(std::locale::classic(), new CommaNumbers));
  EXPECT_EQ(StringUtils::toString(1234567), QStringLiteral("1234567"));
  EXPECT_EQ(StringUtils::toString(2.5), QStringLiteral("2.5"));
  // Six significant digits are kept, the default of a stream, so 1234567 is rounded and switches
  // to the exponent form.
  EXPECT_EQ(StringUtils::toString(1234567.0f), QStringLiteral("1.23457e+06"));
  EXPECT_EQ(StringUtils::toString(TimeStamp(-3)), QStringLiteral("-3"));
  EXPECT_EQ(StringUtils::toString(Color(1.0f, 0.5f, 0.0f, 1.0f)), QStringLiteral("1 0.5 0 1"));

  // Leading blanks are skipped and reading stops at the first character that is not part of the
  // number, so the trailing word does no harm.
  EXPECT_EQ(StringUtils::fromString<TimeStamp>(" 16777216 rest").value(), 16777216);
  EXPECT_EQ(StringUtils::fromString<TimeStamp>("x").value(), 0);
  // Commas separate the components here, although toString writes blanks between them.
  const Color color = StringUtils::fromString<Color>("1,0,0,1");
  EXPECT_EQ(color.red(), 1.0f);
  EXPECT_EQ(color.green(), 0.0f);
  EXPECT_EQ(color.alpha(), 1.0f);
}
