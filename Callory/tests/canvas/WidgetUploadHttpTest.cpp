// WidgetUploadHttpTest.cpp - uploads into a canvas's uploads folder over real
// HTTP (curl's multipart form against the front end on 127.0.0.1, the engine
// server in both storage modes): each kind of file becomes its item class as
// the "content" of a named folder entry, names stay unique regardless of
// case, note uploads and bad upload types, the upload's temporary folder is
// removed once adopted, downloads by element give the uploaded bytes (b3sum),
// sources that are no upload of the request are refused without adding to
// the store, and nothing inside the uploads folder shows in item lists.
#include "canvas/WidgetUploadHttpTestSupport.hpp"
#include <TestSupport/LogCapture.hpp>

namespace WidgetUploadHttpTestDetail
{

  TEST_P(WidgetUploadHttpTest, EachKindOfFileBecomesTheContentOfANamedEntry)
  {
    const QString zip = files.filePath(QStringLiteral("archive.zip"));
    {
      QProcess python;
      python.start(QStringLiteral("python3"),
                   {QStringLiteral("-c"),
                    QStringLiteral("import sys, zipfile\n"
                                   "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('a.txt', 'some text')\n"),
                    zip});
      ASSERT_TRUE(python.waitForFinished(30000));
      ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    }
    const QByteArray zipBytes = readFile(zip);
    const std::vector<UploadKind> kinds = {
      {"picture.png", &pngFile, "Image", "Image"},
      {"clip.mp4", &mp4Bytes, "Video", "Video"},
      {"paper.pdf", &pdfFile, "Pdf", "PDF"},
    };
    std::map<QString, QByteArray> uploaded;
    // The answers' ids, by entry name.
    std::map<QString, QString> answeredIds;
    for (const UploadKind& kind : kinds)
    {
      SCOPED_TRACE(kind.fileName);
      const QByteArray bytes = kind.bytes();
      const CurlReply reply = postUpload(canvasA, writeFile(QString::fromLatin1(kind.fileName), bytes), {});
      ASSERT_EQ(reply.status, 200) << reply.body.toStdString() << reply.error.toStdString();
      EXPECT_EQ(reply.json().value(QStringLiteral("widget_type")).toString(), QString::fromLatin1(kind.widgetType))
        << reply.body.toStdString();
      EXPECT_EQ(reply.json().value(QStringLiteral("parent_id")).toString(), QStringLiteral("upload-folder"));
      uploaded[QString::fromLatin1(kind.defaultName)] = bytes;
      answeredIds[QString::fromLatin1(kind.defaultName)] = reply.json().value(QStringLiteral("id")).toString();
    }
    const CurlReply zipReply = postUpload(canvasA, zip, R"({"original_filename":"bundle.zip"})");
    ASSERT_EQ(zipReply.status, 200) << zipReply.body.toStdString() << zipReply.error.toStdString();
    EXPECT_EQ(zipReply.json().value(QStringLiteral("widget_type")).toString(), QStringLiteral("Asset"));
    uploaded[QStringLiteral("Asset")] = zipBytes;
    answeredIds[QStringLiteral("Asset")] = zipReply.json().value(QStringLiteral("id")).toString();

    // The server's copy, as another client of the canvas sees it.
    const auto found = entriesOnceThere(canvasA, 4);
    ASSERT_EQ(found.size(), 4u);
    const std::map<QString, const std::type_info*> classes = {{QStringLiteral("Image"), &typeid(Fabrel::ImageAsset)},
                                                              {QStringLiteral("Video"), &typeid(Fabrel::VideoAsset)},
                                                              {QStringLiteral("PDF"), &typeid(Fabrel::PDFAsset)},
                                                              {QStringLiteral("Asset"), &typeid(Fabrel::Asset)}};
    for (const auto& [name, itemClass] : classes)
    {
      SCOPED_TRACE(name.toStdString());
      ASSERT_TRUE(found.contains(name));
      Fabrel::CanvasElement* content = found.at(name)->content();
      ASSERT_TRUE(content);
      EXPECT_EQ(content->name(), QByteArray("content"));
      // The answer named the upload by its entry, the one id that tells it apart.
      EXPECT_EQ(answeredIds.at(name), QString::fromUtf8(found.at(name)->name()));
      EXPECT_TRUE(typeid(*content) == *itemClass) << typeid(*content).name();
      // The adopted file is the uploaded one.
      auto* asset = dynamic_cast<Fabrel::Asset*>(content);
      ASSERT_TRUE(asset);
      const QByteArray hex = hexOf(uploaded.at(name));
      EXPECT_TRUE(pump([&] { return asset->source().publicHashHex().toUtf8() == hex; }))
        << asset->source().publicHashHex().toStdString();
      EXPECT_EQ(asset->title().value(), QString());
      EXPECT_FALSE(asset->pinned().value());
      EXPECT_EQ(asset->location().value(), (Geomi::Vector2T<float>(0.0f, 0.0f)));
      // No size was asked for: the class default stays.
      EXPECT_EQ(asset->size().value(), (Geomi::SizeT<float>(100.0f, 100.0f)));
    }
    EXPECT_EQ(dynamic_cast<Fabrel::Asset*>(found.at(QStringLiteral("Asset"))->content())->originalFilename().value(),
              QStringLiteral("bundle.zip"));
    EXPECT_EQ(dynamic_cast<Fabrel::PDFAsset*>(found.at(QStringLiteral("PDF"))->content())->index().value(), 1.0f);

    // Each upload's folder is gone once its file is in the store.
    std::vector<QByteArray> ours;
    for (const auto& [name, bytes] : uploaded)
      ours.push_back(bytes);
    std::set<QString> left;
    EXPECT_TRUE(pump([&] {
      left = leftUploadFolders(ours);
      return modelsAdopted() && left.empty();
    }))
      << ::testing::PrintToString(std::vector<QString>(left.begin(), left.end()));
    for (const auto& [name, bytes] : uploaded)
    {
      const auto stored = storedItem(hexOf(bytes));
      ASSERT_TRUE(stored) << name.toStdString();
      EXPECT_TRUE(pump([&] { return stored->verified.load(); }));
      EXPECT_EQ(readFile(stored->filePath), bytes) << name.toStdString();
    }
  }

  TEST_P(WidgetUploadHttpTest, NamesAreUniqueRegardlessOfCaseAndNotesAreUploadsToo)
  {
    const QByteArray pictureBytes = uniquePng(QSize(8, 8), 1);
    const QString picture = writeFile(QStringLiteral("p.png"), pictureBytes);
    const auto cleanUp = Async::makeGuard([&] { removeUnusedUploads(pictureBytes); });
    for (const QByteArray& json :
         {QByteArray(R"({"title":"Report"})"), QByteArray(R"({"title":"report"})"), QByteArray(), QByteArray()})
    {
      const CurlReply reply = postUpload(canvasA, picture, json);
      ASSERT_EQ(reply.status, 200) << reply.body.toStdString() << reply.error.toStdString();
    }
    // A note upload: no data part, or "NOTE" in any case beside one.
    const CurlReply note =
      postUpload(canvasA, {}, R"({"upload_type":"note","text":"Hello","background_color":"#ff0000"})");
    ASSERT_EQ(note.status, 200) << note.body.toStdString() << note.error.toStdString();
    EXPECT_EQ(note.json().value(QStringLiteral("widget_type")).toString(), QStringLiteral("Note"));
    EXPECT_EQ(note.json().value(QStringLiteral("text")).toString(), QStringLiteral("Hello"));
    const CurlReply shouted = postUpload(canvasA, picture, R"({"upload_type":"NOTE","title":"Shouted"})");
    ASSERT_EQ(shouted.status, 200) << shouted.body.toStdString() << shouted.error.toStdString();
    EXPECT_EQ(shouted.json().value(QStringLiteral("widget_type")).toString(), QStringLiteral("Note"));

    const CurlReply text = postUpload(canvasA, picture, R"({"upload_type":"text"})");
    EXPECT_EQ(text.status, 400) << text.body.toStdString();
    EXPECT_EQ(text.message(), QStringLiteral("Invalid upload_type text"));

    const auto found = entriesOnceThere(canvasA, 6);
    std::set<QString> names;
    std::set<QString> lowered;
    for (const auto& [name, entry] : found)
    {
      names.insert(name);
      lowered.insert(name.toLower());
    }
    EXPECT_EQ(names.size(), 6u) << ::testing::PrintToString(std::vector<QString>(names.begin(), names.end()));
    EXPECT_EQ(lowered.size(), names.size());
    EXPECT_TRUE(names.contains(QStringLiteral("Report")));
    EXPECT_TRUE(names.contains(QStringLiteral("Image")));
    EXPECT_TRUE(names.contains(QStringLiteral("Note")));
    EXPECT_TRUE(names.contains(QStringLiteral("Shouted")));
    EXPECT_EQ(names.size(), 6u);
    ASSERT_TRUE(found.contains(QStringLiteral("Note")));
    auto* noteItem = dynamic_cast<Fabrel::Note*>(found.at(QStringLiteral("Note"))->content());
    ASSERT_TRUE(noteItem);
    EXPECT_EQ(noteItem->text().value(), QStringLiteral("Hello"));
    EXPECT_EQ(noteItem->size().value(), (Geomi::SizeT<float>(300.0f, 300.0f)));
    EXPECT_EQ(noteItem->backgroundColor().value().red(), 1.0f);
    EXPECT_EQ(noteItem->backgroundColor().value().green(), 0.0f);
    EXPECT_TRUE(dynamic_cast<Fabrel::Note*>(found.at(QStringLiteral("Shouted"))->content()));
    // The refused upload added nothing.
    EXPECT_EQ(entries(canvasA).size(), 6u);
  }

  TEST_P(WidgetUploadHttpTest, DownloadByElementGivesTheUploadedBytes)
  {
    const QByteArray bytes = uniquePng(QSize(120, 90), 7);
    const CurlReply reply =
      postUpload(canvasB, writeFile(QStringLiteral("photo.png"), bytes), R"({"original_filename":"photo.png"})");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString() << reply.error.toStdString();
    const QByteArray id = reply.json().value(QStringLiteral("id")).toString().toUtf8();
    const auto found = entriesOnceThere(canvasB, 1);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(id, found.begin()->second->name());

    // The file becomes available once adopted.
    HttpReply download;
    EXPECT_TRUE(pump([&] {
      download = get("/api/v1/canvases/" + canvasB + "/images/" + id + "/download", token);
      return download.status == 200;
    }))
      << download.status << " " << download.body.toStdString();
    EXPECT_EQ(b3sum(download.body), b3sum(bytes));
    EXPECT_EQ(download.body.size(), bytes.size());
    EXPECT_TRUE(download.headers.value("content-disposition").contains("photo.png"))
      << download.headers.value("content-disposition").toStdString();

    // Items of the other kinds, by their ids; the id of one kind through the
    // route of another is not found.
    // A PDF's bytes hold the time it was written: made once.
    const QByteArray pdfBytesOnce = pdfFile();
    const QByteArray pdfId = addNativeAsset(canvasB, new Fabrel::PDFAsset(), pdfBytesOnce, QStringLiteral("paper.pdf"));
    const QByteArray videoId =
      addNativeAsset(canvasB, new Fabrel::VideoAsset(), mp4Bytes(), QStringLiteral("clip.mp4"));
    ASSERT_FALSE(pdfId.isEmpty());
    ASSERT_FALSE(videoId.isEmpty());
    const HttpReply pdf = get("/api/v1/canvases/" + canvasB + "/pdfs/" + pdfId + "/download", token);
    ASSERT_EQ(pdf.status, 200) << pdf.body.toStdString();
    EXPECT_EQ(b3sum(pdf.body), b3sum(pdfBytesOnce));
    EXPECT_TRUE(pdf.headers.value("content-disposition").contains("paper.pdf"))
      << pdf.headers.value("content-disposition").toStdString();
    const HttpReply video = get("/api/v1/canvases/" + canvasB + "/videos/" + videoId + "/download", token);
    ASSERT_EQ(video.status, 200) << video.body.toStdString();
    EXPECT_EQ(b3sum(video.body), b3sum(mp4Bytes()));
    const HttpReply videoAsImage = get("/api/v1/canvases/" + canvasB + "/images/" + videoId + "/download", token);
    EXPECT_EQ(videoAsImage.status, 404);
    EXPECT_EQ(videoAsImage.message(),
              QStringLiteral("Widget with type Image and id %1 was not found").arg(QString::fromUtf8(videoId)));
    const HttpReply pdfAsImage = get("/api/v1/canvases/" + canvasB + "/images/" + pdfId + "/download", token);
    EXPECT_EQ(pdfAsImage.status, 404);
    const HttpReply imageAsVideo = get("/api/v1/canvases/" + canvasB + "/videos/" + id + "/download", token);
    EXPECT_EQ(imageAsVideo.status, 404);
    EXPECT_EQ(imageAsVideo.message(),
              QStringLiteral("Widget with type Video and id %1 was not found").arg(QString::fromUtf8(id)));
    const HttpReply nothing = get("/api/v1/canvases/" + canvasB + "/images/nope/download", token);
    EXPECT_EQ(nothing.status, 404);
    // Notes have no download route.
    const HttpReply note = get("/api/v1/canvases/" + canvasB + "/notes/" + id + "/download", token);
    EXPECT_EQ(note.status, 400) << note.body.toStdString();
  }

  // A "source" in the query names no file for an upload: the request's own
  // upload is adopted, the named server file is neither moved nor stored.
  // (The model's own refusal of foreign sources: WidgetUploadModelTest.)
  TEST_P(WidgetUploadHttpTest, QuerySourceDoesNotReplaceTheUpload)
  {
    const QByteArray secret = someBytes(5000, 42);
    const QString serverFile = writeFile(QStringLiteral("server-file.bin"), secret);
    const QByteArray pictureBytes = uniquePng(QSize(8, 8), 2);
    const QString picture = writeFile(QStringLiteral("p.png"), pictureBytes);
    const CurlReply reply = postUpload(canvasA, picture, R"({"title":"Mine"})",
                                       "?source=" + QUrl::toPercentEncoding(serverFile) + "&title=Query");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString() << reply.error.toStdString();
    const auto found = entriesOnceThere(canvasA, 1);
    // The other query keys still replace the body's.
    ASSERT_TRUE(found.contains(QStringLiteral("Query")));
    auto* asset = dynamic_cast<Fabrel::ImageAsset*>(found.at(QStringLiteral("Query"))->content());
    ASSERT_TRUE(asset);
    EXPECT_TRUE(pump([&] { return asset->source().publicHashHex().toUtf8() == hexOf(pictureBytes); }));
    EXPECT_TRUE(pump([&] { return modelsAdopted() && leftUploadFolders({pictureBytes}).empty(); }));
    EXPECT_FALSE(storedItem(hexOf(secret)));
    EXPECT_EQ(readFile(serverFile), secret);
  }

  // The uploads folder lists each upload under the id its answer gave (its
  // entry's), in the folder's order; by that id the upload is read, and its
  // deletion takes the entry with it.
  TEST_P(WidgetUploadHttpTest, TheUploadsFolderListsItsUploadsByTheirIds)
  {
    const HttpReply empty = get("/api/v1/canvases/" + canvasA + "/uploads-folder", token);
    ASSERT_EQ(empty.status, 200) << empty.body.toStdString();
    EXPECT_EQ(empty.body.trimmed(), QByteArray("[]"));

    const QString picture = writeFile(QStringLiteral("p.png"), uniquePng(QSize(8, 8), 6));
    const CurlReply image = postUpload(canvasA, picture, R"({"title":"Plan"})");
    ASSERT_EQ(image.status, 200) << image.body.toStdString() << image.error.toStdString();
    const CurlReply note = postUpload(canvasA, {}, R"({"upload_type":"note","text":"listed"})");
    ASSERT_EQ(note.status, 200) << note.body.toStdString() << note.error.toStdString();
    const QString imageId = image.json().value(QStringLiteral("id")).toString();
    const QString noteId = note.json().value(QStringLiteral("id")).toString();
    EXPECT_NE(imageId, noteId);
    const auto found = entriesOnceThere(canvasA, 2);
    ASSERT_TRUE(found.contains(QStringLiteral("Plan")));
    ASSERT_TRUE(found.contains(QStringLiteral("Note")));
    EXPECT_EQ(imageId, QString::fromUtf8(found.at(QStringLiteral("Plan"))->name()));
    EXPECT_EQ(noteId, QString::fromUtf8(found.at(QStringLiteral("Note"))->name()));

    const HttpReply list = get("/api/v1/canvases/" + canvasA + "/uploads-folder", token);
    ASSERT_EQ(list.status, 200) << list.body.toStdString();
    std::map<QString, QJsonObject> listed;
    for (const QJsonValue& value : list.json().array())
      listed[value.toObject().value(QStringLiteral("id")).toString()] = value.toObject();
    ASSERT_EQ(listed.size(), 2u) << list.body.toStdString();
    ASSERT_TRUE(listed.contains(imageId)) << list.body.toStdString();
    ASSERT_TRUE(listed.contains(noteId)) << list.body.toStdString();
    EXPECT_EQ(listed.at(imageId).value(QStringLiteral("widget_type")).toString(), QStringLiteral("Image"));
    EXPECT_EQ(listed.at(imageId).value(QStringLiteral("title")).toString(), QStringLiteral("Plan"));
    EXPECT_EQ(listed.at(imageId).value(QStringLiteral("parent_id")).toString(), QStringLiteral("upload-folder"));
    EXPECT_EQ(listed.at(noteId).value(QStringLiteral("widget_type")).toString(), QStringLiteral("Note"));
    EXPECT_EQ(listed.at(noteId).value(QStringLiteral("text")).toString(), QStringLiteral("listed"));
    // The note's answer is what the list shows of it.
    EXPECT_EQ(listed.at(noteId), note.json());

    // Read one by one through the item routes, under the same id.
    const HttpReply read = get("/api/v1/canvases/" + canvasA + "/notes/" + noteId.toUtf8(), token);
    ASSERT_EQ(read.status, 200) << read.body.toStdString();
    EXPECT_EQ(read.json().object(), listed.at(noteId));
    const HttpReply asImage = get("/api/v1/canvases/" + canvasA + "/images/" + noteId.toUtf8(), token);
    EXPECT_EQ(asImage.status, 404) << asImage.body.toStdString();

    // A deletion by that id removes the entry, not only what it holds.
    const HttpReply removed = send("DELETE", "/api/v1/canvases/" + canvasA + "/notes/" + noteId.toUtf8(), token, {});
    ASSERT_EQ(removed.status, 200) << removed.body.toStdString();
    EXPECT_TRUE(pump([&] { return entries(canvasA).size() == 1; })) << entries(canvasA).size();
    EXPECT_TRUE(entries(canvasA).contains(QStringLiteral("Plan")));
    const HttpReply after = get("/api/v1/canvases/" + canvasA + "/uploads-folder", token);
    ASSERT_EQ(after.status, 200) << after.body.toStdString();
    ASSERT_EQ(after.json().array().size(), 1) << after.body.toStdString();
    EXPECT_EQ(after.json().array().at(0).toObject().value(QStringLiteral("id")).toString(), imageId);
  }

  TEST_P(WidgetUploadHttpTest, ItemsInsideTheUploadsFolderShowInNoItemList)
  {
    const QString picture = writeFile(QStringLiteral("p.png"), uniquePng(QSize(8, 8), 5));
    ASSERT_EQ(postUpload(canvasA, picture, {}).status, 200);
    ASSERT_EQ(postUpload(canvasA, {}, R"({"upload_type":"Note","text":"hidden"})").status, 200);
    entriesOnceThere(canvasA, 2);
    for (const QByteArray& route : {QByteArray("widgets"), QByteArray("images"), QByteArray("notes")})
    {
      SCOPED_TRACE(route.toStdString());
      const HttpReply list = get("/api/v1/canvases/" + canvasA + "/" + route, token);
      ASSERT_EQ(list.status, 200) << list.body.toStdString();
      ASSERT_TRUE(list.json().isArray()) << list.body.toStdString();
      for (const QJsonValue& value : list.json().array())
      {
        const QString type = value.toObject().value(QStringLiteral("widget_type")).toString();
        EXPECT_NE(value.toObject().value(QStringLiteral("id")).toString(), QStringLiteral("content"));
        EXPECT_NE(type, QStringLiteral("FolderItem"));
        EXPECT_NE(type, QStringLiteral("Folder"));
      }
      if (route != "widgets")
      {
        EXPECT_EQ(list.json().array().size(), 0) << list.body.toStdString();
      }
    }
  }

  // An editor whose canvas model is open loses the right to edit: the
  // server refuses the upload's transaction, the refusal is the answer,
  // nothing is filed, and the adoption of the upload ends all the same (the
  // model can be collected again).
  TEST_P(WidgetUploadHttpTest, RefusedTransactionIsAnsweredAndEndsTheAdoption)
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
    ASSERT_EQ(get("/api/v1/canvases/" + canvasA + "/widgets", editorToken).status, 200);
    permit(Tandel::Permission::View);

    const QByteArray bytes = uniquePng(QSize(9, 9), 11);
    const QString picture = writeFile(QStringLiteral("refused.png"), bytes);
    const auto cleanUp = Async::makeGuard([&] { removeUnusedUploads(bytes); });
    QStringList arguments{QStringLiteral("-H"), QStringLiteral("Private-Token: ") + QString::fromUtf8(editorToken),
                          QStringLiteral("-F"), QStringLiteral("data=@") + picture, url(canvasA, "uploads-folder")};
    const CurlReply reply = curl(arguments);
    EXPECT_EQ(reply.status, 403) << reply.body.toStdString() << reply.error.toStdString();
    EXPECT_FALSE(reply.message().isEmpty());
    // No empty upload folder stays behind: a file the store took before the
    // refusal leaves nothing to keep.
    std::set<QString> left;
    EXPECT_TRUE(pump([&] {
      left = leftUploadFolders({});
      return modelsAdopted() && left.empty();
    }))
      << ::testing::PrintToString(std::vector<QString>(left.begin(), left.end()));
    EXPECT_TRUE(entries(canvasA).empty());
  }

  // An upload the asset store cannot take (its free space under the reserve,
  // a disk with nothing free) is answered with status 507 and the reason,
  // never 200 with an empty item: the entry (or the image made through the
  // image route) is taken back, the store holds no item of the bytes, and
  // the upload's file and folder are gone.
  TEST_P(WidgetUploadHttpTest, UploadTheStoreCannotTakeIsAnsweredWithItsReasonAndLeavesNothing)
  {
    const std::shared_ptr<Tandel::AssetStorage> storage = server->tandel().assetStorage();
    constexpr uint64_t Reserve = uint64_t(512) * 1024 * 1024;
    storage->setFreeSpaceReserve(Reserve);
    const auto restore = Async::makeGuard([&] {
      storage->setFreeSpaceProbeForTesting({});
      storage->setFreeSpaceReserve(0);
    });
    struct Row
    {
      const char* name;
      uint64_t freeBytes;
    };
    const std::vector<Row> rows{{"under the reserve", Reserve - 1}, {"a full disk", 0}};
    int seed = 40;
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      storage->setFreeSpaceProbeForTesting([free = row.freeBytes] { return free; });
      const QByteArray bytes = uniquePng(QSize(12, 12), ++seed);
      const auto cleanUp = Async::makeGuard([&] { removeUnusedUploads(bytes); });
      const CurlReply reply = postUpload(canvasA, writeFile(QStringLiteral("full-%1.png").arg(seed), bytes), {});
      EXPECT_EQ(reply.status, 507) << reply.body.toStdString() << reply.error.toStdString();
      EXPECT_TRUE(reply.message().startsWith(QStringLiteral("The upload could not be stored: ")))
        << reply.body.toStdString();
      std::set<QString> left;
      EXPECT_TRUE(pump([&] {
        left = leftUploadFolders({bytes});
        return modelsAdopted() && left.empty();
      }))
        << ::testing::PrintToString(std::vector<QString>(left.begin(), left.end()));
      EXPECT_TRUE(entries(canvasA).empty());
      EXPECT_FALSE(storedItem(hexOf(bytes)));

      // The same through the image route, whose item takes the upload as
      // its file: no image is left in the canvas.
      const QByteArray imageBytes = uniquePng(QSize(13, 13), ++seed);
      const auto imageCleanUp = Async::makeGuard([&] { removeUnusedUploads(imageBytes); });
      const CurlReply image =
        curl({QStringLiteral("-H"), QStringLiteral("Private-Token: ") + QString::fromUtf8(token), QStringLiteral("-F"),
              QStringLiteral("data=@") + writeFile(QStringLiteral("img-%1.png").arg(seed), imageBytes),
              url(canvasA, "images")});
      EXPECT_EQ(image.status, 507) << image.body.toStdString() << image.error.toStdString();
      EXPECT_TRUE(image.message().startsWith(QStringLiteral("The upload could not be stored: ")))
        << image.body.toStdString();
      EXPECT_TRUE(pump([&] { return modelsAdopted() && leftUploadFolders({imageBytes}).empty(); }));
      const HttpReply images = get("/api/v1/canvases/" + canvasA + "/images", token);
      EXPECT_EQ(images.status, 200);
      EXPECT_TRUE(images.json().isArray() && images.json().array().isEmpty()) << images.body.toStdString();
      EXPECT_FALSE(storedItem(hexOf(imageBytes)));
    }
  }

  // An upload over the store's size limit ("system/asset-max-size") is the
  // client's mistake: 413 with the limit's reason, through the uploads
  // folder and through the image route, and nothing is kept; the store's
  // refusal is no ERROR line.
  TEST_P(WidgetUploadHttpTest, UploadOverTheSizeLimitAnswers413WithTheReason)
  {
    const std::shared_ptr<Tandel::AssetStorage> storage = server->tandel().assetStorage();
    const uint64_t limitBefore = storage->maxAssetSize();
    storage->setMaxAssetSize(1024);
    const auto restore = Async::makeGuard([&] { storage->setMaxAssetSize(limitBefore); });
    TestSupport::LogCapture log;
    int seed = 60;
    for (const char* route : {"uploads-folder", "images"})
    {
      SCOPED_TRACE(route);
      const QByteArray bytes = uniquePng(QSize(64, 64), ++seed) + QByteArray(4096, 'x');
      const auto cleanUp = Async::makeGuard([&] { removeUnusedUploads(bytes); });
      const QString file = writeFile(QStringLiteral("large-%1.png").arg(seed), bytes);
      const CurlReply reply =
        QLatin1String(route) == QLatin1String("images")
          ? curl({QStringLiteral("-H"), QStringLiteral("Private-Token: ") + QString::fromUtf8(token),
                  QStringLiteral("-F"), QStringLiteral("data=@") + file, url(canvasA, "images")})
          : postUpload(canvasA, file, {});
      EXPECT_EQ(reply.status, 413) << reply.body.toStdString() << reply.error.toStdString();
      EXPECT_EQ(reply.message(), QStringLiteral("The upload could not be stored: Asset size %1 exceeds the maximum of "
                                                "1024 bytes")
                                   .arg(bytes.size()))
        << reply.body.toStdString();
      EXPECT_TRUE(pump([&] { return modelsAdopted() && leftUploadFolders({bytes}).empty(); }));
      EXPECT_FALSE(storedItem(hexOf(bytes)));
    }
    EXPECT_TRUE(entries(canvasA).empty());
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList()) << log.texts().join(QLatin1Char('\n')).toStdString();
  }

  INSTANTIATE_TEST_SUITE_P(Storage, WidgetUploadHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace WidgetUploadHttpTestDetail
