/*
 * Supplies the out-of-line destructor and a default XML path that forwards to the virtual
 * `deserialize`.
 */
#include <Attrix/Serializable.hpp>

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/XMLArchiveElement.hpp>

namespace Attrix
{
  Serializable::~Serializable() = default;

  bool Serializable::deserializeXML(const DOMElement& element)
  {
    return deserialize(XMLArchiveElement::create(element));
  }
}
