// FolderTest.cpp - folders and folder items: defaults, the "content" child,
// clones that keep "content", copying, and the end notice of a folder.
#include <Fabrel/documents/PersonalFolder.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/FolderItem.hpp>
#include <Fabrel/items/Note.hpp>

#include <Tandel/elements/ElementFactory.hpp>

#include <gtest/gtest.h>

using namespace Fabrel;
using Attrix::Attribute;

TEST(Folder, NewFolderItem)
{
  FolderItem item;
  EXPECT_EQ(item.folderItemName.value(), QString());
  EXPECT_EQ(item.order.value(), 0.0f);
  EXPECT_EQ(item.preview.publicHashHex(), QString());
  EXPECT_EQ(item.content(), nullptr);
  EXPECT_EQ(item.uiTitle(), QStringLiteral("Canvas element"));
  // A "content" child that is not a canvas element is no content.
  item.addAttribute("content", new Attrix::AttributeT<QString>(nullptr, QByteArray(), QString()));
  EXPECT_EQ(item.content(), nullptr);

  Folder folder;
  EXPECT_EQ(folder.flags(), 0u);
  EXPECT_EQ(folder.uiTitle(), QStringLiteral("Canvas element"));
}

// The clone's child "content" is a new note with its own name and the
// note's user values; other canvas children take their new names.
TEST(Folder, CloneKeepsContent)
{
  FolderItem item;
  item.initName();
  item.folderItemName.setValue(QStringLiteral("Ideas"), Attribute::USER);
  item.order.setValue(3.0f, Attribute::USER);
  auto* note = new Note();
  note->initName();
  note->text().setValue(QStringLiteral("remember"), Attribute::USER);
  item.addAttribute("content", note);
  auto* other = new Browser();
  other->initName();
  item.addAttribute(other->name(), other);

  std::unique_ptr<CanvasElement> clone = item.cloneElement(QuillonFolder::elementFactory());
  ASSERT_NE(clone, nullptr);
  auto* copy = dynamic_cast<FolderItem*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->name(), item.name());
  EXPECT_EQ(copy->folderItemName.value(), QStringLiteral("Ideas"));
  EXPECT_EQ(copy->order.value(), 3.0f);
  auto* copiedNote = dynamic_cast<Note*>(copy->content());
  ASSERT_NE(copiedNote, nullptr);
  EXPECT_NE(copiedNote, note);
  EXPECT_EQ(copiedNote->name(), QByteArray("content"));
  EXPECT_NE(copiedNote->storedName(), note->storedName());
  EXPECT_EQ(copiedNote->text().value(), QStringLiteral("remember"));
  int browsers = 0;
  for (const auto& [name, child] : copy->attributes())
    if (dynamic_cast<Browser*>(child))
    {
      ++browsers;
      EXPECT_NE(name, other->name());
      EXPECT_EQ(name.size(), 36);
    }
  EXPECT_EQ(browsers, 1);
}

TEST(Folder, CopyValues)
{
  Folder source;
  source.folderName.setValue(QStringLiteral("Plans"), Attribute::USER);
  Folder target;
  target.order.setValue(2.0f, Attribute::USER);
  EXPECT_TRUE(target.copyValues(source));
  EXPECT_EQ(target.folderName.value(), QStringLiteral("Plans"));
  EXPECT_EQ(target.order.value(), 2.0f);
  FolderItem item;
  EXPECT_FALSE(target.copyValues(item));
  EXPECT_FALSE(item.copyValues(target));
}

// "folder-deleted" reaches its listener exactly once, from the destructor.
TEST(Folder, DeletedNoticeSentOnce)
{
  int heard = 0;
  auto* folder = new Folder();
  folder->eventAddListener("folder-deleted", [&heard] { ++heard; });
  EXPECT_EQ(heard, 0);
  delete folder;
  EXPECT_EQ(heard, 1);
}
