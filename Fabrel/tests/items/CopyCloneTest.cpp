// CopyCloneTest.cpp - the copy rule (user layer only, class check, "pinned"
// never copied), titles, cloning and depth normalisation.
#include "ItemTestSupport.hpp"

#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/CanvasLink.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Note.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using Attrix::Attribute;

namespace
{
  // A canvas element class that no factory knows.
  class Unregistered : public Fabrel::CanvasElement
  {};

  // Deletes every element below `root`, deepest first, so that the node
  // model's own (recursive) destruction never meets a deep tree.
  void destroyBelow(Attrix::Node& root)
  {
    // Each element enters this list when its parent is visited, so a parent stands before
    // everything below it. Nothing is deleted until the walk is over, which keeps the attribute
    // loops and the stack free of dangling pointers.
    std::vector<Attrix::Node*> order;
    std::vector<Attrix::Node*> stack{&root};
    while (!stack.empty())
    {
      Attrix::Node* node = stack.back();
      stack.pop_back();
      for (const auto& [name, child] : node->attributes())
        if (auto* element = dynamic_cast<Fabrel::CanvasElement*>(child))
        {
          order.push_back(element);
          stack.push_back(element);
        }
    }
    // Going backwards deletes children before their parent, so each destructor meets a node
    // without element children. The root is not in the list and stays with the caller.
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      delete *it;
  }

  // Counts the change notifications that one attribute sends while the action runs.
  int changesOf(Attrix::Attribute& attribute, std::function<void()> action)
  {
    int count = 0;
    const int id = attribute.addListener([&count] { ++count; }, Attribute::CHANGE_ROLE);
    action();
    // The listener holds a reference to the local count, so it has to be gone before this function
    // returns.
    attribute.removeListener(id);
    return count;
  }
}

TEST(CopyValues, OnlyUserLayerValuesAreCopied)
{
  Fabrel::CanvasLink source;
  Fabrel::CanvasLink target;
  // The target's own user value must survive a copy from a source that has no user value for the
  // scale.
  target.scale().setValue(3.0f, Attribute::USER);
  // The source holds only defaults besides its constructor's size.
  EXPECT_TRUE(target.copyValues(source));
  EXPECT_EQ(target.scale().value(), 3.0f);

  source.location() = Geomi::Vector2f(5.0f, 6.0f);
  source.depth().setValue(4.0f, Attribute::USER);
  source.title() = QStringLiteral("Other canvas");
  source.scale().setValue(7.0f, Attribute::DEFAULT); // not on the user layer
  // The copy runs inside the counted action, so a location written one component at a time would
  // show up as two changes.
  const int locationChanges = changesOf(target.location(), [&] { EXPECT_TRUE(target.copyValues(source)); });
  EXPECT_EQ(locationChanges, 1); // both components, one change
  EXPECT_EQ(target.location().value(), Geomi::Vector2f(5.0f, 6.0f));
  EXPECT_EQ(target.depth().value(), 4.0f);
  EXPECT_EQ(target.title().value(), QStringLiteral("Other canvas"));
  EXPECT_EQ(target.scale().value(), 3.0f);
}

TEST(CopyValues, PinnedStaysBehind)
{
  Fabrel::CanvasLink source;
  Fabrel::CanvasLink target;
  source.pinned().setValue(true, Attribute::USER);
  // The size is a control: it has to arrive, which shows that the copy did run and left out
  // "pinned" alone.
  source.size().setValue(Geomi::SizeT<float>(10.0f, 20.0f), Attribute::USER);
  EXPECT_TRUE(target.copyValues(source));
  EXPECT_FALSE(target.pinned().value());
  // A false value could also have been copied, so the layer is checked as well: the copy must not
  // write "pinned" at all.
  EXPECT_FALSE(target.pinned().isValueDefinedOnLayer(Attribute::USER));
  EXPECT_EQ(target.size().value(), Geomi::SizeT<float>(10.0f, 20.0f));
}

TEST(CopyValues, OtherClassesAreRefusedAndNothingChanges)
{
  Fabrel::CanvasLink link;
  // The source gets a user value for an attribute that the note has too, so a copy made in spite
  // of the class check would show on the note's user layer.
  link.location() = Geomi::Vector2f(1.0f, 2.0f);
  Fabrel::Note note;
  EXPECT_FALSE(note.copyValues(link));
  EXPECT_FALSE(note.location().isValueDefinedOnLayer(Attribute::USER));
  Fabrel::Connector connector;
  EXPECT_FALSE(connector.copyValues(note));
  EXPECT_FALSE(note.copyValues(connector));
}

TEST(CopyValues, ConnectorCopiesItsUserValuesOnly)
{
  Fabrel::Connector source;
  source.dst() = QStringLiteral("item-2");
  ASSERT_TRUE(source.dstTip().set(QStringLiteral("solid-equilateral-triangle"), Attribute::USER));
  Fabrel::Connector target;
  target.lineWidth().setValue(9.0f, Attribute::USER);
  EXPECT_TRUE(target.copyValues(source));
  std::vector<QByteArray> userValues;
  for (const ItemTest::AttributeRow& row : ItemTest::rows(target))
    if (row.onUser)
      userValues.push_back(row.name);
  // The result joins both sides: "dst" and "dst-tip" came from the source, and "line-width" is the
  // target's own 9. The comparison also depends on the order in which rows() lists the attributes.
  EXPECT_EQ(userValues, (std::vector<QByteArray>{"dst", "dst-tip", "line-width"}));
  EXPECT_EQ(target.dst().value(), QStringLiteral("item-2"));
  EXPECT_EQ(target.dstTip().asString(), QStringLiteral("solid-equilateral-triangle"));
  EXPECT_EQ(target.uiTitle(), QStringLiteral("Connector"));
}

TEST(CopyValues, AnchorKeepsItsNameAndId)
{
  Fabrel::Anchor source;
  source.anchorName() = QStringLiteral("Entry");
  source.location() = Geomi::Vector2f(3.0f, 4.0f);
  Fabrel::Anchor target;
  // The id is read before the copy so that it can be compared with itself afterwards. The location
  // does travel, so the copy was not simply refused.
  const int64_t id = target.anchorId().value();
  EXPECT_TRUE(target.copyValues(source));
  EXPECT_EQ(target.anchorName().value(), QString());
  EXPECT_EQ(target.anchorId().value(), id);
  EXPECT_EQ(target.location().value(), Geomi::Vector2f(3.0f, 4.0f));
}

TEST(Titles, TitleRulesPerClass)
{
  Fabrel::CanvasLink link;
  EXPECT_EQ(link.uiTitle(), QStringLiteral("Link to canvas"));
  link.title() = QStringLiteral("  Plan  ");
  EXPECT_EQ(link.uiTitle(), QStringLiteral("  Plan  ")); // not trimmed
  Fabrel::ConnectorContainer container;
  EXPECT_EQ(container.uiTitle(), QStringLiteral("Canvas element"));

  struct Case
  {
    const char* name;
    const char* title;
  };
  // Unlike a link's title, an anchor's name is tidied for display: outer white space goes and
  // inner runs shrink to one space, so "\tTab\nline " gives "Tab line". A name with nothing left,
  // such as four blanks, gives "New anchor".
  for (const Case& c : std::vector<Case>{
         {"  Two   words  ", "Two words"}, {"", "New anchor"}, {"    ", "New anchor"}, {"\tTab\nline ", "Tab line"}})
  {
    Fabrel::Anchor anchor;
    anchor.anchorName() = QString::fromUtf8(c.name);
    EXPECT_EQ(anchor.uiTitle(), QString::fromUtf8(c.title)) << c.name;
  }
}

TEST(Cloning, FreshNamesAndUnknownChildrenLeftOut)
{
  auto factory = ItemTest::itemFactory();
  Fabrel::CanvasLink parent;
  parent.initName();
  parent.title() = QStringLiteral("Parent");
  // The original names are kept so that the clone's children can be shown to use none of them.
  std::vector<QByteArray> childNames;
  for (int i = 0; i < 3; ++i)
  {
    // The notes are not deleted here, because a node destroys the children added to it.
    auto* note = new Fabrel::Note();
    note->initName();
    note->text() = QStringLiteral("note %1").arg(i);
    childNames.push_back(note->name());
    parent.addAttribute(note->name(), note);
    // A grandchild, cloned through the walk as well.
    auto* anchor = new Fabrel::Anchor();
    anchor->initName();
    anchor->anchorName() = QStringLiteral("kept out by the copy rule");
    note->addAttribute(anchor->name(), anchor);
  }
  auto* unknown = new Unregistered();
  unknown->initName();
  parent.addAttribute(unknown->name(), unknown);

  std::unique_ptr<Fabrel::CanvasElement> clone = parent.cloneElement(factory);
  ASSERT_NE(clone, nullptr);
  auto* link = dynamic_cast<Fabrel::CanvasLink*>(clone.get());
  ASSERT_NE(link, nullptr);
  // The clone gets a name of its own, while the title, a user value, is copied.
  EXPECT_NE(link->name(), parent.name());
  EXPECT_EQ(link->name().size(), 36);
  EXPECT_EQ(link->title().value(), QStringLiteral("Parent"));
  std::vector<Fabrel::Note*> notes;
  int others = 0;
  for (const auto& [name, child] : link->attributes())
  {
    if (auto* note = dynamic_cast<Fabrel::Note*>(child))
    {
      EXPECT_EQ(name, note->name());
      EXPECT_EQ(std::count(childNames.begin(), childNames.end(), name), 0);
      notes.push_back(note);
    }
    else if (dynamic_cast<Fabrel::CanvasElement*>(child))
    {
      // A note is a CanvasElement too, so this branch comes second and counts only elements of
      // other classes. Plain value attributes fail both casts and are passed over.
      ++others;
    }
  }
  EXPECT_EQ(others, 0); // the unknown class is left out
  ASSERT_EQ(notes.size(), 3u);
  for (size_t i = 0; i < notes.size(); ++i)
  {
    // The notes were collected in attribute order, so matching text i to position i also shows
    // that cloning keeps the order of siblings.
    EXPECT_EQ(notes[i]->text().value(), QStringLiteral("note %1").arg(i));
    int anchors = 0;
    for (const auto& [name, child] : notes[i]->attributes())
      if (auto* anchor = dynamic_cast<Fabrel::Anchor*>(child))
      {
        ++anchors;
        // The anchor itself is cloned, but its name is not, since the clone follows the same rule
        // as copyValues().
        EXPECT_EQ(anchor->anchorName().value(), QString());
      }
    EXPECT_EQ(anchors, 1);
  }
  // A class the factory does not know gives no clone at all.
  EXPECT_EQ(unknown->cloneElement(factory), nullptr);
  EXPECT_EQ(parent.cloneElement(nullptr), nullptr);
}

namespace
{
  // The three lists run in parallel, one entry per sibling: the depth before, the depth after, and
  // whether normalising wrote a user value.
  struct DepthCase
  {
    const char* name;
    std::vector<float> before;
    std::vector<float> after;
    std::vector<bool> written;
  };

  constexpr float inf = std::numeric_limits<float>::infinity();

  class NormalizeDepth : public testing::TestWithParam<DepthCase>
  {};
}

TEST_P(NormalizeDepth, RenumbersSiblings)
{
  const DepthCase& c = GetParam();
  Fabrel::ConnectorContainer root;
  std::vector<Fabrel::Note*> notes;
  for (float depth : c.before)
  {
    auto* note = new Fabrel::Note();
    note->initName();
    // The starting depth goes on the default layer, so a user value found afterwards can only come
    // from normalizeDepth(). Starting on the user layer would hide which siblings were rewritten.
    note->depth().setValue(depth, Attribute::DEFAULT);
    root.addAttribute(note->name(), note);
    notes.push_back(note);
  }
  Fabrel::CanvasLocation::normalizeDepth(root);
  for (size_t i = 0; i < notes.size(); ++i)
  {
    EXPECT_EQ(notes[i]->depth().value(), c.after[i]) << i;
    // An element of vector<bool> may be a proxy object, so the cast gives the comparison a plain
    // bool.
    EXPECT_EQ(notes[i]->depth().isValueDefinedOnLayer(Attribute::USER), bool(c.written[i])) << i;
  }
}

// Siblings are taken in order of depth, not of insertion, and one too close to its predecessor
// moves to one above it: 3, 20, 3.4 gives 3, 20, 4, with only the last written. Zero or minus
// infinity at the bottom becomes 10, which pushes a following 2 to 11. Plus infinity and NaN count
// as topmost and get a finite depth, so NaN beside 5 becomes 6.
INSTANTIATE_TEST_SUITE_P(Cases, NormalizeDepth,
                         testing::Values(DepthCase{"Zeros", {0, 0, 0}, {10, 11, 12}, {true, true, true}},
                                         DepthCase{"CloseDepths", {1, 1.2f, 5}, {1, 2, 5}, {false, true, false}},
                                         DepthCase{"Unsorted", {3, 20, 3.4f}, {3, 20, 4}, {false, false, true}},
                                         DepthCase{"MinusInfinity", {-inf, 2}, {10, 11}, {true, true}},
                                         DepthCase{"PlusInfinity", {2, inf}, {2, 3}, {false, true}},
                                         DepthCase{"NotANumber", {std::nanf(""), 5}, {6, 5}, {true, false}},
                                         DepthCase{"Empty", {}, {}, {}}),
                         [](const testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

// Each parent's children are renumbered apart, children first.
TEST(NormalizeDepthTree, ParentsAreSeparate)
{
  Fabrel::ConnectorContainer root;
  auto* a = new Fabrel::Note();
  a->initName();
  a->depth().setValue(50.0f, Attribute::USER);
  root.addAttribute(a->name(), a);
  auto* b = new Fabrel::Note();
  b->initName();
  // Only 0.2 above its sibling, so it is raised to 51.
  b->depth().setValue(50.2f, Attribute::USER);
  root.addAttribute(b->name(), b);
  auto* inner = new Fabrel::Note();
  inner->initName();
  // As the only child of its parent it forms a group of its own, where a depth of 0 becomes 10.
  inner->depth().setValue(0.0f, Attribute::USER);
  a->addAttribute(inner->name(), inner);
  Fabrel::CanvasLocation::normalizeDepth(root);
  EXPECT_EQ(a->depth().value(), 50.0f);
  EXPECT_EQ(b->depth().value(), 51.0f);
  EXPECT_EQ(inner->depth().value(), 10.0f); // not compared with 50
}

// The walk keeps its own stack: a chain far deeper than a thread's stack
// would allow for recursion is normalised and cloned.
TEST(NormalizeDepthTree, DeepChainNeedsNoRecursion)
{
  auto factory = ItemTest::itemFactory();
  Fabrel::ConnectorContainer root;
  Attrix::Node* host = &root;
  const int depth = 200000;
  for (int i = 0; i < depth; ++i)
  {
    auto* note = new Fabrel::ConnectorContainer();
    note->initName();
    host->addAttribute(note->name(), note);
    host = note;
  }
  // The note at the very bottom shows that the walk got there: its depth can become 10 only if the
  // whole chain was followed.
  auto* leaf = new Fabrel::Note();
  leaf->initName();
  host->addAttribute(leaf->name(), leaf);
  Fabrel::CanvasLocation::normalizeDepth(root);
  EXPECT_EQ(leaf->depth().value(), 10.0f);
  std::unique_ptr<Fabrel::CanvasElement> clone = root.cloneElement(factory);
  ASSERT_NE(clone, nullptr);
  int levels = 0;
  const Attrix::Node* walk = clone.get();
  while (walk && walk->attributes().size() > 0)
  {
    const Attrix::Node* next = nullptr;
    // Each level holds one child element among its value attributes; those fail the cast and leave
    // next alone. At the leaf next stays null, which ends the loop after the leaf has been
    // counted.
    for (const auto& [name, child] : walk->attributes())
      if (auto* element = dynamic_cast<const Fabrel::CanvasElement*>(child))
        next = element;
    walk = next;
    ++levels;
  }
  EXPECT_EQ(levels, depth + 2); // the root, the chain and the leaf note
  // Both trees are taken apart by hand before they go out of scope, as the ordinary destructors
  // would recurse through all 200000 levels.
  destroyBelow(*clone);
  destroyBelow(root);
}
