// Tandel/foldertree/ResourcePermissions.hpp - the permission levels, the
// actions whose required level the permission manager looks up, and the
// explicit entries of a folder-tree node with their inheritance depths.
#pragma once

#include <Tandel/accounts/AuditLog.hpp>

#include <QtCore/QString>

#include <cstdint>
#include <map>

namespace Tandel
{
  /// Ordered: a check passes when the held level is at least the required
  /// one. `Nobody` is a required level only; held, it grants nothing.
  enum class Permission : int32_t
  {
    None = 0,
    View = 1,
    Edit = 2,
    Owner = 3,
    Nobody = 4,
  };

  enum class DocumentAction : int32_t
  {
    Rename = 0,
    Delete = 1,
    Copy = 2,
    Move = 3,
    ViewContent = 4,
    EditContent = 5,
    ViewSettings = 6,
    EditSettings = 7,
    SetEditorsCanShare = 8,
    ChangeOwner = 9,
  };

  enum class FolderAction : int32_t
  {
    CreateFolder = 0,
    CreateCanvas = 1,
    MoveCanvas = 2,
    MoveFolder = 3,
    Rename = 4,
    Copy = 5,
    Move = 6,
    Delete = 7,
    ViewContent = 8,
    ViewPermissions = 9,
    EditPermissions = 10,
    SetEditorsCanShare = 11,
    ChangeOwner = 12,
  };

  /// "None" ... "Nobody"; an empty text (error logged) for any other value.
  [[nodiscard]] QString permissionToStr(Permission permission);
  /// The level of exactly one of the five names; `None` (error logged) for
  /// any other text, other letter cases included.
  [[nodiscard]] Permission strToPermission(const QString& text);
  /// "rename" ... "change owner"; "<unknown document action N>" otherwise.
  [[nodiscard]] QString documentActionToStr(DocumentAction action);
  /// "create (sub)folder" ... "change owner"; "<unknown folder action N>" otherwise.
  [[nodiscard]] QString folderActionToStr(FolderAction action);

  /// One explicit or inherited entry: 0 on the node itself, -1 on its
  /// parent, -2 on the grandparent and so on.
  struct PermissionEntry
  {
    Permission permission = Permission::None;
    int32_t depth = 0;

    friend bool operator==(const PermissionEntry&, const PermissionEntry&) = default;
  };

  /// Entries by holder id, ascending.
  using PermissionEntries = std::map<int32_t, PermissionEntry>;

  struct AccessControlList
  {
    PermissionEntries users;
    PermissionEntries groups;

    friend bool operator==(const AccessControlList&, const AccessControlList&) = default;
  };

  /// A node's entries with the editors-can-share flag: the value of the
  /// node's "permission-overrides" attribute and of the permission answers.
  struct ResourcePermissions
  {
    PermissionEntries users;
    PermissionEntries groups;
    bool editorsCanShare = true;

    friend bool operator==(const ResourcePermissions&, const ResourcePermissions&) = default;
  };

  /// "user #7: Edit (depth: 0), group #3: View (depth: -1), editors can share":
  /// users, then groups by ascending id, then the flag when set.
  [[nodiscard]] QString toString(const ResourcePermissions& permissions);
} // namespace Tandel
