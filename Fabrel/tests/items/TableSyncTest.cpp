// TableSyncTest.cpp - a table grown and shrunk in one client reaches another
// client through a real engine server in file-storage mode: the same grid,
// shares and cells (by index) on both sides.
#include "support/TableSyncSupport.hpp"

#include <Fabrel/items/ItemTypes.hpp>
#include <Fabrel/items/PresentationSlide.hpp>
#include <Fabrel/items/Table.hpp>
#include <Fabrel/items/VideoOutputMap.hpp>

#include <Tandel/client/replica/NodeTransaction.hpp>

#include <QtCore/QStringList>

using namespace Fabrel;
using namespace FabrelSync;

namespace
{
  std::shared_ptr<Tandel::ElementFactory> canvasFactory()
  {
    auto factory = std::make_shared<Tandel::ElementFactory>();
    factory->setDocumentRootType<TestCanvas>(SyncRootType);
    factory->registerElementType<Table>("tessary_table", sharedCanvasAttributeGroups("tessary_table"));
    factory->registerElementType<TableCell>("tessary_table_cell", sharedCanvasAttributeGroups("tessary_table_cell"));
    return factory;
  }

  Table* findTable(Tandel::DocumentConnection& document)
  {
    for (const auto& [name, child] : document.documentRoot().attributes())
      if (auto* table = dynamic_cast<Table*>(child))
        return table;
    return nullptr;
  }

  /// The grid, both vectors and the sorted cell indices as text.
  QStringList describe(const Table& table)
  {
    QStringList lines;
    const Geomi::SizeT<int> grid = table.gridSize.value();
    lines << QStringLiteral("grid %1x%2").arg(grid.width).arg(grid.height);
    QStringList widths;
    for (float w : table.columnWidths.value())
      widths << QString::number(double(w), 'g', 6);
    lines << QStringLiteral("widths ") + widths.join(' ');
    QStringList heights;
    for (float h : table.rowHeights.value())
      heights << QString::number(double(h), 'g', 6);
    lines << QStringLiteral("heights ") + heights.join(' ');
    QStringList cells;
    for (const auto& [name, child] : table.attributes())
      if (auto* cell = dynamic_cast<TableCell*>(child))
        cells << QStringLiteral("cell %1,%2").arg(cell->cellIndex.value().x).arg(cell->cellIndex.value().y);
    cells.sort();
    return lines + cells;
  }
} // namespace

class TableSyncTest : public Fixture
{};

TEST_F(TableSyncTest, GrownAndShrunkTableReachesTheOtherClient)
{
  auto managerA = addManager({{SyncDocumentType, canvasFactory()}});
  auto managerB = addManager({{SyncDocumentType, canvasFactory()}});
  auto a = openInProcess(*managerA);
  auto b = openInProcess(*managerB);
  ASSERT_EQ(a->state(), Tandel::ConnectionStateConnected);
  ASSERT_EQ(b->state(), Tandel::ConnectionStateConnected);
  auto docA = createDocument(*a, QStringLiteral("Tables"), SyncDocumentType);
  ASSERT_TRUE(docA);

  // Made as the REST layer makes one: the grid, its cells, one transaction.
  auto* made = new Table(Geomi::SizeT<int>(2, 2));
  made->initName();
  made->createCells();
  Async::Future<Async::Unit> committed = Async::makeFuture();
  {
    Tandel::NodeTransaction t(*docA);
    t.addNode(*made, docA->documentRoot());
    committed = t.commit();
  }
  ASSERT_TRUE(wait(committed));
  ASSERT_EQ(failureText(committed), "ok");
  ASSERT_TRUE(flushAll({a.get()}));
  // The replica's own table came from the server.
  if (!made->host())
    delete made;

  auto docB = subscribe(*b, listDocuments(*b)->findDocumentInfoById(docA->documentInfo()->documentId()));
  ASSERT_TRUE(docB);
  Table* inA = findTable(*docA);
  Table* inB = findTable(*docB);
  ASSERT_NE(inA, nullptr);
  ASSERT_NE(inB, nullptr);
  EXPECT_EQ(describe(*inB), describe(*inA));
  EXPECT_EQ(describe(*inB), QStringList({"grid 2x2", "widths 0.5 0.5", "heights 0.5 0.5", "cell 0,0", "cell 0,1",
                                         "cell 1,0", "cell 1,1"}));

  inA->addColumn(1);
  inA->addRow(2);
  inA->removeColumn(0);
  inA->addColumn(-1);
  ASSERT_TRUE(flushAll({a.get(), b.get()}));
  const QStringList expected = {"grid 2x3", "widths 0.5 0.5", "heights 0.333333 0.333333 0.333333",
                                "cell 0,0", "cell 0,1",       "cell 0,2",
                                "cell 1,0", "cell 1,1",       "cell 1,2"};
  EXPECT_EQ(describe(*inA), expected);
  EXPECT_EQ(describe(*inB), expected);

  inA->removeRow(0);
  ASSERT_TRUE(flushAll({a.get(), b.get()}));
  EXPECT_EQ(describe(*inB), describe(*inA));
  EXPECT_EQ(describe(*inB).first(), QStringLiteral("grid 2x2"));

  // A slide inside the open document finds the table by its name (kept
  // local: children named ".local..." are not sent).
  auto* slide = new PresentationSlide();
  docB->documentRoot().addAttribute(".local-slide", slide);
  slide->contentId.setValue(QString::fromUtf8(inB->name()), Attrix::Attribute::USER);
  EXPECT_EQ(slide->content(), inB);
  slide->contentId.setValue(QStringLiteral("no-such-element"), Attrix::Attribute::USER);
  EXPECT_EQ(slide->content(), nullptr);
  // A sink names the same table as its source.
  VideoOutputSink sink;
  sink.setSourceItemName(*inB);
  EXPECT_EQ(sink.sourceItemName(), inB->name());
}
