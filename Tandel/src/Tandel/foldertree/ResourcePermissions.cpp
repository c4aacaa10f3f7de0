// Tandel/foldertree/ResourcePermissions.cpp - texts of the permission levels
// and actions, and the text form of a node's entries.
#include <Tandel/foldertree/ResourcePermissions.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QStringList>

#include <array>

namespace Tandel
{
  namespace
  {
    // Turns permission levels and actions into text and level names back into levels, using tables
    // indexed by the numeric enum value. The three enum-to-text functions share one bounds-checked
    // look-up, and each picks its own fallback for a value outside its table. The position of a
    // name is its meaning: an enumerator added or moved in the header needs its text at the same
    // index here. A node's entries are rendered on top of these functions.
    constexpr std::array<const char*, 5> PermissionNames = {"None", "View", "Edit", "Owner", "Nobody"};
    constexpr std::array<const char*, 10> DocumentActionNames = {
      "rename",        "delete",        "copy",
      "move",          "view content",  "edit content",
      "view settings", "edit settings", "set editors can share",
      "change owner"};
    constexpr std::array<const char*, 13> FolderActionNames = {"create (sub)folder",
                                                               "create canvas",
                                                               "move canvas",
                                                               "move folder",
                                                               "rename",
                                                               "copy",
                                                               "move",
                                                               "delete",
                                                               "view content",
                                                               "view permissions",
                                                               "edit permissions",
                                                               "set editors can share",
                                                               "change owner"};

    template <size_t N>
    const char* nameAt(const std::array<const char*, N>& names, int32_t value)
    {
      // The sign is tested before the cast, since -1 as size_t would be a huge index. With five
      // names, 4 gives "Nobody", while 5 and -1 give null, which callers take as unknown.
      return value >= 0 && size_t(value) < N ? names[size_t(value)] : nullptr;
    }
  } // namespace

  QString permissionToStr(Permission permission)
  {
    if (const char* name = nameAt(PermissionNames, int32_t(permission)))
      return QString::fromLatin1(name);
    Torvik::Trace::error("permissionToStr # unknown permission %d", int(permission));
    return {};
  }

  Permission strToPermission(const QString& text)
  {
    // The index of the match is the level itself: "Owner" matches at index 3, which is
    // Permission::Owner.
    for (size_t i = 0; i < PermissionNames.size(); ++i)
    {
      if (text == QLatin1String(PermissionNames[i]))
        return Permission(int32_t(i));
    }
    Torvik::Trace::error("strToPermission # unknown permission %s", text.toUtf8().constData());
    return Permission::None;
  }

  QString documentActionToStr(DocumentAction action)
  {
    if (const char* name = nameAt(DocumentActionNames, int32_t(action)))
      return QString::fromLatin1(name);
    // Unlike permissionToStr, nothing is logged here; the number stays visible in the text, so 10
    // gives "<unknown document action 10>".
    return QStringLiteral("<unknown document action %1>").arg(int32_t(action));
  }

  QString folderActionToStr(FolderAction action)
  {
    if (const char* name = nameAt(FolderActionNames, int32_t(action)))
      return QString::fromLatin1(name);
    return QStringLiteral("<unknown folder action %1>").arg(int32_t(action));
  }

  QString toString(const ResourcePermissions& permissions)
  {
    QStringList items;
    // Successive arg calls fill the lowest remaining place marker, so the level goes to %1, the id
    // to %2 and the depth to %3 although %2 stands first.
    for (const auto& [id, entry] : permissions.users)
      items
        << QStringLiteral("user #%2: %1 (depth: %3)").arg(permissionToStr(entry.permission)).arg(id).arg(entry.depth);
    for (const auto& [id, entry] : permissions.groups)
      items
        << QStringLiteral("group #%2: %1 (depth: %3)").arg(permissionToStr(entry.permission)).arg(id).arg(entry.depth);
    if (permissions.editorsCanShare)
      items << QStringLiteral("editors can share");
    // Without entries the result is just the flag's text, or empty when the flag is off; a
    // default-constructed value gives "editors can share".
    return items.join(QStringLiteral(", "));
  }
} // namespace Tandel
