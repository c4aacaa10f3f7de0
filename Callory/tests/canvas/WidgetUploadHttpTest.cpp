// WidgetUploadHttpTest.cpp - uploads into a canvas's uploads folder over real
// HTTP (curl's multipart form against the front end on 127.0.0.1, the engine
// server in both storage modes): each kind of file becomes its item class as
// the "content" of a named folder entry, names stay unique regardless of
// case, note uploads and bad upload types, the upload's temporary folder is
// removed once adopted, downloads by element give the uploaded bytes (b3sum),
// sources that are no upload of the request are refused without adding to
// the store, and nothing inside the uploads folder shows in item lists.
#include "requests/AssetRequestSupport.hpp"

#include <Callory/core/ElementTags.hpp>

#include <Attrix/AttributeTuple.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/CanvasItem.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/FolderItem.hpp>
#include <Fabrel/items/Note.hpp>
#include <Wendrel/AttributeValueTypes.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>

#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include <Async/ScopeGuard.hpp>

#include <TestSupport/SmallFileSystem.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

using namespace CalloryAssetTest;

namespace WidgetUploadHttpTestDetail
{
  /// The bytes of a small ISO media file: "ftyp" (isom) and a media box.
  QByteArray mp4Bytes()
  {
    QByteArray bytes = QByteArray::fromHex("00000018"
                                           "66747970"
                                           "69736f6d"
                                           "00000200"
                                           "69736f6d"
                                           "6d703431");
    const QByteArray media = someBytes(4000, 9);
    const quint32 size = quint32(media.size() + 8);
    bytes += char(size >> 24);
    bytes += char(size >> 16);
    bytes += char(size >> 8);
    bytes += char(size);
    bytes += "mdat";
    bytes += media;
    return bytes;
  }

  /// The outcome of one curl call: HTTP status and body.
  struct CurlReply
  {
    int status = 0;
    QByteArray body;
    QString error;
    [[nodiscard]] QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    [[nodiscard]] QString message() const { return json().value(QStringLiteral("msg")).toString(); }
  };

  /// The upload folders of the front end that exist now.
  std::set<QString> uploadFolders()
  {
    std::set<QString> names;
    const QDir temporary(QDir::tempPath());
    for (const QString& name : temporary.entryList({QStringLiteral("zorv-restapi-frontend-*")},
                                                   QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
    {
      struct stat info{};
      if (::lstat(QFile::encodeName(temporary.filePath(name)).constData(), &info) == 0 && info.st_uid == ::geteuid())
        names.insert(name);
    }
    return names;
  }

  class WidgetUploadHttpTest : public AssetRequestFixture
  {
  protected:
    void SetUp() override
    {
      AssetRequestFixture::SetUp();
      if (HasFatalFailure())
        return;
      ASSERT_TRUE(files.isValid());
      foldersBefore = uploadFolders();
      // The engine's canvas operators, which give every canvas its uploads
      // folder, are not part of this test program: the owner's client adds
      // the folder as they would.
      for (const QByteArray& canvasId : {canvasA, canvasB})
        ASSERT_NO_FATAL_FAILURE(addUploadsFolder(canvasId));
    }

    void addUploadsFolder(const QByteArray& canvasId)
    {
      const auto document = openCanvas(canvasId);
      ASSERT_TRUE(document);
      auto* folder = new Fabrel::Folder();
      folder->setName(QByteArrayLiteral("upload-folder"));
      folder->folderName = QStringLiteral("Upload folder");
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*document);
        transaction.addNode(*folder, document->documentRoot());
        committed = transaction.commit();
      }
      ASSERT_TRUE(settle(committed));
      ASSERT_EQ(TestSupport::failureText(committed), "ok");
      auto* canvas = dynamic_cast<Fabrel::SharedCanvas*>(&document->documentRoot());
      ASSERT_TRUE(pump([&] { return canvas && canvas->uploadFolder() == folder; }));
    }

    /// A file of the test holding `bytes`; its path.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
      const QString path = files.filePath(name);
      QFile file(path);
      EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      EXPECT_EQ(file.write(bytes), bytes.size());
      return path;
    }

    /// Runs curl to its end while Qt events (the REST object) keep running.
    CurlReply curl(const QStringList& arguments)
    {
      QProcess process;
      QStringList all{QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("-"), QStringLiteral("-w"),
                      QStringLiteral("\n%{http_code}")};
      all << arguments;
      process.start(QStringLiteral("curl"), all);
      CurlReply reply;
      if (!process.waitForStarted(10000))
      {
        reply.error = QStringLiteral("curl did not start");
        return reply;
      }
      QByteArray output;
      const bool ended = pump([&] {
        output += process.readAllStandardOutput();
        return process.state() == QProcess::NotRunning;
      });
      output += process.readAllStandardOutput();
      if (!ended || process.exitCode() != 0)
      {
        reply.error = QString::fromUtf8(process.readAllStandardError());
        return reply;
      }
      const int split = output.lastIndexOf('\n');
      reply.status = output.mid(split + 1).trimmed().toInt();
      reply.body = output.left(split);
      return reply;
    }

    QString url(const QByteArray& canvasId, const QByteArray& rest) const
    {
      return QStringLiteral("http://127.0.0.1:%1/api/v1/canvases/%2/%3")
        .arg(port)
        .arg(QString::fromUtf8(canvasId), QString::fromUtf8(rest));
    }

    /// A multipart POST to the uploads folder of `canvasId`: the file as the
    /// "data" part (none when empty), `json` as the "json" part (none when
    /// empty); `query` is appended to the route.
    CurlReply postUpload(const QByteArray& canvasId, const QString& file, const QByteArray& json,
                         const QByteArray& query = {})
    {
      QStringList arguments{QStringLiteral("-H"), QStringLiteral("Private-Token: ") + QString::fromUtf8(token)};
      if (!file.isEmpty())
        arguments << QStringLiteral("-F") << QStringLiteral("data=@") + file;
      if (!json.isEmpty())
        arguments << QStringLiteral("--form-string") << QStringLiteral("json=") + QString::fromUtf8(json);
      arguments << url(canvasId, "uploads-folder" + query);
      return curl(arguments);
    }

    /// The entries of the uploads folder of `canvasId` in the owner's native
    /// replica: folder-item-name to entry.
    std::map<QString, Fabrel::FolderItem*> entries(const QByteArray& canvasId)
    {
      std::map<QString, Fabrel::FolderItem*> result;
      const auto document = openCanvas(canvasId);
      auto* canvas = document ? dynamic_cast<Fabrel::SharedCanvas*>(&document->documentRoot()) : nullptr;
      Fabrel::Folder* folder = canvas ? canvas->uploadFolder() : nullptr;
      if (!folder)
        return result;
      for (const auto& child : folder->attributes())
        if (auto* entry = dynamic_cast<Fabrel::FolderItem*>(child.second))
          result[entry->folderItemName.value()] = entry;
      return result;
    }

    /// Waits until the native replica has `count` entries in the uploads
    /// folder of `canvasId`; them.
    std::map<QString, Fabrel::FolderItem*> entriesOnceThere(const QByteArray& canvasId, size_t count)
    {
      std::map<QString, Fabrel::FolderItem*> found;
      EXPECT_TRUE(pump([&] {
        found = entries(canvasId);
        return found.size() >= count;
      }))
        << "uploads folder entries: " << found.size();
      return found;
    }

    /// Every canvas model of the REST core is done adopting files.
    bool modelsAdopted()
    {
      for (const auto& entry : Callory::CalloryTestAccess::d(*callory).widgetTreeModels)
        if (entry.model && entry.model->hasUploadingAssets())
          return false;
      return true;
    }

    /// The upload folders made since the test began that still exist.
    std::set<QString> newUploadFolders() const
    {
      std::set<QString> left;
      for (const QString& name : uploadFolders())
        if (!foldersBefore.contains(name))
          left.insert(name);
      return left;
    }

    /// The upload folders made since the test began that this test's
    /// uploads may have left: empty ones (an adopted file's folder) and
    /// those holding one of `ours`. (Other test programs on the machine make
    /// and keep folders of their own meanwhile.)
    std::set<QString> leftUploadFolders(const std::vector<QByteArray>& ours) const
    {
      std::set<QString> left;
      for (const QString& name : newUploadFolders())
      {
        const QDir folder(QDir(QDir::tempPath()).filePath(name));
        if (folder.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        {
          left.insert(name);
          continue;
        }
        QFile file(folder.filePath(QStringLiteral("upload")));
        if (file.open(QIODevice::ReadOnly) && std::find(ours.begin(), ours.end(), file.readAll()) != ours.end())
          left.insert(name);
      }
      return left;
    }

    /// The BLAKE3 digest that Debian's b3sum gives for `bytes`.
    QByteArray b3sum(const QByteArray& bytes)
    {
      QProcess process;
      process.start(QStringLiteral("b3sum"), {QStringLiteral("--no-names")});
      if (!process.waitForStarted(10000))
        return "<b3sum did not start>";
      process.write(bytes);
      process.closeWriteChannel();
      process.waitForFinished(30000);
      return process.readAllStandardOutput().trimmed();
    }

    /// Adds `item` under the root of `canvasId` through the owner's engine
    /// client with `data` as its file `fileName`, once the server stored it
    /// and the REST core's copies know it; the item's id.
    QByteArray addNativeAsset(const QByteArray& canvasId, Fabrel::Asset* item, const QByteArray& data,
                              const QString& fileName)
    {
      const auto document = openCanvas(canvasId);
      if (!document)
        return {};
      const QString path = writeFile(QStringLiteral("native-") + fileName, data);
      item->initName();
      const QByteArray id = item->name();
      Fabrel::AssetFile::SetAssetFuture set = item->source().setAssetFromFile(path, fileName);
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*document);
        transaction.addNode(*item, document->documentRoot());
        committed = transaction.commit();
      }
      EXPECT_TRUE(settle(committed));
      EXPECT_EQ(TestSupport::failureText(committed), "ok");
      EXPECT_TRUE(settle(set.done));
      EXPECT_EQ(TestSupport::failureText(set.done), "ok");
      auto flushed = connection->flush();
      EXPECT_TRUE(settle(flushed));
      const QByteArray hash = QByteArray::fromHex(hexOf(data));
      EXPECT_TRUE(pump([&] {
        const auto stored = server->tandel().assetStorage()->item(hash);
        return stored && stored->verified.load() && restCopiesKnow(canvasId, hash);
      }));
      return id;
    }

    /// Removes the front end's upload folders, made since the test began,
    /// whose file holds `bytes`: the uploads of refused requests, which no
    /// model adopted.
    void removeUnusedUploads(const QByteArray& bytes)
    {
      for (const QString& name : newUploadFolders())
      {
        const QDir folder(QDir(QDir::tempPath()).filePath(name));
        QFile file(folder.filePath(QStringLiteral("upload")));
        if (file.open(QIODevice::ReadOnly) && file.readAll() == bytes)
          QDir(folder).removeRecursively();
      }
    }

  public:
    /// `pump` for the helpers outside the fixture.
    bool pumpFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) { return pump(done, timeout); }

  protected:
    QTemporaryDir files;
    std::set<QString> foldersBefore;
  };

  struct UploadKind
  {
    const char* fileName;
    QByteArray (*bytes)();
    const char* widgetType;
    const char* defaultName;
  };

  /// A PNG as pngBytes makes it, with this process's id in a text chunk:
  /// test programs running at the same time upload different bytes, so that
  /// each finds only its own upload folders.
  QByteArray uniquePng(const QSize& size, int seed)
  {
    QImage image = QImage::fromData(pngBytes(size, seed), "PNG");
    image.setText(QStringLiteral("process"), QString::number(::getpid()));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
  }

  QByteArray pngFile() { return uniquePng(QSize(64, 48), 3); }
  QByteArray pdfFile() { return pdfBytes({QSizeF(200, 100)}); }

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
  // a disk with nothing free) is answered with status 500 and the reason,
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
      EXPECT_EQ(reply.status, 500) << reply.body.toStdString() << reply.error.toStdString();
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
      EXPECT_EQ(image.status, 500) << image.body.toStdString() << image.error.toStdString();
      EXPECT_TRUE(image.message().startsWith(QStringLiteral("The upload could not be stored: ")))
        << image.body.toStdString();
      EXPECT_TRUE(pump([&] { return modelsAdopted() && leftUploadFolders({imageBytes}).empty(); }));
      const HttpReply images = get("/api/v1/canvases/" + canvasA + "/images", token);
      EXPECT_EQ(images.status, 200);
      EXPECT_TRUE(images.json().isArray() && images.json().array().isEmpty()) << images.body.toStdString();
      EXPECT_FALSE(storedItem(hexOf(imageBytes)));
    }
  }

  /// What the server answered to an upload's head alone.
  struct HeadOnlyReply
  {
    int status = 0;
    QString message;
    /// Everything the server sent, heads included.
    QByteArray raw;
    /// The server closed the connection after the answer.
    bool closed = false;
    /// From sending the head to the end of the answer.
    qint64 elapsedMs = -1;
  };

  /// Sends only the head of an upload to the uploads folder of `canvasId`
  /// announcing `announced` body bytes, none of which is ever sent, and
  /// reads until the server closes the connection (or 20 s passed).
  HeadOnlyReply postHeadOnly(WidgetUploadHttpTest& test, uint16_t port, const QByteArray& canvasId,
                             const QByteArray& token, qint64 announced, bool expectContinue)
  {
    HeadOnlyReply reply;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!test.pumpFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, std::chrono::seconds(10)))
      return reply;
    QByteArray head = "POST /api/v1/canvases/" + canvasId + "/uploads-folder HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.isEmpty())
      head += "Private-Token: " + token + "\r\n";
    if (expectContinue)
      head += "Expect: 100-continue\r\n";
    head += "Content-Type: multipart/form-data; boundary=bnd\r\nContent-Length: " + QByteArray::number(announced) +
            "\r\n\r\n";
    QElapsedTimer timer;
    timer.start();
    socket.write(head);
    reply.closed = test.pumpFor(
      [&] {
        reply.raw += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
      },
      std::chrono::seconds(20));
    reply.raw += socket.readAll();
    reply.elapsedMs = timer.elapsed();
    const int lineEnd = reply.raw.indexOf("\r\n");
    const QList<QByteArray> statusLine = reply.raw.left(lineEnd).split(' ');
    if (statusLine.size() >= 2)
      reply.status = statusLine[1].toInt();
    const int bodyStart = reply.raw.indexOf("\r\n\r\n");
    if (bodyStart >= 0)
      reply.message =
        QJsonDocument::fromJson(reply.raw.mid(bodyStart + 4)).object().value(QStringLiteral("msg")).toString();
    return reply;
  }

  // An upload whose caller may not upload there is answered from its head
  // alone, with the status and text a creation by that caller gets, however
  // large the body it announces: nothing of the body is waited for ("100
  // Continue" is never sent), nothing is stored, and the connection closes.
  TEST_P(WidgetUploadHttpTest, RefusedUploadIsAnsweredBeforeItsBody)
  {
    const Tandel::User viewer = addUser(QStringLiteral("viewer@example.com"));
    const QByteArray viewerToken = apiToken(viewer);
    const Tandel::User stranger = addUser(QStringLiteral("stranger@example.com"));
    const QByteArray strangerToken = apiToken(stranger);
    auto entry = server->tandel().serverIndex()->findNodeForCanvas(canvasA);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(
      server->tandel().permissionManager()->setUserPermissionOverride(viewer.id, entry, Tandel::Permission::View));
    auto written = server->tandel().permissionManager()->whenWritten();
    ASSERT_TRUE(settle(written));

    // A canvas without an uploads folder, which an upload needs.
    const QByteArray bare = addCanvas(QStringLiteral("Bare"), owner.id);
    ASSERT_FALSE(bare.isEmpty());

    struct Row
    {
      const char* name;
      QByteArray token;
      QByteArray canvasId;
      int status;
      QString message;
      /// A JSON creation of a note by that caller is refused alike.
      bool asANote = true;
    };
    const std::vector<Row> rows = {
      {"bad token", "no-such-token", canvasA, 403, QStringLiteral("Invalid token")},
      {"missing canvas", token, "no-such-canvas", 404, {}},
      {"no right", strangerToken, canvasA, 403, {}},
      {"view only", viewerToken, canvasA, 403, QStringLiteral("View-only users cannot create elements")},
      {"guest without link", {}, canvasA, 401, QStringLiteral("The request should be authenticated")},
      {"guest on a missing canvas", {}, "no-such-canvas", 404, QStringLiteral("Failed to find canvas no-such-canvas")},
      {"no uploads folder", token, bare, 500, QStringLiteral("Can't find uploads-folder node"), false},
    };
    const qint64 announced = qint64(256) << 20;
    bool expectContinue = false;
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      expectContinue = !expectContinue;
      // What a creation on that canvas by that caller is answered: the
      // upload is answered alike.
      QString expected = row.message;
      if (row.asANote)
      {
        const HttpReply creation = send("POST", "/api/v1/canvases/" + row.canvasId + "/notes", row.token, "{}");
        EXPECT_EQ(creation.status, row.status) << creation.body.toStdString();
        if (!row.message.isEmpty())
        {
          EXPECT_EQ(creation.message(), row.message);
        }
        expected = creation.message();
      }

      const HeadOnlyReply reply = postHeadOnly(*this, port, row.canvasId, row.token, announced, expectContinue);
      EXPECT_EQ(reply.status, row.status) << reply.raw.toStdString();
      EXPECT_EQ(reply.message, expected) << reply.raw.toStdString();
      EXPECT_FALSE(reply.message.isEmpty());
      EXPECT_TRUE(reply.closed) << reply.raw.toStdString();
      EXPECT_FALSE(reply.raw.contains("100 Continue")) << reply.raw.toStdString();
      // Well before the front end would give up on a body that does not come.
      EXPECT_LT(reply.elapsedMs, 15000);
      EXPECT_TRUE(newUploadFolders().empty());
    }
    EXPECT_TRUE(entries(canvasA).empty());
  }

  // A guest whose canvas link admits editors uploads without a token: the
  // check lets the body through, the file is stored with its hash and filed
  // in the uploads folder. A link that admits viewers only refuses the
  // upload from its head.
  TEST_P(WidgetUploadHttpTest, GuestWithALinkPermissionUploads)
  {
    const auto linkPermission = [&](const QByteArray& canvasId, const char* level) {
      const HttpReply changed = send("POST", "/api/v1/canvases/" + canvasId + "/permissions", token,
                                     QByteArray(R"({"link_permission":")") + level + R"("})");
      ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    };
    ASSERT_NO_FATAL_FAILURE(linkPermission(canvasB, "view"));
    const HeadOnlyReply viewer = postHeadOnly(*this, port, canvasB, {}, qint64(64) << 20, true);
    EXPECT_EQ(viewer.status, 403) << viewer.raw.toStdString();
    EXPECT_EQ(viewer.message, QStringLiteral("View-only users cannot create elements"));
    EXPECT_TRUE(viewer.closed);
    EXPECT_TRUE(entries(canvasB).empty());

    ASSERT_NO_FATAL_FAILURE(linkPermission(canvasA, "edit"));
    const QByteArray bytes = uniquePng(QSize(20, 16), 17);
    const QString picture = writeFile(QStringLiteral("guest.png"), bytes);
    // curl asks for leave to send the body ("Expect: 100-continue") and
    // gets it once the check passed.
    const CurlReply reply = curl({QStringLiteral("-H"), QStringLiteral("Expect: 100-continue"), QStringLiteral("-F"),
                                  QStringLiteral("data=@") + picture, QStringLiteral("-F"),
                                  QStringLiteral(R"(json={"title":"From a guest"})"), url(canvasA, "uploads-folder")});
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString() << reply.error.toStdString();
    const auto found = entriesOnceThere(canvasA, 1);
    ASSERT_TRUE(found.contains(QStringLiteral("From a guest")));
    auto* asset = dynamic_cast<Fabrel::ImageAsset*>(found.at(QStringLiteral("From a guest"))->content());
    ASSERT_TRUE(asset);
    const QByteArray hex = hexOf(bytes);
    EXPECT_TRUE(pump([&] { return asset->source().publicHashHex().toUtf8() == hex; }))
      << asset->source().publicHashHex().toStdString();
    const auto stored = storedItem(hex);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(pump([&] { return stored->verified.load(); }));
    EXPECT_EQ(b3sum(readFile(stored->filePath)), b3sum(bytes));
    EXPECT_EQ(readFile(stored->filePath), bytes);
    EXPECT_TRUE(pump([&] { return modelsAdopted() && leftUploadFolders({bytes}).empty(); }));
  }
  /// The uploads test over a store whose folder is a real file system of
  /// 16 MiB (a tmpfs): the upload's file lies on another one, so the store
  /// copies it and the copy runs out of space for real.
  class WidgetUploadFullDiskTest : public WidgetUploadHttpTest
  {
  protected:
    void prepareServer(TandelTest::ServerFixture& fixture) override
    {
      small = std::make_unique<TestSupport::SmallFileSystem>(fixture.settings.assetDir(), 16 * 1024 * 1024);
    }

    /// The files below the store's folder but the test's filler and those
    /// of the uploads stored whole (`kept`).
    QStringList storeFiles() const
    {
      QStringList found;
      QDirIterator it(small->folder(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
      while (it.hasNext())
      {
        const QString path = it.next();
        const QString name = QFileInfo(path).fileName();
        if (name != QLatin1String("filler") && !kept.contains(name.left(64)))
          found << path;
      }
      return found;
    }

    std::unique_ptr<TestSupport::SmallFileSystem> small;
    /// Hex public hashes of the uploads stored whole.
    std::set<QString> kept;
  };

  // An upload into a store whose disk is really full, from the first byte or
  // in the middle of the file, and one refused by the free-space reserve that
  // the small disk is under: 500 with the reason; the entry is taken back,
  // and neither the store (file, item) nor the temporary folder keeps
  // anything of it. With the space back the same upload is stored.
  TEST_P(WidgetUploadFullDiskTest, UploadOnAFullDiskIsAnsweredWithTheReasonAndLeavesNothing)
  {
    if (!small->mounted())
      GTEST_SKIP() << small->reason().toStdString();
    const std::shared_ptr<Tandel::AssetStorage> storage = server->tandel().assetStorage();
    const uint64_t reserveBefore = storage->freeSpaceReserve();
    const auto restore = Async::makeGuard([&] { storage->setFreeSpaceReserve(reserveBefore); });
    struct Row
    {
      const char* name;
      // Bytes left free before the upload; none: not filled.
      std::optional<uint64_t> leave;
      uint64_t reserve;
      const char* reason;
    };
    const std::vector<Row> rows{
      {"nothing free", 0, 0, "No space left on device"},
      {"out of space in the middle", 1024 * 1024, 0, "No space left on device"},
      {"under the reserve", std::nullopt, uint64_t(512) * 1024 * 1024, "Not enough free space in the asset store"},
    };
    int seed = 70;
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      storage->setFreeSpaceReserve(row.reserve);
      if (row.leave)
      {
        ASSERT_TRUE(small->fill(*row.leave));
      }
      // 3 MiB that no other program uploads: this process's id and the seed
      // lead, a pattern follows.
      QByteArray bytes = "zorv full-disk upload " + QByteArray::number(::getpid()) + " " + QByteArray::number(++seed);
      bytes.resize(3 * 1024 * 1024);
      for (int i = 64; i < bytes.size(); ++i)
        bytes[i] = char((uint32_t(i) * 2654435761u + uint32_t(seed)) >> 11);
      const auto cleanUp = Async::makeGuard([&] { removeUnusedUploads(bytes); });
      const size_t entriesBefore = entries(canvasA).size();
      const CurlReply reply = postUpload(canvasA, writeFile(QStringLiteral("full-%1.bin").arg(seed), bytes), {});
      EXPECT_EQ(reply.status, 500) << reply.body.toStdString() << reply.error.toStdString();
      EXPECT_TRUE(
        reply.message().startsWith(QStringLiteral("The upload could not be stored: %1").arg(QLatin1String(row.reason))))
        << reply.body.toStdString();
      std::set<QString> left;
      EXPECT_TRUE(pump([&] {
        left = leftUploadFolders({bytes});
        return modelsAdopted() && left.empty();
      }))
        << ::testing::PrintToString(std::vector<QString>(left.begin(), left.end()));
      EXPECT_EQ(entries(canvasA).size(), entriesBefore);
      // The store's file is gone with the answer; the item (held a moment by
      // the taken-back entry) soon after.
      EXPECT_EQ(storeFiles(), QStringList());
      EXPECT_TRUE(pump([&] { return !storedItem(hexOf(bytes)); }));

      // The space back: the same bytes are stored whole.
      storage->setFreeSpaceReserve(0);
      QFile::remove(small->folder() + QStringLiteral("/filler"));
      const CurlReply stored = postUpload(canvasA, writeFile(QStringLiteral("again-%1.bin").arg(seed), bytes), {});
      ASSERT_EQ(stored.status, 200) << stored.body.toStdString() << stored.error.toStdString();
      EXPECT_EQ(stored.json().value(QStringLiteral("hash")).toString().toUtf8(), hexOf(bytes));
      EXPECT_TRUE(pump([&] {
        const auto item = storedItem(hexOf(bytes));
        return item && item->verified.load() && modelsAdopted();
      }));
      kept.insert(QString::fromLatin1(hexOf(bytes)));
    }
  }

  INSTANTIATE_TEST_SUITE_P(Storage, WidgetUploadFullDiskTest, CalloryTest::bothStorages(),
                           CalloryTest::storageParamName);

  INSTANTIATE_TEST_SUITE_P(Storage, WidgetUploadHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace WidgetUploadHttpTestDetail
