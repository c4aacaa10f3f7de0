// CanvasCreateHttpTest.cpp - creating and deleting canvases over real HTTP on
// 127.0.0.1 with a real engine server in both storage modes: the checks of a
// creation in their order (size, folder, name), the default size, the home
// folder, the answer of the canvas made; deleting to the trash and erasing
// from it; and the engine's refusals for another user.
#include "support/CalloryServerFixture.hpp"

#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <TestSupport/LogCapture.hpp>
#include <Torvik/log/TraceMessage.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using CalloryTest::HttpReply;

namespace
{
  class CanvasCreateHttpTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    void SetUp() override
    {
      CalloryTest::CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      owner = addUser(QStringLiteral("cca@example.com"));
      token = apiToken(owner);
      ASSERT_FALSE(token.isEmpty());
      other = addUser(QStringLiteral("ccb@example.com"));
      otherToken = apiToken(other);
      ASSERT_FALSE(otherToken.isEmpty());
      home = QByteArray::number(owner.id);
    }

    static QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

    /// "<status> <msg>" of a refused request, "200" of an accepted one.
    static std::string outcome(const HttpReply& reply)
    {
      if (reply.status == 200)
        return "200";
      return std::to_string(reply.status) + " " + reply.message().toStdString();
    }

    static QByteArray idOf(const QJsonObject& object) { return object.value(QStringLiteral("id")).toString().toUtf8(); }

    HttpReply createCanvas(const QByteArray& body, const QByteArray& as = {})
    {
      return send("POST", "/api/v1/canvases", as.isEmpty() ? token : as, body);
    }

    /// A new folder of the owner in the home folder; its id.
    QByteArray createFolder(const QString& name)
    {
      const HttpReply reply = send("POST", "/api/v1/canvas-folders", token, json({{QStringLiteral("name"), name}}));
      EXPECT_EQ(reply.status, 200) << reply.body.constData();
      return idOf(reply.json().object());
    }

    /// The owner's canvas list.
    QJsonArray list(const QByteArray& as = {})
    {
      const HttpReply reply = get("/api/v1/canvases", as.isEmpty() ? token : as);
      EXPECT_EQ(reply.status, 200) << reply.body.constData();
      return reply.json().array();
    }

    /// The listed canvas of that id; empty when not listed.
    QJsonObject listed(const QByteArray& id, const QByteArray& as = {})
    {
      for (const QJsonValue& canvas : list(as))
        if (idOf(canvas.toObject()) == id)
          return canvas.toObject();
      return {};
    }

    /// The size the engine stored for a canvas, its document's "size" as
    /// "<width>x<height>"; a text saying what is missing otherwise.
    std::string storedSize(const QByteArray& canvasId)
    {
      const auto document = server->tandel().documents()->findDocumentById(canvasId);
      if (!document || !document->rootNode())
        return "no document";
      const auto size =
        std::dynamic_pointer_cast<Tandel::ServerAttributeSimple>(document->rootNode()->childAttribute("size"));
      if (!size)
        return "no size";
      const QByteArray& bytes = size->serializedValue();
      if (bytes.size() != 2 * int(sizeof(float)))
        return "size of " + std::to_string(bytes.size()) + " bytes: " + bytes.toHex().toStdString();
      float wh[2];
      std::memcpy(wh, bytes.constData(), sizeof wh);
      return std::to_string(int(wh[0])) + "x" + std::to_string(int(wh[1]));
    }

    Tandel::User owner;
    Tandel::User other;
    QByteArray token;
    QByteArray otherToken;
    QByteArray home;
  };
} // namespace

// A body with a name only makes a canvas of that name in the home folder and
// answers its canvas JSON, the same object the list shows.
TEST_P(CanvasCreateHttpTest, CreateInHomeFolderAnswersTheCanvasMade)
{
  const HttpReply created = createCanvas(R"({"name":"A"})");
  ASSERT_EQ(created.status, 200) << created.body.constData();
  const QJsonObject canvas = created.json().object();
  EXPECT_FALSE(idOf(canvas).isEmpty()) << created.body.constData();
  EXPECT_EQ(canvas.value(QStringLiteral("name")).toString(), QStringLiteral("A"));
  EXPECT_EQ(canvas.value(QStringLiteral("folder_id")).toString().toUtf8(), home);
  EXPECT_EQ(canvas.value(QStringLiteral("state")).toString(), QStringLiteral("normal"));
  EXPECT_EQ(canvas.value(QStringLiteral("access")).toString(), QStringLiteral("owner"));
  EXPECT_EQ(canvas.value(QStringLiteral("in_trash")), QJsonValue(false));
  EXPECT_EQ(json(listed(idOf(canvas))).toStdString(), created.body.trimmed().toStdString());
  EXPECT_EQ(storedSize(idOf(canvas)), "9600x5400");
}

// The checks run in their order: the size before the folder, the folder
// before the name; each answers its code and text and makes nothing.
TEST_P(CanvasCreateHttpTest, CreateRefusalsInTheirOrder)
{
  ASSERT_EQ(createCanvas(R"({"name":"Taken"})").status, 200);
  const QString homeName = get("/api/v1/canvas-folders/" + home, token).json().object().value("name").toString();
  ASSERT_FALSE(homeName.isEmpty());
  const int before = list().size();
  struct Row
  {
    QByteArray body;
    std::string expected;
  };
  const std::vector<Row> rows{
    {R"({"size":{"width":1199.5,"height":800}})", "400 Canvas width must be at least 1200"},
    {R"({"size":{"width":1200,"height":799.9}})", "400 Canvas height must be at least 800"},
    {R"({"size":{"width":-5,"height":0},"folder_id":"nope","name":"Taken"})",
     "400 Canvas width must be at least 1200 and height must be at least 800"},
    {R"({"folder_id":"nope","name":"Taken"})", "404 Folder nope was not found in the tree"},
    {R"({"name":"Taken"})", "409 Name Taken is not unique inside the folder " + homeName.toStdString()},
    {R"({"name":"Taken","folder_id":")" + home + R"("})",
     "409 Name Taken is not unique inside the folder " + homeName.toStdString()},
  };
  for (const Row& row : rows)
    EXPECT_EQ(outcome(createCanvas(row.body)), row.expected) << row.body.constData();
  EXPECT_EQ(list().size(), before);
}

// The smallest size is accepted; a size that is no object of two numbers,
// and a folder id that is no text, are ignored (default size, home folder).
TEST_P(CanvasCreateHttpTest, SizeAndFolderReadings)
{
  struct Row
  {
    QByteArray body;
    std::string size;
  };
  const std::vector<Row> rows{
    {R"({"size":{"width":1200,"height":800}})", "1200x800"},
    {R"({"size":{"width":20000.7,"height":900}})", "20000x900"},
    {R"({"size":[1300,900]})", "9600x5400"},
    {R"({"size":{"width":"1300","height":900}})", "9600x5400"},
    {R"({"size":{"width":1300}})", "9600x5400"},
    {R"({"folder_id":17})", "9600x5400"},
    {"{}", "9600x5400"},
  };
  QList<QByteArray> ids;
  for (const Row& row : rows)
  {
    const HttpReply created = createCanvas(row.body);
    ASSERT_EQ(created.status, 200) << row.body.constData() << ": " << created.body.constData();
    const QJsonObject canvas = created.json().object();
    EXPECT_EQ(canvas.value(QStringLiteral("folder_id")).toString().toUtf8(), home) << row.body.constData();
    EXPECT_EQ(storedSize(idOf(canvas)), row.size) << row.body.constData();
    EXPECT_FALSE(ids.contains(idOf(canvas))) << row.body.constData();
    ids.append(idOf(canvas));
  }
}

// A name taken in one folder is free in another; the answer is the canvas
// just made there, never the older one of the same name.
TEST_P(CanvasCreateHttpTest, CreateInAGivenFolderAnswersTheNewCanvas)
{
  const QByteArray plans = createFolder(QStringLiteral("Plans"));
  ASSERT_FALSE(plans.isEmpty());
  const HttpReply older = createCanvas(R"({"name":"Twin"})");
  ASSERT_EQ(older.status, 200) << older.body.constData();
  const HttpReply newer = createCanvas(R"({"name":"Twin","folder_id":")" + plans + R"("})");
  ASSERT_EQ(newer.status, 200) << newer.body.constData();
  const QJsonObject canvas = newer.json().object();
  EXPECT_NE(idOf(canvas), idOf(older.json().object()));
  EXPECT_EQ(canvas.value(QStringLiteral("folder_id")).toString().toUtf8(), plans);
  EXPECT_EQ(canvas.value(QStringLiteral("name")).toString(), QStringLiteral("Twin"));
  EXPECT_EQ(json(listed(idOf(canvas))).toStdString(), newer.body.trimmed().toStdString());
  EXPECT_EQ(outcome(createCanvas(R"({"name":"Twin","folder_id":")" + plans + R"("})")),
            "409 Name Twin is not unique inside the folder Plans");
}

// DELETE moves a canvas to the acting user's trash ("in_trash" true there);
// a DELETE of the trashed canvas erases it; an unknown id answers code 3.
TEST_P(CanvasCreateHttpTest, DeleteToTrashThenErase)
{
  const QByteArray id = idOf(createCanvas(R"({"name":"Gone"})").json().object());
  ASSERT_FALSE(id.isEmpty());
  ASSERT_EQ(outcome(send("DELETE", "/api/v1/canvases/" + id, token, {})), "200");
  const QJsonObject trashed = listed(id);
  EXPECT_EQ(trashed.value(QStringLiteral("folder_id")).toString(), QStringLiteral("trash.%1").arg(owner.id));
  EXPECT_EQ(trashed.value(QStringLiteral("in_trash")), QJsonValue(true)) << json(trashed).constData();

  ASSERT_EQ(outcome(send("DELETE", "/api/v1/canvases/" + id, token, {})), "200");
  EXPECT_TRUE(listed(id).isEmpty());
  EXPECT_EQ(outcome(get("/api/v1/canvases/" + id, token)), "404 Canvas " + id.toStdString() + " was not found");
  EXPECT_EQ(outcome(send("DELETE", "/api/v1/canvases/" + id, token, {})),
            "404 Canvas " + id.toStdString() + " was not found");
  EXPECT_EQ(outcome(send("DELETE", "/api/v1/canvases/no-such-canvas", token, {})),
            "404 Canvas no-such-canvas was not found");
}

// Another user who may only view a shared folder sees its canvas, and the
// engine refuses that user's creation there (code 6) and deletion (code 3
// with the engine's text); a canvas the user cannot see is not found.
TEST_P(CanvasCreateHttpTest, EngineRefusesAnotherUser)
{
  const QByteArray shared = createFolder(QStringLiteral("Shared"));
  ASSERT_FALSE(shared.isEmpty());
  const HttpReply inside = createCanvas(R"({"name":"Inside","folder_id":")" + shared + R"("})");
  ASSERT_EQ(inside.status, 200) << inside.body.constData();
  const QByteArray id = idOf(inside.json().object());
  const QByteArray hidden = idOf(createCanvas(R"({"name":"Hidden"})").json().object());
  ASSERT_FALSE(hidden.isEmpty());
  const HttpReply granted =
    send("POST", "/api/v1/canvas-folders/" + shared + "/permissions", token,
         json({{"users", QJsonArray{QJsonObject{{"id", int(other.id)}, {"permission", "view"}}}}}));
  ASSERT_EQ(granted.status, 200) << granted.body.constData();
  ASSERT_TRUE(waitUntil([&] { return !listed(id, otherToken).isEmpty(); }));
  EXPECT_EQ(listed(id, otherToken).value(QStringLiteral("access")).toString(), QStringLiteral("view"));
  EXPECT_TRUE(listed(hidden, otherToken).isEmpty());

  const HttpReply refused = createCanvas(R"({"name":"Mine","folder_id":")" + shared + R"("})", otherToken);
  EXPECT_EQ(refused.status, 403) << refused.body.constData();
  EXPECT_EQ(refused.message(), QStringLiteral("Permission denied"));
  EXPECT_EQ(outcome(send("DELETE", "/api/v1/canvases/" + id, otherToken, {})),
            "404 Canvas " + id.toStdString() + " could not be deleted: Permission denied");
  EXPECT_EQ(outcome(send("DELETE", "/api/v1/canvases/" + hidden, otherToken, {})),
            "404 Canvas " + hidden.toStdString() + " was not found");

  // Nothing changed for the owner.
  EXPECT_EQ(json(listed(id)).toStdString(), inside.body.trimmed().toStdString());
  EXPECT_FALSE(listed(hidden).isEmpty());
  for (const QJsonValue& canvas : list())
    EXPECT_NE(canvas.toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Mine"));
}

// A creation beyond the per-minute quota is refused with the quota's reason;
// a refusal is a client's limit reached, not a fault of the server: no
// ERROR line, and the refusals are logged at INFO.
class CanvasQuotaHttpTest : public CanvasCreateHttpTest
{
protected:
  void prepareServer(TandelTest::ServerFixture& fixture) override
  {
    fixture.settings.setMaxDocumentsCreatedPerMinute(2);
  }
};

TEST_P(CanvasQuotaHttpTest, RefusalIsAnsweredAndLoggedAtInfo)
{
  TestSupport::LogCapture log;
  ASSERT_EQ(outcome(createCanvas(R"({"name":"First"})")), "200");
  ASSERT_EQ(outcome(createCanvas(R"({"name":"Second"})")), "200");
  const HttpReply refused = createCanvas(R"({"name":"Third"})");
  EXPECT_EQ(refused.status, 403) << refused.body.constData();
  EXPECT_NE(refused.message().indexOf(QStringLiteral("minute")), -1) << refused.body.constData();
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList()) << log.texts().join('\n').toStdString();
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING).filter(QStringLiteral("refused")), QStringList())
    << log.texts().join('\n').toStdString();
  EXPECT_FALSE(log.texts(Torvik::Trace::INFO).filter(QStringLiteral("DocumentQuota::refusal # ")).isEmpty())
    << log.texts().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Storage, CanvasQuotaHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);

INSTANTIATE_TEST_SUITE_P(Storage, CanvasCreateHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
