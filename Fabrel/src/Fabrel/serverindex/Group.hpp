// Fabrel/serverindex/Group.hpp - a user group of the server index, and the container that
// holds the groups under their numeric ids.
#pragma once

#include <Tandel/elements/Element.hpp>

#include <Attrix/AttributeT.hpp>

#include <QtCore/QString>

#include <cstdint>

namespace Fabrel
{
  /// One user group as the server index mirrors it ("group"). Not a canvas
  /// element: it is neither copied nor cloned. The client engine follows
  /// neither its host changes nor its local value changes (flags 3): the
  /// server alone writes the mirror.
  class Group : public Tandel::Element
  {
  public:
    Group();
    ~Group() override;

    Attrix::AttributeT<QString> groupName;
    Attrix::AttributeT<QString> description;
  };

  /// "group_container": its children are the groups, each named by the
  /// decimal text of its group id.
  class GroupContainer : public Tandel::Element
  {
  public:
    GroupContainer();
    ~GroupContainer() override;

    /// The child named by the id in decimal without leading zeros, when it is
    /// a group; null otherwise (so "07" is never found for 7).
    [[nodiscard]] Group* findGroupById(int32_t id) const;
  };
} // namespace Fabrel
