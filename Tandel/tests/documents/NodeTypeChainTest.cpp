// NodeTypeChainTest.cpp - a definition file whose types each inherit from the
// one before loads in about the time of a flat file of the same size.
#include <Tandel/documents/ServerNodeTypes.hpp>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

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

// 800 types, each inheriting every column of the one before: looking up
// names by hash, the chain costs what its copies cost, a few times a flat
// file of the same size (scanning the columns for each inherited one made it
// cubic: seconds for a file of this size).
TEST(NodeTypeChain, LoadsInAboutTheTimeOfAFlatFile)
{
  constexpr int Count = 800;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray chainText = definitions(Count, true);
  const QByteArray flatText = definitions(Count, false);
  ASSERT_EQ(chainText.size(), flatText.size());

  ServerDocumentNodeTypes warm("warm");
  (void)load(dir, flatText, warm);
  ServerDocumentNodeTypes flatTypes("flat");
  const double flat = load(dir, flatText, flatTypes);
  ServerDocumentNodeTypes chainTypes("chain");
  const double chain = load(dir, chainText, chainTypes);

  const ServerNodeTypeDefinition* last = chainTypes.findType("t00799");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->attributeCount(), Count);
  EXPECT_EQ(last->indexOfAttribute("c00000"), Count - 1);
  EXPECT_TRUE(last->attribute(Count - 1).inherited);
  EXPECT_EQ(flatTypes.findType("t00799")->attributeCount(), 1);
  EXPECT_LT(chain, 4 * flat + 0.05) << "chain " << chain << " s, flat " << flat << " s";
  RecordProperty("chain_seconds", std::to_string(chain));
  RecordProperty("flat_seconds", std::to_string(flat));
}
