// The order in which opaque draws of one segment are regrouped.
#include <Glimra/gl/SortEntryGL.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace
{
  // Stand-in objects: the order looks only at addresses, so distinct bytes
  // of one array give addresses whose order is known.
  char sortKeyObjects[32];

  template <typename T>
  T* sortKeyAt(int index)
  {
    return reinterpret_cast<T*>(&sortKeyObjects[index]);
  }

  Glimra::StateKeyGL sortKey(int program, int vertexArray, int uniformBuffer, std::vector<int> textures)
  {
    Glimra::StateKeyGL key;
    key.program = sortKeyAt<Glimra::ProgramGL>(program);
    key.vertexArray = sortKeyAt<Glimra::VertexArrayGL>(vertexArray);
    key.uniformBuffer = sortKeyAt<Glimra::BufferGL>(uniformBuffer);
    for (size_t i = 0; i < textures.size(); ++i)
      key.textures[i] = sortKeyAt<Glimra::TextureGL>(textures[i]);
    return key;
  }

  struct KeyRow
  {
    const char* name;
    Glimra::StateKeyGL a;
    Glimra::StateKeyGL b;
    bool aLess;
    bool bLess;
  };

  class StateKeyOrder : public testing::TestWithParam<KeyRow>
  {};

  TEST_P(StateKeyOrder, ComparesFieldsInTurn)
  {
    const KeyRow& row = GetParam();
    EXPECT_EQ(Glimra::stateKeyLess(row.a, row.b), row.aLess);
    EXPECT_EQ(Glimra::stateKeyLess(row.b, row.a), row.bLess);
    EXPECT_EQ(row.a == row.b, !row.aLess && !row.bLess);
  }

  INSTANTIATE_TEST_SUITE_P(
    Table, StateKeyOrder,
    testing::Values(KeyRow{"equal", sortKey(1, 2, 3, {4, 5}), sortKey(1, 2, 3, {4, 5}), false, false},
                    KeyRow{"programFirst", sortKey(1, 9, 9, {9}), sortKey(2, 0, 0, {0}), true, false},
                    KeyRow{"vertexArray", sortKey(1, 1, 9, {9}), sortKey(1, 2, 0, {0}), true, false},
                    KeyRow{"uniformBuffer", sortKey(1, 1, 1, {9}), sortKey(1, 1, 2, {0}), true, false},
                    KeyRow{"textureSlot", sortKey(1, 1, 1, {4, 9}), sortKey(1, 1, 1, {4, 5}), false, true},
                    // A list that ends first is the lower one.
                    KeyRow{"shorterList", sortKey(1, 1, 1, {4}), sortKey(1, 1, 1, {4, 1}), true, false},
                    KeyRow{"noTextures", sortKey(1, 1, 1, {}), sortKey(1, 1, 1, {0}), true, false},
                    // Slots after the first null are not looked at.
                    KeyRow{"afterEnd",
                           [] {
                             auto key = sortKey(1, 1, 1, {4});
                             key.textures[2] = sortKeyAt<Glimra::TextureGL>(7);
                             return key;
                           }(),
                           sortKey(1, 1, 1, {4}), false, false}),
    [](const testing::TestParamInfo<KeyRow>& info) { return std::string(info.param.name); });

  // Equal keys keep their recording order; different programs group.
  TEST(SortEntries, StableAndGrouped)
  {
    std::vector<Glimra::SortEntryGL> entries;
    const int programs[] = {2, 1, 2, 1, 3};
    for (int i = 0; i < 5; ++i)
      entries.push_back({sortKey(programs[i], 0, 0, {}), i, -1});
    Glimra::sortEntries(entries.data(), entries.data() + entries.size());
    std::vector<int> order;
    for (const auto& entry : entries)
      order.push_back(entry.renderIndex);
    EXPECT_EQ(order, (std::vector<int>{1, 3, 0, 2, 4}));
  }
}
