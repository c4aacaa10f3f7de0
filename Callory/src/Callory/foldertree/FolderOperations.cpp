// Callory/foldertree/FolderOperations.cpp - the changing operations of the
// folder tree model: creating, renaming, moving, copying and deleting folders
// through the `Folders` library's view of the acting user's replica, and
// setting folder permissions through the engine's permission administration.
// The engine decides every right; its refusal reaches the caller with its text.
#include <Callory/foldertree/ServerIndexModel.hpp>

#include <Callory/base/ConflictPolicy.hpp>
#include <Callory/base/Request.hpp>
#include <Callory/base/RequestValues.hpp>
#include <Callory/base/ResourcePermissions.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ConnectionOwner.hpp>
#include <Callory/core/GarbageCollectable.hpp>
#include <Callory/core/TraceText.hpp>
#include <Callory/foldertree/PermissionCalls.hpp>

#include <Folders/serverindex/ServerIndexRootFolder.hpp>

#include <Fabrel/serverindex/ServerIndex.hpp>
#include <Fabrel/serverindex/ServerIndexFolder.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/foldertree/PermissionAdmin.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/Collect.hpp>
#include <Async/Executor.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonDocument>

#include <exception>
#include <vector>

namespace Callory
{
  namespace
  {
    // Turns REST requests on folders into changes on the folder tree. Create, delete and patch
    // resolve ids to folder views under m_rootFolder and answer the refusals they can find
    // themselves; only then do they start an asynchronous change, whose continuation sends the
    // answer for the request id. setElement passes on to patchFolder, which also hands permission
    // bodies to setPermissions; that one gathers engine calls and leaves the waiting to
    // settlePermissionCalls. Continuations that use the model carry a GcLockGuard, so that it is
    // still there when the result arrives.
    constexpr const char* folderOpsModule = "Callory";

    /// A body value as text whatever its JSON kind; null, objects and lists
    /// give the empty text.
    QString anyText(const QVariant& value)
    {
      // Both tests are needed: a QVariant can be valid and still hold null, as one made from a
      // JSON null does.
      if (!value.isValid() || value.isNull())
        return QString();
      switch (static_cast<QMetaType::Type>(value.type()))
      {
      // The empty text lets patchFolder refuse an object or list given as name or folder_id with
      // the same check that refuses an empty string.
      case QMetaType::QVariantMap:
      case QMetaType::QVariantList:
        return QString();
      case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
      default:
        break;
      }
      // Numbers come through here, so a body with the name 42 gives the text "42" and is accepted
      // as a name.
      return value.toString();
    }

    // An empty wrapper tests false and holds no exception to ask for a text, so it gets a fixed
    // one and the log line still says something.
    QString failureText(const Async::ExceptionWrapper& error)
    {
      return error ? QString::fromStdString(error.what()) : QStringLiteral("null exception;");
    }

    // Converts by number, not by name: the two enums must give equal values to equal policies.
    // Reordering or inserting a value in just one of them would still compile and silently apply
    // another policy.
    Tessary::ConflictPolicy folderPolicy(ConflictPolicy policy)
    {
      return static_cast<Tessary::ConflictPolicy>(static_cast<int>(policy));
    }

    /// The data-model folder behind a folder view; null when there is none.
    Fabrel::ServerIndexFolder* dataFolder(const std::shared_ptr<Tessary::Folder>& folder)
    {
      // The cast gives null both for a null pointer and for a folder of another kind, so callers
      // need only one null check. The returned pointer does not own the folder.
      const auto* view = dynamic_cast<const Tessary::ServerIndexFolder*>(folder.get());
      return view ? view->folder() : nullptr;
    }
  } // namespace

  // Creates a folder below the one given by folder_id, or in the acting user's home folder when
  // folder_id is missing or empty. The answer is the JSON of the new folder, sent once
  // createSubfolder has finished.
  void ServerIndexModel::createElement(const Request& request, const std::type_index& elementType,
                                       const VariantMap& parameters)
  {
    if (!checkElementType(request, elementType))
      return;
    const int requestId = request.requestId;
    if (!m_rootFolder)
      return m_callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                       QStringLiteral("The folder tree is not available"));
    const QString parentId = stringValue(parameters, QStringLiteral("folder_id"), QString());
    std::shared_ptr<Tessary::ServerIndexFolder> parent;
    if (!parentId.isEmpty())
    {
      parent = m_rootFolder->findSubfolder(parentId);
      if (!parent)
        return m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                         QStringLiteral("Folder %1 was not found in the tree").arg(parentId));
    }
    else
    {
      // User id 0 stands for "no user" here: without an owner or a connection the home folder is
      // not looked up at all, and the refusal names user 0.
      const auto connection = m_owner ? m_owner->connection() : nullptr;
      const unsigned userId = connection ? connection->userId() : 0;
      parent = userId ? m_rootFolder->homeFolder(userId) : nullptr;
      if (!parent)
        return m_callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                         QStringLiteral("Can't find home folder for user %1").arg(userId));
    }
    const QString name = stringValue(parameters, QStringLiteral("name"), QString());
    // Only a name that was given is checked for uniqueness; an empty one goes to createSubfolder
    // as it is.
    if (!name.isEmpty() &&
        !Tessary::ServerIndexFolder::isUniqueName(*parent, Tessary::Folder::Entry::Type::Folder, name))
      return m_callory.sendErrorStatus(
        requestId, ERR_CODE_CONFLICT,
        QStringLiteral("Name %1 is not unique inside the folder %2").arg(name, parent->id()));
    parent->createSubfolder(name).thenTry(
      [this, requestId, hold = GcLockGuard(this)](Async::Try<std::shared_ptr<Tessary::Folder>>&& result) {
        if (!result.hasValue())
          return m_callory.sendErrorStatus(requestId, std::move(result).exception());
        // Success of the call is not enough for an answer: the JSON is built from the data-model
        // folder, so a result without one is answered as an internal error.
        const Fabrel::ServerIndexFolder* folder = dataFolder(result.value());
        if (!folder)
          return m_callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                           QStringLiteral("The new folder is not in the folder tree"));
        m_callory.sendJson(requestId, folderToJson(*folder));
      });
  }

  // Deletes either the folder itself or, with the CHILDREN action in the query, its entries while
  // the folder stays. Any other action deletes the folder.
  void ServerIndexModel::deleteElement(const Request& request, const std::type_index& elementType,
                                       const QString& elementId, const VariantMap& query)
  {
    if (!checkElementType(request, elementType))
      return;
    const int requestId = request.requestId;
    if (!m_rootFolder)
      return m_callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                       QStringLiteral("The folder tree is not available"));
    const FolderQueryAction action = folderQueryAction(query);
    // The root is protected only against its own deletion; the CHILDREN action passes this check
    // because it leaves the folder itself in place.
    if (elementId == m_rootFolder->id() && action != FolderQueryAction::CHILDREN)
      return m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                                       QStringLiteral("Deleting the root folder is prohibited"));
    const auto folder = m_rootFolder->findSubfolder(elementId);
    if (!folder)
      return m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                       QStringLiteral("Folder %1 not found").arg(elementId));
    if (action == FolderQueryAction::CHILDREN)
    {
      std::vector<Async::Future<Async::Unit>> removals;
      // Every removal is started before the first is waited for, so one child's refusal does not
      // keep the others from being tried.
      for (const Tessary::Folder::Entry& entry : folder->entries())
        removals.push_back(folder->removeEntry(entry.id, true, {}));
      // An empty folder counts as success. Without this return, the continuation below would find
      // no successful removal and answer that deleting failed.
      if (removals.empty())
        return m_callory.sendOkStatus(requestId);
      Async::collectAll(std::move(removals))
        .thenValue([this, requestId, folderId = elementId,
                    hold = GcLockGuard(this)](std::vector<Async::Try<Async::Unit>>&& results) {
          // One removed child is enough for an OK answer. With three children of which one is
          // refused, the log gets one warning and the caller gets OK; with all three refused there
          // are three warnings and the answer is forbidden.
          bool anyDone = false;
          for (const auto& result : results)
          {
            if (result.hasValue())
              anyDone = true;
            else
              Torvik::Trace::trace(folderOpsModule, Torvik::Trace::WARNING,
                                   "ServerIndexModel::deleteElement # a child of folder %s was not removed: %s",
                                   traceText(folderId).constData(),
                                   traceText(failureText(result.exception())).constData());
          }
          if (anyDone)
            m_callory.sendOkStatus(requestId);
          else
            m_callory.sendErrorStatus(requestId, ERR_CODE_FORBIDDEN, QStringLiteral("Failed to delete any child"));
        });
      return;
    }
    // A folder is removed as an entry of its parent, so a folder whose parent cannot be found
    // cannot be deleted.
    const auto parent = folder->parent();
    if (!parent)
      return m_callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                       QStringLiteral("Can't find parent of the folder %1").arg(elementId));
    parent->removeEntry(elementId, true, {})
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& result) {
        if (result.hasValue())
          m_callory.sendOkStatus(requestId);
        else
          m_callory.sendErrorStatus(requestId, std::move(result).exception());
      });
  }

  void ServerIndexModel::setElement(const Request& request, const std::type_index& elementType,
                                    const QString& elementId, const VariantMap& parameters)
  {
    if (!checkElementType(request, elementType))
      return;
    patchFolder(request, elementId, parameters);
  }

  // Renames, moves, copies or duplicates one folder, or changes its permissions, as the action
  // read from the parameters says. All checks of the body, the source, the target and name
  // conflicts come before the switch, so a request refused by them has changed nothing.
  void ServerIndexModel::patchFolder(const Request& request, const QString& folderId, const VariantMap& parameters)
  {
    const int requestId = request.requestId;
    FolderQueryAction action = folderQueryAction(parameters);
    if (action == FolderQueryAction::UNKNOWN)
      return m_callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                       QStringLiteral("Patching folder through unknown endpoint"));
    // Permission changes leave before the folder tree is required: setPermissions gives the folder
    // id to the permission administration without looking it up in m_rootFolder.
    if (action == FolderQueryAction::PERMISSIONS)
      return setPermissions(request, folderId, parameters);
    if (!m_rootFolder)
      return m_callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                       QStringLiteral("The folder tree is not available"));

    // Presence and content are kept apart: a missing name is allowed, while one that is present
    // but empty, null, an object or a list is refused. The same holds for folder_id below, until
    // the action makes it mandatory.
    const bool hasName = parameters.contains(QStringLiteral("name"));
    const QString name = hasName ? anyText(parameters.value(QStringLiteral("name"))) : QString();
    if (hasName && name.isEmpty())
      return m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("name can not be empty"));
    const bool hasTarget = parameters.contains(QStringLiteral("folder_id"));
    const QString targetParam = hasTarget ? anyText(parameters.value(QStringLiteral("folder_id"))) : QString();
    if (hasTarget && targetParam.isEmpty())
      return m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("folder_id can not be empty"));
    const ConflictPolicy policy = conflictPolicy(parameters);
    if ((action == FolderQueryAction::MOVE || action == FolderQueryAction::COPY) && !hasTarget)
      return m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                                       QStringLiteral("folder_id is mandatory for copy and move operations"));
    if (folderId == m_rootFolder->id())
      return m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                                       QStringLiteral("Modifying the root folder is prohibited"));
    const auto folder = m_rootFolder->findSubfolder(folderId);
    if (!folder)
      return m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                       QStringLiteral("Folder %1 was not found in the tree").arg(folderId));
    const std::shared_ptr<Tessary::Folder> parent = folder->parent();
    if (!parent)
      return m_callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                       QStringLiteral("Can't find parent of the folder %1").arg(folderId));
    // The parent's entry supplies the current name, the type and the id that the checks below use,
    // and it is what the rename, move and copy calls take as their source.
    const std::optional<Tessary::Folder::Entry> entry = parent->entry(folderId);
    if (!entry)
      return m_callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                       QStringLiteral("Can't find entry corresponding to the folder %1").arg(folderId));

    // A rename has its own parent as target; the other actions take the target from folder_id.
    // Moving "Plans" from folder A to folder B thus gives newName "Plans" and targetId B, while
    // renaming it to "Ideas" gives newName "Ideas" and targetId A.
    const bool rename = action == FolderQueryAction::RENAME;
    const QString newName = rename && !name.isEmpty() ? name : entry->name;
    const QString targetId = rename ? parent->id() : targetParam;
    std::shared_ptr<Tessary::Folder> target = parent;
    if (!rename)
    {
      target = m_rootFolder->findSubfolder(targetParam);
      if (!target)
        return m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                         QStringLiteral("Target folder %1 was not found in the tree").arg(targetParam));
    }
    // A copy into the folder's own parent would meet the source's name, so it becomes a duplicate.
    // This must happen before the conflict check, which looks at MOVE and COPY only, and before
    // the switch, which gives duplicates the Unique policy.
    if (action == FolderQueryAction::COPY && targetId == parent->id())
      action = FolderQueryAction::DUPLICATE;
    if (action == FolderQueryAction::MOVE && targetId == parent->id())
      return m_callory.sendErrorStatus(
        requestId, ERR_CODE_BAD_REQUEST,
        QStringLiteral("Moving inside the same folder is not allowed, use rename instead"));

    if (rename && !name.isEmpty() && !Tessary::Folder::compareNames(name, entry->name) &&
        !Tessary::ServerIndexFolder::isUniqueName(*target, entry->type, name))
      return m_callory.sendErrorStatus(requestId, ERR_CODE_CONFLICT,
                                       QStringLiteral("Name %1 is not unique inside folder %2").arg(name, targetId));
    if ((action == FolderQueryAction::MOVE || action == FolderQueryAction::COPY) && !target->needsNoConflictCheck())
    {
      // Ready when returned (it reads the replica only), so this wait does
      // not need the main thread; a failure leaves to the core's answer.
      const int conflicts =
        Tessary::ServerIndexFolder::detectMoveOrCopyConflicts(parent, target, QList<Tessary::Folder::Entry>{*entry})
          .get();
      // Conflicts stop the request here only under Cancel: one or more of them give a conflict
      // answer and nothing is moved or copied. Under another policy the request goes on, and the
      // policy is passed to the move or copy call.
      if (conflicts != 0 && policy == ConflictPolicy::Cancel)
        return m_callory.sendErrorStatus(
          requestId, ERR_CODE_CONFLICT,
          QStringLiteral("Merging folder %1 with folder %2 would cause conflicts, and the strategy is cancel")
            .arg(entry->id, targetId));
    }

    // The answer after a rename or move: the moved folder itself when it
    // now lies in the target, else the target's subfolder of that name.
    const auto answerMoved = [this, requestId, target, newName, movedId = entry->id]() {
      // The index is asked when the answer is built, not when the request arrives, so that the
      // JSON shows the folder after the change.
      Fabrel::ServerIndex* index = serverIndex();
      const Fabrel::ServerIndexFolder* moved = index ? index->findByFolderId(movedId.toUtf8()) : nullptr;
      const Fabrel::ServerIndexFolder* targetFolder = dataFolder(target);
      // targetFolder has to be non-null before the comparison, or a folder without a host would
      // count as lying in a target that has no data folder.
      if (moved && targetFolder && moved->host() == targetFolder)
        return m_callory.sendJson(requestId, folderToJson(*moved));
      // Reached when the source is gone or does not lie in the target, for example after a copy,
      // where the source stays with its old parent. The name is then the only way to find the
      // folder to answer with.
      const Fabrel::ServerIndexFolder* named = dataFolder(Tessary::Folder::subfolderByTitle(target, newName));
      if (named)
        return m_callory.sendJson(requestId, folderToJson(*named));
      m_callory.sendErrorStatus(
        requestId, ERR_CODE_NOT_FOUND,
        QStringLiteral("Subfolder %1 was not found inside folder %2").arg(newName, target->id()));
    };
    const QList<Tessary::Folder::Entry> entries{*entry};
    switch (action)
    {
    case FolderQueryAction::RENAME:
      // A rename without a name changes nothing and answers with the folder as it is.
      if (name.isEmpty())
        return answerMoved();
      parent->renameEntry(*entry, name, {})
        .thenTry([this, requestId, answerMoved, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& result) {
          if (!result.hasValue())
            return m_callory.sendErrorStatus(requestId, std::move(result).exception());
          answerMoved();
        });
      return;
    case FolderQueryAction::MOVE:
      parent->moveEntries(target, entries, {}, folderPolicy(policy))
        .thenTry([this, requestId, answerMoved, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& result) {
          if (!result.hasValue())
            return m_callory.sendErrorStatus(requestId, std::move(result).exception());
          answerMoved();
        });
      return;
    case FolderQueryAction::COPY:
    case FolderQueryAction::DUPLICATE:
    {
      const ConflictPolicy copyPolicy = action == FolderQueryAction::DUPLICATE ? ConflictPolicy::Unique : policy;
      // The answer names the folder the copy made (which may bear another
      // name than the source); a copy that was skipped answers the target's
      // folder of the name, which was left in place.
      parent->copyEntries(target, entries, {}, folderPolicy(copyPolicy))
        .thenTry(
          [this, requestId, answerMoved, hold = GcLockGuard(this)](Async::Try<QList<Tessary::Folder::Entry>>&& result) {
            if (!result.hasValue())
              return m_callory.sendErrorStatus(requestId, std::move(result).exception());
            for (const Tessary::Folder::Entry& made : result.value())
            {
              // The entry does not keep its element alive. If the element is gone, lock() gives
              // null, the cast gives null too, and the loop tries the next entry; when none is
              // left, answerMoved looks for the answer.
              const auto element = made.element.lock();
              if (const auto* copy = dynamic_cast<const Fabrel::ServerIndexFolder*>(element.get()))
                return m_callory.sendJson(requestId, folderToJson(*copy));
            }
            answerMoved();
          });
      return;
    }
    // Takes the actions that have no patch operation, such as CHILDREN, if they get past the
    // checks above.
    default:
      return m_callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                       QStringLiteral("Unknown or unsupported action for patch operation"));
    }
  }

  void ServerIndexModel::setPermissions(const Request& request, const QString& folderId, const VariantMap& body)
  {
    // The parser throws its refusal out of the call; its future is ready
    // when returned, so the wait does not need the main thread.
    ResourcePermissions permissions;
    try
    {
      permissions = parsePermissions(body).get();
    }
    catch (const std::exception& error)
    {
      return m_callory.sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST, QString::fromUtf8(error.what()));
    }
    // Catches only what is thrown while the calls are being started. A failure that arrives later
    // through a future is handled by settlePermissionCalls.
    try
    {
      setPermissions(request, folderId, permissions);
    }
    catch (const std::exception& error)
    {
      m_callory.sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST, QString::fromUtf8(error.what()));
    }
  }

  void ServerIndexModel::setPermissions(const Request& request, const QString& folderId,
                                        const ResourcePermissions& permissions)
  {
    const int requestId = request.requestId;
    // A body without changes is answered as a read. Going on with an empty list of calls would end
    // in an error answer, since settlePermissionCalls needs one success to report the permissions.
    if (permissions.users.empty() && permissions.groups.empty() && permissions.removedUsers.empty() &&
        permissions.removedGroups.empty() && !permissions.editorsCanShare)
      return answerPermissions(requestId, folderId);
    Tandel::PermissionAdmin* admin = m_callory.server().permissionAdmin();
    if (!admin)
      return m_callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                       QStringLiteral("Permissions are not available"));
    const Tandel::ActingUser acting(m_user, request.remoteAddr);
    const QByteArray id = folderId.toUtf8();
    std::vector<PermissionCall> calls;
    // Tests whether the setting was given, not its value: false is a change like true and is sent
    // to the engine.
    if (permissions.editorsCanShare)
      calls.push_back({QStringLiteral("editors_can_share"),
                       admin->setFolderEditorsCanShare(id, *permissions.editorsCanShare, acting)});
    // Each call is started as it is added, without waiting for the one before, and its label is
    // for the log: group id 7 gives "group 7". Setting and clearing use the same label form.
    for (const auto& [groupId, level] : permissions.groups)
      calls.push_back({QStringLiteral("group %1").arg(groupId),
                       admin->setFolderGroupPermission(groupId, id, level.permission, acting)});
    for (const auto& [userId, level] : permissions.users)
      calls.push_back(
        {QStringLiteral("user %1").arg(userId), admin->setFolderUserPermission(userId, id, level.permission, acting)});
    for (const int groupId : permissions.removedGroups)
      calls.push_back(
        {QStringLiteral("group %1").arg(groupId), admin->clearFolderGroupPermission(groupId, id, acting)});
    for (const int userId : permissions.removedUsers)
      calls.push_back({QStringLiteral("user %1").arg(userId), admin->clearFolderUserPermission(userId, id, acting)});

    // Logged one by one: beside a change that succeeded the caller sees
    // only the permissions after the change.
    settlePermissionCalls(m_callory, requestId, std::move(calls),
                          "ServerIndexModel::setPermissions # folder " + traceText(folderId), GcLockGuard(this),
                          [this, requestId, folderId] { answerPermissions(requestId, folderId); });
  }

  // Reads the folder's permissions anew and sends them. It serves both a request that changes
  // nothing and the answer after a change, so the two have the same form.
  void ServerIndexModel::answerPermissions(int requestId, const QString& folderId)
  {
    getPermissions(folderId).thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<QJsonObject>&& result) {
      if (result.hasValue())
        m_callory.sendJson(requestId, std::move(result).value());
      else
        m_callory.sendErrorStatus(requestId, std::move(result).exception());
    });
  }
} // namespace Callory
