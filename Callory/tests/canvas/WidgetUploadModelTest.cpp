// WidgetUploadModelTest.cpp - the canvas model's uploads and downloads called
// as the REST core calls them, with the answers recorded as the front end
// receives them (a real canvas replica on a real engine server, both storage
// modes, upload files made in the temporary folder as the front end makes
// them): adoptions in flight, sources that are no upload of the request,
// refused upload types, names of uploads in flight together, and downloads
// by element.
#include "support/ModelTestSupport.hpp"

#include <Callory/base/Request.hpp>
#include <Callory/canvas/WidgetTreeModel.hpp>
#include <Callory/core/ElementTags.hpp>
#include <Callory/core/ServedFiles.hpp>
#include <Callory/core/UploadFiles.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/FolderItem.hpp>
#include <Fabrel/items/Note.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <Async/ScopeGuard.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace CalloryModelTest;

namespace WidgetUploadModelTestDetail
{
  QByteArray pngOf(int seed)
  {
    QImage image(16, 12, QImage::Format_RGB32);
    image.fill(qRgb(seed * 40 % 256, 90, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
  }

  QByteArray hexOf(const QByteArray& data)
  {
    return Tandel::AssetStorage::publicHash(Tandel::AssetStorage::privateHashData(data)).toHex();
  }

  class WidgetUploadModelTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      if (HasFatalFailure())
        return;
      ASSERT_TRUE(local.isValid());
      remakeWithRealModels();
      user = addUser(true);
      owner = ownerFor(tokenOf(user), "10.9.6.1");
      canvasId = QString::fromUtf8(addCanvas(user.id, QString()));
      model = openModel(canvasId);
      ASSERT_TRUE(model);
      // The engine's canvas operators, which give a canvas its uploads
      // folder, are not part of this program: the folder is added as they
      // would add it.
      auto* folder = new Fabrel::Folder();
      folder->setName(QByteArrayLiteral("upload-folder"));
      Async::Future<Async::Unit> added = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*model->document());
        transaction.addNode(*folder, model->document()->documentRoot());
        added = transaction.commit();
      }
      ASSERT_TRUE(settle(added));
      ASSERT_EQ(outcomeOf(added), "ok");
      ASSERT_TRUE(pump([&] { return uploadsFolder() == folder; }));
    }

    void TearDown() override
    {
      model.reset();
      owner.reset();
      for (const QString& folder : madeFolders)
        QDir(folder).removeRecursively();
      ModelTest::TearDown();
    }

    std::shared_ptr<Callory::WidgetTreeModel> openModel(const QString& canvasId)
    {
      return std::dynamic_pointer_cast<Callory::WidgetTreeModel>(document(owner, user, canvasId, GCI_CANVAS));
    }

    Fabrel::Folder* uploadsFolder() const
    {
      Fabrel::SharedCanvas* canvas = model->sharedCanvas();
      return canvas ? canvas->uploadFolder() : nullptr;
    }

    /// The entries of the uploads folder by "folder-item-name".
    std::map<QString, Fabrel::FolderItem*> entries() const
    {
      std::map<QString, Fabrel::FolderItem*> found;
      if (Fabrel::Folder* folder = uploadsFolder())
        for (const auto& child : folder->attributes())
          if (auto* entry = dynamic_cast<Fabrel::FolderItem*>(child.second))
            found[entry->folderItemName.value()] = entry;
      return found;
    }

    /// An upload file as the front end makes one: TEMP/zorv-restapi-frontend-
    /// XXXXXX (mode 0700) with the file "upload" (mode 0600) holding `bytes`.
    QString makeUpload(const QByteArray& bytes)
    {
      QByteArray pattern = QFile::encodeName(QDir(QDir::tempPath()).absolutePath()) + "/zorv-restapi-frontend-XXXXXX";
      if (!::mkdtemp(pattern.data()))
      {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return {};
      }
      madeFolders.push_back(QFile::decodeName(pattern));
      const QString path = QFile::decodeName(pattern) + QStringLiteral("/upload");
      const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
      ::close(fd);
      return path;
    }

    static Callory::Request requestOf(int requestId)
    {
      Callory::Request request;
      request.requestId = requestId;
      return request;
    }

    void createUpload(int requestId, const Callory::VariantMap& parameters)
    {
      model->createElement(requestOf(requestId), typeid(Callory::Upload), parameters);
    }

    /// What `requestId` received: data texts as they are, statuses as
    /// "code message".
    static std::vector<std::string> texts(int requestId)
    {
      std::vector<std::string> result;
      for (const auto& answer : CalloryConnTest::answersTo(requestId))
        result.push_back(answer.isStatus ? std::to_string(answer.code) + " " + answer.text : answer.text);
      return result;
    }

    /// The one answer of `requestId`, once it came.
    std::string answer(int requestId)
    {
      EXPECT_TRUE(pump([&] { return !texts(requestId).empty(); })) << "no answer to " << requestId;
      const std::vector<std::string> all = texts(requestId);
      EXPECT_EQ(all.size(), 1u) << ::testing::PrintToString(all);
      return all.empty() ? std::string() : all.front();
    }

    static QJsonObject objectOf(const std::string& text)
    {
      return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    }

    std::shared_ptr<Tandel::AssetStorage::Item> storedItem(const QByteArray& bytes)
    {
      return server().assetStorage()->item(QByteArray::fromHex(hexOf(bytes)));
    }

    QTemporaryDir local;
    std::vector<QString> madeFolders;
    QString canvasId;
    Tandel::User user;
    std::shared_ptr<Callory::ConnectionOwner> owner;
    std::shared_ptr<Callory::WidgetTreeModel> model;
  };

  TEST_P(WidgetUploadModelTest, AdoptionIsInFlightUntilTheFileIsStoredAndItsFolderIsGone)
  {
    const QByteArray bytes = pngOf(1);
    const QString path = makeUpload(bytes);
    ASSERT_FALSE(model->hasUploadingAssets());
    createUpload(1, {{QStringLiteral("source"), path}, {QStringLiteral("original_filename"), QStringLiteral("a.png")}});
    // Started, not finished: nothing has run on the main thread since.
    EXPECT_TRUE(model->hasUploadingAssets());

    const QJsonObject created = objectOf(answer(1));
    EXPECT_EQ(created.value(QStringLiteral("widget_type")).toString(), QStringLiteral("Image"));
    // The upload is named by its entry of the uploads folder.
    const QString id = created.value(QStringLiteral("id")).toString();
    EXPECT_NE(id, QStringLiteral("content"));
    EXPECT_EQ(id.size(), 36) << id.toStdString();
    EXPECT_EQ(created.value(QStringLiteral("original_filename")).toString(), QStringLiteral("a.png"));
    ASSERT_TRUE(pump([&] { return !model->hasUploadingAssets(); }));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(path).path()));
    const auto stored = storedItem(bytes);
    ASSERT_TRUE(stored);

    // The download by element names the stored file and the original name.
    model->getAsset(requestOf(2), typeid(Fabrel::ImageAsset), id);
    const QJsonObject download = objectOf(answer(2));
    EXPECT_EQ(download.value(QStringLiteral("msg")).toString(), Callory::ServedFiles::canonicalPath(stored->filePath));
    EXPECT_EQ(download.value(QStringLiteral("original-filename")).toString(), QStringLiteral("a.png"));
    EXPECT_EQ(download.keys(), (QStringList{QStringLiteral("msg"), QStringLiteral("original-filename")}));
  }

  TEST_P(WidgetUploadModelTest, SourcesThatAreNoUploadOfTheRequestAreRefusedAndAddNothing)
  {
    const QByteArray secret = pngOf(7);
    const QString serverFile = local.filePath(QStringLiteral("server-file.png"));
    {
      QFile file(serverFile);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(secret);
    }
    const QString temporary = QDir(QDir::tempPath()).absolutePath();
    const QString tag = QString::number(::getpid());
    // A look-alike folder readable by everyone.
    const QString planted = temporary + QStringLiteral("/zorv-restapi-frontend-planted") + tag;
    // A private folder whose "upload" is a link to the server file.
    const QString linked = temporary + QStringLiteral("/zorv-restapi-frontend-linked") + tag;
    // A link in the temporary folder to a private folder elsewhere.
    const QString elsewhere = local.filePath(QStringLiteral("elsewhere"));
    const QString folderLink = temporary + QStringLiteral("/zorv-restapi-frontend-folderlink") + tag;
    for (const QString& folder : {planted, linked, elsewhere})
    {
      ASSERT_TRUE(QDir().mkpath(folder));
      madeFolders.push_back(folder);
    }
    const auto removeLink = Async::makeGuard([&] { ::unlink(QFile::encodeName(folderLink).constData()); });
    ::chmod(QFile::encodeName(planted).constData(), 0755);
    ::chmod(QFile::encodeName(linked).constData(), 0700);
    ::chmod(QFile::encodeName(elsewhere).constData(), 0700);
    for (const QString& file : {planted + QStringLiteral("/upload"), elsewhere + QStringLiteral("/upload")})
    {
      QFile out(file);
      ASSERT_TRUE(out.open(QIODevice::WriteOnly));
      out.write(secret);
    }
    ASSERT_EQ(::symlink(QFile::encodeName(serverFile).constData(), QFile::encodeName(linked + "/upload").constData()),
              0);
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(folderLink).constData()), 0);
    const QString real = makeUpload(secret);

    const std::vector<QString> sources = {
      serverFile,
      planted + QStringLiteral("/upload"),
      linked + QStringLiteral("/upload"),
      folderLink + QStringLiteral("/upload"),
      QStringLiteral("/etc/passwd"),
      QStringLiteral("upload"),
      // A real upload reached through "..".
      planted + QStringLiteral("/../") + QFileInfo(QFileInfo(real).path()).fileName() + QStringLiteral("/upload"),
    };
    int requestId = 10;
    for (const QString& source : sources)
    {
      SCOPED_TRACE(source.toStdString());
      for (const char* type : {"", "asset", "Asset"})
      {
        createUpload(++requestId, {{QStringLiteral("source"), source}, {QStringLiteral("upload_type"), type}});
        EXPECT_EQ(answer(requestId), "4 source must be an upload of this request");
      }
    }
    EXPECT_FALSE(model->hasUploadingAssets());
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(storedItem(secret));
    EXPECT_TRUE(QFileInfo::exists(planted + QStringLiteral("/upload")));
    EXPECT_TRUE(QFileInfo::exists(elsewhere + QStringLiteral("/upload")));
    EXPECT_TRUE(QFileInfo::exists(real));
    EXPECT_TRUE(QFileInfo::exists(serverFile));
  }

  // The request's upload passed its check, then its name was made a link to
  // a file of the server before the adoption opened it: the adoption is
  // refused and nothing of that file is stored (no copy by name).
  TEST_P(WidgetUploadModelTest, AnUploadSwappedAfterItsCheckIsNotAdopted)
  {
    const QByteArray secret = pngOf(9);
    const QString serverFile = local.filePath(QStringLiteral("server-file.png"));
    {
      QFile file(serverFile);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(secret);
    }
    const QString path = makeUpload(pngOf(10));
    ASSERT_TRUE(Callory::isUploadFile(path));
    const QByteArray name = QFile::encodeName(path);
    ASSERT_EQ(::unlink(name.constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(serverFile).constData(), name.constData()), 0);

    auto* image = new Fabrel::ImageAsset();
    image->initName();
    Async::Future<Async::Unit> adopted = model->setSource(image->source(), path);
    Async::Future<Async::Unit> added = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*model->document());
      transaction.addNode(*image, model->document()->documentRoot());
      added = transaction.commit();
    }
    ASSERT_TRUE(settle(added));
    ASSERT_EQ(outcomeOf(added), "ok");
    ASSERT_TRUE(settle(adopted));
    EXPECT_EQ(outcomeOf(adopted), "other " + path.toStdString() + " is no upload of this request");
    ASSERT_TRUE(pump([&] { return !model->hasUploadingAssets(); }));
    EXPECT_FALSE(storedItem(secret));
    EXPECT_FALSE(storedItem(pngOf(10)));
    EXPECT_TRUE(QFileInfo::exists(serverFile));
  }

  TEST_P(WidgetUploadModelTest, UploadTypesAndMissingSourcesAreRefused)
  {
    struct Case
    {
      Callory::VariantMap parameters;
      std::string expected;
    };
    const std::vector<Case> cases = {
      {{{QStringLiteral("upload_type"), QStringLiteral("text")}}, "4 Invalid upload_type text"},
      {{{QStringLiteral("upload_type"), 5.0}}, "4 Invalid upload_type 5"},
      {{{QStringLiteral("upload_type"), QStringLiteral(" note")}}, "4 Invalid upload_type  note"},
      {{}, "1 asset upload has empty source"},
      {{{QStringLiteral("upload_type"), QStringLiteral("ASSET")}}, "1 asset upload has empty source"},
      {{{QStringLiteral("source"), 3.0}}, "1 asset upload has empty source"},
    };
    int requestId = 30;
    for (const Case& each : cases)
    {
      SCOPED_TRACE(each.expected);
      createUpload(++requestId, each.parameters);
      EXPECT_EQ(answer(requestId), each.expected);
    }
    EXPECT_TRUE(entries().empty());

    // "NOTE" in any case is a note upload; its source is not read.
    createUpload(40, {{QStringLiteral("upload_type"), QStringLiteral("NOTE")},
                      {QStringLiteral("title"), QStringLiteral("Shouted")},
                      {QStringLiteral("text"), QStringLiteral("hi")},
                      {QStringLiteral("source"), QStringLiteral("/etc/passwd")}});
    const QJsonObject note = objectOf(answer(40));
    EXPECT_EQ(note.value(QStringLiteral("widget_type")).toString(), QStringLiteral("Note"));
    EXPECT_EQ(note.value(QStringLiteral("title")).toString(), QStringLiteral("Shouted"));
    EXPECT_EQ(note.value(QStringLiteral("background_color")).toString(), QStringLiteral("#ffffffff"));
    EXPECT_FALSE(model->hasUploadingAssets());
    ASSERT_TRUE(pump([&] { return entries().size() == 1; }));
    EXPECT_TRUE(entries().contains(QStringLiteral("Shouted")));

    // A canvas without an uploads folder.
    const auto bare = openModel(QString::fromUtf8(addCanvas(user.id, QString())));
    ASSERT_TRUE(bare);
    bare->createElement(requestOf(41), typeid(Callory::Upload),
                        {{QStringLiteral("upload_type"), QStringLiteral("note")}});
    EXPECT_EQ(answer(41), "1 Can't find uploads-folder node");
  }

  TEST_P(WidgetUploadModelTest, UploadsInFlightTogetherGetDifferentNames)
  {
    const std::vector<QString> titles = {QStringLiteral("Report"), QStringLiteral("REPORT"), QStringLiteral("report"),
                                         QString(), QString()};
    // All started before any commit completes: none of them is in the folder
    // while the others are named.
    int requestId = 50;
    for (const QString& title : titles)
      createUpload(++requestId,
                   {{QStringLiteral("upload_type"), QStringLiteral("note")}, {QStringLiteral("title"), title}});
    for (int id = 51; id <= requestId; ++id)
      EXPECT_EQ(objectOf(answer(id)).value(QStringLiteral("widget_type")).toString(), QStringLiteral("Note"));
    ASSERT_TRUE(pump([&] { return entries().size() == titles.size(); })) << entries().size();
    std::set<QString> lowered;
    for (const auto& [name, entry] : entries())
      lowered.insert(name.toLower());
    EXPECT_EQ(lowered,
              (std::set<QString>{QStringLiteral("report"), QStringLiteral("report (1)"), QStringLiteral("report (2)"),
                                 QStringLiteral("note"), QStringLiteral("note (1)")}));
    // Later ones see the committed names.
    createUpload(60, {{QStringLiteral("upload_type"), QStringLiteral("note")},
                      {QStringLiteral("title"), QStringLiteral("rePort")}});
    EXPECT_FALSE(answer(60).empty());
    ASSERT_TRUE(pump([&] { return entries().size() == titles.size() + 1; }));
    EXPECT_TRUE(entries().contains(QStringLiteral("rePort (3)")));
  }

  TEST_P(WidgetUploadModelTest, DownloadsOfOtherKindsAndMissingItemsAreRefused)
  {
    createUpload(70, {{QStringLiteral("upload_type"), QStringLiteral("note")}});
    ASSERT_FALSE(answer(70).empty());
    const QByteArray noteId = model->sharedCanvas()->name();
    struct Case
    {
      const std::type_info* type;
      QString id;
      std::string expected;
    };
    const std::vector<Case> cases = {
      {&typeid(Fabrel::Note), QStringLiteral("content"), "4 Widget type Note does not support downloading assets"},
      {&typeid(Fabrel::Asset), QStringLiteral("content"), "4 Widget type Asset does not support downloading assets"},
      {&typeid(Fabrel::ImageAsset), QStringLiteral("nope"), "3 Widget with type Image and id nope was not found"},
      {&typeid(Fabrel::VideoAsset), QStringLiteral("content"), "3 Widget with type Video and id content was not found"},
      {&typeid(Fabrel::PDFAsset), QString::fromUtf8(noteId),
       "3 Widget with type Pdf and id " + noteId.toStdString() + " was not found"},
    };
    int requestId = 70;
    for (const Case& each : cases)
    {
      SCOPED_TRACE(each.expected);
      model->getAsset(requestOf(++requestId), *each.type, each.id);
      EXPECT_EQ(answer(requestId), each.expected);
    }
  }

  TEST_P(WidgetUploadModelTest, ChangesInsideTheUploadsFolderReachNoListSubscription)
  {
    createUpload(90, {{QStringLiteral("upload_type"), QStringLiteral("note")},
                      {QStringLiteral("text"), QStringLiteral("inside")}});
    ASSERT_FALSE(answer(90).empty());
    ASSERT_TRUE(pump([&] { return entries().size() == 1; }));
    auto* inside = dynamic_cast<Fabrel::Note*>(entries().begin()->second->content());
    ASSERT_TRUE(inside);
    model->subscribeElementList(requestOf(91), typeid(Fabrel::AnyWidget), {});
    model->subscribeElementList(requestOf(92), typeid(Fabrel::Note), {});
    ASSERT_TRUE(pump([&] { return texts(91).size() == 1 && texts(92).size() == 1; }));
    EXPECT_EQ(texts(92).front(), "[]");

    // A change inside the uploads folder, then one of an ordinary note: only
    // the second is noticed.
    auto* outside = new Fabrel::Note();
    outside->initName();
    outside->text() = QStringLiteral("outside");
    Async::Future<Async::Unit> changed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*model->document());
      transaction.setAttributeValue(inside->text(), QStringLiteral("changed inside"));
      changed = transaction.commit();
    }
    ASSERT_TRUE(settle(changed));
    ASSERT_EQ(outcomeOf(changed), "ok");
    ASSERT_TRUE(pump([&] { return inside->text().value() == QStringLiteral("changed inside"); }));
    Async::Future<Async::Unit> added = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*model->document());
      transaction.addNode(*outside, model->document()->documentRoot());
      added = transaction.commit();
    }
    ASSERT_TRUE(settle(added));
    ASSERT_EQ(outcomeOf(added), "ok");
    ASSERT_TRUE(pump([&] { return texts(91).size() >= 2 && texts(92).size() >= 2; }));
    drainMainThread();
    for (int requestId : {91, 92})
    {
      SCOPED_TRACE(requestId);
      const std::vector<std::string> all = texts(requestId);
      for (const std::string& text : all)
        EXPECT_EQ(text.find("\"id\":\"content\""), std::string::npos) << text;
      EXPECT_NE(all.back().find(outside->name().toStdString()), std::string::npos) << all.back();
    }
  }

  INSTANTIATE_TEST_SUITE_P(Storage, WidgetUploadModelTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace WidgetUploadModelTestDetail
