// Tests of asset attributes: a string attribute whose equality compares the
// files that two paths name.

#include <Attrix/AttributeAsset.hpp>
#include <Attrix/Node.hpp>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

TEST(AssetTest, EqualWhenBothPathsNameTheSameFile)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The current directory belongs to the whole process, and relative asset paths are resolved
  // against it. Only non-fatal checks stand between the change and the restore, so a failed
  // comparison cannot leave later tests in the temporary folder.
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));

  // No such file is ever created: equality works on the resolved paths and does not need the file
  // to exist.
  Attrix::AttributeAsset asset(nullptr, "image", QStringLiteral("picture.png"));
  const QString absolute = QDir(dir.path()).absoluteFilePath(QStringLiteral("picture.png"));
  EXPECT_TRUE(asset == absolute);
  EXPECT_TRUE(asset == QStringLiteral("./picture.png"));
  EXPECT_FALSE(asset != QStringLiteral("picture.png"));
  EXPECT_TRUE(asset != QStringLiteral("Picture.png")) << "compared case-sensitively";
  EXPECT_TRUE(asset != QStringLiteral("other/picture.png"));

  ASSERT_TRUE(QDir::setCurrent(previous));
}

TEST(AssetTest, StringAttributeWithItsOwnType)
{
  Attrix::Node node(nullptr, "root");
  Attrix::AttributeAsset asset(&node, "image");
  EXPECT_EQ(asset.type(), QByteArray("asset"));
  EXPECT_EQ(asset.value(), QString());
  int changes = 0;
  asset.addListener([&changes] { ++changes; });
  asset = QStringLiteral("a1b2");
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(asset.isValueDefinedOnLayer(Attrix::Attribute::USER));
  // The conversion is called through the base pointer, to show that code knowing only string
  // attributes can use an asset.
  Attrix::AttributeT<QString>* base = &asset;
  EXPECT_EQ(base->asString(), QStringLiteral("a1b2"));
  EXPECT_NE(dynamic_cast<Attrix::AttributeAsset*>(base), nullptr);

  QByteArray bytes;
  ASSERT_TRUE(node.saveToMemoryXML(bytes, 4));
  EXPECT_TRUE(bytes.contains("<image type=\"asset\">a1b2</image>")) << bytes.constData();
  Attrix::Node target(nullptr, "root");
  // Loading finds the attribute by its name, so this one must also be called "image".
  Attrix::AttributeAsset loaded(&target, "image");
  ASSERT_TRUE(target.loadFromMemoryXML(bytes));
  EXPECT_EQ(loaded.value(), QStringLiteral("a1b2"));
}
