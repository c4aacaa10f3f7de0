// Folders/serverindex/ServerIndexCopies.cpp - copying entries of a folder view into
// another folder under a conflict policy, one entry after the other. A
// canvas is exported from this server into a temporary archive and imported
// as a new document into the target folder (its assets are found in the
// store by their hashes, so none is sent again); a folder is made anew in
// the target and its entries are copied into it the same way.
#include <Folders/serverindex/ServerIndexFolder.hpp>

#include <Folders/serverindex/ServerIndexFolderPrivate.hpp>

#include <Fabrel/serverindex/CanvasEntry.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>
#include <Fabrel/serverindex/ServerIndexFolder.hpp>

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/client/archive/ExportProgress.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <Async/Executor.hpp>
#include <Async/Promise.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Tessary
{
  using namespace ServerIndexOperations;

  namespace
  {
    /// Ends when the export has reached a final state. The status listener
    /// only posts the outcome to the main-thread executor: the progress may
    /// be released by what the future runs, which must not happen inside its
    /// own listener.
    Async::Future<Async::Unit> exportFinished(const std::shared_ptr<Tandel::ExportProgress>& progress,
                                              const std::shared_ptr<Async::Executor>& main)
    {
      Attrix::Attribute* status = progress->attribute("status");
      if (!status || !main)
        return Async::makeFuture<Async::Unit>(std::runtime_error("The export can't be followed"));
      auto promise = std::make_shared<Async::Promise<Async::Unit>>();
      Async::Future<Async::Unit> future = promise->getFuture();
      auto posted = std::make_shared<bool>(false);
      Tandel::ExportProgress* followed = progress.get();
      std::weak_ptr<Async::Executor> weakMain = main;
      const auto check = [followed, promise, posted, weakMain] {
        if (*posted || !followed->finished())
          return;
        *posted = true;
        const bool succeeded = followed->succeeded();
        const QString message = followed->message();
        const std::shared_ptr<Async::Executor> executor = weakMain.lock();
        if (!executor)
          return;
        executor->add([promise, succeeded, message] {
          // A refused right keeps its kind, so that the caller can tell it
          // from a failure of the export.
          if (succeeded)
            promise->setValue(Async::unit);
          else if (Tandel::isPermissionRefusalText(message.toStdString()))
            promise->setException(Tandel::PermissionDeniedError(message.toStdString()));
          else
            promise->setException(std::runtime_error(message.toStdString()));
        });
      };
      status->addListener(check);
      check();
      // The progress lives until the outcome has been taken.
      return std::move(future).ensure([progress] {});
    }

    /// The engine's name of the canvas: its document's name.
    Async::Future<Folder::Entry> copyCanvas(const std::shared_ptr<ServerIndexTree>& tree,
                                            const Fabrel::CanvasDocument& canvas,
                                            const Fabrel::ServerIndexFolder& target, const QString& name)
    {
      const std::shared_ptr<Tandel::DocumentInfo> info = canvas.documentInfo();
      if (!info)
        return Async::makeFuture<Folder::Entry>(
          Tandel::NotFoundError(QStringLiteral("Canvas %1 has no document information")
                                  .arg(QString::fromUtf8(canvas.canvasId()))
                                  .toStdString()));
      const std::shared_ptr<Tandel::ClientToServerConnection> connection =
        tree->document() ? tree->document()->connection() : nullptr;
      const std::shared_ptr<Tandel::ConnectionManager> manager = connection ? connection->connectionManager() : nullptr;
      if (!manager)
        return Async::makeFuture<Folder::Entry>(std::runtime_error("The folder tree is not connected"));
      auto folder = std::make_shared<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("zorv-folders-copy-XXXXXX")));
      if (!folder->isValid())
        return Async::makeFuture<Folder::Entry>(std::runtime_error(
          QStringLiteral("Can't make a temporary folder for the copy: %1").arg(folder->errorString()).toStdString()));
      const QString path = folder->filePath(QStringLiteral("canvas.export"));
      const QByteArray targetId = tree->engineFolderId(target);
      Torvik::Trace::debug("ServerIndexFolder::copyEntries # Copying canvas %s as \"%s\"",
                           canvas.canvasId().constData(), name.toUtf8().constData());
      std::weak_ptr<Tandel::ClientToServerConnection> weakConnection = connection;
      const std::shared_ptr<Tandel::ExportProgress> progress =
        connection->exportDocument(info, path, QString(), Tandel::DocumentPasswordMain, true);
      return exportFinished(progress, manager->mainThreadExecutor())
        .thenValue([weakConnection, path, targetId, name](Async::Unit) {
          const std::shared_ptr<Tandel::ClientToServerConnection> alive = weakConnection.lock();
          if (!alive)
            return Async::makeFuture<QByteArray>(std::runtime_error("The folder tree is not connected"));
          return alive->importDocument(path, targetId, name, false);
        })
        .thenValue([tree](QByteArray canvasId) {
          return tree->settle().thenValue([tree, canvasId](Async::Unit) {
            const Fabrel::ServerIndex* index = tree->index();
            Fabrel::CanvasDocument* copy = index ? index->findByCanvasId(canvasId) : nullptr;
            std::optional<Folder::Entry> entry = ServerIndexTree::entryOf(copy);
            if (!entry)
              throw Tandel::NotFoundError(QStringLiteral("The copied canvas %1 is not in the folder tree")
                                            .arg(QString::fromUtf8(canvasId))
                                            .toStdString());
            return std::move(*entry);
          });
        })
        // The archive is removed once the copy has ended either way.
        .ensure([folder] {});
    }

    /// The copy of entries of one folder into another, entry by entry.
    class FolderCopyJob : public std::enable_shared_from_this<FolderCopyJob>
    {
    public:
      std::shared_ptr<ServerIndexTree> tree;
      Fabrel::ServerIndexFolder* source = nullptr;
      std::weak_ptr<Attrix::Node> sourceRef;
      Fabrel::ServerIndexFolder* target = nullptr;
      std::weak_ptr<Attrix::Node> targetRef;
      QString sourceId;
      QString targetId;
      QList<Folder::Entry> entries;
      Folder::ProgressCallback progress;
      ConflictPolicy policy = ConflictPolicy::Skip;
      qsizetype next = 0;
      QList<Folder::Entry> made;
      Async::Promise<QList<Folder::Entry>> promise;

      void step()
      {
        if (next >= entries.size())
        {
          promise.setValue(made);
          return;
        }
        Fabrel::ServerIndexFolder* from = sourceRef.expired() ? nullptr : source;
        Fabrel::ServerIndexFolder* into = targetRef.expired() ? nullptr : target;
        if (!from || !into)
        {
          promise.setException(folderGone(from ? targetId : sourceId));
          return;
        }
        Fabrel::ServerIndexNode* node = ServerIndexTree::childNode(*from, entries.at(next).id);
        if (!node)
        {
          promise.setException(entryMissing(sourceId, entries.at(next).id));
          return;
        }
        // The node's own type and name count, not what the caller listed.
        const Folder::Entry entry = ServerIndexTree::entryOf(node).value_or(entries.at(next));
        QString name = entry.name;
        const QList<Folder::Entry> present = ServerIndexTree::entriesOf(*into);
        const Folder::Entry* met = nullptr;
        for (const Folder::Entry& there : present)
          if (there.type == entry.type && Folder::compareNames(there.name, name))
            met = &there;
        Fabrel::ServerIndexNode* victim = nullptr;
        if (met)
        {
          switch (policy)
          {
          case ConflictPolicy::Cancel:
            promise.setException(Tandel::DuplicateError(
              QStringLiteral("Folder %1 already holds an entry named \"%2\", and the conflict policy is cancel")
                .arg(targetId, name)
                .toStdString()));
            return;
          case ConflictPolicy::Skip:
            advance();
            return;
          case ConflictPolicy::Replace:
            // An entry copied into its own folder would replace itself with
            // its copy: it stays as it is, as under "skip".
            if (met->id == entry.id)
            {
              advance();
              return;
            }
            victim = ServerIndexTree::childNode(*into, met->id);
            break;
          case ConflictPolicy::Unique:
            name = Folder::makeUniqueName(
              name,
              [&present, type = entry.type](const QString& candidate) {
                for (const Folder::Entry& there : present)
                  if (there.type == type && Folder::compareNames(there.name, candidate))
                    return false;
                return true;
              },
              Folder::NumberedNameStyle);
            break;
          }
        }
        std::shared_ptr<FolderCopyJob> self = shared_from_this();
        std::weak_ptr<Attrix::Node> nodeRef = node->sharedPtr();
        removeVictim(victim)
          .thenValue([self, node, nodeRef, name](Async::Unit) {
            if (nodeRef.expired())
              return Async::makeFuture<Folder::Entry>(entryMissing(self->sourceId, self->entries.at(self->next).id));
            return self->copyOne(*node, name);
          })
          .thenTry([self](Async::Try<Folder::Entry>&& copied) {
            if (copied.hasException())
            {
              self->promise.setException(std::move(copied).exception());
              return;
            }
            self->made.append(std::move(copied).value());
            self->advance();
          });
      }

    private:
      void advance()
      {
        ++next;
        report(progress, int(next), int(entries.size()));
        step();
      }

      /// The target's entry of the same name goes first under "replace":
      /// into the acting user's trash, or erased where it lies in one.
      Async::Future<Async::Unit> removeVictim(Fabrel::ServerIndexNode* victim)
      {
        if (!victim)
          return Async::makeFuture();
        const Fabrel::ServerIndex* index = tree->index();
        const bool erase = ServerIndexTree::isTrashFolder(*target) || ServerIndexTree::liesInTrash(*target);
        const Fabrel::ServerIndexFolder* trash = erase || !index ? nullptr : index->trash();
        if (!erase && !trash)
          return Async::makeFuture<Async::Unit>(Tandel::NotFoundError("The acting user has no trash folder"));
        Tandel::NodeTransaction transaction(*tree->document());
        if (erase)
          transaction.deleteNode(*victim);
        else
          transaction.reparentNode(*victim, trash);
        return tree->commit(transaction);
      }

      Async::Future<Folder::Entry> copyOne(Fabrel::ServerIndexNode& node, const QString& name)
      {
        if (targetRef.expired())
          return Async::makeFuture<Folder::Entry>(folderGone(targetId));
        if (const auto* canvas = dynamic_cast<const Fabrel::CanvasDocument*>(&node))
          return copyCanvas(tree, *canvas, *target, name);
        auto* folder = dynamic_cast<Fabrel::ServerIndexFolder*>(&node);
        if (!folder)
          return Async::makeFuture<Folder::Entry>(entryMissing(sourceId, QString::fromUtf8(node.name())));
        // The entries are taken before the copy exists, so that a copy made
        // inside the copied folder is not copied again.
        QList<Folder::Entry> inner = ServerIndexTree::entriesOf(*folder);
        std::shared_ptr<ServerIndexFolder> from = tree->view(folder);
        std::shared_ptr<ServerIndexFolder> into = tree->view(target);
        std::shared_ptr<ServerIndexTree> own = tree;
        return into->createSubfolder(name).thenValue(
          [own, from, inner = std::move(inner)](std::shared_ptr<Folder> made) {
            const std::optional<Folder::Entry> entry = ServerIndexTree::entryOf(liveFolder(made));
            if (!entry)
              throw folderGone(made ? made->id() : QString());
            // A new folder holds nothing: no policy applies inside it.
            return from->copyEntries(made, inner, Folder::ProgressCallback(), ConflictPolicy::Unique)
              .thenValue([entry = *entry](QList<Folder::Entry>) { return entry; });
          });
      }
    };

    /// Levels of folders below `node` (0 when it holds none), counted
    /// without recursion; counting stops once it passes `limit`.
    int folderLevelsBelow(const Fabrel::ServerIndexNode& node, int limit)
    {
      std::vector<std::pair<const Attrix::Node*, int>> pending{{&node, 0}};
      int deepest = 0;
      while (!pending.empty() && deepest <= limit)
      {
        const auto [at, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        for (const auto& [name, child] : at->attributes())
          if (const auto* folder = dynamic_cast<const Fabrel::ServerIndexFolder*>(child))
            pending.emplace_back(folder, depth + 1);
      }
      return deepest;
    }

    /// True when `folder` is `node` or lies below it.
    bool isWithin(const Attrix::Node& folder, const Attrix::Node& node)
    {
      for (const Attrix::Node* at = &folder; at; at = at->host())
        if (at == &node)
          return true;
      return false;
    }
  } // namespace

  Async::Future<QList<Folder::Entry>> ServerIndexFolder::copyEntries(const std::shared_ptr<Folder>& target,
                                                                     const QList<Entry>& entries,
                                                                     ProgressCallback progress, ConflictPolicy policy)
  {
    using Result = QList<Entry>;
    Fabrel::ServerIndexFolder* own = folder();
    if (!own)
      return Async::makeFuture<Result>(folderGone(id()));
    Fabrel::ServerIndexFolder* targetFolder = liveFolder(target);
    if (!targetFolder)
      return Async::makeFuture<Result>(folderGone(target ? target->id() : QString()));
    if (!m_d->tree->document() || !m_d->tree->index())
      return Async::makeFuture<Result>(std::runtime_error("The folder tree has no open document"));

    // Everything is checked before the first copy: a refused copy makes
    // nothing.
    const QList<Entry> present = ServerIndexTree::entriesOf(*targetFolder);
    for (const Entry& listed : entries)
    {
      Fabrel::ServerIndexNode* node = ServerIndexTree::childNode(*own, listed.id);
      if (!node)
        return Async::makeFuture<Result>(entryMissing(id(), listed.id));
      const Entry copied = ServerIndexTree::entryOf(node).value_or(listed);
      if (isWithin(*targetFolder, *node))
        return Async::makeFuture<Result>(
          std::invalid_argument(QStringLiteral("Folder %1 can't be copied into itself or into a folder below it")
                                  .arg(copied.id)
                                  .toStdString()));
      // Each level of a folder copy waits on the one below it: the depth is
      // bounded before anything is made.
      if (folderLevelsBelow(*node, MaxCopyDepth) > MaxCopyDepth)
        return Async::makeFuture<Result>(
          std::invalid_argument(QStringLiteral("Folder %1 holds folders more than %2 levels deep and can't be copied")
                                  .arg(copied.id)
                                  .arg(MaxCopyDepth)
                                  .toStdString()));
      if (policy != ConflictPolicy::Cancel)
        continue;
      for (const Entry& there : present)
        if (there.type == copied.type && compareNames(there.name, copied.name))
          return Async::makeFuture<Result>(Tandel::DuplicateError(
            QStringLiteral("Folder %1 already holds an entry named \"%2\", and the conflict policy is cancel")
              .arg(target->id(), copied.name)
              .toStdString()));
    }

    auto job = std::make_shared<FolderCopyJob>();
    job->tree = m_d->tree;
    job->source = own;
    job->sourceRef = own->sharedPtr();
    job->target = targetFolder;
    job->targetRef = targetFolder->sharedPtr();
    job->sourceId = id();
    job->targetId = target->id();
    job->entries = entries;
    job->progress = std::move(progress);
    job->policy = policy;
    Async::Future<Result> future = job->promise.getFuture();
    Torvik::Trace::debug("ServerIndexFolder::copyEntries # %d entries from %s to %s", int(entries.size()),
                         m_d->id.constData(), targetFolder->name().constData());
    job->step();
    return future;
  }
} // namespace Tessary
