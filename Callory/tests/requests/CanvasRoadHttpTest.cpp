// CanvasRoadHttpTest.cpp - the canvas requests over real HTTP through the
// front end, in both storage modes, with recording canvas models: a real
// multipart upload keeps the front end's "source" whatever the query says,
// the colour presets and a widget copy reach the canvas model, and the trace
// lines leave out "token" and "password" values of a query.
#include "support/CalloryServerFixture.hpp"
#include "support/RecordingModels.hpp"

#include <Callory/core/UploadFiles.hpp>

#include <Async/ScopeGuard.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <optional>
#include <vector>

using CalloryTest::HttpReply;

namespace
{
  class CanvasRoadHttpTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    std::optional<Callory::ModelFactories> modelFactories() override
    {
      recording.setCanvasModels(true);
      return recording.factories();
    }

    void SetUp() override
    {
      CalloryTest::CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      owner = addUser(QStringLiteral("ute@example.com"));
      token = apiToken(owner);
      ASSERT_FALSE(token.isEmpty());
      canvas = addCanvas(QStringLiteral("Uploads"), owner.id);
      ASSERT_FALSE(canvas.isEmpty());
    }

    /// The calls of every recording canvas model, in the order the models were made.
    std::vector<Callory::RecordedCall> canvasCalls() const
    {
      std::vector<Callory::RecordedCall> calls;
      for (const auto& model : recording.canvasModels())
        calls.insert(calls.end(), model->calls.begin(), model->calls.end());
      return calls;
    }

    Callory::RecordingFactories recording;
    Tandel::User owner;
    QByteArray token;
    QByteArray canvas;
  };
} // namespace

// A multipart upload (curl -F) whose query names another "source": the model
// gets the front end's own upload file, which isUploadFile accepts and which
// holds the bytes sent; the other query keys still replace the body's.
TEST_P(CanvasRoadHttpTest, UploadKeepsTheFrontEndsSource)
{
  QTemporaryDir local;
  ASSERT_TRUE(local.isValid());
  const QString picture = local.filePath(QStringLiteral("picture.png"));
  const QByteArray bytes = "not really a picture, 41 bytes of content";
  {
    QFile file(picture);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }
  const QString planted = local.filePath(QStringLiteral("zorv-restapi-frontend-planted/upload"));
  QProcess curl;
  curl.start(QStringLiteral("curl"),
             {QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("-o"), local.filePath(QStringLiteral("body")),
              QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("-H"),
              QStringLiteral("Private-Token: ") + QString::fromUtf8(token), QStringLiteral("-F"),
              QStringLiteral("data=@") + picture, QStringLiteral("-F"),
              QStringLiteral(R"(json={"name":"body","source":"/etc/passwd"})"),
              QStringLiteral("http://127.0.0.1:%1/api/v1/canvases/%2/images?source=%3&name=query")
                .arg(port)
                .arg(QString::fromUtf8(canvas), planted)});
  ASSERT_TRUE(waitUntil([&] { return curl.state() == QProcess::NotRunning; }));
  ASSERT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
  EXPECT_EQ(curl.readAllStandardOutput(), "200");

  const auto calls = canvasCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "createElement");
  const QString source = calls[0].arguments.value(QStringLiteral("source")).toString();
  // The recording model adopts nothing: the upload's folder is the test's
  // to remove. (The temporary folder is not changed for the test: the front
  // end's threads read TMPDIR while they run.)
  const auto removeUpload = Async::makeGuard([&] {
    if (source.endsWith(QLatin1String("/upload")) && source.contains(QLatin1String("/zorv-restapi-frontend-")))
      QDir(QFileInfo(source).path()).removeRecursively();
  });
  EXPECT_TRUE(source.startsWith(QDir(QDir::tempPath()).absolutePath() + QStringLiteral("/zorv-restapi-frontend-")))
    << source.toStdString();
  EXPECT_TRUE(source.endsWith(QLatin1String("/upload"))) << source.toStdString();
  EXPECT_TRUE(Callory::isUploadFile(source)) << source.toStdString();
  QFile stored(source);
  ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
  EXPECT_EQ(stored.readAll(), bytes);
  EXPECT_EQ(calls[0].arguments.value(QStringLiteral("name")).toString(), "query");
}

// The colour presets over their routes: a read answers the model's presets,
// a change reaches setColorPresets with the body and the route's action.
TEST_P(CanvasRoadHttpTest, ColorPresetsOverHttp)
{
  const QByteArray path = "/api/v1/canvases/" + canvas + "/color-presets";
  const HttpReply read = get(path + "?subscribe=true", token);
  ASSERT_EQ(read.status, 200) << read.body.toStdString();
  ASSERT_EQ(recording.canvasModels().size(), 1u);
  const auto model = recording.canvasModels().front();
  EXPECT_EQ(read.json().object(), model->presets);
  const HttpReply changed = send("PATCH", path, token, R"({"note_text":"#111111"})");
  ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
  EXPECT_EQ(changed.json().object(), model->presets);
  ASSERT_EQ(model->calls.size(), 2u);
  EXPECT_EQ(model->calls[0].operation, "colorPresets");
  EXPECT_EQ(model->calls[1].operation, "setColorPresets");
  EXPECT_EQ(model->calls[1].arguments.value(QStringLiteral("note_text")).toString(), "#111111");
  EXPECT_EQ(model->calls[1].arguments.value(QStringLiteral("action")).toString(), "color-presets");
  EXPECT_TRUE(model->subscribers().empty());
}

// The widget-copy route with the source canvas named only in the query
// reaches the destination's canvas model, which answers.
TEST_P(CanvasRoadHttpTest, WidgetCopyOverHttp)
{
  const QByteArray source = addCanvas(QStringLiteral("Source"), owner.id);
  ASSERT_FALSE(source.isEmpty());
  const HttpReply reply = send("POST", "/api/v1/canvases/" + canvas + "/widgets/clone?source_canvas_id=" + source,
                               token, R"({"source_widget_id":"w-5"})");
  ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
  EXPECT_EQ(reply.json().object().value(QStringLiteral("operation")).toString(), "cloneWidgetFromSource");
  const auto calls = canvasCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "w-5");
  EXPECT_EQ(calls[0].arguments.value(QStringLiteral("source_canvas_id")).toString(), QString::fromUtf8(source));
}

// A password-reset check whose query also carries a password: the REST
// core's trace line keeps both names without their values; the model gets
// both.
TEST_P(CanvasRoadHttpTest, QuerySecretsStayOutOfTheTrace)
{
  TestSupport::LogCapture log;
  const HttpReply checked =
    get("/api/v1/users/password/validate-reset-token?x=1&token=RESET-SECRET-77&password=PASSWORD-SECRET-78");
  EXPECT_NE(checked.status, 0) << checked.error.toStdString();
  bool logged = false;
  // The REST core's lines; the front end logs the request line itself.
  for (const QString& line : log.texts().filter(QStringLiteral("Callory::")))
  {
    EXPECT_FALSE(line.contains(QLatin1String("RESET-SECRET-77"))) << line.toStdString();
    EXPECT_FALSE(line.contains(QLatin1String("PASSWORD-SECRET-78"))) << line.toStdString();
    logged = logged || (line.startsWith(QLatin1String("Callory::createDocument # requestId: ")) &&
                        line.endsWith(QLatin1String(", docType: 7, query: x=1&token=&password=&action="
                                                    "validate_reset_token")));
  }
  EXPECT_TRUE(logged) << log.texts().join('\n').toStdString();
  const auto users = recording.listModels(QStringLiteral("usersList"));
  ASSERT_EQ(users.size(), 1u);
  ASSERT_EQ(users.front()->calls.size(), 1u);
  EXPECT_EQ(users.front()->calls[0].arguments.value(QStringLiteral("token")).toString(), "RESET-SECRET-77");
  EXPECT_EQ(users.front()->calls[0].arguments.value(QStringLiteral("password")).toString(), "PASSWORD-SECRET-78");
}

INSTANTIATE_TEST_SUITE_P(Storage, CanvasRoadHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
