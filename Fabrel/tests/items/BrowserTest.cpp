// BrowserTest.cpp - browser items: defaults, titles and copying of the
// values a user set.
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/Table.hpp>

#include <gtest/gtest.h>

using namespace Fabrel;
using Attrix::Attribute;

TEST(Browser, DefaultsAndTitle)
{
  Browser browser;
  EXPECT_EQ(browser.flags(), 0u);
  EXPECT_EQ(browser.source.value(), QString());
  EXPECT_FALSE(browser.transparentMode.value());
  EXPECT_EQ(browser.mainFrameScrollOffset.value().x, 0.0f);
  EXPECT_EQ(browser.uiTitle(), QStringLiteral("Web browser"));
  browser.title.setValue(QStringLiteral("News"), Attribute::USER);
  EXPECT_EQ(browser.uiTitle(), QStringLiteral("News"));
  browser.title.setValue(QString(), Attribute::USER);
  EXPECT_EQ(browser.uiTitle(), QStringLiteral("Web browser"));
}

// Only what the source holds on its user layer travels; a value on layer 3
// alone does not.
TEST(Browser, CopyValues)
{
  Browser source;
  source.source.setValue(QStringLiteral("https://example.invalid/"), Attribute::USER);
  source.title.setValue(QStringLiteral("Above the user"), Attribute::ABOVE_USER);
  Browser target;
  target.title.setValue(QStringLiteral("Mine"), Attribute::USER);
  target.mainFrameScrollOffset.setValue(Geomi::Vector2T<float>(0.0f, 40.0f), Attribute::USER);
  EXPECT_TRUE(target.copyValues(source));
  EXPECT_EQ(target.source.value(), QStringLiteral("https://example.invalid/"));
  EXPECT_EQ(target.title.value(), QStringLiteral("Mine"));
  EXPECT_EQ(target.mainFrameScrollOffset.value().y, 40.0f);

  Table table;
  Browser untouched;
  EXPECT_FALSE(untouched.copyValues(table));
  EXPECT_FALSE(untouched.source.isValueDefinedOnLayer(Attribute::USER));
}
