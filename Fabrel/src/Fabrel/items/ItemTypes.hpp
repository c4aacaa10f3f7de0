// Fabrel/items/ItemTypes.hpp - the one table of the data model's element types:
// type names, the factories that register them, element flags and the
// attribute groups of the shared-canvas factory.
#pragma once

#include <Tandel/elements/AttributeGroups.hpp>
#include <Tandel/elements/ElementFactory.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <cstdint>
#include <vector>

namespace Fabrel
{
  /// The element factories of the documents, as bits of `ItemType::factories`.
  enum ItemFactory : uint32_t
  {
    SharedCanvasFactory = 1,
    ClientStateFactory = 2,
    ServerIndexFactory = 4,
    PersonalFolderFactory = 8,
    CodedActionFactory = 16,
  };

  /// The attribute groups that the shared-canvas factory attaches to a type.
  enum class GroupKind
  {
    /// No groups.
    None,
    /// One lock group of the movement attributes.
    Movement,
    /// The movement lock group with "text".
    MovementText,
    /// The movement lock group with "model-yaw" and "model-pitch".
    MovementModel,
    /// No lock group; the movement attributes are ignored.
    IgnoredMovement,
  };

  struct ItemType
  {
    /// Qualified class name, a fixed text (never demangled).
    const char* className;
    /// Element type name; empty for a class that is only a base.
    const char* typeName;
    /// Or of ItemFactory bits.
    uint32_t factories;
    /// Tandel::Element::Flag bits the class is constructed with.
    uint32_t flags;
    GroupKind groups;
  };

  /// Every row, in a fixed order. A class registered under two names has a
  /// row per name.
  const std::vector<ItemType>& itemTypes();
  /// The row of a type name, or null.
  const ItemType* findItemType(const QByteArray& typeName);
  /// The first row of a class name, or null.
  const ItemType* findItemClass(const QByteArray& className);

  /// "location", "size", "scale", "depth".
  const QList<QByteArray>& movementAttributeNames();

  /// New groups of a kind; null for GroupKind::None.
  Tandel::AttributeGroupsPtr makeAttributeGroups(GroupKind kind);

  /// Registers `T` under `typeName` in a factory of the kind `factory`, with
  /// the groups the table gives: the shared-canvas factory attaches every
  /// type's groups, the personal-folder factory those of "tessary_table_cell"
  /// only, the others none. False when the name is not in the table for that
  /// factory or was registered already.
  template <typename T>
  bool registerItemType(Tandel::ElementFactory& target, const QByteArray& typeName, ItemFactory factory)
  {
    const ItemType* row = findItemType(typeName);
    if (!row || !(row->factories & factory))
      return false;
    Tandel::AttributeGroupsPtr groups;
    if (factory == SharedCanvasFactory ||
        (factory == PersonalFolderFactory && typeName == QByteArrayLiteral("tessary_table_cell")))
      groups = makeAttributeGroups(row->groups);
    return target.registerElementType<T>(typeName, std::move(groups));
  }
} // namespace Fabrel

namespace Fabrel
{
  /// The attribute groups the shared-canvas factory attaches to a type, one
  /// object per type name for the life of the library (built on first use),
  /// so that other factories can register the very same object: null for a
  /// type without groups or not in the table.
  Tandel::AttributeGroupsPtr sharedCanvasAttributeGroups(const QByteArray& typeName);
} // namespace Fabrel
