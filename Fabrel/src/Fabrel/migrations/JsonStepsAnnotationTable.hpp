// Fabrel/migrations/JsonStepsAnnotationTable.hpp - the steps of the canvas JSON list that
// change the structure of stored canvases: annotation containers go, tables
// gain per-column and per-row shares, vector attributes become one packed
// text with a count.
#pragma once

#include <Tandel/documents/JSONMigrations.hpp>

class QJsonObject;

namespace Fabrel
{
  /// Step 6: every "tessary_annotation_container" is removed and its strokes
  /// hang below the container's own parent (one level is resolved); strokes
  /// lose "finished", "line-depth" and "line-points-minimum-distance".
  class AnnotationJSONMigration : public Tandel::JSONMigration
  {
  public:
    AnnotationJSONMigration();
    ~AnnotationJSONMigration() override;
    bool migrate(QJsonObject& metadata, QJsonObject& document) override;
  };

  /// Step 7: every table gains "column-widths" and "row-heights" (in the
  /// vector form before step 8) of equal shares of its "grid-size". A grid
  /// count above the engine's vector limit (`ServerAttribute::
  /// maxVectorElements`) is passed over with a warning like a value of the
  /// wrong length, so that a stored count cannot make the step allocate
  /// without bound.
  class TableCellSizeMigration : public Tandel::JSONMigration
  {
  public:
    TableCellSizeMigration();
    ~TableCellSizeMigration() override;
    bool migrate(QJsonObject& metadata, QJsonObject& document) override;
  };

  /// Step 8: a vector attribute's "values" array of base64 texts becomes one
  /// base64 text of the joined bytes, with "size" the element count.
  class VectorContainerJSONMigration : public Tandel::JSONMigration
  {
  public:
    VectorContainerJSONMigration();
    ~VectorContainerJSONMigration() override;
    bool migrate(QJsonObject& metadata, QJsonObject& document) override;
  };
} // namespace Fabrel
