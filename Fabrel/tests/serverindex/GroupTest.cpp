// GroupTest.cpp - server-index groups found by their numeric id.
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/serverindex/Group.hpp>

#include <gtest/gtest.h>

using namespace Fabrel;

// The child named by the id in decimal, and only when it is a group.
TEST(Group, FindGroupById)
{
  GroupContainer container;
  EXPECT_EQ(container.flags(), 3u);
  auto* seven = new Fabrel::Group();
  auto* padded = new Fabrel::Group();
  auto* negative = new Fabrel::Group();
  container.addAttribute("07", padded);
  container.addAttribute("-3", negative);
  EXPECT_EQ(container.findGroupById(7), nullptr);
  container.addAttribute("7", seven);
  container.addAttribute("8", new Folder());
  const struct
  {
    int32_t id;
    Fabrel::Group* expected;
  } rows[] = {{7, seven}, {-3, negative}, {8, nullptr}, {70, nullptr}, {0, nullptr}};
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(container.findGroupById(row.id), row.expected);
  }

  Fabrel::Group group;
  EXPECT_EQ(group.flags(), 3u);
  EXPECT_EQ(group.groupName.value(), QString());
  EXPECT_NE(group.attribute("group-name"), nullptr);
  EXPECT_NE(group.attribute("description"), nullptr);
}
