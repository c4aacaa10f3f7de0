// ElementFactoryTest.cpp - elements by type name, names of new elements,
// lock groups and ignored attributes.
#include "support/TandelTestSupport.hpp"

#include <Tandel/elements/AssetContainer.hpp>
#include <Tandel/elements/AssetNode.hpp>
#include <Tandel/elements/AttributeGroups.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>

#include <Async/ScopeGuard.hpp>

#include <QtCore/QByteArrayList>

#include <gtest/gtest.h>

#include <typeindex>

namespace
{
  class Note : public Tandel::Element
  {
  public:
    Note() { setFlags(3); }
  };

  class OtherNote : public Tandel::Element
  {};

  class SpecialNote : public Note
  {};

  class TransientRoot : public Tandel::Element
  {};

  QByteArrayList names(const Tandel::AttributeGroup& group)
  {
    return QByteArrayList(group.attributes().begin(), group.attributes().end());
  }
} // namespace

// A fresh factory makes the built-in types and nothing else.
TEST(ElementFactory, BuiltInAndUnknownTypes)
{
  Tandel::ElementFactory factory;
  struct Row
  {
    const char* typeName;
    std::type_index type;
  };
  const Row rows[] = {
    {"node", typeid(Tandel::Element)},
    {"asset_container", typeid(Tandel::AssetContainer)},
    {"asset_node", typeid(Tandel::AssetNode)},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.typeName);
    std::unique_ptr<Tandel::Element> element = factory.create(row.typeName);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(std::type_index(typeid(*element)), row.type);
    EXPECT_EQ(factory.typeId(element.get()), QByteArray(row.typeName));
    EXPECT_EQ(factory.typeId(row.type), QByteArray(row.typeName));
    ASSERT_NE(factory.typeIndex(row.typeName), nullptr);
    EXPECT_EQ(*factory.typeIndex(row.typeName), row.type);
    EXPECT_EQ(element->flags(), 0u);
    EXPECT_FALSE(factory.findAttributeGroupsForType(row.typeName));
  }
  EXPECT_EQ(factory.types().size(), 3u);

  // Unknown names (and the names' case) make nothing and name nothing.
  for (const char* unknown : {"folder", "Node", "", "node "})
  {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(factory.create(unknown), nullptr);
    EXPECT_EQ(factory.typeIndex(unknown), nullptr);
    EXPECT_FALSE(factory.findAttributeGroupsForType(unknown));
  }
  EXPECT_TRUE(factory.typeId(static_cast<const Tandel::Element*>(nullptr)).isNull());
  Note unregistered;
  EXPECT_TRUE(factory.typeId(&unregistered).isNull());
}

TEST(ElementFactory, RegisterElementType)
{
  Tandel::ElementFactory factory;
  auto first = std::make_shared<Tandel::AttributeGroups>();
  auto second = std::make_shared<Tandel::AttributeGroups>();

  EXPECT_TRUE(factory.registerElementType<Note>("note", first));
  std::unique_ptr<Tandel::Element> note = factory.create("note");
  ASSERT_NE(note, nullptr);
  EXPECT_NE(dynamic_cast<Note*>(note.get()), nullptr);
  EXPECT_EQ(note->flags(), 3u);
  EXPECT_EQ(factory.findAttributeGroupsForType("note"), first);

  // A second class under the name is refused; its groups still replace the first.
  EXPECT_FALSE(factory.registerElementType<OtherNote>("note", second));
  EXPECT_NE(dynamic_cast<Note*>(factory.create("note").get()), nullptr);
  EXPECT_EQ(factory.findAttributeGroupsForType("note"), second);
  EXPECT_TRUE(factory.typeId(std::type_index(typeid(OtherNote))).isNull());
  // Refused without groups keeps the groups.
  EXPECT_FALSE(factory.registerElementType<OtherNote>("note"));
  EXPECT_EQ(factory.findAttributeGroupsForType("note"), second);

  // The same class under a second name is refused too.
  EXPECT_FALSE(factory.registerElementType<Note>("memo"));
  EXPECT_EQ(factory.create("memo"), nullptr);
  EXPECT_EQ(factory.typeId(std::type_index(typeid(Note))), QByteArray("note"));

  // A subclass of a registered class is not registered by that.
  SpecialNote special;
  EXPECT_TRUE(factory.typeId(&special).isNull());
  EXPECT_TRUE(factory.registerElementType<SpecialNote>("special_note"));
  EXPECT_EQ(factory.typeId(&special), QByteArray("special_note"));

  // Groups for a name that has no class.
  EXPECT_FALSE(factory.registerElementType<Tandel::Element>("unclassed", first));
  EXPECT_EQ(factory.findAttributeGroupsForType("unclassed"), first);
  EXPECT_EQ(factory.create("unclassed"), nullptr);
}

// A copy duplicates the registrations and shares the groups objects.
TEST(ElementFactory, CopiesShareGroups)
{
  auto factory = std::make_shared<Tandel::ElementFactory>();
  auto groups = std::make_shared<Tandel::AttributeGroups>();
  factory->registerElementType<Note>("note", groups);
  Tandel::ElementFactory copy(*factory);
  copy.registerElementType<OtherNote>("other_note");
  EXPECT_EQ(copy.findAttributeGroupsForType("note"), groups);
  EXPECT_NE(copy.create("note"), nullptr);
  EXPECT_NE(copy.create("other_note"), nullptr);
  EXPECT_EQ(factory->create("other_note"), nullptr);
}

TEST(ElementFactory, TransientRoot)
{
  Tandel::ElementFactory factory;
  std::unique_ptr<Tandel::Element> root = factory.createTransientRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(std::type_index(typeid(*root)), std::type_index(typeid(Tandel::Element)));
  EXPECT_TRUE(root->storedName().isEmpty());

  factory.setTransientRootCreator([] { return std::make_unique<TransientRoot>(); });
  root = factory.createTransientRoot();
  EXPECT_NE(dynamic_cast<TransientRoot*>(root.get()), nullptr);
}

// The second spelling of the registry: `add` refuses what is taken, and a
// transient root type under a taken name only names the class, so the name
// keeps making its own class; under a free name it registers it.
TEST(ElementFactory, AddAndTransientRootType)
{
  Tandel::ElementFactory factory;
  EXPECT_TRUE(factory.add<Note>("note"));
  EXPECT_FALSE(factory.add<OtherNote>("note"));
  EXPECT_FALSE(factory.add<Note>("note-again"));
  EXPECT_EQ(factory.factories().count("note"), 1u);
  EXPECT_EQ(factory.factories().count("note-again"), 0u);

  factory.setTransientRootType<TransientRoot>("node");
  EXPECT_EQ(factory.typeId(std::type_index(typeid(TransientRoot))), QByteArray("node"));
  EXPECT_EQ(std::type_index(typeid(*factory.create("node"))), std::type_index(typeid(Tandel::Element)));
  EXPECT_NE(dynamic_cast<TransientRoot*>(factory.createTransientRoot().get()), nullptr);

  Tandel::ElementFactory other;
  other.setTransientRootType<TransientRoot>("transient");
  EXPECT_NE(dynamic_cast<TransientRoot*>(other.create("transient").get()), nullptr);
  EXPECT_NE(dynamic_cast<TransientRoot*>(other.createTransientRoot().get()), nullptr);
}

// The root of a new document: a plain node until a root type is set, then
// that class under its name, and the transient root stays as it was.
TEST(ElementFactory, DocumentRootType)
{
  Tandel::ElementFactory factory;
  std::unique_ptr<Tandel::Element> root = factory.createDocumentRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(std::type_index(typeid(*root)), std::type_index(typeid(Tandel::Element)));
  EXPECT_EQ(factory.typeId(root.get()), QByteArray("node"));

  factory.setDocumentRootType<Note>("plan_root");
  root = factory.createDocumentRoot();
  EXPECT_NE(dynamic_cast<Note*>(root.get()), nullptr);
  EXPECT_EQ(factory.typeId(root.get()), QByteArray("plan_root"));
  EXPECT_NE(dynamic_cast<Note*>(factory.create("plan_root").get()), nullptr);
  EXPECT_EQ(std::type_index(typeid(*factory.createTransientRoot())), std::type_index(typeid(Tandel::Element)));
}

TEST(Element, InitNameGivesAStableUuidName)
{
  Tandel::Element element;
  EXPECT_TRUE(element.storedName().isEmpty());
  element.initName();
  const QByteArray name = element.name();
  EXPECT_EQ(name.size(), 36);
  EXPECT_EQ(name[14], '4');
  EXPECT_EQ(element.storedName(), name);

  // A second call keeps the name, also after someone renamed the node.
  element.setName("renamed");
  element.initName();
  EXPECT_EQ(element.name(), name);
  EXPECT_EQ(element.storedName(), name);

  Tandel::Element other;
  other.initName();
  EXPECT_NE(other.name(), name);
}

TEST(AttributeGroups, FreshGroups)
{
  Tandel::AttributeGroups groups;
  EXPECT_TRUE(groups.lockGroups().empty());
  EXPECT_FALSE(groups.findLockGroupWithAttribute("size"));
  EXPECT_EQ(names(groups.ignoredAttributes()), QByteArrayList{"remote-stream-available"});
  EXPECT_TRUE(groups.ignoredAttributes().contains("remote-stream-available"));
  EXPECT_FALSE(groups.ignoredAttributes().contains("Remote-stream-available"));
}

TEST(AttributeGroups, LockGroups)
{
  Tandel::AttributeGroups groups;
  groups.addLockGroup({"location", "scale", "location"});
  groups.addLockGroup({"size"});
  // A name may be both ignored and locked.
  groups.addLockGroup({"remote-stream-available"});
  ASSERT_EQ(groups.lockGroups().size(), 3u);
  EXPECT_EQ(names(*groups.lockGroups()[0]), (QByteArrayList{"location", "scale"}));

  EXPECT_EQ(groups.findLockGroupWithAttribute("scale"), groups.lockGroups()[0]);
  EXPECT_EQ(groups.findLockGroupWithAttribute("location"), groups.lockGroups()[0]);
  EXPECT_EQ(groups.findLockGroupWithAttribute("size"), groups.lockGroups()[1]);
  EXPECT_EQ(groups.findLockGroupWithAttribute("remote-stream-available"), groups.lockGroups()[2]);
  EXPECT_FALSE(groups.findLockGroupWithAttribute("rotation"));
  EXPECT_FALSE(groups.findLockGroupWithAttribute("Scale"));

  // A copy shares the lock groups and copies the ignored list.
  Tandel::AttributeGroups copy(groups);
  EXPECT_EQ(copy.findLockGroupWithAttribute("scale"), groups.findLockGroupWithAttribute("scale"));
  copy.ignoredAttributes().addAttribute("hidden");
  copy.ignoredAttributes().addAttribute("hidden");
  EXPECT_EQ(names(copy.ignoredAttributes()), (QByteArrayList{"remote-stream-available", "hidden"}));
  EXPECT_FALSE(groups.ignoredAttributes().contains("hidden"));
}

// Putting a name into a second lock group is a registration error that ends
// the process with a message naming the attribute.
TEST(AttributeGroupsDeathTest, NameInTwoLockGroups)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process of the death test uses this run's database cluster
  // instead of starting one of its own.
  const QByteArray previous = qgetenv("ZORV_TEST_PG_DIR");
  const bool hadPrevious = qEnvironmentVariableIsSet("ZORV_TEST_PG_DIR");
  qputenv("ZORV_TEST_PG_DIR", TandelTest::clusterInfoDir().toUtf8());
  auto restore = Async::makeGuard([&] {
    if (hadPrevious)
      qputenv("ZORV_TEST_PG_DIR", previous);
    else
      qunsetenv("ZORV_TEST_PG_DIR");
  });
  EXPECT_DEATH(
    {
      Tandel::AttributeGroups groups;
      groups.addLockGroup({"location", "scale"});
      groups.addLockGroup({"size", "scale"});
    },
    "AttributeGroups::addGroup # Attribute scale is already in a previous group");
}
