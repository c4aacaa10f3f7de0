// Tandel/elements/Element.cpp - client document nodes.
#include <Tandel/elements/Element.hpp>

#include <Tandel/base/EngineUtils.hpp>

namespace Tandel
{
  Element::Element() = default;

  Element::~Element() = default;

  void Element::initName()
  {
    if (m_storedName.isEmpty())
    {
      setName(generateUuid());
      m_storedName = name();
      return;
    }
    setName(m_storedName);
  }

  void Element::initialize(DocumentConnection&) {}
} // namespace Tandel
