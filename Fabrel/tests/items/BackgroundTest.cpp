// BackgroundTest.cpp - the canvas background's enumerations set by name,
// number and archive text, and its copy and clone behaviour.
#include "ItemTestSupport.hpp"

#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/CanvasBackground.hpp>

#include <Attrix/AttributeT.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <gtest/gtest.h>

using Attrix::Attribute;
using Fabrel::CanvasBackground;

TEST(CanvasBackground, EnumerationsByNameAndNumber)
{
  CanvasBackground background;
  // The base-class reference sends set() and asString() through the generic attribute interface,
  // while value() is read through the typed accessor, so both views of the same attribute are
  // checked together.
  Attrix::Attribute& type = background.backgroundType();
  // Names match whatever their case, but asString() gives the table's own spelling: "EFFECT01"
  // goes in and "effect01" comes out.
  EXPECT_TRUE(type.set(QStringLiteral("EFFECT01")));
  EXPECT_EQ(background.backgroundType().value(), CanvasBackground::Type::Effect01);
  EXPECT_EQ(type.asString(), QStringLiteral("effect01"));
  // A refused set() returns false and leaves the earlier value standing, here Effect01.
  EXPECT_FALSE(type.set(QStringLiteral("video")));
  EXPECT_EQ(background.backgroundType().value(), CanvasBackground::Type::Effect01);
  EXPECT_TRUE(type.set(QStringLiteral("Image")));
  EXPECT_EQ(background.backgroundType().value(), CanvasBackground::Type::Image);

  Attrix::Attribute& fit = background.backgroundImageSize();
  // Numbers are checked against the table too: 3 is "tile", while 4 and -1 are refused. Nothing
  // has been set before the 4, so the value is still the default Fit.
  EXPECT_FALSE(fit.set(4));
  EXPECT_EQ(background.backgroundImageSize().value(), CanvasBackground::FitType::Fit);
  EXPECT_TRUE(fit.set(3));
  EXPECT_EQ(fit.asString(), QStringLiteral("tile"));
  EXPECT_FALSE(fit.set(-1));
  EXPECT_EQ(fit.asString(), QStringLiteral("tile"));
}

TEST(CanvasBackground, ArchiveTextIsTheNumberAndReadsNumberOrName)
{
  CanvasBackground source;
  source.backgroundType().set(QStringLiteral("effect01"));
  source.backgroundImageSize().set(QStringLiteral("stretch"));
  QByteArray xml;
  ASSERT_TRUE(source.saveToMemoryXML(xml, 4));
  EXPECT_TRUE(xml.contains("<background-type type=\"enum:Fabrel::CanvasBackground::Type\">2</background-type>"))
    << xml.constData();
  EXPECT_TRUE(
    xml.contains("<background-image-size type=\"enum:Fabrel::CanvasBackground::FitType\">2</background-image-size>"))
    << xml.constData();

  for (const char* text : {"1", "image", "IMAGE"})
  {
    SCOPED_TRACE(text);
    QByteArray edited = xml;
    // Both enumerations were written as 2, so the closing tag is part of the pattern; replacing a
    // bare 2 would change the image size as well.
    edited.replace(">2</background-type>", QByteArray(">") + text + "</background-type>");
    CanvasBackground target;
    ASSERT_TRUE(target.loadFromMemoryXML(edited));
    EXPECT_EQ(target.backgroundType().value(), CanvasBackground::Type::Image);
    EXPECT_TRUE(target.backgroundType().isValueDefinedOnLayer(Attribute::USER));
  }
  // A number outside the table is refused on reading as well.
  QByteArray bad = xml;
  bad.replace(">2</background-type>", ">7</background-type>");
  CanvasBackground target;
  target.loadFromMemoryXML(bad);
  EXPECT_EQ(target.backgroundType().value(), CanvasBackground::Type::Solid);
}

TEST(CanvasBackground, CopyChangesNothingAndACloneHoldsTheDefaults)
{
  CanvasBackground source;
  source.backgroundType().set(QStringLiteral("image"));
  source.gridVisible() = false;
  CanvasBackground target;
  // The call succeeds for a source of the same class even though neither the type nor the grid
  // flag is taken over.
  EXPECT_TRUE(target.copyValues(source));
  EXPECT_EQ(target.backgroundType().value(), CanvasBackground::Type::Solid);
  EXPECT_TRUE(target.gridVisible().value());
  auto factory = ItemTest::itemFactory();
  std::unique_ptr<Fabrel::CanvasElement> clone = source.cloneElement(factory);
  ASSERT_NE(clone, nullptr);
  CanvasBackground fresh;
  // The clone's attribute rows must match those of an untouched background, so neither "image" nor
  // the hidden grid came along from the source.
  EXPECT_EQ(ItemTest::rows(*clone), ItemTest::rows(fresh));
}

TEST(VideoAsset, PlaybackStateAcceptsAnyIntegerButOnlyNamedText)
{
  Fabrel::VideoAsset video;
  Attrix::Attribute& state = video.playbackState();
  // No name belongs to 7, yet it is stored, and asString() falls back to the digits. Text is
  // stricter: "Paused" is accepted and "rewinding" refused.
  EXPECT_TRUE(state.set(7));
  EXPECT_EQ(int(video.playbackState().value()), 7);
  EXPECT_EQ(state.asString(), QStringLiteral("7"));
  bool ok = false;
  EXPECT_EQ(state.asInt(&ok), 7);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(state.set(QStringLiteral("Paused")));
  EXPECT_EQ(state.asString(), QStringLiteral("paused"));
  EXPECT_FALSE(state.set(QStringLiteral("rewinding")));
  // The addresses are compared, not the contents: the attribute must point at the shared table
  // itself.
  EXPECT_EQ(&Fabrel::VideoAsset::playbackStates(), video.playbackState().enumNames());
  // A table-bound enum reports no integer conversion.
  CanvasBackground background;
  // ok is still true from the earlier conversion, so the call must write false itself for the
  // check to pass.
  background.backgroundType().asInt(&ok);
  EXPECT_FALSE(ok);
}
