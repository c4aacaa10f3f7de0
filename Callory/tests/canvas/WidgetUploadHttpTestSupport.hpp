// WidgetUploadHttpTestSupport.hpp - the fixture of the upload tests over real
// HTTP (the engine server in both storage modes, curl against the front end
// on 127.0.0.1) and the files they upload.
#pragma once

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
  inline QByteArray mp4Bytes()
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
  inline std::set<QString> uploadFolders()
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
  inline QByteArray uniquePng(const QSize& size, int seed)
  {
    QImage image = QImage::fromData(pngBytes(size, seed), "PNG");
    image.setText(QStringLiteral("process"), QString::number(::getpid()));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
  }

  inline QByteArray pngFile() { return uniquePng(QSize(64, 48), 3); }
  inline QByteArray pdfFile() { return pdfBytes({QSizeF(200, 100)}); }
} // namespace WidgetUploadHttpTestDetail
