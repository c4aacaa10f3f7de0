// Folders/serverindex/ServerIndexMoves.cpp - moving entries of a folder view into
// another folder under a conflict policy: one node transaction of moves (and
// the renames the policy "unique" asks for), after one that takes the
// target's conflicting entries away under the policy "replace".
#include <Folders/serverindex/ServerIndexFolder.hpp>

#include <Folders/serverindex/ServerIndexFolderPrivate.hpp>

#include <Fabrel/serverindex/CanvasEntry.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>
#include <Fabrel/serverindex/ServerIndexFolder.hpp>

#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QSet>

#include <vector>

namespace Tessary
{
  using namespace ServerIndexOperations;

  namespace
  {
    /// One moved entry: its node (weakly) and the name it takes, null to
    /// keep its own.
    struct FolderMovePlanned
    {
      // Kept beside `ref` for its type, and to be reached through `live` only: moves may wait for
      // an earlier commit, during which the node can disappear.
      Fabrel::ServerIndexNode* node = nullptr;
      std::weak_ptr<Attrix::Node> ref;
      Folder::Entry::Type type = Folder::Entry::Type::Canvas;
      // Null and empty differ here: `commitMoves` tests `isNull`, so only a null string means that
      // the name stays.
      QString newName;

      [[nodiscard]] Fabrel::ServerIndexNode* live() const { return ref.expired() ? nullptr : node; }
    };

    // Adds the rename to the caller's transaction instead of committing it, so that a move and its
    // new name take effect together.
    void setEntryName(Tandel::NodeTransaction& transaction, Fabrel::ServerIndexNode& node, const QString& name)
    {
      if (auto* folder = dynamic_cast<Fabrel::ServerIndexFolder*>(&node))
        transaction.setAttributeValue(folder->folderName, name);
      else if (auto* canvas = dynamic_cast<Fabrel::CanvasDocument*>(&node))
        transaction.setAttributeValue(canvas->canvasName, name);
    }

    const char* typeText(Folder::Entry::Type type) { return type == Folder::Entry::Type::Folder ? "folder" : "canvas"; }

    // Puts all planned moves into one transaction. It may run after another commit, so it tests
    // the target and each node again before using their raw pointers.
    Async::Future<Async::Unit> commitMoves(const std::shared_ptr<ServerIndexTree>& tree,
                                           const std::weak_ptr<Attrix::Node>& targetRef,
                                           Fabrel::ServerIndexFolder* target, const QString& targetId,
                                           const std::vector<FolderMovePlanned>& moves)
    {
      if (targetRef.expired())
        return Async::makeFuture<Async::Unit>(folderGone(targetId));
      Tandel::NodeTransaction transaction(*tree->document());
      for (const FolderMovePlanned& move : moves)
      {
        Fabrel::ServerIndexNode* node = move.live();
        // An entry that has disappeared since the planning is left out, and the others still move.
        if (!node)
          continue;
        transaction.reparentNode(*node, target);
        if (!move.newName.isNull())
          setEntryName(transaction, *node, move.newName);
      }
      return tree->commit(transaction);
    }
  } // namespace

  // Works in two phases: the loop plans each entry and changes nothing, then the commits follow. A
  // missing entry or a conflict under `Cancel` therefore fails the call with the replica
  // untouched.
  Async::Future<Async::Unit> ServerIndexFolder::moveEntries(const std::shared_ptr<Folder>& target,
                                                            const QList<Entry>& entries, ProgressCallback progress,
                                                            ConflictPolicy policy)
  {
    const Fabrel::ServerIndexFolder* own = folder();
    if (!own)
      return Async::makeFuture<Async::Unit>(folderGone(id()));
    Fabrel::ServerIndexFolder* targetFolder = liveFolder(target);
    if (!targetFolder)
      return Async::makeFuture<Async::Unit>(folderGone(target ? target->id() : QString()));
    const Fabrel::ServerIndex* index = m_d->tree->index();
    if (!m_d->tree->document() || !index)
      return Async::makeFuture<Async::Unit>(std::runtime_error("The folder tree has no open document"));

    const QList<Entry> present = ServerIndexTree::entriesOf(*targetFolder);
    // Indexed by the test "is a folder": `taken[0]` holds the canvas names and `taken[1]` the
    // folder names, in lower case. The entries planned below are added too.
    QSet<QString> taken[2];
    for (const Entry& there : present)
      taken[there.type == Entry::Type::Folder].insert(there.name.toLower());

    std::vector<FolderMovePlanned> moves;
    // Plain pointers suffice, as the victims are used within this call, before anything waits for
    // a commit; the moves have to last longer and so carry weak references.
    std::vector<Fabrel::ServerIndexNode*> victims;
    for (const Entry& listed : entries)
    {
      // Searched among this folder's own children, so an id from elsewhere in the tree fails the
      // whole call.
      Fabrel::ServerIndexNode* node = ServerIndexTree::childNode(*own, listed.id);
      if (!node)
        return Async::makeFuture<Async::Unit>(entryMissing(id(), listed.id));
      // The node's own type and name count, not what the caller listed.
      const Entry moved = ServerIndexTree::entryOf(node).value_or(listed);
      // Already there: nothing to do, and it meets no name but its own.
      if (node->host() == targetFolder)
        continue;
      const Entry::Type type = moved.type;
      // Points into `present`, which is const and outlives the loop, so the pointer stays valid
      // while it is used.
      const Entry* met = nullptr;
      for (const Entry& there : present)
        if (there.type == type && there.id != moved.id && compareNames(there.name, moved.name))
          met = &there;
      FolderMovePlanned move;
      move.node = node;
      move.ref = node->sharedPtr();
      move.type = type;
      if (met)
      {
        switch (policy)
        {
        case ConflictPolicy::Cancel:
          // Returns in the planning phase, so entries that were already planned before this one do
          // not move either.
          return Async::makeFuture<Async::Unit>(Tandel::DuplicateError(
            QStringLiteral("Folder %1 already holds a %2 named \"%3\", and the conflict policy is cancel")
              .arg(target->id(), QLatin1String(typeText(type)), moved.name)
              .toStdString()));
        case ConflictPolicy::Skip:
          // Continues the loop over the entries, not just the switch: this entry stays where it is
          // and its name is not recorded as taken.
          continue;
        case ConflictPolicy::Replace:
          // The moved entry keeps its name, as `newName` stays null; only the entry it meets is
          // marked to leave.
          if (auto* victim = ServerIndexTree::childNode(*targetFolder, met->id))
            victims.push_back(victim);
          break;
        case ConflictPolicy::Unique:
          // Searches the target's names and those planned so far. If two canvases "Plan" both meet
          // a "Plan" in the target, the first gets a numbered name, and the second may not take
          // that one again.
          move.newName = makeUniqueName(
            moved.name,
            [&taken, type](const QString& candidate) {
              return !taken[type == Entry::Type::Folder].contains(candidate.toLower());
            },
            NumberedNameStyle);
          break;
        }
      }
      // Records the name that the entry will have in the target, so that later entries in this
      // loop see it as used.
      taken[type == Entry::Type::Folder].insert((move.newName.isNull() ? moved.name : move.newName).toLower());
      moves.push_back(std::move(move));
    }
    Torvik::Trace::debug("ServerIndexFolder::moveEntries # %d of %d entries from %s to %s, %d replaced",
                         int(moves.size()), int(entries.size()), m_d->id.constData(), targetFolder->name().constData(),
                         int(victims.size()));
    // Happens when the list is empty, or when each entry was skipped or already lies in the
    // target. It counts as success, and progress still reaches 1.0.
    if (moves.empty())
    {
      report(progress, 1, 1);
      return Async::makeFuture();
    }

    // Copies for the continuations, which may run after this view is gone. The weak reference
    // travels with the raw target pointer so that `commitMoves` can test it first.
    std::shared_ptr<ServerIndexTree> tree = m_d->tree;
    std::weak_ptr<Attrix::Node> targetRef = targetFolder->sharedPtr();
    const QString targetId = target->id();
    // Takes over `progress`, so the early report above has to come before this line. Both paths
    // below end in it, and it reports once, after the last commit.
    const auto finish = [progress = std::move(progress)](Async::Unit) { report(progress, 1, 1); };
    if (victims.empty())
      return commitMoves(tree, targetRef, targetFolder, targetId, moves).thenValue(finish);

    // The target's entries leave first: the engine checks the names of a
    // transaction against the children its folder has before it.
    const bool erase = ServerIndexTree::isTrashFolder(*targetFolder) || ServerIndexTree::liesInTrash(*targetFolder);
    // Victims in a target that is a trash folder or lies in one are deleted, so no trash is looked
    // up for them. Otherwise a missing trash fails the call before the first commit.
    const Fabrel::ServerIndexFolder* trash = erase ? nullptr : index->trash();
    if (!erase && !trash)
      return Async::makeFuture<Async::Unit>(Tandel::NotFoundError("The acting user has no trash folder"));
    Async::Future<Async::Unit> replaced = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*tree->document());
      for (Fabrel::ServerIndexNode* victim : victims)
      {
        if (erase)
          transaction.deleteNode(*victim);
        else
          transaction.reparentNode(*victim, trash);
      }
      replaced = tree->commit(transaction);
    }
    // The moves are built only after the first commit has succeeded; if it is refused,
    // `commitMoves` does not run. The plan is moved into the lambda because the local vector ends
    // with this call.
    return std::move(replaced)
      .thenValue([tree, targetRef, targetFolder, targetId, moves = std::move(moves)](Async::Unit) {
        return commitMoves(tree, targetRef, targetFolder, targetId, moves);
      })
      .thenValue(finish);
  }
} // namespace Tessary
