// Torvik/formats/SymbolRegistry.cpp - the name and number tables behind one read-write lock.
#include <Torvik/formats/SymbolRegistry.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace Torvik
{
  class SymbolRegistry::D
  {
  public:
    // Name to number, in byte-wise order of the names.
    std::map<QByteArray, uint32_t> names;
    // Number to (name, second name).
    QHash<uint32_t, std::pair<QByteArray, QByteArray>> numbers;
    // Non-recursive: no function calls another while it holds the lock. A
    // standard lock rather than a Qt one: the thread checkers see it.
    mutable std::shared_mutex lock;

    // Under the write lock: the count of numbers plus 1, moved up past numbers
    // that `define` has already taken, so a new number never collides.
    uint32_t nextFreeNumber() const
    {
      uint32_t number = static_cast<uint32_t>(numbers.size()) + 1;
      while (number == 0 || numbers.contains(number))
        ++number;
      return number;
    }
  };

  SymbolRegistry::SymbolRegistry() : m_d(std::make_unique<D>())
  {
    m_d->names.emplace(QByteArray(), 1);
    m_d->numbers.insert(1, std::make_pair(QByteArray(), QByteArray()));
  }

  SymbolRegistry::~SymbolRegistry() = default;

  bool SymbolRegistry::define(const QByteArray& name, const QByteArray& second, uint32_t number)
  {
    if (number == 0)
    {
      Trace::error("SymbolRegistry::define # Trying to assign symbol %d to name %s. Symbol %d is reserved.", 0,
                   name.constData(), 0);
      return false;
    }

    std::unique_lock locker(m_d->lock);
    auto existing = m_d->numbers.constFind(number);
    if (existing != m_d->numbers.constEnd())
    {
      const QByteArray assigned = existing->first;
      locker.unlock();
      Trace::error("SymbolRegistry::define # Trying to define symbol %u to %s, but it already is assigned to %s ",
                   number, name.constData(), assigned.constData());
      return false;
    }
    m_d->numbers.insert(number, std::make_pair(name, second));
    m_d->names.emplace(name, number); // keeps an existing number of the name
    return true;
  }

  bool SymbolRegistry::define(const QByteArray& name, uint32_t number) { return define(name, name, number); }

  QByteArray SymbolRegistry::lookup(uint32_t number) const
  {
    std::shared_lock locker(m_d->lock);
    auto it = m_d->numbers.constFind(number);
    return it == m_d->numbers.constEnd() ? QByteArray() : it->first;
  }

  QByteArray SymbolRegistry::lookupOriginal(uint32_t number) const
  {
    std::shared_lock locker(m_d->lock);
    auto it = m_d->numbers.constFind(number);
    return it == m_d->numbers.constEnd() ? QByteArray() : it->second;
  }

  uint32_t SymbolRegistry::lookup(const QByteArray& name) const
  {
    std::shared_lock locker(m_d->lock);
    auto it = m_d->names.find(name);
    return it == m_d->names.end() ? 0 : it->second;
  }

  uint32_t SymbolRegistry::lookupOrDefine(const QByteArray& name, const QByteArray& second)
  {
    if (uint32_t number = lookup(name))
      return number;

    std::unique_lock locker(m_d->lock);
    // Another thread may have defined the name between the two locks.
    auto it = m_d->names.find(name);
    if (it != m_d->names.end())
      return it->second;

    const uint32_t number = m_d->nextFreeNumber();
    m_d->numbers.insert(number, std::make_pair(name, second));
    m_d->names.emplace(name, number);
    return number;
  }

  uint32_t SymbolRegistry::lookupOrDefine(const QByteArray& name) { return lookupOrDefine(name, name); }
}
