// Tandel/base/ObjectFactoryT.hpp - a registry of classes by type name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

namespace Tandel
{
  /// Makes objects of registered subclasses of `Product` by their type name
  /// (`Key`), and names the registered class of an object. A type name and a
  /// class are registered together or not at all; neither is registered twice.
  template <typename Key, typename Product>
  class ObjectFactoryT
  {
  public:
    using Creator = std::function<std::unique_ptr<Product>()>;

    /// A new object of the class registered under the name, owned by the
    /// caller; null when the name is not registered.
    std::unique_ptr<Product> create(const Key& typeName) const
    {
      auto it = m_creators.find(typeName);
      if (it == m_creators.end())
        return nullptr;
      return it->second();
    }

    /// The type name of the object's own class; a null key when the object
    /// is null or its class is not registered (a subclass of a registered
    /// class is not registered by that).
    Key typeId(const Product* object) const { return object ? typeId(std::type_index(typeid(*object))) : Key(); }
    Key typeId(const std::type_index& type) const
    {
      auto it = m_types.find(type);
      return it == m_types.end() ? Key() : it->second;
    }

    /// The class registered under the name, or null.
    const std::type_index* typeIndex(const Key& typeName) const
    {
      auto it = m_typeIndexes.find(typeName);
      return it == m_typeIndexes.end() ? nullptr : &it->second;
    }

    const std::map<std::type_index, Key>& types() const { return m_types; }
    /// The creators by type name.
    const std::map<Key, Creator>& factories() const { return m_creators; }

    /// `registerType` under the name the other callers use.
    template <typename T>
    bool add(const Key& typeName)
    {
      return registerType<T>(typeName);
    }

  protected:
    /// Registers `T` under the name; false, registering nothing, when the
    /// name or the class is registered already.
    template <typename T>
    bool registerType(const Key& typeName)
    {
      static_assert(std::is_base_of_v<Product, T> && std::is_default_constructible_v<T>,
                    "a registered class derives from the product and has a default constructor");
      const std::type_index type(typeid(T));
      if (m_creators.count(typeName) || m_types.count(type))
        return false;
      m_creators.emplace(typeName, [] { return std::unique_ptr<Product>(new T()); });
      m_types.emplace(type, typeName);
      m_typeIndexes.emplace(typeName, type);
      return true;
    }

    /// Names `T` by a type name that is registered for another class, so
    /// that `typeId` of a T gives the name; the creator stays as it is.
    template <typename T>
    void nameClass(const Key& typeName)
    {
      m_types[std::type_index(typeid(T))] = typeName;
    }

  private:
    std::map<Key, Creator> m_creators;
    std::map<std::type_index, Key> m_types;
    std::map<Key, std::type_index> m_typeIndexes;
  };
} // namespace Tandel
