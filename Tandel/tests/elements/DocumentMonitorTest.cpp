// DocumentMonitorTest.cpp - node notifications by exact element class.
#include <Tandel/elements/DocumentMonitor.hpp>

#include <Attrix/Node.hpp>

#include <gtest/gtest.h>

using namespace Tandel;

namespace
{
  // Adds nothing to its base but a typeid of its own, which is what the monitor tells classes
  // apart by.
  class Card : public Attrix::Node
  {};
} // namespace

// Listeners of a class hear elements of exactly that class.
TEST(DocumentMonitor, ExactClass)
{
  DocumentMonitor monitor;
  int cards = 0, nodes = 0, deleted = 0;
  int64_t previous = 0;
  monitor.nodeAdded(typeid(Card)).addListener([&](Attrix::Node*) { ++cards; });
  monitor.nodeAdded(typeid(Attrix::Node)).addListener([&](Attrix::Node*) { ++nodes; });
  monitor.nodeDeleted(typeid(Card)).addListener([&](QByteArray id, int64_t) { deleted += id == "c1"; });
  monitor.nodeReparented(typeid(Card)).addListener([&](Attrix::Node*, int64_t id) { previous = id; });
  Card card;
  Attrix::Node plain;
  monitor.raiseNodeAdded(card);
  monitor.raiseNodeAdded(plain);
  monitor.raiseNodeAdded(card);
  // Deletion passes a typeid and an id instead of an element; the listener counts it only if the
  // id arrives as "c1".
  monitor.raiseNodeDeleted(typeid(Card), "c1", 5);
  monitor.raiseNodeReparented(card, 77);
  monitor.raiseNodeChanged(card, plain);
  EXPECT_EQ(cards, 2);
  // Two cards and one plain node were raised, so a base-class listener that also heard subclasses
  // would give 3.
  EXPECT_EQ(nodes, 1);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(previous, 77);
}
