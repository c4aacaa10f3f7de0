// Tandel/elements/AttributeGroups.hpp - which attributes of an element type a client
// locks together, and which it never synchronises with the server.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/qcontainerfwd.h>

#include <memory>
#include <vector>

namespace Tandel
{
  /// Attribute names in insertion order, without duplicates.
  class AttributeGroup
  {
  public:
    AttributeGroup() = default;

    /// Appends the name unless the group already holds it.
    void addAttribute(const QByteArray& name);
    /// Whether a member equals the name byte for byte.
    bool contains(const QByteArray& name) const;
    const std::vector<QByteArray>& attributes() const { return m_attributes; }

  private:
    std::vector<QByteArray> m_attributes;
  };

  using AttributeGroupPtr = std::shared_ptr<AttributeGroup>;

  /// The attribute groups of one element type: lock groups, in the order they
  /// were added, no name in two of them; and the ignored attributes, which
  /// start as "remote-stream-available". A copy shares the lock groups and
  /// copies the ignored list. Built at start-up, then only read.
  class AttributeGroups
  {
  public:
    AttributeGroups();

    /// Adds one lock group of the names (a name repeated in the list is kept
    /// once). A name that an earlier lock group holds already is a
    /// programming error of the data model's registration: FATAL. The ignored
    /// attributes are not consulted.
    void addLockGroup(const QList<QByteArray>& names);
    /// The first lock group, in the order of adding, that holds the name;
    /// empty when none does.
    AttributeGroupPtr findLockGroupWithAttribute(const QByteArray& name) const;
    const std::vector<AttributeGroupPtr>& lockGroups() const { return m_lockGroups; }

    /// The attributes a client does not synchronise, for reading and adding.
    AttributeGroup& ignoredAttributes() { return m_ignoredAttributes; }
    const AttributeGroup& ignoredAttributes() const { return m_ignoredAttributes; }

  private:
    std::vector<AttributeGroupPtr> m_lockGroups;
    AttributeGroup m_ignoredAttributes;
  };

  using AttributeGroupsPtr = std::shared_ptr<AttributeGroups>;
} // namespace Tandel
