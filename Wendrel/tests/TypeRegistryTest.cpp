// Lookups, registrations and alias handling of the type registry.
#include <Wendrel/AliasDeserializer.hpp>
#include <Wendrel/AttributeValueTypes.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/MetaTypes.hpp>
#include <Wendrel/TypeRegistry.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include "WendrelTestUtil.hpp"

#include <Attrix/AttributeAlias.hpp>
#include <Attrix/AttributeAsset.hpp>
#include <Attrix/AttributeContainer.hpp>
#include <Attrix/AttributeEnum.hpp>
#include <Attrix/AttributeGrid.hpp>
#include <Attrix/AttributeSpline.hpp>
#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>
#include <Attrix/Node.hpp>
#include <TestSupport/LogCapture.hpp>

#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace
{
  using TestSupport::LogCapture;
  using Torvik::Trace::ERROR;
  using Torvik::Trace::INFO;
  using Torvik::Trace::WARNING;
  using Wendrel::BundleCore;
  using Wendrel::BundleReaderCore;
  using Wendrel::BundleWriterCore;
  using Wendrel::TypeRegistry;
  using WendrelTest::bytes;
  using WendrelTest::hex;
  using WendrelTest::thrownMessage;

  // Expected messages are compared as whole lists, so their number and order count as well as
  // their wording.
  QStringList strings(std::initializer_list<const char*> texts)
  {
    QStringList list;
    for (const char* text : texts)
      list << QString::fromUtf8(text);
    return list;
  }

  // Runs a serializer on an empty bundle and returns the bytes of the value alone, without type id
  // or size in front. The serializer must not be empty, since it is called unchecked.
  QByteArray write(const Wendrel::Serializer& serializer)
  {
    BundleCore bundle;
    BundleWriterCore writer(bundle);
    serializer(writer);
    return bundle.packet();
  }

  // Each call reads from the first byte of its own packet. Bytes left over go unnoticed here, so
  // tests that care about the position make their own reader.
  void read(const Wendrel::Deserializer& deserializer, const QByteArray& wire)
  {
    BundleReaderCore reader(wire);
    deserializer(reader);
  }

  // An attribute class that the registry does not know, derived from one it does.
  class ScaleAttribute : public Attrix::AttributeT<float>
  {
  public:
    using Attrix::AttributeT<float>::AttributeT;
  };

  // A class registered by its own library, with a value of variable size.
  class TagsAttribute : public Attrix::AttributeT<QString>
  {
  public:
    using Attrix::AttributeT<QString>::AttributeT;
  };

  // An enumeration attribute of some library: an integer value with the
  // enumeration base beside the attribute base.
  class ModeAttribute : public Attrix::AttributeBaseT<int>, public Attrix::AttributeEnum
  {
  public:
    ModeAttribute() : Attrix::AttributeBaseT<int>(nullptr, "mode", 0), Attrix::AttributeEnum(nullptr) {}
    // The caller may pass no ok pointer; if there is one, it receives true, as an integer value
    // needs no conversion.
    int asInt(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override
    {
      if (ok)
        *ok = true;
      return value(layer);
    }
    // Accepts any integer and ignores the unit. This override hides the inherited overloads of
    // set, which the using-declaration below brings back.
    bool set(int v, Layer layer = USER, ValueUnit = UNIT_NONE) override
    {
      setValue(v, layer);
      return true;
    }
    using Attribute::set;
  };

  // The 36 ids of a default registry, in ascending order because keys() sorts what it is compared
  // with. A new default id has to be added here, and taken out of the list in
  // UnassignedIdsHaveNoEntries if it stands there.
  const std::vector<unsigned int> DEFAULT_IDS = {1,  2,  3,  4,  9,  10, 11, 12, 13, 14, 15, 16,
                                                 17, 19, 20, 22, 23, 26, 29, 32, 34, 35, 36, 40,
                                                 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52};

  // Sorting makes the result independent of the order in which the map is walked.
  template <typename Map>
  std::vector<unsigned int> keys(const Map& map)
  {
    std::vector<unsigned int> result;
    for (const auto& entry : map)
      result.push_back(entry.first);
    std::sort(result.begin(), result.end());
    return result;
  }

  // The five maps keyed by id must hold exactly the same ids, so that an id which can be created
  // can also be read, sized and carried in a variant.
  TEST(TypeRegistry, FreshRegistryHoldsTheCatalogue)
  {
    const TypeRegistry registry;
    EXPECT_EQ(keys(registry.attributeFactories), DEFAULT_IDS);
    EXPECT_EQ(keys(registry.deserializerFactories), DEFAULT_IDS);
    EXPECT_EQ(keys(registry.valueSizes), DEFAULT_IDS);
    EXPECT_EQ(keys(registry.variantSerializers), DEFAULT_IDS);
    EXPECT_EQ(keys(registry.variantDeserializers), DEFAULT_IDS);
    // One class per id, except that 9 and 47 create the same class.
    EXPECT_EQ(registry.typeTests.size(), 36u);
    EXPECT_EQ(registry.serializerFactories.size(), 36u);
    // The meta types are known by their names from now on.
    for (const char* name :
         {"Geomi::Recti",      "Geomi::Rectf",      "Geomi::Rectd",         "Geomi::SizeI",
          "Geomi::SizeF",      "Geomi::Vector2i",   "Geomi::Vector2f",      "Geomi::Vector3i",
          "Geomi::Vector3f",   "Geomi::Vector4i",   "Geomi::Vector4f",      "Geomi::Matrix2f",
          "Geomi::Matrix3f",   "Geomi::Matrix4f",   "Torvik::Color",        "Torvik::ColorPMA",
          "Torvik::TimeStamp", "Torvik::MemGrid8u", "std::vector<float>",   "std::vector<Geomi::Vector2f>",
          "std::vector<int>",  "std::vector<uint>", "std::vector<QString>", "QVector<Geomi::Vector2f>"})
    {
      SCOPED_TRACE(name);
      EXPECT_NE(QMetaType::type(name), int(QMetaType::UnknownType));
    }
    // Containers can be walked by generic code.
    const QVariant points = QVariant::fromValue(std::vector<Geomi::Vector2f>{Geomi::Vector2f(1, 2)});
    EXPECT_TRUE(points.canConvert<QVariantList>());
    EXPECT_EQ(points.value<QSequentialIterable>().size(), 1);
  }

  // Follows how an attribute's class leads to the id that createSerializer announces. That id can
  // differ from the one the attribute was created with, and the more derived class has to win
  // where several type tests accept the same object.
  TEST(TypeRegistry, TypeTestsAndAnnouncedIds)
  {
    const TypeRegistry registry;
    // at() throws for a class without a test, so a missing entry fails loudly instead of looking
    // like a negative answer.
    const auto test = [&](const std::type_info& type, Attrix::Attribute* attribute) {
      return registry.typeTests.at(std::type_index(type))(attribute);
    };
    // createAttribute hands over a raw pointer that the caller must delete, hence the unique_ptr.
    std::unique_ptr<Attrix::Attribute> fromEnumId(registry.createAttribute(47));
    EXPECT_TRUE(test(typeid(Attrix::AttributeT<int>), fromEnumId.get()));
    EXPECT_FALSE(test(typeid(Attrix::AttributeEnum), fromEnumId.get()));
    unsigned int typeId = 0;
    unsigned int valueSize = 0;
    EXPECT_TRUE(registry.createSerializer(fromEnumId.get(), typeId, valueSize));
    // The attribute does not remember that it was made under 47: it is a plain integer attribute
    // without the enumeration base, and is announced as 9.
    EXPECT_EQ(typeId, 9u);

    // This class is no AttributeT<int>; its enumeration base is what gives it id 47. The value
    // still travels as a four-byte integer, lowest byte first, so 3 becomes 03 00 00 00.
    ModeAttribute mode;
    mode.setValue(3, Attrix::Attribute::USER);
    const Wendrel::Serializer modeWriter = registry.createSerializer(&mode, typeId, valueSize);
    ASSERT_TRUE(modeWriter);
    EXPECT_EQ(typeId, 47u);
    EXPECT_EQ(valueSize, 4u);
    EXPECT_EQ(hex(write(modeWriter)), "03 00 00 00");
    // The deserializer stores through the virtual integer setter, which ModeAttribute overrides
    // above.
    read(registry.createDeserializer(47, &mode), bytes("02000000"));
    EXPECT_EQ(mode.value(), 2);

    Attrix::AttributeAsset asset;
    Attrix::AttributeT<QString> text;
    // An asset passes the test for text attributes too, but not the other way round. The lookup
    // must therefore find the asset's own id 51 before it settles for 35.
    EXPECT_TRUE(test(typeid(Attrix::AttributeT<QString>), &asset));
    EXPECT_TRUE(test(typeid(Attrix::AttributeAsset), &asset));
    EXPECT_TRUE(test(typeid(Attrix::AttributeT<QString>), &text));
    EXPECT_FALSE(test(typeid(Attrix::AttributeAsset), &text));
    // A null attribute fails the test without being dereferenced.
    EXPECT_FALSE(test(typeid(Attrix::AttributeT<QString>), nullptr));
    // Starting from 9 proves that the 0 below is really written. A size of 0 marks a value of
    // variable size.
    valueSize = 9;
    EXPECT_TRUE(registry.createSerializer(&asset, typeId, valueSize));
    EXPECT_EQ(typeId, 51u);
    EXPECT_EQ(valueSize, 0u);
    EXPECT_TRUE(registry.createSerializer(&text, typeId, valueSize));
    EXPECT_EQ(typeId, 35u);

    // The grid's factory refuses an integer attribute; the integer id binds it.
    Attrix::AttributeT<int> integer;
    EXPECT_FALSE(registry.createDeserializer(45, &integer));
    EXPECT_TRUE(registry.createDeserializer(9, &integer));

    // A location reads as the same variant as a 2-float vector.
    const QByteArray wire = bytes("0000803f 00000040");
    // The bytes are the floats 1 and 2, lowest byte first. Two readers are needed because each one
    // moves its own position.
    BundleReaderCore location(wire);
    BundleReaderCore vector(wire);
    const QVariant a = registry.createVariantDeserializer(49)(location);
    const QVariant b = registry.createVariantDeserializer(17)(vector);
    EXPECT_EQ(a.userType(), qMetaTypeId<Geomi::Vector2f>());
    EXPECT_EQ(b.userType(), qMetaTypeId<Geomi::Vector2f>());
    EXPECT_TRUE(a.value<Geomi::Vector2f>() == b.value<Geomi::Vector2f>());
  }

  // The factories return base pointers, so each case first casts to the concrete class and then
  // checks the start value. A new attribute has no host and no name; its component names come from
  // the factory.
  TEST(TypeRegistry, FactoriesMakeTheTableDefaults)
  {
    const TypeRegistry registry;
    std::unique_ptr<Attrix::Attribute> sizeF(registry.createAttribute(50));
    auto* size = dynamic_cast<Attrix::AttributeT<Geomi::SizeF>*>(sizeF.get());
    ASSERT_NE(size, nullptr);
    // Sizes start at -1, not at 0, so an unset size can be told from an empty one.
    EXPECT_TRUE(size->value() == Geomi::SizeF(-1, -1));
    EXPECT_EQ(size->component(0)->name(), QByteArray("width"));
    EXPECT_EQ(size->component(1)->name(), QByteArray("height"));
    EXPECT_EQ(size->host(), nullptr);
    EXPECT_EQ(sizeF->name(), QByteArray());

    std::unique_ptr<Attrix::Attribute> sizeI(registry.createAttribute(52));
    auto* sizeInt = dynamic_cast<Attrix::AttributeT<Geomi::SizeI>*>(sizeI.get());
    ASSERT_NE(sizeInt, nullptr);
    EXPECT_TRUE(sizeInt->value() == Geomi::SizeI(-1, -1));
    EXPECT_EQ(sizeInt->component(1)->name(), QByteArray("height"));

    std::unique_ptr<Attrix::Attribute> location(registry.createAttribute(49));
    auto* point = dynamic_cast<Attrix::AttributeLocation2f*>(location.get());
    ASSERT_NE(point, nullptr);
    EXPECT_TRUE(point->value() == Geomi::Vector2f(0, 0));
    // A location holds the same value type as a vector of two floats; the component names "-x" and
    // "-y" set it apart.
    EXPECT_EQ(point->component(0)->name(), QByteArray("-x"));
    EXPECT_EQ(point->component(1)->name(), QByteArray("-y"));

    std::unique_ptr<Attrix::Attribute> rect(registry.createAttribute(13));
    // The cast to a reference throws std::bad_cast for a wrong class, which fails the test without
    // a separate null check.
    EXPECT_TRUE(dynamic_cast<Attrix::AttributeT<Geomi::Recti>&>(*rect).value() == Geomi::Recti(0, 0, -1, -1));
    std::unique_ptr<Attrix::Attribute> color(registry.createAttribute(2));
    EXPECT_EQ(color->asString().toStdString(), "rgba(0, 0, 0, 1)");
    std::unique_ptr<Attrix::Attribute> grid(registry.createAttribute(45));
    EXPECT_EQ(dynamic_cast<Attrix::AttributeGrid<unsigned char>&>(*grid).grid().width(), 0u);
    std::unique_ptr<Attrix::Attribute> spline(registry.createAttribute(46));
    EXPECT_TRUE(dynamic_cast<Attrix::AttributeSpline&>(*spline).points().empty());
    std::unique_ptr<Attrix::Attribute> asset(registry.createAttribute(51));
    EXPECT_NE(dynamic_cast<Attrix::AttributeAsset*>(asset.get()), nullptr);
  }

  // A tuple reports one change per value read, after both components are in.
  TEST(TypeRegistry, TuplesChangeOncePerValue)
  {
    const TypeRegistry registry;
    std::unique_ptr<Attrix::Attribute> created(registry.createAttribute(52));
    auto& size = dynamic_cast<Attrix::AttributeT<Geomi::SizeI>&>(*created);
    // Set before the listener is added, so this change is not counted.
    size.setValue(Geomi::SizeI(5, 6), Attrix::Attribute::USER);
    int changes = 0;
    size.addListener([&] { ++changes; });
    const Wendrel::Deserializer deserializer = registry.createDeserializer(52, &size);
    // The width stays 5 and the height goes from 6 to 7. One changed component is enough for a
    // notification.
    read(deserializer, bytes("05000000 07000000"));
    EXPECT_TRUE(size.value() == Geomi::SizeI(5, 7));
    EXPECT_EQ(changes, 1);
    // Both components change here, and the count still rises by just one.
    read(deserializer, bytes("08000000 09000000"));
    EXPECT_EQ(changes, 2);
    read(deserializer, bytes("08000000 09000000"));
    EXPECT_EQ(changes, 2) << "an equal value is no change";
    // A component set directly also notifies the listeners of the whole, and the combined value
    // picks it up: (8, 9) becomes (8, 3).
    dynamic_cast<Attrix::AttributeT<int>&>(*size.component(1)).setValue(3, Attrix::Attribute::USER);
    EXPECT_EQ(changes, 3);
    EXPECT_TRUE(size.value(Attrix::Attribute::USER) == Geomi::SizeI(8, 3));
  }

  // The list holds 0, each gap between the default ids, the first number after them (53) and
  // 16777215, which a library may register for itself. Lookups for them give null or an empty
  // function.
  TEST(TypeRegistry, UnassignedIdsHaveNoEntries)
  {
    const TypeRegistry registry;
    for (unsigned int id :
         {0u, 5u, 6u, 7u, 8u, 18u, 21u, 24u, 25u, 27u, 28u, 30u, 31u, 33u, 37u, 38u, 39u, 53u, 16777215u})
    {
      SCOPED_TRACE(id);
      EXPECT_EQ(registry.createAttribute(id), nullptr);
      EXPECT_FALSE(registry.createVariantSerializer(id));
      EXPECT_FALSE(registry.createVariantDeserializer(id));
      EXPECT_EQ(registry.valueSizes.count(id), 0u);
    }
    // Installed after the loop, so the list checked below starts empty and holds the one failed
    // deserializer lookup.
    LogCapture log;
    Attrix::AttributeT<float> value(nullptr, "v");
    EXPECT_FALSE(registry.createDeserializer(99, &value));
    EXPECT_EQ(log.texts(ERROR), strings({"Wendrel TypeRegistry - cound not find deserializer factory for type 99"}));
  }

  // Separates two kinds of failure: an attribute of the wrong class gives an empty function
  // without a message, while an id without a factory is logged as an error in the test above.
  TEST(TypeRegistry, DeserializerFactoriesCheckTheClass)
  {
    const TypeRegistry registry;
    LogCapture log;
    Attrix::AttributeT<QString> text(nullptr, "label");
    Attrix::AttributeT<float> number(nullptr, "scale");
    EXPECT_FALSE(registry.createDeserializer(3, &text));
    EXPECT_FALSE(registry.createDeserializer(17, &number));
    EXPECT_FALSE(registry.createDeserializer(3, nullptr));
    EXPECT_TRUE(log.texts().isEmpty());

    // Ids 9 and 47 bind any attribute and store through its integer setter.
    const Wendrel::Deserializer intoFloat = registry.createDeserializer(9, &number);
    // The setter turns the integer 7 into 7.0f and stores it on the USER layer.
    ASSERT_TRUE(intoFloat);
    read(intoFloat, bytes("07000000"));
    EXPECT_EQ(number.value(), 7.0f);
    EXPECT_EQ(number.currentLayer(), Attrix::Attribute::USER);

    // Binding succeeds although a text cannot take an integer. The mismatch comes to light when a
    // value is read: the setter logs an error and the old value stays.
    const Wendrel::Deserializer intoText = registry.createDeserializer(47, &text);
    ASSERT_TRUE(intoText);
    // A value other than the default is needed to see that the failed read leaves it alone.
    text.setValue(QStringLiteral("kept"), Attrix::Attribute::USER);
    read(intoText, bytes("07000000"));
    EXPECT_EQ(text.value(), QStringLiteral("kept"));
    EXPECT_EQ(log.texts(ERROR), strings({"Attribute::set(int) # label: conversion not available"}));
  }

  // Covers the ways to a serializer in turn: through aliases, through a type test for a derived
  // class, and the cases that give none. Callers have to test the returned function, because the
  // two outputs are left untouched when there is no serializer.
  TEST(TypeRegistry, SerializerLookup)
  {
    const TypeRegistry registry;
    LogCapture log;

    // Through two aliases to an integer attribute.
    Attrix::AttributeT<int> count(nullptr, "count", 3);
    Attrix::AttributeAlias inner(nullptr, "inner", &count);
    Attrix::AttributeAlias outer(nullptr, "outer", &inner);
    unsigned int typeId = 0;
    unsigned int valueSize = 0;
    // Both aliases are followed to the integer attribute, so id and size are those of the target.
    Wendrel::Serializer serializer = registry.createSerializer(&outer, typeId, valueSize);
    ASSERT_TRUE(serializer);
    EXPECT_EQ(typeId, 9u);
    EXPECT_EQ(valueSize, 4u);
    // Changed after the serializer was made. It writes 12 (0c) and not 3, so it reads the
    // attribute when it is called.
    count = 12;
    EXPECT_EQ(hex(write(serializer)), "0c 00 00 00") << "the value at the time of the call";

    // A float through an alias.
    Attrix::AttributeT<float> scale(nullptr, "scale", 0.5f);
    Attrix::AttributeAlias toScale(nullptr, "s", &scale);
    serializer = registry.createSerializer(&toScale, typeId, valueSize);
    ASSERT_TRUE(serializer);
    EXPECT_EQ(typeId, 3u);
    EXPECT_EQ(valueSize, 4u);
    // 0.5f has the bit pattern 0x3f000000, sent lowest byte first.
    EXPECT_EQ(hex(write(serializer)), "00 00 00 3f");

    // An unregistered class derived from a registered one: the type test decides.
    ScaleAttribute derived(nullptr, "derived", 2.0f);
    // Cleared because the scale case above left the very values 3 and 4 that are expected again.
    typeId = valueSize = 0;
    serializer = registry.createSerializer(&derived, typeId, valueSize);
    ASSERT_TRUE(serializer);
    EXPECT_EQ(typeId, 3u);
    EXPECT_EQ(hex(write(serializer)), "00 00 00 40");

    // Classes without a serializer: outputs unchanged, no message.
    Attrix::Node node;
    // 77 is no result the lookup could give here, so it reveals any write to the outputs.
    typeId = valueSize = 77;
    EXPECT_FALSE(registry.createSerializer(&node, typeId, valueSize));
    EXPECT_FALSE(registry.createSerializer(nullptr, typeId, valueSize));
    EXPECT_EQ(typeId, 77u);
    EXPECT_EQ(valueSize, 77u);
    EXPECT_TRUE(log.texts().isEmpty());

    // An alias without target.
    Attrix::AttributeAlias dangling(nullptr, "dangling", nullptr);
    // A null pointer is passed over silently, but an alias that leads nowhere is worth a warning
    // with its name. The outputs stay at 77 here too.
    EXPECT_FALSE(registry.createSerializer(&dangling, typeId, valueSize));
    EXPECT_EQ(typeId, 77u);
    EXPECT_EQ(log.texts(WARNING), strings({"Wendrel TypeRegistry asked to create serializer for alias attribute "
                                           "'dangling' that ultimately has a null target. Ignoring."}));
  }

  // Follows a chain of aliases to the first attribute that is not one. A chain that ends without a
  // target gives null, not the last alias, so callers need a single null check for both cases.
  TEST(TypeRegistry, ResolveAlias)
  {
    Attrix::AttributeT<int> value(nullptr, "value");
    Attrix::AttributeAlias a(nullptr, "a", &value);
    Attrix::AttributeAlias b(nullptr, "b", &a);
    Attrix::AttributeAlias empty(nullptr, "empty", nullptr);
    Attrix::AttributeAlias toEmpty(nullptr, "toEmpty", &empty);
    EXPECT_EQ(Wendrel::resolveAlias(nullptr), nullptr);
    EXPECT_EQ(Wendrel::resolveAlias(&value), &value);
    EXPECT_EQ(Wendrel::resolveAlias(&b), &value);
    EXPECT_EQ(Wendrel::resolveAlias(&toEmpty), nullptr);
  }

  // Shows that a second function set for an id replaces the first, and how the default float
  // writer treats variants of other types.
  TEST(TypeRegistry, VariantFunctions)
  {
    TypeRegistry registry;
    int calls = 0;
    registry.setVariantSerializer(2, [&](BundleWriterCore&, const QVariant&) { calls += 1; });
    registry.setVariantSerializer(2, [&](BundleWriterCore&, const QVariant&) { calls += 10; });
    BundleCore bundle;
    BundleWriterCore writer(bundle);
    // The result 10 means that the second function ran alone; 11 would mean both had run.
    registry.createVariantSerializer(2)(writer, QVariant());
    EXPECT_EQ(calls, 10);
    EXPECT_FALSE(registry.createVariantSerializer(5));

    // Convertible but not converting: the type's fallback is written.
    const TypeRegistry defaults;
    BundleCore zero;
    BundleWriterCore zeroWriter(zero);
    // A string variant can convert to float in principle, so the check passes. "abc" is no number,
    // and 0.0f is written without an exception.
    defaults.createVariantSerializer(3)(zeroWriter, QVariant(QStringLiteral("abc")));
    EXPECT_EQ(hex(zero.packet()), "00 00 00 00");
    // Converted: an int variant given to the float writer.
    BundleCore converted;
    BundleWriterCore convertedWriter(converted);
    // The integer 2 arrives as the float 2.0f, 0x40000000, and not as the integer bytes 02 00 00
    // 00.
    defaults.createVariantSerializer(3)(convertedWriter, QVariant(2));
    EXPECT_EQ(hex(converted.packet()), "00 00 00 40");
  }

  // A variant that cannot convert to the id's type fails before anything is
  // written, with the message of the id.
  TEST(TypeRegistry, VariantWritersRefuseForeignValues)
  {
    const TypeRegistry registry;
    // The messages are compared exactly, and the type names in them are fixed wording: id 11 holds
    // an int64_t, yet its message says __int64.
    struct Row
    {
      unsigned int typeId;
      const char* message;
    };
    const Row rows[] = {
      {1, "Given QVariant can't be converted to bool"},
      {2, "Given QVariant can't be converted to Torvik::Color"},
      {3, "Given QVariant can't be converted to float"},
      {4, "Given QVariant can't be converted to double"},
      {9, "Given QVariant can't be converted to int32_t"},
      {10, "Given QVariant can't be converted to unsigned int"},
      {11, "Given QVariant can't be converted to __int64"},
      {12, "Given QVariant can't be converted to unsigned __int64"},
      {13, "Given QVariant can't be converted to Geomi::RectT<int>"},
      {17, "Given QVariant can't be converted to Geomi::Vector2T<float>"},
      {29, "Given QVariant can't be converted to Geomi::Matrix3T<float>"},
      {34, "Given QVariant can't be converted to Torvik::TimeStamp"},
      {35, "Given QVariant can't be converted to QString"},
      {36, "Given QVariant can't be converted to QStringList"},
      {40, "Given QVariant can't be converted to std::vector<float>"},
      {44, "Given QVariant can't be converted to std::vector<QString>"},
      {48, "Given QVariant can't be converted to Torvik::ColorPMA"},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.typeId);
      BundleCore bundle;
      BundleWriterCore writer(bundle);
      // Fetched and tested first, since calling an empty function would throw another exception
      // and blur the result.
      const Wendrel::VariantSerializer serializer = registry.createVariantSerializer(row.typeId);
      ASSERT_TRUE(serializer);
      EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { serializer(writer, QVariant()); }), row.message);
      EXPECT_EQ(bundle.packet().size(), 0);
    }
    // No id takes an invalid variant.
    for (unsigned int id : DEFAULT_IDS)
    {
      SCOPED_TRACE(id);
      BundleCore untouched;
      BundleWriterCore untouchedWriter(untouched);
      EXPECT_THROW(registry.createVariantSerializer(id)(untouchedWriter, QVariant()), std::invalid_argument);
      EXPECT_EQ(untouched.packet().size(), 0);
    }
    // A value of an unrelated custom type does not convert to a vector either.
    BundleCore bundle;
    BundleWriterCore writer(bundle);
    // The colour is a valid variant, so this covers the missing conversion between two known types
    // and not merely an empty value.
    EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { registry.createVariantSerializer(16)(writer, QVariant::fromValue(Torvik::Color())); }),
              "Given QVariant can't be converted to Geomi::Vector2T<int>");
  }

  // Checks that copies stand on their own, and that a registry which has been moved from is empty
  // but can still be asked.
  TEST(TypeRegistry, CopiesAndMoves)
  {
    // Kept on the heap so that it can be destroyed before the copies are used.
    auto source = std::make_unique<TypeRegistry>();
    // Id 700 gets a variant serializer and nothing else. It tells this registry's contents from
    // the defaults that any new registry has.
    source->setVariantSerializer(700,
                                 [](BundleWriterCore& writer, const QVariant&) { writer.writeValue(uint32_t(7)); });
    TypeRegistry copy(*source);
    TypeRegistry assigned;
    assigned = *source;
    // From here on, a function that still referred to the source registry would reach into freed
    // memory.
    source.reset();
    for (TypeRegistry* registry : {&copy, &assigned})
    {
      std::unique_ptr<Attrix::Attribute> attribute(registry->createAttribute(3));
      ASSERT_NE(attribute, nullptr);
      unsigned int typeId = 0;
      unsigned int valueSize = 0;
      EXPECT_TRUE(registry->createSerializer(attribute.get(), typeId, valueSize));
      EXPECT_EQ(typeId, 3u);
      BundleCore bundle;
      BundleWriterCore writer(bundle);
      registry->createVariantSerializer(700)(writer, QVariant());
      EXPECT_EQ(hex(bundle.packet()), "07 00 00 00");
    }
    // Assigning a registry to itself must not clear the maps before they are copied.
    copy = copy;
    EXPECT_TRUE(copy.createVariantSerializer(700));

    // The moved-from registry is used on purpose below: its lookups have to answer as for unknown
    // ids, with null or empty functions.
    TypeRegistry moved(std::move(copy));
    EXPECT_TRUE(moved.createVariantSerializer(700));
    Attrix::AttributeT<float> value;
    unsigned int typeId = 0;
    unsigned int valueSize = 0;
    // Catches what the lookups in the emptied registry log, which would otherwise reach the test
    // output.
    LogCapture log;
    EXPECT_EQ(copy.createAttribute(3), nullptr);
    EXPECT_FALSE(copy.createSerializer(&value, typeId, valueSize));
    EXPECT_FALSE(copy.createDeserializer(3, &value));
    EXPECT_FALSE(copy.createVariantDeserializer(3));
    // Starts with the default entries, so the assignment has to replace existing contents and
    // again leave its source empty.
    TypeRegistry moveAssigned;
    moveAssigned = std::move(moved);
    EXPECT_TRUE(moveAssigned.createVariantSerializer(700));
    EXPECT_FALSE(moved.createVariantSerializer(700));
  }

  // A library registers its own class (as the engine's permissions attribute
  // under 0xFFFFFF), and a derived class is written as its base.
  TEST(TypeRegistry, RegisterAttributeTypeAndCopySerializer)
  {
    // One call supplies the id and two functions that build the serializer and the deserializer
    // for a given attribute; the registry can then create, write and read the class.
    TypeRegistry registry;
    registry.registerAttributeType<TagsAttribute>(
      16777215,
      [](TagsAttribute* attribute) -> Wendrel::Serializer {
        // Upper case on writing and lower case on reading show that these functions run and not
        // those of the text base class. The lambda keeps a bare pointer, so the attribute must
        // outlive the serializer.
        return [attribute](BundleWriterCore& writer) { writer.writeAll(attribute->value().toUpper()); };
      },
      [](TagsAttribute* attribute) -> Wendrel::Deserializer {
        return [attribute](BundleReaderCore& reader) {
          QByteArray bytes;
          reader.read(bytes);
          attribute->setValue(QString::fromUtf8(bytes).toLower(), Attrix::Attribute::USER);
        };
      });
    std::unique_ptr<Attrix::Attribute> created(registry.createAttribute(16777215));
    auto* tags = dynamic_cast<TagsAttribute*>(created.get());
    ASSERT_NE(tags, nullptr);
    // Length 2, the letters "AB" and two zero bytes that fill up to a multiple of four. Reading
    // turns them into "ab".
    read(registry.createDeserializer(16777215, tags), bytes("02000000 41420000"));
    EXPECT_EQ(tags->value(), QStringLiteral("ab"));
    unsigned int typeId = 0;
    unsigned int valueSize = 9;
    EXPECT_EQ(hex(write(registry.createSerializer(tags, typeId, valueSize))), "02 00 00 00 41 42 00 00");
    EXPECT_EQ(typeId, 16777215u);
    EXPECT_EQ(valueSize, 0u);
    EXPECT_EQ(registry.valueSizes.at(16777215), 0u);
    // Registering an attribute class adds no variant functions; those are set separately.
    EXPECT_FALSE(registry.createVariantSerializer(16777215));
    // A plain text attribute is not a TagsAttribute: no deserializer of that id.
    Attrix::AttributeT<QString> plain;
    EXPECT_FALSE(registry.createDeserializer(16777215, &plain));

    // Written as a float, by the exact-class lookup.
    registry.copySerializer<Attrix::AttributeT<float>, ScaleAttribute>();
    ScaleAttribute scale(nullptr, "scale", 1.0f);
    typeId = 0;
    EXPECT_EQ(hex(write(registry.createSerializer(&scale, typeId, valueSize))), "00 00 80 3f");
    EXPECT_EQ(typeId, 3u);
  }

  // An attribute made outside the bundle library (this test program, or the
  // attribute library) is found by the registry inside it, and one the
  // registry makes is recognised out here.
  TEST(TypeRegistry, ClassesAcrossLibraries)
  {
    const TypeRegistry registry;
    // Pairs an attribute made in this program with the id that the registry should announce for
    // it.
    struct Case
    {
      std::unique_ptr<Attrix::Attribute> attribute;
      unsigned int typeId;
    };
    // A plain array works because the rows own their attributes and cannot be copied, which
    // filling a vector from a list would require.
    Case cases[] = {
      {std::make_unique<Attrix::AttributeT<int>>(), 9},
      {std::make_unique<Attrix::AttributeT<bool>>(), 1},
      {std::make_unique<Attrix::AttributeT<QString>>(), 35},
      {std::make_unique<Attrix::AttributeT<int64_t>>(), 11},
      {std::make_unique<Attrix::AttributeT<double>>(), 4},
      {std::make_unique<Attrix::AttributeContainer<std::vector<int>>>(), 42},
      {std::make_unique<Attrix::AttributeT<Geomi::Vector2f>>(), 17},
      {std::make_unique<Attrix::AttributeT<Torvik::Color>>(), 2},
    };
    for (const Case& c : cases)
    {
      SCOPED_TRACE(c.typeId);
      unsigned int typeId = 0;
      unsigned int valueSize = 0;
      EXPECT_TRUE(registry.createSerializer(c.attribute.get(), typeId, valueSize));
      EXPECT_EQ(typeId, c.typeId);
      EXPECT_TRUE(registry.createDeserializer(c.typeId, c.attribute.get()));
      std::unique_ptr<Attrix::Attribute> made(registry.createAttribute(c.typeId));
      // typeid on the dereferenced pointers compares the dynamic classes, so the object made by
      // the registry must have the very class used here. A null pointer would throw
      // std::bad_typeid.
      EXPECT_EQ(typeid(*made), typeid(*c.attribute));
    }
    // Checked apart from the table, because an attribute made under 47 is announced as 9 and would
    // fail the id comparison in the loop.
    std::unique_ptr<Attrix::Attribute> made(registry.createAttribute(47));
    EXPECT_NE(dynamic_cast<Attrix::AttributeT<int>*>(made.get()), nullptr);
  }

  // Numeric blocks: a count that is not a whole number of elements leaves its
  // tail for the next field; an equal value still notifies.
  TEST(TypeRegistry, ContainerReads)
  {
    const TypeRegistry registry;
    Attrix::AttributeContainer<std::vector<int>> ints;
    int changes = 0;
    ints.addListener([&] { ++changes; });
    // The count is 6 bytes, which holds one whole integer (5) and half of another. The reader
    // stops at 4 + 4 = 8 and leaves 09 00 unread.
    const QByteArray wire = bytes("06000000 05000000 0900");
    BundleReaderCore reader(wire);
    registry.createDeserializer(42, &ints)(reader);
    EXPECT_EQ(ints.value(), std::vector<int>{5});
    EXPECT_EQ(reader.pos(), 8u);
    EXPECT_EQ(changes, 1);
    // The same {5} arrives again and the listener still runs. Tuples behave differently: there an
    // equal value is no change.
    read(registry.createDeserializer(42, &ints), bytes("04000000 05000000"));
    EXPECT_EQ(changes, 2);
  }

  // Shared start for the alias tests: an alias without a target, and a float attribute that can
  // become its target later. The deserializers are locals of the tests and go before these
  // members. The target is destroyed before the alias, so an alias may outlive what it points to.
  class AliasDeserializerTest : public ::testing::Test
  {
  protected:
    TypeRegistry registry;
    LogCapture log;
    Attrix::AttributeAlias alias{nullptr, "late", nullptr};
    Attrix::AttributeT<float> target{nullptr, "target", 0.0f};
  };

  // The main course of events: values read while the alias has no target are cached, the newest
  // replacing the one before, and setting a target delivers the cached value at once.
  TEST_F(AliasDeserializerTest, KeepsTheLastValueUntilATargetArrives)
  {
    // The target's class is unknown at this point, so the announced id 3 alone decides how values
    // are read. Unlike createSerializer, the call returns a usable function here.
    const Wendrel::Deserializer deserializer = registry.createDeserializer(3, &alias);
    ASSERT_TRUE(deserializer);
    EXPECT_EQ(log.texts(WARNING),
              strings({"Wendrel TypeRegistry asked to create deserializer for alias attribute 'late' that ultimately "
                       "has a null target. Will create a smart deserializer that stores changes and applies them "
                       "when a target is set."}));
    // target() gives null if the function holds something other than a FunctorWrap. The pointer
    // leads into the deserializer, so it is good for as long as that object is neither changed nor
    // destroyed.
    const auto* wrap = deserializer.target<Wendrel::FunctorWrap>();
    ASSERT_NE(wrap, nullptr);
    read(deserializer, bytes("0000803f"));
    read(deserializer, bytes("00000040"));
    read(deserializer, bytes("00004040"));
    // The floats 1, 2 and 3 were read in turn, and the bytes of 3.0f are what is left.
    EXPECT_EQ(hex(wrap->deserializer()->cachedValue()), "00 00 40 40");
    EXPECT_EQ(log.texts(INFO).size(), 3);
    EXPECT_EQ(log.texts(INFO).first().toStdString(),
              "AliasDeserializer for 'late' called but alias does not have a target. Will cache the value");

    int changes = 0;
    target.addListener([&] { ++changes; });
    log.clear();
    // The cached value is applied within this call, with no further read. The listener runs once,
    // since the two older values were overwritten and are not replayed.
    alias.setAttribute(&target);
    EXPECT_EQ(target.value(), 3.0f);
    EXPECT_EQ(target.currentLayer(), Attrix::Attribute::USER);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(log.texts(INFO), strings({"AliasDeserializer for 'late' found a target. Switching to normal "
                                        "deserializer. Have cached value: yes"}));
    // The cache is emptied on delivery, so an old value cannot be applied a second time.
    EXPECT_TRUE(wrap->deserializer()->cachedValue().isEmpty());

    // Straight to the target from now on.
    read(deserializer, bytes("00008040"));
    EXPECT_EQ(target.value(), 4.0f);
  }

  // Without a cached value, finding a target must not write anything: the USER layer stays
  // undefined, which a stored 0.0f would have changed.
  TEST_F(AliasDeserializerTest, TargetBeforeAnyValue)
  {
    const Wendrel::Deserializer deserializer = registry.createDeserializer(3, &alias);
    log.clear();
    alias.setAttribute(&target);
    EXPECT_EQ(log.texts(INFO), strings({"AliasDeserializer for 'late' found a target. Switching to normal "
                                        "deserializer. Have cached value: no"}));
    EXPECT_EQ(target.value(), 0.0f);
    EXPECT_FALSE(target.isValueDefinedOnLayer(Attrix::Attribute::USER));
  }

  // Text has no fixed size, so the cache must take its extent from the length in front of it.
  TEST_F(AliasDeserializerTest, VariableSizeValuesAreKeptInWireForm)
  {
    const Wendrel::Deserializer deserializer = registry.createDeserializer(35, &alias);
    const auto* wrap = deserializer.target<Wendrel::FunctorWrap>();
    ASSERT_NE(wrap, nullptr);
    read(deserializer, bytes("03000000 616263"));
    // The packet ends right after "abc", but the cached form carries the filling byte: 4 bytes of
    // length, 3 letters and 1 zero.
    EXPECT_EQ(hex(wrap->deserializer()->cachedValue()), "03 00 00 00 61 62 63 00");
    // A short value fails and leaves nothing kept.
    EXPECT_THROW(read(deserializer, bytes("05000000 6162")), std::out_of_range);
    EXPECT_TRUE(wrap->deserializer()->cachedValue().isEmpty());
    // The largest 32-bit length: rounding it up to a multiple of four would overflow 32 bits, and
    // it still has to end in the range error.
    EXPECT_THROW(read(deserializer, bytes("ffffffff")), std::out_of_range);

    // The deserializer still works after the failures and keeps this new value for the target.
    read(deserializer, bytes("02000000 78790000"));
    Attrix::AttributeT<QString> text(nullptr, "text");
    alias.setAttribute(&text);
    EXPECT_EQ(text.value(), QStringLiteral("xy"));
  }

  // The alias was announced as text, but its target turns out to be a float attribute. The
  // conflict cannot be seen before the target is set, so it is reported then and not when the
  // deserializer is made.
  TEST_F(AliasDeserializerTest, TargetOfAnotherClassDropsTheValue)
  {
    const Wendrel::Deserializer deserializer = registry.createDeserializer(35, &alias);
    read(deserializer, bytes("01000000 61000000"));
    log.clear();
    alias.setAttribute(&target);
    EXPECT_EQ(target.value(), 0.0f);
    EXPECT_EQ(log.texts(ERROR),
              strings({"AliasDeserializer::aliasChanged # the target of 'late' does not take values of the announced "
                       "type; its values are dropped"}));
    // Later values are consumed and dropped.
    const QByteArray wire = bytes("01000000 62000000 2a000000");
    BundleReaderCore reader(wire);
    deserializer(reader);
    EXPECT_EQ(reader.pos(), 8u);
  }

  // Copies of the function share one inner deserializer, so the second copy adds no listeners, and
  // the two on the alias stay until the last copy is gone.
  TEST_F(AliasDeserializerTest, TheLastCopyRemovesTheListeners)
  {
    const int before = alias.listenerCount();
    Wendrel::Deserializer deserializer = registry.createDeserializer(3, &alias);
    Wendrel::Deserializer copy = deserializer;
    EXPECT_EQ(alias.listenerCount(), before + 2);
    deserializer = Wendrel::Deserializer();
    EXPECT_EQ(alias.listenerCount(), before + 2);
    copy = Wendrel::Deserializer();
    EXPECT_EQ(alias.listenerCount(), before);
  }

  // The deserializer lives longer than the alias it listens to. Releasing it afterwards must not
  // try to remove listeners from the destroyed alias.
  TEST_F(AliasDeserializerTest, OutlivingTheAliasIsHarmless)
  {
    Wendrel::Deserializer deserializer;
    {
      Attrix::AttributeAlias shortLived(nullptr, "short", nullptr);
      deserializer = registry.createDeserializer(3, &shortLived);
      EXPECT_EQ(shortLived.listenerCount(), 2);
    }
    deserializer = Wendrel::Deserializer();
  }

  // The target found is watched: once it is deleted, values are cached again
  // (not written into the freed attribute) and go to the next target.
  TEST_F(AliasDeserializerTest, ADeletedTargetIsNeverWrittenAgain)
  {
    const Wendrel::Deserializer deserializer = registry.createDeserializer(3, &alias);
    const auto* wrap = deserializer.target<Wendrel::FunctorWrap>();
    ASSERT_NE(wrap, nullptr);
    auto first = std::make_unique<Attrix::AttributeT<float>>(nullptr, "first", 0.0f);
    alias.setAttribute(first.get());
    read(deserializer, bytes("0000803f"));
    EXPECT_EQ(first->value(), 1.0f);
    // Remembered for the check at the end, because the attribute no longer exists by then.
    const int before = first->listenerCount();
    first.reset();
    // The deletion alone clears the target; the alias is not touched in between.
    EXPECT_FALSE(wrap->deserializer()->hasTarget());

    read(deserializer, bytes("00000040"));
    // Without a target the value 2.0f goes into the cache, as it did before the first target was
    // found.
    EXPECT_EQ(hex(wrap->deserializer()->cachedValue()), "00 00 00 40");
    alias.setAttribute(&target);
    EXPECT_EQ(target.value(), 2.0f);
    read(deserializer, bytes("00004040"));
    EXPECT_EQ(target.value(), 3.0f);
    // Shows that somebody was listening to the first target at all.
    EXPECT_GT(before, 0);
  }

  // The last copy of the deserializer removes its listener from a live target.
  TEST_F(AliasDeserializerTest, TheLastCopyLeavesTheTarget)
  {
    const int before = target.listenerCount();
    {
      const Wendrel::Deserializer deserializer = registry.createDeserializer(3, &alias);
      alias.setAttribute(&target);
      // The alias's own two and the deserializer's.
      EXPECT_EQ(target.listenerCount(), before + 3);
    }
    // The deserializer has gone and taken its one listener along, while the alias still points
    // here and keeps its two.
    EXPECT_EQ(target.listenerCount(), before + 2);
    alias.setAttribute(nullptr);
    EXPECT_EQ(target.listenerCount(), before);
  }

  // Through a chain: the inner alias is pointed elsewhere, then the first
  // target goes; the deserializer follows the chain to the new target.
  TEST_F(AliasDeserializerTest, ADeletedTargetHandsOverToTheChainsNewTarget)
  {
    // Both aliases exist before the deserializer does, but the chain has no end yet, so the
    // deserializer has to wait for a change at the inner alias.
    Attrix::AttributeAlias inner(nullptr, "inner", nullptr);
    alias.setAttribute(&inner);
    const Wendrel::Deserializer deserializer = registry.createDeserializer(3, &alias);
    ASSERT_NE(deserializer.target<Wendrel::FunctorWrap>(), nullptr);
    auto first = std::make_unique<Attrix::AttributeT<float>>(nullptr, "first", 0.0f);
    // The outer alias is not touched, and the deserializer still finds the attribute at the end of
    // the chain.
    inner.setAttribute(first.get());
    // The first target is alive, so the deserializer stays with it: the next value, 1.0f, goes
    // there and leaves the new target at 0.
    inner.setAttribute(&target);
    read(deserializer, bytes("0000803f"));
    EXPECT_EQ(first->value(), 1.0f);
    EXPECT_EQ(target.value(), 0.0f);
    // Deleting it makes the deserializer follow the chain again. That leads to the new target, so
    // the next value is written directly.
    first.reset();
    read(deserializer, bytes("00000040"));
    EXPECT_EQ(target.value(), 2.0f);
  }

  TEST_F(AliasDeserializerTest, AnEmptyWrapReadsNothing)
  {
    Wendrel::Deserializer deserializer = registry.createDeserializer(3, &alias);
    // Takes the contents out of the wrap inside the function object. The function itself still
    // counts as non-empty, but its wrap has nothing left to call.
    Wendrel::FunctorWrap wrap = std::move(*deserializer.target<Wendrel::FunctorWrap>());
    log.clear();
    const QByteArray wire = bytes("0000803f");
    BundleReaderCore reader(wire);
    (*deserializer.target<Wendrel::FunctorWrap>())(reader);
    // The empty wrap logs an error and leaves the reader where it was, rather than throwing.
    EXPECT_EQ(reader.pos(), 0u);
    EXPECT_EQ(log.texts(ERROR), strings({"FunctorWrap::operator() # have no functor"}));
    // The moved wrap is fully working: it reads the same four bytes, which the failed call had not
    // consumed.
    wrap(reader);
    EXPECT_EQ(reader.pos(), 4u);
  }
}

// The named wire ids keep the numbers that peers and stored files hold, and
// the default registry has a variant codec under each of them.
TEST(WireTypeIds, NumbersAndRegisteredCodecs)
{
  namespace Id = Wendrel::WireTypeId;
  // Sets each named constant beside its number written out, so that renumbering a constant fails
  // here. The 36 rows cover the same ids as DEFAULT_IDS.
  struct Row
  {
    const char* name;
    uint32_t id;
    uint32_t number;
  };
  const Row rows[] = {
    {"Bool", Id::Bool, 1},
    {"Color", Id::Color, 2},
    {"Float", Id::Float, 3},
    {"Double", Id::Double, 4},
    {"Int32", Id::Int32, 9},
    {"UInt32", Id::UInt32, 10},
    {"Int64", Id::Int64, 11},
    {"UInt64", Id::UInt64, 12},
    {"RectI", Id::RectI, 13},
    {"RectF", Id::RectF, 14},
    {"RectD", Id::RectD, 15},
    {"Vector2i", Id::Vector2i, 16},
    {"Vector2f", Id::Vector2f, 17},
    {"Vector3i", Id::Vector3i, 19},
    {"Vector3f", Id::Vector3f, 20},
    {"Vector4i", Id::Vector4i, 22},
    {"Vector4f", Id::Vector4f, 23},
    {"Matrix2f", Id::Matrix2f, 26},
    {"Matrix3f", Id::Matrix3f, 29},
    {"Matrix4f", Id::Matrix4f, 32},
    {"TimeStamp", Id::TimeStamp, 34},
    {"Text", Id::Text, 35},
    {"StringList", Id::StringList, 36},
    {"FloatBlock", Id::FloatBlock, 40},
    {"Vector2fBlock", Id::Vector2fBlock, 41},
    {"IntBlock", Id::IntBlock, 42},
    {"UIntBlock", Id::UIntBlock, 43},
    {"Texts", Id::Texts, 44},
    {"MemGrid8u", Id::MemGrid8u, 45},
    {"Spline", Id::Spline, 46},
    {"Enum", Id::Enum, 47},
    {"ColorPMA", Id::ColorPMA, 48},
    {"Location2f", Id::Location2f, 49},
    {"SizeF", Id::SizeF, 50},
    {"Asset", Id::Asset, 51},
    {"SizeI", Id::SizeI, 52},
  };
  Wendrel::TypeRegistry registry;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.id, row.number);
    EXPECT_TRUE(registry.createVariantSerializer(row.id));
    EXPECT_TRUE(registry.createVariantDeserializer(row.id));
  }
  // This id has a name but no entry in the default registry, so it stays outside the table.
  EXPECT_EQ(Id::BezierNode, 53u);
  // The vector flag lies above the element ids: 0x1000000 combined with 17 (0x11) gives 0x1000011.
  EXPECT_EQ(Id::Vector | Id::Vector2f, 0x1000011u);
  EXPECT_EQ(Id::elementType(Id::Vector | Id::Asset), Id::Asset);
  EXPECT_TRUE(Id::isVectorType(Id::Vector | Id::Int32));
  // A number with all element bits set is still no vector, so the element range does not reach
  // into the flag.
  EXPECT_FALSE(Id::isVectorType(Id::ElementTypeMask));
  // Together the two masks cover all 32 bits, so no bit of an id is left without a meaning.
  EXPECT_EQ(Id::VectorFlagMask | Id::ElementTypeMask, 0xffffffffu);
}
