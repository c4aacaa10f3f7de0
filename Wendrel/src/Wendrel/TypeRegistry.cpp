/*
 * Maps wire type ids and attribute classes to the functions that create attributes and convert
 * them, or bare variants, to and from bundle bytes. The default constructor fills the tables;
 * lookups by id serve reading, and a lookup by the attribute's class serves writing and tells the
 * caller which id and size to announce. Attribute functions first resolve aliases and then keep a
 * plain pointer to the attribute, so that attribute must outlive them. An empty function means
 * that the id or class is not supported, and callers have to test for it. No lock guards the
 * tables, so changing them must not overlap with lookups.
 */
#include <Wendrel/TypeRegistry.hpp>

#include <Wendrel/AliasDeserializer.hpp>
#include <Wendrel/AttributeValueTypes.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/MetaTypes.hpp>
#include <Wendrel/ValueCodecsPrivate.hpp>
#include <Wendrel/ValueTypeTable.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <Attrix/AttributeAlias.hpp>
#include <Attrix/AttributeAsset.hpp>
#include <Attrix/AttributeContainer.hpp>
#include <Attrix/AttributeEnum.hpp>
#include <Attrix/AttributeGrid.hpp>
#include <Attrix/AttributeSpline.hpp>
#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <cstdint>
#include <vector>

namespace Wendrel
{
  namespace
  {
    using Attrix::Attribute;

    /// What the variant functions of one id need: the meta type they accept
    /// and return, the value type's name for the failure message, and the
    /// value written when a convertible variant fails to convert.
    template <typename V>
    struct VariantInfo
    {
      // Qt's run-time id of V, against which an incoming variant is checked.
      int metaType;
      // Kept as a bare pointer and copied into the stored functions, so it must point to a string
      // that lives as long as they do, such as a literal.
      const char* name;
      V fallback;
    };

    template <typename V>
    VariantInfo<V> variantInfo(const char* name, V fallback = V())
    {
      // qMetaTypeId compiles only for types declared to Qt's meta type system.
      return VariantInfo<V>{qMetaTypeId<V>(), name, fallback};
    }

    /// The value a variant writer uses when a convertible variant fails to
    /// convert: the default value, except all zeros for a matrix (whose
    /// default is the identity).
    template <typename V>
    V variantFallback()
    {
      V value{};
      // A matrix is recognised at compile time by its member m; for other types the loop is not
      // compiled and the default value stands.
      if constexpr (requires { value.m; })
      {
        for (auto& element : value.m)
          element = 0;
      }
      return value;
    }

    /// The seven entries of one id whose attribute class is A and whose wire
    /// form is written and read by Codec (writeValue/readValue of Value,
    /// serializer/deserializer bound to an A).
    template <typename A, typename Codec>
    void registerType(TypeRegistry& registry, unsigned int typeId, unsigned int valueSize,
                      const VariantInfo<typename Codec::Value>& info)
    {
      using Value = typename Codec::Value;
      // Entries are assigned by key, so registering an id again replaces the earlier functions.
      // Two ids registered for one class A would both be readable, but A would announce only the
      // later one, because the writing side is keyed by class.
      registry.attributeFactories[typeId] = []() -> Attribute* { return Codec::create(); };
      // An attribute of another class gives an empty function instead of a reader that would store
      // into the wrong type.
      registry.deserializerFactories[typeId] = [](Attribute* attribute) {
        A* typed = dynamic_cast<A*>(attribute);
        return typed ? Codec::deserializer(typed) : Deserializer();
      };
      // Accepts classes derived from A as well; createSerializer falls back on this when the exact
      // class has no entry of its own.
      registry.typeTests[std::type_index(typeid(A))] = [](Attribute* attribute) {
        return dynamic_cast<A*>(attribute) != nullptr;
      };
      registry.serializerFactories[std::type_index(typeid(A))] =
        [typeId, valueSize](Attribute* attribute, unsigned int& id, unsigned int& size) {
          A* typed = dynamic_cast<A*>(attribute);
          if (!typed)
            return Serializer();
          // The id and size are set only after the cast has succeeded, so a refusal leaves the
          // caller's variables untouched.
          id = typeId;
          size = valueSize;
          return Codec::serializer(typed);
        };
      // Fixed-size types give their byte count here; 0 marks forms whose length depends on the
      // value, such as blocks and texts.
      registry.valueSizes[typeId] = valueSize;
      // The info is captured by value, since the reference passed in does not outlive the
      // registration call.
      registry.variantSerializers[typeId] = [info](BundleWriterCore& writer, const QVariant& variant) {
        Codec::writeValue(writer, Codecs::variantValue<Value>(variant, info.metaType, info.name, info.fallback));
      };
      // The variant holds Codec::Value, which need not be the attribute's own type: a 64-bit
      // integer comes back as qlonglong.
      registry.variantDeserializers[typeId] = [](BundleReaderCore& reader) {
        return QVariant::fromValue(Codec::readValue(reader));
      };
    }

    /// Fixed-size values of Attrix::AttributeT<T>, stored on the user layer.
    /// V is the variant's type where it differs from T (qlonglong for the
    /// 64-bit integers, whose attributes hold int64_t).
    template <typename T, typename V = T>
    struct RawCodec
    {
      using Value = V;
      using A = Attrix::AttributeT<T>;
      static A* create() { return new A(); }
      static Serializer serializer(A* attribute)
      {
        // The value is fetched when the function runs, not when it is made, so one serializer can
        // be kept and writes the current value each time.
        return [attribute](BundleWriterCore& writer) { Codecs::writeRaw<T>(writer, attribute->value()); };
      }
      static Deserializer deserializer(A* attribute)
      {
        return
          [attribute](BundleReaderCore& reader) { attribute->setValue(Codecs::readRaw<T>(reader), Attribute::USER); };
      }
      // T and V may differ in type though not in width: where int64_t is long, qlonglong is still
      // long long. The bytes are written as T, so both paths give the same wire form.
      static void writeValue(BundleWriterCore& writer, const V& value) { Codecs::writeRaw<T>(writer, T(value)); }
      static V readValue(BundleReaderCore& reader) { return V(Codecs::readRaw<T>(reader)); }
    };

    template <typename T, typename V = T>
    void registerRaw(TypeRegistry& registry, unsigned int typeId, const VariantInfo<V>& info)
    {
      // C++ leaves sizeof(bool) to the implementation, so 1 is given outright. Other types
      // announce their size in memory, for example 4 for float and 8 for double.
      registerType<Attrix::AttributeT<T>, RawCodec<T, V>>(registry, typeId,
                                                          std::is_same_v<T, bool> ? 1u : unsigned(sizeof(T)), info);
    }

    /// Numeric containers: the whole vector is replaced, then one change.
    template <typename C>
    struct BlockCodec
    {
      using Value = C;
      using A = Attrix::AttributeContainer<C>;
      static A* create() { return new A(); }
      static Serializer serializer(A* attribute)
      {
        return [attribute](BundleWriterCore& writer) { Codecs::writeBlock(writer, attribute->value()); };
      }
      static Deserializer deserializer(A* attribute)
      {
        // The block is read completely before setValue runs, so the attribute goes from the old
        // content to the new in one step.
        return [attribute](BundleReaderCore& reader) { attribute->setValue(Codecs::readBlock<C>(reader)); };
      }
      static void writeValue(BundleWriterCore& writer, const C& value) { Codecs::writeBlock(writer, value); }
      static C readValue(BundleReaderCore& reader) { return Codecs::readBlock<C>(reader); }
    };

    template <typename C>
    void registerBlock(TypeRegistry& registry, unsigned int typeId, const char* name)
    {
      // The size is 0 because the byte count depends on the number of elements.
      registerType<Attrix::AttributeContainer<C>, BlockCodec<C>>(registry, typeId, 0, variantInfo<C>(name));
    }

    /// Tuples (sizes and the location): two components stored into the two
    /// children in one batch, so the tuple reports at most one change.
    template <typename A>
    struct TupleCodec
    {
      using Value = typename A::ValueType;
      static A* create()
      {
        // Decided at compile time: the sizes' branch is not instantiated for the location class,
        // which therefore needs no such constructor arguments.
        if constexpr (std::is_same_v<A, Attrix::AttributeLocation2f>)
        {
          return new A();
        }
        else
        {
          // Sizes start at (-1, -1), with children named after the dimensions.
          auto* size = new A(nullptr, QByteArray(), Value(-1, -1));
          // Component 0 is the width and component 1 the height, the order in which the value's
          // two numbers are given.
          size->component(0)->setName("width");
          size->component(1)->setName("height");
          return size;
        }
      }
      static Serializer serializer(A* attribute)
      {
        return [attribute](BundleWriterCore& writer) { Codecs::writeRaw<Value>(writer, attribute->value()); };
      }
      static Deserializer deserializer(A* attribute)
      {
        return [attribute](BundleReaderCore& reader) {
          // Both components are read as one value and set with one call; setting the children one
          // by one could report a half-updated pair.
          attribute->setValue(Codecs::readRaw<Value>(reader), Attribute::USER);
        };
      }
      static void writeValue(BundleWriterCore& writer, const Value& value) { Codecs::writeRaw<Value>(writer, value); }
      static Value readValue(BundleReaderCore& reader) { return Codecs::readRaw<Value>(reader); }
    };

    template <typename A>
    void registerTuple(TypeRegistry& registry, unsigned int typeId, const VariantInfo<typename A::ValueType>& info)
    {
      // Two components of 4 bytes each, float or int, make 8 bytes.
      registerType<A, TupleCodec<A>>(registry, typeId, 8, info);
    }

    using TextWriter = std::function<void(const QString&, BundleWriterCore&)>;
    using TextReader = std::function<QString(BundleReaderCore&)>;

    /// Ids 9 and 47 write and read one signed 32-bit integer as an int variant.
    VariantSerializer intVariantSerializer(const char* name)
    {
      // Only the pointer is captured, so the name has to be a literal or live equally long. The
      // value is narrowed to exactly 32 bits, which readIntVariant expects.
      return [name](BundleWriterCore& writer, const QVariant& variant) {
        writer.writeValue(int32_t(Codecs::variantValue<int>(variant, QMetaType::Int, name, 0)));
      };
    }

    QVariant readIntVariant(BundleReaderCore& reader) { return QVariant(int(reader.readValue<int32_t>())); }

    void writeTextVariant(BundleWriterCore& writer, const QVariant& variant)
    {
      // Shared by the text and asset ids, whose variants both hold a QString.
      Codecs::writeText(writer, Codecs::variantValue<QString>(variant, QMetaType::QString, "QString", QString()));
    }

    QVariant readTextVariant(BundleReaderCore& reader) { return QVariant(Codecs::readText(reader)); }
  }

  // Returns the attribute itself when it is not an alias. Null means a null argument, an alias
  // without a target, or a chain that was given up, so callers must test the result.
  Attrix::Attribute* resolveAlias(Attrix::Attribute* attribute)
  {
    // A chain is never this long unless it loops back on itself.
    constexpr int MAX_HOPS = 1000;
    // Each round examines one attribute: with aliases a to b to c, where c is a float attribute,
    // the third round returns c. 999 aliases in a row still resolve; a loop ends with the error
    // below.
    for (int hop = 0; hop < MAX_HOPS; ++hop)
    {
      // The cast of a null pointer is null, so an alias without a target leaves through the return
      // below with null.
      auto* alias = dynamic_cast<Attrix::AttributeAlias*>(attribute);
      if (!alias)
        return attribute;
      attribute = alias->attribute();
    }
    Torvik::Trace::error("Wendrel::resolveAlias # alias chain of '%s' does not end", attribute->name().constData());
    return nullptr;
  }

  // Runs for each default-constructed registry; registering a type with Qt again just yields the
  // same id.
  void registerMetaTypes()
  {
// The variadic tail swallows the further columns, so one macro serves both lists even if their
// rows differ in length.
#define WENDREL_REGISTER_METATYPE(Type, ...) qRegisterMetaType<Type>();
    WENDREL_VALUE_TYPES(WENDREL_REGISTER_METATYPE)
    WENDREL_TUPLE_VALUE_TYPES(WENDREL_REGISTER_METATYPE)
#undef WENDREL_REGISTER_METATYPE
    qRegisterMetaType<std::vector<float>>();
    qRegisterMetaType<std::vector<Geomi::Vector2f>>();
    qRegisterMetaType<std::vector<int>>();
    qRegisterMetaType<std::vector<unsigned int>>();
    qRegisterMetaType<std::vector<QString>>();
    qRegisterMetaType<QVector<Geomi::Vector2f>>();
    qRegisterMetaType<Attrix::MemGrid8u>();
  }

  TypeRegistry::TypeRegistry()
  {
    // Copies and moves do not repeat this, as they take over tables that were filled after it.
    registerMetaTypes();
    initDefaultTypes();
  }

  // A copy has tables of its own: replacing a variant function in one registry does not affect the
  // other.
  TypeRegistry::TypeRegistry(const TypeRegistry& other) = default;
  TypeRegistry& TypeRegistry::operator=(const TypeRegistry& other) = default;

  TypeRegistry::TypeRegistry(TypeRegistry&& other) noexcept
    : attributeFactories(std::move(other.attributeFactories)),
      deserializerFactories(std::move(other.deserializerFactories)),
      typeTests(std::move(other.typeTests)),
      serializerFactories(std::move(other.serializerFactories)),
      valueSizes(std::move(other.valueSizes)),
      variantSerializers(std::move(other.variantSerializers)),
      variantDeserializers(std::move(other.variantDeserializers))
  {
    // The standard leaves a moved-from container in an unspecified state. Clearing makes the
    // source a definitely empty registry, which knows no ids or classes.
    other.attributeFactories.clear();
    other.deserializerFactories.clear();
    other.typeTests.clear();
    other.serializerFactories.clear();
    other.valueSizes.clear();
    other.variantSerializers.clear();
    other.variantDeserializers.clear();
  }

  TypeRegistry& TypeRegistry::operator=(TypeRegistry&& other) noexcept
  {
    // Without this check a self-move would reach the clear calls below and empty the registry.
    if (this == &other)
      return *this;
    attributeFactories = std::move(other.attributeFactories);
    deserializerFactories = std::move(other.deserializerFactories);
    typeTests = std::move(other.typeTests);
    serializerFactories = std::move(other.serializerFactories);
    valueSizes = std::move(other.valueSizes);
    variantSerializers = std::move(other.variantSerializers);
    variantDeserializers = std::move(other.variantDeserializers);
    other.attributeFactories.clear();
    other.deserializerFactories.clear();
    other.typeTests.clear();
    other.serializerFactories.clear();
    other.valueSizes.clear();
    other.variantSerializers.clear();
    other.variantDeserializers.clear();
    return *this;
  }

  TypeRegistry::~TypeRegistry() = default;

  // Gives a new attribute to the caller, or null for an unknown id; nothing is logged here, unlike
  // in createDeserializer.
  Attrix::Attribute* TypeRegistry::createAttribute(unsigned int typeId) const
  {
    const auto it = attributeFactories.find(typeId);
    if (it == attributeFactories.end() || !it->second)
      return nullptr;
    return it->second();
  }

  Deserializer TypeRegistry::createDeserializer(unsigned int typeId, Attrix::Attribute* attribute) const
  {
    const auto it = deserializerFactories.find(typeId);
    // Tested before the attribute, so an unknown id is logged even when the attribute is null.
    if (it == deserializerFactories.end() || !it->second)
    {
      Torvik::Trace::error("Wendrel TypeRegistry - cound not find deserializer factory for type %u", typeId);
      return Deserializer();
    }
    if (!attribute)
      return Deserializer();
    // The function is bound to the target found now; pointing the alias elsewhere later does not
    // redirect it.
    if (Attrix::Attribute* target = resolveAlias(attribute))
      return it->second(target);

    // Resolving a non-null attribute failed, so that attribute is itself an alias. For a chain a
    // to b to nothing, the deserializer is tied to a, the alias asked for, and not to b.
    auto* alias = dynamic_cast<Attrix::AttributeAlias*>(attribute);
    if (!alias)
      return Deserializer();
    Torvik::Trace::warning("Wendrel TypeRegistry asked to create deserializer for alias attribute '%s' that "
                           "ultimately has a null target. Will create a smart deserializer that stores changes "
                           "and applies them when a target is set.",
                           attribute->name().constData());
    // An id without a registered size passes 0, the same mark as for values of varying length.
    const auto size = valueSizes.find(typeId);
    auto deserializer =
      std::make_shared<AliasDeserializer>(alias, it->second, size == valueSizes.end() ? 0u : size->second);
    // Shared ownership keeps the stored changes in one object however often the returned function
    // is copied.
    return FunctorWrap(std::move(deserializer));
  }

  // Sets typeId and valueSize only through the factory that is chosen; when the result is empty
  // because nothing matched, they keep the caller's values.
  Serializer TypeRegistry::createSerializer(Attrix::Attribute* attribute, unsigned int& typeId,
                                            unsigned int& valueSize) const
  {
    if (!attribute)
      return Serializer();
    Attrix::Attribute* target = resolveAlias(attribute);
    if (!target)
    {
      Torvik::Trace::warning("Wendrel TypeRegistry asked to create serializer for alias attribute '%s' that "
                             "ultimately has a null target. Ignoring.",
                             attribute->name().constData());
      return Serializer();
    }
    // The exact class goes first because tests also accept derived classes. AttributeAsset
    // converts to AttributeT<QString>, so the text test would accept an asset too and could
    // announce the text id.
    const auto exact = serializerFactories.find(std::type_index(typeid(*target)));
    // An exact entry settles the matter even when its function is empty; the tests are then not
    // tried.
    if (exact != serializerFactories.end())
      return exact->second ? exact->second(target, typeId, valueSize) : Serializer();
    // Reached by classes without an entry of their own, such as one derived from
    // AttributeT<float>, which is then written as a float.
    for (const auto& [type, test] : typeTests)
    {
      if (!test || !test(target))
        continue;
      // The first class that accepts decides, with or without a factory.
      const auto factory = serializerFactories.find(type);
      if (factory == serializerFactories.end() || !factory->second)
        return Serializer();
      return factory->second(target, typeId, valueSize);
    }
    return Serializer();
  }

  // An unknown id gives an empty function and no message, so the caller must test before calling.
  VariantSerializer TypeRegistry::createVariantSerializer(unsigned int typeId) const
  {
    const auto it = variantSerializers.find(typeId);
    return it == variantSerializers.end() ? VariantSerializer() : it->second;
  }

  VariantDeserializer TypeRegistry::createVariantDeserializer(unsigned int typeId) const
  {
    const auto it = variantDeserializers.find(typeId);
    return it == variantDeserializers.end() ? VariantDeserializer() : it->second;
  }

  // Replaces what was registered for this id and leaves the attribute's own serializer alone.
  // Functions handed out earlier are copies and stay as they were.
  void TypeRegistry::setVariantSerializer(unsigned int typeId, VariantSerializer serializer)
  {
    variantSerializers[typeId] = std::move(serializer);
  }

  void TypeRegistry::setVariantDeserializer(unsigned int typeId, VariantDeserializer deserializer)
  {
    variantDeserializers[typeId] = std::move(deserializer);
  }

  void TypeRegistry::initDefaultTypes()
  {
    // The names go into failure messages only and do not have to match Qt's type names.
    registerRaw<bool>(*this, WireTypeId::Bool, variantInfo<bool>("bool", false));
    registerRaw<float>(*this, WireTypeId::Float, variantInfo<float>("float", 0.0f));
    registerRaw<double>(*this, WireTypeId::Double, variantInfo<double>("double", 0.0));
    registerRaw<unsigned int>(*this, WireTypeId::UInt32, variantInfo<unsigned int>("unsigned int", 0u));
    // The attribute holds int64_t while the variant holds qlonglong, the 64-bit type that Qt's
    // variants know.
    registerRaw<int64_t, qlonglong>(*this, WireTypeId::Int64, variantInfo<qlonglong>("__int64", 0));
    registerRaw<uint64_t, qulonglong>(*this, WireTypeId::UInt64, variantInfo<qulonglong>("unsigned __int64", 0));
    // The geometry, colour and time-stamp values: raw values of their typed
    // attributes. A matrix that fails to convert is written as zeros, not as
    // the identity.
#define WENDREL_REGISTER_VALUE_TYPE(Type, AttributeName, Tag, TypeId, VariantName)                                     \
  registerRaw<Type>(*this, TypeId, variantInfo<Type>(VariantName, variantFallback<Type>()));
    WENDREL_VALUE_TYPES(WENDREL_REGISTER_VALUE_TYPE)
#undef WENDREL_REGISTER_VALUE_TYPE
    registerTuple<Attrix::AttributeT<Geomi::SizeF>>(*this, WireTypeId::SizeF,
                                                    variantInfo("Geomi::SizeT<float>", Geomi::SizeF(-1, -1)));
    // The fallback (-1, -1) equals the value a newly created size attribute starts with.
    registerTuple<Attrix::AttributeT<Geomi::SizeI>>(*this, WireTypeId::SizeI,
                                                    variantInfo("Geomi::SizeT<int>", Geomi::SizeI(-1, -1)));
    registerTuple<Attrix::AttributeLocation2f>(*this, WireTypeId::Location2f,
                                               variantInfo<Geomi::Vector2f>("Geomi::Vector2T<float>"));
    // A location travels in a variant exactly as a plain 2-float vector.
    variantSerializers[WireTypeId::Location2f] = variantSerializers[WireTypeId::Vector2f];
    // These two copies must follow both registrations: registerTuple would overwrite them if it
    // ran later, and the 2-float vector's functions have to be in the table already, as operator[]
    // would otherwise insert and copy an empty one.
    variantDeserializers[WireTypeId::Location2f] = variantDeserializers[WireTypeId::Vector2f];
    // For blocks the fallback is an empty vector, the default of variantInfo.
    registerBlock<std::vector<float>>(*this, WireTypeId::FloatBlock, "std::vector<float>");
    registerBlock<std::vector<Geomi::Vector2f>>(*this, WireTypeId::Vector2fBlock,
                                                "std::vector<Geomi::Vector2T<float>>");
    registerBlock<std::vector<int>>(*this, WireTypeId::IntBlock, "std::vector<int>");
    registerBlock<std::vector<unsigned int>>(*this, WireTypeId::UIntBlock, "std::vector<unsigned int>");
    initStringTypes();
    initStringList();
    initMemGrids();
    initSpline();
    initEnumAndIntTypes();
  }

  void TypeRegistry::initStringTypes()
  {
    // The elements of the text container are single texts.
    const TextWriter writeElement = [](const QString& text, BundleWriterCore& writer) {
      Codecs::writeText(writer, text);
    };
    const TextReader readElement = [](BundleReaderCore& reader) { return Codecs::readText(reader); };

    using Texts = std::vector<QString>;
    using TextContainer = Attrix::AttributeContainer<Texts>;
    // A const integer with a constant initialiser can be read inside the lambdas below without a
    // capture; a value known only at run time would have to be captured.
    const unsigned int textsId = WireTypeId::Texts;
    attributeFactories[textsId] = []() -> Attrix::Attribute* { return new TextContainer(); };
    // Written out by hand because the container's text block needs an element reader, which the
    // codec structs above do not pass along.
    deserializerFactories[textsId] = [readElement](Attrix::Attribute* attribute) -> Deserializer {
      auto* typed = dynamic_cast<TextContainer*>(attribute);
      if (!typed)
        return Deserializer();
      return [typed, readElement](BundleReaderCore& reader) {
        // The whole list is read first and then replaces the old one; texts are not appended.
        typed->setValue(Codecs::readTextBlock<Texts>(reader, readElement));
      };
    };
    typeTests[std::type_index(typeid(TextContainer))] = [](Attrix::Attribute* attribute) {
      return dynamic_cast<TextContainer*>(attribute) != nullptr;
    };
    serializerFactories[std::type_index(typeid(TextContainer))] =
      [writeElement](Attrix::Attribute* attribute, unsigned int& typeId, unsigned int& valueSize) -> Serializer {
      auto* typed = dynamic_cast<TextContainer*>(attribute);
      if (!typed)
        return Serializer();
      typeId = textsId;
      // Texts vary in length, so no fixed size is announced.
      valueSize = 0;
      return [typed, writeElement](BundleWriterCore& writer) {
        Codecs::writeTextBlock(writer, typed->value(), writeElement);
      };
    };
    valueSizes[textsId] = 0;
    variantSerializers[textsId] = [writeElement](BundleWriterCore& writer, const QVariant& variant) {
      // A variant that fails to convert is written as a list without elements, which keeps the
      // block's form intact for the reader.
      const Texts texts = Codecs::variantValue<Texts>(variant, qMetaTypeId<Texts>(), "std::vector<QString>", Texts());
      Codecs::writeTextBlock(writer, texts, writeElement);
    };
    variantDeserializers[textsId] = [readElement](BundleReaderCore& reader) {
      return QVariant::fromValue(Codecs::readTextBlock<Texts>(reader, readElement));
    };

    using Text = Attrix::AttributeT<QString>;
    // Kept as named functions because the asset registration below reuses them.
    const std::function<Serializer(Text*)> textSerializer = [](Text* attribute) -> Serializer {
      return [attribute](BundleWriterCore& writer) { Codecs::writeText(writer, attribute->value()); };
    };
    const std::function<Deserializer(Text*)> textDeserializer = [](Text* attribute) -> Deserializer {
      return [attribute](BundleReaderCore& reader) {
        attribute->setValue(Codecs::readText(reader), Attrix::Attribute::USER);
      };
    };
    // Covers the attribute side only; the variant functions have to be set separately, as the next
    // two calls do.
    registerAttributeType<Text>(WireTypeId::Text, textSerializer, textDeserializer);
    setVariantSerializer(WireTypeId::Text, writeTextVariant);
    setVariantDeserializer(WireTypeId::Text, readTextVariant);

    // Assets share the text's wire form; their own class announces the asset id.
    using Asset = Attrix::AttributeAsset;
    // The wrappers only adapt the parameter: an AttributeAsset pointer converts to the text
    // attribute that the shared functions take. Registering under Asset's own class is what makes
    // createSerializer announce the asset id.
    registerAttributeType<Asset>(
      WireTypeId::Asset, [textSerializer](Asset* attribute) { return textSerializer(attribute); },
      [textDeserializer](Asset* attribute) { return textDeserializer(attribute); });
    setVariantSerializer(WireTypeId::Asset, writeTextVariant);
    setVariantDeserializer(WireTypeId::Asset, readTextVariant);
  }

  void TypeRegistry::initStringList()
  {
    using List = Attrix::AttributeT<QStringList>;
    const auto writeElement = [](const QString& text, BundleWriterCore& writer) { Codecs::writeText(writer, text); };
    registerAttributeType<List>(
      WireTypeId::StringList,
      [writeElement](List* attribute) -> Serializer {
        // The attribute is held by plain pointer, and the list is fetched anew on each write.
        return [attribute, writeElement](BundleWriterCore& writer) {
          Codecs::writeTextBlock(writer, attribute->value(), writeElement);
        };
      },
      [](List* attribute) -> Deserializer {
        return [attribute](BundleReaderCore& reader) {
          attribute->setValue(Codecs::readTextBlock<QStringList>(reader, Codecs::readText), Attrix::Attribute::USER);
        };
      });
    setVariantSerializer(WireTypeId::StringList, [writeElement](BundleWriterCore& writer, const QVariant& variant) {
      // The fallback is Qt's own conversion, worked out on each call: a variant holding a single
      // string gives a list of one element.
      const QStringList list =
        Codecs::variantValue<QStringList>(variant, QMetaType::QStringList, "QStringList", variant.toStringList());
      Codecs::writeTextBlock(writer, list, writeElement);
    });
    setVariantDeserializer(WireTypeId::StringList, [](BundleReaderCore& reader) {
      return QVariant(Codecs::readTextBlock<QStringList>(reader, Codecs::readText));
    });
  }

  void TypeRegistry::initMemGrids()
  {
    using Grid = Attrix::AttributeGrid<unsigned char>;
    registerAttributeType<Grid>(
      WireTypeId::MemGrid8u,
      [](Grid* attribute) -> Serializer {
        return [attribute](BundleWriterCore& writer) { Codecs::writeGrid(writer, attribute->grid()); };
      },
      [](Grid* attribute) -> Deserializer {
        return [attribute](BundleReaderCore& reader) {
          // The bytes go straight into the attribute's own grid, with no setter involved, so the
          // change has to be reported by hand, and only after reading, when listeners can see the
          // complete grid.
          Codecs::readGrid(reader, attribute->grid());
          attribute->emitChange();
        };
      });
    setVariantSerializer(WireTypeId::MemGrid8u, [](BundleWriterCore& writer, const QVariant& variant) {
      Codecs::writeGrid(writer, Codecs::variantValue<Attrix::MemGrid8u>(variant, qMetaTypeId<Attrix::MemGrid8u>(),
                                                                        "Torvik::MemGrid8u", Attrix::MemGrid8u()));
    });
    setVariantDeserializer(WireTypeId::MemGrid8u, [](BundleReaderCore& reader) {
      // Read into a fresh grid of its own, so there is no attribute to notify.
      Attrix::MemGrid8u grid;
      Codecs::readGrid(reader, grid);
      return QVariant::fromValue(grid);
    });
  }

  void TypeRegistry::initSpline()
  {
    using Spline = Attrix::AttributeSpline;
    using Points = QVector<Geomi::Vector2f>;
    registerAttributeType<Spline>(
      WireTypeId::Spline,
      [](Spline* attribute) -> Serializer {
        return [attribute](BundleWriterCore& writer) { Codecs::writeBlock(writer, attribute->points()); };
      },
      [](Spline* attribute) -> Deserializer {
        // The full point list is read before setPoints replaces the curve's points in one call.
        return
          [attribute](BundleReaderCore& reader) { attribute->setPoints(Codecs::readBlock<Spline::Points>(reader)); };
      });
    setVariantSerializer(WireTypeId::Spline, [](BundleWriterCore& writer, const QVariant& variant) {
      // Variants carry the bare points, in the same block form that the attribute's serializer
      // writes, so either side can read the other's bytes.
      Codecs::writeBlock(
        writer, Codecs::variantValue<Points>(variant, qMetaTypeId<Points>(), "QVector<Geomi::Vector2f>", Points()));
    });
    setVariantDeserializer(WireTypeId::Spline, [](BundleReaderCore& reader) {
      return QVariant::fromValue(Codecs::readBlock<Points>(reader));
    });
  }

  void TypeRegistry::initEnumAndIntTypes()
  {
    using Int = Attrix::AttributeT<int>;
    const unsigned int enumId = WireTypeId::Enum;
    const unsigned int intId = WireTypeId::Int32;
    // An enum id also creates a plain integer attribute, since the id alone does not tell which
    // enumeration is meant. Such an attribute announces the integer id when it is written again.
    const AttributeFactory createInt = []() -> Attrix::Attribute* { return new Int(); };
    // Any attribute takes the integer through its own integer setter.
    const DeserializerFactory integerReader = [](Attrix::Attribute* attribute) -> Deserializer {
      // This factory does not begin with a cast that would turn null into an empty function, so
      // null needs its own test.
      if (!attribute)
        return Deserializer();
      // A plain integer attribute stores the value directly: the typed
      // integer attribute keeps the base's set(int), which refuses.
      if (auto* integer = dynamic_cast<Int*>(attribute))
      {
        return [integer](BundleReaderCore& reader) {
          integer->setValue(reader.readValue<int32_t>(), Attrix::Attribute::USER);
        };
      }
      return [attribute](BundleReaderCore& reader) {
        // The four bytes are consumed before the setter is called, so the reader stands at the
        // next value whatever the attribute does with this one.
        const int value = reader.readValue<int32_t>();
        attribute->set(value, Attrix::Attribute::USER, Attrix::Attribute::UNIT_NONE);
      };
    };
    const auto integerWriter = [](Attrix::Attribute* attribute) -> Serializer {
      return [attribute](BundleWriterCore& writer) {
        // Asks through the base class, so one writer serves both enumerations and integers; an
        // enumeration travels as its number.
        writer.writeValue(int32_t(attribute->asInt(nullptr, Attrix::Attribute::CURRENT_VALUE)));
      };
    };
    // Both ids create a plain integer attribute and read through the
    // attribute's integer setter; each class announces its own id.
    attributeFactories[enumId] = createInt;
    attributeFactories[intId] = createInt;
    deserializerFactories[enumId] = integerReader;
    deserializerFactories[intId] = integerReader;
    // An enumeration attribute is an Attrix::AttributeEnum beside its
    // Attribute base: the test is a cross cast.
    typeTests[std::type_index(typeid(Attrix::AttributeEnum))] = [](Attrix::Attribute* attribute) {
      // An object behind an Attribute pointer has a concrete class that joins both bases, so its
      // typeid is never that of AttributeEnum. Enumerations are therefore found by this test and
      // not by the exact lookup.
      return dynamic_cast<Attrix::AttributeEnum*>(attribute) != nullptr;
    };
    typeTests[std::type_index(typeid(Int))] = [](Attrix::Attribute* attribute) {
      return dynamic_cast<Int*>(attribute) != nullptr;
    };
    // No cast is needed here: createSerializer calls this only after the test above has accepted
    // the attribute.
    serializerFactories[std::type_index(typeid(Attrix::AttributeEnum))] =
      [integerWriter](Attrix::Attribute* attribute, unsigned int& typeId, unsigned int& valueSize) {
        typeId = enumId;
        valueSize = 4;
        return integerWriter(attribute);
      };
    // Plain integers match by exact class, without the tests.
    serializerFactories[std::type_index(typeid(Int))] = [integerWriter](Attrix::Attribute* attribute,
                                                                        unsigned int& typeId, unsigned int& valueSize) {
      typeId = intId;
      valueSize = 4;
      return integerWriter(attribute);
    };
    // Both ids carry one int32_t, the same 4 bytes that the serializer factories announce.
    valueSizes[enumId] = 4;
    valueSizes[intId] = 4;
    // The two functions write the same bytes and differ only in the name shown when a conversion
    // fails.
    variantSerializers[enumId] = intVariantSerializer("int");
    variantSerializers[intId] = intVariantSerializer("int32_t");
    variantDeserializers[enumId] = readIntVariant;
    variantDeserializers[intId] = readIntVariant;
  }
}
