// Callory/base/ResourcePermissions.cpp - reading permission documents and
// writing permission objects.
#include <Callory/base/ResourcePermissions.hpp>

#include <QtCore/QJsonArray>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace Callory
{
  namespace
  {
    // Packs the message as a std::invalid_argument in the form a failed future carries, so that
    // nothing is thrown here.
    Async::ExceptionWrapper invalidArgument(const QString& message)
    {
      return Async::ExceptionWrapper(std::make_exception_ptr(std::invalid_argument(message.toStdString())));
    }

    Async::ExceptionWrapper invalid(const QString& format, const QString& first)
    {
      return invalidArgument(format.arg(first));
    }

    /// Both placeholders filled at once, so a "%2" inside the client's text
    /// in the first one stays as it was sent.
    Async::ExceptionWrapper invalid(const QString& format, const QString& first, const QString& second)
    {
      return invalidArgument(format.arg(first, second));
    }

    /// The variant conversion to an integer (numbers, and texts that hold an
    /// integer), refused outside the 32-bit range: there the plain conversion
    /// wraps, and 4294967301 would name principal 5.
    std::optional<int> principalId(const QVariant& value)
    {
      if (value.userType() == QMetaType::Double)
      {
        // A double beyond 64 bits has no defined integer conversion at all.
        const double number = value.toDouble();
        // This limit guards the conversion below, not the range: 3e9 passes here and is refused by
        // the exact 32-bit test. NaN and the infinities stop here.
        if (!std::isfinite(number) || std::abs(number) > 4.0e9)
          return std::nullopt;
      }
      bool ok = false;
      const qlonglong id = value.toLongLong(&ok);
      // `ok` is false for what holds no integer, such as the text "abc"; the text "17" gives 17.
      // The 64-bit intermediate lets an overflow be seen before the cast.
      if (!ok || id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max())
        return std::nullopt;
      return static_cast<int>(id);
    }

    QJsonArray principalArray(const Tandel::PermissionEntries& entries, int depth)
    {
      QJsonArray array;
      for (const auto& [id, entry] : entries)
        array.append(serializePrincipalPermission(id, entry, depth));
      return array;
    }
  } // namespace

  // Names the levels inside permission objects. It differs from accessName on Nobody, "unknown"
  // here and "nobody" there, so the two are not interchangeable.
  QString permissionName(Tandel::Permission permission)
  {
    switch (permission)
    {
    case Tandel::Permission::None:
      return QStringLiteral("none");
    case Tandel::Permission::View:
      return QStringLiteral("view");
    case Tandel::Permission::Edit:
      return QStringLiteral("edit");
    case Tandel::Permission::Owner:
      return QStringLiteral("owner");
    default:
      // Nobody is a required level only and is never shown; a value
      // outside the enumeration has no name either.
      return QStringLiteral("unknown");
    }
  }

  // Without a default case a compiler can warn when a new level is not handled; a value outside
  // the enumeration falls through to the empty text.
  QString accessName(Tandel::Permission access)
  {
    switch (access)
    {
    case Tandel::Permission::None:
      return QStringLiteral("none");
    case Tandel::Permission::View:
      return QStringLiteral("view");
    case Tandel::Permission::Edit:
      return QStringLiteral("edit");
    case Tandel::Permission::Owner:
      return QStringLiteral("owner");
    case Tandel::Permission::Nobody:
      return QStringLiteral("nobody");
    }
    return QString();
  }

  // Nobody serves here as the sign for "removed", and parsePrincipalPermissions sorts entries by
  // it. The word "nobody", which accessName writes, is refused, and so is "unknown".
  Async::Future<Tandel::Permission> parsePermission(const QString& text, const QString& key)
  {
    if (text == QLatin1String("none"))
      return Async::makeFuture(Tandel::Permission::None);
    if (text == QLatin1String("view"))
      return Async::makeFuture(Tandel::Permission::View);
    if (text == QLatin1String("edit"))
      return Async::makeFuture(Tandel::Permission::Edit);
    if (text == QLatin1String("owner"))
      return Async::makeFuture(Tandel::Permission::Owner);
    if (text == QLatin1String("removed"))
      return Async::makeFuture(Tandel::Permission::Nobody);
    return Async::makeFuture<Tandel::Permission>(invalid(QStringLiteral("Invalid value %1 for %2"), text, key));
  }

  // The id is checked before the permission, so an entry wrong in both is refused for its id.
  // Other keys are ignored, among them the "inherited" flag that serializePrincipalPermission
  // writes.
  Async::Future<std::pair<int, Tandel::Permission>> parsePrincipalPermission(const QMap<QString, QVariant>& entry)
  {
    using Result = std::pair<int, Tandel::Permission>;
    const QString idKey = QStringLiteral("id");
    const QString permissionKey = QStringLiteral("permission");

    const auto idIt = entry.constFind(idKey);
    if (idIt == entry.constEnd())
      return Async::makeFuture<Result>(invalid(QStringLiteral("%1 is mandatory"), idKey));
    const std::optional<int> id = principalId(*idIt);
    if (!id)
      return Async::makeFuture<Result>(invalid(QStringLiteral("%1 is not integer"), idKey));

    const auto permissionIt = entry.constFind(permissionKey);
    if (permissionIt == entry.constEnd())
      return Async::makeFuture<Result>(invalid(QStringLiteral("%1 is mandatory"), permissionKey));
    // toString would turn a number into text; this test gives such a value a message about its
    // type instead of one about an invalid name.
    if (permissionIt->userType() != QMetaType::QString)
      return Async::makeFuture<Result>(invalid(QStringLiteral("%1 type is not string"), permissionKey));

    auto permission = parsePermission(permissionIt->toString(), permissionKey);
    // value() would throw, so the failure is tested for first and handed on in a future of this
    // function's result type.
    if (permission.hasException())
      return Async::makeFuture<Result>(std::move(permission.result()).exception());
    return Async::makeFuture(Result{*id, permission.value()});
  }

  Async::Future<std::pair<std::map<int, Tandel::PermissionEntry>, std::set<int>>>
  parsePrincipalPermissions(const QMap<QString, QVariant>& document, const QString& key)
  {
    using Result = std::pair<std::map<int, Tandel::PermissionEntry>, std::set<int>>;
    Result result;
    const auto it = document.constFind(key);
    // An absent key gives an empty map and an empty set, the same as an empty list: no changes for
    // this kind of principal.
    if (it == document.constEnd())
      return Async::makeFuture(std::move(result));
    if (it->userType() != QMetaType::QVariantList)
      return Async::makeFuture<Result>(invalid(QStringLiteral("%1 type is not an array"), key));

    const QVariantList list = it->toList();
    // Counted before any entry is read, repeated ids included: 1000 entries pass, 1001 are
    // refused.
    if (list.size() > maxPrincipalsPerList)
      return Async::makeFuture<Result>(
        invalid(QStringLiteral("%1 holds more than %2 entries"), key, QString::number(maxPrincipalsPerList)));
    for (const QVariant& element : list)
    {
      if (element.userType() != QMetaType::QVariantMap)
        return Async::makeFuture<Result>(invalid(QStringLiteral("%1 array element is not an object"), key));
      auto principal = parsePrincipalPermission(element.toMap());
      if (principal.hasException())
        return Async::makeFuture<Result>(std::move(principal.result()).exception());
      const auto [id, permission] = principal.value();
      // "none" is a level to set and goes into the map; only "removed" goes into the set. Of two
      // set entries for id 5, view and then edit, edit stays.
      if (permission == Tandel::Permission::Nobody)
        result.second.insert(id);
      else
        result.first[id] = Tandel::PermissionEntry{permission, 0};
    }

    // Sets are ordered, so the first id found is the smallest conflicting one.
    for (const int id : result.second)
    {
      // Checked after the whole list is read, so it makes no difference whether the set or the
      // removed entry came first.
      if (result.first.contains(id))
        return Async::makeFuture<Result>(
          invalid(QStringLiteral("%1 tag contains conflicting permissions for the principal with id %2"), key,
                  QString::number(id)));
    }
    return Async::makeFuture(std::move(result));
  }

  Async::Future<ResourcePermissions> parsePermissions(const QMap<QString, QVariant>& document)
  {
    // Each step's future is complete; value() rethrows a step's
    // std::invalid_argument, so a failure leaves this call as a thrown
    // exception and nothing of the result is returned.
    ResourcePermissions result;
    // An absent key leaves the optional empty, which is distinct from an explicit false.
    const auto editorsCanShare = document.constFind(QStringLiteral("editors_can_share"));
    if (editorsCanShare != document.constEnd())
      result.editorsCanShare = editorsCanShare->toBool();

    const QString linkKey = QStringLiteral("link_permission");
    const auto link = document.constFind(linkKey);
    // A value that is not a text is converted first; null becomes an empty text, which
    // parsePermission refuses.
    if (link != document.constEnd())
      result.linkPermission = parsePermission(link->toString(), linkKey).value();

    // Groups are read in full before users, so with faults in both lists the caller hears about
    // the groups. The pair is local, so its halves can be moved out.
    auto groups = parsePrincipalPermissions(document, QStringLiteral("groups")).value();
    result.groups = std::move(groups.first);
    result.removedGroups = std::move(groups.second);

    auto users = parsePrincipalPermissions(document, QStringLiteral("users")).value();
    result.users = std::move(users.first);
    result.removedUsers = std::move(users.second);
    return Async::makeFuture(std::move(result));
  }

  QJsonObject serializePrincipalPermission(int id, Tandel::PermissionEntry entry, int depth)
  {
    QJsonObject object;
    object.insert(QStringLiteral("id"), id);
    object.insert(QStringLiteral("permission"), permissionName(entry.permission));
    // An entry with depth 1 shows as inherited on a folder at depth 3; one with depth 3 does not.
    // The cast makes the comparison signed.
    object.insert(QStringLiteral("inherited"), static_cast<int>(entry.depth) < depth);
    return object;
  }

  // Both lists are present even when empty, as []. QJsonObject keeps its keys sorted, so the order
  // of these inserts does not affect the written text.
  QJsonObject serializeResourcePermissions(const Tandel::ResourcePermissions& permissions, int depth)
  {
    QJsonObject object;
    object.insert(QStringLiteral("groups"), principalArray(permissions.groups, depth));
    object.insert(QStringLiteral("users"), principalArray(permissions.users, depth));
    object.insert(QStringLiteral("editors_can_share"), permissions.editorsCanShare);
    return object;
  }

  // Extends the object from serializeResourcePermissions, so a key added there appears here as
  // well. The link level is passed apart from `permissions`, and Nobody is written as "unknown".
  QJsonObject serializePermissionsWithLink(const Tandel::ResourcePermissions& permissions, Tandel::Permission link,
                                           int depth)
  {
    QJsonObject object = serializeResourcePermissions(permissions, depth);
    object.insert(QStringLiteral("link_permission"), permissionName(link));
    return object;
  }
} // namespace Callory
