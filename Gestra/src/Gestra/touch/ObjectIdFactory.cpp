// Gestra/ObjectIdFactory.cpp - the process-wide object id counter.
#include <Gestra/touch/ObjectIdFactory.hpp>

namespace Gestra
{
  ObjectIdFactory& ObjectIdFactory::instance()
  {
    static ObjectIdFactory factory;
    return factory;
  }

  ObjectId ObjectIdFactory::generateId(unsigned count)
  {
    // The counter wraps modulo 2^32; the conversion to signed is modular.
    return static_cast<ObjectId>(m_counter.fetch_add(count));
  }
} // namespace Gestra
