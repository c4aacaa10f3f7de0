// Tests of Attrix::Attribute: listener registrations and their snapshots,
// owners, paths, the serialization layer choice and the default conversions.

#include <Attrix/Attribute.hpp>
#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QString>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using Attrix::Attribute;
using Attrix::Node;

namespace
{
  /// An attribute without a value, exposing the protected notifications.
  class PlainAttribute : public Attribute
  {
  public:
    using Attribute::Attribute;
    QByteArray type() const override { return "plain"; }
    bool deserialize(const Attrix::ArchiveElement&) override { return false; }
    using Attribute::emitDelete;
    using Attribute::emitHostChange;
  };
}

TEST(Attribute, ListenerIdsCountUpAndAreNeverReused)
{
  PlainAttribute a;
  EXPECT_EQ(a.addListener([] {}), 0);
  EXPECT_EQ(a.addListener([] {}), 1);
  EXPECT_TRUE(a.removeListener(1));
  EXPECT_FALSE(a.removeListener(1));
  // Id 1 was freed above, yet the next id is 2. A caller holding an old id can therefore never
  // remove somebody else's registration.
  EXPECT_EQ(a.addListener([] {}), 2);
  EXPECT_TRUE(a.hasListener(0));
  EXPECT_FALSE(a.hasListener(1));
}

TEST(Attribute, EmptyCallbackIsRefused)
{
  TestSupport::LogCapture log;
  PlainAttribute a(nullptr, "x");
  // Ids start at 0, so -1 cannot be mistaken for a registration.
  EXPECT_EQ(a.addListener(Attribute::ListenerFunc()), -1);
  EXPECT_EQ(a.listenerCount(), 0);
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR).size(), 1);
}

// A registration removed during a walk is still called in that walk; one added
// during the walk is not; both take effect in the next walk.
TEST(Attribute, NotificationsWalkASnapshot)
{
  PlainAttribute a;
  std::vector<int> calls;
  // The first callback refers to this variable before the second registration exists, so it is
  // declared here and filled in afterwards.
  int later = -1;
  a.addListener([&] {
    calls.push_back(0);
    a.removeListener(later);
    a.addListener([&] { calls.push_back(9); });
  });
  later = a.addListener([&] { calls.push_back(1); });

  a.emitChange();
  // In the first walk callback 0 removes callback 1 and adds the one that pushes 9, but the walk
  // goes on over its snapshot, giving 0, 1.
  EXPECT_EQ(calls, (std::vector<int>{0, 1}));
  calls.clear();
  a.emitChange();
  // Now callback 1 is gone and one 9 is registered. Callback 0 adds a further 9 during this walk,
  // which is not called yet, so the result is 0, 9 and not 0, 9, 9.
  EXPECT_EQ(calls, (std::vector<int>{0, 9}));
}

TEST(Attribute, CallbackMayRemoveItself)
{
  PlainAttribute a;
  int calls = 0;
  int self = -1;
  // The id is known only once addListener returns, so the callback captures self by reference and
  // reads it when it runs.
  self = a.addListener([&] {
    ++calls;
    a.removeListener(self);
  });
  a.emitChange();
  a.emitChange();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a.listenerCount(), 0);
}

TEST(Attribute, RolesSelectTheNotifications)
{
  struct Row
  {
    int roles;
    int onChange;
    int onHostChange;
    int onDelete;
  };
  const Row rows[] = {
    {Attribute::CHANGE_ROLE, 1, 0, 0},
    {Attribute::DELETE_ROLE, 0, 0, 1},
    {Attribute::CHANGE_ROLE | Attribute::DELETE_ROLE, 1, 0, 1},
    {Attribute::HOST_CHANGE_ROLE, 0, 1, 0},
  };
  // The counter is cleared before each kind of notification, so every expectation sees one kind
  // alone. emitDelete has to come last because it empties the list that the other two need.
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.roles);
    int calls = 0;
    PlainAttribute a;
    a.addListener([&] { ++calls; }, row.roles);
    a.emitChange();
    EXPECT_EQ(calls, row.onChange);
    calls = 0;
    a.emitHostChange();
    EXPECT_EQ(calls, row.onHostChange);
    calls = 0;
    a.emitDelete();
    EXPECT_EQ(calls, row.onDelete);
    EXPECT_EQ(a.listenerCount(), 0) << "emitDelete drops every registration";
  }
}

TEST(Attribute, RemoveByOwnerAndRoles)
{
  Node owner1;
  Node owner2;
  PlainAttribute a;
  // Four registrations that differ in owner or role, so that a removal matching on only one of the
  // two would show.
  a.addListener(&owner1, [] {}, Attribute::CHANGE_ROLE);
  a.addListener(&owner1, [] {}, Attribute::DELETE_ROLE);
  a.addListener(&owner2, [] {}, Attribute::CHANGE_ROLE);
  a.addListener([] {}, Attribute::CHANGE_ROLE);

  EXPECT_TRUE(a.hasListener(&owner1, Attribute::DELETE_ROLE));
  EXPECT_TRUE(a.removeListener(&owner1, Attribute::CHANGE_ROLE));
  EXPECT_FALSE(a.hasListener(&owner1, Attribute::CHANGE_ROLE));
  EXPECT_TRUE(a.hasListener(&owner1, Attribute::DELETE_ROLE));
  // False, because owner1 has no registration with this role; the owner alone is not enough for a
  // match.
  EXPECT_FALSE(a.removeListener(&owner1, Attribute::HOST_CHANGE_ROLE));
  // A null owner matches every owner.
  a.removeListeners(Attribute::CHANGE_ROLE);
  // One of the four went by owner and role, and the owner2 and ownerless ones went just now. What
  // remains is owner1's DELETE_ROLE registration.
  EXPECT_EQ(a.listenerCount(), 1);
}

// The owner keeps its record while one registration remains: its death still
// erases that registration without calling it.
TEST(Attribute, OwnerRecordFollowsItsRegistrations)
{
  PlainAttribute a;
  int calls = 0;
  {
    Node owner;
    const int first = a.addListener(&owner, [&] { ++calls; });
    a.addListener(&owner, [&] { ++calls; });
    // If removing the first registration also made the owner forget the attribute, the second
    // would outlive its owner and be called below.
    EXPECT_TRUE(a.removeListener(first));
  }
  EXPECT_EQ(a.listenerCount(), 0);
  a.emitChange();
  EXPECT_EQ(calls, 0);
}

// An attribute deleted before the owner of a registration on it leaves the
// owner's records; the owner's later death must not touch it.
TEST(Attribute, AttributeDeletedBeforeItsListenerOwner)
{
  auto owner = std::make_unique<Node>();
  auto a = std::make_unique<PlainAttribute>();
  int deleted = 0;
  a->addListener(owner.get(), [&] { ++deleted; }, Attribute::DELETE_ROLE);
  a.reset();
  EXPECT_EQ(deleted, 1);
  // No expectation follows. A record left behind in the owner would show here as an access to the
  // destroyed attribute.
  owner.reset();
}

TEST(Attribute, OwnerBeingDestroyedGetsMinusOne)
{
  struct DyingNode : Node
  {
    int registerDuringDestruction(Attribute& a)
    {
      // The node is only marked as dying and is still a complete object, so the refusal can be
      // observed from outside a real destructor.
      setBeingDestroyed();
      return a.addListener(this, [] {});
    }
  };
  PlainAttribute a;
  DyingNode n;
  EXPECT_EQ(n.registerDuringDestruction(a), -1);
  EXPECT_EQ(a.listenerCount(), 0);
}

// A change callback that destroys the owner of a later registration: that
// registration went with its owner and is not called.
TEST(Attribute, RegistrationOfAnOwnerThatDiedDuringTheWalkIsSkipped)
{
  PlainAttribute a;
  auto owner = std::make_unique<Node>();
  bool laterCalled = false;
  // The walk's snapshot still contains the second registration after its owner has died. Unlike a
  // registration removed by id, which is still called in the current walk, this one must be
  // skipped, because its callback may use the dead owner.
  a.addListener([&] { owner.reset(); });
  a.addListener(owner.get(), [&] { laterCalled = true; });
  a.emitChange();
  EXPECT_FALSE(laterCalled);
  EXPECT_EQ(a.listenerCount(), 1);
}

TEST(Attribute, PathJoinsTheHostChain)
{
  Node root(nullptr, "a");
  auto* b = new Node(&root, "b");
  auto* w = new PlainAttribute(b, "w");
  EXPECT_EQ(w->path(), QByteArray("a/b/w"));
  // Without a host the path is the bare name, with no leading slash.
  PlainAttribute free(nullptr, "w");
  EXPECT_EQ(free.path(), QByteArray("w"));
}

TEST(Attribute, LayerForSerialization)
{
  // The constructor's value 1 sits on the DEFAULT layer and 5 goes to USER, so two layers are
  // defined and the option bits decide between them.
  Attrix::AttributeT<int64_t> a(nullptr, "n", 1);
  a.setValue(5, Attribute::USER);
  // The variable starts on a layer that is not expected, so that USER below must have been written
  // by the call.
  Attribute::Layer layer = Attribute::ABOVE_USER;
  ASSERT_TRUE(a.layerForSerialization(4, layer));
  EXPECT_EQ(layer, Attribute::USER);
  ASSERT_TRUE(a.layerForSerialization(1, layer));
  EXPECT_EQ(layer, Attribute::DEFAULT);
  layer = Attribute::ABOVE_DEFAULT;
  EXPECT_FALSE(a.layerForSerialization(8, layer));
  EXPECT_EQ(layer, Attribute::ABOVE_DEFAULT) << "untouched when nothing qualifies";
  // With all four bits set both defined layers qualify, and the higher one, USER, wins over
  // DEFAULT.
  ASSERT_TRUE(a.layerForSerialization(15, layer));
  EXPECT_EQ(layer, Attribute::USER);
}

TEST(Attribute, DefaultConversions)
{
  TestSupport::LogCapture log;
  PlainAttribute a(nullptr, "x");
  bool ok = false;
  EXPECT_EQ(a.asString(&ok), QString::asprintf("Attribute: 'x' @ %p", static_cast<void*>(&a)));
  EXPECT_TRUE(ok);

  // Passing ok makes the caller responsible for the failure, so nothing is logged. asInt() below
  // is called without it and does log.
  EXPECT_EQ(a.asFloat(&ok), 0.0f);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << "silent when ok is given";

  EXPECT_EQ(a.asInt(), 0);
  // The set functions have no ok argument: they return false and log as well.
  EXPECT_FALSE(a.set(3));
  EXPECT_FALSE(a.set(QStringLiteral("t")));
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR), (QStringList{"Attribute::asInt # x : conversion not available",
                                                          "Attribute::set(int) # x: conversion not available",
                                                          "Attribute::set(string) # x: conversion not available"}));
}

TEST(Attribute, DeleteCallbacksRunOnceOnDestruction)
{
  Node host(nullptr, "host");
  auto* a = new PlainAttribute(&host, "a");
  int deleted = 0;
  int hostChanges = 0;
  a->addListener([&] { ++deleted; }, Attribute::DELETE_ROLE);
  a->addListener([&] { ++hostChanges; }, Attribute::HOST_CHANGE_ROLE);
  delete a;
  EXPECT_EQ(deleted, 1);
  // Leaving the host as part of destruction is not announced as a host change.
  EXPECT_EQ(hostChanges, 0);
  EXPECT_EQ(host.attributes().size(), 1) << "only \"id\" is left";
}

TEST(Attribute, MoveTakesListenersAndPlaceInHost)
{
  Node host(nullptr, "host");
  Node owner;
  PlainAttribute source(&host, "a");
  int changes = 0;
  int hostChanges = 0;
  source.addListener(&owner, [&] { ++changes; });
  source.addListener([&] { ++hostChanges; }, Attribute::HOST_CHANGE_ROLE);

  // The move takes the source out of the host, puts the new attribute in its place under the same
  // name, and takes over both registrations.
  PlainAttribute moved(std::move(source));
  EXPECT_EQ(moved.host(), &host);
  EXPECT_EQ(source.host(), nullptr);
  EXPECT_EQ(host.attribute("a"), &moved);
  EXPECT_EQ(hostChanges, 1) << "the add runs the moved host-change listeners once";
  EXPECT_EQ(source.listenerCount(), 0);
  EXPECT_EQ(moved.listenerCount(), 2);
  // The listener was registered on source with an owner, and it now answers to the new attribute.
  moved.emitChange();
  EXPECT_EQ(changes, 1);
}

// The owner recorded the moved-from attribute; after the move its death
// must erase the registration on the new one.
TEST(Attribute, MovedRegistrationsStayOwned)
{
  PlainAttribute source;
  auto owner = std::make_unique<Node>();
  source.addListener(owner.get(), [] {});
  PlainAttribute moved(std::move(source));
  // The owner's record has to be redirected by the move. If it still named source, this would
  // leave a callback on moved whose owner no longer exists.
  owner.reset();
  EXPECT_EQ(moved.listenerCount(), 0);
}

TEST(Attribute, EventPayloadHelpersReachTheTypedAttribute)
{
  Attrix::AttributeT<int64_t> n(nullptr, "n", 0);
  // The helper is called with a plain int, and the typed attribute converts it to its own int64_t
  // value.
  n.eventProcessInt("", 42);
  EXPECT_EQ(n.value(), 42);
  Attrix::AttributeT<QString> s(nullptr, "s");
  s.eventProcessString("", QStringLiteral("hi"));
  EXPECT_EQ(s.value(), QStringLiteral("hi"));
}
