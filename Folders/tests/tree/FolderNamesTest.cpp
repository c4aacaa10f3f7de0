// FolderNamesTest.cpp - the name rules of every folder: names compare as the
// engine's duplicate rule does (lower-cased, nothing trimmed), and unique
// names take the engine's numbered form.
#include <Folders/tree/Folder.hpp>

#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

using Tessary::Folder;

// Letter case never tells two names apart; anything else does, blanks
// included.
TEST(FolderNames, CompareAsTheEngineDoes)
{
  struct Row
  {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
    {"Plan", "Plan", true},       {"Plan", "plan", true},      {"PLAN", "plan", true},
    {"Straße", "STRASSE", false}, {"Ärger", "ärger", true},    {"Plan", "Plan ", false},
    {" Plan", "Plan", false},     {"Plan", "Plan (1)", false}, {"", "", true},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(std::string(row.a) + " / " + row.b);
    EXPECT_EQ(Folder::compareNames(QString::fromUtf8(row.a), QString::fromUtf8(row.b)), row.same);
    EXPECT_EQ(Folder::compareNames(QString::fromUtf8(row.b), QString::fromUtf8(row.a)), row.same);
  }
}

// Style 1 tries the name, then "name (1)", "name (2)", ...; the test sees the
// candidates in that order and the first it accepts comes back.
TEST(FolderNames, UniqueNamesAreNumbered)
{
  struct Row
  {
    const char* name;
    QStringList taken;
    const char* expected;
  };
  const Row rows[] = {
    {"Report", {}, "Report"},
    {"Report", {"report"}, "Report (1)"},
    {"Report", {"report", "report (1)"}, "Report (2)"},
    {"Report", {"report (1)"}, "Report"},
    {"Report", {"report", "report (2)"}, "Report (1)"},
    {"New folder", {"new folder", "new folder (1)", "new folder (2)"}, "New folder (3)"},
    {"", {""}, " (1)"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const QSet<QString> taken(row.taken.begin(), row.taken.end());
    QStringList asked;
    const QString made = Folder::makeUniqueName(
      QString::fromUtf8(row.name),
      [&](const QString& candidate) {
        asked << candidate;
        return !taken.contains(candidate.toLower());
      },
      Folder::NumberedNameStyle);
    EXPECT_EQ(made, QString::fromUtf8(row.expected));
    ASSERT_FALSE(asked.isEmpty());
    EXPECT_EQ(asked.last(), made);
    EXPECT_EQ(asked.first(), QString::fromUtf8(row.name));
  }
}

// Two names that differ only in case get two different unique names when
// each is added to the taken set as it is made (what two uploads titled
// "Report" and "report" do).
TEST(FolderNames, CaseVariantsLandUnderTwoNames)
{
  QSet<QString> taken;
  QStringList made;
  for (const QString& title : {QStringLiteral("Report"), QStringLiteral("report")})
  {
    const QString name =
      Folder::makeUniqueName(title, [&](const QString& candidate) { return !taken.contains(candidate.toLower()); }, 1);
    taken.insert(name.toLower());
    made << name;
  }
  EXPECT_EQ(made, (QStringList{"Report", "report (1)"}));
}

// A style the library does not know numbers the name all the same.
TEST(FolderNames, UnknownStyleNumbersToo)
{
  const QString made =
    Folder::makeUniqueName(QStringLiteral("Asset"), [](const QString& candidate) { return candidate != "Asset"; }, 7);
  EXPECT_EQ(made, QStringLiteral("Asset (1)"));
}
