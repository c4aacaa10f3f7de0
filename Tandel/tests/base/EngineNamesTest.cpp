// EngineNamesTest.cpp - the engine's enumeration name tables both ways, the
// file-name patterns and the constant texts.
#include <Tandel/base/EngineNames.hpp>
#include <Tandel/elements/AssetNode.hpp>

#include <Attrix/EnumNames.hpp>

#include <QtCore/QRegularExpression>
#include <QtCore/QString>

#include <gtest/gtest.h>

namespace
{
  // One expected table entry: the enumerator's number and the text it is stored or shown as. The
  // numbers are written as literals, so a reordered enumeration does not move the expectation
  // along with it.
  struct NameRow
  {
    int value;
    const char* name;
  };

  /// Every row both ways, and that the table holds nothing else.
  void expectTable(const Attrix::EnumNames& table, std::initializer_list<NameRow> rows)
  {
    // With distinct rows, an equal count plus a successful lookup of each row below proves there
    // are no extra entries.
    EXPECT_EQ(table.size(), int(rows.size()));
    for (const NameRow& row : rows)
    {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(table.name(row.value), QByteArray(row.name));
      // No row uses -1, so a lookup that returns true without writing its result fails the
      // comparison below.
      int value = -1;
      EXPECT_TRUE(table.value(row.name, value));
      EXPECT_EQ(value, row.value);
    }
  }
} // namespace

TEST(EngineNames, ExportProgressStates)
{
  const Attrix::EnumNames& table = Tandel::exportProgressStateEnumNames();
  expectTable(table, {{0, "waiting_for_json"},
                      {1, "waiting_for_assets"},
                      {2, "copying_assets"},
                      {3, "export_success"},
                      {4, "export_failed"},
                      {5, "export_failed_no_space"}});
  // Ties the literal 5 above to the enumerator: one inserted before FailedNoSpace would shift its
  // number and fail here.
  EXPECT_EQ(table.name(int(Tandel::ExportProgressState::FailedNoSpace)), QByteArray("export_failed_no_space"));
  // 6 is one past the last state and -1 one before the first; both must give a null name, not a
  // neighbour's.
  EXPECT_TRUE(table.name(6).isNull());
  EXPECT_TRUE(table.name(-1).isNull());
  int value = -1;
  // Lookup by name is case-sensitive and exact. "export_failed_" begins with one valid name and is
  // itself the beginning of "export_failed_no_space", so prefix matching in either direction would
  // be caught.
  EXPECT_FALSE(table.value("EXPORT_FAILED", value));
  EXPECT_FALSE(table.value("export_failed_", value));
}

TEST(EngineNames, AssetNodeServerStates)
{
  expectTable(Tandel::assetNodeServerStateEnumNames(),
              {{0, "not-initialized"}, {1, "idle"}, {2, "receiving"}, {3, "ready"}});
  EXPECT_TRUE(Tandel::assetNodeServerStateEnumNames().name(4).isNull());

  // The "server-state" attribute of an asset node reads and writes the names.
  Tandel::AssetNode node;
  Attrix::Attribute* state = node.attribute("server-state");
  // Ends the test here on null, since the following lines dereference the pointer.
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->asInt(), int(Tandel::AssetNode::NotInitialized));
  EXPECT_EQ(state->asString(), QStringLiteral("not-initialized"));
  // Set by text and read as a number, then set by number and read as text, so both conversions are
  // exercised.
  EXPECT_TRUE(state->set(QStringLiteral("receiving")));
  EXPECT_EQ(state->asInt(), int(Tandel::AssetNode::Receiving));
  EXPECT_TRUE(state->set(int(Tandel::AssetNode::Ready)));
  EXPECT_EQ(state->asString(), QStringLiteral("ready"));
  // An unknown name is refused and the value stays.
  EXPECT_FALSE(state->set(QStringLiteral("downloading")));
  EXPECT_EQ(state->asInt(), int(Tandel::AssetNode::Ready));
}

TEST(EngineNames, AssetFileNamePattern)
{
  const QString hash(64, QLatin1Char('a'));
  // 16 characters times 4 gives the required 64, with every lowercase hex digit present.
  const QString mixed = QStringLiteral("0123456789abcdef").repeated(4);
  struct Row
  {
    QString name;
    bool matches;
    QString suffix;
  };
  // The name must be exactly 64 lowercase hex digits, optionally followed by a dot and at least
  // one more character: 63 or 65 digits, a bare trailing dot and a leading "x" all fail.
  const Row rows[] = {
    {hash, true, QString()},
    {mixed + QStringLiteral(".png"), true, QStringLiteral(".png")},
    {mixed + QStringLiteral(".tar.gz"), true, QStringLiteral(".tar.gz")},
    {hash.left(63), false, QString()},
    {hash + QLatin1Char('a'), false, QString()},
    {mixed.toUpper(), false, QString()},
    {hash + QStringLiteral("png"), false, QString()},
    {hash + QStringLiteral("."), false, QString()},
    {QStringLiteral("x") + hash, false, QString()},
    {QString(), false, QString()},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name.toStdString());
    const QRegularExpressionMatch match = Tandel::assetFileNamePattern().match(row.name);
    EXPECT_EQ(match.hasMatch(), row.matches);
    if (!row.matches)
      continue;
    EXPECT_EQ(match.captured(1), row.name.left(64));
    // The second group keeps its leading dot and takes the whole ending, ".tar.gz" and not just
    // ".gz"; it is empty for a bare hash.
    EXPECT_EQ(match.captured(2), row.suffix);
  }
}

TEST(EngineNames, MipmapFileNamePattern)
{
  const QString hash = QStringLiteral("0123456789abcdef").repeated(4);
  struct Row
  {
    QString suffix;
    bool matches;
  };
  // Exactly two dot-separated decimal numbers must follow the hash. One number, three numbers, a
  // letter in either place or a missing first dot is refused, and so is the bare hash.
  const Row rows[] = {
    {QStringLiteral(".3.256"), true},    {QStringLiteral(".0.0"), true},
    {QStringLiteral(".3"), false},       {QStringLiteral(".a.1"), false},
    {QStringLiteral(".3.256.1"), false}, {QStringLiteral(".3.2x"), false},
    {QStringLiteral("3.256"), false},    {QString(), false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.suffix.toStdString());
    const QRegularExpressionMatch match = Tandel::mipmapFileNamePattern().match(hash + row.suffix);
    EXPECT_EQ(match.hasMatch(), row.matches);
  }
  const QRegularExpressionMatch match = Tandel::mipmapFileNamePattern().match(hash + QStringLiteral(".3.256"));
  // Unlike the asset pattern's suffix, the two numbers are captured without their dots.
  EXPECT_EQ(match.captured(1), hash);
  EXPECT_EQ(match.captured(2), QStringLiteral("3"));
  EXPECT_EQ(match.captured(3), QStringLiteral("256"));
  EXPECT_FALSE(Tandel::mipmapFileNamePattern().match(hash.toUpper() + QStringLiteral(".3.256")).hasMatch());
}

TEST(EngineNames, ConstantTexts)
{
  // The backup tests' JsonStore writes its documents under these same two names as literals.
  EXPECT_EQ(Tandel::jsonDocumentInfoFileName(), QStringLiteral("document-info.json"));
  EXPECT_EQ(Tandel::jsonDocumentNodesFileName(), QStringLiteral("document-nodes.json"));
  // Compares characters; what() returns a C string, which EXPECT_EQ would compare by address.
  EXPECT_STREQ(Tandel::emailNotConfiguredError().what(), "Failed to send email. Email settings are not configured.");
  // Operations return copies of the one error.
  const std::runtime_error copy = Tandel::emailNotConfiguredError();
  EXPECT_STREQ(copy.what(), Tandel::emailNotConfiguredError().what());
}
