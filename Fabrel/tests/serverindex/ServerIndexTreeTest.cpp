// ServerIndexTreeTest.cpp - the server-index replica's classes on trees built
// in memory, outside any client connection (so no server transaction is
// being applied and every report runs at once): folder readiness and the
// index maps, the access rules, the trash flag, canvas link permissions, the
// entry registry, the user mirror and the two document factories.
#include <Fabrel/documents/ClientState.hpp>
#include <Fabrel/documents/VideoInput.hpp>
#include <Fabrel/items/VideoOutputMap.hpp>
#include <Fabrel/serverindex/CanvasEntry.hpp>
#include <Fabrel/serverindex/CanvasEntryRegistry.hpp>
#include <Fabrel/serverindex/Group.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>
#include <Fabrel/serverindex/ServerIndexFolder.hpp>
#include <Fabrel/serverindex/ServerIndexUser.hpp>

#include <Tandel/base/DerivedColors.hpp>
#include <Tandel/elements/ElementFactory.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <gtest/gtest.h>

#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace Fabrel;
using Tandel::Permission;

namespace
{
  // The name is set before the child is attached, because attaching is what makes the tree see it
  // and the rules under test read the name: "f1" becomes a folder id, "trash.5" decides about the
  // trash, "100" is a user id. The returned pointer lets a test keep changing the child after it
  // has joined the tree.
  template <typename T>
  T* addChild(Attrix::Node& parent, const QByteArray& name)
  {
    auto* child = new T();
    child->setName(name);
    parent.addAttribute(child);
    return child;
  }

  // The title is set after attaching, so a titled folder first joins the index nameless and then
  // turns ready in place. An empty title sets nothing at all, which is how a test gets a folder
  // that stays unready.
  ServerIndexFolder* addFolder(Attrix::Node& parent, const QByteArray& name, const QString& title = QString())
  {
    auto* folder = addChild<ServerIndexFolder>(parent, name);
    if (!title.isEmpty())
      folder->folderName.setValue(title, Attrix::Attribute::USER);
    return folder;
  }

  // Builds the explicit permissions of one node from plain id-to-level maps. The zero is the
  // second field of a PermissionEntry, where cachedPermissions later reports the depth of the node
  // that granted the level; an explicit entry leaves it at 0.
  Tandel::ResourcePermissions entries(std::map<int32_t, Permission> users, std::map<int32_t, Permission> groups = {},
                                      bool editorsCanShare = true)
  {
    Tandel::ResourcePermissions value;
    for (const auto& [id, level] : users)
      value.users[id] = {level, 0};
    for (const auto& [id, level] : groups)
      value.groups[id] = {level, 0};
    // Written in each case, so two calls with equal maps can differ in this flag alone.
    value.editorsCanShare = editorsCanShare;
    return value;
  }

  // The user stands alone, in no container. Its name must be the decimal id, because userId() is
  // derived from the name; the access rules then match that number against owners and entries.
  std::unique_ptr<User> makeUser(int id, bool admin = false, std::vector<int> groups = {})
  {
    auto user = std::make_unique<User>();
    user->setName(QByteArray::number(id));
    user->isAdmin.setValue(admin, Attrix::Attribute::USER);
    user->groups.assign(groups);
    return user;
  }

  // Turns a colour into a plain array, so one EXPECT_EQ compares all four channels. The comparison
  // is exact, which works where both sides come from the same calculation or the same constants.
  std::array<float, 4> rgba(const Torvik::ColorPMA& color)
  {
    return {color.red(), color.green(), color.blue(), color.alpha()};
  }

  /// Counts the index's folder events.
  struct FolderEvents
  {
    // The listeners are attached in the constructor, so an instance has to be created before the
    // first folder is added, or that folder's event is missing from the lists.
    explicit FolderEvents(ServerIndex& index)
    {
      index.folderAdded.addListener([this](ServerIndexFolder* folder) { added << folder->folderId(); });
      index.folderChanged.addListener([this](ServerIndexFolder* folder) { changed << folder->folderId(); });
      // A move is stored as one text, the folder's id and then the id of the folder it left:
      // "f1<root" means that f1 was under root before.
      index.folderReparented.addListener(
        [this](ServerIndexFolder* folder, QByteArray old) { reparented << folder->folderId() + "<" + old; });
      // The former parent may be null here, so it is tested before its id is read and written as
      // "null".
      index.folderErased.addListener([this](ServerIndexFolder* folder, ServerIndexFolder* old) {
        erased << folder->folderId() + "<" + (old ? old->folderId() : QByteArray("null"));
      });
    }
    // Lists rather than sets, so repeated events count too: a folder taken out and put back gives
    // "f1" twice.
    QList<QByteArray> added;
    QList<QByteArray> changed;
    QList<QByteArray> reparented;
    QList<QByteArray> erased;
  };
} // namespace

// A named folder becomes ready and enters the folder index; an unnamed one
// moved under another folder is never reported; taking a folder out erases
// it and putting it back reports it again.
TEST(ServerIndexTree, FolderReadinessAndFolderIndex)
{
  ServerIndex index;
  index.setName("root");
  FolderEvents events(index);
  // The folder is attached nameless and named afterwards, yet one event is expected: the report
  // comes from becoming ready, not from being attached.
  ServerIndexFolder* projects = addFolder(index, "f1", QStringLiteral("Projects"));
  EXPECT_EQ(events.added, QList<QByteArray>{"f1"});
  EXPECT_TRUE(projects->isReady());
  EXPECT_EQ(index.findByFolderId("f1"), projects);
  // The root is never ready (no name) but is found by its own name.
  EXPECT_FALSE(index.isReady());
  // The lookup goes by id and does not ask for readiness here: the root carries no title but still
  // answers to the name it was given.
  EXPECT_EQ(index.findByFolderId("root"), &index);
  EXPECT_EQ(index.findByFolderId("missing"), nullptr);

  // Without a title f2 is not ready under the root, and being moved below a ready folder does not
  // change that. Neither the index map nor the list of added folders may show it.
  ServerIndexFolder* unnamed = addFolder(index, "f2");
  unnamed->removeHost();
  projects->addAttribute(unnamed);
  EXPECT_FALSE(unnamed->isReady());
  EXPECT_EQ(index.findByFolderId("f2"), nullptr);
  EXPECT_EQ(events.added, QList<QByteArray>{"f1"});

  // Taking the folder out clears its readiness and its place in the index. The event still names
  // root as the folder it left. The list holds f1 alone, so the earlier removal of f2, which was
  // never ready, reported nothing.
  projects->removeHost();
  EXPECT_FALSE(projects->isReady());
  EXPECT_EQ(index.findByFolderId("f1"), nullptr);
  EXPECT_EQ(events.erased, QList<QByteArray>{"f1<root"});
  // The title stayed on the folder while it was out of the tree, so attaching it is enough to make
  // it ready again and no name has to be set.
  index.addAttribute(projects);
  EXPECT_TRUE(projects->isReady());
  EXPECT_EQ(events.added, (QList<QByteArray>{"f1", "f1"}));
  EXPECT_EQ(index.findByFolderId("f1"), projects);

  // A new title on a ready folder is a change, not an addition. Since the whole list is compared,
  // this also shows that the first naming and the return to the tree were not reported as changes.
  projects->folderName.setValue(QStringLiteral("Renamed"), Attrix::Attribute::USER);
  EXPECT_EQ(events.changed, QList<QByteArray>{"f1"});

  // A ready folder moved straight to another folder reports the folder it
  // left, and stays ready.
  ServerIndexFolder* archive = addFolder(index, "f3", QStringLiteral("Archive"));
  // Emptied so that the comparison below covers this one move, whatever the earlier steps
  // recorded.
  events.reparented.clear();
  // There is no removeHost() before this call, which is what makes it a direct move. The erased
  // list must still hold just the entry from the earlier removal: a direct move is not an erase
  // followed by an add.
  archive->addAttribute(projects);
  EXPECT_EQ(events.reparented, QList<QByteArray>{"f1<root"});
  EXPECT_TRUE(projects->isReady());
  EXPECT_EQ(events.erased, QList<QByteArray>{"f1<root"});
}

// The trimmed, lower-cased names of the children that reported themselves.
TEST(ServerIndexTree, LowerCaseNames)
{
  ServerIndex index;
  index.setName("root");
  ServerIndexFolder* folder = addFolder(index, "f1", QStringLiteral("Folder"));
  // " Plan" and "plan " both reduce to "plan", so the set ends up with one element although two
  // canvases exist. The folders " Sub " and "SUB" likewise give one "sub", kept in a set apart
  // from the canvas names.
  addChild<CanvasDocument>(*folder, "c1")->canvasName.setValue(QStringLiteral(" Plan"), Attrix::Attribute::USER);
  addChild<CanvasDocument>(*folder, "c2")->canvasName.setValue(QStringLiteral("plan "), Attrix::Attribute::USER);
  addFolder(*folder, "f2", QStringLiteral(" Sub "));
  addFolder(*folder, "f3", QStringLiteral("SUB"));
  EXPECT_EQ(folder->lowerCaseCanvasNames(), QSet<QString>{QStringLiteral("plan")});
  EXPECT_EQ(folder->lowerCaseFolderNames(), QSet<QString>{QStringLiteral("sub")});
}

// The access rules on one tree, row by row: ownership is not inherited (the
// system user's not at all), an owner stays owner over its own view entry,
// a user's own "none" wins over inherited entries and groups, an
// administrator edits everywhere and owns only as owner, and a canvas's link
// permission lifts what the user has.
TEST(ServerIndexTree, AccessRules)
{
  ServerIndex index;
  index.setName("root");
  // The tree is root > a > b > c, with d directly under a. Counted from the root, a is at depth 1
  // and b at depth 2, the numbers that the cached entries carry below.
  ServerIndexFolder* a = addFolder(index, "a", QStringLiteral("A"));
  ServerIndexFolder* b = addFolder(*a, "b", QStringLiteral("B"));
  auto* c = addChild<CanvasDocument>(*b, "c");
  auto* d = addChild<CanvasDocument>(*a, "d");
  // Folder a has an owner by attribute, 1001, and two by entry, 1 and 1003. The two ways are kept
  // apart because they are handed down differently to b.
  a->owner.setValue(1001, Attrix::Attribute::USER);
  a->permissionOverrides.setValue(
    entries({{1, Permission::Owner}, {1003, Permission::Owner}, {1004, Permission::Edit}}));
  // Folder b contradicts what comes from a: its owner 1005 has a view entry, and 1004, who may
  // edit a, is set to none. Group 7 gets edit, so that a user's own entry can be set against a
  // group's.
  b->owner.setValue(1005, Attrix::Attribute::USER);
  b->permissionOverrides.setValue(
    entries({{1005, Permission::View}, {1004, Permission::None}, {1002, Permission::None}}, {{7, Permission::Edit}}));
  // The owner of c is the administrator whose entry on b is none. The link permission is what the
  // excluded user can gain on this canvas.
  c->owner.setValue(1002, Attrix::Attribute::USER);
  c->linkPermission.setValue(QStringLiteral("View"), Attrix::Attribute::USER);

  // Users 1004 and 1006 are both in group 7 and differ in the own entry that 1004 has on b. User
  // 1007 appears in no entry, owns nothing and is in no group.
  const auto system = makeUser(1);
  const auto owner = makeUser(1001);
  const auto admin = makeUser(1002, true);
  const auto sharedOwner = makeUser(1003);
  const auto excluded = makeUser(1004, false, {7});
  const auto subOwner = makeUser(1005);
  const auto stranger = makeUser(1006, false, {7});
  const auto nobody = makeUser(1007);
  struct Row
  {
    const char* name;
    const ServerIndexNode* node;
    const User* user;
    Permission expected;
  };
  // Worked example for 1004: on a its entry gives edit. On b its own none wins over that edit and
  // over the edit of group 7. On c it would still have none, but the link permission "View" lifts
  // it to view. User 1006 has no entry of its own, so on b the edit of group 7 applies.
  const Row rows[] = {
    {"owner of the folder", a, owner.get(), Permission::Owner},
    {"folder owner is an editor below", b, owner.get(), Permission::Edit},
    {"system user's ownership gives nothing below", b, system.get(), Permission::None},
    {"system user owns by its entry", a, system.get(), Permission::Owner},
    {"another user's owner entry is edit below", b, sharedOwner.get(), Permission::Edit},
    {"owner despite its own view entry", b, subOwner.get(), Permission::Owner},
    {"own none beats inherited edit and groups", b, excluded.get(), Permission::None},
    {"inherited edit where nothing overrides it", a, excluded.get(), Permission::Edit},
    {"link permission lifts none to view", c, excluded.get(), Permission::View},
    {"administrator edits despite none", b, admin.get(), Permission::Edit},
    {"administrator owns as owner", c, admin.get(), Permission::Owner},
    {"group entry for a user without entry", b, stranger.get(), Permission::Edit},
    {"nothing for a stranger on a plain canvas", d, nobody.get(), Permission::None},
    {"no user", a, nullptr, Permission::None},
  };
  for (const Row& row : rows)
  {
    // Puts the row's name into the failure message, which otherwise would not tell which row of
    // the loop failed.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.node->resolveAccess(row.user), row.expected);
  }
  // The system user's entry is dropped below a, not lowered: b has no entry for it, while other
  // owners of a still appear there as editors.
  EXPECT_EQ(a->localEffectivePermissions.value().users.count(1), 1u);
  EXPECT_EQ(b->localEffectivePermissions.value().users.count(1), 0u);
  EXPECT_EQ(b->permissionsDepth(), 2);
  // User 1003 owns a by entry; in b this arrives as edit and keeps depth 1, the level where it was
  // granted.
  EXPECT_EQ(b->cachedPermissions().users.at(1003), (Tandel::PermissionEntry{Permission::Edit, 1}));
  // User 1005 has a view entry on b, but as the owner of b the cached result is owner, at b's own
  // depth 2.
  EXPECT_EQ(b->cachedPermissions().users.at(1005), (Tandel::PermissionEntry{Permission::Owner, 2}));
}

// A change of only editors-can-share reaches the effective permissions at
// once, although the maps stay equal.
TEST(ServerIndexTree, EditorsCanShareAlone)
{
  ServerIndex index;
  index.setName("root");
  ServerIndexFolder* a = addFolder(index, "a", QStringLiteral("A"));
  a->permissionOverrides.setValue(entries({{1001, Permission::Edit}}));
  EXPECT_TRUE(a->localEffectivePermissions.value().editorsCanShare);
  // The user and group maps equal those set before and just the flag differs. If the update were
  // decided by comparing the maps alone, the old value true would remain.
  a->permissionOverrides.setValue(entries({{1001, Permission::Edit}}, {}, false));
  EXPECT_FALSE(a->localEffectivePermissions.value().editorsCanShare);
  EXPECT_EQ(a->localEffectivePermissions.value().users.at(1001).permission, Permission::Edit);
}

// Which folder ids put their children in the trash (case-sensitive prefix),
// and a move into and out of the trash sets and clears the whole subtree.
TEST(ServerIndexTree, TrashFlag)
{
  struct Row
  {
    const char* folderId;
    bool inTrash;
  };
  // Each row gets an index of its own, so nothing carries over. "trashcan" counts although no dot
  // follows "trash", which shows a plain prefix test; "Trash" fails on its first letter.
  for (const Row& row : {Row{"trash.5", true}, Row{"trashcan", true}, Row{"Trash", false}, Row{"5", false}})
  {
    SCOPED_TRACE(row.folderId);
    ServerIndex index;
    index.setName("root");
    ServerIndexFolder* folder = addFolder(index, row.folderId, QStringLiteral("T"));
    auto* entry = addChild<CanvasDocument>(*folder, "c");
    // The trash folder itself is not flagged; the flag belongs to what lies below it.
    EXPECT_FALSE(folder->localInTrash.value());
    EXPECT_EQ(entry->localInTrash.value(), row.inTrash);
  }

  ServerIndex index;
  index.setName("root");
  ServerIndexFolder* trash = addFolder(index, "trash.7", QStringLiteral("Trash"));
  ServerIndexFolder* work = addFolder(index, "w", QStringLiteral("Work"));
  // Two levels below the folder that moves, so the flag has to travel past its direct child: work,
  // then sub, then the canvas.
  ServerIndexFolder* sub = addFolder(*work, "s", QStringLiteral("Sub"));
  auto* entry = addChild<CanvasDocument>(*sub, "c");
  work->removeHost();
  trash->addAttribute(work);
  EXPECT_TRUE(work->localInTrash.value());
  EXPECT_TRUE(sub->localInTrash.value());
  EXPECT_TRUE(entry->localInTrash.value());
  // On the way back the flags must be cleared at all three levels, since work now hangs under
  // root, whose id does not start with "trash".
  work->removeHost();
  index.addAttribute(work);
  EXPECT_FALSE(work->localInTrash.value());
  EXPECT_FALSE(sub->localInTrash.value());
  EXPECT_FALSE(entry->localInTrash.value());
}

// "link-permission" names in any letter case; blanks or other names are none.
TEST(ServerIndexTree, LinkPermissionNames)
{
  struct Row
  {
    const char* text;
    Permission expected;
  };
  // The text is not trimmed, so " edit" gives none, unlike folder and canvas names, which lose
  // their blanks. "owner" is a real level elsewhere but cannot be granted through a link.
  const Row rows[] = {{"Edit", Permission::Edit}, {"EDIT", Permission::Edit},  {"view", Permission::View},
                      {"none", Permission::None}, {" edit", Permission::None}, {"owner", Permission::None},
                      {"", Permission::None}};
  // One entry serves all rows, so each text also has to replace the result of the row before it.
  CanvasDocument entry;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.text);
    entry.linkPermission.setValue(QString::fromLatin1(row.text), Attrix::Attribute::USER);
    EXPECT_EQ(entry.parsedLinkPermissions(), row.expected);
  }
  // The entry has neither a name nor a parent, and its folder id is then empty.
  EXPECT_EQ(entry.folderId(), QByteArray());
  // Minus one in both directions is the value before any resolution is set. Its width and height
  // can also be reached as attributes of their own.
  EXPECT_EQ(entry.newResolution.value(), Geomi::SizeT<float>(-1.0f, -1.0f));
  EXPECT_NE(entry.attribute("new-width"), nullptr);
  EXPECT_NE(entry.attribute("new-height"), nullptr);
}

// The registry answers the link permission from the lowest connection id
// and finds entries only under their exact key.
TEST(ServerIndexTree, EntryRegistry)
{
  CanvasDocument first;
  CanvasDocument second;
  // Both entries stand for the same canvas with different link permissions, so the answer shows
  // which of them was asked.
  first.canvasIdAttribute.setValue(QStringLiteral("canvas-1"), Attrix::Attribute::USER);
  second.canvasIdAttribute.setValue(QStringLiteral("canvas-1"), Attrix::Attribute::USER);
  first.linkPermission.setValue(QStringLiteral("edit"), Attrix::Attribute::USER);
  second.linkPermission.setValue(QStringLiteral("view"), Attrix::Attribute::USER);
  const std::shared_ptr<CanvasDocumentDb> registry = CanvasDocumentDb::instance();
  // A second call while the first pointer is held returns the same object, not a new registry.
  EXPECT_EQ(CanvasDocumentDb::instance(), registry);
  QList<uint32_t> added;
  QList<uint32_t> removed;
  registry->entryAdded.addListener([&](uint32_t id, CanvasDocument*) { added << id; });
  registry->entryRemoved.addListener([&](uint32_t id, CanvasDocument*) { removed << id; });
  // The higher id is added first, so order of adding and order of ids disagree. The answer "edit"
  // belongs to id 4, which came last; the events, in contrast, follow the order of the calls.
  registry->add(9, &second);
  registry->add(4, &first);
  EXPECT_EQ(added, (QList<uint32_t>{9, 4}));
  EXPECT_EQ(registry->linkPermission("canvas-1"), Permission::Edit);
  EXPECT_EQ(registry->find(4, "canvas-1"), &first);
  // The canvas id is known, but not under connection 5, so both parts of the key have to match.
  EXPECT_EQ(registry->find(5, "canvas-1"), nullptr);
  EXPECT_EQ(registry->linkPermission("canvas-2"), Permission::None);
  // With id 4 gone the answer falls back to the next entry, id 9, and changes from edit to view.
  registry->remove(4, &first);
  EXPECT_EQ(registry->linkPermission("canvas-1"), Permission::View);
  // The registry was given the addresses of two objects on this test's stack, so both are taken
  // out before they go. After the last one the answer is none.
  registry->remove(9, &second);
  EXPECT_EQ(removed, (QList<uint32_t>{4, 9}));
  EXPECT_EQ(registry->linkPermission("canvas-1"), Permission::None);
}

// A user's avatar colour follows its address on the default layer; a colour
// set above it keeps showing. The id is the decimal name.
TEST(ServerIndexTree, UserAvatarColourAndId)
{
  User user;
  user.setName("100");
  EXPECT_EQ(user.userId(), 100);
  // Without an address the colour is an opaque grey.
  const Torvik::ColorPMA grey = user.avatarColor.value();
  EXPECT_FLOAT_EQ(grey.red(), 0.6f);
  EXPECT_FLOAT_EQ(grey.green(), 0.6f);
  EXPECT_FLOAT_EQ(grey.blue(), 0.6f);
  EXPECT_FLOAT_EQ(grey.alpha(), 1.0f);
  user.email.setValue(QStringLiteral("ann@example.com"), Attrix::Attribute::USER);
  // Compared with the function's own result rather than a fixed colour, so the test does not
  // depend on which colour the address yields.
  const Torvik::ColorPMA derived(Tandel::randomAvatarColor(QStringLiteral("ann@example.com")));
  EXPECT_EQ(rgba(user.avatarColor.value()), rgba(derived));
  EXPECT_EQ(rgba(user.avatarColor.value(Attrix::Attribute::DEFAULT)), rgba(derived));

  User chosen;
  const Torvik::ColorPMA red(1.0f, 0.0f, 0.0f, 1.0f);
  // The colour is chosen before the address arrives. The address then still writes its derived
  // colour to the default layer, but reading without a layer keeps giving red.
  chosen.avatarColor.setValue(red, Attrix::Attribute::USER);
  chosen.email.setValue(QStringLiteral("ben@example.com"), Attrix::Attribute::USER);
  EXPECT_EQ(rgba(chosen.avatarColor.value()), rgba(red));
  EXPECT_EQ(rgba(chosen.avatarColor.value(Attrix::Attribute::DEFAULT)),
            rgba(Torvik::ColorPMA(Tandel::randomAvatarColor(QStringLiteral("ben@example.com")))));

  User unnamed;
  // A name that is no number gives id 0 instead of an error.
  unnamed.setName("abc");
  EXPECT_EQ(unnamed.userId(), 0);
}

// The container finds users by id; a child of another class is no user.
TEST(ServerIndexTree, FindUserById)
{
  UserContainer users;
  User* guest = addChild<User>(users, "100");
  // The group's name "7" would match as a number, so the null result below shows that the class of
  // the child is checked as well.
  addChild<Group>(users, "7");
  EXPECT_EQ(users.findUserById(100), guest);
  EXPECT_EQ(users.findUserById(7), nullptr);
  EXPECT_EQ(users.findUserById(8), nullptr);
}

// Both factories are built once: calls from several threads at once get the
// same object, and they create the classes their type names stand for.
TEST(ServerIndexTree, FactoriesBuiltOnce)
{
  constexpr int Threads = 8;
  // Sized before the threads start: each thread writes just its own slot, so the vectors need no
  // lock and never reallocate meanwhile.
  std::vector<std::shared_ptr<Tandel::ElementFactory>> indexFactories(Threads);
  std::vector<std::shared_ptr<Tandel::ElementFactory>> stateFactories(Threads);
  std::vector<std::thread> threads;
  // The index is captured by value, because the loop variable moves on while the threads run.
  for (int i = 0; i < Threads; ++i)
    threads.emplace_back([&, i] {
      indexFactories[size_t(i)] = ServerIndex::elementFactory();
      stateFactories[size_t(i)] = ClientState::elementFactory();
    });
  // Joining comes before the slots are read, so all writes are finished and visible here.
  for (std::thread& thread : threads)
    thread.join();
  for (int i = 0; i < Threads; ++i)
  {
    EXPECT_EQ(indexFactories[size_t(i)], indexFactories[0]);
    EXPECT_EQ(stateFactories[size_t(i)], stateFactories[0]);
  }
  // Eight null pointers would also have been equal, so this is checked apart, and it stops the
  // test before the pointer is used below.
  ASSERT_NE(indexFactories[0], nullptr);
  EXPECT_NE(indexFactories[0], stateFactories[0]);
  EXPECT_EQ(ServerIndex::documentType(), QByteArray("server-index"));
  EXPECT_EQ(ClientState::documentType(), QByteArray("client-state"));

  struct Row
  {
    const char* typeName;
    std::function<bool(Tandel::Element*)> isExpected;
  };
  // A ServerIndex is also a ServerIndexFolder, so the folder row must rule out the derived class;
  // a cast to the folder class alone would accept a wrongly created root.
  const Row indexRows[] = {
    {"server_index", [](Tandel::Element* e) { return dynamic_cast<ServerIndex*>(e) != nullptr; }},
    {"server_index_folder",
     [](Tandel::Element* e) { return dynamic_cast<ServerIndexFolder*>(e) && !dynamic_cast<ServerIndex*>(e); }},
    {"canvas_document", [](Tandel::Element* e) { return dynamic_cast<CanvasDocument*>(e) != nullptr; }},
    {"user_container", [](Tandel::Element* e) { return dynamic_cast<UserContainer*>(e) != nullptr; }},
    {"user", [](Tandel::Element* e) { return dynamic_cast<User*>(e) != nullptr; }},
    {"group", [](Tandel::Element* e) { return dynamic_cast<Group*>(e) != nullptr; }},
    {"group_container", [](Tandel::Element* e) { return dynamic_cast<GroupContainer*>(e) != nullptr; }},
  };
  for (const Row& row : indexRows)
  {
    SCOPED_TRACE(row.typeName);
    std::unique_ptr<Tandel::Element> made(indexFactories[0]->create(row.typeName));
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(row.isExpected(made.get()));
    // The way back: the factory has to name the created object by the type name it was made from.
    EXPECT_EQ(indexFactories[0]->typeId(made.get()), QByteArray(row.typeName));
    EXPECT_EQ(indexFactories[0]->findAttributeGroupsForType(row.typeName), nullptr);
  }
  const Row stateRows[] = {
    {"tessary_client_state", [](Tandel::Element* e) { return dynamic_cast<ClientState*>(e) != nullptr; }},
    {"tessary_workspace", [](Tandel::Element* e) { return dynamic_cast<Workspace*>(e) != nullptr; }},
    {"client_state_video_map", [](Tandel::Element* e) { return dynamic_cast<VideoOutputMap*>(e) != nullptr; }},
    {"client_state_video_output_sink",
     [](Tandel::Element* e) { return dynamic_cast<VideoOutputSink2*>(e) != nullptr; }},
    {"client_state_video_input_map", [](Tandel::Element* e) { return dynamic_cast<VideoInputMap*>(e) != nullptr; }},
    {"client_state_video_input", [](Tandel::Element* e) { return dynamic_cast<VideoInput*>(e) != nullptr; }},
  };
  for (const Row& row : stateRows)
  {
    SCOPED_TRACE(row.typeName);
    std::unique_ptr<Tandel::Element> made(stateFactories[0]->create(row.typeName));
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(row.isExpected(made.get()));
    EXPECT_EQ(stateFactories[0]->typeId(made.get()), QByteArray(row.typeName));
  }
  // A type name that the client-state factory does not know gives null.
  EXPECT_EQ(std::unique_ptr<Tandel::Element>(stateFactories[0]->create("tessary_note")), nullptr);
  // The transient root of an index replica is a plain element.
  std::unique_ptr<Tandel::Element> transient = indexFactories[0]->createTransientRoot();
  ASSERT_NE(transient, nullptr);
  // Zero flags, where a Workspace has 1.
  EXPECT_EQ(transient->flags(), 0u);
}

// A new workspace: nothing set, no index, no owner.
TEST(ServerIndexTree, WorkspaceDefaults)
{
  Workspace workspace;
  EXPECT_EQ(workspace.workspaceIndex.value(), -1);
  EXPECT_EQ(workspace.size.value(), Geomi::SizeT<float>(-1.0f, -1.0f));
  EXPECT_EQ(workspace.canvasSize.value(), Geomi::SizeT<float>(-1.0f, -1.0f));
  EXPECT_FLOAT_EQ(workspace.viewScale.value(), 0.0f);
  EXPECT_EQ(workspace.owner.value(), 0);
  EXPECT_EQ(workspace.flags(), 1u);
  // This loop has no trace of its own, so the name is streamed into the message to show which
  // attribute is absent.
  for (const char* name : {"width", "height", "canvas-width", "canvas-height", "location-x", "view-location-y"})
    EXPECT_NE(workspace.attribute(name), nullptr) << name;
}
