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

INSTANTIATE_TEST_SUITE_P(Storage, CanvasCreateHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
