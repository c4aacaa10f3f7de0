// Gestra/IdRemapper.cpp - local ids for foreign objects.
#include <Gestra/touch/IdRemapper.hpp>

#include <Gestra/touch/ObjectIdFactory.hpp>

namespace Gestra
{
  void IdRemapper::prepare()
  {
    m_unseen.clear();
    for (const auto& [key, local] : m_mapping)
      m_unseen.insert(m_unseen.end(), key);
  }

  ObjectId IdRemapper::getMapping(TrackedObjectType type, ObjectId id)
  {
    const Key key(type, id);
    m_unseen.erase(key);
    const auto it = m_mapping.find(key);
    if (it != m_mapping.end())
      return it->second;
    const ObjectId local = ObjectIdFactory::instance().generateId(1);
    m_mapping.emplace(key, local);
    return local;
  }

  void IdRemapper::removeUnseen()
  {
    for (const Key& key : m_unseen)
      m_mapping.erase(key);
    m_unseen.clear();
  }

  void IdRemapper::reset()
  {
    m_mapping.clear();
    m_unseen.clear();
  }
} // namespace Gestra
