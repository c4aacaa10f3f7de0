// FolderTreeHttpTest.cpp - the folder tree model over real HTTP on 127.0.0.1:
// the folder list and one folder as folder JSON, their subscriptions with the
// tree's change notices, and the folder operations (create, rename, move,
// copy, delete to trash, permissions), each refused by the engine for a user
// without the right, in both storage modes.
#include "support/CalloryServerFixture.hpp"

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

using CalloryTest::HttpReply;

namespace
{
  class FolderTreeHttpTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    void SetUp() override
    {
      CalloryTest::CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      owner = addUser(QStringLiteral("fola@example.com"));
      token = apiToken(owner);
      ASSERT_FALSE(token.isEmpty());
      other = addUser(QStringLiteral("folb@example.com"));
      otherToken = apiToken(other);
      ASSERT_FALSE(otherToken.isEmpty());
      home = QByteArray::number(owner.id);
    }

    static QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

    /// "<status> <msg>" of a refused request, "<status>" of an accepted one.
    static std::string outcome(const HttpReply& reply)
    {
      if (reply.status == 200)
        return "200";
      return std::to_string(reply.status) + " " + reply.message().toStdString();
    }

    /// A new folder of the owner (in `parent`, else in the home folder); its JSON.
    QJsonObject create(const QString& name, const QByteArray& parent = {}, const QByteArray& as = {})
    {
      QJsonObject body{{QStringLiteral("name"), name}};
      if (!parent.isEmpty())
        body.insert(QStringLiteral("folder_id"), QString::fromUtf8(parent));
      const HttpReply reply = send("POST", "/api/v1/canvas-folders", as.isEmpty() ? token : as, json(body));
      EXPECT_EQ(reply.status, 200) << reply.body.constData();
      return reply.json().object();
    }

    static QByteArray idOf(const QJsonObject& folder) { return folder.value(QStringLiteral("id")).toString().toUtf8(); }

    /// The folder list as the owner reads it.
    QJsonArray list(const QByteArray& as = {})
    {
      const HttpReply reply = get("/api/v1/canvas-folders", as.isEmpty() ? token : as);
      EXPECT_EQ(reply.status, 200) << reply.body.constData();
      return reply.json().array();
    }

    /// The ids of the listed folders whose parent is `parent`, in list order.
    static QList<QByteArray> childrenOf(const QJsonArray& folders, const QByteArray& parent)
    {
      QList<QByteArray> ids;
      for (const QJsonValue& folder : folders)
        if (folder.toObject().value(QStringLiteral("folder_id")).toString().toUtf8() == parent)
          ids.append(idOf(folder.toObject()));
      return ids;
    }

    /// Waits for a stream line that holds `part`; its index, or -1.
    int waitForLine(CalloryTest::HttpStream& stream, const QByteArray& part, int from = 0)
    {
      int found = -1;
      waitUntil([&] {
        for (int i = from; i < stream.lines().size(); ++i)
          if (stream.lines()[i].contains(part))
          {
            found = i;
            return true;
          }
        return false;
      });
      return found;
    }

    Tandel::User owner;
    Tandel::User other;
    QByteArray token;
    QByteArray otherToken;
    QByteArray home;
  };
} // namespace

// The list starts with the root ("folder_id" ""), lists each folder before its
// subfolders and siblings by name in code-point order, then folder id; a read
// of one folder answers the same folder JSON, an unknown id code 3.
TEST_P(FolderTreeHttpTest, ListAndReadFolders)
{
  const QJsonObject lower = create(QStringLiteral("a"));
  const QJsonObject upper = create(QStringLiteral("B"));
  const QJsonObject sub = create(QStringLiteral("sub"), idOf(lower));
  ASSERT_FALSE(idOf(sub).isEmpty());

  const QJsonObject expected{{"id", QString::fromUtf8(idOf(lower))},
                             {"name", "a"},
                             {"folder_id", QString::fromUtf8(home)},
                             {"state", "normal"},
                             {"access", "owner"},
                             {"in_trash", false}};
  EXPECT_EQ(json(lower).toStdString(), json(expected).toStdString());

  const QJsonArray folders = list();
  ASSERT_FALSE(folders.isEmpty());
  const QJsonObject root = folders.first().toObject();
  EXPECT_EQ(root.value(QStringLiteral("folder_id")).toString(), QString());
  EXPECT_EQ(root.value(QStringLiteral("state")).toString(), QStringLiteral("normal"));
  // Only the root has no parent.
  EXPECT_EQ(childrenOf(folders, QByteArray()), QList<QByteArray>{idOf(root)});
  // "B" before "a"; "sub" right after "a", its parent.
  QList<QByteArray> homeChildren;
  for (const QByteArray& id : childrenOf(folders, home))
    if (!id.startsWith("trash."))
      homeChildren.append(id);
  EXPECT_EQ(homeChildren, (QList<QByteArray>{idOf(upper), idOf(lower)})) << QJsonDocument(folders).toJson().constData();
  int lowerAt = -1;
  for (int i = 0; i < folders.size(); ++i)
    if (idOf(folders[i].toObject()) == idOf(lower))
      lowerAt = i;
  ASSERT_GE(lowerAt, 0);
  ASSERT_LT(lowerAt + 1, folders.size());
  EXPECT_EQ(json(folders[lowerAt].toObject()).toStdString(), json(expected).toStdString());
  EXPECT_EQ(idOf(folders[lowerAt + 1].toObject()), idOf(sub));

  const HttpReply one = get("/api/v1/canvas-folders/" + idOf(lower), token);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body.trimmed().toStdString(), json(expected).toStdString());
  EXPECT_EQ(outcome(get("/api/v1/canvas-folders/no-such-folder", token)), "404 Folder no-such-folder not found");
  // The other user's replica does not hold the owner's folders.
  EXPECT_EQ(outcome(get("/api/v1/canvas-folders/" + idOf(lower), otherToken)),
            "404 Folder " + idOf(lower).toStdString() + " not found");
}

// A list subscriber gets the whole list, then each change as a one-element
// array; a folder subscriber the folder itself, then the deletion notice and
// code 3; a permissions subscriber the permissions, then code 6.
TEST_P(FolderTreeHttpTest, SubscriptionsShowRenameMoveAndDeletion)
{
  const QJsonObject target = create(QStringLiteral("Target"));
  const QJsonObject folder = create(QStringLiteral("Plans"));
  const QByteArray id = idOf(folder);

  auto all = openStream("/api/v1/canvas-folders?subscribe=1", token);
  auto one = openStream("/api/v1/canvas-folders/" + id + "?subscribe=1", token);
  auto rights = openStream("/api/v1/canvas-folders/" + id + "/permissions?subscribe=1", token);
  ASSERT_TRUE(
    waitUntil([&] { return !all->lines().isEmpty() && !one->lines().isEmpty() && !rights->lines().isEmpty(); }))
    << all->errors().constData() << one->errors().constData() << rights->errors().constData();
  EXPECT_EQ(all->status(), 200);
  EXPECT_EQ(all->json(0).array(), list());
  EXPECT_EQ(one->lines().first().toStdString(), json(folder).toStdString());
  EXPECT_TRUE(rights->json(0).object().contains(QStringLiteral("users"))) << rights->lines().first().constData();

  // Rename.
  const HttpReply renamed = send("PATCH", "/api/v1/canvas-folders/" + id, token, R"({"name":"Drafts"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body.constData();
  QJsonObject expected = folder;
  expected.insert(QStringLiteral("name"), QStringLiteral("Drafts"));
  EXPECT_EQ(renamed.body.trimmed().toStdString(), json(expected).toStdString());
  const int renameLine = waitForLine(*all, json(expected), 1);
  ASSERT_GT(renameLine, 0) << all->lines().join('\n').constData();
  EXPECT_EQ(all->lines()[renameLine], "[" + json(expected) + "]");
  ASSERT_GT(waitForLine(*one, json(expected), 1), 0) << one->lines().join('\n').constData();

  // Move.
  const HttpReply moved = send("POST", "/api/v1/canvas-folders/" + id + "/move", token,
                               json({{"folder_id", QString::fromUtf8(idOf(target))}}));
  ASSERT_EQ(moved.status, 200) << moved.body.constData();
  expected.insert(QStringLiteral("folder_id"), QString::fromUtf8(idOf(target)));
  EXPECT_EQ(moved.body.trimmed().toStdString(), json(expected).toStdString());
  const int moveLine = waitForLine(*all, json(expected), renameLine + 1);
  ASSERT_GT(moveLine, renameLine) << all->lines().join('\n').constData();
  EXPECT_EQ(all->lines()[moveLine], "[" + json(expected) + "]");
  // Every later line of the list stream is a one-element array.
  for (int i = 1; i < all->lines().size(); ++i)
    EXPECT_EQ(all->json(i).array().size(), 1) << all->lines()[i].constData();

  // Deleting moves it to the trash; deleting it there erases it.
  ASSERT_EQ(outcome(send("DELETE", "/api/v1/canvas-folders/" + id, token, {})), "200");
  ASSERT_GT(waitForLine(*one, R"("in_trash":true)", 1), 0) << one->lines().join('\n').constData();
  ASSERT_EQ(outcome(send("DELETE", "/api/v1/canvas-folders/" + id, token, {})), "200");
  const QByteArray notice = json({{"id", QString::fromUtf8(id)}, {"state", "deleted"}});
  ASSERT_TRUE(waitUntil([&] { return one->ended() && rights->ended(); })) << one->lines().join('\n').constData() << "\n"
                                                                          << rights->lines().join('\n').constData();
  EXPECT_GT(waitForLine(*all, "[" + notice + "]"), 0) << all->lines().join('\n').constData();
  // The notice is the folder stream's last data; the error status that
  // follows (code 3, and code 6 for the permissions) ends both streams.
  ASSERT_GE(one->lines().size(), 2);
  const qsizetype noticeAt = one->lines().indexOf(notice);
  ASSERT_GT(noticeAt, 0) << one->lines().join('\n').constData();
  for (qsizetype i = noticeAt + 1; i < one->lines().size(); ++i)
    EXPECT_EQ(one->json(int(i)).object().value(QStringLiteral("msg")).toString(),
              QStringLiteral("Folder %1 was deleted").arg(QString::fromUtf8(id)));
  for (qsizetype i = 1; i < rights->lines().size(); ++i)
  {
    const QJsonObject line = rights->json(int(i)).object();
    if (!line.contains(QStringLiteral("msg")))
      continue;
    EXPECT_EQ(line.value(QStringLiteral("msg")).toString(),
              QStringLiteral("Can't get permissions of node %1").arg(QString::fromUtf8(id)));
  }
  EXPECT_FALSE(all->ended());
}

// Refusals of the model before any change: each answers its code and text
// and the tree stays as it was.
TEST_P(FolderTreeHttpTest, OperationRefusals)
{
  const QJsonObject lower = create(QStringLiteral("a"));
  const QJsonObject upper = create(QStringLiteral("B"));
  const QByteArray root = idOf(list().first().toObject());
  const QByteArray a = idOf(lower);
  const std::string homeText = home.toStdString();
  struct Row
  {
    QByteArray method;
    QByteArray path;
    QByteArray body;
    std::string expected;
  };
  const std::vector<Row> rows{
    {"POST", "/api/v1/canvas-folders", R"({"name":"B"})", "409 Name B is not unique inside the folder " + homeText},
    {"POST", "/api/v1/canvas-folders", R"({"name":"x","folder_id":"nope"})",
     "404 Folder nope was not found in the tree"},
    {"PATCH", "/api/v1/canvas-folders/" + a, R"({"name":"b"})", "409 Name b is not unique inside folder " + homeText},
    {"PATCH", "/api/v1/canvas-folders/" + a, R"({"name":""})", "400 name can not be empty"},
    {"POST", "/api/v1/canvas-folders/" + a + "/move", "{}", "400 folder_id is mandatory for copy and move operations"},
    {"POST", "/api/v1/canvas-folders/" + a + "/move", R"({"folder_id":")" + home + R"("})",
     "400 Moving inside the same folder is not allowed, use rename instead"},
    {"POST", "/api/v1/canvas-folders/" + a + "/copy", R"({"folder_id":"nope"})",
     "404 Target folder nope was not found in the tree"},
    {"POST", "/api/v1/canvas-folders/" + a + "/copy", R"({"folder_id":")" + idOf(upper) + R"(","conflicts":"cancel"})",
     "200"},
    {"POST", "/api/v1/canvas-folders/" + a + "/copy", R"({"folder_id":")" + idOf(upper) + R"(","conflicts":"cancel"})",
     "409 Merging folder " + a.toStdString() + " with folder " + idOf(upper).toStdString() +
       " would cause conflicts, and the strategy is cancel"},
    {"PATCH", "/api/v1/canvas-folders/" + root, R"({"name":"top"})", "400 Modifying the root folder is prohibited"},
    {"DELETE", "/api/v1/canvas-folders/" + root, {}, "400 Deleting the root folder is prohibited"},
    {"DELETE", "/api/v1/canvas-folders/nope", {}, "404 Folder nope not found"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(outcome(send(row.method, row.path, token, row.body)), row.expected)
      << row.method.constData() << " " << row.path.constData() << " " << row.body.constData();
  // A rename to the folder's own name in another letter case is no conflict.
  const HttpReply recased = send("PATCH", "/api/v1/canvas-folders/" + a, token, R"({"name":"A"})");
  EXPECT_EQ(outcome(recased), "200");
  EXPECT_EQ(recased.json().object().value(QStringLiteral("name")).toString(), QStringLiteral("A"));
}

// A copy under another name answers the folder the copy made, not the one
// that already bore the name; a copy into the folder's own parent is named
// uniquely and answers the copy, not the source.
TEST_P(FolderTreeHttpTest, CopyAnswersTheFolderItMade)
{
  const QJsonObject source = create(QStringLiteral("Q"));
  const QJsonObject target = create(QStringLiteral("T"));
  const QJsonObject older = create(QStringLiteral("Q"), idOf(target));

  const HttpReply copied = send("POST", "/api/v1/canvas-folders/" + idOf(source) + "/copy", token,
                                json({{"folder_id", QString::fromUtf8(idOf(target))}, {"conflicts", "unique"}}));
  ASSERT_EQ(copied.status, 200) << copied.body.constData();
  const QJsonObject copy = copied.json().object();
  EXPECT_NE(idOf(copy), idOf(older));
  EXPECT_NE(idOf(copy), idOf(source));
  EXPECT_EQ(copy.value(QStringLiteral("name")).toString(), QStringLiteral("Q (1)"));
  EXPECT_EQ(copy.value(QStringLiteral("folder_id")).toString(), QString::fromUtf8(idOf(target)));
  EXPECT_EQ(get("/api/v1/canvas-folders/" + idOf(copy), token).body.trimmed().toStdString(), json(copy).toStdString());

  // Into its own parent: "unique" whatever "conflicts" says.
  const HttpReply duplicated = send("PATCH", "/api/v1/canvas-folders/" + idOf(source) + "/copy", token,
                                    json({{"folder_id", QString::fromUtf8(home)}, {"conflicts", "cancel"}}));
  ASSERT_EQ(duplicated.status, 200) << duplicated.body.constData();
  const QJsonObject duplicate = duplicated.json().object();
  EXPECT_NE(idOf(duplicate), idOf(source));
  EXPECT_EQ(duplicate.value(QStringLiteral("name")).toString(), QStringLiteral("Q (1)"));
  EXPECT_EQ(duplicate.value(QStringLiteral("folder_id")).toString(), QString::fromUtf8(home));
}

// Deleting a folder moves it into the caller's trash; deleting the children
// of a folder empties it; deleting the children of an empty folder succeeds.
TEST_P(FolderTreeHttpTest, DeleteMovesToTrashAndEmptiesFolders)
{
  const QJsonObject box = create(QStringLiteral("Box"));
  create(QStringLiteral("one"), idOf(box));
  create(QStringLiteral("two"), idOf(box));
  const QJsonObject gone = create(QStringLiteral("Gone"));

  ASSERT_EQ(outcome(send("DELETE", "/api/v1/canvas-folders/" + idOf(gone), token, {})), "200");
  const QJsonObject trashed = get("/api/v1/canvas-folders/" + idOf(gone), token).json().object();
  EXPECT_EQ(trashed.value(QStringLiteral("folder_id")).toString(), QStringLiteral("trash.%1").arg(owner.id));
  EXPECT_TRUE(trashed.value(QStringLiteral("in_trash")).toBool());

  ASSERT_EQ(outcome(send("DELETE", "/api/v1/canvas-folders/" + idOf(box) + "/children", token, {})), "200");
  EXPECT_TRUE(childrenOf(list(), idOf(box)).isEmpty());
  EXPECT_EQ(outcome(send("DELETE", "/api/v1/canvas-folders/" + idOf(box) + "/children", token, {})), "200");
}

// Another user who may only view a shared folder reaches it, and the engine
// refuses each change there with its own text, which the caller receives.
TEST_P(FolderTreeHttpTest, EngineRefusesAnotherUser)
{
  const QJsonObject shared = create(QStringLiteral("Shared"));
  const QByteArray id = idOf(shared);
  const HttpReply granted =
    send("POST", "/api/v1/canvas-folders/" + id + "/permissions", token,
         json({{"users", QJsonArray{QJsonObject{{"id", int(other.id)}, {"permission", "view"}}}}}));
  ASSERT_EQ(granted.status, 200) << granted.body.constData();
  bool listed = false;
  for (const QJsonValue& user : granted.json().object().value(QStringLiteral("users")).toArray())
    if (user.toObject().value(QStringLiteral("id")).toInt() == int(other.id))
      listed = user.toObject().value(QStringLiteral("permission")).toString() == QStringLiteral("view");
  EXPECT_TRUE(listed) << granted.body.constData();
  ASSERT_TRUE(waitUntil([&] { return get("/api/v1/canvas-folders/" + id, otherToken).status == 200; }));
  EXPECT_EQ(get("/api/v1/canvas-folders/" + id, otherToken).json().object().value(QStringLiteral("access")).toString(),
            QStringLiteral("view"));

  const QJsonObject own = create(QStringLiteral("Mine"), {}, otherToken);
  const QByteArray ownId = idOf(own);
  ASSERT_FALSE(ownId.isEmpty());
  struct Row
  {
    QByteArray method;
    QByteArray path;
    QByteArray body;
  };
  const std::vector<Row> rows{
    {"POST", "/api/v1/canvas-folders", R"({"name":"inside","folder_id":")" + id + R"("})"},
    {"PATCH", "/api/v1/canvas-folders/" + id, R"({"name":"Taken"})"},
    {"POST", "/api/v1/canvas-folders/" + ownId + "/move", R"({"folder_id":")" + id + R"("})"},
    {"POST", "/api/v1/canvas-folders/" + ownId + "/copy", R"({"folder_id":")" + id + R"("})"},
    {"DELETE", "/api/v1/canvas-folders/" + id, {}},
  };
  for (const Row& row : rows)
  {
    const HttpReply reply = send(row.method, row.path, otherToken, row.body);
    EXPECT_EQ(reply.status, 403) << row.method.constData() << " " << row.path.constData() << ": "
                                 << reply.body.constData();
    EXPECT_EQ(reply.message(), QStringLiteral("Permission denied"));
  }
  // Nothing changed for the owner.
  EXPECT_EQ(get("/api/v1/canvas-folders/" + id, token).body.trimmed().toStdString(), json(shared).toStdString());
  EXPECT_TRUE(childrenOf(list(), id).isEmpty());
}

// A permission change of which one principal fails answers the permissions
// after the change and logs that failure once at WARNING with its id and
// text; when every change fails the caller gets the engine's texts.
TEST_P(FolderTreeHttpTest, PermissionChangeLogsEachFailure)
{
  const QByteArray id = idOf(create(QStringLiteral("Team")));
  const QByteArray path = "/api/v1/canvas-folders/" + id + "/permissions";
  const QJsonObject good{{"id", int(other.id)}, {"permission", "edit"}};
  const QJsonObject bad{{"id", 987654}, {"permission", "view"}};
  const QJsonObject worse{{"id", 987655}, {"permission", "view"}};

  TestSupport::LogCapture log;
  const HttpReply mixed = send("POST", path, token, json({{"users", QJsonArray{good, bad}}}));
  ASSERT_EQ(mixed.status, 200) << mixed.body.constData();
  QStringList warnings = log.texts(Torvik::Trace::WARNING).filter(QStringLiteral("ServerIndexModel::setPermissions"));
  ASSERT_EQ(warnings.size(), 1) << log.texts().join('\n').toStdString();
  EXPECT_TRUE(warnings.first().contains(QStringLiteral("user 987654"))) << warnings.first().toStdString();
  EXPECT_TRUE(warnings.first().contains(QString::fromUtf8(id))) << warnings.first().toStdString();

  const HttpReply one = send("POST", path, token, json({{"users", QJsonArray{bad}}}));
  EXPECT_EQ(outcome(one), "400 User 987654 does not exist");
  const HttpReply both = send("POST", path, token, json({{"users", QJsonArray{bad, worse}}}));
  EXPECT_EQ(outcome(both), "400 All request(s) have failed: User 987654 does not existUser 987655 does not exist");
  // A body that changes nothing answers the current permissions.
  const HttpReply nothing = send("POST", path, token, R"({"link_permission":"view"})");
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.body, get(path, token).body);
}

INSTANTIATE_TEST_SUITE_P(Storage, FolderTreeHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
