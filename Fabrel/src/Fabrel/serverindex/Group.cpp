// Fabrel/serverindex/Group.cpp - server-index groups.
#include <Fabrel/serverindex/Group.hpp>

#include <QtCore/QByteArray>

namespace Fabrel
{
  namespace
  {
    // Shared by both classes, so a group and its container are always flagged alike.
    constexpr uint32_t GroupFlags = 3;
  } // namespace

  Group::Group() : groupName(this, "group-name", QString()), description(this, "description", QString())
  {
    setFlags(GroupFlags);
  }

  Group::~Group() = default;

  GroupContainer::GroupContainer() { setFlags(GroupFlags); }

  GroupContainer::~GroupContainer() = default;

  Group* GroupContainer::findGroupById(int32_t id) const
  {
    // Id 7 looks up the child named "7". The cast turns a child of another type into null, just
    // like a missing one.
    return dynamic_cast<Group*>(attribute(QByteArray::number(id)));
  }
} // namespace Fabrel
