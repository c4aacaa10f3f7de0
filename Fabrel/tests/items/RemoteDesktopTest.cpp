// RemoteDesktopTest.cpp - remote-desktop items: size, title, copying and
// the asset their "content-id" names.
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/RemoteDesktop.hpp>
#include <Fabrel/items/VideoStream.hpp>

#include <Attrix/AttributeTuple.hpp>

#include <gtest/gtest.h>

using namespace Fabrel;
using Attrix::Attribute;

TEST(RemoteDesktop, DefaultsAndCopy)
{
  RdpConnection item;
  EXPECT_EQ(item.size().value().width, 1920.0f);
  EXPECT_EQ(item.size().value().height, 1080.0f);
  // The size reads as 1920 x 1080 although nothing is set on the user layer, so these numbers are
  // a default from another layer.
  EXPECT_FALSE(item.size().isValueDefinedOnLayer(Attribute::USER));
  EXPECT_EQ(item.uiTitle(), QStringLiteral("RDP connection"));
  // Not in an open document, or no id: no asset.
  EXPECT_EQ(item.asset(), nullptr);
  item.contentId.setValue(QStringLiteral("asset-1"), Attribute::USER);
  EXPECT_EQ(item.asset(), nullptr);

  RdpConnection source;
  source.connectionName.setValue(QStringLiteral("Office PC"), Attribute::USER);
  source.title.setValue(QStringLiteral("Desk"), Attribute::USER);
  // The source never sets a content id, so "asset-1" has to survive the copy. The title does
  // change: uiTitle() falls back to "RDP connection" until the copied "Desk" replaces it.
  EXPECT_TRUE(item.copyValues(source));
  EXPECT_EQ(item.connectionName.value(), QStringLiteral("Office PC"));
  EXPECT_EQ(item.contentId.value(), QStringLiteral("asset-1"));
  EXPECT_EQ(item.uiTitle(), QStringLiteral("Desk"));

  IPVideoStream stream;
  // Copying is refused in both directions between a stream and a remote-desktop item, and the
  // false return value is how a caller learns of it.
  EXPECT_FALSE(stream.copyValues(source));
  EXPECT_FALSE(item.copyValues(stream));
  Browser browser;
  EXPECT_FALSE(item.copyValues(browser));
}
