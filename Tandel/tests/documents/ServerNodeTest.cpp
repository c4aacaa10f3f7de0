// ServerNodeTest.cpp - server nodes and simple attributes over the engine's
// test node types: the order of hooks, document notifications and storage
// calls, lock rules, same-bytes no-ops, what storage never sees, the tree
// operations and the typed values.
#include "support/NodeTestSupport.hpp"

#include <Tandel/documents/ServerNodeTypes.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  constexpr uint32_t Int = 9, Text = 35, Real = 3, Vector = 0x01000000;

  std::shared_ptr<OrderedOperator> hook(NodeFixture& f, const QString& tag)
  {
    return std::make_shared<OrderedOperator>(tag, f.log);
  }

  std::string lines(const QStringList& log) { return log.join('\n').toStdString(); }

  QStringList serverNodeStoreLines(const QStringList& log) { return log.filter(QRegularExpression("^store ")); }
} // namespace

// Adding an attribute and setting its value: node hooks, then the
// document's connections, then storage; a hook that writes another attribute
// has its own change sent and stored before the change that caused it.
TEST(ServerNodeOrder, AttributeAddAndSet)
{
  NodeFixture f;
  auto item = f.attach("item");
  auto nodeHook = hook(f, "node");
  item->addOperator(nodeHook);
  auto label = std::make_shared<ServerAttributeSimple>(f.doc.get(), "label", f.text("a"), Text);
  auto count = std::make_shared<ServerAttributeSimple>(f.doc.get(), "count", f.i32(1), Int);
  f.log->clear();
  item->addChildAttribute(label, true);
  EXPECT_EQ(lines(*f.log), lines(QStringList({"node childAttributeAdded label", "conn childAttributeAdded item label",
                                              "store setAttribute label"})));
  item->addChildAttribute(count, true);

  // The hook on "label" bumps "count" from inside valueSetSimple.
  struct Bump : ServerAttributeOperator
  {
    NodeFixture* f;
    std::shared_ptr<ServerAttributeSimple> count;
    void valueSetSimple(ServerAttributeSimple& a) override
    {
      *f->log << "bump valueSetSimple " + QString::fromUtf8(a.name());
      count->setSerializedValue(f->i32(2), ServerAttribute::ServerClientId);
    }
  };
  auto bump = std::make_shared<Bump>();
  bump->f = &f;
  bump->count = count;
  label->addOperator(bump);
  auto labelHook = hook(f, "attr");
  label->addOperator(labelHook);
  f.log->clear();
  EXPECT_TRUE(label->setSerializedValue(f.text("b"), 7));
  EXPECT_EQ(lines(*f.log), lines(QStringList({"bump valueSetSimple label", "conn attributeSimpleChanged count",
                                              "store setAttributeSimple count", "attr valueSetSimple label",
                                              "conn attributeSimpleChanged label", "store setAttributeSimple label"})));
}

// Adding, moving and re-guiding nodes.
TEST(ServerNodeOrder, NodesAddMoveAndGuids)
{
  NodeFixture f;
  auto docHook = hook(f, "doc");
  f.doc->addOperator(docHook);
  auto rootHook = hook(f, "root");
  f.doc->rootNode()->addOperator(rootHook);
  auto folder = f.attach("folder", "test_group");
  auto folderHook = hook(f, "folder");
  folder->addOperator(folderHook);
  f.log->clear();

  auto item = f.node("item");
  f.doc->rootNode()->addChildNode(item, true);
  EXPECT_EQ(lines(*f.log),
            lines(QStringList({"root childNodeAdded item", "conn childNodeAdded root item",
                               "doc doc childNodeAdded root item", "store addNodeToStorage item root"})));

  f.log->clear();
  item->changeParentNode(folder);
  EXPECT_EQ(
    lines(*f.log),
    lines(QStringList({"conn parentChange item folder", "doc nodeParentChanged item folder (still under root)",
                       "root childNodeRemoved item", "folder childNodeAdded item", "store updateParent item folder"})));
  EXPECT_EQ(item->parent(), folder.get());
  f.log->clear();
  item->changeParentNode(folder);
  EXPECT_TRUE(f.log->isEmpty());

  // Moving with addChildNode removes first, then adds; no document notice
  // without record.
  item->addChildNode(f.node("inner"), false);
  f.log->clear();
  f.doc->rootNode()->addChildNode(item, false);
  EXPECT_EQ(lines(*f.log), lines(QStringList({"folder childNodeRemoved item", "root childNodeAdded item"})));

  // New guids: every node of the subtree, parent before children, reported
  // with the old guid; names stay.
  f.log->clear();
  item->recreateGuidRecursive();
  EXPECT_EQ(lines(*f.log),
            lines(QStringList({"doc nodeGuidRecreated item item", "doc nodeGuidRecreated inner inner"})));
  EXPECT_EQ(item->guid().size(), 36);
  EXPECT_NE(item->guid(), QByteArray("item"));
  EXPECT_EQ(item->name(), QByteArray("item"));
  EXPECT_EQ(item->childNode("inner")->name(), QByteArray("inner"));
}

// The lock: 0 is free, only the holder writes, and neither 0 nor the
// server's own id ever matches a holder. Equal bytes are a no-op before any
// test: true, no hook, no notification, no store.
TEST(ServerAttributeLockRules, HolderAndSameBytes)
{
  NodeFixture f;
  auto item = f.attach("item");
  auto attribute = std::make_shared<ServerAttributeSimple>(f.doc.get(), "count", f.i32(0), Int);
  item->addChildAttribute(attribute, false);
  attribute->addOperator(hook(f, "attr"));

  struct Row
  {
    uint32_t holder;
    uint32_t writer;
    bool accepted;
  };
  const std::vector<Row> rows = {
    {0, 3, true},  {0, 0, true},  {0, ServerAttribute::ServerClientId, true},  {3, 3, true},
    {3, 4, false}, {3, 0, false}, {3, ServerAttribute::ServerClientId, false},
  };
  int value = 1;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(testing::Message() << "holder " << row.holder << " writer " << row.writer);
    if (attribute->lockHolder() != 0)
    {
      ASSERT_TRUE(attribute->unlockFromClient(attribute->lockHolder()));
    }
    if (row.holder != 0)
    {
      ASSERT_TRUE(attribute->lockToClient(row.holder));
    }
    EXPECT_EQ(attribute->lockHolder(), row.holder);
    const QByteArray before = attribute->serializedValue();
    f.log->clear();
    EXPECT_EQ(attribute->setSerializedValue(f.i32(value++), row.writer), row.accepted);
    if (row.accepted)
    {
      EXPECT_EQ(lines(*f.log), lines(QStringList({"attr valueSetSimple count", "conn attributeSimpleChanged count",
                                                  "store setAttributeSimple count"})));
    }
    else
    {
      EXPECT_TRUE(f.log->isEmpty());
      EXPECT_EQ(attribute->serializedValue(), before);
    }
    // The same bytes again, by anyone: true and silent.
    f.log->clear();
    EXPECT_TRUE(attribute->setSerializedValue(attribute->serializedValue(), 99));
    EXPECT_TRUE(f.log->isEmpty());
  }

  // The typed setters write as the server: a client's lock makes them a
  // silent no-op.
  f.log->clear();
  item->setIntAttributeValue("count", 1234);
  EXPECT_TRUE(f.log->isEmpty());
  EXPECT_NE(item->intAttributeValue("count"), std::optional<int>(1234));

  // A value-less attribute given empty bytes still has no value.
  auto empty = std::make_shared<ServerAttributeSimple>(f.doc.get(), "label", Text);
  item->addChildAttribute(empty, false);
  f.log->clear();
  EXPECT_TRUE(empty->setSerializedValue(QByteArray(), 5));
  EXPECT_FALSE(empty->valueHasBeenSet());
  EXPECT_FALSE(item->stringAttributeValue("label").has_value());
  EXPECT_TRUE(f.log->isEmpty());
}

// What storage never sees: a node type or attribute the document's types do
// not declare (storage names tables and columns after them), a value of
// another type than the column's, a not-persistent column, a transient node
// type, a detached node, an archived document.
TEST(ServerNodeStorage, OnlyDeclaredAndRecorded)
{
  NodeFixture f;
  auto item = f.attach("item");
  struct Row
  {
    const char* name;
    QByteArray attribute;
    uint32_t type;
    bool stored;
    QString error;
  };
  const std::vector<Row> rows = {
    {"declared", "label", Text, true, {}},
    {"inherited", "title", Text, true, {}},
    {"comparable type", "count", 47, true, {}},
    {"undeclared", "x\"; DROP TABLE nodes; --", Text, false,
     "ServerNode::persistentStorageFor # Attribute \"x\"; DROP TABLE nodes; --\" of type 35 is not declared for node "
     "type \"test_item\", not stored"},
    {"other type", "label", Int, false,
     "ServerNode::persistentStorageFor # Attribute \"label\" of type 9 is not declared for node type \"test_item\", "
     "not "
     "stored"},
    {"not persistent", "hover-note", Text, false, {}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    item->removeChildAttribute(row.attribute);
    const QByteArray value = row.type == Text ? f.text("v") : f.i32(1);
    auto attribute = std::make_shared<ServerAttributeSimple>(f.doc.get(), row.attribute, value, row.type);
    f.log->clear();
    f.trace.clear();
    item->addChildAttribute(attribute, true);
    EXPECT_TRUE(attribute->setSerializedValue(row.type == Text ? f.text("w") : f.i32(2), 1));
    // The clients hear of it either way.
    EXPECT_EQ(f.log->filter("conn ").size(), 2);
    EXPECT_EQ(serverNodeStoreLines(*f.log).size(), row.stored ? 2 : 0) << f.log->join('\n').toStdString();
    EXPECT_EQ(attribute->isPersistent(), row.attribute != "hover-note");
    if (!row.error.isEmpty())
    {
      EXPECT_TRUE(f.trace.contains(row.error)) << f.trace.texts().join('\n').toStdString();
    }
  }

  // Node types.
  f.log->clear();
  f.trace.clear();
  f.doc->rootNode()->addChildNode(f.node("odd", "no_such_type"), true);
  f.doc->rootNode()->addChildNode(f.node("cursor", "test_cursor"), true);
  f.doc->rootNode()->addChildNode(f.node("dashed", "test-item"), true);
  EXPECT_EQ(serverNodeStoreLines(*f.log), QStringList({"store addNodeToStorage dashed root"}));
  EXPECT_TRUE(f.trace.contains("ServerNode::persistentStorageForNode # Node type \"no_such_type\" is not declared by "
                               "document type \"node-test\", node odd not stored"));
  EXPECT_EQ(f.log->filter("conn childNodeAdded").size(), 3);

  // A detached node: no hooks, no notice, no store; a write to its attribute
  // runs only the attribute's hooks.
  auto loose = f.node("loose");
  auto looseHook = hook(f, "loose");
  loose->addOperator(looseHook);
  auto label = std::make_shared<ServerAttributeSimple>(f.doc.get(), "label", f.text("a"), Text);
  label->addOperator(hook(f, "attr"));
  f.log->clear();
  loose->addChildAttribute(label, true);
  EXPECT_TRUE(label->setSerializedValue(f.text("b"), 1));
  EXPECT_EQ(lines(*f.log), lines(QStringList({"attr valueSetSimple label"})));
  // Once attached, adding the same attribute again fires everything.
  f.doc->rootNode()->addChildNode(loose, false);
  f.log->clear();
  loose->addChildAttribute(label, true);
  EXPECT_EQ(lines(*f.log), lines(QStringList({"loose childAttributeAdded label", "conn childAttributeAdded loose label",
                                              "store setAttribute label"})));

  // An archived document: hooks and clients, no storage.
  f.doc->setDocumentState(DocumentStateArchived);
  f.log->clear();
  EXPECT_TRUE(label->setSerializedValue(f.text("c"), 1));
  f.doc->rootNode()->addChildNode(f.node("late"), true);
  EXPECT_EQ(f.log->filter("conn ").size(), 2);
  EXPECT_TRUE(serverNodeStoreLines(*f.log).isEmpty());

  // A document without a node-type table stores nothing of a node and says why.
  f.doc->setDocumentState(DocumentStateActiveAutosave);
  f.doc->setNodeTypes(nullptr);
  f.log->clear();
  f.trace.clear();
  EXPECT_TRUE(label->setSerializedValue(f.text("d"), 1));
  EXPECT_TRUE(serverNodeStoreLines(*f.log).isEmpty());
  EXPECT_EQ(item->attributeTypeDefinition("label", Text), nullptr);
  EXPECT_TRUE(f.trace.contains("ServerNode::attributeTypeDefinition # Document lacks type model"));
}

// Size limits hold whoever writes.
TEST(ServerAttributeLimits, ValueBytesAndVectorElements)
{
  NodeFixture f;
  auto item = f.attach("item");
  auto label = std::make_shared<ServerAttributeSimple>(f.doc.get(), "label", Text);
  item->addChildAttribute(label, false);
  auto numbers = std::make_shared<ServerAttributeVectorContainer>(f.doc.get(), "numbers", Vector | Int);
  item->addChildAttribute(numbers, false);
  EXPECT_EQ(ServerAttribute::maxValueBytes(), ServerAttribute::DefaultMaxValueBytes);
  EXPECT_EQ(ServerAttribute::maxVectorElements(), ServerAttribute::DefaultMaxVectorElements);
  ServerAttribute::setMaxValueBytes(16);
  ServerAttribute::setMaxVectorElements(2);
  f.log->clear();
  EXPECT_TRUE(label->setSerializedValue(f.text("short"), 1));
  EXPECT_FALSE(label->setSerializedValue(f.text("rather longer text"), 1));
  EXPECT_EQ(label->stringValue(), std::optional<QString>("short"));
  EXPECT_TRUE(numbers->setValues(f.i32(1) + f.i32(2), 2, 1));
  EXPECT_FALSE(numbers->setValues(f.i32(1) + f.i32(2) + f.i32(3), 3, 1));
  EXPECT_FALSE(numbers->elementInsert(2, f.i32(3), 1));
  EXPECT_EQ(numbers->size(), 2u);
  EXPECT_EQ(f.log->filter("conn ").size(), 2);
  EXPECT_TRUE(f.trace.contains("ServerAttributeSimple::setSerializedValue # label: 24 bytes exceed the limit of 16, "
                               "refused"));
  ServerAttribute::setMaxValueBytes(ServerAttribute::DefaultMaxValueBytes);
  ServerAttribute::setMaxVectorElements(ServerAttribute::DefaultMaxVectorElements);
}

// Vector changes: the document first, then storage; erase stores first, while
// the element is still there; undeclared vectors stay out of storage.
TEST(ServerNodeOrder, VectorChanges)
{
  NodeFixture f;
  auto item = f.attach("vec", "test_vector");
  auto numbers = std::make_shared<ServerAttributeVectorContainer>(f.doc.get(), "numbers", Vector | Int);
  auto stray = std::make_shared<ServerAttributeVectorContainer>(f.doc.get(), "stray", Vector | Int);
  item->addChildAttribute(numbers, false);
  item->addChildAttribute(stray, false);
  f.log->clear();
  EXPECT_TRUE(numbers->setValues(f.i32(1) + f.i32(2), 2, 1));
  EXPECT_TRUE(numbers->elementInsert(1, f.i32(5), 1));
  EXPECT_TRUE(numbers->elementChange(0, f.i32(6), 1));
  EXPECT_TRUE(numbers->elementErase(2, 1));
  EXPECT_TRUE(stray->setValues(f.i32(1), 1, 1));
  EXPECT_EQ(
    lines(*f.log),
    lines(QStringList({"conn attributeVectorChanged numbers", "store setAttributeVector numbers",
                       "conn attributeVectorElementInserted numbers 1", "store attributeVectorElementInsert numbers 1",
                       "conn attributeVectorElementChanged numbers 0", "store attributeVectorElementChange numbers 0",
                       "store attributeVectorElementErase numbers 2 (size 3)",
                       "conn attributeVectorElementErased numbers 2", "conn attributeVectorChanged stray"})));
}

// The tree operations of a node and their edge cases.
TEST(ServerNodeTree, ChildrenAncestorsAndAttributes)
{
  NodeFixture f;
  auto root = f.doc->rootNode();
  auto rootHook = hook(f, "root");
  root->addOperator(rootHook);
  auto a = f.attach("a");
  f.log->clear();
  // Adding to the parent it has already: nothing.
  root->addChildNode(a, true);
  EXPECT_TRUE(f.log->isEmpty());
  // Another node under a taken name: logged, replaced, no removal hook.
  auto a2 = f.node("a");
  a2->setGuid("a2");
  root->addChildNode(a2, false);
  EXPECT_TRUE(f.trace.contains("ServerNode::addChildNode # Overwriting child node \"a\""));
  EXPECT_EQ(lines(*f.log), lines(QStringList({"root childNodeAdded a2"})));
  EXPECT_EQ(root->childNode("a"), a2);

  // A node never goes below its own subtree.
  auto b = f.attach("b", "test_item", a2);
  f.log->clear();
  b->addChildNode(a2, true);
  a2->changeParentNode(b);
  EXPECT_EQ(a2->parent(), root.get());
  EXPECT_TRUE(f.log->isEmpty());
  EXPECT_TRUE(f.trace.contains("ServerNode::changeParentNode # Node \"a\" cannot move below itself"));

  EXPECT_FALSE(a2->hasAncestor(a2.get()));
  EXPECT_TRUE(b->hasAncestor(root.get()));
  EXPECT_TRUE(b->hasAncestor(a2.get()));
  EXPECT_FALSE(root->hasAncestor(b.get()));

  // Children by byte order of their names: unsigned bytes, a zero byte
  // like any other, a name before the longer ones it begins.
  const QByteArray withZero("al\0b", 4);
  for (const QByteArray& name : {QByteArray("beta"), QByteArray("Zulu"), QByteArray("alpha"),
                                 QByteArray("\xc3\xa9t\xc3\xa9"), QByteArray("alphabet"), withZero, QByteArray("al")})
    f.attach(name, "test_item", b);
  QList<QByteArray> order;
  for (const auto& [name, child] : b->childNodes())
    order << name;
  EXPECT_EQ(order, QList<QByteArray>({"Zulu", "al", withZero, "alpha", "alphabet", "beta", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(b->childNode(withZero)->name(), withZero);
  EXPECT_EQ(b->childNode("al")->name(), "al");
  EXPECT_EQ(b->childNode(QByteArray("al\0", 3)), nullptr);
  EXPECT_EQ(root->childNodeCountRecursive(), 9);

  // Removing the first of three attributes moves the last into its place.
  for (const QByteArray name : {"title", "label", "count"})
    b->addChildAttribute(std::make_shared<ServerAttributeSimple>(f.doc.get(), name, Text), false);
  b->removeChildAttribute("title");
  QList<QByteArray> names;
  for (const auto& [name, attribute] : b->childAttributes())
    names << name;
  EXPECT_EQ(names, QList<QByteArray>({"count", "label"}));
  EXPECT_EQ(root->attributeCountRecursive(), 2);

  // The transient flag: set on the subtree, and a node already transient is
  // not walked again.
  b->setIsTransientNode(true);
  EXPECT_TRUE(b->childNode("alpha")->isTransientNode());
  b->childNode("alpha")->setIsTransientNode(false);
  b->setIsTransientNode(true);
  EXPECT_FALSE(b->childNode("alpha")->isTransientNode());
  // Below the (stored) root a transient node still counts as attached.
  EXPECT_TRUE(b->isAttached());

  EXPECT_FALSE(a2->isCanvasDocument());
  EXPECT_TRUE(f.node("c", "canvas_document")->isCanvasDocument());
  EXPECT_TRUE(f.node("d", "server_index_folder")->isFolder());
}

// A child added at the place `childPlace` found: taken while the children
// are unchanged, and found again after any change between the look-up and
// the add (a neighbour added or removed, the name taken meanwhile), or for
// a child of another name; the children stay in byte order, each once.
TEST(ServerNodeTree, AddAtAFoundPlace)
{
  struct Case
  {
    const char* name;
    /// What happens between the look-up of "c" and the add.
    std::function<void(NodeFixture&, const std::shared_ptr<ServerNode>&)> meanwhile;
    QByteArray added;
    QList<QByteArray> order;
    bool overwritten;
  };
  const auto noChange = [](NodeFixture&, const std::shared_ptr<ServerNode>&) {};
  const std::vector<Case> cases = {
    {"unchanged", noChange, "c", {"b", "c", "d", "f"}, false},
    {"a neighbour added before",
     [](NodeFixture& f, const std::shared_ptr<ServerNode>& p) { f.attach("bb", "test_item", p); },
     "c",
     {"b", "bb", "c", "d", "f"},
     false},
    {"a neighbour added after",
     [](NodeFixture& f, const std::shared_ptr<ServerNode>& p) { f.attach("cc", "test_item", p); },
     "c",
     {"b", "c", "cc", "d", "f"},
     false},
    {"the place's child removed",
     [](NodeFixture&, const std::shared_ptr<ServerNode>& p) { p->removeChildNode("d"); },
     "c",
     {"b", "c", "f"},
     false},
    {"the name taken meanwhile",
     [](NodeFixture& f, const std::shared_ptr<ServerNode>& p) { f.attach("c", "test_item", p); },
     "c",
     {"b", "c", "d", "f"},
     true},
    {"another name", noChange, "e", {"b", "d", "e", "f"}, false},
  };
  for (const Case& c : cases)
  {
    NodeFixture f;
    auto parent = f.attach("parent");
    for (const char* name : {"f", "b", "d"})
      f.attach(name, "test_item", parent);
    EXPECT_EQ(parent->childPlace("d").child, parent->childNode("d")) << c.name;
    const ServerNode::ChildPlace place = parent->childPlace("c");
    EXPECT_EQ(place.child, nullptr) << c.name;
    c.meanwhile(f, parent);
    auto child = f.node(c.added);
    child->setGuid("added-" + c.added);
    f.trace.clear();
    parent->addChildNode(child, true, place);
    QList<QByteArray> order;
    for (const auto& [name, node] : parent->childNodes())
      order << name;
    EXPECT_EQ(order, c.order) << c.name;
    EXPECT_EQ(parent->childNode(c.added), child) << c.name;
    EXPECT_EQ(child->parent(), parent.get()) << c.name;
    EXPECT_EQ(f.trace.contains("Overwriting child node"), c.overwritten) << c.name;
  }
}

// The print-out of a subtree.
TEST(ServerNodeTree, DebugDump)
{
  NodeFixture f;
  auto item = f.attach("item");
  item->addChildAttribute(std::make_shared<ServerAttributeSimple>(f.doc.get(), "label", Text), false);
  f.attach("child", "test_group", item);
  testing::internal::CaptureStdout();
  item->debugDump(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Node: item (test_item)\n"
                                                    ". Attribute: label\n"
                                                    ". Node: child (test_group)\n");
}

// Typed values and the toolkit copy of a subtree.
TEST(ServerNodeValues, TypedAccessorsAndAttrixCopy)
{
  NodeFixture f;
  auto item = f.attach("item");
  // Created on first write, recorded (document and storage hear of it).
  auto label = item->setStringAttributeValue("label", QStringLiteral("hello"));
  ASSERT_TRUE(label);
  EXPECT_EQ(label->type(), Text);
  EXPECT_EQ(lines(*f.log), lines(QStringList({"conn childAttributeAdded item label", "store setAttribute label"})));
  EXPECT_EQ(item->stringAttributeValue("label"), std::optional<QString>("hello"));
  // Written again through the existing attribute.
  f.log->clear();
  EXPECT_EQ(item->setStringAttributeValue("label", QStringLiteral("again")), label);
  EXPECT_EQ(lines(*f.log), lines(QStringList({"conn attributeSimpleChanged label", "store setAttributeSimple label"})));
  item->setIntAttributeValue("count", -5);
  item->setInt64AttributeValue("stamp", int64_t(1) << 40);
  item->setBoolAttributeValue("flag", true);
  EXPECT_EQ(item->intAttributeValue("count"), std::optional<int>(-5));
  EXPECT_EQ(item->int64AttributeValue("stamp"), std::optional<int64_t>(int64_t(1) << 40));
  EXPECT_EQ(item->boolAttributeValue("flag"), std::optional<bool>(true));
  // Empty: missing, another type, never set.
  EXPECT_FALSE(item->stringAttributeValue("missing"));
  EXPECT_FALSE(item->intAttributeValue("label"));
  item->addChildAttribute(std::make_shared<ServerAttributeSimple>(f.doc.get(), "title", Text), false);
  EXPECT_FALSE(item->stringAttributeValue("title"));
  // A vector is not simple: the setter throws, the getter is empty.
  item->addChildAttribute(std::make_shared<ServerAttributeVectorContainer>(f.doc.get(), "numbers", Vector | Int),
                          false);
  EXPECT_FALSE(item->intAttributeValue("numbers"));
  try
  {
    item->setIntAttributeValue("numbers", 1);
    ADD_FAILURE() << "a vector attribute must refuse a typed write";
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_STREQ(e.what(), "'numbers' is not a simple attribute");
  }
  // Bytes that do not decode give an empty value, not a throw.
  item->addChildAttribute(std::make_shared<ServerAttributeSimple>(f.doc.get(), "owner", QByteArray("\x01"), Int),
                          false);
  EXPECT_FALSE(item->intAttributeValue("owner"));

  // The toolkit copy: children as child attributes, simple values decoded,
  // vectors and undecodable values left out.
  f.attach("inner", "test_group", item)->setIntAttributeValue("count", 9);
  std::unique_ptr<Attrix::Node> copy = item->toAttrixNode();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name(), QByteArray("item"));
  auto* text = dynamic_cast<Attrix::AttributeT<QString>*>(copy->attribute("label"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->value(), QStringLiteral("again"));
  EXPECT_FALSE(copy->attribute("numbers"));
  EXPECT_FALSE(copy->attribute("owner"));
  auto* inner = dynamic_cast<Attrix::Node*>(copy->attribute("inner"));
  ASSERT_TRUE(inner);
  auto* count = dynamic_cast<Attrix::AttributeT<int>*>(inner->attribute("count"));
  ASSERT_TRUE(count);
  EXPECT_EQ(count->value(), 9);
}

// Walks over a depth a client controls never recurse: a chain of 200,000
// nodes is counted, flagged, re-guided, searched and destroyed.
TEST(ServerNodeTree, DeepChains)
{
  NodeFixture f;
  auto top = f.attach("top");
  std::shared_ptr<ServerNode> last = top;
  constexpr int Depth = 200000;
  for (int i = 0; i < Depth; ++i)
  {
    auto next = std::make_shared<ServerNode>(f.doc.get());
    next->setName("n");
    next->setTypeName("test_item");
    last->addChildNode(next, false);
    last = next;
  }
  EXPECT_EQ(top->childNodeCountRecursive(), Depth);
  EXPECT_TRUE(last->isAttached());
  EXPECT_TRUE(last->hasAncestor(top.get()));
  top->setIsTransientNode(true);
  EXPECT_TRUE(last->isTransientNode());
  top->setIsTransientNode(false);
  top->recreateGuidRecursive();
  EXPECT_EQ(last->guid().size(), 36);
  const uint32_t before = ServerNode::totalNodeCount();
  last.reset();
  f.doc->rootNode()->removeChildNode("top");
  top.reset();
  EXPECT_EQ(ServerNode::totalNodeCount(), before - Depth - 1);
}
