// WidgetCloneHttpTest.cpp - copying an item from one canvas into another (or
// the same one) over real HTTP on 127.0.0.1 (the engine server in both
// storage modes, the REST object and its front end, a native engine client
// of the owner): what the copy carries, where it is placed, the stored
// content an asset copy shares with its source, and the refusals.
#include "requests/AssetRequestSupport.hpp"

#include <Callory/core/ForEachElement.hpp>

#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/Table.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ResourcePermissions.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>

#include <string>

namespace WidgetCloneHttpTestDetail
{
  using CalloryTest::HttpReply;

  std::string jsonText(const QJsonObject& json)
  {
    return QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString();
  }

  class WidgetCloneHttpTest : public CalloryAssetTest::AssetRequestFixture
  {
  protected:
    QByteArray canvasPath(const QByteArray& canvasId, const QByteArray& rest) const
    {
      return "/api/v1/canvases/" + canvasId + "/" + rest;
    }

    /// Creates an item through the REST route; its JSON (a failure when
    /// refused).
    QJsonObject post(const QByteArray& canvasId, const QByteArray& route, const QByteArray& body)
    {
      const HttpReply reply = send("POST", canvasPath(canvasId, route), token, body);
      EXPECT_EQ(reply.status, 200) << reply.body.constData();
      return reply.json().object();
    }

    /// Copies `widgetId` of `sourceCanvas` into `destination`; `extra` holds
    /// further members of the body.
    HttpReply clone(const QByteArray& destination, const QByteArray& sourceCanvas, const QString& widgetId,
                    QJsonObject extra = {}, const QByteArray& callerToken = {})
    {
      extra.insert(QStringLiteral("source_canvas_id"), QString::fromUtf8(sourceCanvas));
      extra.insert(QStringLiteral("source_widget_id"), widgetId);
      return send("POST", canvasPath(destination, "widgets/clone"), callerToken.isEmpty() ? token : callerToken,
                  QJsonDocument(extra).toJson(QJsonDocument::Compact));
    }

    QJsonObject read(const QByteArray& canvasId, const QByteArray& route, const QJsonObject& item)
    {
      const HttpReply reply =
        get(canvasPath(canvasId, route + "/" + item.value(QStringLiteral("id")).toString().toUtf8()), token);
      EXPECT_EQ(reply.status, 200) << reply.body.constData();
      return reply.json().object();
    }

    /// Adds `item` under the root of `canvasId` through the native client;
    /// with `data`, as the file of its asset, waiting until the REST core's
    /// copy of the canvas knows the stored asset. Its id.
    QByteArray addNative(const QByteArray& canvasId, Tandel::Element* item, const QByteArray& data = {})
    {
      const auto document = openCanvas(canvasId);
      if (!document)
        return {};
      item->initName();
      const QByteArray id = item->name();
      std::optional<Fabrel::AssetFile::SetAssetFuture> set;
      if (auto* asset = dynamic_cast<Fabrel::Asset*>(item); asset && !data.isEmpty())
      {
        const QString path = server->dir.filePath(QStringLiteral("native-") + QString::fromUtf8(id));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
        file.close();
        set = asset->source().setAssetFromFile(path, QStringLiteral("clip.bin"));
      }
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*document);
        transaction.addNode(*item, document->documentRoot());
        committed = transaction.commit();
      }
      EXPECT_TRUE(settle(committed));
      EXPECT_EQ(TestSupport::failureText(committed), "ok");
      if (set)
      {
        EXPECT_TRUE(settle(set->done));
        EXPECT_EQ(TestSupport::failureText(set->done), "ok");
        const QByteArray hash = QByteArray::fromHex(CalloryAssetTest::hexOf(data));
        // The REST core opens the canvas unless it has it open, so that the
        // wait below looks at a replica rather than at none.
        const HttpReply listed = get(canvasPath(canvasId, "widgets"), token);
        EXPECT_EQ(listed.status, 200) << listed.body.constData();
        // The copy clones from the REST side's own file of the asset, which
        // that replica learns after it knows the asset node.
        EXPECT_TRUE(pump([&] { return restCopiesKnow(canvasId, hash) && restCopyHasFile(canvasId, id); }));
      }
      auto flushed = connection->flush();
      EXPECT_TRUE(settle(flushed));
      return id;
    }

    /// The native store's item of the content `data`, without the file: an
    /// asset set from it is named on the server, which waits for its upload.
    std::shared_ptr<Tandel::AssetStorageItem> nativeItemWithoutFile(const QByteArray& data, const QString& name)
    {
      uploader();
      const QByteArray privateHash = Tandel::AssetStorage::privateHashData(data);
      return manager->assetStorage()->createOrFindItem(privateHash, Tandel::AssetStorage::publicHash(privateHash),
                                                       uint64_t(data.size()), name);
    }

    /// True when the REST core has `canvasId` open and its item `id` is
    /// bound to the asset node of `hash` in the server state `state`.
    bool restCopyBound(const QByteArray& canvasId, const QByteArray& id, const QByteArray& hash,
                       Tandel::AssetNode::ServerState state)
    {
      for (const auto& entry : Callory::CalloryTestAccess::d(*callory).widgetTreeModels)
      {
        const auto model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(entry.model);
        if (!model || model->docId() != QString::fromUtf8(canvasId))
          continue;
        auto* asset = dynamic_cast<Fabrel::Asset*>(model->document()->findFirstElementByName(id));
        Tandel::AssetNode* node = model->document()->assetNode(hash);
        return asset && node && asset->source().assetNode() == node && node->serverState() == state;
      }
      return false;
    }

    /// True when the REST core has `canvasId` open and every copy of it
    /// holds the asset item `id` with a local file.
    bool restCopyHasFile(const QByteArray& canvasId, const QByteArray& id)
    {
      int copies = 0;
      for (const auto& entry : Callory::CalloryTestAccess::d(*callory).widgetTreeModels)
      {
        const auto model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(entry.model);
        if (!model || model->docId() != QString::fromUtf8(canvasId))
          continue;
        auto* asset = dynamic_cast<Fabrel::Asset*>(model->document()->findFirstElementByName(id));
        if (!asset || asset->source().localPath().value().isEmpty())
          return false;
        ++copies;
      }
      return copies > 0;
    }

    /// The number of REST models open on `canvasId`.
    int restModels(const QByteArray& canvasId)
    {
      int count = 0;
      for (const auto& entry : Callory::CalloryTestAccess::d(*callory).widgetTreeModels)
        if (entry.model && entry.model->docId() == QString::fromUtf8(canvasId))
          ++count;
      return count;
    }

    /// The native client's element `id` of `canvasId` once the server has
    /// sent it; null when it does not arrive.
    template <typename Item>
    Item* native(const QByteArray& canvasId, const QString& id)
    {
      const auto document = openCanvas(canvasId);
      Item* found = nullptr;
      pump([&] {
        auto flushed = connection->flush();
        (void)settle(flushed);
        found = dynamic_cast<Item*>(document->findFirstElementByName(id.toUtf8()));
        return found != nullptr;
      });
      return found;
    }

    int nativeItems(const QByteArray& canvasId)
    {
      const auto document = openCanvas(canvasId);
      auto flushed = connection->flush();
      EXPECT_TRUE(settle(flushed));
      int count = 0;
      Callory::forEachElement(&document->documentRoot(), [&](Tandel::Element* element) {
        if (element != &document->documentRoot() && dynamic_cast<Fabrel::CanvasItem*>(element))
          ++count;
        return true;
      });
      return count;
    }

    QString rootOf(const QByteArray& canvasId)
    {
      return QString::fromUtf8(openCanvas(canvasId)->documentRoot().name());
    }
  };

  // A note whose text colour follows its background stays so, although its
  // JSON carries the colour it shows; a chosen text colour is copied.
  TEST_P(WidgetCloneHttpTest, NoteKeepsItsTextColourSetting)
  {
    const QJsonObject automatic = post(
      canvasA, "notes", R"({"text":"dark","background_color":"#000000","title":"A","size":{"width":40,"height":50}})");
    ASSERT_TRUE(automatic.value(QStringLiteral("auto_text_color")).toBool());
    ASSERT_TRUE(automatic.contains(QStringLiteral("text_color")));
    const HttpReply copied = clone(canvasB, canvasA, automatic.value(QStringLiteral("id")).toString());
    ASSERT_EQ(copied.status, 200) << copied.body.constData();
    const QJsonObject copy = copied.json().object();
    EXPECT_TRUE(copy.value(QStringLiteral("auto_text_color")).toBool()) << jsonText(copy);
    EXPECT_NE(copy.value(QStringLiteral("id")), automatic.value(QStringLiteral("id")));
    EXPECT_EQ(copy.value(QStringLiteral("parent_id")).toString(), rootOf(canvasB));
    // Everything but the id and the parent as the source shows it.
    for (const char* key : {"text", "background_color", "title", "size", "scale", "depth", "pinned", "location",
                            "widget_type", "text_color"})
      EXPECT_EQ(copy.value(QString::fromLatin1(key)), automatic.value(QString::fromLatin1(key))) << key;
    auto* note = native<Fabrel::Note>(canvasB, copy.value(QStringLiteral("id")).toString());
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->autoTextColor().value());
    EXPECT_EQ(note->text().value(), QStringLiteral("dark"));

    const QJsonObject chosen = post(canvasA, "notes", R"({"text_color":"#ff0000","auto_text_color":false})");
    const HttpReply chosenCopy = clone(canvasB, canvasA, chosen.value(QStringLiteral("id")).toString());
    ASSERT_EQ(chosenCopy.status, 200) << chosenCopy.body.constData();
    EXPECT_FALSE(chosenCopy.json().object().value(QStringLiteral("auto_text_color")).toBool(true));
    EXPECT_EQ(chosenCopy.json().object().value(QStringLiteral("text_color")).toString(), QStringLiteral("#ff0000ff"));
  }

  // Two copies of an image within its canvas share the stored content of the
  // source, which stays as it was.
  TEST_P(WidgetCloneHttpTest, ImageCopiesShareTheStoredContent)
  {
    const QByteArray data = CalloryAssetTest::pngBytes(QSize(40, 30), 7);
    auto* image = new Fabrel::ImageAsset();
    image->title() = QStringLiteral("Picture");
    image->originalFilename() = QStringLiteral("picture.png");
    const QByteArray imageId = addNative(canvasA, image, data);
    ASSERT_FALSE(imageId.isEmpty());
    const QString hash = QString::fromLatin1(CalloryAssetTest::hexOf(data));
    const QJsonObject source = read(canvasA, "images", QJsonObject{{QStringLiteral("id"), QString::fromUtf8(imageId)}});
    ASSERT_EQ(source.value(QStringLiteral("hash")).toString(), hash) << jsonText(source);

    QList<QJsonObject> copies;
    for (int i = 0; i < 2; ++i)
    {
      const HttpReply copied = clone(canvasA, canvasA, QString::fromUtf8(imageId));
      ASSERT_EQ(copied.status, 200) << copied.body.constData();
      copies << copied.json().object();
    }
    ASSERT_NE(copies[0].value(QStringLiteral("id")), copies[1].value(QStringLiteral("id")));
    for (const QJsonObject& copy : copies)
    {
      EXPECT_EQ(copy.value(QStringLiteral("widget_type")).toString(), QStringLiteral("Image"));
      EXPECT_EQ(copy.value(QStringLiteral("title")).toString(), QStringLiteral("Picture"));
      EXPECT_EQ(copy.value(QStringLiteral("original_filename")).toString(), QStringLiteral("picture.png"));
      QJsonObject now;
      EXPECT_TRUE(pump([&] {
        now = read(canvasA, "images", copy);
        return now.value(QStringLiteral("hash")).toString() == hash;
      }))
        << jsonText(now);
    }
    // The source's object and its stored file are unchanged.
    EXPECT_EQ(jsonText(read(canvasA, "images", source)), jsonText(source));
    const auto stored = storedItem(hash.toLatin1());
    ASSERT_TRUE(stored);
    EXPECT_EQ(CalloryAssetTest::readFile(stored->filePath), data);
  }

  // A copy asked for while the REST core has no model of the source canvas
  // yet and the server still receives the source's file: the model the copy
  // opens knows the asset but has no verified file of it. The copy waits:
  // once the file is complete it is made and shares the stored content;
  // an upload that ends without the file refuses it as a missing file does.
  TEST_P(WidgetCloneHttpTest, CopyRightAfterTheSourceOpensWaitsForItsFile)
  {
    struct Case
    {
      const char* name;
      bool completes;
      int status;
    };
    const Case cases[] = {{"the file completes", true, 200}, {"the upload ends without the file", false, 400}};
    int seed = 11;
    for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      const QByteArray data = CalloryAssetTest::someBytes(64 * 1024, ++seed);
      const QByteArray privateHash = Tandel::AssetStorage::privateHashData(data);
      const QByteArray hash = Tandel::AssetStorage::publicHash(privateHash);
      // The server receives the file through a writer of the test's own,
      // which writes (or ends) once the copy waits; the native client only
      // names the asset.
      const auto store = server->tandel().assetStorage();
      store->createOrFindItem(privateHash, hash, uint64_t(data.size()), QStringLiteral("clip.bin"));
      std::shared_ptr<Tandel::AssetWriterSync> writer = store->createAssetWriterSync(hash, 0);
      ASSERT_TRUE(writer);
      auto* video = new Fabrel::VideoAsset();
      video->title() = QStringLiteral("Clip");
      const Fabrel::AssetFile::SetAssetFuture set =
        video->source().setAsset(nativeItemWithoutFile(data, QStringLiteral("clip.bin")));
      const QByteArray videoId = addNative(canvasA, video);
      ASSERT_FALSE(videoId.isEmpty());
      ASSERT_TRUE(settle(set.done));
      ASSERT_EQ(TestSupport::failureText(set.done), "ok");
      callory->runGC();
      ASSERT_EQ(restModels(canvasA), 0);
      const int before = nativeItems(canvasB);

      CalloryTest::HttpCall call;
      call.method = "POST";
      call.path = canvasPath(canvasB, "widgets/clone");
      call.token = token;
      call.body = QJsonDocument(QJsonObject{{QStringLiteral("source_canvas_id"), QString::fromUtf8(canvasA)},
                                            {QStringLiteral("source_widget_id"), QString::fromUtf8(videoId)}})
                    .toJson(QJsonDocument::Compact);
      // Well below the copy's own limit of waiting (30 s): the answer comes
      // from what happens to the file, not from that limit.
      const auto pending = startRequest(call, std::chrono::seconds(15));
      // The waiting copy holds the source's model; a refusal ends the
      // request.
      const auto sourceHeld = [&] {
        for (const auto& entry : Callory::CalloryTestAccess::d(*callory).widgetTreeModels)
          if (entry.model && entry.model->docId() == QString::fromUtf8(canvasA) && !entry.model->isGcAllowed())
            return true;
        return false;
      };
      ASSERT_TRUE(pump([&] { return pending->done() || sourceHeld(); }));
      EXPECT_FALSE(pending->done()) << pending->reply().body.constData();
      if (c.completes)
        EXPECT_TRUE(writer->write(data));
      else
        writer.reset();
      ASSERT_TRUE(pump([&] { return pending->done(); }));
      const HttpReply copied = pending->reply();
      ASSERT_EQ(copied.status, c.status) << copied.body.constData();
      if (!c.completes)
      {
        EXPECT_EQ(copied.message(), QStringLiteral("Source asset file is not available locally for cloning"));
        EXPECT_EQ(nativeItems(canvasB), before);
        continue;
      }
      const QJsonObject copy = copied.json().object();
      EXPECT_EQ(copy.value(QStringLiteral("title")).toString(), QStringLiteral("Clip"));
      QJsonObject now;
      EXPECT_TRUE(pump([&] {
        now = read(canvasB, "videos", copy);
        return now.value(QStringLiteral("hash")).toString() == QString::fromLatin1(hash.toHex());
      }))
        << jsonText(now);
      const auto stored = store->item(hash);
      ASSERT_TRUE(stored);
      EXPECT_TRUE(stored->verified.load());
      EXPECT_EQ(CalloryAssetTest::readFile(stored->filePath), data);
    }
  }

  // A copy goes directly under the destination's root: at the source's
  // location, at the request's location, or (a location of no use) around
  // the root's centre.
  TEST_P(WidgetCloneHttpTest, CopyIsPlacedUnderTheRoot)
  {
    const QJsonObject outer = post(canvasA, "notes", R"({"location":{"x":100,"y":100}})");
    const QJsonObject inner =
      post(canvasA, "notes",
           QJsonDocument(
             QJsonObject{{QStringLiteral("parent_id"), outer.value(QStringLiteral("id"))},
                         {QStringLiteral("location"), QJsonObject{{QStringLiteral("x"), 5}, {QStringLiteral("y"), 6}}}})
             .toJson());
    ASSERT_EQ(inner.value(QStringLiteral("parent_id")), outer.value(QStringLiteral("id")));
    const QString innerId = inner.value(QStringLiteral("id")).toString();
    const QString root = rootOf(canvasB);
    const auto locationOf = [](const QJsonObject& json) {
      const QJsonObject location = json.value(QStringLiteral("location")).toObject();
      return std::pair{location.value(QStringLiteral("x")).toDouble(), location.value(QStringLiteral("y")).toDouble()};
    };

    const HttpReply same = clone(canvasB, canvasA, innerId);
    ASSERT_EQ(same.status, 200) << same.body.constData();
    EXPECT_EQ(same.json().object().value(QStringLiteral("parent_id")).toString(), root);
    EXPECT_EQ(locationOf(same.json().object()), (std::pair{5.0, 6.0}));

    const HttpReply given =
      clone(canvasB, canvasA, innerId,
            {{QStringLiteral("location"), QJsonObject{{QStringLiteral("x"), 5}, {QStringLiteral("y"), 7}}}});
    ASSERT_EQ(given.status, 200) << given.body.constData();
    EXPECT_EQ(locationOf(given.json().object()), (std::pair{5.0, 7.0}));
    EXPECT_EQ(given.json().object().value(QStringLiteral("parent_id")).toString(), root);

    auto* canvas = dynamic_cast<Fabrel::CanvasItem*>(&openCanvas(canvasB)->documentRoot());
    ASSERT_TRUE(canvas);
    const Geomi::SizeT<float> size = canvas->size().value();
    const HttpReply here = clone(canvasB, canvasA, innerId, {{QStringLiteral("location"), QStringLiteral("here")}});
    ASSERT_EQ(here.status, 200) << here.body.constData();
    const auto [x, y] = locationOf(here.json().object());
    EXPECT_GE(x, size.width * 0.375);
    EXPECT_LT(x, size.width * 0.625);
    EXPECT_GE(y, size.height * 0.375);
    EXPECT_LT(y, size.height * 0.625);
    for (const HttpReply* reply : {&same, &given, &here})
    {
      auto* note = native<Fabrel::Note>(canvasB, reply->json().object().value(QStringLiteral("id")).toString());
      ASSERT_TRUE(note);
      EXPECT_EQ(QString::fromUtf8(note->host() ? note->host()->name() : QByteArray()), root);
    }
  }

  // A playing video's copy plays too and starts at 0; a table's copy has its
  // grid and cells; an anchor's copy joins the destination's anchor order.
  TEST_P(WidgetCloneHttpTest, VideoTableAndAnchorCopies)
  {
    auto* video = new Fabrel::VideoAsset();
    video->playbackState() = Fabrel::PlaybackState::Playing;
    video->seekPosition() = 12.0f;
    const QByteArray videoId = addNative(canvasA, video, CalloryAssetTest::someBytes(4096, 5));
    ASSERT_FALSE(videoId.isEmpty());
    const HttpReply videoCopy = clone(canvasB, canvasA, QString::fromUtf8(videoId));
    ASSERT_EQ(videoCopy.status, 200) << videoCopy.body.constData();
    EXPECT_EQ(videoCopy.json().object().value(QStringLiteral("playback_state")).toString(), QStringLiteral("PLAYING"));
    auto* copiedVideo =
      native<Fabrel::VideoAsset>(canvasB, videoCopy.json().object().value(QStringLiteral("id")).toString());
    ASSERT_TRUE(copiedVideo);
    EXPECT_EQ(copiedVideo->seekPosition().value(), 0.0f);
    EXPECT_EQ(copiedVideo->playbackState().value(), Fabrel::PlaybackState::Playing);

    const QJsonObject table = post(canvasA, "tables", R"({"grid_size":{"columns":3,"rows":1},"title":"Grid"})");
    const HttpReply tableCopy = clone(canvasB, canvasA, table.value(QStringLiteral("id")).toString());
    ASSERT_EQ(tableCopy.status, 200) << tableCopy.body.constData();
    EXPECT_EQ(tableCopy.json().object().value(QStringLiteral("grid_size")), table.value(QStringLiteral("grid_size")));
    EXPECT_EQ(tableCopy.json().object().value(QStringLiteral("title")).toString(), QStringLiteral("Grid"));
    auto* copiedTable =
      native<Fabrel::Table>(canvasB, tableCopy.json().object().value(QStringLiteral("id")).toString());
    ASSERT_TRUE(copiedTable);
    EXPECT_EQ(copiedTable->collectCells().size(), 3);

    const QJsonObject anchor = post(canvasA, "anchors", R"({"anchor_name":"Start"})");
    const HttpReply anchorCopy = clone(canvasB, canvasA, anchor.value(QStringLiteral("id")).toString());
    ASSERT_EQ(anchorCopy.status, 200) << anchorCopy.body.constData();
    EXPECT_EQ(anchorCopy.json().object().value(QStringLiteral("anchor_name")).toString(), QStringLiteral("Start"));
    EXPECT_EQ(anchorCopy.json().object().value(QStringLiteral("anchor_index")).toInt(-1), 0);
  }

  // The refusals of a copy, each with its status and text; none adds
  // anything to the destination.
  TEST_P(WidgetCloneHttpTest, RefusalsAddNothing)
  {
    const QJsonObject desk = post(canvasA, "rdp-connections", R"({"connection-name":"desk"})");
    const QByteArray fileless = addNative(canvasA, new Fabrel::ImageAsset());
    const QByteArray folder = addNative(canvasA, new Fabrel::Folder());
    // An image whose file the server waits for and no client sends.
    const QByteArray missing = CalloryAssetTest::pngBytes(QSize(8, 8), 3);
    auto* unsentImage = new Fabrel::ImageAsset();
    const Fabrel::AssetFile::SetAssetFuture unsentSet =
      unsentImage->source().setAsset(nativeItemWithoutFile(missing, QStringLiteral("missing.png")));
    const QByteArray unsent = addNative(canvasA, unsentImage);
    ASSERT_TRUE(settle(unsentSet.done));
    ASSERT_EQ(TestSupport::failureText(unsentSet.done), "ok");
    ASSERT_TRUE(pump([&] {
      return restCopyBound(canvasA, unsent, QByteArray::fromHex(CalloryAssetTest::hexOf(missing)),
                           Tandel::AssetNode::Idle);
    }));
    ASSERT_FALSE(fileless.isEmpty());
    ASSERT_FALSE(folder.isEmpty());
    ASSERT_FALSE(unsent.isEmpty());
    const Tandel::User viewer = addUser(QStringLiteral("viewer@example.com"));
    const QByteArray viewerToken = apiToken(viewer);
    for (const QByteArray& canvasId : {canvasA, canvasB})
    {
      auto entry = server->tandel().serverIndex()->findNodeForCanvas(canvasId);
      ASSERT_TRUE(entry);
      EXPECT_TRUE(
        server->tandel().permissionManager()->setUserPermissionOverride(viewer.id, entry, Tandel::Permission::View));
    }
    auto written = server->tandel().permissionManager()->whenWritten();
    ASSERT_TRUE(settle(written));

    struct Case
    {
      const char* name;
      QString widgetId;
      QByteArray caller;
      int status;
      QString message;
    };
    const Case cases[] = {
      {"remote desktop",
       desk.value(QStringLiteral("id")).toString(),
       {},
       400,
       QStringLiteral("Widget type RdpConnection cannot be cloned")},
      {"unknown id", QStringLiteral("nope"), {}, 404, QStringLiteral("Widget nope not found in source canvas")},
      {"no item", QString::fromUtf8(folder), {}, 400, QStringLiteral("Source element is not a canvas widget")},
      {"no stored file",
       QString::fromUtf8(fileless),
       {},
       400,
       QStringLiteral("Source asset file is not available locally for cloning")},
      // Answered at once: the server waits for a file that no client sends.
      {"stored file nobody sends",
       QString::fromUtf8(unsent),
       {},
       400,
       QStringLiteral("Source asset file is not available locally for cloning")},
      {"viewer of the destination", desk.value(QStringLiteral("id")).toString(), viewerToken, 403,
       QStringLiteral("View-only users cannot create elements")},
    };
    const int before = nativeItems(canvasB);
    for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      const HttpReply refused = clone(canvasB, canvasA, c.widgetId, {}, c.caller);
      EXPECT_EQ(refused.status, c.status) << refused.body.constData();
      EXPECT_EQ(refused.message(), c.message);
    }
    // Sent after the refusals: had one of them added an item, it would be
    // there once this copy is.
    const QJsonObject note = post(canvasA, "notes", "{}");
    const HttpReply copied = clone(canvasB, canvasA, note.value(QStringLiteral("id")).toString());
    ASSERT_EQ(copied.status, 200) << copied.body.constData();
    ASSERT_TRUE(native<Fabrel::Note>(canvasB, copied.json().object().value(QStringLiteral("id")).toString()));
    EXPECT_EQ(nativeItems(canvasB), before + 1);
  }

  INSTANTIATE_TEST_SUITE_P(Storage, WidgetCloneHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace WidgetCloneHttpTestDetail
