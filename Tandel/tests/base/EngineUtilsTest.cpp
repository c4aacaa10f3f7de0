// EngineUtilsTest.cpp - UUIDs, the enumeration names both ways, the NUL-byte
// check, the data root, the server's refusal texts and the guid table and
// its keyed hash.
#include <Tandel/base/EngineUtils.hpp>

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/GuidTable.hpp>

#include <Attrix/EnumNames.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <vector>

namespace
{
  bool isUuidText(const QByteArray& text)
  {
    if (text.size() != 36)
      return false;
    for (int i = 0; i < text.size(); ++i)
    {
      const char c = text[i];
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (c == '-'))
        return false;
      if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
        return false;
    }
    return true;
  }

  /// The text of the std::invalid_argument that `f` throws; "no exception" otherwise.
  template <typename F>
  std::string invalidArgumentText(F f)
  {
    try
    {
      f();
    }
    catch (const std::invalid_argument& e)
    {
      return e.what();
    }
    return "no exception";
  }
} // namespace

// Lower-case version-4 UUIDs without braces, with the RFC variant bits.
TEST(EngineUtils, GenerateUuid)
{
  QSet<QByteArray> seen;
  for (int i = 0; i < 200; ++i)
  {
    const QByteArray uuid = Tandel::generateUuid();
    SCOPED_TRACE(uuid.constData());
    EXPECT_TRUE(isUuidText(uuid));
    EXPECT_EQ(uuid[14], '4');
    EXPECT_TRUE(QByteArray("89ab").contains(uuid[19]));
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200);
}

TEST(EngineUtils, DocumentStateNames)
{
  struct Row
  {
    Tandel::DocumentState state;
    const char* name;
  };
  const Row rows[] = {
    {Tandel::DocumentStateActiveAutosave, "active_autosave"},
    {Tandel::DocumentStateDisabledAutosave, "disabled_autosave"},
    {Tandel::DocumentStateArchived, "archived"},
    {Tandel::DocumentStateInvalidated, "invalidated"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Tandel::toStateString(row.state), QByteArray(row.name));
    bool ok = false;
    EXPECT_EQ(Tandel::toDocumentState(row.name, &ok), row.state);
    EXPECT_TRUE(ok);
  }
  EXPECT_EQ(Tandel::documentStateEnumNames().size(), 4);

  // Names are matched exactly: the table holds lower-case names only.
  for (const char* unknown : {"ARCHIVED", "Archived", "", "archived ", "deleted"})
  {
    SCOPED_TRACE(unknown);
    bool ok = true;
    EXPECT_EQ(Tandel::toDocumentState(unknown, &ok), Tandel::DocumentStateActiveAutosave);
    EXPECT_FALSE(ok);
  }
  EXPECT_EQ(Tandel::toStateString(Tandel::DocumentState(7)), QByteArray(""));
  EXPECT_EQ(Tandel::toStateString(Tandel::DocumentState(-1)), QByteArray(""));
}

TEST(EngineUtils, PasswordTypeNames)
{
  EXPECT_EQ(Tandel::toPasswordType(0), Tandel::DocumentPasswordMain);
  EXPECT_EQ(Tandel::toPasswordType(1), Tandel::DocumentPasswordAccess);
  for (int bad : {2, -1, 255})
  {
    SCOPED_TRACE(bad);
    EXPECT_EQ(invalidArgumentText([bad] { Tandel::toPasswordType(bad); }), "Bad password type");
  }
  EXPECT_EQ(Tandel::toPasswordTypeString(Tandel::DocumentPasswordMain), QByteArray("main_password"));
  EXPECT_EQ(Tandel::toPasswordTypeString(Tandel::DocumentPasswordAccess), QByteArray("access_password"));
  EXPECT_EQ(Tandel::toPasswordTypeString(Tandel::DocumentPasswordType(2)), QByteArray(""));
}

TEST(EngineUtils, ConnectionStateNames)
{
  struct Row
  {
    int state;
    const char* name;
  };
  const Row rows[] = {
    {0, "uninitialized"},
    {1, "connecting"},
    {2, "handshake"},
    {3, "connected"},
    {4, "connection_failed_temporary"},
    {5, "connection_failed_permanent"},
    {6, "unknown"},
    {-1, "unknown"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.state);
    EXPECT_STREQ(Tandel::toConnectionStateString(Tandel::ConnectionState(row.state)), row.name);
  }
}

TEST(EngineUtils, CheckForCorruption)
{
  for (const QByteArray& good : {QByteArray(), QByteArray(""), QByteArray("abc"), QByteArray("\xff\x01 x")})
  {
    SCOPED_TRACE(good.toHex().constData());
    EXPECT_NO_THROW(Tandel::checkForCorruption(good));
  }
  for (const QByteArray& bad : {QByteArray("\0", 1), QByteArray("a\0b", 3), QByteArray("abc\0", 4)})
  {
    SCOPED_TRACE(bad.toHex().constData());
    EXPECT_EQ(invalidArgumentText([&] { Tandel::checkForCorruption(bad); }),
              "checkForCorruption # string size does not match");
  }
}

// The folder search starts above the program's folder and prefers
// "zorv-tessary/TessaryAssets" over "TessaryAssets" in the same folder.
TEST(EngineUtils, WideshareRootSearch)
{
  QTemporaryDir temp;
  ASSERT_TRUE(temp.isValid());
  const QString base = QDir(temp.path()).canonicalPath();
  QDir dir(base);
  ASSERT_TRUE(dir.mkpath(QStringLiteral("install/zorv-tessary/TessaryAssets")));
  ASSERT_TRUE(dir.mkpath(QStringLiteral("install/bin")));
  ASSERT_TRUE(dir.mkpath(QStringLiteral("plain/TessaryAssets")));
  ASSERT_TRUE(dir.mkpath(QStringLiteral("plain/a/b")));
  ASSERT_TRUE(dir.mkpath(QStringLiteral("own/TessaryAssets")));
  ASSERT_TRUE(dir.mkpath(QStringLiteral("both/TessaryAssets")));
  ASSERT_TRUE(dir.mkpath(QStringLiteral("both/zorv-tessary/TessaryAssets")));
  ASSERT_TRUE(dir.mkpath(QStringLiteral("both/bin")));

  EXPECT_EQ(Tandel::searchWideshareRootForTest(base + "/install/bin"), base + "/install/zorv-tessary");
  EXPECT_EQ(Tandel::searchWideshareRootForTest(base + "/plain/a/b"), base + "/plain");
  EXPECT_EQ(Tandel::searchWideshareRootForTest(base + "/both/bin"), base + "/both/zorv-tessary");
  // A "TessaryAssets" inside the program's own folder is not found.
  EXPECT_TRUE(Tandel::searchWideshareRootForTest(base + "/own").isNull());
}

// The test program sets ZORV_WIDESHARE_ROOT to the source tree's data folder,
// so "wideshare:" paths open the migration scripts there.
TEST(EngineUtils, WideshareSearchPath)
{
  const QString root = Tandel::findWideshareRoot();
  EXPECT_EQ(root, qEnvironmentVariable("ZORV_WIDESHARE_ROOT"));
  Tandel::setupWideshareSearchPath();
  Tandel::setupWideshareSearchPath();
  EXPECT_EQ(QDir::searchPaths(QStringLiteral("wideshare")), QStringList{root + QStringLiteral("/TessaryAssets")});
  EXPECT_TRUE(QFile::exists(QStringLiteral("wideshare:server/db/core/001_core_tables.sql")));
  EXPECT_FALSE(QFile::exists(QStringLiteral("wideshare:server/db/core/no-such-file.sql")));
}

// The refusal of a right, as the server words an answer without a code: the
// text alone or with its reason; no other text, whatever it holds.
TEST(EngineErrors, PermissionRefusalTexts)
{
  struct Row
  {
    const char* text;
    bool refusal;
  };
  const Row rows[] = {
    {"Permission denied", true},
    {"Permission denied: the document names asset ab, which was not uploaded", true},
    {"Permission denied!", false},
    {"Permission deniedly", false},
    {"permission denied", false},
    {"Missing document 42", false},
    {"Failed to find folder f1", false},
    {"Why: Permission denied", false},
    {"", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(Tandel::isPermissionRefusalText(row.text), row.refusal) << row.text;
}

// The guid table keeps exactly the entries a plain map keeps, through
// growth, replacement and removals that shift entries back, also when
// entries share a home slot or wrap around the end of the array.
namespace
{
  /// Every entry of `expected` is found with its value, and the table holds
  /// no other (each absent guid of `absent` is not found).
  void expectGuidTableHolds(const Tandel::GuidTable<int>& table,
                            const std::map<QByteArray, std::pair<uint64_t, int>>& expected,
                            const std::vector<std::pair<QByteArray, uint64_t>>& absent, const char* step)
  {
    EXPECT_EQ(table.size(), expected.size()) << step;
    for (const auto& [guid, entry] : expected)
    {
      const int* value = table.find(guid, entry.first);
      ASSERT_NE(value, nullptr) << step << " " << guid.constData();
      EXPECT_EQ(*value, entry.second) << step << " " << guid.constData();
    }
    for (const auto& [guid, hash] : absent)
      EXPECT_EQ(table.find(guid, hash), nullptr) << step << " " << guid.constData();
  }
} // namespace

// Real hashes of guid texts: inserts that grow the table, replacements,
// and removals in a shuffled order, checked against a map at each stage.
TEST(GuidTableTest, KeepsWhatAMapKeepsThroughGrowthAndRemovals)
{
  Tandel::GuidTable<int> table;
  std::map<QByteArray, std::pair<uint64_t, int>> expected;
  std::vector<QByteArray> guids;
  for (int i = 0; i < 5000; ++i)
    guids.push_back("node-" + QByteArray::number(i));
  for (size_t i = 0; i < guids.size(); ++i)
  {
    table.insert(guids[i], Tandel::guidHash(guids[i]), int(i));
    expected[guids[i]] = {Tandel::guidHash(guids[i]), int(i)};
  }
  EXPECT_GE(table.capacity(), guids.size());
  expectGuidTableHolds(table, expected, {{"node-5000", Tandel::guidHash("node-5000")}, {"", Tandel::guidHash("")}},
                       "inserted");

  for (size_t i = 0; i < guids.size(); i += 3)
  {
    table.insert(guids[i], Tandel::guidHash(guids[i]), -int(i));
    expected[guids[i]].second = -int(i);
  }
  expectGuidTableHolds(table, expected, {}, "replaced");

  std::vector<QByteArray> order = guids;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::vector<std::pair<QByteArray, uint64_t>> gone;
  for (size_t i = 0; i < order.size() / 2; ++i)
  {
    EXPECT_TRUE(table.erase(order[i], Tandel::guidHash(order[i]))) << order[i].constData();
    EXPECT_FALSE(table.erase(order[i], Tandel::guidHash(order[i]))) << order[i].constData();
    expected.erase(order[i]);
    gone.push_back({order[i], Tandel::guidHash(order[i])});
  }
  expectGuidTableHolds(table, expected, gone, "half removed");

  for (const auto& [guid, hash] : gone)
  {
    table.insert(guid, hash, 1);
    expected[guid] = {hash, 1};
  }
  expectGuidTableHolds(table, expected, {}, "back again");
  table.clear();
  expectGuidTableHolds(table, {}, {{guids[0], Tandel::guidHash(guids[0])}}, "cleared");
}

// Chosen hashes put runs of entries on one home slot, on neighbouring
// slots and across the end of the 16-slot array; removing any one of them
// leaves every other one reachable, and the predicate form removes only
// what it is told to.
TEST(GuidTableTest, RemovalShiftsCollidingEntriesBackIntoPlace)
{
  struct Case
  {
    const char* name;
    std::vector<uint64_t> hashes;
  };
  const std::vector<Case> cases = {
    {"one home", {3, 19, 35, 51, 67}},
    {"neighbouring homes", {4, 5, 20, 6, 21, 4 + 32}},
    {"around the end", {14, 15, 30, 31, 46, 1, 17}},
    {"mixed", {13, 29, 14, 0x1000000000000000ull + 15, 15, 2, 18}},
  };
  for (const Case& c : cases)
  {
    for (size_t removed = 0; removed < c.hashes.size(); ++removed)
    {
      Tandel::GuidTable<int> table;
      std::map<QByteArray, std::pair<uint64_t, int>> expected;
      for (size_t i = 0; i < c.hashes.size(); ++i)
      {
        const QByteArray guid = "g" + QByteArray::number(qulonglong(i));
        table.insert(guid, c.hashes[i], int(i));
        expected[guid] = {c.hashes[i], int(i)};
      }
      const QByteArray guid = "g" + QByteArray::number(qulonglong(removed));
      // The same hash under another guid is another entry.
      EXPECT_FALSE(table.erase("other", c.hashes[removed])) << c.name;
      EXPECT_FALSE(table.eraseUnless(guid, c.hashes[removed], [](int) { return true; })) << c.name;
      EXPECT_TRUE(table.eraseUnless(guid, c.hashes[removed], [&](int value) { return value != int(removed); }))
        << c.name;
      expected.erase(guid);
      const std::string step = std::string(c.name) + " without " + guid.constData();
      expectGuidTableHolds(table, expected, {{guid, c.hashes[removed]}}, step.c_str());
    }
  }
}

// The guid tables' hash is SipHash-2-4 (published vectors: key 00..0f,
// messages 00..len-1 of 0, 1, 8 and 15 bytes: no whole word, a lone tail
// byte, a word and no tail, a word and a seven-byte tail) under a key of
// the process's own: not the all-zero key, and one hash per guid throughout.
TEST(GuidTableTest, GuidHashIsKeyedSipHash)
{
  unsigned char key[16];
  for (int i = 0; i < 16; ++i)
    key[i] = static_cast<unsigned char>(i);
  char message[16];
  for (int i = 0; i < 16; ++i)
    message[i] = char(i);
  const std::vector<std::pair<size_t, uint64_t>> vectors = {
    {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}};
  for (const auto& [length, expected] : vectors)
    EXPECT_EQ(Tandel::sipHash24(key, message, length), expected) << length << " bytes";

  const unsigned char zero[16] = {};
  for (const QByteArray& guid :
       {QByteArray("node-1"), QByteArray("a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d"), QByteArray()})
  {
    const uint64_t hash = Tandel::guidHash(guid);
    EXPECT_NE(hash, 0u);
    EXPECT_EQ(Tandel::guidHash(guid), hash);
    EXPECT_NE(hash, Tandel::sipHash24(zero, guid.constData(), size_t(guid.size()))) << guid.constData();
  }
}
