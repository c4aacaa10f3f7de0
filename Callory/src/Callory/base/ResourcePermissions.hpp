// Callory/base/ResourcePermissions.hpp - the REST form of the access rights
// of a canvas or folder: a permission document read into the changes the
// engine's permission operations take, and the engine's permissions written
// as a permission object. Also the REST names of the permission levels.
#pragma once

#include <Async/Future.hpp>
#include <Tandel/foldertree/ResourcePermissions.hpp>

#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <map>
#include <optional>
#include <set>
#include <utility>

namespace Callory
{
  /// A permission document as read. The maps hold the principals whose
  /// explicit permission is to be set (depth 0); the sets the ids whose
  /// explicit permission is to be cleared ("removed").
  struct ResourcePermissions
  {
    std::map<int, Tandel::PermissionEntry> users;
    std::map<int, Tandel::PermissionEntry> groups;
    std::optional<bool> editorsCanShare;
    std::optional<Tandel::Permission> linkPermission;
    std::set<int> removedGroups;
    std::set<int> removedUsers;
  };

  /// Reads a document with the optional keys "editors_can_share",
  /// "link_permission", "groups" and "users". The future is complete when the
  /// call returns; invalid input throws std::invalid_argument out of the call
  /// itself (link permission first, then groups, then users), never as a
  /// failed future, and returns nothing of the result.
  [[nodiscard]] Async::Future<ResourcePermissions> parsePermissions(const QMap<QString, QVariant>& document);

  /// {"groups": [...], "users": [...], "editors_can_share": flag}; principals
  /// in ascending id order, each "inherited" when its depth is smaller than
  /// `depth`, the depth of the shown canvas or folder in the folder tree.
  [[nodiscard]] QJsonObject serializeResourcePermissions(const Tandel::ResourcePermissions& permissions, int depth);
  /// As serializeResourcePermissions, with "link_permission" added.
  [[nodiscard]] QJsonObject serializePermissionsWithLink(const Tandel::ResourcePermissions& permissions,
                                                         Tandel::Permission link, int depth);
  /// "none", "view", "edit", "owner"; "unknown" for any other level.
  [[nodiscard]] QString permissionName(Tandel::Permission permission);
  /// The acting user's access as canvas and folder objects show it: "none",
  /// "view", "edit", "owner" or "nobody"; empty for a value outside the
  /// enumeration, which each object writes in its own form.
  [[nodiscard]] QString accessName(Tandel::Permission access);

  // The steps of parsePermissions; each future is complete on return, failed
  // with std::invalid_argument on bad input.

  /// A name read exactly ("removed" is level Nobody); otherwise
  /// "Invalid value <text> for <key>".
  [[nodiscard]] Async::Future<Tandel::Permission> parsePermission(const QString& text, const QString& key);
  /// One {"id": integer, "permission": name} entry.
  [[nodiscard]] Async::Future<std::pair<int, Tandel::Permission>>
  parsePrincipalPermission(const QMap<QString, QVariant>& entry);
  /// Principals one list of a request may name: each costs the engine a
  /// call of its own.
  inline constexpr int maxPrincipalsPerList = 1000;
  /// The list under `key`: the set entries (a later entry for an id replaces
  /// an earlier one) and the removed ids; an id both set and removed fails,
  /// and so does a list of more than `maxPrincipalsPerList` entries.
  [[nodiscard]] Async::Future<std::pair<std::map<int, Tandel::PermissionEntry>, std::set<int>>>
  parsePrincipalPermissions(const QMap<QString, QVariant>& document, const QString& key);
  [[nodiscard]] QJsonObject serializePrincipalPermission(int id, Tandel::PermissionEntry entry, int depth);
} // namespace Callory
