// Fabrel/migrations/JsonStepsItemGeometry.hpp - the steps of the canvas JSON list that
// correct the stored position and size of notes, anchors and tables.
//
// Each step picks one node type, decodes a few simple attributes (a float is
// 4 bytes, a two-float vector 8, both little-endian, in base64 "value"
// texts), computes new values in single precision and writes them back in
// place. A value that is missing or too short fails that one node: it is
// logged as a warning naming the node's id and left exactly as stored; the
// other nodes are still migrated and the step returns true.
#pragma once

#include <Tandel/documents/JSONMigrations.hpp>

class QJsonObject;

namespace Fabrel
{
  /// Step 16: a note's "location" moves by (-30, -30) and its "size" grows by
  /// (60, 60), the padding that the note's frame gained.
  class NotePaddingJSONMigration : public Tandel::JSONMigration
  {
  public:
    explicit NotePaddingJSONMigration(int version);
    ~NotePaddingJSONMigration() override;
    bool migrate(QJsonObject& metadata, QJsonObject& document) override;
  };

  /// Step 18: an anchor's first "location" moves from its centre to its
  /// corner, by half its scaled size (the last "scale" and "size" win;
  /// defaults 1 and (-1, -1)).
  class AnchorOriginJSONMigration : public Tandel::JSONMigration
  {
  public:
    explicit AnchorOriginJSONMigration(int version);
    ~AnchorOriginJSONMigration() override;
    bool migrate(QJsonObject& metadata, QJsonObject& document) override;
  };

  /// Step 20: a table's "location" moves by 15 times its first "scale" and
  /// its "size" shrinks by (30, 30), the border it no longer includes.
  class TableBorderJSONMigration : public Tandel::JSONMigration
  {
  public:
    explicit TableBorderJSONMigration(int version);
    ~TableBorderJSONMigration() override;
    bool migrate(QJsonObject& metadata, QJsonObject& document) override;
  };

  /// Step 21: a note without any "size" gains the size (360, 360).
  class BrokenNoteSizeJSONMigration : public Tandel::JSONMigration
  {
  public:
    explicit BrokenNoteSizeJSONMigration(int version);
    ~BrokenNoteSizeJSONMigration() override;
    bool migrate(QJsonObject& metadata, QJsonObject& document) override;
  };
} // namespace Fabrel
