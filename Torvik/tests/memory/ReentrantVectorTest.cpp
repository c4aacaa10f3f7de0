// The re-entrant vector: registered iterators follow insertions and erasures
// made while a walk is under way, and lose their array when it goes.

#include <Torvik/memory/ReentrantVector.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using Torvik::ReentrantVector;

TEST(ReentrantVector, IteratorsFollowChanges)
{
  ReentrantVector<int> v;
  for (int i = 0; i < 5; ++i)
    v.emplaceBack(i);
  ReentrantVector<int>::Iterator at(v, 2);
  ReentrantVector<int>::Iterator end(v, v.size());

  // Insertions at or before an index move it up.
  v.emplace(0, 100);
  EXPECT_EQ(at.index(), 3u);
  EXPECT_EQ(end.index(), 6u);
  v.emplaceBack(200);
  EXPECT_EQ(end.index(), 7u);
  EXPECT_EQ(v[at.index()], 2);

  // Erasing before moves it down, erasing under it flags it.
  v.erase(0);
  EXPECT_EQ(at.index(), 2u);
  EXPECT_FALSE(at.erased());
  v.erase(at.index());
  EXPECT_TRUE(at.erased());
  EXPECT_EQ(at.index(), 2u);
  EXPECT_EQ(v[at.index()], 3);
  at.clearErased();
  EXPECT_EQ(end.index(), v.size());
  EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{0, 1, 3, 4, 200}));
}

// A walk that erases and appends as it goes visits every element once.
TEST(ReentrantVector, WalkWhileChanging)
{
  ReentrantVector<int> v;
  for (int i = 1; i <= 6; ++i)
    v.emplaceBack(i);
  std::vector<int> visited;
  ReentrantVector<int>::Iterator it(v, 0);
  ReentrantVector<int>::Iterator end(v, v.size());
  while (it.index() != end.index())
  {
    const int value = v[it.index()];
    visited.push_back(value);
    if (value == 2)
      v.erase(it.index());
    if (value == 3)
      v.emplaceBack(7);
    if (it.erased())
      it.clearErased();
    else
      it.setIndex(it.index() + 1);
  }
  EXPECT_EQ(visited, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{1, 3, 4, 5, 6, 7}));
}

TEST(ReentrantVector, ArrayGoneEndsWalks)
{
  auto v = std::make_unique<ReentrantVector<int>>();
  v->emplaceBack(1);
  ReentrantVector<int>::Iterator it(*v, 0);
  {
    ReentrantVector<int>::Iterator early(*v, 0);
    early.unregister();
    EXPECT_EQ(early.array(), nullptr);
  }
  EXPECT_EQ(it.array(), v.get());
  v.reset();
  EXPECT_EQ(it.array(), nullptr);
}
