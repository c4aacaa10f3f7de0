// QuillonActionTest.cpp - coded actions without a server: both lookups with
// the tie-break after a removal, the change notices of the map, the
// factory's types and defaults, and "Connection lost" outside a document.
#include <Fabrel/documents/QuillonAction.hpp>
#include <Fabrel/documents/QuillonActionMap.hpp>
#include <Fabrel/items/Folder.hpp>

#include <Tandel/elements/ElementFactory.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Fabrel;
using Attrix::Attribute;

namespace
{
  QuillonAction* addAction(QuillonActionMap& map, const char* name, const char* scheme, const QString& target,
                           int64_t code)
  {
    auto* action = new QuillonAction();
    action->scheme.setValue(QString::fromLatin1(scheme), Attribute::USER);
    action->target.setValue(target, Attribute::USER);
    action->code.setValue(code, Attribute::USER);
    map.addAttribute(name, action);
    return action;
  }
} // namespace

// The first match in child order wins; a removal moves the last child into
// the freed place, so afterwards the later-made action comes first.
TEST(QuillonAction, LookupsAndTieBreakAfterRemoval)
{
  QuillonActionMap map;
  EXPECT_EQ(map.findQuillonActionByCode(1), nullptr);
  EXPECT_EQ(map.findQuillonAction(QStringLiteral("open_canvas"), "c1"), nullptr);
  QuillonAction* a = addAction(map, "a", "open_canvas", QStringLiteral("c1"), 5);
  QuillonAction* filler = addAction(map, "b", "open_canvas", QStringLiteral("c2"), 6);
  QuillonAction* c = addAction(map, "c", "open_canvas", QStringLiteral("c3"), 6);
  QuillonAction* d = addAction(map, "d", "open_canvas", QStringLiteral("c1"), 7);
  EXPECT_EQ(map.findQuillonActionByCode(5), a);
  EXPECT_EQ(map.findQuillonActionByCode(6), filler);
  EXPECT_EQ(map.findQuillonAction(QStringLiteral("open_canvas"), "c1"), a);
  EXPECT_EQ(map.findQuillonAction(QStringLiteral("open_personal_folder"), "c1"), nullptr);
  EXPECT_EQ(map.findQuillonAction(QStringLiteral("open_canvas"), "C1"), nullptr);
  // The code's bits as an unsigned value.
  QuillonAction* negative = addAction(map, "e", "open_canvas", QStringLiteral("c4"), -2);
  EXPECT_EQ(map.findQuillonActionByCode(uint64_t(-2)), negative);

  map.removeAttribute(filler);
  delete filler;
  // Child order is now a, e, c, d: "e" took the freed place.
  map.removeAttribute(a);
  delete a;
  // And now d, e, c: "d" comes before "c".
  EXPECT_EQ(map.findQuillonActionByCode(6), c);
  c->code.setValue(7, Attribute::USER);
  EXPECT_EQ(map.findQuillonActionByCode(7), d);
  EXPECT_EQ(map.findQuillonAction(QStringLiteral("open_canvas"), "c1"), d);
}

// The target is compared as Latin-1 text.
TEST(QuillonAction, TargetComparedAsLatin1Text)
{
  QuillonActionMap map;
  QuillonAction* action = addAction(map, "a", "open_canvas", QString::fromUtf8("caf\xc3\xa9"), 1);
  EXPECT_EQ(map.findQuillonAction(QStringLiteral("open_canvas"), QByteArray("caf\xe9")), action);
  EXPECT_EQ(map.findQuillonAction(QStringLiteral("open_canvas"), QByteArray("caf\xc3\xa9")), nullptr);
}

// Added, removed, or a value changed: one notice each with the action; a
// child that is no action, or an action outside a map, notifies nobody.
TEST(QuillonAction, ActionsChanged)
{
  QuillonActionMap map;
  std::vector<QuillonAction*> heard;
  map.actionsChanged.addListener([&heard](QuillonAction* action) { heard.push_back(action); });
  QuillonAction* action = addAction(map, "a", "open_canvas", QStringLiteral("c1"), 1);
  EXPECT_EQ(heard, std::vector<QuillonAction*>({action}));
  action->target.setValue(QStringLiteral("c2"), Attribute::USER);
  EXPECT_EQ(heard, std::vector<QuillonAction*>({action, action}));
  map.addAttribute("folder", new Folder());
  EXPECT_EQ(heard.size(), 2u);
  map.removeAttribute(action);
  EXPECT_EQ(heard, std::vector<QuillonAction*>({action, action, action}));
  action->code.setValue(9, Attribute::USER);
  EXPECT_EQ(heard.size(), 3u);
  delete action;
  // An action destroyed inside the map leaves it first, and is heard.
  QuillonAction* doomed = addAction(map, "b", "open_canvas", QStringLiteral("c3"), 3);
  heard.clear();
  delete doomed;
  EXPECT_EQ(heard, std::vector<QuillonAction*>({doomed}));
  EXPECT_EQ(map.findQuillonActionByCode(3), nullptr);
}

TEST(QuillonAction, FactoryAndDefaults)
{
  auto factory = QuillonActionMap::elementFactory();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(QuillonActionMap::elementFactory(), factory);
  EXPECT_EQ(QuillonActionMap::documentType(), QByteArray("quillon-action"));
  std::unique_ptr<Tandel::Element> made = factory->create("quillon_action");
  auto* action = dynamic_cast<QuillonAction*>(made.get());
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->flags(), 1u);
  EXPECT_EQ(action->scheme.value(), QString());
  EXPECT_EQ(action->target.value(), QString());
  EXPECT_EQ(action->code.value(), 0);
  for (const char* name : {"scheme", "target", "code"})
    EXPECT_FALSE(action->attribute(name)->isValueDefinedOnLayer(Attribute::USER)) << name;
  std::unique_ptr<Tandel::Element> map = factory->create("quillon_action_map");
  EXPECT_NE(dynamic_cast<QuillonActionMap*>(map.get()), nullptr);
  EXPECT_EQ(map->flags(), 1u);
  EXPECT_EQ(factory->create("tessary_note"), nullptr);
}

// Outside an open document the future has failed already and nothing moved.
TEST(QuillonAction, ConnectionLostWithoutDocument)
{
  QuillonActionMap map;
  QuillonAction* action = addAction(map, "a", "open_canvas", QStringLiteral("c1"), 1);
  Async::Future<Async::Unit> future = map.setQuillonAction(QStringLiteral("open_canvas"), "c2", 1);
  ASSERT_TRUE(future.isReady());
  ASSERT_TRUE(future.hasException());
  EXPECT_EQ(std::string(future.result().exception().what()), "Connection lost");
  EXPECT_EQ(map.findQuillonActionByCode(1), action);
  EXPECT_EQ(action->target.value(), QStringLiteral("c1"));
  int actions = 0;
  for (const auto& [name, child] : map.attributes())
    actions += dynamic_cast<QuillonAction*>(child) ? 1 : 0;
  EXPECT_EQ(actions, 1);
}
