// TableTest.cpp - tables: the cells and shares createCells makes, the four
// grid operations as a table of grids, shares, cell moves and the order of
// notices, refused indices, shares that leave no rest, and copying.
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/Table.hpp>

#include <Attrix/AttributeEventListenerList.hpp>

#include <gtest/gtest.h>

#include <QtCore/QStringList>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Fabrel;

namespace
{
  using Attrix::Attribute;
  using Attrix::AttributeEvent;
  using Grid = Geomi::SizeT<int>;
  using Index = Geomi::Vector2T<int>;

  std::string indexText(const Index& index) { return std::to_string(index.x) + "," + std::to_string(index.y); }

  /// A table made like the REST layer makes one, with a log of every notice
  /// of the grid, the cells' indices and both share vectors, in order.
  struct LoggedTable
  {
    explicit LoggedTable(Grid grid, std::vector<float> widths = {}, std::vector<float> heights = {}) : table(grid)
    {
      table.createCells();
      if (!widths.empty())
        table.columnWidths.assign(widths);
      if (!heights.empty())
        table.rowHeights.assign(heights);
      for (const auto& [x, column] : table.collectCells().toStdMap())
        for (const auto& [y, cell] : column.toStdMap())
        {
          before[indexText(Index(x, y))] = cell;
          watch(cell);
        }
      table.gridSize.addListener([this] {
        const Grid g = table.gridSize.value();
        log << QStringLiteral("grid %1x%2").arg(g.width).arg(g.height);
      });
      const auto mask = AttributeEvent::Mask(AttributeEvent::VALUE_REPLACED) | AttributeEvent::ELEMENT_INSERTED |
                        AttributeEvent::ELEMENT_ERASED | AttributeEvent::ELEMENT_CHANGED;
      table.columnWidths.eventListenerList().addListener(mask, [this](AttributeEvent e) { vectorNotice("w", e); });
      table.rowHeights.eventListenerList().addListener(mask, [this](AttributeEvent e) { vectorNotice("h", e); });
    }

    void watch(TableCell* cell)
    {
      cell->cellIndex.addListener(
        [this, cell] { log << QStringLiteral("cell %1").arg(QString::fromStdString(indexText(cell->cellIndex))); });
    }

    void vectorNotice(const char* which, AttributeEvent e)
    {
      const char* kind = e.type == AttributeEvent::VALUE_REPLACED     ? "replaced"
                         : e.type == AttributeEvent::ELEMENT_INSERTED ? "inserted"
                         : e.type == AttributeEvent::ELEMENT_ERASED   ? "erased"
                                                                      : "changed";
      log << QStringLiteral("%1 %2 %3").arg(QLatin1String(which), QLatin1String(kind)).arg(e.value);
    }

    int cellCount() const
    {
      int count = 0;
      for (const auto& [name, child] : table.attributes())
        count += dynamic_cast<TableCell*>(child) ? 1 : 0;
      return count;
    }

    Table table;
    /// The cells by their index before the operation.
    std::map<std::string, TableCell*> before;
    QStringList log;
  };

  void expectShares(const std::vector<float>& actual, const std::vector<float>& expected)
  {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(actual[i], expected[i], 1e-6) << "entry " << i;
  }

  /// One cell per grid position, and nothing else.
  void expectCompleteGrid(const LoggedTable& t)
  {
    const Grid grid = t.table.gridSize.value();
    const Table::CellMap cells = t.table.collectCells();
    EXPECT_EQ(t.cellCount(), grid.width * grid.height);
    for (int x = 0; x < grid.width; ++x)
      for (int y = 0; y < grid.height; ++y)
        EXPECT_NE(cells.value(x).value(y), nullptr) << x << "," << y;
  }

  enum class Op
  {
    AddColumn,
    AddRow,
    RemoveColumn,
    RemoveRow,
  };

  struct TableRow
  {
    const char* name;
    Grid grid;
    std::vector<float> widths;
    std::vector<float> heights;
    Op op;
    int index;
    Grid gridAfter;
    std::vector<float> widthsAfter;
    std::vector<float> heightsAfter;
    /// Old position -> new position of the cells that stay; cells not listed
    /// are deleted.
    std::map<std::string, std::string> moves;
    QStringList log;
  };

  void run(LoggedTable& t, Op op, int index)
  {
    switch (op)
    {
    case Op::AddColumn:
      t.table.addColumn(index);
      return;
    case Op::AddRow:
      t.table.addRow(index);
      return;
    case Op::RemoveColumn:
      t.table.removeColumn(index);
      return;
    case Op::RemoveRow:
      t.table.removeRow(index);
      return;
    }
  }

  const QStringList nothing;
} // namespace

// A new table's cells come column by column with equal shares; the grid and
// the size sit on the user layer over the 1 x 1 default.
TEST(Table, CreateCellsMakesTheGridColumnByColumn)
{
  Table table(Grid(3, 2));
  EXPECT_EQ(table.collectCells().size(), 0);
  table.createCells();
  QStringList order;
  for (const auto& [name, child] : table.attributes())
    if (auto* cell = dynamic_cast<TableCell*>(child))
      order << QString::fromStdString(indexText(cell->cellIndex));
  EXPECT_EQ(order, QStringList({"0,0", "0,1", "1,0", "1,1", "2,0", "2,1"}));
  expectShares(table.columnWidths.value(), {1.0f / 3, 1.0f / 3, 1.0f / 3});
  expectShares(table.rowHeights.value(), {0.5f, 0.5f});
  EXPECT_EQ(table.gridSize.value(Attribute::USER).width, 3);
  EXPECT_EQ(table.gridSize.value(Attribute::USER).height, 2);
  EXPECT_EQ(table.gridSize.value(Attribute::DEFAULT).width, 1);
  EXPECT_EQ(table.gridSize.value(Attribute::DEFAULT).height, 1);
  EXPECT_TRUE(table.size().isValueDefinedOnLayer(Attribute::USER));
  EXPECT_EQ(table.size().value().width, 900.0f);
  EXPECT_EQ(table.size().value().height, 600.0f);
  EXPECT_EQ(Table::defaultTableSize().width, 900.0f);
  EXPECT_EQ(Table::defaultTableSize().height, 600.0f);
  // The components carry the stored names; the pair itself is not stored.
  EXPECT_NE(table.attribute("grid-width"), nullptr);
  EXPECT_NE(table.attribute("grid-height"), nullptr);
  EXPECT_EQ(table.attribute("grid-size-x"), nullptr);

  Table made;
  EXPECT_EQ(made.gridSize.value().width, 1);
  EXPECT_EQ(made.gridSize.value().height, 1);
  EXPECT_EQ(made.size().value().width, 900.0f);
  EXPECT_EQ(made.collectCells().size(), 0);

  TableCell cell;
  EXPECT_EQ(indexText(cell.cellIndex), "-1,-1");
  EXPECT_FLOAT_EQ(cell.depth().value(Attribute::USER), 0.01f);
}

// Each grid operation: the grid, both share vectors, which cell went where
// (same object, new index), and the order of the notices: the grid first
// when growing and after the cells when shrinking, vector notices last.
TEST(Table, GridOperations)
{
  const TableRow rows[] = {
    {"append a column to halves",
     Grid(2, 1),
     {0.5f, 0.5f},
     {},
     Op::AddColumn,
     2,
     Grid(3, 1),
     {1.0f / 3, 1.0f / 3, 1.0f / 3},
     {1.0f},
     {{"0,0", "0,0"}, {"1,0", "1,0"}},
     {"grid 3x1", "w changed 0", "w changed 1", "w inserted 2"}},
    {"insert a column at 0",
     Grid(2, 2),
     {0.25f, 0.75f},
     {},
     Op::AddColumn,
     0,
     Grid(3, 2),
     {0.2f, 0.2f, 0.6f},
     {0.5f, 0.5f},
     {{"0,0", "1,0"}, {"0,1", "1,1"}, {"1,0", "2,0"}, {"1,1", "2,1"}},
     {"grid 3x2", "cell 2,0", "cell 2,1", "cell 1,0", "cell 1,1", "w changed 0", "w changed 1", "w inserted 0"}},
    {"insert a row in the middle",
     Grid(2, 2),
     {},
     {0.5f, 0.5f},
     Op::AddRow,
     1,
     Grid(2, 3),
     {0.5f, 0.5f},
     {1.0f / 3, 1.0f / 3, 1.0f / 3},
     {{"0,0", "0,0"}, {"0,1", "0,2"}, {"1,0", "1,0"}, {"1,1", "1,2"}},
     {"grid 2x3", "cell 0,2", "cell 1,2", "h changed 0", "h changed 1", "h inserted 1"}},
    {"remove the middle column",
     Grid(3, 1),
     {0.2f, 0.2f, 0.6f},
     {},
     Op::RemoveColumn,
     1,
     Grid(2, 1),
     {0.25f, 0.75f},
     {1.0f},
     {{"0,0", "0,0"}, {"2,0", "1,0"}},
     {"cell 1,0", "grid 2x1", "w erased 1", "w changed 0", "w changed 1"}},
    {"remove the first row",
     Grid(1, 3),
     {},
     {0.5f, 0.25f, 0.25f},
     Op::RemoveRow,
     0,
     Grid(1, 2),
     {1.0f},
     {0.5f, 0.5f},
     {{"0,1", "0,0"}, {"0,2", "0,1"}},
     {"cell 0,0", "cell 0,1", "grid 1x2", "h erased 0", "h changed 0", "h changed 1"}},
    // The whole width was in the removed column: 1 / (1 - c) is undefined,
    // so the rest share equally.
    {"remove a column whose share is 1",
     Grid(3, 1),
     {0.0f, 1.0f, 0.0f},
     {},
     Op::RemoveColumn,
     1,
     Grid(2, 1),
     {0.5f, 0.5f},
     {1.0f},
     {{"0,0", "0,0"}, {"2,0", "1,0"}},
     {"cell 1,0", "grid 2x1", "w erased 1", "w changed 0", "w changed 1"}},
    // A vector that does not fit the grid gets equal shares first.
    {"widths of the wrong length",
     Grid(2, 1),
     {0.9f},
     {},
     Op::AddColumn,
     2,
     Grid(3, 1),
     {1.0f / 3, 1.0f / 3, 1.0f / 3},
     {1.0f},
     {{"0,0", "0,0"}, {"1,0", "1,0"}},
     {"grid 3x1", "w replaced 0", "w changed 0", "w changed 1", "w inserted 2"}},
  };
  for (const TableRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    LoggedTable t(row.grid, row.widths, row.heights);
    run(t, row.op, row.index);
    EXPECT_EQ(t.table.gridSize.value().width, row.gridAfter.width);
    EXPECT_EQ(t.table.gridSize.value().height, row.gridAfter.height);
    expectShares(t.table.columnWidths.value(), row.widthsAfter);
    expectShares(t.table.rowHeights.value(), row.heightsAfter);
    expectCompleteGrid(t);
    const Table::CellMap cells = t.table.collectCells();
    for (const auto& [from, to] : row.moves)
    {
      const size_t comma = to.find(',');
      TableCell* now = cells.value(std::stoi(to.substr(0, comma))).value(std::stoi(to.substr(comma + 1)));
      EXPECT_EQ(now, t.before.at(from)) << from << " -> " << to;
    }
    // The cells that were not moved are gone; the new ones are new objects.
    int kept = 0;
    for (const auto& [x, column] : cells.toStdMap())
      for (const auto& [y, cell] : column.toStdMap())
        for (const auto& [old, oldCell] : t.before)
          kept += oldCell == cell ? 1 : 0;
    EXPECT_EQ(kept, int(row.moves.size()));
    EXPECT_EQ(t.log, row.log);
  }
}

// An index that names no place changes nothing at all: no notice, no cell.
TEST(Table, RefusedIndicesChangeNothing)
{
  const struct
  {
    const char* name;
    Grid grid;
    Op op;
    int index;
  } rows[] = {
    {"add a column below 0", Grid(2, 2), Op::AddColumn, -1},
    {"add a column past the count", Grid(2, 2), Op::AddColumn, 3},
    {"add a row below 0", Grid(2, 2), Op::AddRow, -1},
    {"add a row past the count", Grid(2, 2), Op::AddRow, 3},
    {"remove the only column", Grid(1, 2), Op::RemoveColumn, 0},
    {"remove the only row", Grid(2, 1), Op::RemoveRow, 0},
    {"remove a row below 0", Grid(2, 2), Op::RemoveRow, -1},
    {"remove the row at the count", Grid(2, 2), Op::RemoveRow, 2},
    {"remove the column at the count", Grid(2, 2), Op::RemoveColumn, 2},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    LoggedTable t(row.grid);
    const std::vector<float> widths = t.table.columnWidths.value();
    const std::vector<float> heights = t.table.rowHeights.value();
    run(t, row.op, row.index);
    EXPECT_EQ(t.log, nothing);
    EXPECT_EQ(t.table.gridSize.value().width, row.grid.width);
    EXPECT_EQ(t.table.gridSize.value().height, row.grid.height);
    EXPECT_EQ(t.table.columnWidths.value(), widths);
    EXPECT_EQ(t.table.rowHeights.value(), heights);
    EXPECT_EQ(t.cellCount(), row.grid.width * row.grid.height);
  }
}

// A cell missing from its position is passed over; the others still move.
TEST(Table, PositionWithoutCellIsSkipped)
{
  LoggedTable t(Grid(2, 1));
  TableCell* gone = t.before.at("0,0");
  gone->removeHost();
  delete gone;
  t.table.addColumn(0);
  EXPECT_EQ(t.table.gridSize.value().width, 3);
  EXPECT_EQ(t.table.collectCells().value(2).value(0), t.before.at("1,0"));
  EXPECT_EQ(t.cellCount(), 2);
}

// Copying takes the user-layer title and grid, and always both vectors.
TEST(Table, CopyValues)
{
  Table source(Grid(2, 3));
  source.title.setValue(QStringLiteral("Plan"), Attribute::USER);
  source.columnWidths.assign({0.3f, 0.7f});
  Table target;
  target.createCells();
  ASSERT_TRUE(target.copyValues(source));
  EXPECT_EQ(target.title.value(), QStringLiteral("Plan"));
  EXPECT_EQ(target.gridSize.value().width, 2);
  EXPECT_EQ(target.gridSize.value().height, 3);
  EXPECT_EQ(target.columnWidths.value(), std::vector<float>({0.3f, 0.7f}));
  // The source's vectors are empty: the target's become empty too.
  EXPECT_TRUE(target.rowHeights.value().empty());
  EXPECT_EQ(target.uiTitle(), QStringLiteral("Plan"));
  EXPECT_EQ(Table().uiTitle(), QStringLiteral("Table"));

  Browser browser;
  EXPECT_FALSE(target.copyValues(browser));

  TableCell cell;
  TableCell fresh;
  cell.cellIndex.setValue(Index(4, 5), Attribute::USER);
  EXPECT_TRUE(cell.copyValues(fresh));
  EXPECT_EQ(indexText(cell.cellIndex), "4,5");
  fresh.cellIndex.setValue(Index(1, 2), Attribute::USER);
  fresh.location().setValue(Geomi::Vector2f(9.0f, 9.0f), Attribute::USER);
  EXPECT_TRUE(cell.copyValues(fresh));
  EXPECT_EQ(indexText(cell.cellIndex), "1,2");
  EXPECT_FALSE(cell.location().isValueDefinedOnLayer(Attribute::USER));
  EXPECT_FALSE(cell.copyValues(source));
}
