// ServerNodeDepthTest.cpp - the cached place of server nodes in their tree:
// depth and attachment stay right through cuts, moves and deaths, and a
// node added at any depth costs the same.
#include "support/NodeTestSupport.hpp"

#include <Tandel/documents/ServerNode.hpp>

#include <gtest/gtest.h>

#include <time.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  QStringList storeLines(const QStringList& log) { return log.filter(QRegularExpression("^store addNodeToStorage ")); }

  // Adds `count` recorded nodes, each below the one before (`chain`) or all
  // below the root; returns the seconds it took.
  /// CPU seconds of the calling thread: on a busy machine the wall clock
  /// also counts the time other processes had the core.
  double threadCpuSeconds()
  {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
  }

  /// The CPU seconds that adding `count` nodes costs the calling thread.
  double grow(NodeFixture& f, int count, bool chain)
  {
    std::shared_ptr<ServerNode> parent = f.doc->rootNode();
    const double start = threadCpuSeconds();
    for (int i = 0; i < count; ++i)
    {
      auto node = f.node("n" + QByteArray::number(i));
      node->setName("n" + QByteArray::number(i));
      parent->addChildNode(node, true);
      if (chain)
        parent = node;
    }
    return threadCpuSeconds() - start;
  }
} // namespace

// Depth and attachment follow every change of the tree: a cut, a move of a
// subtree, a subtree added whole, a parent that dies.
TEST(ServerNodeDepth, FollowsCutsMovesAndDeaths)
{
  NodeFixture f;
  const auto a = f.attach("a");
  const auto b = f.attach("b", "test_item", a);
  const auto c = f.attach("c", "test_item", b);
  const auto d = f.attach("d", "test_item", c);
  const auto x = f.attach("x");
  EXPECT_EQ(f.doc->rootNode()->depth(), 0);
  EXPECT_EQ(d->depth(), 4);
  EXPECT_TRUE(d->isAttached());

  a->removeChildNode("b");
  EXPECT_EQ(d->depth(), 2);
  EXPECT_FALSE(d->isAttached());
  EXPECT_FALSE(c->isAttached());
  EXPECT_EQ(b->depth(), 0);

  // The cut subtree, added whole below another node.
  x->addChildNode(b, false);
  EXPECT_EQ(d->depth(), 4);
  EXPECT_TRUE(d->isAttached());
  const auto leaf = f.node("leaf");
  leaf->setName("leaf");
  d->addChildNode(leaf, false);
  EXPECT_EQ(leaf->depth(), 5);

  // A move up: the subtree below c moves with it.
  c->changeParentNode(f.doc->rootNode());
  EXPECT_EQ(leaf->depth(), 3);
  EXPECT_EQ(b->depth(), 2);
  EXPECT_TRUE(leaf->isAttached());

  // A detached parent that dies leaves its children as tops.
  {
    auto top = f.node("top");
    auto child = f.node("child");
    child->setName("child");
    auto grandChild = f.node("grand");
    grandChild->setName("grand");
    top->addChildNode(child, false);
    child->addChildNode(grandChild, false);
    EXPECT_EQ(grandChild->depth(), 2);
    const std::shared_ptr<ServerNode> keep = child;
    top.reset();
    EXPECT_EQ(keep->parent(), nullptr);
    EXPECT_EQ(grandChild->depth(), 1);
  }
}

// A chain of 20,000 recorded nodes (each stored, so each asks whether it
// hangs below the root) costs about what 20,000 siblings cost: the new node
// takes its parent's place instead of walking to the root. Walking made the
// chain cost the square of its depth (hundreds of times the siblings).
TEST(ServerNodeDepth, InsertionCostIsFlatInDepth)
{
  constexpr int Count = 20'000;
  NodeFixture flatFixture;
  NodeFixture chainFixture;
  // Warm up allocators and the log once, then measure both shapes.
  (void)grow(flatFixture, 1000, false);
  flatFixture.log->clear();
  const double flat = grow(flatFixture, Count, false);
  const double chain = grow(chainFixture, Count, true);
  // Every node reached the store in both shapes.
  EXPECT_EQ(storeLines(*flatFixture.log).size(), Count);
  EXPECT_EQ(storeLines(*chainFixture.log).size(), Count);
  EXPECT_GT(flat, 0.0);
  EXPECT_LT(chain, 4 * flat + 0.05) << "chain " << chain << " s, flat " << flat << " s";
  RecordProperty("chain_seconds", std::to_string(chain));
  RecordProperty("flat_seconds", std::to_string(flat));
}
