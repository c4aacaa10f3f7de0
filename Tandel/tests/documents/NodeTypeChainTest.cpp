// NodeTypeChainTest.cpp - a definition file whose types each inherit from the
// one before loads in about the time of a flat file of the same size.
#include <Tandel/documents/ServerNodeTypes.hpp>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

using namespace Tandel;

namespace
{
  // `count` types "t<i>s", one column each; each inherits from the type
  // before (`chain`) or from "nodes". Both shapes have the same size.
  QByteArray definitions(int count, bool chain)
  {
    QByteArray text;
    for (int i = 0; i < count; ++i)
    {
      const QByteArray name = "t" + QByteArray::number(i).rightJustified(5, '0');
      const QByteArray base = chain && i > 0 ? "t" + QByteArray::number(i - 1).rightJustified(5, '0') + "s"
                                             : QByteArray("nodes ").leftJustified(7, ' ');
      text += "CREATE TABLE " + name + "s (\n  c" + name.mid(1) + " integer\n) INHERITS (" + base + ");\n\n";
    }
    return text;
  }

  double load(const QTemporaryDir& dir, const QByteArray& text, ServerDocumentNodeTypes& types)
  {
    const QString path = dir.filePath(QStringLiteral("types-%1.sql").arg(text.size() + qHash(text)));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_EQ(file.write(text), text.size());
    file.close();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ServerNodeTypeParserPSQL::parse(types, path));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
} // namespace

// 800 types, each inheriting every column of the one before (about the
// 55 KB of a file that took 16 s when each inherited column was checked
// against the columns so far by a scan, which made the chain cubic): the
// names are looked up by hash, one look per column taken over, so the work
// is what the chain builds. A flat file of the same size looks once per
// column.
TEST(NodeTypeChain, LookupsFollowWhatTheChainBuilds)
{
  constexpr int Count = 800;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray chainText = definitions(Count, true);
  const QByteArray flatText = definitions(Count, false);
  ASSERT_EQ(chainText.size(), flatText.size());

  ServerDocumentNodeTypes flatTypes("flat");
  uint64_t before = ServerNodeTypeDefinition::examinedEntries();
  (void)load(dir, flatText, flatTypes);
  const uint64_t flat = ServerNodeTypeDefinition::examinedEntries() - before;
  ServerDocumentNodeTypes chainTypes("chain");
  before = ServerNodeTypeDefinition::examinedEntries();
  const double seconds = load(dir, chainText, chainTypes);
  const uint64_t chain = ServerNodeTypeDefinition::examinedEntries() - before;

  const ServerNodeTypeDefinition* last = chainTypes.findType("t00799");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->attributeCount(), Count);
  EXPECT_EQ(last->indexOfAttribute("c00000"), Count - 1);
  EXPECT_TRUE(last->attribute(Count - 1).inherited);
  EXPECT_EQ(flatTypes.findType("t00799")->attributeCount(), 1);
  // Every type's own column, and one look per inherited column: n(n+1)/2
  // entries built in all. A scan would have looked at about n^3/6.
  uint64_t built = 0;
  for (int i = 0; i < Count; ++i)
    built += uint64_t(chainTypes.findType("t" + QByteArray::number(i).rightJustified(5, '0'))->attributeCount());
  EXPECT_EQ(built, uint64_t(Count) * (Count + 1) / 2);
  EXPECT_LE(chain, built + 2 * uint64_t(Count));
  EXPECT_LE(flat, 2 * uint64_t(Count));
  RecordProperty("chain_seconds", std::to_string(seconds));
}
