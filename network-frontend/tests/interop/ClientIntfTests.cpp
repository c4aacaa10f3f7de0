#include "server/FrontendTestSupport.hpp"

#include <interop/ClientIntf.hpp>
#include <interop/ClientLogger.hpp>
#include <interop/NetworkFrontend.h>

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

using namespace FrontendTest;
using interop::ApiCall;
using interop::Operation;

namespace
{
  ApiCall documentCall(bool subscribe)
  {
    ApiCall call;
    call.operation = Operation::GetDocument;
    call.authToken = "tok";
    call.subscribe = subscribe;
    call.document.docId = "c1";
    call.query = "a=1";
    return call;
  }

  /// The level-check tests' own log table: its lines, the levels its check
  /// was asked for, and the lowest level the check keeps.
  std::vector<std::string> gCheckedLines;
  std::vector<int32_t> gAsked;
  int32_t gKeepFrom = 0;
  void checkedLine(const char* text) { gCheckedLines.emplace_back(text); }
  int32_t keepFrom(int32_t level)
  {
    gAsked.push_back(level);
    return level >= gKeepFrom ? 1 : 0;
  }
  const GoClientLoggerIntf gCheckedTable{checkedLine, checkedLine, checkedLine, checkedLine};

  /// Counts how often its text is read: formatting a line with it reads it.
  class CountedError : public std::exception
  {
  public:
    const char* what() const noexcept override
    {
      ++reads;
      return "boom";
    }
    mutable int reads = 0;
  };

  std::vector<interop::Answer> drain(interop::AnswerQueue& queue)
  {
    std::vector<interop::Answer> answers;
    while (auto answer = queue.tryPop())
      answers.push_back(*answer);
    return answers;
  }
}

// Ids count from 1; a new dispatcher starts again at 1; the slot sees the
// copied texts.
TEST(ClientIntf, numbersRequestsFromOneAndPassesTheTexts)
{
  Recorder rest;
  for (int run = 0; run < 2; ++run)
  {
    interop::ClientIntf intf(nullptr, rest.table());
    EXPECT_EQ(intf.call(documentCall(false), "10.0.0.1").requestId, 1);
    EXPECT_EQ(intf.call(documentCall(false), "10.0.0.1").requestId, 2);
  }
  const auto calls = rest.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].requestId, 2);
  EXPECT_EQ(calls[0].slot, "get_document");
  EXPECT_EQ(calls[0].docId, "c1");
  EXPECT_EQ(calls[0].query, "a=1");
  EXPECT_EQ(calls[0].token, "tok");
  EXPECT_EQ(calls[0].remoteAddr, "10.0.0.1");
}

// A single-shot request takes one answer; the second is logged and dropped.
TEST(ClientIntf, singleShotClosesAfterItsFirstAnswer)
{
  LogRecorder log;
  Recorder rest;
  interop::ClientIntf intf(log.table(), rest.table());
  const auto result = intf.call(documentCall(false), "h");
  intf.receiveData(result.requestId, "{\"a\":1}");
  intf.receiveStatus(result.requestId, 0, "");
  intf.receiveData(result.requestId, "late");
  const auto answers = drain(*result.queue);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(std::get<std::string>(answers[0]), "{\"a\":1}");
  EXPECT_TRUE(result.queue->finished());
  EXPECT_TRUE(log.has("error: Received a status for the unregistered request 1"));
  EXPECT_TRUE(log.has("error: Received a data for the unregistered request 1"));
}

// A subscription takes answers in order until it is unsubscribed; the
// notify callback fires for each. An answer that comes after the client
// ended the stream (it was on its way) is dropped without an error.
TEST(ClientIntf, subscriptionTakesAnswersUntilUnsubscribed)
{
  LogRecorder log;
  Recorder rest;
  interop::ClientIntf intf(log.table(), rest.table());
  const auto result = intf.call(documentCall(true), "h");
  int notified = 0;
  result.queue->setNotify([&notified] { ++notified; });
  intf.receiveData(result.requestId, "one");
  intf.receiveStatus(result.requestId, 0, "");
  intf.receiveData(result.requestId, "two");
  EXPECT_EQ(notified, 3);
  EXPECT_FALSE(result.queue->finished());
  intf.unsubscribe(result.requestId);
  EXPECT_EQ(rest.unsubscribed(), std::vector<int32_t>{1});
  intf.receiveData(result.requestId, "three");
  const auto answers = drain(*result.queue);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(std::get<std::string>(answers[0]), "one");
  EXPECT_EQ(std::get<interop::Status>(answers[1]).code, 0);
  EXPECT_EQ(std::get<std::string>(answers[2]), "two");
  EXPECT_TRUE(result.queue->finished());
  EXPECT_FALSE(log.has("error: Received a data for the unregistered request 1"));
  // An id that was never a stream's is still an error.
  intf.receiveData(999, "stray");
  EXPECT_TRUE(log.has("error: Received a data for the unregistered request 999"));
}

// Unsubscribing an unknown id still calls the slot, then warns.
TEST(ClientIntf, unsubscribeOfAnUnknownIdCallsTheSlotAndWarns)
{
  LogRecorder log;
  Recorder rest;
  interop::ClientIntf intf(log.table(), rest.table());
  intf.unsubscribe(77);
  EXPECT_EQ(rest.unsubscribed(), std::vector<int32_t>{77});
  EXPECT_TRUE(log.has("warning: Attempt to unsubscribe from the unregistered request 77"));
}

// After stop: (-1, no queue), no slot call, filed queues closed, answers
// dropped silently.
TEST(ClientIntf, afterStopNothingIsCalled)
{
  LogRecorder log;
  Recorder rest;
  interop::ClientIntf intf(log.table(), rest.table());
  const auto open = intf.call(documentCall(true), "h");
  intf.stop();
  EXPECT_TRUE(open.queue->finished());
  const auto result = intf.call(documentCall(false), "h");
  EXPECT_EQ(result.requestId, -1);
  EXPECT_EQ(result.queue, nullptr);
  intf.unsubscribe(open.requestId);
  intf.receiveData(open.requestId, "x");
  EXPECT_EQ(rest.calls().size(), 1u);
  EXPECT_TRUE(rest.unsubscribed().empty());
  EXPECT_FALSE(log.hasPrefix("error: Received"));
}

// Login and SAML login get a null token; every other slot a text, empty
// when the request has none.
TEST(ClientIntf, onlyLoginsGetANullToken)
{
  Recorder rest;
  interop::ClientIntf intf(nullptr, rest.table());
  for (const Operation operation : {Operation::Login, Operation::SamlLogin, Operation::Logout, Operation::GetDocument,
                                    Operation::SetDocument, Operation::GetAssetByHash})
  {
    ApiCall call;
    call.operation = operation;
    intf.call(call, "h");
  }
  const auto calls = rest.calls();
  ASSERT_EQ(calls.size(), 6u);
  for (const auto& call : calls)
  {
    SCOPED_TRACE(call.slot);
    EXPECT_EQ(call.tokenIsNull, call.slot == "login" || call.slot == "saml_login");
  }
}

// An answer given inside the slot call is not lost: the request is filed
// before the call.
TEST(ClientIntf, anAnswerInsideTheSlotIsKept)
{
  Recorder rest;
  interop::ClientIntf intf(nullptr, rest.table());
  rest.setOnCall([&intf](const SlotCall& call) { intf.receiveData(call.requestId, "early"); });
  const auto result = intf.call(documentCall(false), "h");
  const auto answers = drain(*result.queue);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(std::get<std::string>(answers[0]), "early");
}

// A queue that is not read overflows instead of holding the caller: it
// closes with one last status 1 and drops what comes after.
TEST(ClientIntf, anUnreadQueueOverflowsAndCloses)
{
  LogRecorder log;
  Recorder rest;
  interop::ClientIntf intf(log.table(), rest.table());
  const auto result = intf.call(documentCall(true), "h");
  const std::string answer(1 << 20, 'x');
  for (int i = 0; i < 100; ++i)
    intf.receiveData(result.requestId, answer);
  EXPECT_TRUE(result.queue->overflowed());
  const auto answers = drain(*result.queue);
  ASSERT_EQ(answers.size(), 65u);
  const auto& last = std::get<interop::Status>(answers.back());
  EXPECT_EQ(last.code, 1);
  EXPECT_EQ(last.message, "The client does not read its answers");
  EXPECT_TRUE(result.queue->finished());
  EXPECT_FALSE(log.hasPrefix("error: Received"));
}

// A log line stays one line: control characters of a peer's text (a line
// feed that would start a forged line, a terminal escape) are written as
// \xNN; other bytes, and a line feed that ends the message, pass unchanged.
// The upload check is offered only by a table that fills its slot, and
// only while the dispatcher runs; its call carries the document, the
// element type, the query and the token, and takes one answer.
TEST(ClientIntf, theUploadCheckIsOfferedByItsSlot)
{
  struct Seen
  {
    int32_t requestId = 0;
    std::string token;
    std::string docId;
    GoDocumentType docType = -1;
    GoElementType type = -1;
    std::string query;
  };
  static Seen seen;
  GoCalloryIntf table{};
  {
    interop::ClientIntf without(nullptr, &table);
    EXPECT_FALSE(without.offers(Operation::CheckUpload));
  }
  table.check_upload = [](void*, const GoRequest* request, const GoDocumentLocator* doc, GoElementType type,
                          const char* query) {
    seen = Seen{request->requestId, request->authToken, doc->docId, doc->docType, type, query};
  };
  interop::ClientIntf intf(nullptr, &table);
  EXPECT_TRUE(intf.offers(Operation::CheckUpload));
  EXPECT_FALSE(intf.offers(Operation::CreateElement));
  ApiCall call;
  call.operation = Operation::CheckUpload;
  call.authToken = "tok";
  call.document = {"c1", GCI_CANVAS};
  call.elementType = GCI_UPLOAD;
  call.query = "x=1";
  const auto result = intf.call(call, "10.0.0.1");
  ASSERT_TRUE(result.queue);
  EXPECT_EQ(seen.requestId, result.requestId);
  EXPECT_EQ(seen.token, "tok");
  EXPECT_EQ(seen.docId, "c1");
  EXPECT_EQ(seen.docType, GCI_CANVAS);
  EXPECT_EQ(seen.type, GCI_UPLOAD);
  EXPECT_EQ(seen.query, "x=1");
  intf.receiveStatus(result.requestId, 0, "");
  const auto answers = drain(*result.queue);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(std::get<interop::Status>(answers[0]).code, 0);
  EXPECT_TRUE(result.queue->finished());
  intf.stop();
  EXPECT_FALSE(intf.offers(Operation::CheckUpload));
}

TEST(ClientLogger, controlCharactersAreEscaped)
{
  LogRecorder log;
  const interop::ClientLogger logger(log.table());
  logger.logDebug("Requested the list of canvas ID %v\n", "c1");
  EXPECT_TRUE(log.has("debug: Requested the list of canvas ID c1\n"));
  logger.logError("Can't parse IP in the X-Forwarded-For list: %v",
                  std::string("1.2.3.4\nerror: forged\x1b[2J\x7f ok"));
  EXPECT_TRUE(log.has("error: Can't parse IP in the X-Forwarded-For list: 1.2.3.4\\x0aerror: forged\\x1b[2J\\x7f ok"))
    << (log.lines().empty() ? std::string() : log.lines().back());
}

// A level the host's check drops is neither formatted (the value's text is
// not read) nor sent; the check is asked on every line, so a change of the
// host's answer counts at once; without a check every line goes out.
TEST(ClientLogger, aLevelTheHostDropsIsNeitherFormattedNorSent)
{
  gCheckedLines.clear();
  gAsked.clear();
  gKeepFrom = interop::ClientLogger::INFO_LEVEL;
  SetClientLoggerLevelCheck(&gCheckedTable, &keepFrom);
  const interop::ClientLogger logger(&gCheckedTable);
  EXPECT_FALSE(logger.keeps(interop::ClientLogger::DEBUG_LEVEL));
  EXPECT_TRUE(logger.keeps(interop::ClientLogger::ERROR_LEVEL));
  gAsked.clear();
  CountedError error;
  logger.logDebug("debug %v", error);
  EXPECT_EQ(error.reads, 0);
  logger.logInfo("info %v", error);
  logger.logWarning("warning %v", error);
  logger.logError("error %v", error);
  EXPECT_EQ(error.reads, 3);
  EXPECT_EQ(gAsked, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(gCheckedLines, (std::vector<std::string>{"info boom", "warning boom", "error boom"}));

  gKeepFrom = interop::ClientLogger::DEBUG_LEVEL;
  logger.logDebug("debug %v", error);
  EXPECT_EQ(gCheckedLines.back(), "debug boom");

  // Removed: a logger made from now on sends every line unasked.
  SetClientLoggerLevelCheck(&gCheckedTable, nullptr);
  gKeepFrom = 99;
  gAsked.clear();
  const interop::ClientLogger unchecked(&gCheckedTable);
  unchecked.logDebug("unchecked %v", 1);
  EXPECT_EQ(gCheckedLines.back(), "unchecked 1");
  EXPECT_TRUE(gAsked.empty());
}

// A check belongs to its table: another table's logger is not asked.
TEST(ClientLogger, aCheckAnswersForItsOwnTableOnly)
{
  LogRecorder log;
  gAsked.clear();
  gKeepFrom = 99;
  SetClientLoggerLevelCheck(&gCheckedTable, &keepFrom);
  const interop::ClientLogger other(log.table());
  other.logDebug("other %v", "table");
  EXPECT_TRUE(log.has("debug: other table"));
  EXPECT_TRUE(gAsked.empty());
  SetClientLoggerLevelCheck(&gCheckedTable, nullptr);
}
