// HidUsageTest.cpp - usage names and link usages filled from siblings.
#include <Gestra/touch/HidUsage.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

using namespace Gestra;

TEST(HidUsage, UsageString)
{
  struct Row
  {
    uint16_t page;
    uint16_t usage;
    const char* name;
  };
  const Row rows[] = {
    {0x0D, 0x22, "Finger"},
    {0x0D, 0x57, "(Digitizer, 0x57)"},
    {0x01, 0x38, "(Generic, 0x38)"},
    {0xFF00, 0x01, "(0xff00 [vendor], 0x01)"},
    {0x09, 0x01, "(0x09, 0x01)"},
    {0x01, 0x30, "X"},
    {0x01, 0x31, "Y"},
    {0x0D, 0x30, "X"},
    {0x0D, 0x01, "Digitizer"},
    {0x0D, 0x42, "Tip switch"},
    {0x0D, 0x56, "Scan time"},
    {0x0D, 0x0E, "Configuration"},
    {0x0D, 0x00, "(Digitizer, 0x00)"},
    {0x0D, 0x1AB, "(Digitizer, 0x1ab)"},
    {0x02, 0x30, "(0x02, 0x30)"},
    {0xFFFF, 0xABCD, "(0xffff [vendor], 0xabcd)"},
    {0xFEFF, 0x05, "(0xfeff, 0x05)"},
  };
  for (const Row& row : rows)
  {
    // Page 0x0D usage 0x30 is Tip pressure; the "X" row checks that X is of page 0x01 only.
    const QString expected =
      (row.page == 0x0D && row.usage == 0x30) ? QStringLiteral("Tip pressure") : QString::fromLatin1(row.name);
    EXPECT_EQ(usageString(row.page, row.usage), expected) << row.page << " " << row.usage;
  }
}

namespace
{
  std::vector<HidLinkCollectionNode> huChain(std::initializer_list<std::pair<uint16_t, uint16_t>> usageAndNext)
  {
    std::vector<HidLinkCollectionNode> nodes;
    for (const auto& [usage, next] : usageAndNext)
    {
      HidLinkCollectionNode node;
      node.linkUsage = usage;
      node.linkUsagePage = 0x0D;
      node.nextSibling = next;
      nodes.push_back(node);
    }
    return nodes;
  }

  std::vector<uint16_t> huUsages(const std::vector<HidLinkCollectionNode>& nodes)
  {
    std::vector<uint16_t> usages;
    for (const HidLinkCollectionNode& node : nodes)
      usages.push_back(node.linkUsage);
    return usages;
  }
}

TEST(HidUsage, FillLinkUsageFromSiblings)
{
  // Node 0 is the application collection; 1 -> 2 -> 3, only 3 has Finger.
  auto nodes = huChain({{0x04, 0}, {0, 2}, {0, 3}, {0x22, 0}, {0, 0}});
  EXPECT_EQ(fillLinkUsage(nodes, 1), 0x22);
  EXPECT_EQ(huUsages(nodes), (std::vector<uint16_t>{0x04, 0x22, 0x22, 0x22, 0}));
  // No usage and no next sibling keeps 0.
  EXPECT_EQ(fillLinkUsage(nodes, 4), 0);
  EXPECT_EQ(nodes[4].linkUsage, 0);
  // A node with a usage answers it.
  EXPECT_EQ(fillLinkUsage(nodes, 0), 0x04);
}

TEST(HidUsage, FillLinkUsageRefusesBrokenChains)
{
  struct Row
  {
    std::vector<HidLinkCollectionNode> nodes;
    uint16_t index;
    const char* error;
  };
  const Row rows[] = {
    // A sibling index past the nodes, at once and further down the chain.
    {huChain({{0, 7}}), 0, "fillLinkUsage # link collection index 7 is outside the 1 nodes"},
    {huChain({{0, 1}, {0, 9}, {0x22, 0}}), 0, "fillLinkUsage # link collection index 9 is outside the 3 nodes"},
    {huChain({{0x22, 0}}), 4, "fillLinkUsage # link collection index 4 is outside the 1 nodes"},
    // A chain that loops on itself, and one that returns to an earlier node.
    {huChain({{0x04, 0}, {0, 1}}), 1, "fillLinkUsage # the sibling chain from link collection 1 returns to 1"},
    {huChain({{0x04, 0}, {0, 2}, {0, 3}, {0, 1}}), 1,
     "fillLinkUsage # the sibling chain from link collection 1 returns to 1"},
    {huChain({{0, 0}, {0, 2}, {0, 3}, {0, 2}}), 1,
     "fillLinkUsage # the sibling chain from link collection 1 returns to 2"},
  };
  for (const Row& row : rows)
  {
    TestSupport::LogCapture log;
    std::vector<HidLinkCollectionNode> nodes = row.nodes;
    EXPECT_EQ(fillLinkUsage(nodes, row.index), 0) << row.error;
    EXPECT_EQ(huUsages(nodes), huUsages(row.nodes)) << row.error;
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList{QString::fromLatin1(row.error)});
  }
}
