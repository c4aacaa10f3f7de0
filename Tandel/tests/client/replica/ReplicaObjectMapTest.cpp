// ReplicaObjectMapTest.cpp - the replica's id tables: binding by local, write
// and read id and by guid, the refusals, releasing write ids and removal.
#include <Tandel/client/replica/MonitorAttribute.hpp>
#include <Tandel/client/replica/MonitorNode.hpp>
#include <Tandel/client/replica/ReplicaObjectMap.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

using namespace Tandel;

namespace
{
  NodeMonitorPtr node(const char* guid, const char* name) { return std::make_shared<NodeMonitor>(nullptr, guid, name); }

  /// The map only keeps and compares attribute monitors.
  class PlainAttributeMonitor : public AttributeMonitor
  {
  public:
    PlainAttributeMonitor() : AttributeMonitor(nullptr) {}
    void introduce() override {}
  };

  std::shared_ptr<AttributeMonitor> attribute() { return std::make_shared<PlainAttributeMonitor>(); }

  /// Counts of every table, to show that a refused binding changed nothing.
  std::string shape(const ClientDocumentObjectMap& map)
  {
    return std::to_string(map.nodesByLocalId().size()) + "/" + std::to_string(map.nodeWriteIdCount()) + "/" +
           std::to_string(map.guidCount()) + "/" + std::to_string(map.nodeNameEntryCount()) + "/" +
           std::to_string(map.attributesByLocalId().size()) + "/" + std::to_string(map.attributeWriteIdCount());
  }
} // namespace

// Binding the same monitor again under the same id returns the same item.
TEST(ReplicaObjectMap, RebindingSameMonitorReturnsSameItem)
{
  ClientDocumentObjectMap map;
  auto a = node("g-a", "a");
  auto byWrite = map.addItemByWriteId(5, 100, a, "g-a");
  EXPECT_EQ(map.addItemByWriteId(5, 100, a, "g-a"), byWrite);
  EXPECT_EQ(map.addItemByLocalId(100, a), byWrite);
  EXPECT_EQ(map.registerGuid("g-a", 100, a), byWrite);
  auto byRead = map.addItemByReadId(9, 100, a, "g-a");
  EXPECT_EQ(byRead, byWrite);
  EXPECT_EQ(byRead->writeId, 5u);
  EXPECT_EQ(byRead->readId, 9u);
  EXPECT_EQ(shape(map), "1/1/1/1/0/0");
  EXPECT_EQ(map.findNodeByUint32Id(9), a);
  EXPECT_EQ(map.findNodeEntryByWriteId(5)->item, a);
  EXPECT_EQ(map.findElementByGuidKey("g-a")->item, a);
  EXPECT_EQ(map.findFirstByName("a"), a);
}

// Every binding refuses a second monitor with the text of its operation and
// leaves the tables as they were.
TEST(ReplicaObjectMap, ConflictsThrowAndChangeNothing)
{
  struct Row
  {
    const char* name;
    std::function<void(ClientDocumentObjectMap&, const NodeMonitorPtr&, const std::shared_ptr<AttributeMonitor>&)> call;
    const char* text;
  };
  const Row rows[] = {
    {"node local id", [](auto& m, auto& n, auto&) { m.addItemByLocalId(100, n); }, "addItemByLocalId"},
    {"node write id", [](auto& m, auto& n, auto&) { m.addItemByWriteId(5, 200, n, "g-b"); }, "addItemByWriteId"},
    {"node write id, local id taken", [](auto& m, auto& n, auto&) { m.addItemByWriteId(6, 100, n, "g-b"); },
     "addItemByReadId B"},
    {"node read id", [](auto& m, auto& n, auto&) { m.addItemByReadId(9, 200, n, "g-b"); }, "addItemByReadId A2"},
    {"node read id, local id taken", [](auto& m, auto& n, auto&) { m.addItemByReadId(10, 100, n, "g-b"); },
     "addItemByReadId B2"},
    {"guid", [](auto& m, auto& n, auto&) { m.registerGuid("g-a", 200, n); }, "Guid already present in map"},
    {"guid, local id taken", [](auto& m, auto& n, auto&) { m.registerGuid("g-b", 100, n); },
     "Guid already present in map B"},
    {"attribute local id", [](auto& m, auto&, auto& a) { m.addItemByLocalId(300, a); }, "addItemByLocalId"},
    {"attribute write id", [](auto& m, auto&, auto& a) { m.addItemByWriteId(7, 400, a); }, "addItemByWriteId"},
    {"attribute write id, local id taken", [](auto& m, auto&, auto& a) { m.addItemByWriteId(8, 300, a); },
     "addItemByReadId B"},
    {"attribute read id", [](auto& m, auto&, auto& a) { m.addItemByReadId(11, 400, a); }, "addItemByReadId A"},
    {"attribute read id, local id taken", [](auto& m, auto&, auto& a) { m.addItemByReadId(12, 300, a); },
     "addItemByReadId B"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    ClientDocumentObjectMap map;
    auto first = node("g-a", "a");
    map.addItemByWriteId(5, 100, first, "g-a");
    map.addItemByReadId(9, 100, first, "g-a");
    auto firstAttribute = attribute();
    map.addItemByWriteId(7, 300, firstAttribute);
    map.addItemByReadId(11, 300, firstAttribute);
    const std::string before = shape(map);
    try
    {
      row.call(map, node("g-b", "b"), attribute());
      ADD_FAILURE() << "no exception";
    }
    catch (const std::invalid_argument& error)
    {
      EXPECT_STREQ(error.what(), row.text);
    }
    EXPECT_EQ(shape(map), before);
    EXPECT_EQ(map.findNodeMonitorById(100), first);
    EXPECT_EQ(map.findAttributeMonitorById(300), firstAttribute);
    EXPECT_EQ(map.findFirstByName("b"), nullptr);
  }
}

// A node bound by read id only has write id 0 and no write-id entry; a new
// write id keeps the older one usable until it is released; removal by local
// id erases only the current write id's entry.
TEST(ReplicaObjectMap, WriteIdsAndRemoval)
{
  ClientDocumentObjectMap map;
  auto a = node("g-a", "a");
  auto item = map.addItemByReadId(3, 100, a, "g-a");
  EXPECT_EQ(item->writeId, 0u);
  EXPECT_EQ(map.findNodeEntryByWriteId(0), nullptr);
  EXPECT_EQ(map.nodeWriteIdCount(), 0u);

  map.addItemByWriteId(5, 100, a, "g-a");
  map.addItemByWriteId(6, 100, a, "g-a");
  EXPECT_EQ(item->writeId, 6u);
  EXPECT_EQ(map.findNodeEntryByWriteId(5), item);
  EXPECT_EQ(map.findNodeEntryByWriteId(6), item);

  EXPECT_EQ(map.removeNodeByLocalId(100), a);
  EXPECT_EQ(map.findNodeEntryByWriteId(6), nullptr);
  EXPECT_EQ(map.findNodeEntryByWriteId(5), item);
  EXPECT_EQ(map.findNodeByUint32Id(3), nullptr);
  EXPECT_EQ(map.findNodeMonitorById(100), nullptr);
  EXPECT_EQ(map.removeNodeByLocalId(100), nullptr);
}

// releaseWriteIdRange frees first <= id < last of both kinds, nothing more.
TEST(ReplicaObjectMap, ReleaseWriteIdRange)
{
  struct Row
  {
    uint32_t first, last;
    const char* left; // which of the write ids 4..8 stay bound
  };
  const Row rows[] = {{5, 5, "45678"}, {5, 8, "48"}, {0, 100, ""}, {8, 9, "4567"}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(std::to_string(row.first) + ".." + std::to_string(row.last));
    ClientDocumentObjectMap map;
    std::vector<ClientDocumentObjectMap::NodeItemPtr> nodes;
    std::vector<ClientDocumentObjectMap::AttributeItemPtr> attributes;
    for (uint32_t id = 4; id <= 8; ++id)
    {
      const QByteArray guid = "g" + QByteArray::number(id);
      if (id % 2)
        nodes.push_back(map.addItemByWriteId(id, id, node(guid, "n"), guid));
      else
        attributes.push_back(map.addItemByWriteId(id, 1000 + id, attribute()));
      map.takeWriteId();
    }
    map.releaseWriteIdRange(row.first, row.last);
    std::string left;
    for (uint32_t id = 4; id <= 8; ++id)
    {
      const bool bound = map.findNodeEntryByWriteId(id) || map.findAttributeEntryByWriteId(id);
      if (bound)
        left += std::to_string(id);
    }
    EXPECT_EQ(left, row.left);
    // Released items lose their write id; the others keep theirs.
    for (const auto& n : nodes)
      EXPECT_EQ(n->writeId != 0, map.findNodeEntryByWriteId(n->writeId) == n);
    for (const auto& a : attributes)
      EXPECT_EQ(a->writeId != 0, map.findAttributeEntryByWriteId(a->writeId) == a);
    EXPECT_EQ(size_t(std::count_if(nodes.begin(), nodes.end(), [](auto& n) { return n->writeId != 0; }) +
                     std::count_if(attributes.begin(), attributes.end(), [](auto& a) { return a->writeId != 0; })),
              std::string(row.left).size());
    // Released items keep their local-id entries.
    EXPECT_EQ(map.nodesByLocalId().size(), 2u);
    EXPECT_EQ(map.attributesByLocalId().size(), 3u);
    EXPECT_EQ(map.nextWriteId(), 6u);
  }
}

// Two nodes with one name are both listed; removing one keeps the other;
// clear keeps the write-id counter.
TEST(ReplicaObjectMap, NamesGuidsAndClear)
{
  ClientDocumentObjectMap map;
  auto a = node("g-a", "same");
  auto b = node("g-b", "same");
  map.registerGuid("g-a", 1, a);
  map.registerGuid("g-b", 2, b);
  EXPECT_EQ(map.nodeNameEntryCount(), 2u);
  auto first = map.findFirstByName("same");
  EXPECT_TRUE(first == a || first == b);

  map.removeNode(1, "g-a");
  EXPECT_EQ(map.findFirstByName("same"), b);
  EXPECT_EQ(map.findElementByGuidKey("g-a"), nullptr);
  EXPECT_EQ(map.findElementByGuidKey("g-b")->item, b);

  EXPECT_EQ(map.takeWriteId(), 1u);
  EXPECT_EQ(map.takeWriteId(), 2u);
  map.clear();
  EXPECT_EQ(shape(map), "0/0/0/0/0/0");
  EXPECT_EQ(map.nextWriteId(), 3u);
}
