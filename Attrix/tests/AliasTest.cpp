// Tests of Attrix::AttributeAlias: forwarding, notification and unbinding.

#include <Attrix/AttributeAlias.hpp>
#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>
#include <Attrix/XMLArchive.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <memory>

using Attrix::Attribute;
using Attrix::AttributeAlias;
using Attrix::AttributeT;

// A write through the alias travels to the target, and the target's change notification comes back
// through the alias to the alias's own listeners. That is why one set() must give exactly one call
// on each side.
TEST(Alias, ForwardsReadsAndWrites)
{
  AttributeT<int64_t> target(nullptr, "target", 3);
  AttributeAlias alias(nullptr, "alias", &target);
  // The alias reports the type of its target, not one of its own.
  EXPECT_EQ(alias.type(), QByteArray("__int64"));
  EXPECT_EQ(alias.asInt(), 3);
  EXPECT_FALSE(alias.isSerializable());

  int targetCalls = 0;
  int aliasCalls = 0;
  target.addListener([&] { ++targetCalls; });
  alias.addListener([&] { ++aliasCalls; });
  EXPECT_TRUE(alias.set(9, Attribute::USER));
  EXPECT_EQ(target.value(), 9);
  EXPECT_EQ(targetCalls, 1);
  EXPECT_EQ(aliasCalls, 1);
  EXPECT_TRUE(alias.isChanged());
  EXPECT_TRUE(alias.isValueDefinedOnLayer(Attribute::USER));
}

TEST(Alias, RebindingNotifiesOnce)
{
  AttributeT<int64_t> a(nullptr, "a");
  AttributeT<int64_t> b(nullptr, "b");
  AttributeAlias alias(nullptr, "alias", &a);
  int calls = 0;
  alias.addListener([&] { ++calls; });
  // Binding the present target again must not notify, because readers of the alias would see no
  // difference.
  alias.setAttribute(&a);
  EXPECT_EQ(calls, 0) << "the present target again changes nothing";
  alias.setAttribute(&b);
  EXPECT_EQ(calls, 1);
  // The alias keeps two registrations on its target. Rebinding has to remove both from a and put
  // both on b, or a would go on calling an alias that no longer follows it.
  EXPECT_EQ(a.listenerCount(), 0) << "the old target lost both listeners";
  EXPECT_EQ(b.listenerCount(), 2);
  alias.setAttribute(nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(b.listenerCount(), 0);
}

TEST(Alias, TargetDeletedFirst)
{
  auto target = std::make_unique<AttributeT<QString>>(nullptr, "t", QStringLiteral("x"));
  AttributeAlias alias(nullptr, "alias", target.get());
  int calls = 0;
  alias.addListener([&] { ++calls; });
  // Destroying the target makes the alias drop its pointer and run its own change listeners once,
  // since its readable value has gone.
  target.reset();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(alias.attribute(), nullptr);
  // ok starts as true so that the later false can only have been written by the conversion.
  bool ok = true;
  EXPECT_EQ(alias.asInt(&ok), 0);
  EXPECT_FALSE(ok);
  ok = true;
  EXPECT_EQ(alias.asString(&ok), QString());
  EXPECT_FALSE(ok);
  EXPECT_FALSE(alias.set(QStringLiteral("y")));
  EXPECT_EQ(alias.type(), QByteArray());
  Attrix::XMLArchive archive(4);
  EXPECT_TRUE(alias.serialize(archive).isNull());
}

TEST(Alias, AliasDeletedFirst)
{
  AttributeT<int64_t> target(nullptr, "t");
  {
    AttributeAlias alias(nullptr, "alias", &target);
  }
  EXPECT_EQ(target.listenerCount(), 0);
}

TEST(Alias, NotForwarded)
{
  TestSupport::LogCapture log;
  AttributeT<int64_t> target(nullptr, "t", 1);
  AttributeAlias alias(nullptr, "alias", &target);
  target = 5;
  // This call ends in the Attribute base version, which logs an error under the alias's name. The
  // target has 5 on its USER layer, and its ABOVE_USER layer stays undefined.
  alias.copyValueFromLayer(Attribute::USER, Attribute::ABOVE_USER);
  alias.setTransitionParameters(Attrix::TransitionParameters{1.0f, 0.0f, {}});
  EXPECT_FALSE(target.isValueDefinedOnLayer(Attribute::ABOVE_USER));
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
            QStringList{"Attribute::copyValueFromLayer(Layer from, Layer to) # alias: conversion not available"});
  // Two messages in all but a single error, so the second one was logged at another level.
  ASSERT_EQ(log.texts().size(), 2);
  EXPECT_EQ(log.texts()[1],
            QStringLiteral("Attribute::setTransitionParameters # Class Attrix::AttributeAlias (alias) doesn't "
                           "support transition animations"));
}

TEST(Alias, HostWritesOnlyTheTarget)
{
  Attrix::Node node(nullptr, "n");
  auto* target = new AttributeT<int64_t>(&node, "width", 0);
  new AttributeAlias(&node, "w", target);
  *target = 4;
  QByteArray xml;
  ASSERT_TRUE(node.saveToMemoryXML(xml, 4));
  EXPECT_TRUE(xml.contains("<width"));
  // The searches end in a space or a bracket because a plain "<w" would also match "<width".
  EXPECT_FALSE(xml.contains("<w ")) << xml.constData();
  EXPECT_FALSE(xml.contains("<w>"));
}

TEST(Alias, RefusesCycles)
{
  TestSupport::LogCapture log;
  AttributeT<int64_t> value(nullptr, "v", 7);
  AttributeAlias a(nullptr, "a", nullptr);
  AttributeAlias b(nullptr, "b", &a);
  AttributeAlias c(nullptr, "c", &b);
  int calls = 0;
  a.addListener([&] { ++calls; });

  // These are cycles of one, two and three aliases: a to itself, a to b to a, and a to c to b to
  // a. The check therefore has to follow the whole chain, not just the direct target.
  a.setAttribute(&a);
  a.setAttribute(&b);
  a.setAttribute(&c);
  EXPECT_EQ(a.attribute(), nullptr) << "each would close a cycle";
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(log.texts(Torvik::Trace::ERROR).size(), 3);
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR)[0],
            QStringLiteral("AttributeAlias::setAttribute # a : target a would close a cycle of aliases"));
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR)[2],
            QStringLiteral("AttributeAlias::setAttribute # a : target c would close a cycle of aliases"));

  // A refused rebind keeps the present target, and the chain still works.
  a.setAttribute(&value);
  // c already points to b, so this is refused and b keeps a. Reading c then runs c, b, a, value
  // and gives 7.
  b.setAttribute(&c);
  EXPECT_EQ(b.attribute(), &a);
  EXPECT_EQ(c.asInt(), 7);
  EXPECT_TRUE(c.set(8));
  EXPECT_EQ(value.value(), 8);
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR).size(), 4);
}
