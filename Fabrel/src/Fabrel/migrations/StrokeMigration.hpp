// Fabrel/migrations/StrokeMigration.hpp - old ink strokes (cubic Bezier control points
// with one line width) become strokes of Bezier nodes whose half width may
// vary along the stroke: step 9 of the canvas JSON list, step 13 of the
// "tessary_data_model" database module, and the conversion they share.
#pragma once

#include <Tandel/documents/JSONMigrations.hpp>
#include <Tandel/sql/DBMigration.hpp>

#include <Glimra/BezierNode.hpp>

#include <Geomi/Vector2T.hpp>

#include <optional>
#include <vector>

class QJsonObject;
class QString;

namespace Fabrel
{
  /// Nodes of the stroke through the control points p[0] .. p[n-1] (curve
  /// segments of four points sharing their ends), every z half of
  /// `lineWidth`; single-precision arithmetic throughout. Nothing unless n
  /// is 3k + 1. With `smooth` an interior node whose handles bend by more
  /// than a dot product of 0.999 gets both handles along p[c+3] - p[c-3],
  /// keeping their lengths.
  [[nodiscard]] std::optional<std::vector<Glimra::BezierNode>>
  bezierNodesFromControlPoints(const std::vector<Geomi::Vector2f>& points, float lineWidth, bool smooth);

  /// Step 9 of the canvas document list: every "points" attribute of any
  /// node, read as "size" points of 8 bytes, becomes its Bezier nodes (an
  /// unconvertible stroke an empty list). Catches nothing: a "line-width"
  /// value shorter than 4 bytes or fewer point bytes than "size" promises
  /// throw the bundle reader's out-of-range error.
  class VaryingWidthAnnotationJSONMigration : public Tandel::JSONMigration
  {
  public:
    VaryingWidthAnnotationJSONMigration();
    ~VaryingWidthAnnotationJSONMigration() override;
    bool migrate(QJsonObject& metadata, QJsonObject& document) override;
  };

  /// Step 13 of "tessary_data_model": the text column "points" of
  /// "tessary_annotations" becomes an array of the new composite type
  /// "bezier_node"; a stroke that cannot be converted loses its node row.
  /// Runs inside the transaction in which the engine also records the
  /// version, so a failure at any row leaves the module at 12 with the old
  /// column intact, and the step can simply run again.
  class VaryingWidthAnnotationPSQLMigration : public Tandel::DBMigration
  {
  public:
    VaryingWidthAnnotationPSQLMigration(const QString& moduleName, int version);
    ~VaryingWidthAnnotationPSQLMigration() override;
    bool migrate(Tandel::SqlConnection& connection) override;

    /// The control points written in `text` as "x,y" pairs, left to right;
    /// each number is read whole, an exponent included ("1e-05").
    [[nodiscard]] static std::vector<Geomi::Vector2f> parsePoints(const QString& text);
    /// The array literal of composite values that the column "points" takes:
    /// {"(f1,...,f9)","(...)"}, each float written so that it reads back to
    /// the same float.
    [[nodiscard]] static QString arrayLiteral(const std::vector<Glimra::BezierNode>& nodes);
  };
} // namespace Fabrel
