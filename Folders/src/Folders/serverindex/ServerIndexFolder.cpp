// Folders/serverindex/ServerIndexFolder.cpp - the folder view's reading, the name and
// conflict tests, and the changes of single entries (new subfolder, rename,
// removal).
#include <Folders/serverindex/ServerIndexFolder.hpp>

#include <Folders/serverindex/ServerIndexFolderPrivate.hpp>

#include <Fabrel/serverindex/CanvasEntry.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>
#include <Fabrel/serverindex/ServerIndexFolder.hpp>

#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QSet>

namespace Tessary
{
  namespace ServerIndexOperations
  {
    // Three inputs end in null: an empty pointer (the cast of null gives null), a `Folder` of
    // another class, and a view whose data-model folder has expired. Callers therefore need just
    // one null test before they touch the replica.
    Fabrel::ServerIndexFolder* liveFolder(const std::shared_ptr<Folder>& folder)
    {
      const auto* view = dynamic_cast<const ServerIndexFolder*>(folder.get());
      return view ? view->folder() : nullptr;
    }

    // Builds the error without throwing it, so that callers can put it into a failed future. It
    // takes the id as text because the data-model folder may no longer exist to be asked.
    Tandel::NotFoundError folderGone(const QString& id)
    {
      return Tandel::NotFoundError(QStringLiteral("Folder %1 is not in the folder tree").arg(id).toStdString());
    }

    Tandel::NotFoundError entryMissing(const QString& folderId, const QString& entryId)
    {
      return Tandel::NotFoundError(QStringLiteral("Folder %1 holds no entry %2").arg(folderId, entryId).toStdString());
    }

    void report(const Folder::ProgressCallback& progress, int done, int total)
    {
      // The cast to float comes before the division, as 1 of 4 would otherwise give 0 instead of
      // 0.25. A total of 0 counts as finished and gives 1.0.
      if (progress)
        progress(total > 0 ? float(done) / float(total) : 1.0f);
    }
  } // namespace ServerIndexOperations

  using namespace ServerIndexOperations;

  namespace
  {
    /// Deletes a new element that the replica did not adopt (a refused or
    /// failed addition leaves it without a host); an adopted one belongs to
    /// the replica's tree.
    struct FolderIndexPendingElement
    {
      explicit FolderIndexPendingElement(Tandel::Element* made) : element(made) {}
      ~FolderIndexPendingElement()
      {
        // The host is read at destruction time, so the guard must live until the addition has been
        // decided; before that a new element has no host and would be deleted.
        if (element && !element->host())
          delete element;
      }
      // A copy would hold the same pointer, and both destructors could delete it; share the guard
      // through a `shared_ptr` instead.
      FolderIndexPendingElement(const FolderIndexPendingElement&) = delete;
      FolderIndexPendingElement& operator=(const FolderIndexPendingElement&) = delete;

      Tandel::Element* element;
    };

    // Folders and canvases have separate name spaces, so the set covers one type only. Names are
    // stored in lower case, and a lookup has to lower its candidate too.
    QSet<QString> lowerCaseNames(const QList<Folder::Entry>& entries, Folder::Entry::Type type)
    {
      QSet<QString> names;
      for (const Folder::Entry& entry : entries)
        if (entry.type == type)
          names.insert(entry.name.toLower());
      return names;
    }

    bool holdsName(const QList<Folder::Entry>& entries, Folder::Entry::Type type, const QString& name)
    {
      for (const Folder::Entry& entry : entries)
        if (entry.type == type && Folder::compareNames(entry.name, name))
          return true;
      return false;
    }
  } // namespace

  ServerIndexFolder::ServerIndexFolder(std::shared_ptr<ServerIndexTree> tree, Fabrel::ServerIndexFolder& folder)
    : m_d(std::make_unique<D>())
  {
    // The raw pointer keeps the folder's type and the weak reference tells whether it still
    // exists. Neither owns the folder, so a view does not keep it in the replica.
    m_d->tree = std::move(tree);
    m_d->id = folder.name();
    m_d->folder = &folder;
    m_d->folderRef = folder.sharedPtr();
  }

  // Defined here, where `D` is complete; the header only declares `D`, and destroying the
  // `unique_ptr` needs the full type.
  ServerIndexFolder::~ServerIndexFolder() = default;

  Fabrel::ServerIndexFolder* ServerIndexFolder::folder() const
  {
    // The raw pointer is never cleared, so `m_d->folder` may be used only after this test. Methods
    // fetch the folder anew through here instead of reading the field.
    return m_d->folderRef.expired() ? nullptr : m_d->folder;
  }

  const std::shared_ptr<ServerIndexTree>& ServerIndexFolder::tree() const { return m_d->tree; }

  bool ServerIndexFolder::isUniqueName(const Folder& folder, Entry::Type type, const QString& name)
  {
    return !holdsName(folder.entries(), type, name);
  }

  bool ServerIndexFolder::isUniqueName(const Fabrel::ServerIndexFolder& folder, Entry::Type type, const QString& name)
  {
    return !holdsName(ServerIndexTree::entriesOf(folder), type, name);
  }

  // Compares each listed entry with one snapshot of the target's entries. The type has to match as
  // well: a canvas "Plan" meets no conflict in a target that holds just a folder "Plan".
  Async::Future<int> ServerIndexFolder::detectMoveOrCopyConflicts(const std::shared_ptr<Folder>& source,
                                                                  const std::shared_ptr<Folder>& target,
                                                                  const QList<Entry>& entries)
  {
    (void)source;
    const Fabrel::ServerIndexFolder* targetFolder = liveFolder(target);
    // `target` itself may be null here, since `liveFolder` gives null for that too; hence the
    // guard before its id is read.
    if (!targetFolder)
      return Async::makeFuture<int>(folderGone(target ? target->id() : QString()));
    const QList<Entry> present = ServerIndexTree::entriesOf(*targetFolder);
    int conflicts = 0;
    for (const Entry& listed : entries)
    {
      const Entry moved = ServerIndexTree::current(listed);
      for (const Entry& there : present)
      {
        // The id test keeps an entry that already lies in the target from conflicting with itself.
        if (there.type == moved.type && there.id != moved.id && compareNames(there.name, moved.name))
        {
          ++conflicts;
          // Counts listed entries, not pairs: one entry that meets two names adds 1, while two
          // entries that meet the same name add 2.
          break;
        }
      }
    }
    return Async::makeFuture(conflicts);
  }

  // Comes from the stored node name, so it still answers after the folder is gone and can be used
  // in the messages of failed operations.
  QString ServerIndexFolder::id() const { return QString::fromUtf8(m_d->id); }

  std::shared_ptr<Folder> ServerIndexFolder::parent() const
  {
    const Fabrel::ServerIndexFolder* own = folder();
    // The cast gives null when the host is not a folder, so a host of another kind does not turn
    // into a parent view.
    return own ? m_d->tree->view(dynamic_cast<Fabrel::ServerIndexFolder*>(own->host())) : nullptr;
  }

  QList<Folder::Entry> ServerIndexFolder::entries() const
  {
    const Fabrel::ServerIndexFolder* own = folder();
    return own ? ServerIndexTree::entriesOf(*own) : QList<Entry>();
  }

  std::optional<Folder::Entry> ServerIndexFolder::entry(const QString& childId) const
  {
    const Fabrel::ServerIndexFolder* own = folder();
    if (!own)
      return std::nullopt;
    // A missing child is not tested here: `childNode` gives null for it, and `entryOf` turns that
    // into the optional result.
    return ServerIndexTree::entryOf(ServerIndexTree::childNode(*own, childId));
  }

  std::shared_ptr<Folder> ServerIndexFolder::childFolder(const QString& childId) const
  {
    const Fabrel::ServerIndexFolder* own = folder();
    if (!own)
      return nullptr;
    // The id of a canvas is found by `childNode` but fails the cast, so it does not lead to a
    // folder view.
    return m_d->tree->view(dynamic_cast<Fabrel::ServerIndexFolder*>(ServerIndexTree::childNode(*own, childId)));
  }

  // Also true for a view whose folder is gone, as `entries` is empty then; the result is no proof
  // that the folder still exists.
  bool ServerIndexFolder::needsNoConflictCheck() const { return entries().isEmpty(); }

  // Adds the new folder in one transaction and, after the commit, looks it up again by its node
  // name to return a view of it. A name that the caller gives is used unchanged and is not
  // compared with the existing entries here.
  Async::Future<std::shared_ptr<Folder>> ServerIndexFolder::createSubfolder(const QString& name)
  {
    Fabrel::ServerIndexFolder* own = folder();
    if (!own)
      return Async::makeFuture<std::shared_ptr<Folder>>(folderGone(id()));
    const std::shared_ptr<Tandel::DocumentConnection>& document = m_d->tree->document();
    if (!document)
      return Async::makeFuture<std::shared_ptr<Folder>>(std::runtime_error("The folder tree has no open document"));
    QString title = name;
    if (title.isEmpty())
    {
      const QSet<QString> taken = lowerCaseNames(entries(), Entry::Type::Folder);
      // The predicate answers true for a free name. With "New folder" already taken in any letter
      // case, that candidate is turned down and a numbered one is tried.
      title = makeUniqueName(
        QStringLiteral("New folder"),
        [&taken](const QString& candidate) { return !taken.contains(candidate.toLower()); }, NumberedNameStyle);
    }
    Torvik::Trace::debug("ServerIndexFolder::createSubfolder # \"%s\" in %s", title.toUtf8().constData(),
                         m_d->id.constData());
    // Shared because the continuation below holds a copy: the guard has to outlast this call,
    // until the commit has ended and the element either has a host or can be deleted.
    auto made = std::make_shared<FolderIndexPendingElement>(new Fabrel::ServerIndexFolder());
    auto* subfolder = static_cast<Fabrel::ServerIndexFolder*>(made->element);
    // The node name must be set before `childId` is read, because that id is what finds the folder
    // after the commit.
    subfolder->initName();
    subfolder->folderName.setValue(title, Attrix::Attribute::USER);
    const QByteArray childId = subfolder->name();
    // A ready placeholder, so that the real future can be assigned inside the block, which ends
    // the transaction's lifetime before the continuation is attached.
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*document);
      transaction.addNode(*subfolder, *own);
      committed = m_d->tree->commit(transaction);
    }
    // The continuation captures the tree rather than `this`, so it does not depend on the view
    // still being there when the commit ends.
    std::shared_ptr<ServerIndexTree> tree = m_d->tree;
    return std::move(committed).thenValue([tree, made, childId](Async::Unit) -> std::shared_ptr<Folder> {
      // Read again rather than kept from before the commit, since the replica may have gone in the
      // meantime; a null index ends in the same error as a folder that is not found.
      const Fabrel::ServerIndex* index = tree->index();
      Fabrel::ServerIndexFolder* found = index ? index->findByFolderId(childId) : nullptr;
      if (!found)
        throw Tandel::NotFoundError(
          QStringLiteral("The new folder %1 is not in the folder tree").arg(QString::fromUtf8(childId)).toStdString());
      return tree->view(found);
    });
  }

  // Only the id of `entry` is used, so an outdated name or type in the caller's copy does no harm.
  // The new name goes to the engine as given.
  Async::Future<Async::Unit> ServerIndexFolder::renameEntry(const Entry& entry, const QString& name,
                                                            ProgressCallback progress)
  {
    const Fabrel::ServerIndexFolder* own = folder();
    if (!own)
      return Async::makeFuture<Async::Unit>(folderGone(id()));
    Fabrel::ServerIndexNode* child = ServerIndexTree::childNode(*own, entry.id);
    if (!child)
      return Async::makeFuture<Async::Unit>(entryMissing(id(), entry.id));
    const std::shared_ptr<Tandel::DocumentConnection>& document = m_d->tree->document();
    if (!document)
      return Async::makeFuture<Async::Unit>(std::runtime_error("The folder tree has no open document"));
    Torvik::Trace::debug("ServerIndexFolder::renameEntry # %s in %s to \"%s\"", child->name().constData(),
                         m_d->id.constData(), name.toUtf8().constData());
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*document);
      // The shown name is a different attribute for folders and for canvases, so the node's real
      // class picks it. The node name, which serves as the id, stays the same.
      if (auto* subfolder = dynamic_cast<Fabrel::ServerIndexFolder*>(child))
        transaction.setAttributeValue(subfolder->folderName, name);
      else if (auto* canvas = dynamic_cast<Fabrel::CanvasDocument*>(child))
        transaction.setAttributeValue(canvas->canvasName, name);
      committed = m_d->tree->commit(transaction);
    }
    // The rename is a single step, so progress is reported once, as 1 of 1, and not before the
    // commit has succeeded.
    return std::move(committed).thenValue([progress = std::move(progress)](Async::Unit) { report(progress, 1, 1); });
  }

  // Either deletes the child or moves it into the trash. With `toTrash` false it is always
  // deleted; with `toTrash` true a child outside the trash is moved, and one already in it is
  // deleted.
  Async::Future<Async::Unit> ServerIndexFolder::removeEntry(const QString& childId, bool toTrash,
                                                            ProgressCallback progress)
  {
    const Fabrel::ServerIndexFolder* own = folder();
    if (!own)
      return Async::makeFuture<Async::Unit>(folderGone(id()));
    Fabrel::ServerIndexNode* child = ServerIndexTree::childNode(*own, childId);
    if (!child)
      return Async::makeFuture<Async::Unit>(entryMissing(id(), childId));
    const std::shared_ptr<Tandel::DocumentConnection>& document = m_d->tree->document();
    const Fabrel::ServerIndex* index = m_d->tree->index();
    if (!document || !index)
      return Async::makeFuture<Async::Unit>(std::runtime_error("The folder tree has no open document"));
    // What already lies in a trash folder is erased; anything else goes to
    // the acting user's trash.
    const bool erase = !toTrash || ServerIndexTree::liesInTrash(*child);
    // Looked up only when it is needed, so that erasing also works for a user without a trash
    // folder.
    const Fabrel::ServerIndexFolder* trash = erase ? nullptr : index->trash();
    if (!erase && !trash)
      return Async::makeFuture<Async::Unit>(Tandel::NotFoundError("The acting user has no trash folder"));
    Torvik::Trace::debug("ServerIndexFolder::removeEntry # %s %s from %s", erase ? "Erasing" : "Trashing",
                         child->name().constData(), m_d->id.constData());
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*document);
      if (erase)
        transaction.deleteNode(*child);
      else
        transaction.reparentNode(*child, trash);
      committed = m_d->tree->commit(transaction);
    }
    return std::move(committed).thenValue([progress = std::move(progress)](Async::Unit) { report(progress, 1, 1); });
  }
} // namespace Tessary
