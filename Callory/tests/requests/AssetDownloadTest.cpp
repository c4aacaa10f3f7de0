// AssetDownloadTest.cpp - downloads by public hash over real HTTP, in both
// storage modes, of assets uploaded by the owner's engine client: a canvas
// that references the asset gives the stored file's bytes with the immutable
// cache header (also to curl with a byte range and to Python's http.client),
// in either case of hexadecimal; an asset of another canvas, one not verified
// or still uploading, and a request without a canvas give no file; and a
// store file that leads out of the asset folder is refused with an ERROR line.
#include "requests/AssetRequestSupport.hpp"

#include <Callory/core/ServedFiles.hpp>

#include <Fabrel/serverindex/CanvasEntry.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <unistd.h>

using namespace CalloryAssetTest;

namespace
{
  class AssetDownloadTest : public AssetRequestFixture
  {
  protected:
    QByteArray assetPath(const QByteArray& hex) const { return "/api/v1/assets/" + hex; }

    /// Runs a client program to its end while Qt events (the REST object)
    /// keep running; its standard output, or a failure.
    QByteArray runClient(const QString& program, const QStringList& arguments)
    {
      QProcess process;
      process.start(program, arguments);
      if (!process.waitForStarted(10000))
      {
        ADD_FAILURE() << program.toStdString() << " did not start";
        return {};
      }
      QByteArray output;
      const bool ended = waitUntil([&] {
        output += process.readAllStandardOutput();
        return process.state() == QProcess::NotRunning;
      });
      output += process.readAllStandardOutput();
      EXPECT_TRUE(ended) << program.toStdString() << " did not end";
      EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
      return output;
    }
  };

  TEST_P(AssetDownloadTest, ReferencingCanvasGivesTheStoredBytesForEitherCase)
  {
    const QByteArray data = someBytes(150000, 1);
    const QByteArray hex = upload(canvasA, data, QStringLiteral("data.bin"));
    ASSERT_FALSE(hex.isEmpty());
    const QString stored = storedItem(hex)->filePath;
    ASSERT_EQ(readFile(stored), data);

    for (const QByteArray& spelling : {hex, hex.toUpper()})
    {
      SCOPED_TRACE(spelling.toStdString());
      const HttpReply reply = getAsset(assetPath(spelling), canvasA);
      ASSERT_EQ(reply.status, 200) << reply.body.left(200).toStdString();
      EXPECT_EQ(reply.body.size(), data.size());
      EXPECT_TRUE(reply.body == data);
      EXPECT_EQ(reply.headers.value("cache-control"), QByteArray(ImmutableCaching));
      EXPECT_EQ(reply.headers.value("content-length"), QByteArray::number(data.size()));
    }
  }

  TEST_P(AssetDownloadTest, CurlRangeGivesTheFirstHundredBytes)
  {
    const QByteArray data = someBytes(70000, 2);
    const QByteArray hex = upload(canvasA, data, QStringLiteral("range.bin"));
    ASSERT_FALSE(hex.isEmpty());
    const QString url = QStringLiteral("http://127.0.0.1:%1/api/v1/assets/%2").arg(port).arg(QString::fromLatin1(hex));
    const QString headFile = server->dir.filePath(QStringLiteral("curl-head.txt"));
    const QByteArray body = runClient(QStringLiteral("curl"),
                                      {QStringLiteral("-sS"), QStringLiteral("-D"), headFile, QStringLiteral("-H"),
                                       QStringLiteral("Private-Token: ") + QString::fromUtf8(token),
                                       QStringLiteral("-H"), QStringLiteral("canvas-id: ") + QString::fromUtf8(canvasA),
                                       QStringLiteral("-r"), QStringLiteral("0-99"), url});
    const QByteArray head = readFile(headFile);
    EXPECT_TRUE(head.startsWith("HTTP/1.1 206")) << head.toStdString();
    EXPECT_TRUE(head.toLower().contains("content-range: bytes 0-99/70000")) << head.toStdString();
    EXPECT_EQ(body.size(), 100);
    EXPECT_TRUE(body == data.left(100));
  }

  TEST_P(AssetDownloadTest, PythonHttpClientGetsTheFile)
  {
    const QByteArray data = someBytes(40000, 3);
    const QByteArray hex = upload(canvasA, data, QStringLiteral("python.bin"));
    ASSERT_FALSE(hex.isEmpty());
    // The client prints the status, the cache header and the body in
    // hexadecimal, one per line.
    const QString script =
      QStringLiteral("import http.client, sys\n"
                     "c = http.client.HTTPConnection('127.0.0.1', %1, timeout=30)\n"
                     "c.request('GET', '/api/v1/assets/%2', headers={'Private-Token': '%3', "
                     "'canvas-id': '%4'})\n"
                     "r = c.getresponse()\n"
                     "b = r.read()\n"
                     "print(r.status)\n"
                     "print(r.getheader('Cache-Control'))\n"
                     "print(b.hex())\n")
        .arg(port)
        .arg(QString::fromLatin1(hex.toUpper()), QString::fromUtf8(token), QString::fromUtf8(canvasA));
    const QList<QByteArray> lines = runClient(QStringLiteral("python3"), {QStringLiteral("-c"), script}).split('\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], "200");
    EXPECT_EQ(lines[1], QByteArray(ImmutableCaching));
    EXPECT_TRUE(QByteArray::fromHex(lines[2]) == data);
  }

  TEST_P(AssetDownloadTest, AssetOfAnotherCanvasIsNotFound)
  {
    const QByteArray data = someBytes(20000, 4);
    const QByteArray hex = upload(canvasB, data, QStringLiteral("other.bin"));
    ASSERT_FALSE(hex.isEmpty());
    ASSERT_TRUE(storedItem(hex));
    const HttpReply viaA = getAsset(assetPath(hex), canvasA);
    EXPECT_EQ(viaA.status, 404);
    EXPECT_EQ(viaA.message(), QStringLiteral("Asset not found"));
    EXPECT_FALSE(viaA.body.contains(hex));
    const HttpReply viaB = getAsset(assetPath(hex), canvasB);
    EXPECT_EQ(viaB.status, 200);
    EXPECT_TRUE(viaB.body == data);
  }

  TEST_P(AssetDownloadTest, UnknownHashAndNoCanvasGiveNoFile)
  {
    const QByteArray data = someBytes(10000, 5);
    const QByteArray hex = upload(canvasA, data, QStringLiteral("known.bin"));
    ASSERT_FALSE(hex.isEmpty());
    const HttpReply unknown = getAsset(assetPath(hexOf("nothing uploaded")), canvasA);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.message(), QStringLiteral("Asset not found"));

    // Without a canvas id the request is refused before any asset is looked at.
    const HttpReply noCanvas = getAsset(assetPath(hex), QByteArray());
    EXPECT_EQ(noCanvas.status, 404) << noCanvas.body.toStdString();
    EXPECT_FALSE(noCanvas.body.contains(hex)) << noCanvas.body.toStdString();
    EXPECT_FALSE(noCanvas.body == data);

    // A canvas id that names no canvas neither.
    const HttpReply noSuchCanvas = getAsset(assetPath(hex), "no-such-canvas");
    EXPECT_EQ(noSuchCanvas.status, 404) << noSuchCanvas.body.toStdString();
    EXPECT_FALSE(noSuchCanvas.body.contains(hex));
  }

  TEST_P(AssetDownloadTest, UnverifiedContentIsNotFound)
  {
    const QByteArray data = someBytes(30000, 6);
    const QByteArray hex = upload(canvasA, data, QStringLiteral("checked.bin"));
    ASSERT_FALSE(hex.isEmpty());
    const auto item = storedItem(hex);
    ASSERT_TRUE(item);
    // The store marks an item unverified while its content arrives and when
    // it failed its hash check.
    item->verified = false;
    const HttpReply unverified = getAsset(assetPath(hex), canvasA);
    EXPECT_EQ(unverified.status, 404);
    EXPECT_EQ(unverified.message(), QStringLiteral("Asset not found"));
    item->verified = true;
    EXPECT_EQ(getAsset(assetPath(hex), canvasA).status, 200);
  }

  TEST_P(AssetDownloadTest, StillUploadingIsNotFound)
  {
    const auto document = openCanvas(canvasA);
    ASSERT_TRUE(document);
    // Large enough that the upload takes many rounds of the client.
    const QByteArray data = someBytes(24 * 1024 * 1024, 7);
    const QByteArray hex = hexOf(data);
    const QByteArray hash = QByteArray::fromHex(hex);
    const QString path = server->dir.filePath(QStringLiteral("upload-large.bin"));
    {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(data);
    }
    Fabrel::Asset* item = newItem(ItemKind::File);
    Fabrel::AssetFile::SetAssetFuture set = item->source().setAssetFromFile(path, QStringLiteral("large.bin"));
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*document);
      transaction.addNode(*item, document->documentRoot());
      committed = transaction.commit();
    }
    const auto store = server->tandel().assetStorage();
    // The client's rounds go on until the server has part of the content.
    ASSERT_TRUE(pump([&] {
      const auto stored = store->item(hash);
      return stored && stored->receivedSize.load() > 0;
    }));
    const auto stored = store->item(hash);
    if (stored->verified.load())
      GTEST_SKIP() << "the upload ended within one round";
    // The request runs the main thread's events, where the client goes on
    // uploading: on a slow machine the upload can end before the answer is
    // made, and then the answer says nothing about a partial upload (the
    // unverified store item of another test covers that case without a race).
    const HttpReply partial = getAsset(assetPath(hex), canvasA);
    if (partial.status == 200 && stored->verified.load())
      GTEST_SKIP() << "the upload ended while the request ran";
    EXPECT_EQ(partial.status, 404);
    EXPECT_EQ(partial.message(), QStringLiteral("Asset not found"));

    ASSERT_TRUE(settle(set.done));
    EXPECT_EQ(TestSupport::failureText(set.done), "ok");
    ASSERT_TRUE(pump([&] { return stored->verified.load(); }));
    const HttpReply complete = getAsset(assetPath(hex), canvasA);
    EXPECT_EQ(complete.status, 200);
    EXPECT_TRUE(complete.body == data);
  }

  TEST_P(AssetDownloadTest, StoreFileLeadingOutOfTheStoreIsRefused)
  {
    const QByteArray data = someBytes(12000, 8);
    const QByteArray hex = upload(canvasA, data, QStringLiteral("planted.bin"));
    ASSERT_FALSE(hex.isEmpty());
    const QString stored = storedItem(hex)->filePath;
    // A file outside both served folders, and the store's file turned into a
    // link to it.
    const QString outside = server->dir.filePath(QStringLiteral("outside-secret.txt"));
    {
      QFile file(outside);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("secret outside the store\n");
    }
    ASSERT_TRUE(QFile::remove(stored));
    ASSERT_EQ(::symlink(outside.toUtf8().constData(), stored.toUtf8().constData()), 0);

    TestSupport::LogCapture log;
    const HttpReply reply = getAsset(assetPath(hex), canvasA);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.message(), QStringLiteral("Asset not found"));
    EXPECT_FALSE(reply.body.contains("secret"));
    const QStringList errors = log.texts(Torvik::Trace::ERROR);
    ASSERT_EQ(errors.size(), 1) << log.texts().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("ServedFiles::checkedPath # "))) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains(QString::fromUtf8(canvasA))) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains(QString::fromLatin1(hex))) << errors[0].toStdString();
    for (const QString& line : log.texts())
      EXPECT_FALSE(line.contains(QString::fromUtf8(token))) << line.toStdString();

    // A link that stays inside the store is served as the file it names.
    const QString copy = QFileInfo(stored).absolutePath() + QStringLiteral("/copy-of-planted");
    ASSERT_TRUE(QFile::remove(stored));
    {
      QFile file(copy);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(data);
    }
    ASSERT_EQ(::symlink(copy.toUtf8().constData(), stored.toUtf8().constData()), 0);
    const HttpReply inside = getAsset(assetPath(hex), canvasA);
    EXPECT_EQ(inside.status, 200);
    EXPECT_TRUE(inside.body == data);
  }

  // A canvas preview is the store's file of the asset the canvas's
  // folder-tree entry names, checked as every file answer is: served while
  // it is that file, refused (404, one ERROR line, not a byte of it) once the
  // store's file is a link to a file outside the store.
  TEST_P(AssetDownloadTest, CanvasPreviewLeadingOutOfTheStoreIsRefused)
  {
    Tandel::ClientToServerConnection* client = uploader();
    ASSERT_TRUE(client);
    // The list tells the client the folder tree's document type.
    auto listed = client->requestListOfAllDocumentsFromServer();
    ASSERT_TRUE(settle(listed));
    auto subscribed = client->subscribeCanvas(server->tandel().serverIndex()->document()->documentId());
    ASSERT_TRUE(settle(subscribed));
    ASSERT_TRUE(subscribed.hasValue()) << TestSupport::failureText(subscribed);
    const std::shared_ptr<Tandel::DocumentConnection> index = subscribed.value();
    ASSERT_TRUE(pump([&] { return index->isComplete(); }));
    auto* root = dynamic_cast<Fabrel::ServerIndex*>(&index->documentRoot());
    ASSERT_TRUE(root);
    Fabrel::CanvasDocument* entry = nullptr;
    ASSERT_TRUE(pump([&] { return (entry = root->findByCanvasId(canvasA)) != nullptr; }));
    // The owner's client sets the canvas's preview, as a desktop client does.
    const QByteArray png = pngBytes(QSize(32, 24), 5);
    Fabrel::AssetFile::SetAssetFuture set = entry->preview.setAssetFromBuffer(png, QStringLiteral("preview.png"));
    ASSERT_TRUE(settle(set.done));
    ASSERT_EQ(TestSupport::failureText(set.done), "ok");
    auto flushed = connection->flush();
    ASSERT_TRUE(settle(flushed));
    const QByteArray hex = hexOf(png);
    ASSERT_TRUE(pump([&] {
      const auto stored = storedItem(hex);
      return stored && stored->verified.load();
    }));
    const QByteArray path = "/api/v1/canvases/" + canvasA + "/preview";
    HttpReply served;
    ASSERT_TRUE(pump([&] {
      served = get(path, token);
      return served.status == 200;
    }))
      << served.status << " " << served.body.toStdString();
    EXPECT_TRUE(served.body == png);

    const QString stored = storedItem(hex)->filePath;
    const QString outside = server->dir.filePath(QStringLiteral("outside-preview-secret.txt"));
    {
      QFile file(outside);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("secret outside the store\n");
    }
    ASSERT_TRUE(QFile::remove(stored));
    ASSERT_EQ(::symlink(outside.toUtf8().constData(), stored.toUtf8().constData()), 0);

    TestSupport::LogCapture log;
    const HttpReply refused = get(path, token);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.message(), QStringLiteral("Asset not found"));
    EXPECT_FALSE(refused.body.contains("secret"));
    const QStringList errors = log.texts(Torvik::Trace::ERROR);
    ASSERT_EQ(errors.size(), 1) << log.texts().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("ServedFiles::checkedPath # The preview of hash ")))
      << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains(QString::fromUtf8(canvasA))) << errors[0].toStdString();
  }

  INSTANTIATE_TEST_SUITE_P(Storage, AssetDownloadTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);

  // The served-files check on its own: which canonical paths lie below a root.
  TEST(ServedFilesCheck, BelowARootIsDecidedByWholeFolderNames)
  {
    const struct
    {
      const char* path;
      const char* root;
      bool below;
    } cases[] = {
      {"/srv/assets/ab/abcd", "/srv/assets", true},
      {"/srv/assets/x", "/srv/assets", true},
      {"/srv/assets", "/srv/assets", false},
      {"/srv/assets/", "/srv/assets", false},
      {"/srv/assets-other/x", "/srv/assets", false},
      {"/srv/asset", "/srv/assets", false},
      {"/etc/passwd", "/srv/assets", false},
      {"/x", "/", true},
      {"/", "/", false},
      {"", "/srv/assets", false},
      {"/srv/assets/x", "", false},
    };
    for (const auto& c : cases)
      EXPECT_EQ(Callory::ServedFiles::isBelow(QString::fromLatin1(c.path), QString::fromLatin1(c.root)), c.below)
        << c.path << " below " << c.root;
  }

  TEST(ServedFilesCheck, CanonicalPathResolvesLinksAndDots)
  {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = Callory::ServedFiles::canonicalPath(dir.path());
    ASSERT_FALSE(root.isEmpty());
    QDir(root).mkpath(QStringLiteral("store/ab"));
    {
      QFile file(root + QStringLiteral("/outside"));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::symlink((root + QStringLiteral("/outside")).toUtf8().constData(),
                        (root + QStringLiteral("/store/ab/link")).toUtf8().constData()),
              0);
    EXPECT_EQ(Callory::ServedFiles::canonicalPath(root + QStringLiteral("/store/ab/../../outside")),
              root + QStringLiteral("/outside"));
    EXPECT_EQ(Callory::ServedFiles::canonicalPath(root + QStringLiteral("/store/ab/link")),
              root + QStringLiteral("/outside"));
    EXPECT_FALSE(Callory::ServedFiles::isBelow(Callory::ServedFiles::canonicalPath(root + "/store/ab/link"),
                                               root + QStringLiteral("/store")));
    EXPECT_TRUE(Callory::ServedFiles::canonicalPath(root + QStringLiteral("/store/missing")).isNull());
    EXPECT_TRUE(Callory::ServedFiles::canonicalPath(QString()).isNull());
  }
} // namespace
