// PresentationTest.cpp - presentation names made unique in their container,
// slide orders (NaN, equal and close values in single precision), which
// elements a slide can show, defaults and copying.
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/Presentation.hpp>
#include <Fabrel/items/PresentationSlide.hpp>
#include <Fabrel/items/VideoOutputMap.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace Fabrel;
using Attrix::Attribute;

namespace
{
  // NaN compares unequal to itself, so a NaN left in a list of orders makes the vector comparison
  // fail.
  const float NaN = std::numeric_limits<float>::quiet_NaN();

  // Reads the orders in the sequence that slides() returns and does not sort them. A comparison
  // with the result therefore checks the position of the slides as well as their values.
  std::vector<float> orders(const Presentation& presentation)
  {
    std::vector<float> list;
    for (PresentationSlide* slide : presentation.slides())
      list.push_back(slide->order.value());
    return list;
  }
} // namespace

// "X", then "X (1)", "X (2)"; renaming counts the presentation's own name.
TEST(Presentation, NamesAreUniqueInTheirContainer)
{
  // The pointers returned below are used only while this container is alive.
  PresentationContainer container;
  Presentation* first = container.createPresentation(QStringLiteral("X"));
  Presentation* second = container.createPresentation(QStringLiteral("X"));
  Presentation* third = container.createPresentation(QStringLiteral("X"));
  EXPECT_EQ(first->presentationName.value(), QStringLiteral("X"));
  EXPECT_EQ(second->presentationName.value(), QStringLiteral("X (1)"));
  EXPECT_EQ(third->presentationName.value(), QStringLiteral("X (2)"));
  EXPECT_TRUE(first->presentationName.isValueDefinedOnLayer(Attribute::USER));
  // name() identifies the node and is separate from presentationName. It is filled in on creation
  // and differs even though both presentations were asked for as "X".
  EXPECT_FALSE(first->name().isEmpty());
  EXPECT_NE(first->name(), second->name());
  // The list follows the order of creation.
  EXPECT_EQ(container.presentations(), QList<Presentation*>({first, second, third}));
  EXPECT_EQ(container.findPresentationByName(QStringLiteral("X (1)")), second);
  // The lookup is case-sensitive.
  EXPECT_EQ(container.findPresentationByName(QStringLiteral("x (1)")), nullptr);

  // "X (1)" renamed to "X" while "X" exists: "X (1)" counts as taken too.
  second->setPresentationName(QStringLiteral("X"));
  // "X", "X (1)" and "X (2)" are all in use, the second by this presentation itself, so the first
  // free number is 3.
  EXPECT_EQ(second->presentationName.value(), QStringLiteral("X (3)"));
  // Renaming onto itself changes nothing.
  first->setPresentationName(QStringLiteral("X"));
  EXPECT_EQ(first->presentationName.value(), QStringLiteral("X"));
  third->setPresentationName(QStringLiteral("Y"));
  // A free name gets no number.
  EXPECT_EQ(third->presentationName.value(), QStringLiteral("Y"));

  // Outside a container the name is taken as given.
  Presentation loose;
  // There are no siblings to compare with, so even "X" stays without a suffix.
  loose.setPresentationName(QStringLiteral("X"));
  EXPECT_EQ(loose.presentationName.value(), QStringLiteral("X"));
  EXPECT_EQ(loose.uiTitle(), QStringLiteral("X"));
  // Without a presentation name the title falls back to a fixed text.
  EXPECT_EQ(Presentation().uiTitle(), QStringLiteral("Presentation"));
  EXPECT_EQ(container.uiTitle(), QStringLiteral("Presentations"));
}

// Slide orders after createSlide and normalizeOrder, one row per case.
TEST(Presentation, SlideOrders)
{
  // existing holds the orders of the slides made first, added is the order asked for the new
  // slide, and after is the full expected list. A NaN or infinite order becomes the last order
  // plus 1, as in 4.5 + 1 = 5.5. A slide closer than 0.1 to the one before it moves to that order
  // plus 1: 1.05 after 1.0 becomes 2.0. Such a move can push later slides on, so a second 2.0 in
  // 1, 2, 3 ends in 1, 2, 3, 4.
  const struct
  {
    const char* name;
    std::vector<float> existing;
    float added;
    std::vector<float> after;
  } rows[] = {
    {"NaN on an empty presentation", {}, NaN, {1.0f}},
    {"NaN after 4.5", {1.0f, 4.5f}, NaN, {1.0f, 4.5f, 5.5f}},
    {"infinity after 4.5", {4.5f}, std::numeric_limits<float>::infinity(), {4.5f, 5.5f}},
    {"equal to a middle slide", {1.0f, 2.0f, 3.0f}, 2.0f, {1.0f, 2.0f, 3.0f, 4.0f}},
    {"1.0 and 1.05", {1.0f}, 1.05f, {1.0f, 2.0f}},
    // In single precision 1.0 + 0.1 equals 1.1.
    {"1.0 and 1.1", {1.0f}, 1.1f, {1.0f, 1.1f}},
    {"an only slide below 0", {}, -2.0f, {1.0f}},
    {"an only slide at 0", {}, 0.0f, {0.0f}},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    Presentation presentation;
    // These slides all show the same id, so one item may appear on several slides.
    for (float order : row.existing)
      presentation.createSlide(QByteArrayLiteral("item"), order);
    PresentationSlide* slide = presentation.createSlide(QByteArrayLiteral("note-1"), row.added);
    ASSERT_NE(slide, nullptr);
    EXPECT_EQ(slide->contentId.value(), QStringLiteral("note-1"));
    EXPECT_EQ(slide->presentation(), &presentation);
    // An exact float comparison, which also shows that an order that needs no move, such as 1.1,
    // is stored unchanged.
    EXPECT_EQ(orders(presentation), row.after);
    EXPECT_TRUE(presentation.hasSlides());
  }
}

// A slide whose order came as NaN from a peer sorts last and is put after
// the slide before it.
TEST(Presentation, StoredNaNOrderIsPutInPlace)
{
  Presentation presentation;
  PresentationSlide* odd = presentation.createSlide(QByteArrayLiteral("a"), 1.0f);
  PresentationSlide* other = presentation.createSlide(QByteArrayLiteral("b"), 3.0f);
  // Written straight to the attribute, so the order is not corrected as it would be in
  // createSlide.
  odd->order.setValue(NaN, Attribute::USER);
  // The NaN slide has already lost its first place before normalizeOrder runs; the sorting alone
  // puts it last.
  EXPECT_EQ(presentation.firstSlide(), other);
  presentation.normalizeOrder();
  // The slide at 3.0 keeps its order and the NaN slide gets 3.0 + 1.
  EXPECT_EQ(orders(presentation), std::vector<float>({3.0f, 4.0f}));
}

// Covers a slide that stands alone, first with its defaults and then as source and target of a
// copy.
TEST(Presentation, SlideDefaultsCopyAndContent)
{
  PresentationSlide slide;
  EXPECT_EQ(slide.transitionType.value(), PresentationSlide::TransitionType::PanAndZoom);
  // The text form is in lower case with hyphens, unlike the name of the enumerator.
  EXPECT_EQ(slide.transitionType.asString(), QStringLiteral("pan-and-zoom"));
  EXPECT_TRUE(slide.focus.value());
  EXPECT_TRUE(slide.allowTouch.value());
  EXPECT_FALSE(slide.videoAutoplay.value());
  EXPECT_FALSE(slide.temporaryAnnotation.value());
  EXPECT_EQ(slide.order.value(), 0.0f);
  for (const char* name :
       {"content-id", "transition-type", "video-autoplay", "focus", "allow-touch", "temporary-annotation", "order"})
  {
    SCOPED_TRACE(name);
    // An unknown name would give null, which the next check dereferences, so the test has to stop
    // here. No default may sit on the user layer, or copying a new slide would overwrite values in
    // the target.
    ASSERT_NE(slide.attribute(name), nullptr);
    EXPECT_FALSE(slide.attribute(name)->isValueDefinedOnLayer(Attribute::USER));
  }
  EXPECT_EQ(slide.uiTitle(), QStringLiteral("Presentation slide"));
  EXPECT_EQ(slide.presentation(), nullptr);
  // Not in an open document: nothing to find.
  EXPECT_EQ(slide.content(), nullptr);
  // With an id set, the result is still null, because this slide belongs to no document to search.
  slide.contentId.setValue(QStringLiteral("missing"), Attribute::USER);
  EXPECT_EQ(slide.content(), nullptr);

  // Only user-layer values are copied: "order" and "focus" stay.
  PresentationSlide source;
  source.contentId.setValue(QStringLiteral("note-7"), Attribute::USER);
  // Sets the value from text and reports whether that worked. The capitalised form is accepted as
  // well.
  EXPECT_TRUE(source.transitionType.set(QStringLiteral("Fade")));
  PresentationSlide target;
  // Both values differ from the defaults 0 and true that the source still has, so a copy of the
  // defaults would show up below.
  target.order.setValue(5.0f, Attribute::USER);
  target.focus.setValue(false, Attribute::USER);
  EXPECT_TRUE(target.copyValues(source));
  EXPECT_EQ(target.contentId.value(), QStringLiteral("note-7"));
  EXPECT_EQ(target.transitionType.value(), PresentationSlide::TransitionType::Fade);
  EXPECT_EQ(target.order.value(), 5.0f);
  EXPECT_FALSE(target.focus.value());
  Presentation presentation;
  // Copying between a slide and a presentation is refused in both directions.
  EXPECT_FALSE(target.copyValues(presentation));
  EXPECT_FALSE(presentation.copyValues(target));
}

// Only a named canvas item can be shown by a slide.
TEST(Presentation, IsSupported)
{
  // Every object except unnamed gets a name, so the presentation, the slide and the sink are
  // refused for their class and not for a missing name.
  Browser named;
  named.initName();
  Browser unnamed;
  Presentation presentation;
  presentation.initName();
  PresentationSlide slide;
  slide.initName();
  VideoOutputSink sink;
  sink.initName();
  EXPECT_TRUE(PresentationSlide::isSupported(named));
  EXPECT_FALSE(PresentationSlide::isSupported(unnamed));
  EXPECT_FALSE(PresentationSlide::isSupported(presentation));
  EXPECT_FALSE(PresentationSlide::isSupported(slide));
  EXPECT_FALSE(PresentationSlide::isSupported(sink));

  // A refused item gives null and leaves no empty slide behind, as the next check shows.
  EXPECT_EQ(presentation.createSlide(unnamed, 1.0f), nullptr);
  EXPECT_FALSE(presentation.hasSlides());
  PresentationSlide* made = presentation.createSlide(named, 1.0f);
  ASSERT_NE(made, nullptr);
  // The slide refers to its item by node name, which is why an item without a name cannot be
  // shown.
  EXPECT_EQ(made->contentId.value().toUtf8(), named.name());
}
