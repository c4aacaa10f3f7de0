// Tandel/elements/AttributeGroups.cpp - lock groups and ignored attributes.
#include <Tandel/elements/AttributeGroups.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QList>

#include <algorithm>

namespace Tandel
{
  void AttributeGroup::addAttribute(const QByteArray& name)
  {
    // Adding "a", "b", "a" leaves "a", "b": a repeated name keeps its first position.
    if (!contains(name))
      m_attributes.push_back(name);
  }

  bool AttributeGroup::contains(const QByteArray& name) const
  {
    return std::find(m_attributes.begin(), m_attributes.end(), name) != m_attributes.end();
  }

  AttributeGroups::AttributeGroups() { m_ignoredAttributes.addAttribute("remote-stream-available"); }

  void AttributeGroups::addLockGroup(const QList<QByteArray>& names)
  {
    auto group = std::make_shared<AttributeGroup>();
    // The new group joins m_lockGroups only after the loop, so this lookup sees earlier groups
    // alone. A name repeated within `names` therefore passes the check and is dropped by
    // addAttribute, while one from an earlier group is fatal.
    for (const QByteArray& name : names)
    {
      if (findLockGroupWithAttribute(name))
        Torvik::Trace::fatal("AttributeGroups::addGroup # Attribute %s is already in a previous group",
                             name.constData());
      group->addAttribute(name);
    }
    m_lockGroups.push_back(std::move(group));
  }

  AttributeGroupPtr AttributeGroups::findLockGroupWithAttribute(const QByteArray& name) const
  {
    // addLockGroup keeps the names of different groups apart, so the first match is also the only
    // one.
    for (const AttributeGroupPtr& group : m_lockGroups)
    {
      if (group->contains(name))
        return group;
    }
    return AttributeGroupPtr();
  }
} // namespace Tandel
