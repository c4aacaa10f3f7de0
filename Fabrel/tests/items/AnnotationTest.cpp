// AnnotationTest.cpp - the stroke node's 36-byte and text forms, archive
// reads that replace the nodes, and the annotation's copy events.
#include "ItemTestSupport.hpp"

#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Note.hpp>

#include <Glimra/BezierNode.hpp>

#include <Attrix/AttributeEventListenerList.hpp>
#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeVectorContainer.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <gtest/gtest.h>

using Attrix::Attribute;
using Glimra::BezierNode;

namespace
{
  // Nine different-looking numbers from one base, with the third component of each vector fixed at
  // 0.5: node(10) is 10 11 0.5, 12 13 0.5, 14 15 0.5. Nodes with different bases compare unequal,
  // so a lost, repeated or misplaced node shows up in a list comparison.
  BezierNode node(float base)
  {
    return BezierNode(Geomi::Vector3f(base, base + 1, 0.5f), Geomi::Vector3f(base + 2, base + 3, 0.5f),
                      Geomi::Vector3f(base + 4, base + 5, 0.5f));
  }

  // Counts the change events (whole content replaced) of the points.
  struct ChangeCounter
  {
    // The listener keeps the counter's address, so a counter has to stay where it was built.
    // Assignments made before it is constructed are not counted.
    explicit ChangeCounter(Attrix::AttributeVectorContainer<BezierNode>& points)
    {
      points.eventListenerList().addListener(Attrix::AttributeEvent::VALUE_REPLACED,
                                             [this](Attrix::AttributeEvent) { ++changes; });
    }
    int changes = 0;
  };
}

TEST(BezierNode, WireFormIsNineLittleEndianFloats)
{
  // The values 1 to 6 differ so that a swapped component is noticed. Float number i, counted from
  // zero, starts at byte 4 * i: byte 8 holds the first vector's 0.5 and byte 28 the last vector's
  // 6.
  const BezierNode n(Geomi::Vector3f(1, 2, 0.5f), Geomi::Vector3f(3, 4, 0.5f), Geomi::Vector3f(5, 6, 0.5f));
  const QByteArray bytes = n.toBytes();
  ASSERT_EQ(bytes.size(), 36);
  // 1.0f is 0x3f800000, 0.5f is 0x3f000000, 6.0f is 0x40c00000.
  EXPECT_EQ(bytes.mid(0, 4).toHex(), QByteArray("0000803f"));
  EXPECT_EQ(bytes.mid(8, 4).toHex(), QByteArray("0000003f"));
  EXPECT_EQ(bytes.mid(28, 4).toHex(), QByteArray("0000c040"));
  BezierNode back;
  ASSERT_TRUE(back.fromBytes(bytes));
  EXPECT_EQ(back, n);
  // One byte short is refused, and the refusal does not reset the node that was read before.
  EXPECT_FALSE(back.fromBytes(bytes.left(35)));
  EXPECT_EQ(back, n);
}

TEST(BezierNode, TextForm)
{
  const BezierNode n(Geomi::Vector3f(1, 2, 0.5f), Geomi::Vector3f(3, 4, 0.5f), Geomi::Vector3f(5, 6, 0.5f));
  EXPECT_EQ(Attrix::ValueText::toString(n), QStringLiteral("1 2 0.5 3 4 0.5 5 6 0.5"));
  EXPECT_EQ(Attrix::ValueText::fromString<BezierNode>("1 2 0.5 3 4 0.5 5 6 0.5"), n);
  // The text form keeps six significant digits, so 123.4567 comes out as 123.457 and does not
  // survive a round trip exactly; a million switches to exponent notation.
  const BezierNode big(Geomi::Vector3f(1e6f, 123.4567f, 0), Geomi::Vector3f(), Geomi::Vector3f());
  EXPECT_EQ(Attrix::ValueText::toString(big), QStringLiteral("1e+06 123.457 0 0 0 0 0 0 0"));
  // Starts as true, so the false seen below must have been written by the parser.
  bool ok = true;
  // Three numbers out of nine: the parse reports failure but still returns what it read, with the
  // other two vectors left at zero.
  const BezierNode partial = Attrix::ValueText::fromString<BezierNode>("1 2 3", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(partial, BezierNode(Geomi::Vector3f(1, 2, 3), Geomi::Vector3f(), Geomi::Vector3f()));
}

TEST(Annotation, ArchiveReadReplacesTheNodes)
{
  Fabrel::Annotation source;
  source.points().assign(std::vector<BezierNode>{node(0), node(10), node(20)});
  source.lineColor() = Torvik::ColorPMA(0.5f, 0.25f, 0.0f, 0.5f);
  source.annotationPage() = 3;
  QByteArray xml;
  ASSERT_TRUE(source.saveToMemoryXML(xml, 4));
  EXPECT_TRUE(xml.contains("<BezierNode>10 11 0.5 12 13 0.5 14 15 0.5</BezierNode>")) << xml.constData();
  EXPECT_TRUE(xml.contains("<line-color type=\"color\">0.5 0.25 0 0.5</line-color>")) << xml.constData();
  EXPECT_TRUE(xml.contains("<annotation-page type=\"int\">3</annotation-page>")) << xml.constData();

  Fabrel::Annotation target;
  // Five nodes against the archive's three: appending would leave eight, and overwriting by
  // position would leave five.
  target.points().assign(std::vector<BezierNode>{node(100), node(101), node(102), node(103), node(104)});
  // Attached after the list is filled, so that only the archive read is counted.
  ChangeCounter counter(target.points());
  ASSERT_TRUE(target.loadFromMemoryXML(xml));
  EXPECT_EQ(target.points().value(), (std::vector<BezierNode>{node(0), node(10), node(20)}));
  // Three nodes arrive with a single notice, not one per node.
  EXPECT_EQ(counter.changes, 1);
  // The display form scales the colour channels by 255 but not the alpha: 0.5 becomes 127.5 and
  // 0.25 becomes 63.75, while alpha stays 0.5.
  EXPECT_EQ(target.lineColor().asString(), QStringLiteral("rgba_pma(127.5, 63.75, 0, 0.5)"));
}

TEST(Annotation, DefaultsInDisplayAndArchiveForm)
{
  Fabrel::Annotation annotation;
  EXPECT_EQ(annotation.lineColor().asString(), QStringLiteral("rgba_pma(255, 255, 255, 1)"));
  // The archive text of the default colour (archives leave out unchanged
  // defaults, so the text form is checked directly).
  EXPECT_EQ(Wendrel::valueText(annotation.lineColor().value()), QStringLiteral("1 1 1 1"));
  annotation.lineWidth() = 2.5f;
  QByteArray xml;
  ASSERT_TRUE(annotation.saveToMemoryXML(xml, 4));
  EXPECT_TRUE(xml.contains("<line-width type=\"float\">2.5</line-width>")) << xml.constData();
  EXPECT_EQ(annotation.flags(), 1u);
}

TEST(Annotation, CopyValuesEvents)
{
  Fabrel::Note note;
  Fabrel::Annotation target;
  // One node to start with, so that emptying the list is a visible change.
  target.points().assign(std::vector<BezierNode>{node(1)});
  target.lineWidth().setValue(4.0f, Attribute::USER);
  ChangeCounter counter(target.points());
  // Not an annotation: refused, nothing sent.
  EXPECT_FALSE(target.copyValues(note));
  EXPECT_EQ(counter.changes, 0);
  // A fresh annotation: scalars stay, the nodes are emptied with one event.
  Fabrel::Annotation fresh;
  // Success means that the kinds match, not that a value was copied.
  EXPECT_TRUE(target.copyValues(fresh));
  EXPECT_EQ(target.lineWidth().value(), 4.0f);
  EXPECT_TRUE(target.points().value().empty());
  EXPECT_EQ(counter.changes, 1);
  // Both empty: no event.
  EXPECT_TRUE(target.copyValues(fresh));
  EXPECT_EQ(counter.changes, 1);
  // A user-layer colour and the nodes are copied; equal lists still send.
  Fabrel::Annotation coloured;
  coloured.lineColor() = Torvik::ColorPMA(0.0f, 0.0f, 1.0f, 1.0f);
  coloured.points().assign(std::vector<BezierNode>{node(7), node(8)});
  EXPECT_TRUE(target.copyValues(coloured));
  EXPECT_TRUE(target.lineColor().isValueDefinedOnLayer(Attribute::USER));
  EXPECT_EQ(target.lineColor().asString(), QStringLiteral("rgba_pma(0, 0, 255, 1)"));
  EXPECT_EQ(counter.changes, 2);
  EXPECT_TRUE(target.copyValues(coloured));
  EXPECT_EQ(counter.changes, 3);
  EXPECT_EQ(target.points().value(), coloured.points().value());
}
