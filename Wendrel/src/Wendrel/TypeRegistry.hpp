// Wendrel/TypeRegistry.hpp - the value types that travel in bundles, each
// under a fixed 32-bit type id, with the functions that create, write and
// read their attributes and their QVariant values.
//
// Given a type id the registry creates an empty attribute of that type, makes
// a deserializer that reads one value from a bundle into a given attribute,
// and hands out the QVariant reader and writer of the type. Given an attribute
// it finds the type id to announce, the fixed byte size of one value and a
// serializer that writes the attribute's current value. Type ids are shared
// by both ends of every connection and by stored data; 0 is no type.
//
// A registry is an ordinary value: every owner builds its own, filled with
// the default types by the constructor, adds its own types before it shares
// the registry, and from then on only reads it (several threads may read at
// once; nothing locks). Copies are independent.
//
// Serializers and deserializers hold a plain pointer to their attribute; the
// attribute must outlive every copy. Variant functions hold nothing.
#pragma once

#include <Attrix/Attribute.hpp>

#include <functional>
#include <map>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

class QVariant;

namespace Wendrel
{
  class BundleReaderCore;
  class BundleWriterCore;

  /// Appends the current value of the attribute it was made for.
  using Serializer = std::function<void(BundleWriterCore&)>;
  /// Reads one value and stores it into the attribute it was made for.
  using Deserializer = std::function<void(BundleReaderCore&)>;
  /// Appends a value given as QVariant.
  using VariantSerializer = std::function<void(BundleWriterCore&, const QVariant&)>;
  /// Reads one value and returns it as QVariant.
  using VariantDeserializer = std::function<QVariant(BundleReaderCore&)>;
  /// A new attribute of the type, no host, empty name, default value; the
  /// caller owns it.
  using AttributeFactory = std::function<Attrix::Attribute*()>;
  /// A deserializer bound to the attribute, or an empty function when the
  /// attribute is not of the registered class.
  using DeserializerFactory = std::function<Deserializer(Attrix::Attribute*)>;
  /// Whether the attribute is an instance of the class or of a class derived
  /// from it.
  using TypeTest = std::function<bool(Attrix::Attribute*)>;
  /// Stores the type id to announce and the fixed value size into the two
  /// outputs and returns a serializer bound to the attribute.
  using SerializerFactory =
    std::function<Serializer(Attrix::Attribute*, unsigned int& typeId, unsigned int& valueSize)>;

  /// The attribute itself when it is not an Attrix::AttributeAlias; otherwise
  /// the first attribute along the chain of alias targets that is not an alias,
  /// or null when an alias in the chain has no target (null gives null). A
  /// chain that loops is reported as an error and gives null.
  Attrix::Attribute* resolveAlias(Attrix::Attribute* attribute);

  class TypeRegistry
  {
  public:
    /// Registers the default value types.
    TypeRegistry();
    /// Deep copies: every function is copied.
    TypeRegistry(const TypeRegistry& other);
    TypeRegistry& operator=(const TypeRegistry& other);
    /// The source is left with empty tables.
    TypeRegistry(TypeRegistry&& other) noexcept;
    TypeRegistry& operator=(TypeRegistry&& other) noexcept;
    ~TypeRegistry();

    /// A new attribute of the type (owned by the caller), or null when the id
    /// is not registered.
    [[nodiscard]] Attrix::Attribute* createAttribute(unsigned int typeId) const;

    /// A deserializer for the id bound to the attribute after resolving
    /// aliases. An unknown id logs an error and gives an empty function; so
    /// does (silently) a null attribute or one whose class does not fit the
    /// id. For an alias whose chain ends without a target it logs a warning
    /// and returns a deserializer that keeps the latest value and applies it
    /// once the alias gets a target (Wendrel/AliasDeserializer.hpp).
    [[nodiscard]] Deserializer createDeserializer(unsigned int typeId, Attrix::Attribute* attribute) const;

    /// A serializer for the attribute after resolving aliases; stores the type
    /// id and the fixed value size (0 for a value with its own length word)
    /// into the outputs. The exact class is looked up first, then the type
    /// tests decide. Empty, with the outputs unchanged, when no class fits (or
    /// the attribute is null); an alias without target also logs a warning.
    [[nodiscard]] Serializer createSerializer(Attrix::Attribute* attribute, unsigned int& typeId,
                                              unsigned int& valueSize) const;

    /// Copies of the variant functions of the id; empty when it has none.
    [[nodiscard]] VariantSerializer createVariantSerializer(unsigned int typeId) const;
    [[nodiscard]] VariantDeserializer createVariantDeserializer(unsigned int typeId) const;
    /// Insert or replace the variant function of the id.
    void setVariantSerializer(unsigned int typeId, VariantSerializer serializer);
    void setVariantDeserializer(unsigned int typeId, VariantDeserializer deserializer);

    /// Registers the attribute class C under the id: a factory of
    /// default-constructed C, a deserializer factory that checks for C and
    /// then asks `deserializerMaker`, the type test of C, a serializer factory
    /// that reports the id and `valueSize` and asks `serializerMaker` (an
    /// attribute that is not a C, through an entry copied to an unrelated
    /// class, gets an empty serializer and unchanged outputs), and the value
    /// size. The variant tables are left alone. A type of value size 0
    /// must begin its wire form with a 32-bit count of the bytes that follow
    /// (aliases without a target rely on it to keep a value).
    template <typename C>
    void registerAttributeType(unsigned int typeId, std::function<Serializer(C*)> serializerMaker,
                               std::function<Deserializer(C*)> deserializerMaker, unsigned int valueSize = 0);

    /// D (derived from the registered class B) is written exactly as B: the
    /// serializer factory of D becomes a copy of B's (an empty one when B has
    /// none).
    template <typename B, typename D>
    void copySerializer()
    {
      static_assert(std::is_base_of_v<B, D>, "D must derive from B");
      serializerFactories[std::type_index(typeid(D))] = serializerFactories[std::type_index(typeid(B))];
    }

    // The tables. Keys of the class-keyed tables are the exact run-time class.
    // A registration under a present key replaces the entry.
    std::map<unsigned int, AttributeFactory> attributeFactories;
    std::map<unsigned int, DeserializerFactory> deserializerFactories;
    std::unordered_map<std::type_index, TypeTest> typeTests;
    std::unordered_map<std::type_index, SerializerFactory> serializerFactories;
    std::unordered_map<unsigned int, unsigned int> valueSizes;
    std::map<unsigned int, VariantSerializer> variantSerializers;
    std::map<unsigned int, VariantDeserializer> variantDeserializers;

  private:
    // The default types, in the order the constructor enters them.
    void initDefaultTypes();
    void initStringTypes();
    void initStringList();
    void initMemGrids();
    void initSpline();
    void initEnumAndIntTypes();
  };

  template <typename C>
  void TypeRegistry::registerAttributeType(unsigned int typeId, std::function<Serializer(C*)> serializerMaker,
                                           std::function<Deserializer(C*)> deserializerMaker, unsigned int valueSize)
  {
    static_assert(std::is_base_of_v<Attrix::Attribute, C>, "C must be an attribute class");
    attributeFactories[typeId] = []() -> Attrix::Attribute* { return new C(); };
    deserializerFactories[typeId] = [maker = std::move(deserializerMaker)](Attrix::Attribute* attribute) {
      C* typed = dynamic_cast<C*>(attribute);
      return typed ? maker(typed) : Deserializer();
    };
    typeTests[std::type_index(typeid(C))] = [](Attrix::Attribute* attribute) {
      return dynamic_cast<C*>(attribute) != nullptr;
    };
    serializerFactories[std::type_index(typeid(C))] =
      [typeId, valueSize, maker = std::move(serializerMaker)](Attrix::Attribute* attribute, unsigned int& id,
                                                              unsigned int& size) {
        C* typed = dynamic_cast<C*>(attribute);
        if (!typed)
          return Serializer();
        id = typeId;
        size = valueSize;
        return maker(typed);
      };
    valueSizes[typeId] = valueSize;
  }
}
