// ModelBaseTest.cpp - the hold count of the REST models and its scoped hold
// (copies hold twice, a move hands the hold over, the virtual operations are
// the ones called), the element filter value and the depth-first visit of a
// document's elements.
#include <Callory/core/Filter.hpp>
#include <Callory/core/ForEachElement.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Tandel/elements/Element.hpp>

#include <QtCore/QByteArray>

#include <gtest/gtest.h>

#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace
{
  using Callory::GarbageCollectable;
  using Callory::GcLockGuard;

  /// Counts its holds in a counter of its own instead of the base's.
  class OwnCounting : public GarbageCollectable
  {
  public:
    // Both counters only ever go up, so a test can tell two holds that were released from holds
    // that never happened; a count going up and down would show 0 for both.
    void gcAddRef() override { ++added; }
    void gcRelease() override { ++released; }
    // Collectable exactly when holds and releases balance: 2 added and 1 released is still held, 2
    // and 2 is free again.
    bool isGcAllowed() const override { return added == released; }
    int added = 0;
    int released = 0;
  };

  TEST(ModelBaseTest, NewModelIsCollectableUntilHeld)
  {
    GarbageCollectable model;
    EXPECT_TRUE(model.isGcAllowed());
    {
      // The hold lasts as long as this block: taken by the constructor, given back at the closing
      // brace, so the last check sees the state after the release.
      GcLockGuard guard(&model);
      EXPECT_FALSE(model.isGcAllowed());
    }
    EXPECT_TRUE(model.isGcAllowed());
  }

  TEST(ModelBaseTest, CopiedGuardHoldsUntilBothAreGone)
  {
    GarbageCollectable model;
    // Guards on the heap let reset() end each lifetime separately. The original goes first, which
    // shows that the copy has a hold of its own.
    auto first = std::make_unique<GcLockGuard>(&model);
    auto second = std::make_unique<GcLockGuard>(*first);
    first.reset();
    EXPECT_FALSE(model.isGcAllowed());
    second.reset();
    EXPECT_TRUE(model.isGcAllowed());
  }

  TEST(ModelBaseTest, MovedGuardLeavesOneHold)
  {
    OwnCounting model;
    auto from = std::make_unique<GcLockGuard>(&model);
    // The moved-from guard stays alive inside the pointer until the reset below. Had the move
    // copied, added would be 2 here and released 1 after that reset.
    GcLockGuard to(std::move(*from));
    EXPECT_EQ(model.added, 1);
    from.reset();
    // The moved-from guard released nothing.
    EXPECT_EQ(model.released, 0);
    // The new guard still holds the model. It is declared after the model, so it is destroyed
    // first and releases into a living object.
    EXPECT_FALSE(model.isGcAllowed());
  }

  TEST(ModelBaseTest, GuardCallsTheModelsOwnOperations)
  {
    OwnCounting model;
    {
      GcLockGuard guard(&model);
      // Copying must go through the virtual gcAddRef as well, hence 2 added. Both guards end at
      // the closing brace, which takes released from 0 to 2.
      GcLockGuard copy(guard);
      EXPECT_EQ(model.added, 2);
      EXPECT_EQ(model.released, 0);
    }
    EXPECT_EQ(model.added, 2);
    EXPECT_EQ(model.released, 2);
    // The base's own count was never touched.
    EXPECT_TRUE(model.GarbageCollectable::isGcAllowed());
  }

  TEST(ModelBaseTest, FilterCopiesAndMovesEveryMember)
  {
    const Callory::Filter none;
    // std::type_index has no default constructor, so a filter made without a type needs some
    // value; this pins which one.
    EXPECT_EQ(none.typeIndex, std::type_index(typeid(Fabrel::BadWidget)));
    EXPECT_TRUE(none.elementId.isEmpty());
    EXPECT_FALSE(none.annotationsIncluded);

    Callory::Filter filter(typeid(int), QStringLiteral("a1"));
    // Set away from its default, so a copy or move that left the member out would show up as
    // false.
    filter.annotationsIncluded = true;
    const Callory::Filter copy(filter);
    EXPECT_EQ(copy.typeIndex, std::type_index(typeid(int)));
    EXPECT_EQ(copy.elementId, QStringLiteral("a1"));
    EXPECT_TRUE(copy.annotationsIncluded);

    Callory::Filter assigned;
    assigned = copy;
    EXPECT_EQ(assigned.typeIndex, std::type_index(typeid(int)));
    EXPECT_EQ(assigned.elementId, QStringLiteral("a1"));
    EXPECT_TRUE(assigned.annotationsIncluded);

    Callory::Filter moved(std::move(filter));
    EXPECT_EQ(moved.typeIndex, std::type_index(typeid(int)));
    EXPECT_EQ(moved.elementId, QStringLiteral("a1"));
    EXPECT_TRUE(moved.annotationsIncluded);
    Callory::Filter moveAssigned;
    moveAssigned = std::move(moved);
    EXPECT_EQ(moveAssigned.elementId, QStringLiteral("a1"));
    EXPECT_TRUE(moveAssigned.annotationsIncluded);
  }

  /// root(a(a1, a2), n(hidden), b): n is a node but not an element.
  struct Tree
  {
    // The root is held by value; the nodes below it are made with new and handed to their host by
    // addAttribute. Tree itself deletes nothing.
    Tandel::Element root;
    Tree()
    {
      root.setName("root");
      auto* a = add(&root, "a");
      add(a, "a1");
      add(a, "a2");
      auto* plain = new Attrix::Node;
      plain->setName("n");
      root.addAttribute("n", plain);
      // An element, but reachable only through the plain node. Its absence from the expected lists
      // below shows that the walk does not look beneath a node that is no element.
      auto* hidden = new Tandel::Element;
      hidden->setName("hidden");
      plain->addAttribute("hidden", hidden);
      add(&root, "b");
    }
    // Returns the new child so that it can be the next host: a takes a1 and a2 this way, and the
    // deep tree below grows its chain by feeding each result back in.
    static Tandel::Element* add(Attrix::Node* host, const QByteArray& name)
    {
      auto* element = new Tandel::Element;
      element->setName(name);
      host->addAttribute(name, element);
      return element;
    }
  };

  TEST(ModelBaseTest, ForEachElementVisitsInPreOrderAndStopsAtFalse)
  {
    Tree tree;
    struct Case
    {
      const char* stopAt;
      bool result;
      std::vector<std::string> visited;
    };
    // No element has the empty name, so the first row walks to the end and returns true. The last
    // row visits the same five names but returns false: the result reports the visitor's refusal,
    // not whether elements were left out.
    const std::vector<Case> cases = {
      {"", true, {"root", "a", "a1", "a2", "b"}},
      {"root", false, {"root"}},
      {"a1", false, {"root", "a", "a1"}},
      {"b", false, {"root", "a", "a1", "a2", "b"}},
    };
    for (const Case& c : cases)
    {
      std::vector<std::string> visited;
      const bool result = Callory::forEachElement(&tree.root, [&](Tandel::Element* element) {
        // Recorded before the comparison, so the element that stops the walk is itself in the
        // list.
        visited.push_back(element->name().toStdString());
        return element->name() != c.stopAt;
      });
      EXPECT_EQ(result, c.result) << "stop at " << c.stopAt;
      EXPECT_EQ(visited, c.visited) << "stop at " << c.stopAt;
    }
    // A null root gives false although this visitor would never stop the walk.
    EXPECT_FALSE(Callory::forEachElement(nullptr, [](Tandel::Element*) { return true; }));
  }

  TEST(ModelBaseTest, ForEachElementWalksADeepTreeWithoutRecursion)
  {
    Tandel::Element root;
    Attrix::Node* host = &root;
    // Deep enough that a walk calling itself once per level would risk running out of stack.
    constexpr int Depth = 200000;
    for (int i = 0; i < Depth; ++i)
      host = Tree::add(host, "e");
    int count = 0;
    // The visitor's condition holds at each step, so nothing stops the walk early and the count is
    // the 200000 added elements plus the root, 200001.
    EXPECT_TRUE(Callory::forEachElement(&root, [&](Tandel::Element*) { return ++count > 0; }));
    EXPECT_EQ(count, Depth + 1);
    // Destroying the chain is the node's own business; release it from the
    // bottom up so this test checks only the walk.
    while (host != &root)
    {
      // The host is read before the node is detached and deleted. The loop ends at the root, which
      // lives on the stack and must not be deleted.
      Attrix::Node* up = host->host();
      up->removeAttribute(host);
      delete host;
      host = up;
    }
  }
} // namespace
