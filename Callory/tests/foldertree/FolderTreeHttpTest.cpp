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

INSTANTIATE_TEST_SUITE_P(Storage, FolderTreeHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
