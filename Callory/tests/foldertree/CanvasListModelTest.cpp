// CanvasListModelTest.cpp - the canvas list model's own rules, called
// directly on the model the REST object made for a user over a real engine
// server in both storage modes, with the answers recorded: the query action and its names,
// the canvas JSON object of a record and of the deletion notice, the
// refused actions, the subscriber bookkeeping and the hold of a pending read.
#include "support/CalloryServerFixture.hpp"
#include "support/CalloryTestAccess.hpp"
#include "support/ConnectionTestSupport.hpp"

#include <Callory/base/Request.hpp>
#include <Callory/foldertree/CanvasInfo.hpp>
#include <Callory/foldertree/CanvasListModel.hpp>


#include <TestSupport/LogCapture.hpp>

#include <QtCore/QJsonDocument>

#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

using CalloryConnTest::Recorded;

namespace
{
  QByteArray canvasListJsonText(const QJsonObject& object)
  {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
  }

  Callory::Request canvasListRequest(int requestId)
  {
    Callory::Request request;
    request.requestId = requestId;
    return request;
  }

} // namespace

// Each query text maps to its action exactly; a missing key is unknown
// quietly, any other text (also one in another case) after a warning.
TEST(CanvasListQueryAction, TextsAndNames)
{
  using Callory::CanvasQueryAction;
  const std::vector<std::pair<QString, CanvasQueryAction>> rows{
    {"rename", CanvasQueryAction::RENAME},
    {"move", CanvasQueryAction::MOVE},
    {"copy", CanvasQueryAction::COPY},
    {"info", CanvasQueryAction::INFO},
    {"permissions", CanvasQueryAction::PERMISSIONS},
    {"preview", CanvasQueryAction::PREVIEW},
    {"restoredemo", CanvasQueryAction::RESTORE_DEMO_STATE},
    {"savedemo", CanvasQueryAction::SAVE_DEMO_STATE},
  };
  {
    TestSupport::LogCapture log;
    for (const auto& [text, action] : rows)
      EXPECT_EQ(Callory::canvasQueryAction({{QStringLiteral("action"), text}}), action) << text.toStdString();
    EXPECT_EQ(Callory::canvasQueryAction({}), CanvasQueryAction::UNKNOWN);
    EXPECT_TRUE(log.texts(Torvik::Trace::WARNING).isEmpty()) << log.texts().join('\n').toStdString();
  }
  for (const QString& text : {QStringLiteral("Info"), QStringLiteral("duplicate"), QString()})
  {
    TestSupport::LogCapture log;
    EXPECT_EQ(Callory::canvasQueryAction({{QStringLiteral("action"), text}}), CanvasQueryAction::UNKNOWN);
    EXPECT_TRUE(
      log.contains(Torvik::Trace::WARNING, QStringLiteral("Unknown action: %1, use the default one").arg(text)))
      << log.texts().join('\n').toStdString();
  }

  const std::vector<std::pair<int, QString>> names{
    {0, "UNKNOWN"},
    {1, "RENAME"},
    {2, "MOVE"},
    {3, "COPY"},
    {4, "DUPLICATE"},
    {5, "INFO"},
    {6, "PERMISSIONS"},
    {7, "PREVIEW"},
    {8, "RESTORE_DEMO_STATE"},
    {9, "SAVE_DEMO_STATE"},
    {10, "UNKNOWN"},
    {-1, "UNKNOWN"},
  };
  for (const auto& [value, name] : names)
    EXPECT_EQ(Callory::canvasActionName(static_cast<CanvasQueryAction>(value)), name) << value;
}

namespace
{
  /// A canvas record with every field set.
  Callory::CanvasInfo fullCanvasInfo()
  {
    Callory::CanvasInfo full;
    full.id = QStringLiteral("c1");
    full.name = QStringLiteral("Plan");
    full.folderId = QStringLiteral("f1");
    full.mode = QStringLiteral("demo");
    full.access = QStringLiteral("edit");
    full.previewHash = QStringLiteral("0123456789ab");
    full.assetSize = 4096;
    full.createdAt = QDateTime(QDate(2024, 5, 1), QTime(12, 34, 56, 789), Qt::UTC);
    full.modifiedAt = QDateTime(QDate(2024, 5, 2), QTime(1, 2, 3, 4), Qt::UTC);
    full.inTrash = true;
    return full;
  }
} // namespace

// The keys appear as their fields are set; the deletion notice is the id and
// the state only.
TEST(CanvasListInfoJson, KeysFollowTheFields)
{
  const Callory::CanvasInfo full = fullCanvasInfo();
  EXPECT_EQ(canvasListJsonText(full.toJson()).toStdString(),
            R"({"access":"edit","asset_size":4096,"created_at":"2024-05-01T12:34:56.789Z","folder_id":"f1",)"
            R"("id":"c1","in_trash":true,"mode":"demo","modified_at":"2024-05-02T01:02:03.004Z","name":"Plan",)"
            R"("preview_hash":"0123456789ab","state":"normal"})");

  Callory::CanvasInfo bare;
  bare.id = QStringLiteral("c2");
  EXPECT_EQ(canvasListJsonText(bare.toJson()).toStdString(),
            R"({"asset_size":0,"id":"c2","preview_hash":"","state":"normal"})");

  Callory::CanvasInfo deleted = full;
  deleted.deleted = true;
  deleted.name.clear();
  deleted.folderId.clear();
  deleted.mode.clear();
  deleted.access.clear();
  deleted.createdAt = QDateTime();
  deleted.modifiedAt = QDateTime();
  deleted.inTrash.reset();
  EXPECT_EQ(canvasListJsonText(deleted.toJson()).toStdString(), R"({"id":"c1","state":"deleted"})");

  // A size beyond the signed 64-bit range is written as the largest one,
  // never as a negative number.
  Callory::CanvasInfo huge = bare;
  huge.assetSize = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(huge.toJson().value(QStringLiteral("asset_size")).toDouble(), double(std::numeric_limits<qint64>::max()));
}

// The list's text writer gives the bytes of the object's text for every kind
// of field: escapes and characters beyond ASCII, every instant it writes
// itself (1970 to 9999, spread over the calendar) and those it leaves to
// QDateTime, sizes at and beyond the exact range of a double.
TEST(CanvasListInfoJson, TextEqualsTheObjectsText)
{
  const auto check = [](const Callory::CanvasInfo& info) {
    std::string text;
    info.appendJson(text);
    EXPECT_EQ(text, QJsonDocument(info.toJson()).toJson(QJsonDocument::Compact).toStdString());
  };
  Callory::CanvasInfo full = fullCanvasInfo();
  check(full);
  full.inTrash = false;
  check(full);

  Callory::CanvasInfo deleted;
  deleted.id = full.id;
  deleted.deleted = true;
  check(deleted);
  Callory::CanvasInfo bare;
  bare.id = QStringLiteral("c2");
  check(bare);

  const QString names[] = {
    QStringLiteral("quote \" backslash \\ slash /"),
    QString::fromUtf16(u"tab\tline\nreturn\r\u0001\u001f\u007f"),
    QString::fromUtf16(u"Fl\u00e4che \u20ac \U0001F600"),
    QString(QChar(0xd800)) + QStringLiteral(" lone surrogates ") + QChar(0xdfff),
  };
  for (const QString& name : names)
  {
    Callory::CanvasInfo named = full;
    named.name = name;
    named.folderId = name;
    check(named);
  }

  const uint64_t sizes[] = {0,
                            1,
                            (uint64_t(1) << 53) - 1,
                            uint64_t(1) << 53,
                            (uint64_t(1) << 53) + 1,
                            uint64_t(std::numeric_limits<qint64>::max()),
                            std::numeric_limits<uint64_t>::max()};
  for (const uint64_t size : sizes)
  {
    Callory::CanvasInfo sized = bare;
    sized.assetSize = size;
    check(sized);
  }

  const QDateTime times[] = {
    QDateTime::fromMSecsSinceEpoch(0, Qt::UTC),
    QDateTime::fromMSecsSinceEpoch(-1, Qt::UTC),
    QDateTime(QDate(1900, 1, 1), QTime(0, 0), Qt::UTC),
    QDateTime(QDate(2000, 2, 29), QTime(23, 59, 59, 999), Qt::UTC),
    QDateTime(QDate(2100, 3, 1), QTime(0, 0), Qt::UTC),
    QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC),
    QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::UTC),
    QDateTime(QDate(2024, 12, 31), QTime(22, 30), Qt::OffsetFromUTC, -5 * 3600),
    QDateTime(QDate(2024, 6, 1), QTime(8, 0), Qt::LocalTime),
    QDateTime(QDate(2024, 13, 1), QTime(0, 0), Qt::UTC),
  };
  for (const QDateTime& time : times)
  {
    Callory::CanvasInfo stamped = bare;
    stamped.createdAt = time;
    stamped.modifiedAt = time;
    check(stamped);
  }
  // Instants spread over every year the writer handles itself.
  uint64_t state = 0x9e3779b97f4a7c15u;
  constexpr qint64 endOf9999 = 253402300800000;
  for (int i = 0; i < 2000; ++i)
  {
    state = state * 6364136223846793005u + 1442695040888963407u;
    Callory::CanvasInfo stamped = bare;
    stamped.createdAt = QDateTime::fromMSecsSinceEpoch(qint64((state >> 11) % uint64_t(endOf9999)), Qt::UTC);
    check(stamped);
  }
}

namespace
{
  std::mutex canvasListModelMutex;
  std::vector<Recorded> canvasListModelAnswers;

  void canvasListModelRecordData(int32_t requestId, const char* data)
  {
    {
      const std::lock_guard lock(canvasListModelMutex);
      canvasListModelAnswers.push_back({requestId, false, 0, data ? std::string(data) : std::string()});
    }
    HttpFrontendReceiveData(requestId, data);
  }

  void canvasListModelRecordStatus(int32_t requestId, int32_t code, const char* message)
  {
    {
      const std::lock_guard lock(canvasListModelMutex);
      canvasListModelAnswers.push_back({requestId, true, code, message ? std::string(message) : std::string()});
    }
    HttpFrontendReceiveStatus(requestId, code, message);
  }

  /// The model of a user made by the REST object for real requests, called
  /// directly with request ids of the test's own (which the front end does
  /// not know and drops); every answer is recorded.
  class CanvasListModelTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    void SetUp() override
    {
      CalloryTest::CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      user = addUser(QStringLiteral("clm@example.com"));
      token = apiToken(user);
      ASSERT_FALSE(token.isEmpty());
      const CalloryTest::HttpReply created = send("POST", "/api/v1/canvases", token, R"({"name":"Plan"})");
      ASSERT_EQ(created.status, 200) << created.body.constData();
      canvasId = created.json().object().value(QStringLiteral("id")).toString();
      ASSERT_FALSE(canvasId.isEmpty());
      for (const auto& entry : Callory::CalloryTestAccess::d(*callory).canvasListModels)
        if (entry.model && entry.model->actingUser().id == user.id)
          model = entry.model;
      ASSERT_TRUE(std::dynamic_pointer_cast<Callory::CanvasListModel>(model));
      {
        const std::lock_guard lock(canvasListModelMutex);
        canvasListModelAnswers.clear();
      }
      auto& answers = Callory::CalloryTestAccess::d(*callory).answers;
      answers.receiveData = &canvasListModelRecordData;
      answers.receiveStatus = &canvasListModelRecordStatus;
    }

    void TearDown() override
    {
      // The model holds the user's engine connection: it goes before the server.
      model.reset();
      CalloryTest::CalloryServerFixture::TearDown();
    }

    static std::vector<Recorded> answersTo(int requestId)
    {
      const std::lock_guard lock(canvasListModelMutex);
      std::vector<Recorded> result;
      for (const Recorded& answer : canvasListModelAnswers)
        if (answer.requestId == requestId)
          result.push_back(answer);
      return result;
    }

    /// "<code> <text>" of each answer ("0 <data>" for data).
    static std::vector<std::string> canvasListAnswers(int requestId)
    {
      std::vector<std::string> texts;
      for (const Recorded& answer : answersTo(requestId))
        texts.push_back(std::to_string(answer.code) + " " + answer.text);
      return texts;
    }

    bool pump(const std::function<bool()>& done) { return waitUntil(done); }

    Tandel::User user;
    QByteArray token;
    std::shared_ptr<Callory::DocumentListModel> model;
    QString canvasId;
  };
} // namespace

// Reads other than info, permissions and preview, and subscriptions other
// than info and permissions, are refused with code 1 and subscribe nothing.
TEST_P(CanvasListModelTest, RefusedActions)
{
  const auto action = [](const QString& text) { return Callory::VariantMap{{QStringLiteral("action"), text}}; };
  model->getDocument(canvasListRequest(10), canvasId, {});
  model->getDocument(canvasListRequest(11), canvasId, action("rename"));
  model->getDocument(canvasListRequest(12), canvasId, action("Info"));
  model->subscribeDocument(canvasListRequest(13), canvasId, action("preview"));
  model->subscribeDocument(canvasListRequest(14), canvasId, action("savedemo"));
  ASSERT_TRUE(pump([] { return answersTo(14).size() == 1; }));
  EXPECT_EQ(canvasListAnswers(10), std::vector<std::string>{"1 Unsupported action UNKNOWN for getDocument"});
  EXPECT_EQ(canvasListAnswers(11), std::vector<std::string>{"1 Unsupported action RENAME for getDocument"});
  EXPECT_EQ(canvasListAnswers(12), std::vector<std::string>{"1 Unsupported action UNKNOWN for getDocument"});
  EXPECT_EQ(canvasListAnswers(13), std::vector<std::string>{"1 Unsupported action PREVIEW for subscribeDocument"});
  EXPECT_EQ(canvasListAnswers(14),
            std::vector<std::string>{"1 Unsupported action SAVE_DEMO_STATE for subscribeDocument"});
  EXPECT_FALSE(model->hasSubscribers());
  EXPECT_TRUE(model->isGcAllowed());
}

// A request id holds at most one subscription; unsubscribing an unknown id
// changes nothing; the subscribers are the union of the list and canvas ones.
TEST_P(CanvasListModelTest, SubscriberBookkeeping)
{
  const Callory::VariantMap info{{QStringLiteral("action"), QStringLiteral("info")}};
  model->subscribeDocumentList(canvasListRequest(20), {});
  model->subscribeDocumentList(canvasListRequest(20), {});
  model->subscribeDocument(canvasListRequest(21), canvasId, info);
  ASSERT_TRUE(pump([&] { return model->hasSubscriber(21); }));
  EXPECT_EQ(model->subscribers(), (std::set<int>{20, 21}));
  EXPECT_FALSE(model->hasSubscriber(22));
  // The same list text is not sent twice to one request.
  EXPECT_EQ(answersTo(20).size(), 1u);
  ASSERT_EQ(answersTo(21).size(), 1u);
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(answersTo(21)[0].text)).object().value("id").toString(),
            canvasId);

  model->unsubscribe(99);
  EXPECT_EQ(model->subscribers(), (std::set<int>{20, 21}));
  model->unsubscribe(20);
  EXPECT_EQ(model->subscribers(), (std::set<int>{21}));
  EXPECT_TRUE(model->hasSubscribers());
  model->unsubscribe(21);
  EXPECT_FALSE(model->hasSubscribers());
  EXPECT_TRUE(model->subscribers().empty());
  EXPECT_FALSE(model->hasUploadingAssets());
}

// A read of a canvas that is not in the replica waits for the engine's
// answer to opening it; the model is held until the read is answered.
TEST_P(CanvasListModelTest, PendingReadHoldsTheModel)
{
  model->getDocument(canvasListRequest(30), QStringLiteral("no-such-canvas"),
                     {{QStringLiteral("action"), QStringLiteral("info")}});
  EXPECT_TRUE(answersTo(30).empty());
  EXPECT_FALSE(model->isGcAllowed());
  ASSERT_TRUE(pump([] { return !answersTo(30).empty(); }));
  EXPECT_EQ(canvasListAnswers(30), std::vector<std::string>{"3 Canvas no-such-canvas was not found"});
  EXPECT_TRUE(model->isGcAllowed());

  Tandel::User renamed = user;
  renamed.fullName = QStringLiteral("Renamed");
  model->setActingUser(renamed);
  EXPECT_EQ(model->actingUser().fullName, QStringLiteral("Renamed"));
}

INSTANTIATE_TEST_SUITE_P(Storage, CanvasListModelTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
