// Tests of flag sets, their per-flag views and the name tables of flags and
// enumerations: layers, text forms, notifications and archive round trips.

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/ArrayMap.hpp>
#include <Attrix/AttributeEnum.hpp>
#include <Attrix/AttributeFlags.hpp>
#include <Attrix/EnumNames.hpp>
#include <Attrix/Node.hpp>
#include <Attrix/StyleValue.hpp>
#include <Attrix/XMLArchive.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Torvik/formats/BinaryData.hpp>

#include <gtest/gtest.h>

using Attrix::Attribute;
using Attrix::FlagAlias;

namespace
{
  // Covers the three kinds of flag the tests need: single bits, a combination (Emphasis is Bold |
  // Italic, 1 + 2 = 3) and a value without bits. The overlap matters, because setting Bold alone
  // leaves Emphasis partly set.
  enum class Look : unsigned int
  {
    Nothing = 0,
    Bold = 1,
    Italic = 2,
    Underline = 4,
    Emphasis = 3,
  };

  // Six rows give five entries: names are stored in lower case, and the second "bold" is dropped,
  // so Underline doesn't replace Bold. The static is built on the first call and shared by all the
  // attributes here, which take their names from it.
  const Attrix::FlagNames& lookNames()
  {
    static const Attrix::FlagNames names{{"bold", Look::Bold},           {"italic", Look::Italic},
                                         {"Underline", Look::Underline}, {"emphasis", Look::Emphasis},
                                         {"none", Look::Nothing},        {"bold", Look::Underline}};
    return names;
  }

  using LookFlags = Torvik::FlagsT<Look, unsigned int>;
  using LookAttribute = Attrix::AttributeT<LookFlags>;

  // A scoped enum doesn't convert to a number by itself; the cast lets tests combine and compare
  // raw bits.
  unsigned int bits(Look a) { return static_cast<unsigned int>(a); }
}

TEST(FlagsTest, NameTableIsSortedLowerCaseAndKeepsFirstMask)
{
  const Attrix::FlagNames& names = lookNames();
  ASSERT_EQ(names.size(), 5);
  EXPECT_EQ(names.entries()[0].name, QByteArray("bold"));
  EXPECT_EQ(names.entries()[0].mask, 1u);
  // The sorted order is bold, emphasis, italic, none, underline, which puts underline at 4. The
  // lookup itself doesn't fold case, so the spelling used in the table isn't found.
  EXPECT_EQ(names.indexOf("underline"), 4);
  EXPECT_EQ(names.indexOf("Underline"), -1);
  // byBitCount() lists entry indices with the most bits first. Emphasis has two bits and the other
  // names one or none, so it leads.
  EXPECT_EQ(names.entries()[size_t(names.byBitCount().front())].name, QByteArray("emphasis"));
}

// Every bit comes from the highest layer whose mask has it.
TEST(FlagsTest, LayersAndViews)
{
  Attrix::Node node(nullptr, "root");
  // Constructing the set also creates a view for each name that has bits and places it in the host
  // node, where it can be found by name. The node is declared first and so outlives the set.
  LookAttribute look(&node, "look", lookNames());
  FlagAlias* bold = look.alias("bold");
  FlagAlias* emphasis = look.alias("emphasis");
  ASSERT_NE(bold, nullptr);
  ASSERT_NE(emphasis, nullptr);
  EXPECT_EQ(look.alias("none"), nullptr) << "a name without bits has no view";
  EXPECT_EQ(node.attribute("italic"), look.alias("italic"));
  EXPECT_EQ(look.type(), QByteArray("flags"));
  EXPECT_EQ(bold->type(), QByteArray("flag"));

  int setChanges = 0;
  int boldChanges = 0;
  int italicChanges = 0;
  look.addListener([&] { ++setChanges; });
  bold->addListener([&] { ++boldChanges; });
  look.alias("italic")->addListener([&] { ++italicChanges; });

  look.setValue(LookFlags(), Attribute::DEFAULT);
  EXPECT_EQ(setChanges, 0) << "no bit changed";
  // Setting a view writes its bits on that layer and marks just those as defined there. The set
  // and the bold view report a change; italic, whose bit stayed 0, doesn't.
  EXPECT_TRUE(bold->set(1, Attribute::USER));
  EXPECT_EQ(look.value(), LookFlags(Look::Bold));
  EXPECT_EQ(setChanges, 1);
  EXPECT_EQ(boldChanges, 1);
  EXPECT_EQ(italicChanges, 0);
  EXPECT_EQ(look.layerMask(Attribute::USER), 1u);
  EXPECT_TRUE(bold->isValueDefinedOnLayer(Attribute::USER));
  // A combined view counts as defined on a layer only when all its bits are: USER defines 1,
  // emphasis needs 3. For the same reason its value reads 0 while just one of its bits is set.
  EXPECT_FALSE(emphasis->isValueDefinedOnLayer(Attribute::USER));
  EXPECT_EQ(bold->asString(), QStringLiteral("true"));
  EXPECT_EQ(emphasis->asInt(), 0);

  // Drops all bits of the layer, so bold falls back to the default 0 and its listener runs a
  // second time.
  look.clearValue(Attribute::USER);
  EXPECT_EQ(look.value(), LookFlags());
  EXPECT_EQ(boldChanges, 2);

  look.setValue(LookFlags(Look::Italic), Attribute::ABOVE_DEFAULT);
  bold->set(1, Attribute::USER);
  // Bit 1 comes from USER and bit 2 from ABOVE_DEFAULT, together 3, while each layer read by
  // itself still gives its own part.
  EXPECT_EQ(look.value(), LookFlags(Look::Emphasis));
  EXPECT_EQ(emphasis->asInt(), 1);
  EXPECT_EQ(look.asInt(nullptr, Attribute::USER), 1);
  EXPECT_EQ(look.asInt(nullptr, Attribute::ABOVE_DEFAULT), 2);
  // Clears bits 1 and 2 on this one layer. Italic falls back to the default 0, but bold is defined
  // on USER and survives, leaving 1.
  emphasis->clearValue(Attribute::ABOVE_DEFAULT);
  EXPECT_EQ(look.value(), LookFlags(Look::Bold));
}

// CURRENT_LAYER and CURRENT_VALUE name no storable layer, so set and clear are refused on both the
// set and its views. The value stays Bold, and each refused call logs one message, in call order.
TEST(FlagsTest, PseudoLayersAreRefused)
{
  TestSupport::LogCapture log;
  LookAttribute look(nullptr, "look", lookNames(), LookFlags(Look::Bold));
  look.setValue(LookFlags(Look::Italic), Attribute::CURRENT_LAYER);
  look.clearValue(Attribute::CURRENT_VALUE);
  EXPECT_FALSE(look.alias("italic")->set(1, Attribute::CURRENT_VALUE));
  look.alias("italic")->clearValue(Attribute::CURRENT_LAYER);
  EXPECT_EQ(look.value(), LookFlags(Look::Bold));
  // A plain number is accepted with a warning. It defines all bits on the layer, not just those
  // that are 1, so 4 also hides the default Bold and the result isn't 5.
  EXPECT_TRUE(look.set(4, Attribute::USER));
  EXPECT_EQ(look.value(), LookFlags(Look::Underline));
  EXPECT_EQ(log.texts(), (QStringList{
                           "AttributeFlag::setValue # CURRENT_LAYER / CURRENT_VALUE not supported",
                           "AttributeFlag::clearValue # CURRENT_LAYER / CURRENT_VALUE not supported",
                           "AttributeFlag::setFlags # CURRENT_LAYER / CURRENT_VALUE not supported",
                           "AttributeFlag::clearFlags # CURRENT_LAYER / CURRENT_VALUE not supported",
                           "AttributeFlagsT::set # using deprecated functionality, do not set flags with numbers",
                         }));
}

// Names: a combined name is preferred to its single names; the empty set is
// the name without bits.
TEST(FlagsTest, AsStringPrefersCombinedNames)
{
  // Names with more bits are tried first, and a name is used when all its bits are set. So 7
  // becomes emphasis (3) plus underline (4), without repeating bold or italic; 5 lacks bit 2,
  // which rules emphasis out and leaves the single names.
  LookAttribute look(nullptr, "look", lookNames());
  const struct
  {
    unsigned int bits;
    const char* text;
  } rows[] = {
    {0, "none"},
    {1, "bold"},
    {3, "emphasis"},
    {7, "emphasis underline"},
    {5, "bold underline"},
    // No name covers bit 8: the name without bits is the only candidate.
    {8, "none"},
  };
  for (const auto& row : rows)
  {
    look.setValue(LookFlags(row.bits), Attribute::USER);
    EXPECT_EQ(look.asString(), QString::fromLatin1(row.text)) << row.bits;
  }
}

// Reading: a number or flag names; an unknown name refuses the whole text.
TEST(FlagsTest, DeserializeNumbersAndNames)
{
  Attrix::XMLArchive archive;
  // Names are matched without regard to case and split at any run of spaces: "ITALIC  underline"
  // is 2 + 4 = 6. Numbers may have spaces around them, and empty text is a valid empty set, not an
  // error.
  const struct
  {
    const char* text;
    bool accepted;
    unsigned int bits;
  } rows[] = {
    {"6", true, 6},   {"ITALIC  underline", true, 6}, {"emphasis", true, 3}, {"bold strike", false, 4}, {"", true, 0},
    {" 5 ", true, 5},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.text);
    // A new attribute for each row, with default 4, keeps rows independent. The refused "bold
    // strike" must show exactly this default, not 1 from the name that was recognised.
    LookAttribute look(nullptr, "look", lookNames(), LookFlags(Look::Underline));
    Attrix::ArchiveElement element = archive.createElement(QStringLiteral("look"));
    element.set(QString::fromLatin1(row.text));
    EXPECT_EQ(look.deserialize(element), row.accepted);
    EXPECT_EQ(look.value().value(), row.bits);
    // Accepted text defines the USER layer even when the result is 0; refused text must leave the
    // layer undefined.
    EXPECT_EQ(look.isValueDefinedOnLayer(Attribute::USER), row.accepted);
  }
}

// A node writes the set as names and each view as true, false or (when only
// some of its bits are set) nothing; all of it reads back.
TEST(FlagsTest, ArchiveRoundTrip)
{
  Attrix::Node source(nullptr, "root");
  LookAttribute look(&source, "look", lookNames());
  look.alias("bold")->set(1, Attribute::USER);
  look.alias("italic")->set(0, Attribute::USER);
  QByteArray bytes;
  ASSERT_TRUE(source.saveToMemoryXML(bytes, 4));
  EXPECT_TRUE(bytes.contains("<look type=\"flags\">bold</look>")) << bytes.constData();
  // Only bold of emphasis's two bits is set, so its view is neither true nor false and is written
  // without text. Either spelling of an empty element will do.
  EXPECT_TRUE(bytes.contains("<emphasis></emphasis>") || bytes.contains("<emphasis/>")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("<bold>true</bold>")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("<italic>false</italic>")) << bytes.constData();

  Attrix::Node target(nullptr, "root");
  LookAttribute look2(&target, "look", lookNames(), LookFlags(Look::Underline));
  ASSERT_TRUE(target.loadFromMemoryXML(bytes));
  // The target started with Underline as its default; the loaded values override it, so the result
  // is 1 and not 5.
  EXPECT_EQ(look2.value(), LookFlags(Look::Bold));

  Attrix::XMLArchive archive;
  Attrix::ArchiveElement element = archive.createElement(QStringLiteral("bold"));
  for (const char* word : {"on", "yes", "true"})
  {
    // Brings the view back to 0 before each word, so a word that was ignored would fail the check.
    // The second loop starts from 1 for the same reason.
    look2.alias("bold")->clearValue(Attribute::USER);
    element.set(QString::fromLatin1(word));
    EXPECT_TRUE(look2.alias("bold")->deserialize(element)) << word;
    EXPECT_EQ(look2.alias("bold")->asInt(), 1) << word;
  }
  for (const char* word : {"off", "no", "false"})
  {
    look2.alias("bold")->set(1, Attribute::USER);
    element.set(QString::fromLatin1(word));
    EXPECT_TRUE(look2.alias("bold")->deserialize(element)) << word;
    EXPECT_EQ(look2.alias("bold")->asInt(), 0) << word;
  }
  // A view's words are matched with their exact case, unlike the flag names of the set.
  element.set(QStringLiteral("TRUE"));
  EXPECT_FALSE(look2.alias("bold")->deserialize(element));
  // Blank text has to be accepted, since that is how a partly set view is written to an archive.
  element.set(QStringLiteral("  "));
  EXPECT_TRUE(look2.alias("bold")->deserialize(element));
}

TEST(FlagsTest, DefaultsEventsAndStyleValues)
{
  LookAttribute look(nullptr, "look", lookNames(), LookFlags(Look::Underline));
  look.alias("bold")->set(1, Attribute::USER);
  // Turns the current value into the default and empties the layers above: default 4 and USER 1
  // merge to 5 on DEFAULT.
  look.setAsDefaults();
  EXPECT_FALSE(look.isValueDefinedOnLayer(Attribute::USER));
  EXPECT_EQ(look.value(Attribute::DEFAULT).value(), bits(Look::Underline) | bits(Look::Bold));

  // An integer event replaces the whole set: 5 becomes 2, with no bits left over from the
  // defaults.
  look.eventProcessInt("look", 2);
  EXPECT_EQ(look.value(), LookFlags(Look::Italic));

  Attrix::StyleValue names(QByteArray("Bold"));
  // A style value can be a list; each item names a flag, in any case, and their bits are joined: 1
  // + 4 = 5.
  names.append(Attrix::StyleValue(QByteArray("underline")));
  EXPECT_TRUE(look.set(names, Attribute::ABOVE_USER));
  EXPECT_EQ(look.value().value(), 5u);
  EXPECT_FALSE(look.set(Attrix::StyleValue(QByteArray("strike")), Attribute::ABOVE_USER));
  // A number is refused in a style value, although the plain integer overload takes one. Both
  // refusals leave the earlier 5 in place.
  EXPECT_FALSE(look.set(Attrix::StyleValue(3), Attribute::ABOVE_USER));
  EXPECT_EQ(look.value().value(), 5u);

  // The shorthand gives every single-flag view 0, then the named flags 1.
  Attrix::ArrayMap<Attribute*, Attrix::StyleValue> expanded;
  // The expansion only fills the map and changes no value; the loop below applies it. Emphasis
  // becomes bold 1, italic 1 and underline 0, which is three entries because the combined view
  // gets none of its own.
  ASSERT_TRUE(look.handleShorthand(Attrix::StyleValue(QByteArray("emphasis")), expanded));
  EXPECT_EQ(expanded.size(), 3);
  EXPECT_EQ(expanded.value(look.alias("bold")), Attrix::StyleValue(1));
  EXPECT_EQ(expanded.value(look.alias("underline")), Attrix::StyleValue(0));
  for (auto& [attribute, value] : expanded)
    EXPECT_TRUE(attribute->set(value, Attribute::ABOVE_USER));
  EXPECT_EQ(look.value(), LookFlags(Look::Emphasis));
  EXPECT_FALSE(look.handleShorthand(Attrix::StyleValue(QByteArray("strike")), expanded));

  // Removes bit 2 from the 3 set above and leaves Bold. The unknown word and the number with a
  // unit are then refused and change nothing.
  EXPECT_TRUE(look.alias("italic")->set(Attrix::StyleValue(QByteArray("off")), Attribute::ABOVE_USER));
  EXPECT_FALSE(look.alias("italic")->set(Attrix::StyleValue(QByteArray("maybe")), Attribute::ABOVE_USER));
  EXPECT_FALSE(look.alias("italic")->set(Attrix::StyleValue(1.0f, Attribute::UNIT_PX), Attribute::ABOVE_USER));
  EXPECT_EQ(look.value(), LookFlags(Look::Bold));
}

// The views are owned by the set but live in its host: either may go first.
TEST(FlagsTest, DestructionInEitherOrder)
{
  {
    // Here the host goes first. The set has no delete of its own, so deleting the node must take
    // the set and its views along, each exactly once.
    auto* node = new Attrix::Node(nullptr, "root");
    new LookAttribute(node, "look", lookNames());
    delete node;
  }
  Attrix::Node node(nullptr, "root");
  auto* look = new LookAttribute(&node, "look", lookNames());
  // Deletes one view behind the set's back. The set must forget it, or the setValue below would
  // notify a dead object.
  delete node.attribute("bold");
  EXPECT_EQ(look->alias("bold"), nullptr);
  look->setValue(LookFlags(Look::Emphasis), Attribute::USER);
  EXPECT_EQ(look->alias("italic")->asInt(), 1);
  // Here the set goes first and takes its remaining views out of the node, so the lookup finds
  // nothing.
  delete look;
  EXPECT_EQ(node.attribute("italic"), nullptr);
}

TEST(FlagsEnumNamesTest, SortedLowerCaseLookups)
{
  enum class State
  {
    Active = 0,
    Disabled = 1,
    Archived = 2,
  };
  // "ARCHIVED" equals "archived" once lower-cased and is dropped, so five rows give four entries:
  // active_autosave, archived, disabled_autosave, old.
  const Attrix::EnumNames names{{"active_autosave", State::Active},
                                {"Disabled_Autosave", State::Disabled},
                                {"archived", State::Archived},
                                {"ARCHIVED", State::Active},
                                {"old", State::Archived}};
  ASSERT_EQ(names.size(), 4);
  EXPECT_EQ(names.entries()[0].name, QByteArray("active_autosave"));
  EXPECT_EQ(names.entries()[2].name, QByteArray("disabled_autosave"));
  int value = -1;
  EXPECT_TRUE(names.value("archived", value));
  EXPECT_EQ(value, 2) << "a repeated name keeps its first value";
  EXPECT_FALSE(names.value("Archived", value));
  // Both "archived" and "old" stand for 2, and the one that sorts first is returned. A value
  // without a name gives a null array.
  EXPECT_EQ(names.name(2), QByteArray("archived")) << "the first in name order";
  EXPECT_TRUE(names.name(7).isNull());

  // The attribute keeps a pointer to the table, not a copy, so the table must outlive it.
  const Attrix::AttributeEnum base(&names);
  EXPECT_EQ(base.enumNames(), &names);
}
