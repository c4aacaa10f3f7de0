// Gestra/touch/CVFactory.hpp - detection results created by type name.
//
// The marker kinds register a creation function under their type name while
// the library loads; a sample stream or a merge that meets a type its
// sample does not hold creates the results here. Registration happens before
// other threads use the factory, so `create` reads the map without a lock.
#pragma once

#include <Gestra/touch/CVResults.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QMap>

#include <functional>

namespace Gestra
{
  template <typename T>
  class CVFactory
  {
  public:
    /// Registers one creation function when constructed (a static object of
    /// this class registers a results class at library load).
    class FactoryRegistrator
    {
    public:
      FactoryRegistrator(const QByteArray& name, std::function<T*()> create)
      {
        CVFactory::instance().registerFactory(name, std::move(create));
      }
    };

    /// The one factory of the process, created empty on first use.
    static CVFactory& instance();

    /// Stores `create` under `name`; false (the first function kept) when
    /// the name is taken.
    bool registerFactory(const QByteArray& name, std::function<T*()> create)
    {
      if (m_creators.contains(name))
        return false;
      m_creators.insert(name, std::move(create));
      return true;
    }

    /// A new object of the class registered under exactly `name`, owned by
    /// the caller; null when the name is not registered.
    T* create(const QByteArray& name) const
    {
      const auto it = m_creators.constFind(name);
      return it == m_creators.cend() ? nullptr : (*it)();
    }

  private:
    CVFactory() = default;

    QMap<QByteArray, std::function<T*()>> m_creators;
  };

  // The results factory lives in the library, so every user shares one map.
  template <>
  CVFactory<CVResults>& CVFactory<CVResults>::instance();
} // namespace Gestra
