// WidgetCreateHttpTest.cpp - creating canvas items over real HTTP on
// 127.0.0.1 (the engine server in both storage modes, the REST object and its
// front end): a note posted with curl is answered with its JSON and reaches a
// native engine client's replica of the canvas; a viewer is refused; a file
// "source" other than the front end's own upload never reaches an image, whose
// upload becomes its stored asset while the upload's folder goes.
#include "requests/AssetRequestSupport.hpp"

#include <Callory/core/ForEachElement.hpp>

#include <Fabrel/items/Note.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ResourcePermissions.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QProcess>

#include <string>

namespace WidgetCreateHttpTestDetail
{
  using CalloryTest::HttpReply;

  std::string compactText(const QJsonObject& json)
  {
    return QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString();
  }

  class WidgetCreateHttpTest : public CalloryAssetTest::AssetRequestFixture
  {
  protected:
    QByteArray canvasPath(const QByteArray& canvasId, const QByteArray& rest) const
    {
      return "/api/v1/canvases/" + canvasId + "/" + rest;
    }

    HttpReply post(const QByteArray& path, const QByteArray& body, const QByteArray& callerToken = {})
    {
      return send("POST", path, callerToken.isEmpty() ? token : callerToken, body);
    }

    /// The items of `kind` of the native client's replica of `canvasId`,
    /// once its connection was flushed (what the server had then).
    template <typename Item>
    int nativeCount(const QByteArray& canvasId)
    {
      const auto document = openCanvas(canvasId);
      if (!document)
        return -1;
      auto flushed = connection->flush();
      EXPECT_TRUE(settle(flushed));
      int count = 0;
      Callory::forEachElement(&document->documentRoot(), [&](Tandel::Element* element) {
        if (dynamic_cast<Item*>(element))
          ++count;
        return true;
      });
      return count;
    }

    /// The canvas items below the root of the REST canvas models that
    /// `user` has open on `canvasId`, all together.
    int restItemCount(const QByteArray& canvasId, const Tandel::User& user)
    {
      int count = 0;
      for (const auto& entry : Callory::CalloryTestAccess::d(*callory).widgetTreeModels)
      {
        const auto model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(entry.model);
        if (!model || model->docId() != QString::fromUtf8(canvasId) || model->actingUser().id != user.id)
          continue;
        Tandel::Element* root = &model->document()->documentRoot();
        Callory::forEachElement(root, [&](Tandel::Element* element) {
          if (element != root && dynamic_cast<Fabrel::CanvasItem*>(element))
            ++count;
          return true;
        });
      }
      return count;
    }

    /// The front end's upload folders now in the temporary folder.
    static QStringList uploadFolders()
    {
      return QDir(QDir::tempPath())
        .entryList({QStringLiteral("zorv-restapi-frontend-*")}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    }

    /// A second user who may only view `canvasId`; its API token.
    QByteArray viewerToken(const QByteArray& canvasId)
    {
      const Tandel::User viewer = addUser(QStringLiteral("viewer@example.com"));
      const QByteArray viewerToken = apiToken(viewer);
      auto entry = server->tandel().serverIndex()->findNodeForCanvas(canvasId);
      EXPECT_TRUE(entry);
      if (!entry)
        return {};
      EXPECT_TRUE(
        server->tandel().permissionManager()->setUserPermissionOverride(viewer.id, entry, Tandel::Permission::View));
      auto written = server->tandel().permissionManager()->whenWritten();
      EXPECT_TRUE(settle(written));
      return viewerToken;
    }
  };

  // The curl command of the interface's description: the answer is the
  // note's JSON, and the note is in a native client's replica once flushed.
  TEST_P(WidgetCreateHttpTest, NotePostedWithCurlReachesANativeReplica)
  {
    QProcess curl;
    curl.start(
      QStringLiteral("curl"),
      {QStringLiteral("-sS"), QStringLiteral("-H"), QStringLiteral("Private-Token: %1").arg(QString::fromUtf8(token)),
       QStringLiteral("-d"), QStringLiteral(R"({"text":"hi"})"),
       QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QString::fromUtf8(canvasPath(canvasA, "notes")))});
    ASSERT_TRUE(waitUntil([&] { return curl.state() == QProcess::NotRunning; }));
    const QByteArray out = curl.readAllStandardOutput();
    ASSERT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().constData();
    const QJsonObject note = QJsonDocument::fromJson(out).object();
    ASSERT_FALSE(note.isEmpty()) << out.constData();
    EXPECT_EQ(note.value(QStringLiteral("widget_type")).toString(), QStringLiteral("Note"));
    EXPECT_EQ(note.value(QStringLiteral("text")).toString(), QStringLiteral("hi"));
    EXPECT_EQ(note.value(QStringLiteral("size")).toObject(),
              (QJsonObject{{QStringLiteral("width"), 300}, {QStringLiteral("height"), 300}}));
    const QByteArray id = note.value(QStringLiteral("id")).toString().toUtf8();
    ASSERT_FALSE(id.isEmpty());

    const auto document = openCanvas(canvasA);
    ASSERT_TRUE(document);
    EXPECT_EQ(QString::fromUtf8(document->documentRoot().name()), note.value(QStringLiteral("parent_id")).toString());
    Fabrel::Note* native = nullptr;
    ASSERT_TRUE(pump([&] {
      auto flushed = connection->flush();
      (void)settle(flushed);
      native = dynamic_cast<Fabrel::Note*>(document->findFirstElementByName(id));
      return native != nullptr;
    }));
    EXPECT_EQ(native->text().value(), QStringLiteral("hi"));
    EXPECT_EQ(native->host(), &document->documentRoot());
    // The REST read gives the same object as the creation's answer.
    const HttpReply read = get(canvasPath(canvasA, "notes/" + id), token);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(compactText(read.json().object()), compactText(note));
  }

  // A user who may only view the canvas creates nothing.
  TEST_P(WidgetCreateHttpTest, ViewerIsRefused)
  {
    const QByteArray viewer = viewerToken(canvasA);
    ASSERT_FALSE(viewer.isEmpty());
    const int before = nativeCount<Fabrel::Note>(canvasA);
    const HttpReply refused = post(canvasPath(canvasA, "notes"), R"({"text":"no"})", viewer);
    EXPECT_EQ(refused.status, 403) << refused.body.constData();
    EXPECT_EQ(refused.message(), QStringLiteral("View-only users cannot create elements"));
    // The owner's note, sent afterwards, is the only new one.
    EXPECT_EQ(post(canvasPath(canvasA, "notes"), R"({"text":"yes"})").status, 200);
    EXPECT_EQ(nativeCount<Fabrel::Note>(canvasA), before + 1);
  }

  // A canvas model opened while its user could edit, whose creations the
  // engine then refuses: each answers the engine's refusal, and neither the
  // server nor the REST core's copy of the canvas keeps anything of them.
  TEST_P(WidgetCreateHttpTest, EngineRefusalOfACreationReachesTheCaller)
  {
    const Tandel::User editor = addUser(QStringLiteral("editor@example.com"));
    const QByteArray editorToken = apiToken(editor);
    auto entry = server->tandel().serverIndex()->findNodeForCanvas(canvasA);
    ASSERT_TRUE(entry);
    const auto permit = [&](Tandel::Permission permission) {
      EXPECT_TRUE(server->tandel().permissionManager()->setUserPermissionOverride(editor.id, entry, permission));
      auto written = server->tandel().permissionManager()->whenWritten();
      EXPECT_TRUE(settle(written));
    };
    permit(Tandel::Permission::Edit);
    // The editor's canvas model opens the canvas while editing is allowed.
    const HttpReply first = post(canvasPath(canvasA, "notes"), R"({"text":"allowed"})", editorToken);
    ASSERT_EQ(first.status, 200) << first.body.constData();
    const int nativeBefore = nativeCount<Fabrel::CanvasItem>(canvasA);
    const int restBefore = restItemCount(canvasA, editor);
    ASSERT_GT(restBefore, 0);
    permit(Tandel::Permission::View);
    for (const QByteArray& route : {QByteArray("notes"), QByteArray("tables"), QByteArray("anchors")})
    {
      SCOPED_TRACE(route.constData());
      const HttpReply refused = post(canvasPath(canvasA, route), "{}", editorToken);
      EXPECT_EQ(refused.status, 403) << refused.body.constData();
      EXPECT_EQ(refused.message(), QStringLiteral("Permission denied"));
    }
    // The owner's note, sent afterwards, is the only new item anywhere.
    ASSERT_EQ(post(canvasPath(canvasA, "notes"), R"({"text":"owner"})").status, 200);
    EXPECT_EQ(nativeCount<Fabrel::CanvasItem>(canvasA), nativeBefore + 1);
    EXPECT_TRUE(pump([&] { return restItemCount(canvasA, editor) == restBefore + 1; }))
      << restItemCount(canvasA, editor) << " items, " << restBefore << " before";
  }

  // Over HTTP an image's file is always the front end's own upload: a JSON
  // body is refused before the core, and a "source" in the upload's json
  // part or in the query never replaces it. The item gets the uploaded
  // bytes, and the upload's folder is removed once they are stored.
  TEST_P(WidgetCreateHttpTest, AnImageTakesOnlyTheRequestsOwnUpload)
  {
    const int before = nativeCount<Fabrel::Asset>(canvasA);
    const HttpReply plain = post(canvasPath(canvasA, "images"), R"({"source":"/etc/passwd"})");
    EXPECT_EQ(plain.status, 400) << plain.body.constData();
    EXPECT_EQ(nativeCount<Fabrel::Asset>(canvasA), before);

    const QByteArray data = CalloryAssetTest::pngBytes(QSize(32, 24), 3);
    const QString expectedHash = QString::fromLatin1(CalloryAssetTest::hexOf(data));
    const QByteArray boundary = "zorv-create-test-boundary";
    CalloryTest::HttpCall call;
    call.method = "POST";
    call.path = canvasPath(canvasA, "images?source=%2Fetc%2Fpasswd");
    call.token = token;
    call.contentType = "multipart/form-data; boundary=" + boundary;
    call.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n" +
                R"({"source":"/etc/passwd","title":"Shot"})" + "\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"shot.png\"\r\n"
                "Content-Type: image/png\r\n\r\n" +
                data + "\r\n--" + boundary + "--\r\n";
    const QStringList foldersBefore = uploadFolders();
    const HttpReply accepted = request(call);
    ASSERT_EQ(accepted.status, 200) << accepted.body.constData();
    const QJsonObject image = accepted.json().object();
    EXPECT_EQ(image.value(QStringLiteral("title")).toString(), QStringLiteral("Shot"));
    const QByteArray id = image.value(QStringLiteral("id")).toString().toUtf8();
    HttpReply read;
    EXPECT_TRUE(pump([&] {
      read = get(canvasPath(canvasA, "images/" + id), token);
      return read.json().object().value(QStringLiteral("hash")).toString() == expectedHash;
    }))
      << read.body.constData();
    // The front end's upload folder of this request went with the adoption.
    EXPECT_TRUE(pump([&] { return uploadFolders() == foldersBefore; }))
      << uploadFolders().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(nativeCount<Fabrel::Asset>(canvasA), before + 1);
  }

  INSTANTIATE_TEST_SUITE_P(Storage, WidgetCreateHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace WidgetCreateHttpTestDetail
