// Tandel/elements/Element.cpp - client document nodes.
#include <Tandel/elements/Element.hpp>

#include <Tandel/base/EngineUtils.hpp>

#include <utility>

namespace Tandel
{
  Element::Element() = default;

  // NotCopyable is constructed afresh, as it can't be copied from the other element.
  Element::Element(Element&& other)
    : Attrix::Node(std::move(other)),
      Patterns::NotCopyable(),
      m_storedName(std::move(other.m_storedName)),
      m_flags(other.m_flags)
  {
  }

  Element::~Element() = default;

  void Element::initName()
  {
    if (m_storedName.isEmpty())
    {
      setName(generateUuid());
      // Read back from the node, so the stored name is the name as the node holds it. Later calls
      // skip this branch and set that name again, even if the node was renamed in between.
      m_storedName = name();
      return;
    }
    setName(m_storedName);
  }

  void Element::initialize(DocumentConnection&) {}
} // namespace Tandel
