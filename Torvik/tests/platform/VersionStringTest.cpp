// VersionStringTest.cpp - natural version order, the toolkit version and the
// search-path prefixes registered at load time.
#include <Torvik/platform/VersionString.hpp>

#include "support/CfgTestSupport.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

using Torvik::VersionString;

namespace
{
  // Child part: with ZORV_TEST_SEARCHPATHS set, this program reports the
  // search paths that loading the library registered, one per line, and ends.
  const bool s_searchPathsChild = [] {
    // Evaluated while the statics of the program are initialised, before main and so before any
    // test. In a normal run the variable is unset and the tests follow.
    if (!std::getenv("ZORV_TEST_SEARCHPATHS"))
      return false;
    // The parent reads these lines in exactly this order. Joining the folders of a prefix with
    // semicolons keeps each prefix on one line, whether it has none, one or several.
    for (const char* prefix : {"home", "user-config", "system-config"})
      CfgTest::tellParent(QDir::searchPaths(QLatin1String(prefix)).join(QLatin1Char(';')).toStdString());
    CfgTest::tellParent(QFileInfo(QStringLiteral("user-config:x.ini")).exists() ? "user-config:x.ini found"
                                                                                : "missing");
    CfgTest::tellParent(QFileInfo(QStringLiteral("system-config:x.ini")).exists() ? "system-config:x.ini found"
                                                                                  : "missing");
    CfgTest::tellParent(QCoreApplication::libraryPaths().join(QLatin1Char(';')).toStdString());
    // Ends the child before the test runner starts, skipping exit handlers and static destructors.
    // The parent expects this exit code 0.
    std::_Exit(0);
  }();
}

// One row per pair: whether a < b, whether b < a, and whether a == b.
TEST(VersionString, ComparisonTable)
{
  struct Row
  {
    const char* a;
    const char* b;
    bool aLess;
    bool bLess;
  };
  // Digit runs compare by value, so 1.9 is below 1.10, and a longer text follows its own prefix,
  // so 2.14.5 is below 2.14.5-rc1. In 1.99999999999 the last run exceeds 32 bits, and the row
  // expects it to rank below 1.1.
  const Row rows[] = {
    {"1.9", "1.10", true, false},     {"1.2", "1.2.1", true, false}, {"2.14.5", "2.14.5-rc1", true, false},
    {"2", "r2", true, false},         {"", "1", true, false},        {"", "", false, false},
    {"1.01", "1.1", false, false},    {"007", "7", false, false},    {"1.99999999999", "1.1", true, false},
    {"1.2a", "1.2b", true, false},    {"v1.2", "w1.0", true, false}, {"v10", "v9", false, true},
    {"1.2.3", "1.2.3", false, false}, {"9.6", "12.1", true, false},  {"PostgreSQL 9.6", "PostgreSQL 15", true, false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    const VersionString a(QString::fromLatin1(row.a));
    const VersionString b(QString::fromLatin1(row.b));
    // Equality is expected to follow the exact text, not the two flags: "1.01" and "1.1" are
    // neither less nor greater by operator<, yet must compare unequal.
    const bool equal = std::string(row.a) == row.b;
    EXPECT_EQ(a < b, row.aLess);
    EXPECT_EQ(b < a, row.bLess);
    EXPECT_EQ(a == b, equal);
    EXPECT_EQ(a != b, !equal);
    // The derived orderings, both ways.
    EXPECT_EQ(a <= b, equal || row.aLess);
    EXPECT_EQ(a > b, !equal && !row.aLess);
    EXPECT_EQ(a >= b, !row.aLess);
    EXPECT_EQ(b > a, !equal && !row.bLess);
  }
}

// Leading zeros make two texts tie in operator< without being equal. The other orderings count
// such a pair as greater in both directions, so only operator< treats the two as equivalent when
// sorting.
TEST(VersionString, NaturalEqualsAreGreaterBothWays)
{
  const VersionString a(QStringLiteral("1.01"));
  const VersionString b(QStringLiteral("1.1"));
  EXPECT_TRUE(a > b);
  EXPECT_TRUE(b > a);
  EXPECT_TRUE(a >= b);
  EXPECT_TRUE(b >= a);
  EXPECT_FALSE(a <= b);
  EXPECT_FALSE(b <= a);
}

TEST(VersionString, ValueSemantics)
{
  // A null and an empty QString compare equal in Qt, and versions built from them must do so too.
  EXPECT_TRUE(VersionString() == VersionString(QString()));
  EXPECT_TRUE(VersionString() == VersionString(QStringLiteral("")));
  VersionString a(QStringLiteral("2.1"));
  VersionString b = a;
  EXPECT_EQ(b.str(), QStringLiteral("2.1"));
  VersionString c(std::move(b));
  EXPECT_EQ(c.str(), QStringLiteral("2.1"));
  // Here b has been moved from; assigning to it must make it usable again.
  b = VersionString(QStringLiteral("3"));
  EXPECT_TRUE(a < b);
}

TEST(VersionString, ToolkitVersion)
{
  using namespace Torvik;
  // These values are tied to one toolkit release. The number and the build number appear again in
  // the checks of the full text below, so they have to change together.
  EXPECT_EQ(brimworkVersionString(VERSION_NUMBER), QStringLiteral("2.14.5"));
  EXPECT_EQ(brimworkVersionString(VERSION_MAJOR), QStringLiteral("2"));
  EXPECT_EQ(brimworkVersionString(VERSION_MINOR), QStringLiteral("14"));
  EXPECT_EQ(brimworkVersionString(VERSION_PATCH), QStringLiteral("5"));
  EXPECT_EQ(brimworkVersionString(VERSION_SUFFIX), QString());
  EXPECT_EQ(brimworkVersionString(VERSION_BUILD_NUMBER), QStringLiteral("46954"));

  const QString full = brimworkVersionString(VERSION_FULL);
  EXPECT_TRUE(full.startsWith(QStringLiteral("Brimwork 2.14.5 on "))) << full.toStdString();
  EXPECT_TRUE(full.contains(QStringLiteral(", linux "))) << full.toStdString();
  EXPECT_TRUE(full.contains(QStringLiteral(" (build number 46954, "))) << full.toStdString();
  EXPECT_TRUE(full.endsWith(QLatin1Char(')')));
  EXPECT_FALSE(full.contains(QLatin1Char('[')));

  CfgTest::LogCapture log;
  // The value 7 must match no known type: the result is then empty and exactly one error is
  // logged. The capture has to exist before the call to see it.
  EXPECT_EQ(brimworkVersionString(static_cast<VersionType>(7)), QString());
  EXPECT_EQ(log.errors(), QStringList{QStringLiteral("Application::versionString # unknown version type requested")});
}

// Loading the library registers the three prefixes from the folder map and
// the plug-in folder beside the executable's folder; seen in a child that
// starts with the folders pointed at temporary ones.
TEST(SearchPaths, RegisteredWhenTheLibraryLoads)
{
  QTemporaryDir dir;
  const QString home = dir.filePath(QStringLiteral("home"));
  const QString userData = dir.filePath(QStringLiteral("roaming"));
  const QString programData = dir.filePath(QStringLiteral("programdata"));
  const QString exeDir = dir.filePath(QStringLiteral("install/bin"));
  const QString plugins = dir.filePath(QStringLiteral("install/qt/plugins"));
  // The folders must exist before the child starts, because it does its lookup while loading. The
  // plug-in folder is a sibling of bin: install/bin leads to install/qt/plugins.
  for (const QString& folder :
       {home, userData + QStringLiteral("/Gestra"), programData + QStringLiteral("/Vornell"), exeDir, plugins})
    ASSERT_TRUE(QDir().mkpath(folder));
  // Opening for writing is enough to create the empty file. It exists only in the user folder, so
  // the child must find it under user-config and report it missing under system-config.
  QFile(userData + QStringLiteral("/Gestra/x.ini")).open(QIODevice::WriteOnly);

  auto env = [](const QString& path) { return QFile::encodeName(path).toStdString(); };
  CfgTest::ChildProcess child(CfgTest::Env{{"ZORV_TEST_SEARCHPATHS", "1"},
                                           {"HOME", env(home)},
                                           {"ZORV_USER_DATA_DIR", env(userData)},
                                           {"ZORV_PROGRAM_DATA_DIR", env(programData)},
                                           {"ZORV_EXECUTABLE_DIR", env(exeDir)}});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.readLine(), env(home));
  EXPECT_EQ(child.readLine(), env(userData + QStringLiteral("/Gestra")));
  EXPECT_EQ(child.readLine(), env(programData + QStringLiteral("/Vornell")));
  EXPECT_EQ(child.readLine(), "user-config:x.ini found");
  EXPECT_EQ(child.readLine(), "missing");
  // Qt may list library folders of its own, so the test looks for the entry and does not compare
  // the whole list.
  EXPECT_TRUE(QString::fromStdString(child.readLine()).split(QLatin1Char(';')).contains(plugins));
  EXPECT_EQ(child.wait(), 0);
}
