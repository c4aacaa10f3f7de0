// FolderViewTest.cpp - the folder view over a user's replica of the server index
// of a real engine server, in both storage modes: reading the tree (home,
// trash and templates folders, entries, lookups), unique names, conflict
// counts, new folders, renames, the four conflict policies of moves and
// copies for canvases and for folders, removal to the trash and then
// erasure, and the engine's refusals passed through with their texts.
#include "support/FolderTreeFixture.hpp"

#include <Fabrel/serverindex/ServerIndexFolder.hpp>

#include <Tandel/base/EngineErrors.hpp>

#include <QtCore/QStringList>

#include <algorithm>

using namespace FoldersTest;
using Tessary::ConflictPolicy;
using Tessary::Folder;
using Entry = Tessary::Folder::Entry;

namespace
{
  /// "canvas:Name" or "folder:Name" per entry, sorted.
  QStringList namesOf(const std::shared_ptr<Folder>& folder)
  {
    QStringList names;
    if (!folder)
      return {QStringLiteral("<no folder>")};
    for (const Entry& entry : folder->entries())
      names << QStringLiteral("%1:%2").arg(entry.type == Entry::Type::Folder ? "folder" : "canvas", entry.name);
    names.sort();
    return names;
  }

  /// The entry of that type and exact name; none when missing.
  std::optional<Entry> entryNamed(const std::shared_ptr<Folder>& folder, Entry::Type type, const QString& name)
  {
    for (const Entry& entry : folder->entries())
      if (entry.type == type && entry.name == name)
        return entry;
    return std::nullopt;
  }

  /// The canvas ids of the canvas entries below a server-side folder.
  QStringList serverCanvasIds(const std::shared_ptr<Tandel::ServerNode>& folder)
  {
    QStringList ids;
    for (const auto& [name, child] : folder->childNodes())
      if (const std::optional<QString> id = child->stringAttributeValue("canvas-id"))
        ids << *id;
    ids.sort();
    return ids;
  }

  const char* policyName(ConflictPolicy policy)
  {
    switch (policy)
    {
    case ConflictPolicy::Cancel:
      return "cancel";
    case ConflictPolicy::Skip:
      return "skip";
    case ConflictPolicy::Replace:
      return "replace";
    case ConflictPolicy::Unique:
      return "unique";
    }
    return "?";
  }
} // namespace

class FolderView : public FolderTreeFixture
{
protected:
  void SetUp() override
  {
    FolderTreeFixture::SetUp();
    if (HasFatalFailure())
      return;
    ann = addUser(QStringLiteral("ann.folders@example.com"));
    ASSERT_GT(ann.id, 0);
  }

  /// Ann's client; made on first use, after the test's server-side set-up.
  TreeClient& annTree()
  {
    if (!annClient)
      annClient = &openTree(ann.id);
    return *annClient;
  }

  std::shared_ptr<Tandel::ServerNode> annHome() const { return serverIndex().homeFolder(ann.id); }

  /// Waits for the future and returns its outcome's text ("ok" or the error).
  template <typename T>
  std::string outcome(Async::Future<T>& future)
  {
    EXPECT_TRUE(wait(future));
    return failureText(future);
  }

  Tandel::User ann;
  TreeClient* annClient = nullptr;
};

// The root finds every folder the user sees by id, the user's home by user
// id, the templates folder; the home holds the trash; entries carry ids,
// names, types and their elements; parents lead back to the root.
TEST_P(FolderView, ReadsTheTree)
{
  const auto work = addFolder(annHome(), QStringLiteral("Work"), ann.id);
  const auto plan = addCanvas(QStringLiteral("Plan"), ann.id, annHome());
  ASSERT_TRUE(plan);
  TreeClient& tree = annTree();
  ASSERT_TRUE(tree.root);

  EXPECT_EQ(tree.root->id(), QString::fromUtf8(tree.index()->name()));
  EXPECT_EQ(tree.root->parent(), nullptr);
  EXPECT_EQ(tree.root->findSubfolder(tree.root->id()), tree.root);
  EXPECT_EQ(tree.root->documentConnection(), tree.document);
  EXPECT_EQ(tree.root->serverIndex(), tree.index());
  const auto home = tree.root->homeFolder(0);
  ASSERT_TRUE(home);
  EXPECT_EQ(home->id(), QString::number(ann.id));
  EXPECT_EQ(tree.root->homeFolder(unsigned(ann.id))->id(), home->id());
  EXPECT_EQ(tree.root->homeFolder(4242), nullptr);
  EXPECT_EQ(home->parent()->id(), tree.root->id());
  EXPECT_TRUE(tree.root->entry(QStringLiteral("templates.1")));
  EXPECT_EQ(tree.root->entry(QStringLiteral("templates.1"))->name, QStringLiteral("Templates"));

  EXPECT_EQ(namesOf(home), (QStringList{"canvas:Plan", "folder:Trash", "folder:Work"}));
  const std::optional<Entry> trash = home->entry(QStringLiteral("trash.") + QString::number(ann.id));
  ASSERT_TRUE(trash);
  EXPECT_EQ(trash->type, Entry::Type::Folder);
  const std::optional<Entry> canvas = entryNamed(home, Entry::Type::Canvas, QStringLiteral("Plan"));
  ASSERT_TRUE(canvas);
  auto* element = dynamic_cast<Fabrel::CanvasDocument*>(canvas->element.lock().get());
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->canvasId(), plan->documentId());
  EXPECT_EQ(canvas->id, QString::fromUtf8(element->name()));
  EXPECT_EQ(home->entry(canvas->id)->name, QStringLiteral("Plan"));
  EXPECT_FALSE(home->entry(QStringLiteral("no-such-entry")));

  const auto workView = tree.root->findSubfolder(QString::fromUtf8(work->name()));
  ASSERT_TRUE(workView);
  EXPECT_EQ(workView->parent()->id(), home->id());
  EXPECT_EQ(workView->folder()->folderName.value(), QStringLiteral("Work"));
  EXPECT_EQ(Folder::subfolderByTitle(home, QStringLiteral("WORK"))->id(), workView->id());
  EXPECT_EQ(Folder::subfolderByTitle(home, QStringLiteral("Plan")), nullptr);
  EXPECT_EQ(tree.root->findSubfolder(QStringLiteral("no-such-folder")), nullptr);
  EXPECT_TRUE(workView->needsNoConflictCheck());
  EXPECT_FALSE(home->needsNoConflictCheck());
}

// A name counts as taken by an entry of the same type only, in any letter
// case, for the view and for the data-model folder alike.
TEST_P(FolderView, UniqueNamesPerTypeIgnoringCase)
{
  addFolder(annHome(), QStringLiteral("Work"), ann.id);
  ASSERT_TRUE(addCanvas(QStringLiteral("Plan"), ann.id, annHome()));
  TreeClient& tree = annTree();
  const auto home = tree.root->homeFolder(0);
  ASSERT_TRUE(home);
  struct Row
  {
    Entry::Type type;
    const char* name;
    bool unique;
  };
  const Row rows[] = {
    {Entry::Type::Canvas, "Plan", false},  {Entry::Type::Canvas, "pLAN", false}, {Entry::Type::Canvas, "Plan ", true},
    {Entry::Type::Canvas, "Work", true},   {Entry::Type::Folder, "work", false}, {Entry::Type::Folder, "Plan", true},
    {Entry::Type::Folder, "trash", false}, {Entry::Type::Canvas, "Other", true},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Tessary::ServerIndexFolder::isUniqueName(*home, row.type, QString::fromUtf8(row.name)), row.unique);
    EXPECT_EQ(Tessary::ServerIndexFolder::isUniqueName(*home->folder(), row.type, QString::fromUtf8(row.name)),
              row.unique);
  }
}

// The count is of moved entries that meet an entry of their type and name
// in the target; it is ready at once, and an empty target needs no check.
TEST_P(FolderView, ConflictCounts)
{
  const auto source = addFolder(annHome(), QStringLiteral("Source"), ann.id);
  const auto target = addFolder(annHome(), QStringLiteral("Target"), ann.id);
  const auto empty = addFolder(annHome(), QStringLiteral("Empty"), ann.id);
  addFolder(source, QStringLiteral("Work"), ann.id);
  addFolder(source, QStringLiteral("Misc"), ann.id);
  ASSERT_TRUE(addCanvas(QStringLiteral("Plan"), ann.id, source));
  ASSERT_TRUE(addCanvas(QStringLiteral("Draft"), ann.id, source));
  addFolder(target, QStringLiteral("WORK"), ann.id);
  ASSERT_TRUE(addCanvas(QStringLiteral("plan"), ann.id, target));
  // A canvas named like a moved folder is no conflict.
  ASSERT_TRUE(addCanvas(QStringLiteral("Misc"), ann.id, target));
  TreeClient& tree = annTree();
  const auto from = tree.root->findSubfolder(QString::fromUtf8(source->name()));
  const auto into = tree.root->findSubfolder(QString::fromUtf8(target->name()));
  const auto none = tree.root->findSubfolder(QString::fromUtf8(empty->name()));
  ASSERT_TRUE(from && into && none);
  const QList<Entry> all = from->entries();
  ASSERT_EQ(all.size(), 4);

  struct Row
  {
    QStringList names;
    int conflicts;
  };
  const Row rows[] = {
    {{}, 0}, {{"Plan"}, 1}, {{"Draft"}, 0}, {{"Work"}, 1}, {{"Misc"}, 0}, {{"Plan", "Draft", "Work", "Misc"}, 2},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.names.join(',').toStdString());
    QList<Entry> moved;
    for (const Entry& entry : all)
      if (row.names.contains(entry.name))
        moved << entry;
    Async::Future<int> counted = Tessary::ServerIndexFolder::detectMoveOrCopyConflicts(from, into, moved);
    ASSERT_TRUE(counted.isReady());
    EXPECT_EQ(counted.value(), row.conflicts);
    Async::Future<int> intoEmpty = Tessary::ServerIndexFolder::detectMoveOrCopyConflicts(from, none, moved);
    ASSERT_TRUE(intoEmpty.isReady());
    EXPECT_EQ(intoEmpty.value(), 0);
  }
  EXPECT_FALSE(into->needsNoConflictCheck());
  EXPECT_TRUE(none->needsNoConflictCheck());
  // An entry does not meet itself.
  Async::Future<int> self = Tessary::ServerIndexFolder::detectMoveOrCopyConflicts(from, from, all);
  EXPECT_EQ(self.value(), 0);
  Async::Future<int> noTarget = Tessary::ServerIndexFolder::detectMoveOrCopyConflicts(from, nullptr, all);
  ASSERT_TRUE(noTarget.isReady());
  EXPECT_TRUE(noTarget.hasException());

  // An entry listed before a rename counts under its new name, in the count
  // and in a move.
  const Entry draft = *entryNamed(from, Entry::Type::Canvas, QStringLiteral("Draft"));
  auto renamed = from->renameEntry(draft, QStringLiteral("MISC"), {});
  ASSERT_EQ(outcome(renamed), "ok");
  Async::Future<int> stale = Tessary::ServerIndexFolder::detectMoveOrCopyConflicts(from, into, {draft});
  EXPECT_EQ(stale.value(), 1);
  auto moved = from->moveEntries(into, {draft}, {}, ConflictPolicy::Cancel);
  EXPECT_EQ(outcome(moved), "Folder " + into->id().toStdString() +
                              " already holds a canvas named \"MISC\", and the conflict policy is cancel");
  EXPECT_TRUE(from->entry(draft.id));
}

// A new folder bears its name; without one it is "New folder", made unique;
// a name taken in any letter case is refused by the engine with its text.
TEST_P(FolderView, CreatesSubfolders)
{
  TreeClient& tree = annTree();
  const auto home = tree.root->homeFolder(0);
  ASSERT_TRUE(home);
  const std::shared_ptr<Folder> made = await(home->createSubfolder(QStringLiteral("Projects")));
  ASSERT_TRUE(made);
  auto* view = dynamic_cast<Tessary::ServerIndexFolder*>(made.get());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->folder()->folderName.value(), QStringLiteral("Projects"));
  EXPECT_EQ(made->parent()->id(), home->id());
  // The server holds it where the replica shows it.
  const auto onServer = serverIndex().findFolderByName(made->id().toUtf8());
  ASSERT_TRUE(onServer);
  EXPECT_EQ(onServer->parent(), annHome().get());
  EXPECT_EQ(onServer->stringAttributeValue("folder-name").value_or(QString()), QStringLiteral("Projects"));

  const std::shared_ptr<Folder> first = await(home->createSubfolder(QString()));
  const std::shared_ptr<Folder> second = await(home->createSubfolder(QString()));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(namesOf(home),
            (QStringList{"folder:New folder", "folder:New folder (1)", "folder:Projects", "folder:Trash"}));

  auto duplicate = home->createSubfolder(QStringLiteral("projects"));
  EXPECT_EQ(outcome(duplicate), "Duplicate folder name");
  EXPECT_EQ(namesOf(home).size(), 4);
}

// Canvases and folders are renamed through the engine, which refuses a name
// taken in any letter case with its own text.
TEST_P(FolderView, RenamesEntries)
{
  addFolder(annHome(), QStringLiteral("Work"), ann.id);
  addFolder(annHome(), QStringLiteral("Misc"), ann.id);
  const auto plan = addCanvas(QStringLiteral("Plan"), ann.id, annHome());
  ASSERT_TRUE(addCanvas(QStringLiteral("Draft"), ann.id, annHome()));
  TreeClient& tree = annTree();
  const auto home = tree.root->homeFolder(0);
  ASSERT_TRUE(home);

  std::vector<float> steps;
  auto renamed = home->renameEntry(*entryNamed(home, Entry::Type::Canvas, QStringLiteral("Plan")),
                                   QStringLiteral("Plan 2027"), [&](float done) { steps.push_back(done); });
  EXPECT_EQ(outcome(renamed), "ok");
  EXPECT_EQ(steps, std::vector<float>{1.0f});
  auto folderRenamed =
    home->renameEntry(*entryNamed(home, Entry::Type::Folder, QStringLiteral("Work")), QStringLiteral("Jobs"), {});
  EXPECT_EQ(outcome(folderRenamed), "ok");
  ASSERT_TRUE(settle(tree));
  EXPECT_EQ(namesOf(home),
            (QStringList{"canvas:Draft", "canvas:Plan 2027", "folder:Jobs", "folder:Misc", "folder:Trash"}));
  EXPECT_EQ(plan->documentName(), QStringLiteral("Plan 2027"));

  // Its own name in other letters is no clash.
  auto recased =
    home->renameEntry(*entryNamed(home, Entry::Type::Folder, QStringLiteral("Misc")), QStringLiteral("MISC"), {});
  EXPECT_EQ(outcome(recased), "ok");
  auto recasedBack =
    home->renameEntry(*entryNamed(home, Entry::Type::Folder, QStringLiteral("MISC")), QStringLiteral("Misc"), {});
  EXPECT_EQ(outcome(recasedBack), "ok");

  auto taken =
    home->renameEntry(*entryNamed(home, Entry::Type::Canvas, QStringLiteral("Draft")), QStringLiteral("PLAN 2027"), {});
  EXPECT_EQ(outcome(taken), "Duplicate canvas name");
  auto takenFolder =
    home->renameEntry(*entryNamed(home, Entry::Type::Folder, QStringLiteral("Misc")), QStringLiteral("jobs"), {});
  EXPECT_EQ(outcome(takenFolder), "Duplicate folder name");
  Entry stranger;
  stranger.id = QStringLiteral("no-such-entry");
  auto missing = home->renameEntry(stranger, QStringLiteral("Any"), {});
  ASSERT_TRUE(missing.isReady());
  EXPECT_THAT(failureText(missing), testing::HasSubstr("no entry no-such-entry"));
  EXPECT_EQ(namesOf(home),
            (QStringList{"canvas:Draft", "canvas:Plan 2027", "folder:Jobs", "folder:Misc", "folder:Trash"}));
}

// A canvas removed with the flag goes into the acting user's trash; removed
// again from there, it is erased with its document. Without the flag it is
// erased at once.
TEST_P(FolderView, RemovesToTrashThenErases)
{
  const auto plan = addCanvas(QStringLiteral("Plan"), ann.id, annHome());
  const auto draft = addCanvas(QStringLiteral("Draft"), ann.id, annHome());
  const auto work = addFolder(annHome(), QStringLiteral("Work"), ann.id);
  ASSERT_TRUE(plan && draft);
  TreeClient& tree = annTree();
  const auto home = tree.root->homeFolder(0);
  const auto trash = tree.root->findSubfolder(QStringLiteral("trash.") + QString::number(ann.id));
  ASSERT_TRUE(home && trash);

  const Entry planEntry = *entryNamed(home, Entry::Type::Canvas, QStringLiteral("Plan"));
  auto trashed = home->removeEntry(planEntry.id, true, {});
  EXPECT_EQ(outcome(trashed), "ok");
  EXPECT_EQ(namesOf(home), (QStringList{"canvas:Draft", "folder:Trash", "folder:Work"}));
  EXPECT_EQ(namesOf(trash), (QStringList{"canvas:Plan"}));
  EXPECT_EQ(serverCanvasIds(serverIndex().trashFolder(ann.id)), QStringList{QString::fromUtf8(plan->documentId())});
  EXPECT_TRUE(tandel().documents()->findDocumentById(plan->documentId()));

  auto erased = trash->removeEntry(planEntry.id, true, {});
  EXPECT_EQ(outcome(erased), "ok");
  EXPECT_EQ(namesOf(trash), QStringList());
  EXPECT_TRUE(serverCanvasIds(serverIndex().trashFolder(ann.id)).isEmpty());
  EXPECT_FALSE(tandel().documents()->findDocumentById(plan->documentId()));

  // A folder goes the same way.
  auto folderTrashed = home->removeEntry(QString::fromUtf8(work->name()), true, {});
  EXPECT_EQ(outcome(folderTrashed), "ok");
  EXPECT_EQ(namesOf(trash), (QStringList{"folder:Work"}));

  auto direct = home->removeEntry(entryNamed(home, Entry::Type::Canvas, QStringLiteral("Draft"))->id, false, {});
  EXPECT_EQ(outcome(direct), "ok");
  EXPECT_EQ(namesOf(home), (QStringList{"folder:Trash"}));
  EXPECT_FALSE(tandel().documents()->findDocumentById(draft->documentId()));
  EXPECT_EQ(namesOf(trash), (QStringList{"folder:Work"}));

  auto missing = home->removeEntry(QStringLiteral("no-such-entry"), true, {});
  ASSERT_TRUE(missing.isReady());
  EXPECT_THAT(failureText(missing), testing::HasSubstr("no entry no-such-entry"));
}

namespace
{
  struct PolicyRow
  {
    ConflictPolicy policy;
    /// The outcome's text.
    const char* outcome;
    /// The source's and the target's entries afterwards.
    QStringList source;
    QStringList target;
    /// What the user's trash holds afterwards.
    QStringList trash;
  };
} // namespace

class FolderPolicies : public FolderView
{
protected:
  /// Source "Source" with "Plan" and "Draft" of the type, target "Target"
  /// with "plan" of the type, in Ann's home.
  void makeSourceAndTarget(Entry::Type type)
  {
    source = addFolder(annHome(), QStringLiteral("Source"), ann.id);
    target = addFolder(annHome(), QStringLiteral("Target"), ann.id);
    for (const auto& [folder, name] :
         {std::pair{source, QStringLiteral("Plan")}, std::pair{source, QStringLiteral("Draft")},
          std::pair{target, QStringLiteral("plan")}})
    {
      if (type == Entry::Type::Canvas)
        ASSERT_TRUE(addCanvas(name, ann.id, folder));
      else
        addFolder(folder, name, ann.id);
    }
    TreeClient& tree = annTree();
    // Made on the server: the replica shows them once it has applied that.
    ASSERT_TRUE(pump([&] {
      from = tree.root->findSubfolder(QString::fromUtf8(source->name()));
      into = tree.root->findSubfolder(QString::fromUtf8(target->name()));
      return from && into && from->entries().size() == 2 && into->entries().size() == 1;
    }));
    trash = tree.root->findSubfolder(QStringLiteral("trash.") + QString::number(ann.id));
    ASSERT_TRUE(trash);
    ASSERT_EQ(from->entries().size(), 2);
  }

  std::shared_ptr<Tandel::ServerNode> source;
  std::shared_ptr<Tandel::ServerNode> target;
  std::shared_ptr<Tessary::ServerIndexFolder> from;
  std::shared_ptr<Tessary::ServerIndexFolder> into;
  std::shared_ptr<Tessary::ServerIndexFolder> trash;
};

// Moving "Plan" and "Draft" onto a target holding "plan": cancel fails and
// moves nothing, skip leaves "Plan" where it is, replace trashes the target's
// "plan" first, unique moves "Plan" in as "Plan (1)".
TEST_P(FolderPolicies, MovesUnderEachPolicy)
{
  for (const Entry::Type type : {Entry::Type::Canvas, Entry::Type::Folder})
  {
    const QString kind = type == Entry::Type::Canvas ? QStringLiteral("canvas") : QStringLiteral("folder");
    const auto k = [&kind](const char* name) { return kind + ':' + QString::fromUtf8(name); };
    const PolicyRow rows[] = {
      {ConflictPolicy::Cancel, "", {k("Draft"), k("Plan")}, {k("plan")}, {}},
      {ConflictPolicy::Skip, "ok", {k("Plan")}, {k("Draft"), k("plan")}, {}},
      {ConflictPolicy::Replace, "ok", {}, {k("Draft"), k("Plan")}, {k("plan")}},
      {ConflictPolicy::Unique, "ok", {}, {k("Draft"), k("Plan (1)"), k("plan")}, {}},
    };
    for (const PolicyRow& row : rows)
    {
      SCOPED_TRACE(kind.toStdString() + " " + policyName(row.policy));
      // Each row on a fresh pair of folders of its own.
      makeSourceAndTarget(type);
      if (HasFatalFailure())
        return;
      const QStringList trashBefore = namesOf(trash);
      auto moved = from->moveEntries(into, from->entries(), {}, row.policy);
      const std::string text = outcome(moved);
      if (row.policy == ConflictPolicy::Cancel)
        EXPECT_EQ(text, "Folder " + into->id().toStdString() + " already holds a " + kind.toStdString() +
                          " named \"Plan\", and the conflict policy is cancel");
      else
        EXPECT_EQ(text, row.outcome);
      EXPECT_EQ(namesOf(from), row.source);
      EXPECT_EQ(namesOf(into), row.target);
      QStringList trashNow = namesOf(trash);
      for (const QString& before : trashBefore)
        trashNow.removeOne(before);
      EXPECT_EQ(trashNow, row.trash);
      // The server's tree agrees with the replica.
      int onServer = 0;
      for (const auto& [name, child] : target->childNodes())
        onServer += child->parent() == target.get() ? 1 : 0;
      EXPECT_EQ(onServer, row.target.size());
      // The next row starts on new folders of the same names.
      auto cleared = annTree().root->homeFolder(0)->removeEntry(from->id(), false, {});
      EXPECT_EQ(outcome(cleared), "ok");
      auto clearedTarget = annTree().root->homeFolder(0)->removeEntry(into->id(), false, {});
      EXPECT_EQ(outcome(clearedTarget), "ok");
    }
  }
}

// Copying "Plan" and "Draft" onto a target holding "plan": cancel fails and
// copies nothing, skip copies "Draft" only, replace trashes the target's
// "plan" first, unique copies "Plan" as "Plan (1)"; the source keeps its
// entries and the future names the new entries.
TEST_P(FolderPolicies, CopiesUnderEachPolicy)
{
  for (const Entry::Type type : {Entry::Type::Canvas, Entry::Type::Folder})
  {
    const QString kind = type == Entry::Type::Canvas ? QStringLiteral("canvas") : QStringLiteral("folder");
    const auto k = [&kind](const char* name) { return kind + ':' + QString::fromUtf8(name); };
    struct CopyRow
    {
      PolicyRow row;
      QStringList made;
    };
    const CopyRow rows[] = {
      {{ConflictPolicy::Cancel, "", {}, {k("plan")}, {}}, {}},
      {{ConflictPolicy::Skip, "ok", {}, {k("Draft"), k("plan")}, {}}, {"Draft"}},
      {{ConflictPolicy::Replace, "ok", {}, {k("Draft"), k("Plan")}, {k("plan")}}, {"Plan", "Draft"}},
      {{ConflictPolicy::Unique, "ok", {}, {k("Draft"), k("Plan (1)"), k("plan")}, {}}, {"Plan (1)", "Draft"}},
    };
    for (const CopyRow& copyRow : rows)
    {
      const PolicyRow& row = copyRow.row;
      SCOPED_TRACE(kind.toStdString() + " " + policyName(row.policy));
      makeSourceAndTarget(type);
      if (HasFatalFailure())
        return;
      // "Plan" first, then "Draft".
      QList<Entry> copied = from->entries();
      std::sort(copied.begin(), copied.end(), [](const Entry& a, const Entry& b) { return a.name > b.name; });
      const QStringList trashBefore = namesOf(trash);
      std::vector<float> steps;
      auto made = from->copyEntries(into, copied, [&](float done) { steps.push_back(done); }, row.policy);
      const std::string text = outcome(made);
      if (row.policy == ConflictPolicy::Cancel)
      {
        EXPECT_EQ(text, "Folder " + into->id().toStdString() +
                          " already holds an entry named \"Plan\", and the conflict policy is cancel");
        EXPECT_TRUE(steps.empty());
      }
      else
      {
        EXPECT_EQ(text, row.outcome);
        EXPECT_EQ(steps, (std::vector<float>{0.5f, 1.0f}));
      }
      EXPECT_EQ(namesOf(from), (QStringList{k("Draft"), k("Plan")}));
      EXPECT_EQ(namesOf(into), row.target);
      QStringList trashNow = namesOf(trash);
      for (const QString& before : trashBefore)
        trashNow.removeOne(before);
      EXPECT_EQ(trashNow, row.trash);
      if (made.hasValue())
      {
        QStringList madeNames;
        for (const Entry& entry : made.value())
        {
          madeNames << entry.name;
          EXPECT_EQ(entry.type, type);
          // Each new entry is in the target, never an older one of its name.
          ASSERT_TRUE(into->entry(entry.id));
          EXPECT_FALSE(from->entry(entry.id));
          EXPECT_NE(entry.element.lock(), nullptr);
        }
        EXPECT_EQ(madeNames, copyRow.made);
      }
      auto cleared = annTree().root->homeFolder(0)->removeEntry(from->id(), false, {});
      EXPECT_EQ(outcome(cleared), "ok");
      auto clearedTarget = annTree().root->homeFolder(0)->removeEntry(into->id(), false, {});
      EXPECT_EQ(outcome(clearedTarget), "ok");
    }
  }
}

// A folder copy is a new folder per folder with a new canvas per canvas,
// all the way down; a copy into its own parent under "unique" is "Name (1)";
// a copy into itself is refused and makes nothing.
TEST_P(FolderView, CopiesFoldersDeep)
{
  const auto work = addFolder(annHome(), QStringLiteral("Work"), ann.id);
  const auto inner = addFolder(work, QStringLiteral("Inner"), ann.id);
  const auto plan = addCanvas(QStringLiteral("Plan"), ann.id, work);
  const auto deep = addCanvas(QStringLiteral("Deep"), ann.id, inner);
  ASSERT_TRUE(plan && deep);
  TreeClient& tree = annTree();
  const auto home = tree.root->homeFolder(0);
  ASSERT_TRUE(home);
  const Entry workEntry = *home->entry(QString::fromUtf8(work->name()));

  auto made = home->copyEntries(home, {workEntry}, {}, ConflictPolicy::Unique);
  ASSERT_EQ(outcome(made), "ok");
  ASSERT_EQ(made.value().size(), 1);
  EXPECT_EQ(made.value().first().name, QStringLiteral("Work (1)"));
  EXPECT_EQ(namesOf(home), (QStringList{"folder:Trash", "folder:Work", "folder:Work (1)"}));
  const auto copy = tree.root->findSubfolder(made.value().first().id);
  ASSERT_TRUE(copy);
  EXPECT_EQ(namesOf(copy), (QStringList{"canvas:Plan", "folder:Inner"}));
  const auto copyInner = Folder::subfolderByTitle(copy, QStringLiteral("Inner"));
  ASSERT_TRUE(copyInner);
  EXPECT_EQ(namesOf(copyInner), (QStringList{"canvas:Deep"}));
  // New documents, not the old ones.
  auto* copiedDeep = dynamic_cast<Fabrel::CanvasDocument*>(copyInner->entries().first().element.lock().get());
  ASSERT_NE(copiedDeep, nullptr);
  EXPECT_NE(copiedDeep->canvasId(), deep->documentId());
  EXPECT_TRUE(tandel().documents()->findDocumentById(copiedDeep->canvasId()));
  // The source is as it was.
  const auto workView = tree.root->findSubfolder(QString::fromUtf8(work->name()));
  EXPECT_EQ(namesOf(workView), (QStringList{"canvas:Plan", "folder:Inner"}));

  const auto innerView = tree.root->findSubfolder(QString::fromUtf8(inner->name()));
  auto intoItself = home->copyEntries(innerView, {workEntry}, {}, ConflictPolicy::Unique);
  ASSERT_TRUE(intoItself.isReady());
  EXPECT_EQ(failureText(intoItself),
            "Folder " + workEntry.id.toStdString() + " can't be copied into itself or into a folder below it");
  EXPECT_EQ(namesOf(innerView), (QStringList{"canvas:Deep"}));
}

// A canvas copied into its own folder meets itself: cancel fails, skip and
// replace leave it alone and make nothing (replace never trashes the
// source), unique makes "Plan (1)".
TEST_P(FolderView, CopiesIntoTheOwnFolder)
{
  const auto work = addFolder(annHome(), QStringLiteral("Work"), ann.id);
  ASSERT_TRUE(addCanvas(QStringLiteral("Plan"), ann.id, work));
  TreeClient& tree = annTree();
  const auto folder = tree.root->findSubfolder(QString::fromUtf8(work->name()));
  const auto trash = tree.root->findSubfolder(QStringLiteral("trash.") + QString::number(ann.id));
  ASSERT_TRUE(folder && trash);
  const Entry plan = *entryNamed(folder, Entry::Type::Canvas, QStringLiteral("Plan"));
  struct Row
  {
    ConflictPolicy policy;
    std::string outcome;
    QStringList made;
    QStringList after;
  };
  const Row rows[] = {
    {ConflictPolicy::Cancel,
     "Folder " + folder->id().toStdString() +
       " already holds an entry named \"Plan\", and the conflict policy is cancel",
     {},
     {"canvas:Plan"}},
    {ConflictPolicy::Skip, "ok", {}, {"canvas:Plan"}},
    {ConflictPolicy::Replace, "ok", {}, {"canvas:Plan"}},
    {ConflictPolicy::Unique, "ok", {"Plan (1)"}, {"canvas:Plan", "canvas:Plan (1)"}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(policyName(row.policy));
    auto made = folder->copyEntries(folder, {plan}, {}, row.policy);
    EXPECT_EQ(outcome(made), row.outcome);
    QStringList names;
    if (made.hasValue())
      for (const Entry& entry : made.value())
        names << entry.name;
    EXPECT_EQ(names, row.made);
    EXPECT_EQ(namesOf(folder), row.after);
    EXPECT_EQ(namesOf(trash), QStringList());
    EXPECT_EQ(folder->entry(plan.id)->name, QStringLiteral("Plan"));
  }
}

// A view whose folder has left the replica lists nothing, and each of its
// operations fails naming the folder; a move of an entry that is already in
// the target changes nothing and succeeds.
TEST_P(FolderView, ViewsOfFoldersThatAreGone)
{
  const auto work = addFolder(annHome(), QStringLiteral("Work"), ann.id);
  addFolder(work, QStringLiteral("Inner"), ann.id);
  TreeClient& tree = annTree();
  const auto home = tree.root->homeFolder(0);
  const auto view = tree.root->findSubfolder(QString::fromUtf8(work->name()));
  ASSERT_TRUE(home && view);
  const Entry inner = view->entries().first();

  std::vector<float> steps;
  auto same = view->moveEntries(view, {inner}, [&](float done) { steps.push_back(done); }, ConflictPolicy::Cancel);
  EXPECT_EQ(outcome(same), "ok");
  EXPECT_EQ(steps, std::vector<float>{1.0f});
  EXPECT_EQ(namesOf(view), QStringList{"folder:Inner"});

  auto erased = home->removeEntry(view->id(), false, {});
  ASSERT_EQ(outcome(erased), "ok");
  EXPECT_EQ(view->folder(), nullptr);
  EXPECT_TRUE(view->entries().isEmpty());
  EXPECT_FALSE(view->entry(inner.id));
  EXPECT_EQ(view->parent(), nullptr);
  EXPECT_EQ(tree.root->findSubfolder(view->id()), nullptr);
  const std::string gone = "Folder " + view->id().toStdString() + " is not in the folder tree";
  auto created = view->createSubfolder(QStringLiteral("Late"));
  ASSERT_TRUE(created.isReady());
  EXPECT_EQ(failureText(created), gone);
  auto renamed = view->renameEntry(inner, QStringLiteral("Late"), {});
  EXPECT_EQ(failureText(renamed), gone);
  auto moved = view->moveEntries(home, {inner}, {}, ConflictPolicy::Skip);
  EXPECT_EQ(failureText(moved), gone);
  auto copied = view->copyEntries(home, {inner}, {}, ConflictPolicy::Skip);
  EXPECT_EQ(failureText(copied), gone);
  auto removed = view->removeEntry(inner.id, true, {});
  EXPECT_EQ(failureText(removed), gone);
  auto intoGone = home->moveEntries(view, home->entries(), {}, ConflictPolicy::Skip);
  EXPECT_EQ(failureText(intoGone), gone);
  auto counted = Tessary::ServerIndexFolder::detectMoveOrCopyConflicts(home, view, home->entries());
  EXPECT_EQ(failureText(counted), gone);
}

// A folder whose subfolders go down `MaxCopyDepth` levels is copied whole;
// one level more is refused before anything is made.
TEST_P(FolderView, CopyDepthIsBounded)
{
  const int limit = Tessary::ServerIndexFolder::MaxCopyDepth;
  const auto deep = addFolder(annHome(), QStringLiteral("Deep"), ann.id);
  std::shared_ptr<Tandel::ServerNode> bottom = deep;
  for (int level = 1; level <= limit; ++level)
    bottom = addFolder(bottom, QStringLiteral("Level %1").arg(level), ann.id);
  TreeClient& tree = annTree();
  const auto home = tree.root->homeFolder(0);
  ASSERT_TRUE(home);
  ASSERT_TRUE(pump([&] { return bool(tree.root->findSubfolder(QString::fromUtf8(bottom->name()))); }));
  const Entry deepEntry = *home->entry(QString::fromUtf8(deep->name()));

  auto copied = home->copyEntries(home, {deepEntry}, {}, ConflictPolicy::Unique);
  ASSERT_EQ(outcome(copied), "ok");
  std::shared_ptr<Folder> level = tree.root->findSubfolder(copied.value().first().id);
  int levels = 0;
  while (level && !level->entries().isEmpty())
  {
    level = Folder::subfolderByTitle(level, QStringLiteral("Level %1").arg(levels + 1));
    ++levels;
  }
  EXPECT_EQ(levels, limit);

  addFolder(bottom, QStringLiteral("Level %1").arg(limit + 1), ann.id);
  ASSERT_TRUE(pump([&] { return !tree.root->findSubfolder(QString::fromUtf8(bottom->name()))->entries().isEmpty(); }));
  const QStringList before = namesOf(home);
  auto refused = home->copyEntries(home, {deepEntry}, {}, ConflictPolicy::Unique);
  ASSERT_TRUE(refused.isReady());
  EXPECT_EQ(failureText(refused), "Folder " + deepEntry.id.toStdString() + " holds folders more than " +
                                    std::to_string(limit) + " levels deep and can't be copied");
  EXPECT_EQ(namesOf(home), before);
}

// The engine's refusals reach the future with their texts: a folder moved
// under itself, a home folder into the trash, and a user without the right
// to change a folder it can see.
TEST_P(FolderView, EngineRefusalsPassThrough)
{
  const auto work = addFolder(annHome(), QStringLiteral("Work"), ann.id);
  const auto inner = addFolder(work, QStringLiteral("Inner"), ann.id);
  ASSERT_TRUE(addCanvas(QStringLiteral("Plan"), ann.id, work));
  const Tandel::User ben = addUser(QStringLiteral("ben.folders@example.com"));
  ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, work, Tandel::Permission::View));

  TreeClient& tree = annTree();
  const auto home = tree.root->homeFolder(0);
  const auto innerView = tree.root->findSubfolder(QString::fromUtf8(inner->name()));
  ASSERT_TRUE(home && innerView);
  auto circular =
    home->moveEntries(innerView, {*home->entry(QString::fromUtf8(work->name()))}, {}, ConflictPolicy::Skip);
  EXPECT_EQ(outcome(circular), "Circular reparenting not allowed");
  EXPECT_EQ(innerView->parent()->parent()->id(), home->id());

  const auto homeOnRoot = tree.root->entry(home->id());
  ASSERT_TRUE(homeOnRoot);
  auto homeToTrash = tree.root->removeEntry(home->id(), true, {});
  EXPECT_EQ(outcome(homeToTrash), "A home folder can't be removed.");

  TreeClient& benTree = openTree(ben.id);
  const auto seen = benTree.root->findSubfolder(QString::fromUtf8(work->name()));
  ASSERT_TRUE(seen) << "the shared folder is not in Ben's replica";
  auto created = seen->createSubfolder(QStringLiteral("Ben's"));
  EXPECT_EQ(outcome(created), "Permission denied");
  auto renamed =
    seen->renameEntry(*entryNamed(seen, Entry::Type::Canvas, QStringLiteral("Plan")), QStringLiteral("Ben's plan"), {});
  EXPECT_EQ(outcome(renamed), "Permission denied");
  const auto benHome = benTree.root->homeFolder(0);
  ASSERT_TRUE(benHome);
  auto taken = seen->moveEntries(benHome, {*entryNamed(seen, Entry::Type::Canvas, QStringLiteral("Plan"))}, {},
                                 ConflictPolicy::Skip);
  EXPECT_EQ(outcome(taken), "Permission denied");
  ASSERT_TRUE(settle(tree));
  EXPECT_EQ(namesOf(tree.root->findSubfolder(QString::fromUtf8(work->name()))),
            (QStringList{"canvas:Plan", "folder:Inner"}));
}

INSTANTIATE_TEST_SUITE_P(Storage, FolderView, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParamName);
INSTANTIATE_TEST_SUITE_P(Storage, FolderPolicies, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParamName);
