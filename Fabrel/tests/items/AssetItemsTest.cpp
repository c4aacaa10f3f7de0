// AssetItemsTest.cpp - the media asset items: version-gated attributes,
// titles and the copy rule of each kind.
#include "ItemTestSupport.hpp"

#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/Note.hpp>

#include <Attrix/AttributeT.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <Torvik/platform/VersionString.hpp>

#include <gtest/gtest.h>

using Attrix::Attribute;

// Each case attaches the gated attributes to a fresh item and compares the rows added. The set
// grows in steps: three attributes from 26.07.3, "camera-fov" from 26.07.4 and "model-roll" from
// 26.07.5.
TEST(AssetItems, VersionGatedAttributes)
{
  struct Case
  {
    const char* version;
    std::vector<QByteArray> attached;
  };
  const std::vector<QByteArray> backdrop = {"backdrop-color", "model-yaw", "model-pitch"};
  // Two rows tell a numeric comparison from a textual one. As text, "3.2.0" would sort after
  // "26.07.5" and "26.07.10" before it; by number, the first gets nothing and the second gets all
  // five.
  for (const Case& c : std::vector<Case>{
         {"26.07.2", {}},
         {"3.2.0", {}},
         {"26.07.3", backdrop},
         {"26.07.4", {"backdrop-color", "model-yaw", "model-pitch", "camera-fov"}},
         {"26.07.5", {"backdrop-color", "model-yaw", "model-pitch", "camera-fov", "model-roll"}},
         {"26.07.10", {"backdrop-color", "model-yaw", "model-pitch", "camera-fov", "model-roll"}},
         {"26.09.5", {"backdrop-color", "model-yaw", "model-pitch", "camera-fov", "model-roll"}},
       })
  {
    SCOPED_TRACE(c.version);
    Fabrel::ImageAsset item;
    // Counted first, so the test does not depend on how many attributes the item has of its own.
    const size_t before = ItemTest::rows(item).size();
    item.attachForServerVersion(Torvik::VersionString(QString::fromLatin1(c.version)));
    const std::vector<ItemTest::AttributeRow> rows = ItemTest::rows(item);
    // Has to stop the test on a mismatch, because the loop below indexes the rows by the expected
    // count.
    ASSERT_EQ(rows.size(), before + c.attached.size());
    // New attributes go after the existing ones, in the order the case lists them.
    for (size_t i = 0; i < c.attached.size(); ++i)
      EXPECT_EQ(rows[before + i].name, c.attached[i]);
    // Lookup by name must agree in both directions: for 26.07.4, "camera-fov" is found and
    // "model-roll" gives null.
    for (const char* name : {"backdrop-color", "model-yaw", "model-pitch", "camera-fov", "model-roll"})
      EXPECT_EQ(item.attribute(name) != nullptr,
                std::find(c.attached.begin(), c.attached.end(), QByteArray(name)) != c.attached.end())
        << name;
  }
  Fabrel::Asset generic;
  // This version attaches all five, so the lookups below can be dereferenced.
  generic.attachForServerVersion(Torvik::VersionString(QStringLiteral("26.07.5")));
  EXPECT_EQ(generic.attribute("model-pitch")->asString(), QStringLiteral("0.436332"));
  EXPECT_EQ(generic.attribute("camera-fov")->asString(), QStringLiteral("45"));
  EXPECT_EQ(generic.attribute("backdrop-color")->asString(), QStringLiteral("rgba_pma(0, 0, 0, 1)"));
}

TEST(AssetItems, Titles)
{
  Fabrel::ImageAsset image;
  // With neither a title nor a file name set, the title falls back to the name of the kind.
  EXPECT_EQ(image.uiTitle(), QStringLiteral("Fabrel::Image"));
  image.originalFilename() = QStringLiteral("  photo   one.png ");
  // Outer spaces are trimmed and inner runs shrink to one space.
  EXPECT_EQ(image.uiTitle(), QStringLiteral("photo one.png"));
  // The file name is still set here, so this shows that a title takes precedence over it.
  image.title() = QStringLiteral("  Holiday   picture  ");
  EXPECT_EQ(image.uiTitle(), QStringLiteral("Holiday picture"));
  EXPECT_EQ(Fabrel::PDFAsset().uiTitle(), QStringLiteral("Fabrel::PDF"));
  EXPECT_EQ(Fabrel::VideoAsset().uiTitle(), QStringLiteral("Fabrel::Video"));
  EXPECT_EQ(Fabrel::Asset().uiTitle(), QStringLiteral("Fabrel::"));
  image.originalFilename() = QStringLiteral("stored.png");
  // The title set above plays no part: this lookup returns the file name.
  EXPECT_EQ(image.findOriginalFilename(), QStringLiteral("stored.png"));
  EXPECT_EQ(Fabrel::VideoAsset().findOriginalFilename(), QString());
}

TEST(AssetItems, EachKindCopiesOnlyFromItsOwnKind)
{
  Fabrel::ImageAsset image;
  Fabrel::PDFAsset pdf;
  Fabrel::VideoAsset video;
  Fabrel::Asset generic;
  Fabrel::Note note;
  // Sharing the asset base is not enough: a specific kind refuses the other kinds.
  EXPECT_FALSE(image.copyValues(pdf));
  EXPECT_FALSE(pdf.copyValues(video));
  EXPECT_FALSE(video.copyValues(image));
  // The generic item is the least strict, but a note is still refused.
  EXPECT_FALSE(generic.copyValues(note));
  // The generic item takes any asset item.
  pdf.title() = QStringLiteral("Report");
  EXPECT_TRUE(generic.copyValues(pdf));
  EXPECT_EQ(generic.title().value(), QStringLiteral("Report"));
}

TEST(AssetItems, VideoCopiesUserValuesOnly)
{
  Fabrel::VideoAsset source;
  source.muted() = true;
  source.duration().setValue(12.5f, Attribute::DEFAULT); // a default only
  source.modelRoll().setValue(0.25f, Attribute::USER);   // not attached, still copied
  Fabrel::VideoAsset target;
  // The source has no user value for this one, so the copy must leave the target's 3.0 alone and
  // not reset it.
  target.seekPosition().setValue(3.0f, Attribute::USER);
  EXPECT_TRUE(target.copyValues(source));
  EXPECT_TRUE(target.muted().value());
  // The source reads 12.5 here, but only from its default layer, so the target keeps its own 0.
  EXPECT_EQ(target.duration().value(), 0.0f);
  EXPECT_EQ(target.seekPosition().value(), 3.0f);
  EXPECT_EQ(target.modelRoll().value(), 0.25f);
  // The source's file is not in any store: "source" is asked to clear,
  // which waits (the item is in no document); "companions-source" is left.
  EXPECT_EQ(target.source().value(), QString());
}

TEST(AssetFile, HashTexts)
{
  // Declared before the attribute, so it is destroyed after it.
  Attrix::Node host(nullptr, "host");
  Fabrel::AssetFile file(host, "source");
  EXPECT_EQ(file.type(), QByteArray("asset"));
  EXPECT_EQ(file.publicHashHexShort(), QString());
  EXPECT_TRUE(file.publicHashBin().isEmpty());
  // 64 hex digits, which decode to 32 bytes. Upper case shows which form changes the text: the
  // full hex returns it as set, while the short form is the first 12 digits in lower case.
  const QString upper = QStringLiteral("ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789");
  file.setValue(upper, Attrix::Attribute::USER);
  EXPECT_EQ(file.publicHashBin().size(), 32);
  EXPECT_EQ(file.publicHashHex(), upper);
  EXPECT_EQ(file.publicHashHexShort(), QStringLiteral("abcdef012345"));
  // A valid hash alone starts nothing: with no store or document bound, there is no node, item or
  // path.
  EXPECT_EQ(file.state(), Tandel::AssetNode::ClientState::NotInitialized);
  EXPECT_EQ(file.assetNode(), nullptr);
  EXPECT_EQ(file.item(), nullptr);
  EXPECT_EQ(file.localPath().value(), QString());
}

// Two sets before the item joins a document: the first fails at once with
// "Operation interrupted"; the second waits.
TEST(AssetFile, QueuedSetIsInterruptedByANewerOne)
{
  Attrix::Node host(nullptr, "host");
  Fabrel::AssetFile file(host, "source");
  Fabrel::AssetFile::SetAssetFuture first = file.setAssetFromBuffer(QByteArray("one"), QStringLiteral("one.txt"));
  EXPECT_FALSE(first.item.isReady());
  EXPECT_FALSE(first.done.isReady());
  Fabrel::AssetFile::SetAssetFuture second = file.setAssetFromBuffer(QByteArray("two"), QStringLiteral("two.txt"));
  // Setting the second value fails the first within the call itself, with no event loop run in
  // between. Both futures must be ready before their results are read below.
  ASSERT_TRUE(first.item.isReady());
  ASSERT_TRUE(first.done.isReady());
  ASSERT_TRUE(first.item.hasException());
  // Comparing with a std::string compares the characters; two plain char pointers would be
  // compared by address.
  EXPECT_EQ(first.item.result().exception().what(), std::string("Operation interrupted"));
  EXPECT_EQ(first.done.result().exception().what(), std::string("Operation interrupted"));
  // Only the older set is interrupted; the newer one stays pending because the host never joins a
  // document.
  EXPECT_FALSE(second.item.isReady());
  EXPECT_FALSE(second.done.isReady());
}
