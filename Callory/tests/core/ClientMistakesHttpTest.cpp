// ClientMistakesHttpTest.cpp - a walk of client mistakes over real HTTP on
// 127.0.0.1 (both storage modes): each refusal of the REST API's routes is
// answered with its 4xx status and a text, never 500, and the log holds no
// ERROR line but those the server writes for such a request on purpose (a
// body that is not JSON, a refused settings section, a refused query);
// uploads among them (a picture over the size limit, a file into a canvas
// the caller may not change or that does not exist).
#include "support/CalloryServerFixture.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/ScopeGuard.hpp>
#include <TestSupport/LogCapture.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <vector>

using CalloryTest::HttpCall;
using CalloryTest::HttpReply;

namespace
{
  /// Who sends a request of the walk.
  enum class Caller
  {
    Nobody,
    Plain,
    Other,
    Admin,
  };

  /// The ERROR lines the server writes on purpose for a client's request:
  /// the texts begin with these.
  const char* const purposefulErrors[] = {
    // A body that is not JSON is logged with the buffer it received.
    "jsonToVariantMap received buffer",
    // A refused section of a settings update.
    "email smtp_port is not an integer",
    "authentication JSON field is not an object",
    // A refused query of the audit log.
    "per_page ",
  };

  bool isPurposeful(const QString& text)
  {
    for (const char* start : purposefulErrors)
      if (text.startsWith(QLatin1String(start)))
        return true;
    return false;
  }

  class ClientMistakesHttpTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    void SetUp() override
    {
      CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      admin = addUser(QStringLiteral("ada@example.com"), true);
      adminToken = apiToken(admin);
      ASSERT_FALSE(adminToken.isEmpty());
      plain = addUser(QStringLiteral("bob@example.com"));
      plainToken = apiToken(plain);
      ASSERT_FALSE(plainToken.isEmpty());
      other = addUser(QStringLiteral("carol@example.com"));
      otherToken = apiToken(other);
      ASSERT_FALSE(otherToken.isEmpty());
      // Made as a client makes it, with its uploads folder.
      const HttpReply made = send("POST", "/api/v1/canvases", plainToken, R"({"name":"Walk"})");
      ASSERT_EQ(made.status, 200) << made.body.constData();
      canvas = made.json().object().value(QStringLiteral("id")).toString().toUtf8();
      ASSERT_FALSE(canvas.isEmpty());
    }

    QByteArray tokenOf(Caller caller) const
    {
      switch (caller)
      {
      case Caller::Nobody:
        return {};
      case Caller::Plain:
        return plainToken;
      case Caller::Other:
        return otherToken;
      case Caller::Admin:
        return adminToken;
      }
      return {};
    }

    Tandel::User admin;
    Tandel::User plain;
    Tandel::User other;
    QByteArray adminToken;
    QByteArray plainToken;
    QByteArray otherToken;
    QByteArray canvas;
  };

  // Every row is a mistake of the client: answered with its 4xx status and
  // a text, and logged at INFO with its route; after the walk the log holds no ERROR line but the purposeful
  // ones, and each of those once per request that asked for it.
  TEST_P(ClientMistakesHttpTest, MistakesAreAnswered4xxAndNotLoggedAsErrors)
  {
    struct Row
    {
      const char* name;
      QByteArray method;
      /// "CANVAS" stands for the walk's canvas.
      QByteArray path;
      Caller caller;
      QByteArray body;
      int status;
      /// A multipart upload (the body is its parts).
      bool upload = false;
    };
    // The upload parts: a file of 4096 bytes, over the limit the walk sets.
    const QByteArray file = "--bnd\r\nContent-Disposition: form-data; name=\"data\"; filename=\"walk.bin\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\n" +
                            QByteArray(4096, 'w') + "\r\n";
    const QByteArray end = "--bnd--\r\n";
    // A picture of more than the walk's limit for the images route.
    QImage picture(QSize(64, 64), QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x)
        picture.setPixel(x, y, qRgb(x * 4, y * 4, (x * y) % 256));
    QByteArray pngData;
    {
      QBuffer buffer(&pngData);
      buffer.open(QIODevice::WriteOnly);
      picture.save(&buffer, "PNG");
    }
    const QByteArray png = "--bnd\r\nContent-Disposition: form-data; name=\"data\"; filename=\"walk.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" +
                           pngData + "\r\n";
    const std::vector<Row> rows{
      {"body that is not JSON", "POST", "/api/v1/users/login", Caller::Nobody, "{not json", 400},
      {"wrong password", "POST", "/api/v1/users/login", Caller::Nobody,
       R"({"email":"ada@example.com","password":"not the password"})", 401},
      {"no token", "GET", "/api/v1/users", Caller::Nobody, {}, 401},
      {"unknown token", "GET", "/api/v1/canvases", Caller::Nobody, {}, 403},
      {"address in use", "POST", "/api/v1/users", Caller::Admin,
       R"({"name":"Bob Again","email":"bob@example.com","password":"Another pass 42"})", 400},
      {"address in use, other case", "POST", "/api/v1/users", Caller::Admin,
       R"({"name":"Bob Again","email":"BOB@example.com","password":"Another pass 42"})", 400},
      {"setting of the wrong type", "PATCH", "/api/v1/server-config", Caller::Admin, R"({"email":{"smtp_port":"x"}})",
       400},
      {"section of the wrong type", "PATCH", "/api/v1/server-config", Caller::Admin, R"({"authentication":3})", 400},
      {"unknown setting", "PATCH", "/api/v1/server-config", Caller::Admin, R"({"emial":{}})", 400},
      {"settings by a plain user", "PATCH", "/api/v1/server-config", Caller::Plain, R"({"server_name":"x"})", 403},
      {"missing canvas", "GET", "/api/v1/canvases/no-such-canvas", Caller::Plain, {}, 404},
      {"missing note", "GET", "/api/v1/canvases/CANVAS/notes/no-such-note", Caller::Plain, {}, 404},
      {"note with a colour and an automatic colour", "POST", "/api/v1/canvases/CANVAS/notes", Caller::Plain,
       R"({"auto_text_color":true,"text_color":"#000000"})", 409},
      {"canvas of another user", "GET", "/api/v1/canvases/CANVAS", Caller::Other, {}, 403},
      {"unknown kind", "GET", "/api/v1/no-such-kind", Caller::Plain, {}, 400},
      {"reset with an unknown token", "POST", "/api/v1/users/password/reset", Caller::Nobody,
       R"({"token":"no-such-token","password":"Another pass 42"})", 404},
      {"confirmation with an unknown token", "POST", "/api/v1/users/confirm-email", Caller::Nobody,
       R"({"token":"no-such-token"})", 403},
      {"audit log with a negative page", "GET", "/api/v1/audit-log?per_page=-1", Caller::Admin, {}, 400},
      {"missing user", "GET", "/api/v1/users/999999", Caller::Admin, {}, 404},
      {"missing group", "GET", "/api/v1/groups/999999", Caller::Admin, {}, 404},
      {"image over the size limit", "POST", "/api/v1/canvases/CANVAS/images", Caller::Plain, png + end, 413, true},
      {"upload into a canvas of another user", "POST", "/api/v1/canvases/CANVAS/uploads-folder", Caller::Other,
       file + end, 403, true},
      {"upload into a missing canvas", "POST", "/api/v1/canvases/no-such-canvas/uploads-folder", Caller::Plain,
       file + end, 404, true},
    };
    const std::shared_ptr<Tandel::AssetStorage> storage = server->tandel().assetStorage();
    const uint64_t limitBefore = storage->maxAssetSize();
    storage->setMaxAssetSize(1024);
    const auto restore = Async::makeGuard([&] { storage->setMaxAssetSize(limitBefore); });
    TestSupport::LogCapture log;
    int purposefulAsked = 0;
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      HttpCall call;
      call.method = row.method;
      call.path = QByteArray(row.path).replace("CANVAS", canvas);
      call.token = tokenOf(row.caller);
      if (QByteArray(row.name) == "unknown token")
        call.token = "not-a-token";
      call.body = row.body;
      if (row.upload)
        call.contentType = "multipart/form-data; boundary=bnd";
      const HttpReply reply = request(call);
      EXPECT_EQ(reply.status, row.status) << reply.body.constData() << reply.error.toStdString();
      // The refusal is an INFO line that names the route.
      const QByteArray route =
        call.method + ' ' + call.path.split('?').first() + " answered " + QByteArray::number(row.status) + ": ";
      EXPECT_TRUE(log.contains(Torvik::Trace::INFO, QString::fromUtf8(route)))
        << route.constData() << "\n"
        << log.texts().join(QLatin1Char('\n')).toStdString();
      EXPECT_FALSE(reply.message().isEmpty()) << reply.body.constData();
      const std::string name = row.name;
      if (name == "body that is not JSON" || name == "setting of the wrong type" ||
          name == "section of the wrong type" || name == "audit log with a negative page")
        ++purposefulAsked;
    }
    const QStringList errors = log.texts(Torvik::Trace::ERROR);
    QStringList unexpected;
    for (const QString& text : errors)
      if (!isPurposeful(text))
        unexpected << text;
    EXPECT_EQ(unexpected, QStringList()) << unexpected.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(errors.size(), purposefulAsked) << errors.join(QLatin1Char('\n')).toStdString();
  }

  INSTANTIATE_TEST_SUITE_P(Storage, ClientMistakesHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace
