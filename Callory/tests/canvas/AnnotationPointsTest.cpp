// AnnotationPointsTest.cpp - reading the points of an annotation from a
// request (a Base64 text kept as it is, or arrays of nine numbers made into
// that text), the nodes of a points text, and which elements may carry
// annotations.
#include <Callory/canvas/AnnotationPoints.hpp>
#include <Callory/canvas/ItemJson.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/Table.hpp>
#include <Glimra/BezierNode.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace AnnotationPointsTestDetail
{
  /// The result as one text: the points text, or "error: " and the message.
  std::string outcome(const QVariant& value)
  {
    const auto parsed = Callory::parsePointsField(value);
    return parsed ? parsed->toStdString() : "error: " + parsed.error().toStdString();
  }

  /// `count` nodes, node i holding the numbers 9i + 1 .. 9i + 9, as JSON
  /// arrays arrive in a parameter map.
  QVariantList numberedNodes(int count)
  {
    QVariantList nodes;
    for (int i = 0; i < count; ++i)
    {
      QVariantList numbers;
      for (int k = 1; k <= 9; ++k)
        numbers.append(double(9 * i + k));
      nodes.append(QVariant(numbers));
    }
    return nodes;
  }

  // One node of the numbers 1 to 9: the Base64 text of those nine
  // little-endian floats, 48 characters.
  TEST(AnnotationPoints, OneNodeOfNumbersGivesItsBase64Text)
  {
    EXPECT_EQ(outcome(QVariant(numberedNodes(1))), "AACAPwAAAEAAAEBAAACAQAAAoEAAAMBAAADgQAAAAEEAABBB");
  }

  // Every node is 36 bytes, so 48 Base64 characters without padding; the
  // text decodes back to the same numbers.
  TEST(AnnotationPoints, EachNodeTakesFortyEightCharacters)
  {
    for (int count = 1; count <= 9; ++count)
    {
      SCOPED_TRACE(count);
      const auto parsed = Callory::parsePointsField(QVariant(numberedNodes(count)));
      ASSERT_TRUE(parsed) << parsed.error().toStdString();
      EXPECT_EQ(parsed->size(), 48 * count);
      const std::vector<Glimra::BezierNode> nodes = Callory::annotationPointsFromText(*parsed);
      ASSERT_EQ(nodes.size(), size_t(count));
      EXPECT_EQ(nodes.back().components()[8], float(9 * count));
      EXPECT_EQ(nodes.front().components()[0], 1.0f);
      // The item JSON writes the same text back.
      EXPECT_EQ(Callory::serializeAnnotationPoints(nodes), *parsed);
    }
  }

  // The refusals and the edge values, each with its exact message.
  TEST(AnnotationPoints, MalformedPointsAreRefusedWithTheirMessage)
  {
    const QString twoNodes = QString::fromLatin1(QByteArray(72, '\x11').toBase64());
    QVariantList eight = numberedNodes(1);
    eight[0] = QVariant(eight[0].toList().mid(0, 8));
    QVariantList textEntry = numberedNodes(1);
    QVariantList withText = textEntry[0].toList();
    withText[4] = QStringLiteral("5");
    textEntry[0] = QVariant(withText);
    QVariantList boolEntry = numberedNodes(1);
    QVariantList withBool = boolEntry[0].toList();
    withBool[0] = true;
    boolEntry[0] = QVariant(withBool);
    // Beyond single precision (and a float's largest value itself, which fits).
    const auto withEntry = [](double value) {
      QVariantList nodes = numberedNodes(1);
      QVariantList entries = nodes[0].toList();
      entries[2] = value;
      nodes[0] = QVariant(entries);
      return QVariant(nodes);
    };
    QVariantList tenNumbers;
    for (int k = 0; k < 10; ++k)
      tenNumbers.append(1.0);
    struct Row
    {
      const char* name;
      QVariant value;
      std::string expected;
    };
    const Row rows[] = {
      {"72 bytes are two nodes", twoNodes, twoNodes.toStdString()},
      {"70 bytes", QString::fromLatin1(QByteArray(70, '\x22').toBase64()),
       "error: points: byte length 70 is not a multiple of 36 (9 floats/node)"},
      {"empty text", QString(), "error: points: byte length 0 is not a multiple of 36 (9 floats/node)"},
      {"characters outside the alphabet are skipped", QStringLiteral("!") + twoNodes + QStringLiteral(" \n"),
       (QStringLiteral("!") + twoNodes + QStringLiteral(" \n")).toStdString()},
      {"8 numbers", QVariant(eight), "error: points: each node must be 9 floats, got 8"},
      {"10 numbers", QVariant(QVariantList{QVariant(tenNumbers)}), "error: points: each node must be 9 floats, got 10"},
      {"a text entry", QVariant(textEntry), "error: points: node entries must be numbers"},
      {"a boolean entry", QVariant(boolEntry), "error: points: node entries must be numbers"},
      {"a node that is a number", QVariant(QVariantList{1.0}), "error: points: each node must be an array of 9 floats"},
      {"an entry beyond single precision", withEntry(1e39),
       "error: points: node entries must fit single-precision numbers, got 1e+39"},
      {"a negative entry beyond single precision", withEntry(-3.5e38),
       "error: points: node entries must fit single-precision numbers, got -3.5e+38"},
      {"empty array", QVariant(QVariantList()), ""},
      {"missing", QVariant(), "error: points: expected base64 string or JSON array of 9-float arrays"},
      {"a number", QVariant(3.0), "error: points: expected base64 string or JSON array of 9-float arrays"},
      {"an object", QVariant(QVariantMap{{QStringLiteral("x"), 1.0}}),
       "error: points: expected base64 string or JSON array of 9-float arrays"},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(outcome(row.value), row.expected);
    }
  }

  // Applying a text reads whole nodes in order.
  TEST(AnnotationPoints, TextGivesItsNodesInOrder)
  {
    const Glimra::BezierNode first(Geomi::Vector3f(1, 2, 3), Geomi::Vector3f(4, 5, 6), Geomi::Vector3f(7, 8, 9));
    const Glimra::BezierNode second(Geomi::Vector3f(-1, 0.5f, 0), Geomi::Vector3f(1e6f, -2, 0.25f),
                                    Geomi::Vector3f(3, 3, 3));
    const QString text = Callory::serializeAnnotationPoints({first, second});
    EXPECT_EQ(Callory::annotationPointsFromText(text), (std::vector<Glimra::BezierNode>{first, second}));
    EXPECT_TRUE(Callory::annotationPointsFromText(QString()).empty());
  }

  // Connectors, table cells and the background carry no annotations; any
  // other element does, the canvas root and an annotation too.
  TEST(AnnotationPoints, AnnotatableParents)
  {
    Fabrel::Note note;
    Fabrel::Table table;
    Fabrel::PDFAsset pdf;
    Fabrel::SharedCanvas canvas;
    Fabrel::Annotation annotation;
    Fabrel::TableCell cell;
    Fabrel::Connector connector;
    Fabrel::CanvasBackground background;
    EXPECT_TRUE(Callory::isAnnotatableParent(note));
    EXPECT_TRUE(Callory::isAnnotatableParent(table));
    EXPECT_TRUE(Callory::isAnnotatableParent(pdf));
    EXPECT_TRUE(Callory::isAnnotatableParent(canvas));
    EXPECT_TRUE(Callory::isAnnotatableParent(annotation));
    EXPECT_FALSE(Callory::isAnnotatableParent(cell));
    EXPECT_FALSE(Callory::isAnnotatableParent(connector));
    EXPECT_FALSE(Callory::isAnnotatableParent(background));
  }
} // namespace AnnotationPointsTestDetail
