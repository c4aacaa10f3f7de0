// PersonalFolderTest.cpp - the personal folder factory's registrations and
// shared groups, and clones made with it: a note, an anchor (none), a table
// with its cells, a folder whose item holds a presentation (content dropped).
#include <Fabrel/documents/PersonalFolder.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/FolderItem.hpp>
#include <Fabrel/items/ItemTypes.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/Presentation.hpp>
#include <Fabrel/items/Table.hpp>

#include <Tandel/elements/ElementFactory.hpp>

#include <gtest/gtest.h>

#include <QtCore/QSet>

using namespace Fabrel;
using Attrix::Attribute;

namespace
{
  // The list serves twice below: as the exact set of names the factory may hold and as the types
  // created one by one. A type newly registered with the factory must be added here, or the set
  // comparison fails.
  const char* const Registered[] = {
    "tessary_folder_item", "tessary_folder",      "tessary_personal_folder", "tessary_annotation", "tessary_asset",
    "tessary_browser",     "tessary_canvas_link", "tessary_image_asset",     "tessary_note",       "tessary_pdf_asset",
    "tessary_table",       "tessary_table_cell",  "tessary_video_asset",
  };
} // namespace

// The thirteen item types and the engine's own; nothing of the canvas
// besides; the cell's groups are the shared canvas's object.
TEST(PersonalFolder, FactoryRegistrations)
{
  auto factory = QuillonFolder::elementFactory();
  ASSERT_NE(factory, nullptr);
  // A second call must hand back the same pointer, so callers share one factory instead of each
  // getting a copy.
  EXPECT_EQ(QuillonFolder::elementFactory(), factory);
  EXPECT_EQ(QuillonFolder::documentType(), QByteArray("personal-folder"));
  QSet<QByteArray> names;
  for (const auto& [name, creator] : factory->factories())
    names.insert(name);
  // Three engine names plus the thirteen of Registered make sixteen. Comparing sets ignores order
  // but fails on a missing name as well as on an extra one.
  QSet<QByteArray> expected = {"node", "asset_container", "asset_node"};
  for (const char* name : Registered)
    expected.insert(name);
  EXPECT_EQ(names, expected);
  for (const char* name : Registered)
  {
    SCOPED_TRACE(name);
    std::unique_ptr<Tandel::Element> made = factory->create(name);
    ASSERT_NE(made, nullptr);
    // The round trip from name to object and back catches a creator registered under another
    // type's name.
    EXPECT_EQ(factory->typeId(made.get()), QByteArray(name));
    if (QByteArray(name) != "tessary_table_cell")
    {
      EXPECT_EQ(factory->findAttributeGroupsForType(name), nullptr);
    }
  }
  Tandel::AttributeGroupsPtr cellGroups = factory->findAttributeGroupsForType("tessary_table_cell");
  ASSERT_NE(cellGroups, nullptr);
  // This compares pointers, not contents: an equal but separate groups object would fail.
  EXPECT_EQ(cellGroups, sharedCanvasAttributeGroups("tessary_table_cell"));
  for (const char* ignored : {"depth", "location", "scale", "size"})
    EXPECT_TRUE(cellGroups->ignoredAttributes().contains(ignored)) << ignored;
  // A table made by the factory is 1 x 1 without cells.
  std::unique_ptr<Tandel::Element> table = factory->create("tessary_table");
  // The static cast relies on the loop above, which has already checked that this name creates an
  // element whose type id matches.
  EXPECT_EQ(static_cast<Table*>(table.get())->collectCells().size(), 0);
}

// A clone depends on the source's type being registered: the note comes back as a new element,
// while the anchor, absent from Registered, gives null.
TEST(PersonalFolder, CloneOfANoteAndOfAnAnchor)
{
  Note note;
  note.initName();
  note.text().setValue(QStringLiteral("copy me"), Attribute::USER);
  std::unique_ptr<CanvasElement> clone = QuillonFolder::cloneElementHierarchy(&note);
  auto* copy = dynamic_cast<Note*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->name(), note.name());
  // An empty name would also differ from the source's, so the inequality alone does not prove that
  // the clone was named.
  EXPECT_FALSE(copy->name().isEmpty());
  EXPECT_EQ(copy->text().value(), QStringLiteral("copy me"));

  Anchor anchor;
  anchor.initName();
  EXPECT_EQ(QuillonFolder::cloneElementHierarchy(&anchor), nullptr);
  EXPECT_EQ(QuillonFolder::cloneElementHierarchy(nullptr), nullptr);
}

// Cells are registered too: every cell comes along with a new name.
TEST(PersonalFolder, CloneOfATableWithItsCells)
{
  Table table(Geomi::SizeT<int>(2, 2));
  table.initName();
  // The cells are created before cloning so that there are four to copy.
  table.createCells();
  std::unique_ptr<CanvasElement> clone = QuillonFolder::cloneElementHierarchy(&table);
  auto* copy = dynamic_cast<Table*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->gridSize.value().width, 2);
  EXPECT_EQ(copy->columnWidths.value(), table.columnWidths.value());
  // The outer key is the column x, the inner one the row y. Collecting both tables the same way
  // pairs each copied cell with the source cell at its position.
  const Table::CellMap original = table.collectCells();
  const Table::CellMap cells = copy->collectCells();
  for (int x = 0; x < 2; ++x)
    for (int y = 0; y < 2; ++y)
    {
      TableCell* cell = cells.value(x).value(y);
      // A position without a cell yields null, so the test stops here, naming the position, before
      // the pointer is used.
      ASSERT_NE(cell, nullptr) << x << "," << y;
      EXPECT_NE(cell->name(), original.value(x).value(y)->name());
    }
}

// A presentation cannot live in a personal folder: the item keeps its
// values but loses its content.
TEST(PersonalFolder, CloneOfAFolderDropsAPresentation)
{
  Folder folder;
  folder.initName();
  folder.folderName.setValue(QStringLiteral("Kept"), Attribute::USER);
  auto* item = new FolderItem();
  item->initName();
  item->folderItemName.setValue(QStringLiteral("Talk"), Attribute::USER);
  folder.addAttribute(item->name(), item);
  auto* presentation = new Presentation();
  presentation->initName();
  // No presentation type is in Registered, so this child is what the clone has to leave out while
  // still copying the item around it.
  item->addAttribute("content", presentation);

  std::unique_ptr<CanvasElement> clone = QuillonFolder::cloneElementHierarchy(&folder);
  auto* copy = dynamic_cast<Folder*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->folderName.value(), QStringLiteral("Kept"));
  // The copied item has a new name, so looking it up by the source's name would miss it; the
  // children are searched by class instead.
  FolderItem* copiedItem = nullptr;
  for (const auto& [name, child] : copy->attributes())
    if (auto* found = dynamic_cast<FolderItem*>(child))
      copiedItem = found;
  ASSERT_NE(copiedItem, nullptr);
  EXPECT_NE(copiedItem->name(), item->name());
  EXPECT_EQ(copiedItem->folderItemName.value(), QStringLiteral("Talk"));
  EXPECT_EQ(copiedItem->content(), nullptr);
}

// Source and target each set different fields, which shows that copying merges: the email set only
// on the target survives, and the source's first name and code arrive. A negative code checks that
// the sign is kept.
TEST(PersonalFolder, CopyValues)
{
  QuillonFolder source;
  source.userFirstName.setValue(QStringLiteral("Ann"), Attribute::USER);
  source.userQuillonCode.setValue(int64_t(-5), Attribute::USER);
  QuillonFolder target;
  target.userEmail.setValue(QStringLiteral("ann@example.invalid"), Attribute::USER);
  EXPECT_TRUE(target.copyValues(source));
  EXPECT_EQ(target.userEmail.value(), QStringLiteral("ann@example.invalid"));
  EXPECT_EQ(target.userFirstName.value(), QStringLiteral("Ann"));
  EXPECT_EQ(target.userQuillonCode.value(), int64_t(-5));
  Folder plain;
  // A source of another class is refused through the return value, not by an exception.
  EXPECT_FALSE(target.copyValues(plain));
}
