// RestStopTest.cpp - the server program with the REST API on an installation
// of its own, stopped as an operator stops it (SIGTERM) while REST writes wait
// on the engine: every round ends with exit code 0 and the next start serves
// the writes answered before the stop.
#include "RestProgramTestSupport.hpp"

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace RestProgramTest
{
  /// The number of rounds of a stop series: ZORV_STOP_ROUNDS when set (a
  /// longer series by hand), else `fallback`.
  int stopRounds(int fallback)
  {
    bool ok = false;
    const int rounds = qEnvironmentVariableIntValue("ZORV_STOP_ROUNDS", &ok);
    return ok && rounds > 0 ? rounds : fallback;
  }

  /// The REST writes that wait on the engine while a stop comes: canvas
  /// creations (two clients), copies and moves of canvases, permission
  /// changes and uploads, each kind sent by a client of its own until the
  /// round ends. `answered` counts the answers of every kind.
  struct WritesInFlight
  {
    WritesInFlight(const KilledInstallation& served, const QByteArray& token, int round, int memberId)
      : served(served), token(token), round(round), memberId(memberId)
    {
    }

    /// Sets up the round's canvases and folder; false with the reason in
    /// `failure` when the server refused.
    bool prepare()
    {
      const RestAnswer box = served.retried("POST", "/api/v1/canvas-folders", token,
                                            restJson({{QStringLiteral("name"), QStringLiteral("Box %1").arg(round)}}));
      const RestAnswer copied =
        served.retried("POST", "/api/v1/canvases", token,
                       restJson({{QStringLiteral("name"), QStringLiteral("Copied %1").arg(round)}}));
      const RestAnswer moved = served.retried(
        "POST", "/api/v1/canvases", token, restJson({{QStringLiteral("name"), QStringLiteral("Moved %1").arg(round)}}));
      for (const RestAnswer* answer : {&box, &copied, &moved})
        if (answer->status != 200)
        {
          failure = QByteArray::number(answer->status) + " " + answer->body;
          return false;
        }
      boxId = box.object().value(QStringLiteral("id")).toString().toUtf8();
      copiedId = copied.object().value(QStringLiteral("id")).toString().toUtf8();
      movedId = moved.object().value(QStringLiteral("id")).toString().toUtf8();
      homeId = moved.object().value(QStringLiteral("folder_id")).toString().toUtf8();
      return !boxId.isEmpty() && !copiedId.isEmpty() && !movedId.isEmpty() && !homeId.isEmpty();
    }

    /// Starts the clients; each ends at `stop` or once the server no longer
    /// answers.
    void start()
    {
      const auto loop = [this](auto send) {
        clients.emplace_back([this, send] {
          for (int sequence = 0; !stop; ++sequence)
          {
            const RestAnswer answer = send(sequence);
            if (answer.status == 0)
              return;
            ++answered;
            const std::lock_guard lock(mutex);
            ++statuses[answer.status];
          }
        });
      };
      for (int creator = 0; creator < 2; ++creator)
        loop([this, creator](int sequence) {
          const QString name = QStringLiteral("Made %1-%2-%3").arg(round).arg(creator).arg(sequence);
          return served.call("POST", "/api/v1/canvases", token, restJson({{QStringLiteral("name"), name}}));
        });
      loop([this](int) {
        return served.call("POST", "/api/v1/canvases/" + copiedId + "/copy", token,
                           R"({"folder_id":")" + boxId + R"(","conflicts":"unique"})");
      });
      loop([this](int sequence) {
        const QByteArray target = sequence % 2 == 0 ? boxId : homeId;
        return served.call("POST", "/api/v1/canvases/" + movedId + "/move", token,
                           R"({"folder_id":")" + target + R"("})");
      });
      loop([this](int sequence) {
        const QJsonObject body{
          {QStringLiteral("users"),
           QJsonArray{QJsonObject{
             {QStringLiteral("id"), memberId},
             {QStringLiteral("permission"), sequence % 2 == 0 ? QStringLiteral("edit") : QStringLiteral("view")}}}}};
        return served.call("POST", "/api/v1/canvases/" + copiedId + "/permissions", token, restJson(body));
      });
      loop([this](int sequence) {
        const QByteArray boundary = "stop-test-boundary-29c1";
        const QByteArray body = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"u.txt\"\r\n"
                                "Content-Type: text/plain\r\n\r\nupload " +
                                QByteArray::number(sequence) + "\r\n--" + boundary + "--\r\n";
        return restExchange(served.restPort, "POST", "/api/v1/canvases/" + movedId + "/uploads-folder", token, body,
                            "multipart/form-data; boundary=" + boundary);
      });
    }

    void join()
    {
      stop = true;
      for (std::thread& client : clients)
        client.join();
      clients.clear();
    }

    ~WritesInFlight() { join(); }

    /// The answers by status, "200 x12, 503 x1".
    std::string tally()
    {
      const std::lock_guard lock(mutex);
      std::string text;
      for (const auto& [status, count] : statuses)
        text += (text.empty() ? "" : ", ") + std::to_string(status) + " x" + std::to_string(count);
      return text;
    }

    const KilledInstallation& served;
    const QByteArray token;
    const int round;
    const int memberId;
    QByteArray boxId;
    QByteArray homeId;
    QByteArray copiedId;
    QByteArray movedId;
    QByteArray failure;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::mutex mutex;
    std::map<int, int> statuses;
    std::vector<std::thread> clients;
  };

  class RestStop : public ::testing::TestWithParam<Series>
  {};

  // The program is stopped as an operator stops it (SIGTERM) while REST
  // writes wait on the engine: canvas creations, copies and moves, permission
  // changes and uploads. Every round ends with exit code 0 (never a crash,
  // never a wait without end), and the next start serves again; the writes
  // answered before the stop are there.
  TEST_P(RestStop, SigtermWithWritesInFlightEndsWith0)
  {
    KilledInstallation served(GetParam());
    const QString adminPassword = QStringLiteral("Admin-Pass-1234");
    const QString memberPassword = QStringLiteral("Member-Pass-1234");
    const int rounds = stopRounds(6);
    std::mt19937 random(20261231u + unsigned(GetParam()));
    std::vector<int> codes;
    std::vector<qint64> stopMs;
    for (int round = 0; round < rounds; ++round)
    {
      SCOPED_TRACE(round);
      ASSERT_TRUE(served.start());
      if (round == 0)
      {
        served.run({QStringLiteral("--create-admin"), QStringLiteral("admin@example.org"), adminPassword});
        served.run({QStringLiteral("--create-user"), QStringLiteral("member@example.org"), memberPassword});
      }
      const auto signIn = [&](const QString& email, const QString& password) {
        return served.retried("POST", "/api/v1/users/login", {},
                              restJson({{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}));
      };
      const RestAnswer login = signIn(QStringLiteral("admin@example.org"), adminPassword);
      ASSERT_EQ(login.status, 200) << login.body.toStdString() << served.logText().right(3000).toStdString();
      const RestAnswer member = signIn(QStringLiteral("member@example.org"), memberPassword);
      ASSERT_EQ(member.status, 200) << member.body.toStdString();
      const QByteArray token = login.object().value(QStringLiteral("token")).toString().toUtf8();
      const int memberId = member.object().value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toInt();

      WritesInFlight writes(served, token, round, memberId);
      ASSERT_TRUE(writes.prepare()) << writes.failure.toStdString();
      writes.start();
      const int stopAfter = std::uniform_int_distribution<int>(4, 60)(random);
      const bool reached = TestSupport::waitUntil([&] { return writes.answered >= stopAfter; }, 120000);
      QElapsedTimer stopping;
      stopping.start();
      const int code = served.stop();
      stopMs.push_back(stopping.elapsed());
      writes.join();
      codes.push_back(code);
      ASSERT_TRUE(reached) << "only " << writes.answered << " answers: " << served.logText().right(3000).toStdString();
      EXPECT_EQ(code, 0) << writes.tally() << "\n" << served.logText().right(4000).toStdString();
      // The round's set-up was answered, so it is there after the restart.
      ASSERT_TRUE(served.start());
      const RestAnswer again = signIn(QStringLiteral("admin@example.org"), adminPassword);
      ASSERT_EQ(again.status, 200) << again.body.toStdString();
      const QByteArray next = again.object().value(QStringLiteral("token")).toString().toUtf8();
      const RestAnswer copied = served.read("/api/v1/canvases/" + writes.copiedId, next);
      EXPECT_EQ(copied.status, 200) << copied.body.toStdString();
      EXPECT_EQ(served.stop(), 0) << served.logText().right(3000).toStdString();
    }
    std::string all;
    for (const int code : codes)
      all += std::to_string(code) + " ";
    std::string times;
    for (const qint64 ms : stopMs)
      times += std::to_string(ms) + " ";
    std::printf("stop rounds: exit codes %s\nstop rounds: ms from SIGTERM to the end %s\n", all.c_str(), times.c_str());
  }

  INSTANTIATE_TEST_SUITE_P(Stores, RestStop, ::testing::Values(Series::FilesRandom, Series::Postgres), seriesName);
} // namespace RestProgramTest
