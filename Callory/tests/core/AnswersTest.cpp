// AnswersTest.cpp - what the REST object hands the front end for each answer:
// the JSON text of a value, the status code of each kind of error, and JSON
// sent again only when it changed.
#include "support/CalloryTestAccess.hpp"
#include "support/ServerTestSupport.hpp"

#include <Callory/base/RestapiError.hpp>
#include <Callory/core/ModelFactories.hpp>

#include <Async/ExceptionWrapper.hpp>

#include <Tandel/assets/ServerMipmapHandler.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
  struct Answer
  {
    int requestId = 0;
    bool isStatus = false;
    int code = 0;
    /// Unset for a status without a message (a null pointer).
    std::optional<std::string> text;
  };

  // Shared by the tests because the recorders are free functions with no context argument; SetUp
  // empties it before each test.
  std::vector<Answer> g_answers;

  void recordData(int32_t requestId, const char* data)
  {
    // A null pointer becomes an unset text, which keeps "no text" apart from an empty one.
    g_answers.push_back({requestId, false, 0, data ? std::optional<std::string>(data) : std::nullopt});
  }

  void recordStatus(int32_t requestId, int32_t code, const char* message)
  {
    g_answers.push_back({requestId, true, code, message ? std::optional<std::string>(message) : std::nullopt});
  }

  class AnswersTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      g_answers.clear();
      // The object is built on the running engine, so a failed start must end the set-up here;
      // GoogleTest then skips the test body.
      ASSERT_TRUE(server.start());
      callory.emplace(server.tandel(), QString(), Callory::ModelFactories{});
      auto& d = Callory::CalloryTestAccess::d(*callory);
      // The recorders stand in for the front end's receivers. They must be set before the first
      // send call, whose answer would otherwise not be recorded.
      d.answers.receiveData = &recordData;
      d.answers.receiveStatus = &recordStatus;
    }

    // Ends the object while the engine is still there, since it was built on a reference to it.
    void TearDown() override { callory.reset(); }

    // Declared before callory on purpose of order: members are destroyed in reverse, so the engine
    // outlives the object even without TearDown.
    TandelTest::ServerFixture server{TandelTest::ServerStorage::Files};
    std::optional<Callory::Callory> callory;
  };

  TEST_F(AnswersTest, JsonTextWrapsScalarsAndKeepsObjectsAndArrays)
  {
    // A scalar cannot stand alone as an answer and is put under "msg": 5 becomes {"msg":5}. An
    // object or array goes out as it is, so an empty object stays {}.
    callory->sendJson(1, QJsonValue(QStringLiteral("hello")));
    callory->sendJson(2, QJsonValue(5));
    callory->sendJson(3, QJsonObject());
    callory->sendJson(4, QJsonArray{1, QStringLiteral("a")});
    callory->sendJson(5, QJsonValue(true));
    // Raw data is passed on as given, with no wrapping and no parsing expected.
    callory->sendRawData(6, QByteArrayLiteral("[1,2]"));
    // Must be fatal: the lines below index the vector and dereference its texts.
    ASSERT_EQ(g_answers.size(), 6u);
    EXPECT_EQ(*g_answers[0].text, R"({"msg":"hello"})");
    EXPECT_EQ(*g_answers[1].text, R"({"msg":5})");
    EXPECT_EQ(*g_answers[2].text, "{}");
    EXPECT_EQ(*g_answers[3].text, R"([1,"a"])");
    EXPECT_EQ(*g_answers[4].text, R"({"msg":true})");
    EXPECT_EQ(*g_answers[5].text, "[1,2]");
    for (const Answer& a : g_answers)
      EXPECT_FALSE(a.isStatus);
  }

  TEST_F(AnswersTest, OkStatusHasNoMessageAndErrorStatusCarriesItsText)
  {
    callory->sendOkStatus(7);
    // The text leaves as UTF-8: the one character U+00E9 becomes the two bytes C3 A9, which the
    // last check spells out.
    callory->sendErrorStatus(8, ERR_CODE_CONFLICT, QStringLiteral("Name taken: \u00e9"));
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_TRUE(g_answers[0].isStatus);
    EXPECT_EQ(g_answers[0].code, 0);
    // The message of a success is a null pointer, not an empty string; recordStatus turns that
    // into an unset text.
    EXPECT_FALSE(g_answers[0].text.has_value());
    EXPECT_EQ(g_answers[1].code, 5);
    EXPECT_EQ(*g_answers[1].text, "Name taken: \xc3\xa9");
  }

  TEST_F(AnswersTest, EachErrorClassGivesItsStatusCode)
  {
    using Sub = Tandel::ClientToServerConnection::SubscribeException;
    struct Row
    {
      Async::ExceptionWrapper error;
      int code;
      std::string text;
    };
    // The expected codes are plain numbers, so a renumbered constant fails here too;
    // ERR_CODE_CONFLICT must come out as 5. Of the subscribe reasons, 2 and 3 give 3, 5 gives 6,
    // and 0, 1, 4 and 6 give 1, the code that a plain runtime_error gets as well. A BusyError made
    // with a number has it put before its text: 5 gives "5 busy; try again".
    const std::vector<Row> rows = {
      {Async::ExceptionWrapper(Callory::RestapiError(QStringLiteral("mine"), ERR_CODE_CONFLICT)), 5, "mine"},
      {Async::ExceptionWrapper(Tandel::NotFoundError("User not found")), 3, "User not found"},
      {Async::ExceptionWrapper(Tandel::MissingFieldError("Missing user full name")), 4, "Missing user full name"},
      {Async::ExceptionWrapper(Tandel::DuplicateError("taken")), 4, "taken"},
      {Async::ExceptionWrapper(Tandel::PermissionDeniedError("Invalid token")), 6, "Invalid token"},
      {Async::ExceptionWrapper(std::invalid_argument("Invalid mipmap level")), 4, "Invalid mipmap level"},
      {Async::ExceptionWrapper(Tandel::ServerMipmapHandler::BusyError("busy; try again")), 8, "busy; try again"},
      {Async::ExceptionWrapper(Tandel::ServerMipmapHandler::BusyError("busy; try again", 5)), 8, "5 busy; try again"},
      {Async::ExceptionWrapper(Sub(0, QStringLiteral("no reason"))), 1, "no reason"},
      // Reason 1 is no refusal of the engine's: an internal error, never success.
      {Async::ExceptionWrapper(Sub(1, QStringLiteral("one"))), 1, "one"},
      {Async::ExceptionWrapper(Sub(2, QStringLiteral("Document not found"))), 3, "Document not found"},
      {Async::ExceptionWrapper(Sub(3, QStringLiteral("archived"))), 3, "archived"},
      {Async::ExceptionWrapper(Sub(4, QStringLiteral("server"))), 1, "server"},
      {Async::ExceptionWrapper(Sub(5, QStringLiteral("denied"))), 6, "denied"},
      {Async::ExceptionWrapper(Sub(6, QStringLiteral("not shared"))), 1, "not shared"},
      {Async::ExceptionWrapper(std::runtime_error("SQL query failed")), 1, "SQL query failed"},
    };
    // The ids count up from 100 so that each answer can be tied to its row: the row at index 3
    // must come back as 103.
    int id = 100;
    for (const Row& row : rows)
      callory->sendErrorStatus(id++, row.error);
    ASSERT_EQ(g_answers.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
      SCOPED_TRACE(rows[i].text);
      EXPECT_TRUE(g_answers[i].isStatus);
      EXPECT_EQ(g_answers[i].requestId, 100 + static_cast<int>(i));
      EXPECT_EQ(g_answers[i].code, rows[i].code);
      // A missing message shows as "(null)" in the failure text, where dereferencing an unset text
      // would be undefined.
      EXPECT_EQ(g_answers[i].text.value_or("(null)"), rows[i].text);
    }
  }

  TEST_F(AnswersTest, UniqueJsonSendsOnlyChangedTextsPerRequestId)
  {
    // QJsonObject keeps its keys sorted, so "b" put in first still prints after "a".
    QJsonObject first{{QStringLiteral("b"), 2}, {QStringLiteral("a"), 1}};
    // The same members inserted in another order make the same text.
    QJsonObject reordered;
    reordered.insert(QStringLiteral("a"), 1);
    reordered.insert(QStringLiteral("b"), 2);
    // Six sends give four answers. The first goes out, the next two repeat its text and are held
    // back, and id 2 gets the same text because each id is compared on its own.
    callory->sendUniqueJson(1, first);
    callory->sendUniqueJson(1, reordered);
    callory->sendUniqueJson(1, first);
    callory->sendUniqueJson(2, first);
    QJsonObject changed = first;
    changed.insert(QStringLiteral("a"), 3);
    callory->sendUniqueJson(1, changed);
    // Sent again although id 1 had this text before: the comparison is with the last text sent,
    // which is now the one with "a" as 3.
    callory->sendUniqueJson(1, first);
    ASSERT_EQ(g_answers.size(), 4u);
    EXPECT_EQ(g_answers[0].requestId, 1);
    EXPECT_EQ(*g_answers[0].text, R"({"a":1,"b":2})");
    EXPECT_EQ(g_answers[1].requestId, 2);
    EXPECT_EQ(*g_answers[1].text, R"({"a":1,"b":2})");
    EXPECT_EQ(g_answers[2].requestId, 1);
    EXPECT_EQ(*g_answers[2].text, R"({"a":3,"b":2})");
    EXPECT_EQ(*g_answers[3].text, R"({"a":1,"b":2})");
  }
} // namespace
