// VideoItemsTest.cpp - live video streams, outputs and inputs: sizes on
// their layers, titles, copying between stream kinds, output maps and sinks
// by key and name, and the item named by a sink's source.
#include <Fabrel/documents/VideoInput.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/VideoOutputAnchor.hpp>
#include <Fabrel/items/VideoOutputMap.hpp>
#include <Fabrel/items/VideoStream.hpp>

#include <Attrix/AttributeTuple.hpp>
#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

using namespace Fabrel;
using Attrix::Attribute;

namespace
{
  // One expected result per item kind. The item pointer is borrowed from a local of the test, so
  // that local has to be declared before the rows and outlive them.
  struct SizeRow
  {
    const char* name;
    CanvasItem* item;
    float width;
    float height;
    // Compared for equality, so false is a real expectation too: a size that moves to the user
    // layer fails the row even when its numbers stay the same.
    bool onUserLayer;
    const char* title;
  };
} // namespace

// Each kind's size and on which layer it sits, and its default title.
TEST(VideoItems, SizesOnTheirLayersAndTitles)
{
  IPVideoStream ip;
  ScreenShareStream screen;
  AuxPcStream aux;
  VideoOutputAnchor anchor;
  const SizeRow rows[] = {
    {"IP stream", &ip, 800, 450, false, "IP video stream"},
    {"screen share", &screen, 800, 450, false, "Screen share"},
    {"aux PC", &aux, 800, 450, false, "Aux PC"},
    {"output anchor", &anchor, 900, 600, true, "Video output"},
  };
  for (const SizeRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.item->size().value().width, row.width);
    EXPECT_EQ(row.item->size().value().height, row.height);
    EXPECT_EQ(row.item->size().isValueDefinedOnLayer(Attribute::USER), row.onUserLayer);
    EXPECT_EQ(row.item->uiTitle(), QString::fromLatin1(row.title));
  }
  EXPECT_EQ(ip.source.value(), QString());
  ip.title.setValue(QStringLiteral("Lobby camera"), Attribute::USER);
  EXPECT_EQ(ip.uiTitle(), QStringLiteral("Lobby camera"));
  EXPECT_FALSE(screen.remoteTouchEnabled.value());

  VideoInput input;
  EXPECT_EQ(input.flags(), 1u);
  // The resolution is reachable as two attributes with the plain names "width" and "height";
  // renaming either one breaks this lookup by name.
  EXPECT_NE(input.attribute("width"), nullptr);
  EXPECT_NE(input.attribute("height"), nullptr);
  EXPECT_NE(input.attribute("name"), nullptr);
  EXPECT_EQ(input.resolution.value().width, 0);
  EXPECT_EQ(VideoInputMap().flags(), 1u);
  EXPECT_EQ(VideoOutputMap().flags(), 1u);
  EXPECT_EQ(VideoOutputSink().flags(), 0u);
  // The flags differ between the two sink classes, 0 for VideoOutputSink and 1 for
  // VideoOutputSink2, although both carry an output name.
  VideoOutputSink2 clientSink;
  EXPECT_EQ(clientSink.flags(), 1u);
  EXPECT_EQ(clientSink.index.value(), 0);
  EXPECT_EQ(clientSink.uiTitle(), QStringLiteral("Canvas element"));
}

// Stream values copy between kinds; "remote-touch-enabled" never does.
TEST(VideoItems, CopyBetweenStreamKinds)
{
  ScreenShareStream source;
  source.hostSite.setValue(QStringLiteral("site-a"), Attribute::USER);
  source.source.setValue(QStringLiteral("rtsp://camera"), Attribute::USER);
  source.floatingHostView.setValue(QStringLiteral("view-2"), Attribute::USER);
  source.title.setValue(QStringLiteral("Shared"), Attribute::USER);
  source.remoteTouchEnabled.setValue(true, Attribute::USER);
  source.location().setValue(Geomi::Vector2f(10.0f, 20.0f), Attribute::USER);
  IPVideoStream target;
  EXPECT_TRUE(target.copyValues(source));
  EXPECT_EQ(target.hostSite.value(), QStringLiteral("site-a"));
  EXPECT_EQ(target.source.value(), QStringLiteral("rtsp://camera"));
  EXPECT_EQ(target.floatingHostView.value(), QStringLiteral("view-2"));
  EXPECT_EQ(target.title.value(), QStringLiteral("Shared"));
  EXPECT_EQ(target.location().value().x, 10.0f);
  AuxPcStream aux;
  // This class has the touch flag as well, so the copy could have carried it over. The source
  // holds true, and the false read afterwards shows that it was left out while the call still
  // reported success.
  EXPECT_TRUE(aux.copyValues(source));
  EXPECT_FALSE(aux.remoteTouchEnabled.value());

  Browser other;
  // A browser also has a member called source, but a matching member is not enough: the copy is
  // refused by kind, and the target's own source stays empty.
  other.source.setValue(QStringLiteral("https://example.invalid"), Attribute::USER);
  IPVideoStream untouched;
  EXPECT_FALSE(untouched.copyValues(other));
  EXPECT_EQ(untouched.source.value(), QString());

  // An anchor copies the item part: its user-layer size always travels.
  VideoOutputAnchor anchor;
  anchor.title.setValue(QStringLiteral("Wall"), Attribute::USER);
  // The 10 x 10 set on the copy gives way to the anchor's 900, because an anchor has its size on
  // the user layer from the start. The title "Wall" stays behind, unlike the title of a stream.
  VideoOutputAnchor copy;
  copy.size().setValue(Geomi::SizeT<float>(10.0f, 10.0f), Attribute::USER);
  EXPECT_TRUE(copy.copyValues(anchor));
  EXPECT_EQ(copy.size().value().width, 900.0f);
  EXPECT_EQ(copy.title.value(), QString());
}

// Maps by key, sinks by exact output name.
TEST(VideoItems, OutputMapsAndSinks)
{
  Tandel::Element canvas;
  // The first call for a key makes the map and adds it to the canvas as "video_output_" plus the
  // key; later calls return that same object, so callers may hold on to the pointer.
  VideoOutputMap* wall = VideoOutputMap::getVideoOutputMap(canvas, "wall");
  ASSERT_NE(wall, nullptr);
  EXPECT_EQ(VideoOutputMap::getVideoOutputMap(canvas, "wall"), wall);
  EXPECT_EQ(canvas.attribute("video_output_wall"), wall);
  VideoOutputMap* desk = VideoOutputMap::getVideoOutputMap(canvas, "desk");
  EXPECT_NE(desk, wall);

  VideoOutputSink* left = wall->sink(QStringLiteral("Left"));
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(wall->sink(QStringLiteral("Left")), left);
  // Output names are compared with case, so "left" makes a second sink instead of finding "Left".
  VideoOutputSink* lower = wall->sink(QStringLiteral("left"));
  EXPECT_NE(lower, left);
  EXPECT_EQ(left->outputName.value(), QStringLiteral("Left"));
  EXPECT_TRUE(left->outputName.isValueDefinedOnLayer(Attribute::USER));
  // The sink's element name has 36 characters, not the 4 of "Left". The output name is therefore
  // held only in outputName, and a sink cannot be looked up as a child called "Left".
  EXPECT_EQ(left->name().size(), 36);
  // A client-state sink of that output name is not a canvas sink.
  auto* clientSink = new VideoOutputSink2();
  clientSink->outputName.setValue(QStringLiteral("Right"), Attribute::USER);
  wall->addAttribute("client-sink", clientSink);
  VideoOutputSink* right = wall->sink(QStringLiteral("Right"));
  // Both pointers are cast to void* so that objects of two different classes can be compared by
  // address.
  EXPECT_NE(static_cast<void*>(right), static_cast<void*>(clientSink));
}

// A child of the map's name that is not a map stays; the map made beside it
// is found again on the next call. The warning comes when the map is made.
TEST(VideoItems, ChildOfTheMapNameThatIsNoMap)
{
  Tandel::Element canvas;
  auto* browser = new Browser();
  // The browser has to take the name before the first lookup; otherwise the map would get it and
  // the clash would not arise.
  canvas.addAttribute("video_output_wall", browser);
  TestSupport::LogCapture log;
  VideoOutputMap* map = VideoOutputMap::getVideoOutputMap(canvas, "wall");
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(canvas.attribute("video_output_wall"), browser);
  // The browser still holds the expected name, so finding the map again cannot rest on that name
  // alone. This second call must also stay silent, as the list below allows exactly one warning
  // for both calls.
  EXPECT_EQ(VideoOutputMap::getVideoOutputMap(canvas, "wall"), map);
  EXPECT_EQ(
    log.texts(Torvik::Trace::WARNING),
    QStringList({QStringLiteral("VideoOutputMap::getVideoOutputMap # The canvas child video_output_wall is not a "
                                "video output map")}));
}

// A sink refers to its item by name, as text with the prefix "item:", and holds no pointer.
// Reading it back removes just that leading prefix: "item:item-42" gives "item-42".
TEST(VideoItems, SourceItemName)
{
  Browser item;
  item.setName("item-42");
  VideoOutputSink sink;
  sink.setSourceItemName(item);
  EXPECT_EQ(sink.source.value(), QStringLiteral("item:item-42"));
  EXPECT_EQ(sink.sourceItemName(), QByteArray("item-42"));
  // The prefix counts only in lower case, with its colon and at the very start, so "Item:abc",
  // "item" and "url:item:abc" all give an empty name. "item:" gives an empty name too, so the
  // result does not tell a missing name from a source of another form.
  const struct
  {
    const char* source;
    const char* expected;
  } rows[] = {
    {"item:abc", "abc"}, {"Item:abc", ""},     {"ITEM:abc", ""}, {"item", ""}, {"", ""},
    {"item:", ""},       {"url:item:abc", ""},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.source);
    // The same sink serves all rows, so each result has to come from the current source text and
    // not from a name read earlier.
    sink.source.setValue(QString::fromUtf8(row.source), Attribute::USER);
    EXPECT_EQ(sink.sourceItemName(), QByteArray(row.expected));
  }
}
