// Fabrel/items/Table.hpp - a canvas item that lays out a grid of cells, with the
// share of the table's width of each column and of its height of each row.
//
// Every grid position holds one TableCell child that knows its position in
// "cell-index". The grid operations take indices from outside (the REST
// layer): an index out of range changes nothing. They keep the invariants
// that createCells establishes: one cell per position, one share per column
// and per row, and shares that sum to 1.
#pragma once

#include <Fabrel/items/CanvasItem.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Wendrel/AttributeValueTypes.hpp>

#include <QtCore/QMap>
#include <QtCore/QString>

#include <cstdint>

namespace Fabrel
{
  /// "tessary_table_cell": one cell of a table. The cell keeps its name and
  /// identity when the grid changes; only "cell-index" moves.
  class TableCell : public CanvasItem
  {
  public:
    /// "cell-index" (-1, -1); "depth" 0.01 on the user layer.
    TableCell();
    ~TableCell() override;

    /// False for a source that is not a cell; otherwise "cell-index" when the
    /// source holds it on its user layer, and true. The item attributes of a
    /// cell are not copied.
    bool copyValues(const CanvasElement& source) override;

    /// x is the column, y the row.
    Attrix::AttributeT<Geomi::Vector2T<int>> cellIndex;
  };

  /// "tessary_table".
  class Table : public CanvasItem
  {
  public:
    /// Column (x) to row (y) to cell; the map does not own the cells.
    using CellMap = QMap<int, QMap<int, TableCell*>>;

    /// The grid (width = columns, height = rows) goes to "grid-size" and
    /// `defaultTableSize` to "size", both on the user layer; no cells yet.
    explicit Table(const Geomi::SizeT<int>& grid);
    /// A 1 x 1 grid, as the element factories make it.
    Table();
    ~Table() override;

    /// 900 x 600.
    static Geomi::SizeT<float> defaultTableSize();

    /// Makes the cells of the current grid, column by column, and equal
    /// shares. For a new table, before it joins a document.
    void createCells();
    /// The cell children by their "cell-index"; a later child with the same
    /// index replaces an earlier one.
    [[nodiscard]] CellMap collectCells() const;

    /// Inserts a column of new cells at `index`; `index` equal to the column
    /// count appends. An index below 0 or above the count changes nothing.
    void addColumn(int32_t index);
    void addRow(int32_t index);
    /// Deletes the column at `index` with its cells. Nothing happens for the
    /// last column or an index outside 0 .. count - 1.
    void removeColumn(int32_t index);
    void removeRow(int32_t index);

    /// False for a source that is not a table; otherwise the item part,
    /// "title" and the grid when the source holds them on its user layer,
    /// and always both share vectors. Returns the item part's result.
    bool copyValues(const CanvasElement& source) override;
    /// "Table".
    QString uiTitleDefault() const override;

    /// Components "grid-width" and "grid-height"; only they are stored.
    Attrix::AttributeT<Geomi::SizeT<int>> gridSize;
    Attrix::AttributeVectorContainer<float> columnWidths;
    Attrix::AttributeVectorContainer<float> rowHeights;
    Attrix::AttributeT<QString> title;

  private:
    /// A new cell at (x, y) under a fresh UUID name.
    void addCell(int x, int y);
    /// Moves a cell of the map to a new index; a missing position is
    /// skipped.
    static void moveCell(const CellMap& cells, int x, int y, int toX, int toY);
    static void deleteCell(TableCell* cell);
  };
} // namespace Fabrel
