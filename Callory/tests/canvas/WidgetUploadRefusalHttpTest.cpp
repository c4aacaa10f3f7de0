// WidgetUploadRefusalHttpTest.cpp - uploads refused over real HTTP: from the
// head alone before any body byte (bad token, missing canvas, no right, a
// guest without a link), a guest with a link permission let through, and an
// upload on a real full disk answered with its reason, leaving nothing.
#include "canvas/WidgetUploadHttpTestSupport.hpp"

namespace WidgetUploadHttpTestDetail
{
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
  // the small disk is under: 507 with the reason; the entry is taken back,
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
      EXPECT_EQ(reply.status, 507) << reply.body.toStdString() << reply.error.toStdString();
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

} // namespace WidgetUploadHttpTestDetail
