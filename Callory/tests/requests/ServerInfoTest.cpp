// ServerInfoTest.cpp - the server information: over HTTP in both storage
// modes (the same answer with no token, a bad one or a good one; the keys in
// order with the front end's runtime key; an answer while the main thread is
// held; concurrent requests), and on the object itself (answered before the
// call returns, the version and id of each server, the id made when the
// object is made), and a changed version in the very next answer.
#include "support/CalloryServerFixture.hpp"
#include "support/CalloryTestAccess.hpp"

#include <Callory/core/Callory.hpp>
#include <Callory/core/CalloryPrivate.hpp>
#include <Callory/core/ModelFactories.hpp>

#include <Tandel/server/TandelServer.hpp>

#include <Async/Executor.hpp>

#include <Torvik/platform/VersionString.hpp>

#include <boost/version.hpp>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using CalloryTest::HttpCall;
using CalloryTest::HttpReply;

namespace
{
  /// The runtime text the front end adds, as this build's compiler and Boost give it.
  QString expectedRuntimeVersion()
  {
    return QString::asprintf("gcc %d.%d.%d, Boost %d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__,
                             BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100);
  }

  bool isServerId(const QString& text)
  {
    static const QRegularExpression pattern(
      QStringLiteral("^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$"));
    return pattern.match(text).hasMatch();
  }

  class ServerInfoHttpTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    static HttpCall serverInfo(const QByteArray& token = {})
    {
      HttpCall call;
      call.path = "/api/v1/server-info";
      call.token = token;
      return call;
    }

    /// The whole body this server must answer.
    QByteArray expectedBody() const
    {
      const Tandel::TandelServer& engine = server->tandel();
      return QByteArrayLiteral("{\"api\":[\"v1.2\"],\"frontend_runtime_version\":\"") +
             expectedRuntimeVersion().toUtf8() + QByteArrayLiteral("\",\"server_id\":\"") + engine.serverId().toUtf8() +
             QByteArrayLiteral("\",\"version\":\"") + engine.serverVersion().str().toUtf8() +
             QByteArrayLiteral("\"}\n");
    }
  };

  TEST_P(ServerInfoHttpTest, EveryCallerGetsTheSameSortedAnswer)
  {
    const Tandel::User user = addUser(QStringLiteral("ines@example.com"));
    const QByteArray token = apiToken(user);
    ASSERT_FALSE(token.isEmpty());
    ASSERT_TRUE(isServerId(server->tandel().serverId())) << server->tandel().serverId().toStdString();

    struct Row
    {
      const char* name;
      QByteArray token;
    };
    const std::vector<Row> rows = {{"no token", {}}, {"bad token", "no-such-token"}, {"good token", token}};
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const HttpReply reply = request(serverInfo(row.token));
      ASSERT_EQ(reply.status, 200) << reply.error.toStdString() << " " << reply.body.toStdString();
      // The exact text: keys in ascending order, compact, one line.
      EXPECT_EQ(reply.body.toStdString(), expectedBody().toStdString());
      const QJsonObject info = reply.json().object();
      EXPECT_EQ(info.keys(), (QStringList{QStringLiteral("api"), QStringLiteral("frontend_runtime_version"),
                                          QStringLiteral("server_id"), QStringLiteral("version")}));
      EXPECT_EQ(info.value(QStringLiteral("api")).toArray(), QJsonArray{QStringLiteral("v1.2")});
      EXPECT_EQ(info.value(QStringLiteral("version")).toString(), QStringLiteral("26.4.0"));
      EXPECT_EQ(info.value(QStringLiteral("frontend_runtime_version")).toString(), expectedRuntimeVersion());
    }
  }

  TEST_P(ServerInfoHttpTest, ReportsTheVersionTheServerWasGiven)
  {
    server->tandel().overrideServerVersion(Torvik::VersionString(QStringLiteral("26.09.5")));
    const HttpReply reply = request(serverInfo());
    ASSERT_EQ(reply.status, 200) << reply.error.toStdString();
    EXPECT_EQ(reply.json().object().value(QStringLiteral("version")).toString(), QStringLiteral("26.09.5"));
    EXPECT_EQ(reply.body.toStdString(), expectedBody().toStdString());
  }

  TEST_P(ServerInfoHttpTest, AChangedVersionShowsInTheNextAnswer)
  {
    // Answered before and after each change: a text kept from an earlier
    // answer must never outlive the version it shows.
    for (const QString& version :
         {QStringLiteral("26.4.0"), QStringLiteral("27.1.3"), QStringLiteral("27.1.4"), QStringLiteral("26.4.0")})
    {
      SCOPED_TRACE(version.toStdString());
      server->tandel().overrideServerVersion(Torvik::VersionString(version));
      for (int i = 0; i < 2; ++i)
      {
        const HttpReply reply = request(serverInfo());
        ASSERT_EQ(reply.status, 200) << reply.error.toStdString();
        EXPECT_EQ(reply.body.toStdString(), expectedBody().toStdString());
        EXPECT_EQ(reply.json().object().value(QStringLiteral("version")).toString(), version);
      }
    }
  }

  TEST_P(ServerInfoHttpTest, AnswersWhileTheMainThreadIsHeld)
  {
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<CalloryTest::PendingReply> pending;
    Clock::time_point sentAt;
    Clock::time_point releasedAt;
    std::atomic<bool> held{false};
    // The task runs on the main thread and keeps it until the answer is in,
    // at most 2 s: the request goes out from inside it, so it is served
    // wholly while the main thread is held.
    callory->mainThreadExecutor()->add([&] {
      sentAt = Clock::now();
      pending = startRequest(serverInfo(), std::chrono::seconds(10));
      pending->waitDone(std::chrono::seconds(2));
      releasedAt = Clock::now();
      held = true;
    });
    ASSERT_TRUE(waitUntil([&] { return held.load(); }));
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->done()) << "no answer while the main thread was held";
    const HttpReply reply = pending->reply();
    ASSERT_EQ(reply.status, 200) << reply.error.toStdString();
    EXPECT_EQ(reply.body.toStdString(), expectedBody().toStdString());
    EXPECT_LT(pending->doneAt(), releasedAt);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(pending->doneAt() - sentAt);
    EXPECT_LT(took.count(), 100) << "answered after " << took.count() << " ms";
  }

  TEST_P(ServerInfoHttpTest, ConcurrentRequestsEachGetTheWholeAnswer)
  {
    std::vector<std::unique_ptr<CalloryTest::PendingReply>> pending;
    for (int i = 0; i < 8; ++i)
      pending.push_back(startRequest(serverInfo(i % 2 ? QByteArray("no-such-token") : QByteArray())));
    ASSERT_TRUE(
      waitUntil([&] { return std::all_of(pending.begin(), pending.end(), [](const auto& p) { return p->done(); }); }));
    for (const auto& p : pending)
    {
      const HttpReply reply = p->reply();
      EXPECT_EQ(reply.status, 200) << reply.error.toStdString();
      EXPECT_EQ(reply.body.toStdString(), expectedBody().toStdString());
    }
  }

  INSTANTIATE_TEST_SUITE_P(Storage, ServerInfoHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);

  // ---- The operation on the object, its answers recorded ----

  struct InfoAnswer
  {
    int requestId = 0;
    bool isStatus = false;
    std::string text;
  };

  std::vector<InfoAnswer>& infoAnswers()
  {
    static std::vector<InfoAnswer> s_answers;
    return s_answers;
  }

  void recordInfoData(int32_t requestId, const char* data) { infoAnswers().push_back({requestId, false, data}); }

  void recordInfoStatus(int32_t requestId, int32_t, const char* message)
  {
    infoAnswers().push_back({requestId, true, message ? message : ""});
  }

  /// A started engine server and a REST object on it whose answers are recorded.
  struct RecordedServer
  {
    explicit RecordedServer(TandelTest::ServerStorage storage)
      : fixture(std::make_unique<TandelTest::ServerFixture>(storage))
    {
    }

    /// Starts the server; the id file as it is before the object exists.
    bool start()
    {
      if (!fixture->start())
        return false;
      idFileBefore = QFile::exists(idFile());
      callory = std::make_unique<Callory::Callory>(fixture->tandel(), QString(), Callory::ModelFactories{});
      auto& d = Callory::CalloryTestAccess::d(*callory);
      d.answers.receiveData = &recordInfoData;
      d.answers.receiveStatus = &recordInfoStatus;
      return true;
    }

    [[nodiscard]] QString idFile() const { return fixture->tandel().settings().root() + QStringLiteral("/server/id"); }

    /// The answer to one direct call, present as soon as the call returns.
    InfoAnswer ask(int requestId) const
    {
      infoAnswers().clear();
      Callory::CalloryTestAccess::getServerInfo(*callory, requestId);
      EXPECT_EQ(infoAnswers().size(), 1u);
      return infoAnswers().empty() ? InfoAnswer() : infoAnswers().front();
    }

    std::unique_ptr<TandelTest::ServerFixture> fixture;
    std::unique_ptr<Callory::Callory> callory;
    bool idFileBefore = false;
  };

  class ServerInfoObjectTest : public testing::TestWithParam<TandelTest::ServerStorage>
  {};

  TEST_P(ServerInfoObjectTest, TwoServersAnswerTheirOwnIdAndVersionBeforeTheCallReturns)
  {
    RecordedServer first(GetParam());
    RecordedServer second(GetParam());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    second.fixture->tandel().overrideServerVersion(Torvik::VersionString(QStringLiteral("26.09.5")));

    const InfoAnswer a = first.ask(41);
    const InfoAnswer b = second.ask(42);
    EXPECT_EQ(a.requestId, 41);
    EXPECT_FALSE(a.isStatus);
    EXPECT_EQ(b.requestId, 42);
    EXPECT_FALSE(b.isStatus);
    const QString idA = first.fixture->tandel().serverId();
    const QString idB = second.fixture->tandel().serverId();
    ASSERT_TRUE(isServerId(idA)) << idA.toStdString();
    ASSERT_TRUE(isServerId(idB)) << idB.toStdString();
    EXPECT_NE(idA, idB);
    // The object's own text, compact and in key order (the front end adds its key later).
    EXPECT_EQ(a.text, "{\"api\":[\"v1.2\"],\"server_id\":\"" + idA.toStdString() + "\",\"version\":\"26.4.0\"}");
    EXPECT_EQ(b.text, "{\"api\":[\"v1.2\"],\"server_id\":\"" + idB.toStdString() + "\",\"version\":\"26.09.5\"}");
  }

  TEST_P(ServerInfoObjectTest, RepeatedAnswersFollowTheVersionAtOnce)
  {
    RecordedServer recorded(GetParam());
    ASSERT_TRUE(recorded.start());
    const std::string id = recorded.fixture->tandel().serverId().toStdString();
    auto expected = [&](const std::string& version) {
      return "{\"api\":[\"v1.2\"],\"server_id\":\"" + id + "\",\"version\":\"" + version + "\"}";
    };
    EXPECT_EQ(recorded.ask(1).text, expected("26.4.0"));
    EXPECT_EQ(recorded.ask(2).text, expected("26.4.0"));
    recorded.fixture->tandel().overrideServerVersion(Torvik::VersionString(QStringLiteral("27.0.1")));
    EXPECT_EQ(recorded.ask(3).text, expected("27.0.1"));
    EXPECT_EQ(recorded.ask(4).text, expected("27.0.1"));
    recorded.fixture->tandel().overrideServerVersion(Torvik::VersionString(QStringLiteral("26.4.0")));
    const InfoAnswer back = recorded.ask(5);
    EXPECT_EQ(back.requestId, 5);
    EXPECT_FALSE(back.isStatus);
    EXPECT_EQ(back.text, expected("26.4.0"));
  }

  TEST_P(ServerInfoObjectTest, TheIdIsMadeWhenTheObjectIsMade)
  {
    // Request threads only read the id: the object makes it on the main
    // thread, before any request can come.
    RecordedServer recorded(GetParam());
    ASSERT_TRUE(recorded.start());
    EXPECT_FALSE(recorded.idFileBefore) << "the engine made the id before the object did";
    QFile file(recorded.idFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no id file after the object was made";
    const QString stored = QString::fromLatin1(file.readAll().trimmed());
    EXPECT_EQ(stored, recorded.fixture->tandel().serverId());
    EXPECT_TRUE(isServerId(stored)) << stored.toStdString();
  }

  INSTANTIATE_TEST_SUITE_P(Storage, ServerInfoObjectTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace
