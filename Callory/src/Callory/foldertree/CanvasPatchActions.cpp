// Callory/foldertree/CanvasPatchActions.cpp - the patch actions of a canvas:
// one property changed at a time (its name inside its folder, its folder by
// a move or a copy through the `Folders` library's view of the acting user's
// replica, or its mode, demo or normal), saving and restoring the stored
// state of a demo canvas, and the hand-over of a permission change to
// CanvasPermissions.cpp. The engine decides every right; its refusal reaches
// the caller with its text.
#include <Callory/foldertree/CanvasListModelPrivate.hpp>

#include <Callory/base/ConflictPolicy.hpp>
#include <Callory/base/Request.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/GarbageCollectable.hpp>
#include <Callory/core/TraceText.hpp>

#include <Folders/serverindex/ServerIndexFolder.hpp>
#include <Folders/serverindex/ServerIndexRootFolder.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/serverindex/CanvasEntry.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>

#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace Callory
{
  namespace
  {
    /// A body value as text whatever its JSON kind; null, objects and lists
    /// give the empty text.
    QString patchValueText(const QVariant& value)
    {
      if (!value.isValid() || value.isNull())
        return QString();
      switch (static_cast<QMetaType::Type>(value.type()))
      {
      case QMetaType::QVariantMap:
      case QMetaType::QVariantList:
        return QString();
      case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
      default:
        break;
      }
      return value.toString();
    }

    /// The text of a present key; empty when the key is absent.
    std::optional<QString> patchParameter(const VariantMap& params, const QString& key)
    {
      const auto found = params.constFind(key);
      if (found == params.constEnd())
        return std::nullopt;
      return patchValueText(found.value());
    }

    Tessary::ConflictPolicy patchFolderPolicy(ConflictPolicy policy)
    {
      return static_cast<Tessary::ConflictPolicy>(static_cast<int>(policy));
    }

    /// The canvas entry behind a weak reference; null when it has gone.
    const Fabrel::CanvasDocument* patchLockedEntry(const std::shared_ptr<Attrix::Node>& node)
    {
      return dynamic_cast<const Fabrel::CanvasDocument*>(node.get());
    }

    /// The password type passed with the empty password to the engine's
    /// storage and auto-save requests.
    constexpr Tandel::DocumentPasswordType patchPasswordType = Tandel::DocumentPasswordMain;

    /// The longest a restore's answer waits for the caller's replica after
    /// the engine has answered; as long as the front end lets an answer take
    /// to be written.
    constexpr std::chrono::milliseconds patchRestoreReplicaWait = std::chrono::seconds(30);

    /// The wait of a restore's answer for the caller's replica of the canvas
    /// to take in the tree the engine reloads from its store. The engine
    /// answers once the reload has started, and its store reads on a thread
    /// of its own, so the tree reaches the replica before or after the
    /// answer; the wait is armed before the engine is asked so that both
    /// orders count. Main thread only.
    class PatchRestoreWait : public std::enable_shared_from_this<PatchRestoreWait>
    {
    public:
      /// Armed on `replica` (null: a caller without a replica of the canvas,
      /// whose next read opens one that the engine serves after the reload).
      /// `owner` is the node that owns the listener.
      static std::shared_ptr<PatchRestoreWait> arm(const std::shared_ptr<Tandel::DocumentConnection>& replica,
                                                   Attrix::Node* owner)
      {
        auto wait = std::make_shared<PatchRestoreWait>();
        if (!replica)
        {
          wait->m_received = true;
          return wait;
        }
        wait->m_replica = replica;
        // Raised when a whole tree sent by the server is in the replica.
        wait->m_listener = replica->eventAddListener(
          "document-ready", owner,
          [weak = std::weak_ptr<PatchRestoreWait>(wait)] {
            if (const auto alive = weak.lock())
              alive->received();
          },
          Attrix::Node::DIRECT);
        return wait;
      }

      /// Runs `answer` once the replica holds the reloaded tree: at once when
      /// it already does, else when it arrives, and at the latest after
      /// patchRestoreReplicaWait (logged). `context` carries the timer.
      void then(std::function<void()> answer, QObject* context, const QString& canvasId)
      {
        if (m_received)
          return finish(std::move(answer));
        m_pending = std::move(answer);
        QTimer::singleShot(patchRestoreReplicaWait, context, [wait = shared_from_this(), canvasId] {
          if (!wait->m_pending)
            return;
          Torvik::Trace::warning("CanvasListModel::changeDemoState # The restored canvas %s did not reach the REST "
                                 "replica within %lld ms; answering without it",
                                 traceText(canvasId).constData(),
                                 static_cast<long long>(patchRestoreReplicaWait.count()));
          wait->finish(std::exchange(wait->m_pending, nullptr));
        });
      }

      /// Stops listening without answering (the engine refused the restore).
      void cancel() { removeListener(); }

      ~PatchRestoreWait() { removeListener(); }

    private:
      void received()
      {
        m_received = true;
        if (m_pending)
          finish(std::exchange(m_pending, nullptr));
        else
          removeListener();
      }

      void finish(std::function<void()> answer)
      {
        removeListener();
        answer();
      }

      void removeListener()
      {
        if (m_listener < 0)
          return;
        if (const auto replica = m_replica.lock())
          replica->eventRemoveListener(m_listener);
        m_listener = -1;
      }

      std::weak_ptr<Tandel::DocumentConnection> m_replica;
      int m_listener = -1;
      /// A tree arrived since the wait was armed (or there is no replica).
      bool m_received = false;
      /// The answer waiting for the tree; empty when none waits.
      std::function<void()> m_pending;
    };
  } // namespace

  void CanvasListModel::D::setDocument(const Request& request, const QString& canvasId, const VariantMap& params)
  {
    const int requestId = request.requestId;
    CanvasQueryAction action = canvasQueryAction(params);
    if (action == CanvasQueryAction::UNKNOWN)
      return client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                                    QStringLiteral("Patching folder through unknown endpoint"));
    if (action == CanvasQueryAction::PERMISSIONS)
      return setPermissions(request, canvasId, params);

    Fabrel::ServerIndex* index = serverIndex();
    Fabrel::CanvasDocument* entry = index ? index->findByCanvasId(canvasId.toUtf8()) : nullptr;
    const std::shared_ptr<Tandel::DocumentInfo> info = entry ? entry->documentInfo() : nullptr;
    if (!entry || !info || info->documentType() != Fabrel::SharedCanvas::documentType())
      return client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                    QStringLiteral("Canvas %1 was not found").arg(canvasId));
    if (action != CanvasQueryAction::MOVE && info->documentState() == Tandel::DocumentStateArchived)
      return client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                    QStringLiteral("Canvas %1 is archived").arg(canvasId));
    const QString currentFolderId = QString::fromUtf8(entry->folderId());

    // Exactly one property may change; a value equal to the current one is
    // no change (a copy into its own folder still is one).
    int changes = 0;
    std::optional<QString> name = patchParameter(params, QStringLiteral("name"));
    if (name)
    {
      if (name->isEmpty())
        return client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("name can not be empty"));
      if (*name == info->documentName())
        name.reset();
      else
        ++changes;
    }
    std::optional<QString> folderId = patchParameter(params, QStringLiteral("folder_id"));
    if (folderId)
    {
      if (folderId->isEmpty())
        return client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("folder_id can not be empty"));
      if (*folderId == currentFolderId && action != CanvasQueryAction::COPY)
        folderId.reset();
      else
        ++changes;
    }
    std::optional<QString> mode = patchParameter(params, QStringLiteral("mode"));
    if (mode)
    {
      if (mode->isEmpty())
        return client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("mode can not be empty"));
      if (*mode != QLatin1String("demo") && *mode != QLatin1String("normal"))
        return client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                                      QStringLiteral("invalid value %1 for mode").arg(*mode));
      if ((*mode == QLatin1String("demo")) == entry->demoCanvas.value())
        mode.reset();
      else
        ++changes;
    }
    if (changes > 1)
      return client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                                    QStringLiteral("You can change only one property at a time"));

    if (mode || action == CanvasQueryAction::RESTORE_DEMO_STATE || action == CanvasQueryAction::SAVE_DEMO_STATE)
      return changeDemoState(requestId, action, *entry, info, mode.value_or(QString()));

    if (changes == 0)
    {
      canvasInfoFuture(canvasId).thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<QJsonObject>&& result) {
        if (result.hasValue())
          client.sendJson(requestId, std::move(result).value());
        else
          client.sendErrorStatus(requestId, std::move(result).exception());
      });
      return;
    }

    // The folder operation.
    if ((action == CanvasQueryAction::MOVE || action == CanvasQueryAction::COPY) && !folderId)
      return client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                                    QStringLiteral("folder_id is mandatory for copy and move operations"));
    const ConflictPolicy policy = conflictPolicy(params);
    const std::shared_ptr<Tessary::ServerIndexFolder> source =
      rootFolder ? rootFolder->findSubfolder(currentFolderId) : nullptr;
    if (!source)
      return client.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                    QStringLiteral("Folder %1 was not found in the tree").arg(currentFolderId));
    const std::optional<Tessary::Folder::Entry> folderEntry = source->entry(QString::fromUtf8(entry->name()));
    if (!folderEntry)
      return client.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                    QStringLiteral("Can't find entry corresponding to the canvas %1").arg(canvasId));
    if (folderEntry->type != Tessary::Folder::Entry::Type::Canvas)
      return client.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                    QStringLiteral("The entry for the canvas %1 is broken").arg(canvasId));

    const bool rename = action == CanvasQueryAction::RENAME;
    const QString newName = rename ? name.value_or(QString()) : folderEntry->name;
    const QString targetId = rename ? currentFolderId : folderId.value_or(QString());
    const std::shared_ptr<Tessary::Folder> target =
      rename ? std::static_pointer_cast<Tessary::Folder>(source) : rootFolder->findSubfolder(targetId);
    if (!target)
      return client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                    QStringLiteral("Target folder %1 was not found in the tree").arg(targetId));
    if (action == CanvasQueryAction::COPY && targetId == currentFolderId)
      action = CanvasQueryAction::DUPLICATE;

    const QList<Tessary::Folder::Entry> entries{*folderEntry};
    if (!rename && action != CanvasQueryAction::DUPLICATE && !target->needsNoConflictCheck())
    {
      // Ready when returned (it reads the replica only), so this wait does
      // not need the main thread; a failure leaves to the core's answer.
      const int conflicts = Tessary::ServerIndexFolder::detectMoveOrCopyConflicts(source, target, entries).get();
      if (conflicts != 0 && policy == ConflictPolicy::Cancel)
        return client.sendErrorStatus(
          requestId, ERR_CODE_CONFLICT,
          QStringLiteral("Merging folder %1 with folder %2 would cause conflicts, and the strategy is cancel")
            .arg(folderEntry->id, targetId));
    }
    if (rename && name && !Tessary::Folder::compareNames(newName, folderEntry->name) &&
        !Tessary::ServerIndexFolder::isUniqueName(*target, folderEntry->type, newName))
      return client.sendErrorStatus(
        requestId, ERR_CODE_CONFLICT,
        QStringLiteral("Name %1 is not unique inside the folder %2").arg(newName, currentFolderId));

    // The canvas itself, once the operation is done; it is held weakly, so a
    // canvas erased meanwhile is answered with an error.
    const std::weak_ptr<Attrix::Node> weakEntry = entry->sharedPtr();
    const auto answerEntry = [this, requestId, weakEntry]() {
      const std::shared_ptr<Attrix::Node> locked = weakEntry.lock();
      if (const Fabrel::CanvasDocument* canvas = patchLockedEntry(locked))
        return sendCanvas(requestId, *canvas);
      client.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                             QStringLiteral("Can't lock weak pointer to the document"));
    };
    const auto answerDone = [this, requestId, answerEntry](Async::Try<Async::Unit>&& result) {
      if (!result.hasValue())
        return client.sendErrorStatus(requestId, std::move(result).exception());
      answerEntry();
    };

    switch (action)
    {
    case CanvasQueryAction::RENAME:
      if (!name)
        return answerEntry();
      source->renameEntry(*folderEntry, newName, {})
        .thenTry(
          [answerDone, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& result) { answerDone(std::move(result)); });
      return;
    case CanvasQueryAction::MOVE:
      source->moveEntries(target, entries, {}, patchFolderPolicy(policy))
        .thenTry(
          [answerDone, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& result) { answerDone(std::move(result)); });
      return;
    case CanvasQueryAction::DUPLICATE:
      // Into its own folder under a new name; the answer is the source.
      source->copyEntries(target, entries, {}, Tessary::ConflictPolicy::Unique)
        .thenTry(
          [this, requestId, answerEntry, hold = GcLockGuard(this)](Async::Try<QList<Tessary::Folder::Entry>>&& result) {
            if (!result.hasValue())
              return client.sendErrorStatus(requestId, std::move(result).exception());
            answerEntry();
          });
      return;
    case CanvasQueryAction::COPY:
      // The answer names the canvas the copy made, which may bear another
      // name than the source when the target already held that name. A copy
      // that was skipped made nothing: the target's canvas of the name,
      // which was left in place, answers.
      source->copyEntries(target, entries, {}, patchFolderPolicy(policy))
        .thenTry([this, requestId, target, sourceName = folderEntry->name,
                  hold = GcLockGuard(this)](Async::Try<QList<Tessary::Folder::Entry>>&& result) {
          if (!result.hasValue())
            return client.sendErrorStatus(requestId, std::move(result).exception());
          for (const Tessary::Folder::Entry& made : result.value())
          {
            if (made.type != Tessary::Folder::Entry::Type::Canvas)
              continue;
            const std::shared_ptr<Attrix::Node> element = made.element.lock();
            if (const Fabrel::CanvasDocument* copy = patchLockedEntry(element))
              return sendCanvas(requestId, *copy);
          }
          for (const Tessary::Folder::Entry& present : target->entries())
          {
            if (present.type != Tessary::Folder::Entry::Type::Canvas ||
                !Tessary::Folder::compareNames(present.name, sourceName))
              continue;
            const std::shared_ptr<Attrix::Node> element = present.element.lock();
            if (const Fabrel::CanvasDocument* kept = patchLockedEntry(element))
              return sendCanvas(requestId, *kept);
            break;
          }
          client.sendErrorStatus(
            requestId, ERR_CODE_NOT_FOUND,
            QStringLiteral("Canvas with the title %1 was not found inside folder %2").arg(sourceName, target->id()));
        });
      return;
    default:
      return client.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                    QStringLiteral("Unexpected %1 action").arg(canvasActionName(action)));
    }
  }

  void CanvasListModel::D::changeDemoState(int requestId, CanvasQueryAction action, Fabrel::CanvasDocument& entry,
                                           const std::shared_ptr<Tandel::DocumentInfo>& info, const QString& mode)
  {
    const auto answerOk = [this, requestId, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& result) {
      if (result.hasValue())
        client.sendOkStatus(requestId);
      else
        client.sendErrorStatus(requestId, std::move(result).exception());
    };
    if (action == CanvasQueryAction::RESTORE_DEMO_STATE || action == CanvasQueryAction::SAVE_DEMO_STATE)
    {
      if (info->documentState() != Tandel::DocumentStateDisabledAutosave)
        return client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                                      QStringLiteral("Only allowed for demo mode canvas"));
      if (action == CanvasQueryAction::RESTORE_DEMO_STATE)
      {
        // Answered once the caller's own replica holds the restored tree, so
        // that a read right after the answer sees it.
        const std::shared_ptr<PatchRestoreWait> wait = PatchRestoreWait::arm(info->documentConnection(), this);
        info->loadDocumentFromPersistentStorage(QString(), patchPasswordType)
          .via(client.mainThreadExecutor())
          .thenTry([this, requestId, wait, canvasId = QString::fromUtf8(info->documentId()),
                    hold = GcLockGuard(this)](Async::Try<Async::Unit>&& result) {
            if (!result.hasValue())
            {
              wait->cancel();
              return client.sendErrorStatus(requestId, std::move(result).exception());
            }
            wait->then([this, requestId, hold] { client.sendOkStatus(requestId); }, &client, canvasId);
          });
      }
      else
        info->saveDocumentToPersistentStorage(QString(), patchPasswordType).thenTry(std::move(answerOk));
      return;
    }
    const bool demo = mode == QLatin1String("demo");
    Async::Future<Async::Unit> changed = demo ? info->disableAutoSave(QString(), patchPasswordType)
                                              : info->enableAutoSave(true, QString(), patchPasswordType);
    std::move(changed).thenTry([this, requestId, info, weakEntry = std::weak_ptr<Attrix::Node>(entry.sharedPtr()),
                                hold = GcLockGuard(this)](Async::Try<Async::Unit>&& result) {
      if (!result.hasValue())
        return client.sendErrorStatus(requestId, std::move(result).exception());
      const std::shared_ptr<Attrix::Node> locked = weakEntry.lock();
      if (const Fabrel::CanvasDocument* canvas = patchLockedEntry(locked))
        return sendCanvas(requestId, *canvas);
      client.sendErrorStatus(
        requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
        QStringLiteral("Can't get canvas access info for canvas %1").arg(QString::fromUtf8(info->documentId())));
    });
  }
} // namespace Callory
