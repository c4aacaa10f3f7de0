// Tests of Attrix::Node as a container: identity, the child list, lookup by
// name and path, moves between hosts, the shared handle, merge and the order
// of destruction.

#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <QtCore/QSet>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

using Attrix::Attribute;
using Attrix::AttributeT;
using Attrix::Node;

namespace
{
  // Leaves out the "id" child that a node starts with, so tests can list just what they added, in
  // list order.
  QList<QByteArray> childNames(const Node& node)
  {
    QList<QByteArray> names;
    for (const auto& [name, child] : node.attributes())
      if (name != "id")
        names << name;
    return names;
  }

  /// A node that records its hooks and can start its destruction early.
  class HookNode : public Node
  {
  public:
    using Node::Node;
    std::vector<QByteArray> log;
    // C++ does not reach these overrides from the Node constructor or destructor, so the log
    // misses the "id" child added during construction and is not touched after its own
    // destruction.
    void attributeAdded(Attribute* a) override { log.push_back("added " + a->name()); }
    void attributeRemoved(Attribute* a) override { log.push_back("removed " + a->name()); }
    void startDestruction() { setBeingDestroyed(); }
  };
}

TEST(Node, NewNodeHasOnlyItsIdChild)
{
  Node a;
  Node b;
  ASSERT_EQ(a.attributes().size(), 1);
  EXPECT_EQ(a.attributes().front().first, QByteArray("id"));
  EXPECT_EQ(a.attribute("id")->type(), QByteArray("__int64"));
  // Ids come from a running counter, so this holds only as long as no other node is created in
  // between.
  EXPECT_EQ(b.id(), a.id() + 1);
  EXPECT_EQ(a.type(), QByteArray("node"));
}

TEST(Node, IdsAreUniqueAcrossThreads)
{
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i)
        ids[t].push_back(Node::generateId());
    });
  for (auto& thread : threads)
    thread.join();
  QSet<int64_t> all;
  for (const auto& list : ids)
    for (int64_t id : list)
      all.insert(id);
  // A set drops duplicates, so a size of 4 x 5000 = 20000 means that no id was handed out twice.
  EXPECT_EQ(all.size(), kThreads * kPerThread);
}

TEST(Node, SetIdWritesTheUserLayer)
{
  Node n;
  const int64_t generated = n.id();
  n.setId(5);
  EXPECT_EQ(n.id(), 5);
  auto* id = static_cast<AttributeT<int64_t>*>(n.attribute("id"));
  // The generated id stays on the default layer beneath the user value, so clearing the user layer
  // would bring it back.
  EXPECT_EQ(id->defaultValue(), generated);
  EXPECT_EQ(id->currentLayer(), Attribute::USER);
}

TEST(Node, RemovalMovesTheLastChildIntoThePlace)
{
  Node n(nullptr, "n");
  auto* x = new AttributeT<int64_t>(&n, "x");
  new AttributeT<int64_t>(&n, "y");
  new AttributeT<int64_t>(&n, "z");
  EXPECT_EQ(childNames(n), (QList<QByteArray>{"x", "y", "z"}));
  // The last child fills the gap instead of the rest moving up: x, y, z without x gives z, y.
  // Removal also hands x back to the caller, who has to delete it.
  n.removeAttribute(x);
  EXPECT_EQ(childNames(n), (QList<QByteArray>{"z", "y"}));
  EXPECT_EQ(x->host(), nullptr);
  delete x;
}

TEST(Node, RenameMovesTheChildToTheEnd)
{
  Node n(nullptr, "n");
  auto* x = new AttributeT<int64_t>(&n, "x");
  auto* y = new AttributeT<int64_t>(&n, "y");
  new AttributeT<int64_t>(&n, "z");
  // A rename acts like a removal followed by an append. Taking x out moves z to the front, giving
  // z, y; the new name then goes to the end: z, y, w.
  x->setName("w");
  EXPECT_EQ(childNames(n), (QList<QByteArray>{"z", "y", "w"}));
  EXPECT_EQ(n.attribute("w"), x);

  TestSupport::LogCapture log;
  // The list entry stays under "y" because "z" is taken, so from here the list and name() disagree
  // about this attribute.
  y->setName("z");
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList{"Node::attributeRenamed # Attribute 'z' already exist"});
  EXPECT_EQ(childNames(n), (QList<QByteArray>{"z", "y", "w"})) << "the list is unchanged";
  EXPECT_EQ(y->name(), QByteArray("z")) << "the attribute still takes the name";
}

TEST(Node, LookupByNameAndPath)
{
  Node root(nullptr, "root");
  auto* a = new Node(&root, "a");
  auto* b = new Node(a, "b");
  auto* w = new AttributeT<int64_t>(b, "w");
  auto* sibling = new AttributeT<int64_t>(a, "s");
  struct Row
  {
    Node* from;
    const char* path;
    Attribute* expected;
  };
  // Each "../" climbs to the host: from b, "../s" reaches a and finds s, and "../../a" starts over
  // at the root. A path gives null when it climbs past a node without a host or goes on below a
  // plain attribute such as w.
  const Row rows[] = {
    {&root, "a", a},      {&root, "a/b/w", w}, {&root, "a/b/nothing", nullptr}, {&root, "a/b/w/deeper", nullptr},
    {b, "../s", sibling}, {b, "../../a", a},   {&root, "../a", nullptr},        {&root, "..", nullptr},
    {&root, "", nullptr},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(row.from->attribute(row.path), row.expected);
  }
  // ".." alone names a child called "..".
  auto* dots = new AttributeT<int64_t>(&root, "..");
  EXPECT_EQ(root.attribute(".."), dots);
}

TEST(Node, AddingMovesBetweenHosts)
{
  std::vector<Attribute*> removedEvents;
  HookNode oldHost(nullptr, "old");
  HookNode newHost(nullptr, "new");
  auto* a = new AttributeT<int64_t>(&oldHost, "a");
  int hostChanges = 0;
  a->addListener([&] { ++hostChanges; }, Attribute::HOST_CHANGE_ROLE);
  oldHost.onAttributeRemoved().addListener([&](Attribute* x) { removedEvents.push_back(x); });

  // The move is one host change, not two. The hooks also fix the order: "removed a" shows the old
  // name still in place when the old host lets go, "added b" the new name set before the new host
  // is told.
  newHost.addAttribute("b", a);
  EXPECT_EQ(removedEvents, std::vector<Attribute*>{a});
  EXPECT_EQ(oldHost.log.back(), QByteArray("removed a"));
  EXPECT_EQ(newHost.log.back(), QByteArray("added b"));
  EXPECT_EQ(hostChanges, 1);
  EXPECT_EQ(a->host(), &newHost);
  EXPECT_EQ(a->name(), QByteArray("b"));
  EXPECT_EQ(oldHost.attribute("a"), nullptr);
}

TEST(Node, RemoveAttributeNotifiesOnlyWhenAsked)
{
  TestSupport::LogCapture log;
  Node n(nullptr, "n");
  AttributeT<int64_t> a(&n, "a");
  int hostChanges = 0;
  a.addListener([&] { ++hostChanges; }, Attribute::HOST_CHANGE_ROLE);
  n.removeAttribute(&a, true);
  EXPECT_EQ(hostChanges, 1);
  n.removeAttribute(&a);
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
            QStringList{"Node::removeAttribute # 'a' is not a child attribute of 'n'."});
}

TEST(Node, FindDescendantNode)
{
  Node root(nullptr, "root");
  auto* a = new Node(&root, "a");
  auto* target = new Node(a, "t");
  new Node(&root, "t");
  EXPECT_EQ(root.findDescendantNode("root"), &root);
  // Node a stands before the root's direct child "t" in the list, so its subtree is searched first
  // and the deeper "t" wins.
  EXPECT_EQ(root.findDescendantNode("t"), target) << "depth first, in list order";
  EXPECT_EQ(root.findDescendantNode("none"), nullptr);
  EXPECT_TRUE(target->hasAncestor(root));
  EXPECT_FALSE(root.hasAncestor(root));
}

TEST(Node, SharedPtrIsOneNonOwningHandle)
{
  auto node = std::make_unique<HookNode>();
  std::weak_ptr<Node> weak;
  {
    std::shared_ptr<Node> first = node->sharedPtr();
    std::shared_ptr<Node> second = node->sharedPtr();
    EXPECT_EQ(first.get(), node.get());
    // Equal get() results would not prove a shared control block, since two separate ones can hold
    // the same address; owner_before() compares the blocks themselves.
    EXPECT_FALSE(first.owner_before(second) || second.owner_before(first)) << "one control block";
    weak = first;
  }
  EXPECT_FALSE(weak.expired()) << "the node keeps its own reference";
  // The node gives up its own reference as destruction begins. Both handles are gone by then, so
  // the weak pointer expires, while the object is still alive and can be asked for a handle, which
  // is now null.
  node->startDestruction();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(node->sharedPtr(), nullptr);
}

TEST(Node, SharedPtrFromManyThreads)
{
  Node node;
  std::vector<std::shared_ptr<Node>> handles(8);
  std::vector<std::thread> threads;
  // Each thread fills its own slot of a vector sized beforehand. If two threads could each create
  // a control block, some handle would differ from handles[0].
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { handles[i] = node.sharedPtr(); });
  for (auto& t : threads)
    t.join();
  for (const auto& h : handles)
    EXPECT_FALSE(h.owner_before(handles[0]) || handles[0].owner_before(h));
}

TEST(Node, MergeMovesContents)
{
  Node target(nullptr, "target");
  Node other(nullptr, "other");
  auto* x = new AttributeT<int64_t>(&other, "x");
  other.eventAddOut("go");
  other.eventAddIn("come");
  Node receiver(nullptr, "receiver");
  receiver.eventAddIn("in");
  other.eventAddListener("go", "in", &receiver);
  Attribute* otherId = other.attribute("id");

  target.merge(std::move(other));
  EXPECT_EQ(x->host(), &target);
  EXPECT_EQ(target.attribute("x"), x);
  EXPECT_TRUE(other.attributes().isEmpty());
  // The target has an id already, so the id child of the merged node is not taken over but
  // detached, left without a host.
  EXPECT_EQ(otherId->host(), nullptr);
  EXPECT_EQ(other.eventListenerCount(), 0u);
  EXPECT_EQ(target.eventListenerCount(), 1u);
  EXPECT_TRUE(target.eventOutNames().contains("go"));
  EXPECT_TRUE(target.acceptsEvent("come"));
  EXPECT_EQ(target.attribute("id"), static_cast<Attribute*>(target.attribute("id")));
  EXPECT_NE(target.attribute("id"), otherId);
}

// The receiver of a merged link counts the merging node as its source, so
// either death removes exactly the links that point at the dead node.
TEST(Node, MergeKeepsSourceRecordsConsistent)
{
  auto target = std::make_unique<Node>(nullptr, "target");
  auto receiver = std::make_unique<Node>(nullptr, "receiver");
  {
    Node other(nullptr, "other");
    other.eventAddListener("go", "in", receiver.get());
    target->merge(std::move(other));
  }
  // The merge has to replace the receiver's record, not add one, and the death of the merged node
  // must not remove it. If the record still named that node, the target would keep a link to a
  // destroyed receiver in the step below.
  EXPECT_EQ(receiver->eventSourceCount(), 1u);
  receiver.reset();
  EXPECT_EQ(target->eventListenerCount(), 0u);
}

TEST(Node, DestructionOrder)
{
  std::vector<QByteArray> order;
  auto parent = std::make_unique<Node>(nullptr, "parent");
  auto* root = new Node(parent.get(), "root");
  auto* child = new Node(root, "child");
  auto* leaf = new AttributeT<int64_t>(child, "leaf");
  root->attribute("id")->addListener([&] { order.push_back("root id host change"); }, Attribute::HOST_CHANGE_ROLE);
  leaf->addListener([&] { order.push_back("leaf"); }, Attribute::DELETE_ROLE);
  child->addListener([&] { order.push_back("child"); }, Attribute::DELETE_ROLE);
  root->attribute("id")->addListener([&] { order.push_back("root id"); }, Attribute::DELETE_ROLE);
  root->addListener([&] { order.push_back("root"); }, Attribute::DELETE_ROLE);

  delete root;
  // The root leaves its host first, which its id child hears as a host change. Then the children
  // go, each after its own children: leaf, child, root id. The root's own notice comes last.
  EXPECT_EQ(order, (std::vector<QByteArray>{"root id host change", "leaf", "child", "root id", "root"}));
  EXPECT_EQ(parent->attributes().size(), 1) << "the root left its host";
}

TEST(Node, ChildrenAddedFromOutsideAreOwned)
{
  int deleted = 0;
  {
    Node n;
    auto* a = new AttributeT<int64_t>();
    a->addListener([&] { ++deleted; }, Attribute::DELETE_ROLE);
    n.addAttribute("a", a);
  }
  EXPECT_EQ(deleted, 1);
}

TEST(Node, MoveConstructionTakesThePlace)
{
  Node host(nullptr, "host");
  Node source(&host, "n");
  auto* x = new AttributeT<int64_t>(&source, "x");
  const int64_t id = source.id();
  // The new node takes over the source's entry in the host's list as well as its children, id
  // included. Locals die in reverse order, so moved leaves the host before the host destroys the
  // children it has left.
  Node moved(std::move(source));
  EXPECT_EQ(host.attribute("n"), &moved);
  EXPECT_EQ(x->host(), &moved);
  EXPECT_EQ(moved.id(), id);
  EXPECT_EQ(moved.attribute("id")->host(), &moved);
  EXPECT_TRUE(source.attributes().isEmpty());
}

TEST(Node, ClearValuesAndIsChanged)
{
  Node n;
  auto* a = new AttributeT<int64_t>(&n, "a", 1);
  EXPECT_FALSE(n.isChanged());
  *a = 2;
  EXPECT_TRUE(n.isChanged());
  n.clearValues(Attribute::USER);
  EXPECT_FALSE(n.isChanged());
  EXPECT_EQ(a->value(), 1);
}

TEST(Node, LargeTreeBuildsAndDies)
{
  auto root = std::make_unique<Node>(nullptr, "root");
  std::vector<Node*> level{root.get()};
  int count = 1;
  while (count < 10000)
  {
    std::vector<Node*> next;
    for (Node* n : level)
    {
      // The count includes the root: 1 + 10 + 100 + 1000 = 1111 nodes, and the fourth level below
      // the root adds the remaining 8889 to make 10000. The second condition stops in the middle
      // of that level.
      for (int i = 0; i < 10 && count < 10000; ++i, ++count)
        next.push_back(new Node(n, QByteArray("n") + QByteArray::number(i)));
    }
    level = next;
  }
  EXPECT_NE(root->findDescendantNode("n9"), nullptr);
  root.reset();
}

// After a move, links from and to the node and its owned registrations name
// the new node, so either end's death cleans up exactly once.
TEST(Node, MoveKeepsEventRecordsConsistent)
{
  auto receiver = std::make_unique<Node>(nullptr, "receiver");
  auto sender = std::make_unique<Node>(nullptr, "sender");
  AttributeT<int64_t> watched(nullptr, "w");
  auto source = std::make_unique<Node>(nullptr, "source");
  // Three kinds of record point at the source: the receiver counts it as a source, the sender
  // holds a link to it, and watched holds a listener it owns. Each must name the new node before
  // the old one is destroyed, or that destruction would cut them.
  source->eventAddListener("out", "in", receiver.get());
  sender->eventAddListener("ping", "in", source.get());
  watched.addListener(source.get(), [] {});

  auto moved = std::make_unique<Node>(std::move(*source));
  source.reset();
  EXPECT_EQ(receiver->eventSourceCount(), 1u);
  EXPECT_EQ(moved->eventSourceCount(), 1u);
  EXPECT_EQ(sender->eventListenerCount(), 1u);
  EXPECT_EQ(watched.listenerCount(), 1);

  Node assigned(nullptr, "assigned");
  // The same holds for assignment: destroying the moved-from node afterwards must remove none of
  // the three.
  assigned = std::move(*moved);
  moved.reset();
  EXPECT_EQ(receiver->eventSourceCount(), 1u);
  EXPECT_EQ(watched.listenerCount(), 1);

  sender.reset();
  EXPECT_EQ(assigned.eventSourceCount(), 0u);
  receiver.reset();
  EXPECT_EQ(assigned.eventListenerCount(), 0u);
}

namespace
{
  /// The first child of `node` named `name`, found by walking the list: the
  /// answer a look-up must give whatever index the node keeps.
  Attribute* firstInList(const Node& node, const QByteArray& name)
  {
    for (const auto& [childName, child] : node.attributes())
      if (childName == name)
        return child;
    return nullptr;
  }

  /// Checks every name in `names` plus "id" and a missing name against the list.
  void expectLookupsMatchList(const Node& node, const QList<QByteArray>& names, const char* step)
  {
    // Names that are not in the list yet, or no longer, are checked too: both look-ups must then
    // give null.
    for (const QByteArray& name : names + QList<QByteArray>{"id", "missing"})
      EXPECT_EQ(node.attribute(name), firstInList(node, name)) << step << ": " << name.constData();
  }
}

// Name look-ups agree with the child list in order after every kind of change,
// duplicates resolving to the first pair, for a few children and for many.
TEST(Node, LookupsFollowTheListThroughChanges)
{
  // Three is the least that works, as the steps below use children 0 to 2.
  for (const int count : {3, 40, 300})
  {
    SCOPED_TRACE(count);
    Node n(nullptr, "n");
    QList<QByteArray> names;
    std::vector<Attribute*> children;
    for (int i = 0; i < count; ++i)
    {
      names << "c" + QByteArray::number(i);
      children.push_back(new AttributeT<int64_t>(&n, names.back()));
    }
    names << "renamed" << "dup";
    expectLookupsMatchList(n, names, "added");
    EXPECT_EQ(n.attribute("c1"), children[1]);

    // Three children under one name; the first added is first in the list.
    auto* dupA = new AttributeT<int64_t>(&n, "dup");
    auto* dupB = new AttributeT<int64_t>(&n, "dup");
    auto* dupC = new AttributeT<int64_t>(&n, "dup");
    expectLookupsMatchList(n, names, "duplicates");
    EXPECT_EQ(n.attribute("dup"), dupA);

    // Removing the first child moves the last pair (dupC) into its place,
    // ahead of dupA in list order.
    n.removeAttribute(children[0]);
    delete children[0];
    expectLookupsMatchList(n, names, "first removed");
    EXPECT_EQ(n.attribute("dup"), dupC);
    EXPECT_EQ(n.attribute("c0"), nullptr);

    // Deleting a child also takes it out of the list. dupB fills the place dupC leaves, and dupA
    // is last by then, so with a count of 3 the list becomes id, dupB, c1, c2.
    delete dupC;
    delete dupA;
    expectLookupsMatchList(n, names, "duplicates removed");
    EXPECT_EQ(n.attribute("dup"), dupB) << "one left under the name";

    children[2]->setName("renamed");
    expectLookupsMatchList(n, names, "renamed");
    EXPECT_EQ(n.attribute("renamed"), children[2]);
    EXPECT_EQ(n.attribute("c2"), nullptr);

    Node other(nullptr, "other");
    // Added without a new name, the child keeps "c1"; a child has one host, so n loses it.
    other.addAttribute(children[1]);
    expectLookupsMatchList(n, names, "moved away");
    EXPECT_EQ(n.attribute("c1"), nullptr);
    EXPECT_EQ(other.attribute("c1"), children[1]);
    auto* sub = new Node(&other, "sub");
    EXPECT_EQ(other.attribute("sub/../c1"), children[1]);
    EXPECT_EQ(sub->attribute("../c1"), children[1]);

    Node moved(std::move(n));
    expectLookupsMatchList(moved, names, "move constructed");
    // Nothing is left in the source, so each name, "id" among them, must give null; an index kept
    // from before the move would still find the old children.
    expectLookupsMatchList(n, names, "moved from");
    EXPECT_EQ(moved.attribute("renamed"), children[2]);
    EXPECT_EQ(n.attribute("renamed"), nullptr);

    Node assigned(nullptr, "assigned");
    // The dropped child becomes free, so the test owns it.
    std::unique_ptr<Attribute> dropped(new AttributeT<int64_t>(&assigned, "renamed"));
    assigned = std::move(moved);
    EXPECT_EQ(dropped->host(), nullptr);
    expectLookupsMatchList(assigned, names, "move assigned");
    EXPECT_EQ(assigned.attribute("renamed"), children[2]);

    // The merging node has its own id and keeps it; the other children of the merged node join c1
    // and sub.
    other.merge(std::move(assigned));
    expectLookupsMatchList(other, names, "merged");
    expectLookupsMatchList(assigned, names, "merged from");
    EXPECT_EQ(other.attribute("renamed"), children[2]);
    EXPECT_EQ(other.attribute("dup"), dupB);
    EXPECT_EQ(assigned.attribute("dup"), nullptr);
  }
}
