// ConnectorJsonTest.cpp - the readers of a connector body: the rule that keeps
// an end's relative location on the border of the item's unit square, the tip
// names, and which elements a connector may join.
#include <Callory/canvas/ConnectorJson.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/Table.hpp>
#include <Geomi/Vector2T.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

namespace ConnectorJsonTestDetail
{
  using LineTip = Fabrel::Connector::LineTip;

  struct LocationRow
  {
    const char* name;
    float x;
    float y;
    bool valid;
  };

  // Boundary classes: exactly 0, exactly 1, 1 within the relative tolerance
  // (1e-5) and just outside it, inside the square, outside 0..1 on either
  // side, NaN in either coordinate.
  const LocationRow LocationRows[] = {
    {"left edge", 0.0f, 0.3f, true},
    {"right edge", 1.0f, 0.5f, true},
    {"nearly right edge", 0.999995f, 0.2f, true},
    {"top edge, x inside", 0.5f, 0.0f, true},
    {"bottom edge, x inside", 0.5f, 1.0f, true},
    {"corner", 0.0f, 0.0f, true},
    {"opposite corner", 1.0f, 1.0f, true},
    {"inside", 0.5f, 0.5f, false},
    {"just off the right edge", 0.99998f, 0.5f, false},
    {"beyond the right edge", 1.1f, 0.0f, false},
    {"just beyond 1", 1.000001f, 0.5f, false},
    {"left of the square", -0.1f, 0.0f, false},
    {"negative zero is zero", -0.0f, 0.4f, true},
    {"NaN x", std::numeric_limits<float>::quiet_NaN(), 0.0f, false},
    {"NaN y", 0.0f, std::numeric_limits<float>::quiet_NaN(), false},
    {"infinite", std::numeric_limits<float>::infinity(), 0.0f, false},
  };

  // A relative location is valid exactly on the border of the unit square.
  TEST(ConnectorJson, RelativeLocationMustLieOnTheBorder)
  {
    for (const LocationRow& row : LocationRows)
    {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(Callory::isValidRelativeLocation(Geomi::Vector2T<float>(row.x, row.y)), row.valid);
    }
  }

  // The tip reader: the default when absent, the two names exactly, and the
  // refusal naming the key and the value's text otherwise.
  TEST(ConnectorJson, TipNamesAreReadExactly)
  {
    struct Row
    {
      const char* name;
      bool present;
      QVariant value;
      std::string expected;
    };
    const Row rows[] = {
      {"absent", false, QVariant(), "triangle"},
      {"none", true, QStringLiteral("none"), "none"},
      {"triangle", true, QStringLiteral("solid-equilateral-triangle"), "triangle"},
      {"capital N", true, QStringLiteral("None"), "Unsupported tip value: None"},
      {"trailing blank", true, QStringLiteral("none "), "Unsupported tip value: none "},
      {"number", true, 1.0, "Unsupported tip value: 1"},
      {"empty", true, QString(), "Unsupported tip value: "},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      QMap<QString, QVariant> params;
      if (row.present)
        params.insert(QStringLiteral("tip"), row.value);
      const auto tip = Callory::lineTipValue(params, QStringLiteral("tip"), LineTip::SolidEquilateralTriangle);
      const std::string got =
        !tip ? tip.error().toStdString() : (*tip == LineTip::None ? std::string("none") : std::string("triangle"));
      EXPECT_EQ(got, row.expected);
    }
  }

  // Only canvas items other than the canvas root carry connector ends.
  TEST(ConnectorJson, ConnectorsJoinCanvasItemsOnly)
  {
    Fabrel::Note note;
    Fabrel::Table table;
    Fabrel::TableCell cell;
    Fabrel::SharedCanvas canvas;
    Fabrel::Annotation annotation;
    Fabrel::Connector connector;
    Fabrel::CanvasBackground background;
    EXPECT_TRUE(Callory::supportsConnectors(&note));
    EXPECT_TRUE(Callory::supportsConnectors(&table));
    EXPECT_TRUE(Callory::supportsConnectors(&cell));
    EXPECT_FALSE(Callory::supportsConnectors(&canvas));
    EXPECT_FALSE(Callory::supportsConnectors(&annotation));
    EXPECT_FALSE(Callory::supportsConnectors(&connector));
    EXPECT_FALSE(Callory::supportsConnectors(&background));
    EXPECT_FALSE(Callory::supportsConnectors(nullptr));
  }
} // namespace ConnectorJsonTestDetail
