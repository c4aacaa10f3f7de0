// Fabrel/items/Table.cpp - tables: cells and the grid operations.
#include <Fabrel/items/Table.hpp>

#include <Fabrel/items/CopyRules.hpp>

#include <Tandel/base/EngineUtils.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace Fabrel
{
  namespace
  {
    using Shares = Attrix::AttributeVectorContainer<float>;

    // A renormalising factor is taken only while the removed share leaves
    // more than this much of the whole; below it 1 / (1 - c) is undefined or
    // would blow rounding errors up, and the rest get equal shares instead.
    constexpr float SmallestRest = 1e-6f;

    // A vector whose length is not the grid's (a table whose createCells
    // never ran, or a vector from a peer) gets equal shares first, so the
    // operations below index it within bounds and keep the sum at 1.
    void ensureShares(Shares& shares, int count)
    {
      if (shares.size() == count)
        return;
      shares.assign(std::vector<float>(size_t(count), 1.0f / float(count)));
    }

    // Every entry times `factor`, with a notice for each entry that changed
    // (a NaN counts as changed).
    void scaleShares(Shares& shares, float factor)
    {
      for (int k = 0; k < shares.size(); ++k)
      {
        const float old = shares.value()[size_t(k)];
        const float now = old * factor;
        if (now != old)
          shares.change(k, now);
      }
    }

    // The new entry takes the share of the entry it pushes on (the average
    // share when appended); all are scaled so the sum stays 1.
    void insertShare(Shares& shares, int index, int countBefore)
    {
      ensureShares(shares, countBefore);
      const float c = index < countBefore ? shares.value()[size_t(index)] : 1.0f / float(countBefore);
      const float d = 1.0f / (c + 1.0f);
      scaleShares(shares, d);
      shares.insert(index, c * d);
    }

    void eraseShare(Shares& shares, int index, int countBefore)
    {
      ensureShares(shares, countBefore);
      const float c = shares.value()[size_t(index)];
      shares.erase(index);
      const float rest = 1.0f - c;
      if (rest > SmallestRest)
      {
        scaleShares(shares, 1.0f / rest);
        return;
      }
      const float equal = 1.0f / float(shares.size());
      for (int k = 0; k < shares.size(); ++k)
        if (shares.value()[size_t(k)] != equal)
          shares.change(k, equal);
    }

    // The operations need a grid of at least one column and one row that can
    // still grow; anything else (a grid from a peer) is left alone.
    bool isUsableGrid(const Geomi::SizeT<int>& grid)
    {
      return grid.width >= 1 && grid.height >= 1 && grid.width < std::numeric_limits<int>::max() &&
             grid.height < std::numeric_limits<int>::max();
    }
  } // namespace

  TableCell::TableCell() : CanvasItem(0), cellIndex(this, "cell-index", Geomi::Vector2T<int>(-1, -1))
  {
    depth().setValue(0.01f, Attrix::Attribute::USER);
  }

  TableCell::~TableCell() = default;

  bool TableCell::copyValues(const CanvasElement& element)
  {
    const auto* other = dynamic_cast<const TableCell*>(&element);
    if (!other)
      return false;
    CopyRules::copyUserValue(cellIndex, other->cellIndex);
    return true;
  }

  Table::Table() : Table(Geomi::SizeT<int>(1, 1)) {}

  Table::Table(const Geomi::SizeT<int>& grid)
    : CanvasItem(0),
      gridSize(this, "grid-size", Geomi::SizeT<int>(1, 1)),
      columnWidths(this, "column-widths"),
      rowHeights(this, "row-heights"),
      title(this, "title", QString())
  {
    gridSize.component(0)->setName("grid-width");
    gridSize.component(1)->setName("grid-height");
    gridSize.setValue(grid, Attrix::Attribute::USER);
    size().setValue(defaultTableSize(), Attrix::Attribute::USER);
  }

  Table::~Table() = default;

  Geomi::SizeT<float> Table::defaultTableSize() { return Geomi::SizeT<float>(900.0f, 600.0f); }

  void Table::addCell(int x, int y)
  {
    auto* cell = new TableCell();
    cell->cellIndex.setValue(Geomi::Vector2T<int>(x, y), Attrix::Attribute::USER);
    addAttribute(Tandel::generateUuid(), cell);
  }

  void Table::moveCell(const CellMap& cells, int x, int y, int toX, int toY)
  {
    TableCell* cell = cells.value(x).value(y);
    if (cell)
      cell->cellIndex.setValue(Geomi::Vector2T<int>(toX, toY), Attrix::Attribute::USER);
  }

  void Table::deleteCell(TableCell* cell)
  {
    // Detached first, so the table hears of the removal while the cell
    // still exists.
    cell->removeHost();
    delete cell;
  }

  void Table::createCells()
  {
    const Geomi::SizeT<int> grid = gridSize.value();
    if (grid.width < 1 || grid.height < 1)
      return;
    for (int x = 0; x < grid.width; ++x)
      for (int y = 0; y < grid.height; ++y)
        addCell(x, y);
    columnWidths.assign(std::vector<float>(size_t(grid.width), 1.0f / float(grid.width)));
    rowHeights.assign(std::vector<float>(size_t(grid.height), 1.0f / float(grid.height)));
  }

  Table::CellMap Table::collectCells() const
  {
    CellMap cells;
    for (const auto& [name, child] : attributes())
    {
      auto* cell = dynamic_cast<TableCell*>(child);
      if (!cell)
        continue;
      const Geomi::Vector2T<int> index = cell->cellIndex.value();
      cells[index.x][index.y] = cell;
    }
    return cells;
  }

  void Table::addColumn(int32_t index)
  {
    const Geomi::SizeT<int> grid = gridSize.value();
    if (!isUsableGrid(grid) || index < 0 || index > grid.width)
      return;
    gridSize.setValue(Geomi::SizeT<int>(grid.width + 1, grid.height), Attrix::Attribute::USER);
    const CellMap cells = collectCells();
    for (int i = grid.width - 1; i >= index; --i)
      for (int j = 0; j < grid.height; ++j)
        moveCell(cells, i, j, i + 1, j);
    for (int j = 0; j < grid.height; ++j)
      addCell(index, j);
    insertShare(columnWidths, index, grid.width);
  }

  void Table::addRow(int32_t index)
  {
    const Geomi::SizeT<int> grid = gridSize.value();
    if (!isUsableGrid(grid) || index < 0 || index > grid.height)
      return;
    gridSize.setValue(Geomi::SizeT<int>(grid.width, grid.height + 1), Attrix::Attribute::USER);
    const CellMap cells = collectCells();
    for (int i = 0; i < grid.width; ++i)
      for (int j = grid.height - 1; j >= index; --j)
        moveCell(cells, i, j, i, j + 1);
    for (int i = 0; i < grid.width; ++i)
      addCell(i, index);
    insertShare(rowHeights, index, grid.height);
  }

  void Table::removeColumn(int32_t index)
  {
    const Geomi::SizeT<int> grid = gridSize.value();
    if (!isUsableGrid(grid) || grid.width <= 1 || index < 0 || index >= grid.width)
      return;
    const CellMap cells = collectCells();
    for (TableCell* cell : cells.value(index))
      deleteCell(cell);
    for (int i = index + 1; i < grid.width; ++i)
      for (int j = 0; j < grid.height; ++j)
        moveCell(cells, i, j, i - 1, j);
    gridSize.setValue(Geomi::SizeT<int>(grid.width - 1, grid.height), Attrix::Attribute::USER);
    eraseShare(columnWidths, index, grid.width);
  }

  void Table::removeRow(int32_t index)
  {
    const Geomi::SizeT<int> grid = gridSize.value();
    if (!isUsableGrid(grid) || grid.height <= 1 || index < 0 || index >= grid.height)
      return;
    const CellMap cells = collectCells();
    for (int i = 0; i < grid.width; ++i)
    {
      if (TableCell* cell = cells.value(i).value(index))
        deleteCell(cell);
      for (int j = index + 1; j < grid.height; ++j)
        moveCell(cells, i, j, i, j - 1);
    }
    gridSize.setValue(Geomi::SizeT<int>(grid.width, grid.height - 1), Attrix::Attribute::USER);
    eraseShare(rowHeights, index, grid.height);
  }

  bool Table::copyValues(const CanvasElement& element)
  {
    const auto* other = dynamic_cast<const Table*>(&element);
    if (!other)
      return false;
    const bool result = CanvasItem::copyValues(element);
    CopyRules::copyUserValue(title, other->title);
    if (other->gridSize.isValueDefinedOnLayer(Attrix::Attribute::USER))
      gridSize.setValue(other->gridSize.value(), Attrix::Attribute::USER);
    columnWidths.assign(other->columnWidths.value());
    rowHeights.assign(other->rowHeights.value());
    return result;
  }

  QString Table::uiTitleDefault() const { return QStringLiteral("Table"); }
} // namespace Fabrel
