/*
 * Keeps attributes and sync flags under numeric symbols in hash tables. Changes take the lock
 * exclusively and look-ups share it, so readers do not block each other. The forward and reverse
 * attribute tables are changed under one lock, so no reader sees one without the other.
 */
#include <Wendrel/AttributeCache.hpp>

#include <Torvik/log/Trace.hpp>

namespace Wendrel
{
  bool AttributeCache::add(uint32_t symbol, Attrix::Attribute* attribute)
  {
    std::unique_lock locker(m_lock);
    auto it = m_attributes.constFind(symbol);
    if (it != m_attributes.constEnd())
    {
      // Decided before either table is touched, so a refused symbol leaves both as they were.
      if (it.value() == attribute)
        return true;
      Torvik::Trace::error(
        "AttributeCache::ensureExists # Found an existing symbol (%u) pointing to a different attribute", symbol);
      return false;
    }
    m_attributes.insert(symbol, attribute);
    // A second symbol for the same attribute is found by `find`, but `symbolOf` keeps answering
    // with the first.
    if (!m_symbols.contains(attribute))
      m_symbols.insert(attribute, symbol);
    return true;
  }

  bool AttributeCache::remove(uint32_t symbol)
  {
    std::unique_lock locker(m_lock);
    auto it = m_attributes.find(symbol);
    if (it == m_attributes.end())
    {
      Torvik::Trace::error("AttributeCache::remove # Trying to remove missing symbol: %u", symbol);
      return false;
    }
    m_symbols.remove(it.value());
    m_attributes.erase(it);
    m_nodeSymbols.remove(symbol);
    return true;
  }

  bool AttributeCache::isNode(uint32_t symbol) const
  {
    std::shared_lock locker(m_lock);
    return m_nodeSymbols.contains(symbol);
  }

  void AttributeCache::setIsNode(uint32_t symbol, bool isNode)
  {
    std::unique_lock locker(m_lock);
    // The mark is independent of `add`: a symbol can be marked before it has an attribute.
    if (isNode)
      m_nodeSymbols.insert(symbol);
    else
      m_nodeSymbols.remove(symbol);
  }

  Attrix::Attribute* AttributeCache::find(uint32_t symbol) const
  {
    std::shared_lock locker(m_lock);
    return m_attributes.value(symbol, nullptr);
  }

  uint32_t AttributeCache::symbolOf(Attrix::Attribute* attribute) const
  {
    std::shared_lock locker(m_lock);
    return m_symbols.value(attribute, 0);
  }

  int AttributeCache::size() const
  {
    std::shared_lock locker(m_lock);
    return m_attributes.size();
  }

  uint32_t SyncFlags::getFlags(uint32_t symbol) const
  {
    std::shared_lock locker(m_lock);
    return m_flags.value(symbol, SEND_CHANGES);
  }

  void SyncFlags::setFlags(uint32_t symbol, uint32_t flags)
  {
    std::unique_lock locker(m_lock);
    // Only deviations from the default are stored. Setting KEEP_LOCAL adds an entry of 0; setting
    // SEND_CHANGES again erases it.
    if (flags == SEND_CHANGES)
      m_flags.remove(symbol);
    else
      m_flags.insert(symbol, flags);
  }

  void SyncFlags::clear()
  {
    // Nothing calls this during a session; emptying the table returns every
    // symbol to the default flags, which is what a fresh table would hold.
    std::unique_lock locker(m_lock);
    m_flags.clear();
  }
}
