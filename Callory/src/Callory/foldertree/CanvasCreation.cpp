// Callory/foldertree/CanvasCreation.cpp - creating a canvas entry in a folder
// of the acting user's server-index replica in one node transaction, and
// deleting a canvas through the folder library (to the trash, or erased when
// it lies in one). The engine decides every right; its refusal reaches the
// caller with its text.
#include <Callory/foldertree/CanvasListModelPrivate.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RequestValues.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Folders/serverindex/ServerIndexRootFolder.hpp>

#include <Fabrel/serverindex/CanvasEntry.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>
#include <Fabrel/serverindex/ServerIndexFolder.hpp>

#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QStringList>

namespace Callory
{
  namespace
  {
    constexpr const char* canvasCreationModule = "Callory";
    // A request without a size gets 9600 x 5400, which lies above both minimums below and so
    // passes the size check.
    constexpr float canvasDefaultWidth = 9600;
    constexpr float canvasDefaultHeight = 5400;
    constexpr float canvasMinimumWidth = 1200;
    constexpr float canvasMinimumHeight = 800;

    /// Deletes a new entry that the replica did not adopt (a refused or
    /// failed addition leaves it without a host); an adopted one belongs to
    /// the replica's tree.
    struct CanvasCreationPendingEntry
    {
      CanvasCreationPendingEntry() = default;
      // The host is looked at when the last owner lets go, not when the entry is made. Until the
      // addition has been decided, some owner must therefore keep this object alive, or a still
      // unhosted entry would be deleted under the running transaction.
      ~CanvasCreationPendingEntry()
      {
        if (!entry.host())
          delete &entry;
      }
      // A copy would refer to the same entry, and two destructors could then delete it twice.
      CanvasCreationPendingEntry(const CanvasCreationPendingEntry&) = delete;
      CanvasCreationPendingEntry& operator=(const CanvasCreationPendingEntry&) = delete;

      Fabrel::CanvasDocument& entry = *new Fabrel::CanvasDocument();
    };
  } // namespace

  // Size, folder and name are checked in that order before an entry is made, so a refusal up to
  // there leaves nothing to undo. Each early return sends one error status; past the commit, the
  // continuation sends the only answer.
  void CanvasListModel::D::createDocument(const Request& request, const VariantMap& parameters)
  {
    const int requestId = request.requestId;
    const Geomi::SizeT<float> size =
      sizeValue(parameters, QStringLiteral("size"), Geomi::SizeT<float>(canvasDefaultWidth, canvasDefaultHeight));
    // Both sides are checked before answering, so one reply names every problem: 1000 x 700 gives
    // "Canvas width must be at least 1200 and height must be at least 800". Exactly 1200 x 800 is
    // accepted.
    QStringList sizeFailures;
    if (size.width < canvasMinimumWidth)
      sizeFailures.append(QStringLiteral("width must be at least %1").arg(canvasMinimumWidth, 0, 'f', 0));
    if (size.height < canvasMinimumHeight)
      sizeFailures.append(QStringLiteral("height must be at least %1").arg(canvasMinimumHeight, 0, 'f', 0));
    if (!sizeFailures.isEmpty())
      return client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                                    QStringLiteral("Canvas ") + sizeFailures.join(QStringLiteral(" and ")));

    Fabrel::ServerIndex* index = serverIndex();
    // An empty folder_id counts as none given and leads to the acting user's home folder.
    const QString folderId = stringValue(parameters, QStringLiteral("folder_id"), QString());
    Fabrel::ServerIndexFolder* folder = nullptr;
    if (!folderId.isEmpty())
    {
      folder = index ? index->findByFolderId(folderId.toUtf8()) : nullptr;
      if (!folder)
        return client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                      QStringLiteral("Folder %1 was not found in the tree").arg(folderId));
    }
    else
    {
      // User id 0 would mean "the connection's user" to the index; the acting
      // user is asked for by its own id only.
      folder = index && user.id > 0 ? index->home(static_cast<unsigned>(user.id)) : nullptr;
      // Reached when there is no index, the user's id is not positive, or the index has no home
      // for that id.
      if (!folder)
        return client.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                      QStringLiteral("Can't find home folder for user %1").arg(user.id));
    }

    const QString name = stringValue(parameters, QStringLiteral("name"), QString());
    // Only a requested name is checked for a clash; without one the entry keeps what initName
    // gives it.
    if (!name.isEmpty() &&
        !Tessary::ServerIndexFolder::isUniqueName(*folder, Tessary::Folder::Entry::Type::Canvas, name))
      return client.sendErrorStatus(
        requestId, ERR_CODE_CONFLICT,
        QStringLiteral("Name %1 is not unique inside the folder %2").arg(name, folder->folderName.value()));

    // Shared so that the continuation can take it over; the return for a missing document below
    // drops it and thereby deletes the entry.
    auto pending = std::make_shared<CanvasCreationPendingEntry>();
    Fabrel::CanvasDocument& entry = pending->entry;
    // Comes before the requested name is set, so that the caller's name is the last one written.
    entry.initName();
    if (!name.isEmpty())
      entry.canvasName.setValue(name, Attrix::Attribute::USER);
    entry.newResolution.setValue(size, Attrix::Attribute::USER);

    const std::shared_ptr<Tandel::DocumentConnection> document = folder->documentConnection();
    if (!document)
      return client.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                    QStringLiteral("The folder tree has no open document"));
    Torvik::Trace::trace(canvasCreationModule, Torvik::Trace::DEBUG,
                         "CanvasListModel::createDocument # entry %s in folder %s", entry.name().constData(),
                         folder->folderId().constData());
    // Declared outside the block because the result outlives the transaction, which ends before
    // the continuation is attached.
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*document);
      transaction.addNode(entry, *folder);
      committed = transaction.commit();
    }
    // The continuation becomes the sole owner of the pending entry, so the entry is still there
    // when the answer is built from it, and an unadopted one goes away with the continuation.
    // thenTry receives success and failure alike, so either way one answer is sent.
    std::move(committed).thenTry(
      [this, requestId, pending = std::move(pending), hold = GcLockGuard(this)](Async::Try<Async::Unit>&& result) {
        if (result.hasException())
          return client.sendErrorStatus(requestId, std::move(result).exception());
        // The answer is the entry made here, never another one of that name.
        client.sendUniqueJson(requestId, canvasInfo(pending->entry).toJson());
      });
  }

  // Works in two lookups: the index turns the canvas id into an entry and its folder's id, then
  // the folder library finds that folder and removes the entry by name.
  void CanvasListModel::D::deleteDocument(const Request& request, const QString& canvasId, const VariantMap&)
  {
    const int requestId = request.requestId;
    const Fabrel::ServerIndex* index = serverIndex();
    const Fabrel::CanvasDocument* entry = index ? index->findByCanvasId(canvasId.toUtf8()) : nullptr;
    // A missing index, an unknown canvas and an entry without a folder id all end as an empty id
    // here, and so as "not found".
    const QString folderId = entry ? QString::fromUtf8(entry->folderId()) : QString();
    if (folderId.isEmpty())
      return client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                    QStringLiteral("Canvas %1 was not found").arg(canvasId));
    const std::shared_ptr<Tessary::ServerIndexFolder> folder =
      rootFolder ? rootFolder->findSubfolder(folderId) : nullptr;
    if (!folder)
      return client.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                    QStringLiteral("Canvas %1 parent folder is not in the tree").arg(canvasId));
    // The name is read from the entry before the removal starts. The continuation captures the
    // canvas id instead of the entry, which may no longer exist by then.
    folder->removeEntry(QString::fromUtf8(entry->name()), true, {})
      .thenTry([this, requestId, canvasId, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& result) {
        // Every failed removal is answered as "not found", with the failure's own text in the
        // message. Both texts go into one arg call, so a "%1" or "%2" inside them is not replaced
        // in turn.
        if (result.hasException())
          return client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                        QStringLiteral("Canvas %1 could not be deleted: %2")
                                          .arg(canvasId, QString::fromStdString(result.exception().what())));
        client.sendOkStatus(requestId);
      });
  }
} // namespace Callory
