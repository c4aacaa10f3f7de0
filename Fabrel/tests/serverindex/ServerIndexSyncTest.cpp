// ServerIndexSyncTest.cpp - server-index replicas of in-process clients of a
// real engine in file mode: home and trash, access that agrees with the
// server's permission checks, reports at the end of server transactions,
// trash propagation, group memberships, canvas entries that follow their
// document information, and the user mirror.
#include "support/ServerIndexSyncSupport.hpp"

#include <Fabrel/serverindex/CanvasEntry.hpp>
#include <Fabrel/serverindex/ServerIndexUser.hpp>

#include <Tandel/base/DerivedColors.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <Torvik/formats/BinaryData.hpp>

#include <array>
#include <functional>

using namespace FabrelSync;
using Tandel::Permission;

namespace
{
  /// Every server-index node of the replica below (and with) `node`.
  void collect(Attrix::Node& node, std::vector<Fabrel::ServerIndexNode*>& out)
  {
    // The node itself goes in before its children, so a parent stands ahead of what lies below it
    // in the list. A node that is no server-index node is left out, but its children are still
    // searched.
    if (auto* indexNode = dynamic_cast<Fabrel::ServerIndexNode*>(&node))
      out.push_back(indexNode);
    // The attribute map holds plain values beside child nodes. The cast gives null for whatever is
    // no element, which ends the descent there.
    for (const auto& [name, child] : node.attributes())
      if (auto* childNode = dynamic_cast<Tandel::Element*>(child))
        collect(*childNode, out);
  }

  // Searches the whole tree by canvas id instead of asking the index's own lookup, because
  // `findByCanvasId` returns null for an entry that is not ready. Tests that look at such an entry
  // need this way in. Gives null when the replica holds no entry for the canvas.
  Fabrel::CanvasDocument* entryFor(Fabrel::ServerIndex& index, const QByteArray& canvasId)
  {
    std::vector<Fabrel::ServerIndexNode*> nodes;
    collect(index, nodes);
    for (Fabrel::ServerIndexNode* node : nodes)
      if (auto* entry = dynamic_cast<Fabrel::CanvasDocument*>(node); entry && entry->canvasId() == canvasId)
        return entry;
    return nullptr;
  }

  /// The highest level the server's permission manager grants.
  Permission serverLevel(const Tandel::PermissionManager& permissions, const Tandel::User& user,
                         const Tandel::ServerNode& node)
  {
    const Tandel::ActingUser acting(user, "127.0.0.1");
    // The order matters: levels are tried from the highest down and the first one granted is the
    // answer. A user with Edit who is refused Owner gets Edit here, without View being asked.
    for (Permission level : {Permission::Owner, Permission::Edit, Permission::View})
      if (permissions.hasPermission(acting, level, node, nullptr))
        return level;
    return Permission::None;
  }

  // Packs the four channels into an array, so that one EXPECT_EQ compares the whole colour and
  // prints all channels when it fails.
  std::array<float, 4> rgba(const Torvik::ColorPMA& color)
  {
    return {color.red(), color.green(), color.blue(), color.alpha()};
  }

  // The mirror hangs below the document's transient root, not below the server index. The cast
  // gives null when the attribute there is of another type, so callers assert the result before
  // they use it.
  Fabrel::UserContainer* userMirror(const IndexClient& client)
  {
    return dynamic_cast<Fabrel::UserContainer*>(client.document->transientRoot().attribute("user_container"));
  }
} // namespace

// Gives the suite its own name for TEST_F and adds nothing to the fixture it derives from.
class ServerIndexSync : public IndexFixture
{};

// The replica finds the user's home and trash, marks what lies in the trash,
// and every node's ".local-access" is the level the server grants the user.
TEST_F(ServerIndexSync, HomeTrashAndAccessAgreeWithTheServer)
{
  const Tandel::User ann = addUser(QStringLiteral("ann.index@example.com"));
  const Tandel::User ben = addUser(QStringLiteral("ben.index@example.com"));
  const auto annHome = serverIndex().homeFolder(ann.id);
  const auto benHome = serverIndex().homeFolder(ben.id);
  ASSERT_TRUE(annHome && benHome);
  const auto shared = addFolder(benHome, QStringLiteral("Shared"), ben.id);
  const auto inner = addFolder(shared, QStringLiteral("Inner"), ben.id);
  // Ann gets View on the outer folder and Edit on the one inside it. Plan lies in the inner
  // folder, so the nearer entry decides and Edit is expected for it below, not View.
  ASSERT_TRUE(permissions().setUserPermissionOverride(ann.id, shared, Permission::View));
  ASSERT_TRUE(permissions().setUserPermissionOverride(ann.id, inner, Permission::Edit));
  const auto plan = addCanvas(QStringLiteral("Plan"), ben.id, inner);
  const auto mine = addCanvas(QStringLiteral("Mine"), ann.id, annHome);
  const auto old = addCanvas(QStringLiteral("Old"), ann.id, serverIndex().trashFolder(ann.id));
  ASSERT_TRUE(plan && mine && old);

  IndexClient client = openIndex(ann.id);
  Fabrel::ServerIndex* index = client.index();
  ASSERT_NE(index, nullptr);
  ASSERT_TRUE(settleClient(client));
  // `findByCanvasId` knows an entry once its document information has arrived, which is more than
  // the node being in the tree. The checks below dereference its result.
  ASSERT_TRUE(pump([&] { return index->findByCanvasId(old->documentId()) != nullptr; }));

  ASSERT_NE(index->home(), nullptr);
  // A home folder is named by the user's id in decimal and the trash by the same number behind
  // "trash.": for id 7 that is "7" and "trash.7". The trash is also a child of the home.
  EXPECT_EQ(index->home()->folderId(), QByteArray::number(ann.id));
  EXPECT_EQ(index->home(unsigned(ben.id))->folderId(), QByteArray::number(ben.id));
  ASSERT_NE(index->trash(), nullptr);
  EXPECT_EQ(index->trash()->folderId(), "trash." + QByteArray::number(ann.id));
  EXPECT_EQ(index->trash()->host(), index->home());
  EXPECT_TRUE(index->findByCanvasId(old->documentId())->localInTrash.value());
  EXPECT_FALSE(index->findByCanvasId(mine->documentId())->localInTrash.value());
  EXPECT_EQ(index->findByCanvasId(mine->documentId())->localAccess.value(), Permission::Owner);
  EXPECT_EQ(index->findByCanvasId(plan->documentId())->localAccess.value(), Permission::Edit);

  std::vector<Fabrel::ServerIndexNode*> nodes;
  collect(*index, nodes);
  int compared = 0;
  for (Fabrel::ServerIndexNode* node : nodes)
  {
    const auto serverNode = serverIndex().findNodeByName(node->name());
    // A replica node without a counterpart on the server has nothing to be compared with, so it is
    // skipped and not counted.
    if (!serverNode)
      continue;
    SCOPED_TRACE(node->name().constData());
    EXPECT_EQ(node->localAccess.value(), serverLevel(permissions(), ann, *serverNode));
    // The server's helper returns a value that is tested against zero, while the replica holds a
    // plain flag; the comparison brings both to a bool.
    EXPECT_EQ(node->localInTrash.value(), Tandel::ServerIndex::isInTrashFolder(serverNode.get()) != 0);
    ++compared;
  }
  // Guards against a loop that skips everything and so passes without checking. Two homes, ann's
  // trash, the folders Shared and Inner, and the canvases Plan, Mine and Old make eight.
  EXPECT_GE(compared, 8);
}

// A folder that a server transaction adds and names twice is reported once,
// at the end; moved twice in one transaction it is reported once, with the
// parent it had before the second move.
TEST_F(ServerIndexSync, OneReportPerTransaction)
{
  const Tandel::User ann = addUser(QStringLiteral("ann.tx@example.com"));
  // Both clients belong to the same user but have separate replicas. Changes are made through the
  // writer and the listeners sit on the observer, so the reports counted here come from changes
  // that arrived through the server.
  IndexClient observer = openIndex(ann.id);
  IndexClient writer = openIndex(ann.id);
  Fabrel::ServerIndex* index = observer.index();
  ASSERT_TRUE(index && writer.index() && writer.index()->home());
  QStringList added;
  QList<QByteArray> reparented;
  // Records id and name as they are at the moment of the report, as "id=name". That shows whether
  // the report came before or after the second naming.
  index->folderAdded.addListener([&](Fabrel::ServerIndexFolder* folder) {
    added << QString::fromUtf8(folder->folderId()) + "=" + folder->folderName.value();
  });
  index->folderReparented.addListener(
    [&](Fabrel::ServerIndexFolder* folder, QByteArray old) { reparented << folder->folderId() + "<" + old; });

  auto* folder = new Fabrel::ServerIndexFolder();
  // The name must exist before it is read as the id on the next line. Later steps look the folder
  // up by this copied id in each replica instead of keeping the pointer.
  folder->initName();
  const QByteArray id = folder->name();
  const QString idText = QString::fromUtf8(id);
  folder->folderName.setValue(QStringLiteral("First"), Attrix::Attribute::USER);
  // Declared outside the block because the transaction object ends with the block while its result
  // is still awaited after it.
  Async::Future<Async::Unit> committed = Async::makeFuture();
  {
    Tandel::NodeTransaction t(*writer.document);
    t.addNode(*folder, *writer.index()->home());
    t.setAttributeValue(folder->folderName, QStringLiteral("Second"));
    committed = t.commit();
  }
  ASSERT_TRUE(wait(committed));
  // Waiting shows that the commit finished, not that it succeeded; the text is "ok" when it did.
  ASSERT_EQ(failureText(committed), "ok");
  ASSERT_TRUE(settleClient(writer));
  ASSERT_TRUE(settleClient(observer));
  ASSERT_TRUE(pump([&] { return !added.filter(idText).isEmpty(); }));
  // The folder was "First" before the transaction and "Second" within it. A single entry with
  // "Second" proves that the report waited for the end; a report at the adding would have read
  // "First". The filter leaves out other folders the observer may have reported.
  EXPECT_EQ(added.filter(idText), QStringList{idText + "=Second"});
  ASSERT_NE(index->findByFolderId(id), nullptr);

  const auto home = serverIndex().homeFolder(ann.id);
  const auto one = addFolder(home, QStringLiteral("One"), ann.id);
  const auto two = addFolder(home, QStringLiteral("Two"), ann.id);
  ASSERT_TRUE(settleClient(writer));
  // The writer needs both folders as targets of the moves, and the observer needs Two for the
  // comparison of the host at the end. Each replica is waited for separately.
  ASSERT_TRUE(pump([&] {
    return writer.index()->findByFolderId(one->name()) && writer.index()->findByFolderId(two->name()) &&
           index->findByFolderId(two->name());
  }));
  Fabrel::ServerIndexFolder* moved = writer.index()->findByFolderId(id);
  ASSERT_NE(moved, nullptr);
  {
    Tandel::NodeTransaction t(*writer.document);
    // The folder goes from home to One and then to Two. The expected report is therefore "id<One's
    // id": it names the stop in between, although the folder began the transaction in home.
    t.reparentNode(*moved, writer.index()->findByFolderId(one->name()));
    t.reparentNode(*moved, writer.index()->findByFolderId(two->name()));
    committed = t.commit();
  }
  ASSERT_TRUE(wait(committed));
  ASSERT_EQ(failureText(committed), "ok");
  ASSERT_TRUE(settleClient(observer));
  ASSERT_TRUE(pump([&] { return !reparented.isEmpty(); }));
  EXPECT_EQ(reparented, QList<QByteArray>{id + "<" + one->name()});
  EXPECT_EQ(index->findByFolderId(id)->host(), index->findByFolderId(two->name()));
  // A move must not count as a new folder, so the number of added reports is still one.
  EXPECT_EQ(added.filter(idText).size(), 1);
}

// A folder moved into the trash marks itself and everything below as in the
// trash; moved back, all of it is out again.
TEST_F(ServerIndexSync, TrashPropagation)
{
  const Tandel::User ann = addUser(QStringLiteral("ann.trash@example.com"));
  const auto home = serverIndex().homeFolder(ann.id);
  const auto work = addFolder(home, QStringLiteral("Work"), ann.id);
  const auto sub = addFolder(work, QStringLiteral("Sub"), ann.id);
  const auto canvas = addCanvas(QStringLiteral("Draft"), ann.id, sub);
  ASSERT_TRUE(canvas);
  IndexClient observer = openIndex(ann.id);
  IndexClient writer = openIndex(ann.id);
  ASSERT_TRUE(observer.index() && writer.index());
  Fabrel::ServerIndex& index = *observer.index();
  ASSERT_TRUE(pump([&] { return index.findByCanvasId(canvas->documentId()) && index.trash(); }));

  // Moves Work through the writer's replica and returns when the observer has settled. The target
  // has to be a node of the writer's replica too, since the transaction works on that document;
  // passing a folder of `index` would mix two replicas.
  const auto moveWork = [&](Fabrel::ServerIndexFolder* target) {
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction t(*writer.document);
      t.reparentNode(*writer.index()->findByFolderId(work->name()), target);
      committed = t.commit();
    }
    EXPECT_TRUE(wait(committed));
    EXPECT_EQ(failureText(committed), "ok");
    EXPECT_TRUE(settleClient(observer));
  };
  // Reads the flags in the order Work, Sub, Draft, from the top of the subtree down. The lookups
  // are dereferenced unchecked, so the wait for the canvas above has to come first.
  const auto flags = [&] {
    return QList<bool>{index.findByFolderId(work->name())->localInTrash.value(),
                       index.findByFolderId(sub->name())->localInTrash.value(),
                       index.findByCanvasId(canvas->documentId())->localInTrash.value()};
  };
  EXPECT_EQ(flags(), (QList<bool>{false, false, false}));
  moveWork(writer.index()->trash());
  // Waits for the new parent and not for the flags. They are read right after it without another
  // wait, so the marks must have reached the whole subtree by the time the move is visible.
  ASSERT_TRUE(pump([&] { return index.findByFolderId(work->name())->host() == index.trash(); }));
  EXPECT_EQ(flags(), (QList<bool>{true, true, true}));
  moveWork(writer.index()->home());
  ASSERT_TRUE(pump([&] { return index.findByFolderId(work->name())->host() == index.home(); }));
  EXPECT_EQ(flags(), (QList<bool>{false, false, false}));
}

// A group entry on a nearer node raises a member's entry from higher up (as
// the server decides); one on the same node does not. Two user changes in a
// row rebuild the group map once.
TEST_F(ServerIndexSync, GroupDepthAndOneRebuild)
{
  const Tandel::User ann = addUser(QStringLiteral("ann.group@example.com"));
  const Tandel::User ben = addUser(QStringLiteral("ben.group@example.com"));
  Tandel::GroupFields fields;
  fields.name = QStringLiteral("Team");
  const Tandel::Group team = await(f.server->userManager()->createGroup(fields));
  await(f.server->userManager()->addUserToGroup(ann.id, team.id));
  const auto benHome = serverIndex().homeFolder(ben.id);
  const auto outer = addFolder(benHome, QStringLiteral("Outer"), ben.id);
  const auto nearer = addFolder(outer, QStringLiteral("Nearer"), ben.id);
  const auto same = addFolder(outer, QStringLiteral("Same"), ben.id);
  ASSERT_TRUE(permissions().setUserPermissionOverride(ann.id, outer, Permission::View));
  // Three cases are laid out. Outer has ann's own View; Nearer adds a group Edit one level down
  // and gives Edit; Same has both entries on one node, where ann's own View wins over the group's
  // Edit.
  ASSERT_TRUE(permissions().setGroupPermissionOverride(team.id, nearer, Permission::Edit));
  ASSERT_TRUE(permissions().setUserPermissionOverride(ann.id, same, Permission::View));
  ASSERT_TRUE(permissions().setGroupPermissionOverride(team.id, same, Permission::Edit));
  // `ann` is a value fetched before she joined the group, so she is read again. The server's
  // answer for group entries is checked with this later copy.
  const Tandel::User annNow = await(f.server->userManager()->findUserById(ann.id));

  IndexClient client = openIndex(ann.id);
  Fabrel::ServerIndex* index = client.index();
  ASSERT_NE(index, nullptr);
  const bool ready = pump(
    [&] {
      // The group map is part of the condition because the expected levels depend on ann's
      // membership being known to the replica, not just on the folders being there.
      return index->cachedGroups().value(team.id).contains(ann.id) && index->findByFolderId(nearer->name()) &&
             index->findByFolderId(same->name());
    },
    std::chrono::seconds(5));
  // On a timeout the message tells which part did not arrive: the mirror, the user, her groups,
  // the cached map or one of the folders. The pointers are checked step by step, since any of them
  // may be null here.
  if (!ready)
  {
    auto* mirror = userMirror(client);
    auto* u = mirror ? mirror->findUserById(ann.id) : nullptr;
    QStringList g;
    if (u)
      for (int id : u->groups.value())
        g << QString::number(id);
    ADD_FAILURE() << "mirror " << (mirror != nullptr) << " user " << (u != nullptr) << " groups "
                  << g.join(',').toStdString() << " cached " << index->cachedGroups().size() << " team " << team.id
                  << " nearer " << (index->findByFolderId(nearer->name()) != nullptr) << " same "
                  << (index->findByFolderId(same->name()) != nullptr);
    return;
  }
  struct Row
  {
    const char* name;
    std::shared_ptr<Tandel::ServerNode> node;
    Permission expected;
  };
  const Row rows[] = {{"user entry above", outer, Permission::View},
                      {"nearer group entry raises it", nearer, Permission::Edit},
                      {"group entry beside the user entry", same, Permission::View}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Fabrel::ServerIndexFolder* folder = index->findByFolderId(row.node->name());
    ASSERT_NE(folder, nullptr);
    // The folder can be there before its level is right, hence the wait. The comparison after it
    // repeats the condition so that a failure prints the actual level.
    EXPECT_TRUE(pump([&] { return folder->localAccess.value() == row.expected; }, std::chrono::seconds(5)));
    EXPECT_EQ(folder->localAccess.value(), row.expected);
    // Asks the server for the same folder, so the table's expected value is itself checked against
    // the rule the replica has to match.
    EXPECT_EQ(serverLevel(permissions(), annNow, *row.node), row.expected);
  }

  Fabrel::UserContainer* users = userMirror(client);
  ASSERT_NE(users, nullptr);
  Fabrel::User* annUser = users->findUserById(ann.id);
  Fabrel::User* benUser = users->findUserById(ben.id);
  ASSERT_TRUE(annUser && benUser);
  // Let a rebuild the subscription scheduled run first.
  pump([] { return false; }, std::chrono::milliseconds(200));
  int rebuilds = 0;
  index->groupsChanged.addListener([&](const Fabrel::ServerIndex::GroupMembers*) { ++rebuilds; });
  annUser->fullName.setValue(QStringLiteral("Ann Changed"), Attrix::Attribute::USER);
  benUser->fullName.setValue(QStringLiteral("Ben Changed"), Attrix::Attribute::USER);
  // Nothing may have run yet right after the two changes: the rebuild is deferred to the event
  // loop, which is what lets several changes share one.
  EXPECT_EQ(rebuilds, 0);
  ASSERT_TRUE(pump([&] { return rebuilds > 0; }));
  // The wait above ends at the first rebuild. Running the loop a little longer gives a second one
  // the chance to show up before the count is checked.
  pump([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(rebuilds, 1);
  EXPECT_TRUE(index->cachedGroups().value(team.id).contains(ann.id));
  EXPECT_FALSE(index->cachedGroups().value(team.id).contains(ben.id));
}

// An entry is ready only while its document information exists: it follows
// the name and the state, is erased and reset when the list drops the
// canvas, and comes back when the list names it again.
TEST_F(ServerIndexSync, EntriesFollowTheirDocumentInformation)
{
  const Tandel::User ann = addUser(QStringLiteral("ann.info@example.com"));
  const auto canvas = addCanvas(QStringLiteral("Plan"), ann.id, serverIndex().homeFolder(ann.id));
  ASSERT_TRUE(canvas);
  IndexClient client = openIndex(ann.id);
  Fabrel::ServerIndex* index = client.index();
  ASSERT_NE(index, nullptr);
  ASSERT_TRUE(pump([&] { return entryFor(*index, canvas->documentId()) != nullptr; }));
  // The pointer is kept for the whole test, because the node stays in the tree while its document
  // information comes and goes. The later comparisons check that the same entry returns.
  Fabrel::CanvasDocument* entry = entryFor(*index, canvas->documentId());

  QStringList events;
  // Each listener notes the canvas name as it is when the event fires, which makes the order of
  // event and field changes visible in the texts.
  index->canvasAdded.addListener([&](Fabrel::CanvasDocument* e) { events << "added " + e->canvasName.value(); });
  index->canvasChanged.addListener([&](Fabrel::CanvasDocument* e) { events << "changed " + e->canvasName.value(); });
  index->canvasErased.addListener(
    [&](Fabrel::CanvasDocument* e, Fabrel::ServerIndexFolder*) { events << "erased " + e->canvasName.value(); });
  ASSERT_TRUE(pump([&] { return entry->isReady(); }));
  EXPECT_EQ(index->findByCanvasId(canvas->documentId()), entry);
  EXPECT_NE(entry->documentInfo(), nullptr);
  EXPECT_EQ(entry->canvasName.value(), QStringLiteral("Plan"));
  EXPECT_EQ(entry->created.value(), canvas->createdTimestamp());
  EXPECT_FALSE(entry->demoCanvas.value());

  events.clear();
  canvas->setDocumentName(QStringLiteral("Plan B"));
  f.server->documents()->distributeDocumentInfo(canvas);
  ASSERT_TRUE(pump([&] { return entry->canvasName.value() == QStringLiteral("Plan B"); }));
  EXPECT_FALSE(events.filter(QStringLiteral("changed Plan B")).isEmpty());

  struct StateRow
  {
    const char* name;
    Tandel::DocumentState state;
    bool demo;
  };
  // The order of the rows matters. Archived leaves the flag as it was, which shows only when the
  // row before has made it true; the last row then clears it.
  const StateRow states[] = {{"autosave off", Tandel::DocumentStateDisabledAutosave, true},
                             {"archived keeps it", Tandel::DocumentStateArchived, true},
                             {"autosave on", Tandel::DocumentStateActiveAutosave, false}};
  for (const StateRow& row : states)
  {
    SCOPED_TRACE(row.name);
    canvas->setDocumentState(row.state);
    f.server->documents()->distributeDocumentInfo(canvas);
    ASSERT_TRUE(pump([&] {
      // Waits for the state in the connection's document list and not for the flag. In the
      // archived row the flag is expected to stay the same, so waiting for it would end at once
      // and prove nothing.
      return client.connection->documents()->findDocumentInfoById(canvas->documentId())->documentState() == row.state;
    }));
    EXPECT_EQ(entry->demoCanvas.value(), row.demo);
  }

  events.clear();
  Torvik::BinaryData payload;
  payload.write(canvas->documentId());
  // Hands the event straight to the client's document list, with the canvas id as payload. The
  // effects are checked without running the loop, so they must happen within this call.
  client.connection->documents()->eventSend("document-removed", payload);
  // The text still holds "Plan B" although the name is empty just below: the erased event fires
  // before the entry is reset, so listeners can still read the old values.
  EXPECT_EQ(events, QStringList{QStringLiteral("erased Plan B")});
  EXPECT_FALSE(entry->isReady());
  EXPECT_EQ(index->findByCanvasId(canvas->documentId()), nullptr);
  EXPECT_EQ(entry->canvasName.value(), QString());
  EXPECT_EQ(entry->created.value(), Torvik::TimeStamp());

  events.clear();
  Torvik::BinaryData again;
  again.write(canvas->documentId());
  client.connection->documents()->eventSend("document-added", again);
  // The filter leaves out events of other kinds, while exactly one added event is required. It
  // carries the name again, so the entry was filled before it was reported.
  EXPECT_EQ(events.filter(QStringLiteral("added")), QStringList{QStringLiteral("added Plan B")});
  EXPECT_EQ(index->findByCanvasId(canvas->documentId()), entry);
}

// An entry whose canvas the connection's document list does not name is not
// ready: it lies in its folder but is not in the canvas index, has no
// document information and mirrors nothing. Here the server makes the entry
// before it has the canvas document, so the list cannot name it; once the
// server takes the document, the list names it and the entry becomes ready
// with the canvas's values, reported once.
TEST_F(ServerIndexSync, EntryWaitsForTheDocumentList)
{
  const Tandel::User ann = addUser(QStringLiteral("ann.list@example.com"));
  IndexClient client = openIndex(ann.id);
  Fabrel::ServerIndex* index = client.index();
  ASSERT_NE(index, nullptr);
  QStringList events;
  // The listeners are in place before the canvas is made, so that a report raised too early would
  // be caught by the empty check below.
  index->canvasAdded.addListener([&](Fabrel::CanvasDocument* e) { events << "added " + e->canvasName.value(); });
  index->canvasChanged.addListener([&](Fabrel::CanvasDocument* e) { events << "changed " + e->canvasName.value(); });

  const auto home = serverIndex().homeFolder(ann.id);
  ASSERT_TRUE(home);
  const auto canvas = addCanvas(QStringLiteral("Sketch"), ann.id, home, nullptr, false);
  ASSERT_TRUE(canvas);
  ASSERT_TRUE(pump([&] { return entryFor(*index, canvas->documentId()) != nullptr; }));
  // The checks that follow expect things to be absent. Settling first gives document information
  // that was on its way the time to arrive.
  ASSERT_TRUE(settleClient(client));
  Fabrel::CanvasDocument* entry = entryFor(*index, canvas->documentId());
  EXPECT_EQ(client.connection->documents()->findDocumentInfoById(canvas->documentId()), nullptr);
  EXPECT_FALSE(entry->isReady());
  EXPECT_EQ(index->findByCanvasId(canvas->documentId()), nullptr);
  EXPECT_EQ(entry->documentInfo(), nullptr);
  EXPECT_EQ(entry->canvasName.value(), QString());
  EXPECT_EQ(entry->created.value(), Torvik::TimeStamp());
  // The folder id is there without document information, unlike the name and the creation time,
  // which stay at their defaults.
  EXPECT_EQ(entry->folderId(), home->name());
  EXPECT_TRUE(events.isEmpty()) << events.join(", ").toStdString();

  ASSERT_TRUE(f.server->documents()->addDocument(canvas, true));
  ASSERT_TRUE(pump([&] { return entry->isReady(); }));
  EXPECT_EQ(index->findByCanvasId(canvas->documentId()), entry);
  EXPECT_EQ(entry->documentInfo(), client.connection->documents()->findDocumentInfoById(canvas->documentId()));
  EXPECT_EQ(entry->canvasName.value(), QStringLiteral("Sketch"));
  EXPECT_EQ(entry->created.value(), canvas->createdTimestamp());
  // Compares the whole list: one added event, already with the name, and no changed event beside
  // it.
  EXPECT_EQ(events, QStringList{QStringLiteral("added Sketch")});
}

// The mirrored avatar colour is the one a replica derives from the address,
// and blocking the guest account raises the guest event once, with the
// connection whose replica saw it.
TEST_F(ServerIndexSync, UserMirrorColourAndGuestEvent)
{
  const Tandel::User ann = addUser(QStringLiteral("ann.mirror@example.com"));
  const Tandel::User other = addUser(QStringLiteral("other.mirror@example.com"));
  IndexClient client = openIndex(ann.id);
  ASSERT_NE(client.index(), nullptr);
  Fabrel::UserContainer* users = userMirror(client);
  ASSERT_NE(users, nullptr);
  // Waits for ann and for user 100, the guest account that is blocked further down, so both are
  // mirrored before anything is changed.
  ASSERT_TRUE(pump([&] { return users->findUserById(ann.id) && users->findUserById(100); }));
  Fabrel::User* annUser = users->findUserById(ann.id);
  EXPECT_EQ(annUser->email.value(), ann.email);
  EXPECT_EQ(rgba(annUser->avatarColor.value()), rgba(Torvik::ColorPMA(Tandel::randomAvatarColor(ann.email))));
  // The default layer is checked as well as the effective value, so the derived colour is the
  // attribute's default and not just a value set on top of it.
  EXPECT_EQ(rgba(annUser->avatarColor.value(Attrix::Attribute::DEFAULT)),
            rgba(Torvik::ColorPMA(Tandel::randomAvatarColor(ann.email))));

  QList<std::pair<Tandel::ClientToServerConnection*, bool>> seen;
  // The signal is static and outlives this test, so the listener is tied to this object through a
  // weak pointer. It is declared after `seen`, so it is destroyed first and the listener's tie
  // ends before the list it writes to is gone.
  const std::shared_ptr<int> owner = std::make_shared<int>(0);
  Fabrel::UserContainer::onGuestBlocked.addListener(std::weak_ptr<void>(owner),
                                                    [&](std::shared_ptr<Tandel::ClientToServerConnection> connection,
                                                        bool blocked) { seen.append({connection.get(), blocked}); });
  Tandel::UserFields blocked;
  blocked.blocked = true;
  await(f.server->userManager()->updateUser(100, blocked));
  ASSERT_TRUE(pump([&] { return !seen.isEmpty(); }));
  pump([] { return false; }, std::chrono::milliseconds(200));
  // The extra wait before this gives a repeated event time to arrive. The assertion stops the test
  // on any other count, so reading the first element below is valid.
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].first, client.connection.get());
  EXPECT_TRUE(seen[0].second);

  // Any other user's block raises nothing.
  Tandel::UserFields otherBlocked;
  otherBlocked.blocked = true;
  await(f.server->userManager()->updateUser(other.id, otherBlocked));
  // The block must have reached the mirror before the count means anything; checked earlier, an
  // unchanged count would only show that the update was still on its way. The user is looked up
  // anew in each round.
  ASSERT_TRUE(pump([&] {
    const Fabrel::User* user = users->findUserById(other.id);
    return user && user->isBlocked.value();
  }));
  EXPECT_EQ(seen.size(), 1);
}
