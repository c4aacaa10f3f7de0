// RestKillTest.cpp - a REST write answered 200 means stored: the server
// program runs on an installation of its own (JSON files with SQLite users, or
// a fresh PostgreSQL database of the test run's cluster) with the REST API on
// a free port; clients that send only REST writes (item changes, creations,
// deletions, permission changes, uploads) run until the program is killed (SIGKILL) at
// a seeded moment, and after each restart every answered write is found. A
// file-mode series compacts the journals after nearly every save round, so
// that kills fall into compactions too. A program killed while it stores a
// large upload leaves files that the next start removes.
#include "RestProgramTestSupport.hpp"

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace RestProgramTest
{
  /// What the clients of one kind were answered and what the restart lost.
  struct WriteTally
  {
    int answered = 0;
    int lost = 0;
  };

  /// The writes of one round, each kind sent by a client of its own, one
  /// request after the other; a kind's state is touched by its own thread
  /// until the round ends.
  struct KillRound
  {
    // Changes of one note's text: "<round>-<sequence>".
    int lastPatched = -1;
    // Notes created: their ids.
    std::vector<QByteArray> created;
    // Notes deleted.
    std::vector<QByteArray> deleted;
    // Permission changes of the member, alternating view and edit: the
    // level last answered and the one sent after it (if any).
    QString lastGranted;
    QString grantInFlight;
    int grantsAnswered = 0;
    // Uploads of small text files into the uploads folder: the ids and
    // hashes of their answered items.
    std::vector<std::pair<QByteArray, QString>> uploaded;
  };

  class RestKill : public ::testing::TestWithParam<Series>
  {};

  TEST_P(RestKill, AnsweredRestWritesSurviveSigkill)
  {
    KilledInstallation served(GetParam());
    ASSERT_TRUE(served.start());
    const QString adminPassword = QStringLiteral("Admin-Pass-1234");
    const QString memberPassword = QStringLiteral("Member-Pass-1234");
    served.run({QStringLiteral("--create-admin"), QStringLiteral("admin@example.org"), adminPassword});
    served.run({QStringLiteral("--create-user"), QStringLiteral("member@example.org"), memberPassword});
    const auto signIn = [&](const QString& email, const QString& password) {
      return served.retried("POST", "/api/v1/users/login", {},
                            restJson({{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}));
    };
    const RestAnswer adminLogin = signIn(QStringLiteral("admin@example.org"), adminPassword);
    ASSERT_EQ(adminLogin.status, 200) << adminLogin.body.toStdString() << served.logText().right(3000).toStdString();
    const RestAnswer memberLogin = signIn(QStringLiteral("member@example.org"), memberPassword);
    ASSERT_EQ(memberLogin.status, 200) << memberLogin.body.toStdString();
    const QByteArray token = adminLogin.object().value(QStringLiteral("token")).toString().toUtf8();
    const int memberId =
      memberLogin.object().value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toInt();

    const RestAnswer canvas = served.call("POST", "/api/v1/canvases", token, R"({"name":"Kill"})");
    ASSERT_EQ(canvas.status, 200) << canvas.body.toStdString();
    const QByteArray canvasId = canvas.object().value(QStringLiteral("id")).toString().toUtf8();
    const QByteArray base = "/api/v1/canvases/" + canvasId;
    const RestAnswer note = served.call("POST", base + "/notes", token, R"({"text":"start"})");
    ASSERT_EQ(note.status, 200) << note.body.toStdString();
    const QByteArray noteId = note.object().value(QStringLiteral("id")).toString().toUtf8();

    constexpr int Rounds = 4;
    constexpr int DeletablePerRound = 60;
    WriteTally patches;
    WriteTally creations;
    WriteTally deletions;
    WriteTally grants;
    WriteTally uploads;
    std::mt19937 random(20261229u + unsigned(GetParam()));
    for (int roundIndex = 0; roundIndex < Rounds; ++roundIndex)
    {
      SCOPED_TRACE(roundIndex);
      std::vector<QByteArray> deletable;
      for (int i = 0; i < DeletablePerRound; ++i)
      {
        // A request the proxy dropped unanswered (status 0) is sent again.
        RestAnswer made;
        for (int attempt = 0; attempt < 5 && made.status == 0; ++attempt)
          made = served.call("POST", base + "/notes", token, R"({"text":"to delete"})");
        ASSERT_EQ(made.status, 200) << made.body.toStdString() << served.logText().right(2000).toStdString();
        deletable.push_back(made.object().value(QStringLiteral("id")).toString().toUtf8());
      }

      KillRound round;
      std::atomic<bool> stop{false};
      std::atomic<int> answered{0};
      std::vector<std::thread> clients;
      clients.emplace_back([&] {
        for (int sequence = 0; !stop; ++sequence)
        {
          const QByteArray text = QByteArray::number(roundIndex) + "-" + QByteArray::number(sequence);
          const RestAnswer a = served.call("PATCH", base + "/notes/" + noteId, token, R"({"text":")" + text + R"("})");
          if (a.status != 200)
            return;
          round.lastPatched = sequence;
          ++answered;
        }
      });
      clients.emplace_back([&] {
        for (int sequence = 0; !stop; ++sequence)
        {
          const RestAnswer a = served.call("POST", base + "/notes", token, R"({"text":"made"})");
          if (a.status != 200)
            return;
          round.created.push_back(a.object().value(QStringLiteral("id")).toString().toUtf8());
          ++answered;
        }
      });
      clients.emplace_back([&] {
        for (const QByteArray& id : deletable)
        {
          if (stop)
            return;
          const RestAnswer a = served.call("DELETE", base + "/notes/" + id, token);
          if (a.status != 200)
            return;
          round.deleted.push_back(id);
          ++answered;
        }
      });
      clients.emplace_back([&] {
        for (int sequence = 0; !stop; ++sequence)
        {
          const QString level = sequence % 2 == 0 ? QStringLiteral("edit") : QStringLiteral("view");
          round.grantInFlight = level;
          const QJsonObject body{
            {QStringLiteral("users"),
             QJsonArray{QJsonObject{{QStringLiteral("id"), memberId}, {QStringLiteral("permission"), level}}}}};
          const RestAnswer a = served.call("POST", base + "/permissions", token, restJson(body));
          if (a.status != 200)
            return;
          round.lastGranted = level;
          round.grantInFlight.clear();
          ++round.grantsAnswered;
          ++answered;
        }
      });
      clients.emplace_back([&] {
        const QByteArray boundary = "kill-test-boundary-7f3a";
        for (int sequence = 0; !stop; ++sequence)
        {
          const QByteArray content =
            "upload " + QByteArray::number(roundIndex) + "-" + QByteArray::number(sequence) + "\n";
          const QByteArray body = "--" + boundary +
                                  "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"u.txt\"\r\n"
                                  "Content-Type: text/plain\r\n\r\n" +
                                  content + "\r\n--" + boundary + "--\r\n";
          const RestAnswer a = restExchange(served.restPort, "POST", base + "/uploads-folder", token, body,
                                            "multipart/form-data; boundary=" + boundary);
          if (a.status != 200)
            return;
          round.uploaded.emplace_back(a.object().value(QStringLiteral("id")).toString().toUtf8(),
                                      a.object().value(QStringLiteral("hash")).toString());
          ++answered;
        }
      });
      // The kill falls at a seeded point of the stream, after a few answers.
      const int killAfter = std::uniform_int_distribution<int>(20, 160)(random);
      const bool reached = TestSupport::waitUntil([&] { return answered >= killAfter; }, 120000);
      served.kill();
      stop = true;
      for (std::thread& client : clients)
        client.join();
      ASSERT_TRUE(reached) << "only " << answered << " answers: " << served.logText().right(3000).toStdString();
      ASSERT_TRUE(served.start());

      // The note holds the text last answered, or the one sent after it.
      if (round.lastPatched >= 0)
      {
        const RestAnswer read = served.read(base + "/notes/" + noteId, token);
        ASSERT_EQ(read.status, 200) << read.body.toStdString();
        const QStringList parts = read.object().value(QStringLiteral("text")).toString().split(QLatin1Char('-'));
        const int stored = parts.size() == 2 && parts[0].toInt() == roundIndex ? parts[1].toInt() : -1;
        // Each answered change after the stored one is lost.
        patches.answered += round.lastPatched + 1;
        if (stored < round.lastPatched)
          patches.lost += round.lastPatched - std::max(stored, -1);
      }
      for (const QByteArray& id : round.created)
      {
        ++creations.answered;
        const RestAnswer read = served.read(base + "/notes/" + id, token);
        if (read.status != 200)
        {
          ++creations.lost;
          ADD_FAILURE() << "created " << id.toStdString() << ": " << read.status << " " << read.body.toStdString();
        }
      }
      for (const QByteArray& id : round.deleted)
      {
        ++deletions.answered;
        const RestAnswer read = served.read(base + "/notes/" + id, token);
        if (read.status != 404)
        {
          ++deletions.lost;
          ADD_FAILURE() << "deleted " << id.toStdString() << ": " << read.status << " " << read.body.toStdString();
        }
      }
      if (!round.lastGranted.isEmpty())
      {
        grants.answered += round.grantsAnswered;
        const RestAnswer read = served.read(base + "/permissions", token);
        ASSERT_EQ(read.status, 200) << read.body.toStdString();
        QString stored;
        for (const QJsonValue& entry : read.object().value(QStringLiteral("users")).toArray())
          if (entry.toObject().value(QStringLiteral("id")).toInt() == memberId)
            stored = entry.toObject().value(QStringLiteral("permission")).toString();
        if (stored != round.lastGranted && stored != round.grantInFlight)
          ++grants.lost;
      }
      for (const auto& [id, hash] : round.uploaded)
      {
        // Each upload is found by its file, which the canvas serves only
        // while an item of it refers to the file.
        ++uploads.answered;
        RestAnswer read;
        for (int attempt = 0; attempt < 5 && read.status == 0; ++attempt)
          read = restExchange(served.restPort, "GET", "/api/v1/assets/" + hash.toUtf8(), token, {}, {},
                              "canvas-id: " + canvasId + "\r\n");
        if (hash.isEmpty() || read.status != 200 || !read.body.startsWith("upload "))
        {
          ++uploads.lost;
          ADD_FAILURE() << "uploaded " << hash.toStdString() << ": " << read.status << " "
                        << read.body.left(300).toStdString();
        }
      }
    }
    std::printf("RestKill %s: PATCH %d answered / %d lost; creations %d / %d; deletions %d / %d; permission changes "
                "%d / %d; uploads %d / %d\n",
                seriesName({GetParam(), 0}).c_str(), patches.answered, patches.lost, creations.answered, creations.lost,
                deletions.answered, deletions.lost, grants.answered, grants.lost, uploads.answered, uploads.lost);
    EXPECT_EQ(patches.lost, 0);
    EXPECT_EQ(creations.lost, 0);
    EXPECT_EQ(deletions.lost, 0);
    EXPECT_EQ(grants.lost, 0);
    EXPECT_EQ(uploads.lost, 0);
  }

  INSTANTIATE_TEST_SUITE_P(Series, RestKill,
                           ::testing::Values(Series::FilesRandom, Series::FilesCompacting, Series::Postgres),
                           seriesName);

  /// The upload leftovers ("zorv-restapi-frontend-*": folders and named
  /// body files) in a temporary folder whose name begins with `prefix`.
  QStringList uploadLeftovers(const QString& folder, const QString& prefix)
  {
    return QDir(folder).entryList({prefix + QLatin1Char('*')},
                                  QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  }

  // The program is killed (SIGKILL) while it stores a large upload: the
  // upload's folder with its partial file stays, as would a named body file
  // (the fallback where the temporary folder has no unnamed files, planted
  // here since this folder has them). The next start removes every leftover
  // of the killed process, keeps one of a process that still runs, and says
  // once how many it removed.
  TEST(RestKillUpload, LeftoversOfAKilledUploadGoAtTheNextStart)
  {
    KilledInstallation served(Series::FilesRandom);
    const QString temporary = served.installation.dir.filePath(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(temporary));
    served.env.insert(QStringLiteral("TMPDIR"), temporary);
    ASSERT_TRUE(served.start());
    const QString password = QStringLiteral("Admin-Pass-1234");
    served.run({QStringLiteral("--create-admin"), QStringLiteral("admin@example.org"), password});
    const RestAnswer login = served.retried("POST", "/api/v1/users/login", {},
                                            restJson({{QStringLiteral("email"), QStringLiteral("admin@example.org")},
                                                      {QStringLiteral("password"), password}}));
    ASSERT_EQ(login.status, 200) << login.body.toStdString();
    const QByteArray token = login.object().value(QStringLiteral("token")).toString().toUtf8();
    const RestAnswer canvas = served.call("POST", "/api/v1/canvases", token, R"({"name":"Killed upload"})");
    ASSERT_EQ(canvas.status, 200) << canvas.body.toStdString();
    const QByteArray path =
      "/api/v1/canvases/" + canvas.object().value(QStringLiteral("id")).toString().toUtf8() + "/uploads-folder";

    // A folder of a process that still runs (this test) is not the killed
    // program's and stays.
    const QString live = QStringLiteral("zorv-restapi-frontend-%1-live").arg(::getpid());
    ASSERT_TRUE(QDir(temporary).mkdir(live));

    const qint64 pid = served.server.processId();
    const QString prefix = QStringLiteral("zorv-restapi-frontend-%1-").arg(pid);
    const QByteArray boundary = "killed-upload-boundary-51c2";
    QByteArray content(96 << 20, Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
      content[i] = char((uint32_t(i) * 2654435761u) >> 13);
    const QByteArray body = "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"big.bin\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\n" +
                            content + "\r\n--" + boundary + "--\r\n";
    std::thread client([&] {
      (void)restExchange(served.restPort, "POST", path, token, body, "multipart/form-data; boundary=" + boundary);
    });
    // The kill falls while the upload's folder exists: the front end is
    // writing its file or the store is taking it over.
    const bool folderSeen =
      TestSupport::waitUntil([&] { return !uploadLeftovers(temporary, prefix).isEmpty(); }, 120000);
    served.kill();
    client.join();
    ASSERT_TRUE(folderSeen) << "the upload's folder never appeared";
    // What a named body file of the killed process would be.
    QFile bodyFile(QDir(temporary).filePath(prefix + QStringLiteral("body-Xq3b9Z")));
    ASSERT_TRUE(bodyFile.open(QIODevice::WriteOnly));
    ASSERT_EQ(bodyFile.write("partial body"), 12);
    bodyFile.close();
    const QStringList left = uploadLeftovers(temporary, prefix);
    ASSERT_GE(left.size(), 1);

    ASSERT_TRUE(served.start());
    EXPECT_EQ(uploadLeftovers(temporary, prefix), QStringList());
    EXPECT_TRUE(QFileInfo(QDir(temporary).filePath(live)).isDir());
    // The first start found nothing to remove: the one line is this start's.
    const QString log = served.logText();
    const QString line = QStringLiteral("Removed %1 upload file(s) left by an earlier run in %2")
                           .arg(left.size())
                           .arg(QFileInfo(temporary).absoluteFilePath());
    EXPECT_EQ(log.count(QStringLiteral("upload file(s) left by an earlier run")), 1) << log.right(3000).toStdString();
    EXPECT_TRUE(log.contains(line)) << line.toStdString() << "\n" << log.right(3000).toStdString();
    QDir(temporary).rmdir(live);
  }
} // namespace RestProgramTest
