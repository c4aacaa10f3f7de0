// Server transactions: plain and validated ends, result codes, begin/end
// pairing under throws, forwarding to the validating client, the action limit.
#include "support/SyncActionTestSupport.hpp"

#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/sync/ServerTransactionState.hpp>
#include <Tandel/sync/actions/ServerActionTransactionBegin.hpp>

#include <gtest/gtest.h>

#include <set>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // Three fake connections share one document and one log. Log entries start with the connection
  // number, so a test can check the order of events across clients as one list, while each
  // connection's `sent` and `responses` show what that client alone was given.
  class ServerTransactionTest : public ::testing::Test
  {
  protected:
    void SetUp() override { open("zorv-tessary"); }
    // The limit is static, so the 3 set by one test would otherwise carry over into the next.
    // Rules set with setRules() are static too but are not reset here: a test that sets them has
    // to clear them itself.
    void TearDown() override { ServerTransaction::setMaxActions(0); }

    /// A document of `type` with a sender (1) and two other clients (2, 3).
    void open(const QByteArray& type)
    {
      // open() also runs a second time within one test, so the connections of the earlier call are
      // released before the document they were created on is replaced.
      sender.reset();
      other.reset();
      third.reset();
      // The type decides how an end is handled: "zorv-tessary" takes a plain end when no reply is
      // asked for, while "client-state" validates that end as well.
      document = makeSyncDocument(server, type);
      sender = FakeDocumentConnection::create(document, 1, &log);
      other = FakeDocumentConnection::create(document, 2, &log);
      third = FakeDocumentConnection::create(document, 3, &log);
    }

    // The action logs each step under `name` and writes `value` to the root's "value" attribute
    // unless the test sets `attribute`. An entry in `throws`, keyed by the step's name, makes that
    // step fail with "<name> failed in <step>".
    std::shared_ptr<ScriptedAction> action(const QString& name, const QByteArray& value)
    {
      return std::make_shared<ScriptedAction>(name, &log, value);
    }

    // Goes through receive(), as a client's message would. That differs from calling
    // transaction().begin(): a second begin message is collected as an action, while a second
    // direct call throws.
    void beginOn(FakeDocumentConnection& connection, uint64_t id)
    {
      MessageTransactionBegin begin;
      begin.transactionId = id;
      connection.receive(begin);
    }

    // A `reply` of 1 asks for a validated end with a response, and 0 for a plain end without one.
    // Each end also carries a value under "doc", which EndValuesReachTheState reads back.
    void endOn(FakeDocumentConnection& connection, uint64_t id, int32_t reply)
    {
      MessageTransactionEnd end;
      end.transactionId = id;
      end.requestResponse = reply;
      end.passwords.insert("doc", QStringLiteral("secret"));
      connection.receive(end);
    }

    /// Runs begin, the actions and an end on the sender; the log holds only
    /// what the end caused.
    void transaction(uint64_t id, const std::vector<std::shared_ptr<ScriptedAction>>& actions, int32_t reply)
    {
      beginOn(*sender, id);
      // The open transaction only collects these actions; they run when the end arrives.
      for (const auto& a : actions)
        sender->receiveAction(a);
      log.clear();
      endOn(*sender, id, reply);
    }

    std::shared_ptr<DocServer> server = std::make_shared<DocServer>();
    std::shared_ptr<ServerDocument> document;
    // Declared before the connections, which are given its address. Members are destroyed in
    // reverse order, so the log outlives them.
    QStringList log;
    std::shared_ptr<FakeDocumentConnection> sender, other, third;
  };

  // One exception class with the error code it must give. A null `text` stands for the message the
  // action builds itself, such as "A failed in perform"; std::bad_alloc cannot carry a message, so
  // its row names a fixed text.
  struct CodeCase
  {
    Throw kind;
    int32_t code;
    const char* text;
  };

  // Adds only the parameter interface, because the base fixture already derives from
  // ::testing::Test and a second Test base would be ambiguous.
  class ServerTransactionCodeTest : public ServerTransactionTest, public ::testing::WithParamInterface<CodeCase>
  {};
}

// Each exception class gives its code and its text, whether it stops the
// validation (result 1) or the apply step (result 2).
TEST_P(ServerTransactionCodeTest, ExceptionClassChoosesTheCode)
{
  const CodeCase c = GetParam();
  for (const char* slot : {"validate", "perform"})
  {
    SCOPED_TRACE(slot);
    // A fresh sender for each round keeps `responses` down to the single answer checked below.
    open("zorv-tessary");
    auto failing = action("A", "a");
    failing->throws[slot] = c.kind;
    transaction(7, {failing}, 1);
    ASSERT_EQ(sender->responses.size(), 1u);
    const MessageTransactionResponse& r = sender->responses.front();
    EXPECT_EQ(r.transactionId, 7u);
    EXPECT_EQ(r.result, QByteArray(slot) == "validate" ? 1 : 2);
    EXPECT_EQ(r.errorCode, c.code);
    const QString expected = c.text ? QString::fromLatin1(c.text) : QStringLiteral("A failed in %1").arg(slot);
    EXPECT_EQ(r.text, expected);
    EXPECT_FALSE(sender->transaction().isOpen());
  }
}

// Several classes may share a code, as 5 and 7 show, and 0 is the code for errors without one of
// their own, so success has to be read from the result and not from the code. In the standard
// library invalid_argument is a logic_error, yet it must give 6 and not 7, so the special class
// has to be recognised before its base.
INSTANTIATE_TEST_SUITE_P(
  Codes, ServerTransactionCodeTest,
  ::testing::Values(CodeCase{Throw::NotFound, 2, nullptr}, CodeCase{Throw::MissingField, 3, nullptr},
                    CodeCase{Throw::Duplicate, 4, nullptr}, CodeCase{Throw::PermissionDenied, 5, nullptr},
                    CodeCase{Throw::UserBlocked, 5, nullptr}, CodeCase{Throw::InvalidArgument, 6, nullptr},
                    CodeCase{Throw::LogicError, 7, nullptr}, CodeCase{Throw::OutOfRange, 7, nullptr},
                    CodeCase{Throw::RuntimeError, 0, nullptr}, CodeCase{Throw::BadAlloc, 0, "std::bad_alloc"}));

// The last log entry reads as connection 1, transaction 42, result 0, code 0 and an empty text,
// which is why it ends in a space.
TEST_F(ServerTransactionTest, ValidatedEndAppliesBetweenBeginAndEndSentToEveryClient)
{
  auto a = action("A", "a");
  auto b = action("B", "b");
  // With separate attributes both values survive, so each action's effect can be checked on its
  // own.
  b->attribute = "other";
  transaction(42, {a, b}, 1);
  EXPECT_EQ(rootValue(*document), "a");
  EXPECT_EQ(rootValue(*document, "other"), "b");
  // Every validate runs before any perform; the sender's own client sees the
  // begin, the changes and the end too, then its response.
  EXPECT_EQ(log, QStringList({"A validate", "B validate", "1 begin 42", "2 begin 42", "3 begin 42", "A perform",
                              "1 changed value=a", "2 changed value=a", "3 changed value=a", "B perform",
                              "1 changed other=b", "2 changed other=b", "3 changed other=b", "1 end 42", "2 end 42",
                              "3 end 42", "1 response 42 0 0 "}));
  EXPECT_FALSE(sender->transaction().isOpen());
  // The per-transaction state is gone once the transaction has ended.
  EXPECT_FALSE(sender->transaction().state());
}

// B fails after A has already passed, yet A is not applied either. In "5 1 5" the first number is
// the transaction, then come result 1 for a failed validation and code 5 for the denied
// permission.
TEST_F(ServerTransactionTest, FailedValidationAppliesNothingAndSendsNoBracket)
{
  auto a = action("A", "a");
  auto b = action("B", "b");
  b->throws["validate"] = Throw::PermissionDenied;
  transaction(5, {a, b}, 1);
  EXPECT_EQ(rootValue(*document), "initial");
  EXPECT_EQ(log, QStringList({"A validate", "B validate", "1 response 5 1 5 B failed in validate"}));
  EXPECT_TRUE(other->sent.isEmpty());
  EXPECT_FALSE(sender->transaction().isOpen());
  EXPECT_TRUE(sender->transaction().actions().empty());
}

// A validated end is not atomic once applying has begun: nothing is rolled back, and result 2
// instead of 1 tells the sender that earlier actions may have taken effect.
TEST_F(ServerTransactionTest, FailureWhileApplyingKeepsEarlierChangesAndStillEnds)
{
  std::vector<std::shared_ptr<ScriptedAction>> actions;
  for (int i = 0; i < 5; ++i)
  {
    actions.push_back(action(QString::number(i), QByteArray::number(i)));
    // Action 0 writes "value" and the rest write "other". With action 2 failing, "value" stays "0"
    // and "other" stays "1", the last write before the failure.
    actions.back()->attribute = i == 0 ? "value" : "other";
  }
  actions[2]->throws["perform"] = Throw::InvalidArgument;
  transaction(9, actions, 1);
  EXPECT_EQ(rootValue(*document), "0");
  EXPECT_EQ(rootValue(*document, "other"), "1");
  EXPECT_TRUE(other->sent.contains("end 9"));
  EXPECT_TRUE(third->sent.contains("end 9"));
  // A validated end stops at the first action that fails, whereas a plain end carries on with the
  // next one.
  EXPECT_FALSE(log.contains("3 perform"));
  ASSERT_EQ(sender->responses.size(), 1u);
  EXPECT_EQ(sender->responses[0].result, 2);
  EXPECT_EQ(sender->responses[0].errorCode, 6);
  EXPECT_EQ(sender->responses[0].text, "2 failed in perform");
}

TEST_F(ServerTransactionTest, MismatchingAndEmptyIdsAreRefusedAndDiscardTheActions)
{
  beginOn(*sender, 3);
  sender->receiveAction(action("A", "a"));
  log.clear();
  endOn(*sender, 4, 1);
  // The refusal carries the id from the end message, 4, and not the open id 3. The open
  // transaction is closed with its action unapplied, so the client has to start over.
  EXPECT_EQ(log, QStringList({"1 response 4 1 1 Mismatching transaction ID"}));
  EXPECT_EQ(rootValue(*document), "initial");
  EXPECT_FALSE(sender->transaction().isOpen());

  // With no transaction open, an end that wants a reply is still answered:
  // under the client's id when it is not 0, and as invalid when it is.
  sender->transaction().endWithReply(0, {});
  // The call went to the transaction directly because an end message that arrives with no
  // transaction open gets no response at all.
  EXPECT_EQ(sender->sent.last(), "response 0 1 1 Invalid transaction ID");
}

// The second begin neither throws nor replaces id 3; it is stored like any other action. Its
// validate() then throws a logic error, so the end with id 3 matches but is answered with result 1
// and code 7.
TEST_F(ServerTransactionTest, SecondBeginIsCollectedAndFailsTheValidatedEnd)
{
  beginOn(*sender, 3);
  beginOn(*sender, 4);
  ASSERT_EQ(sender->transaction().actions().size(), 1u);
  endOn(*sender, 3, 1);
  ASSERT_EQ(sender->responses.size(), 1u);
  EXPECT_EQ(sender->responses[0].result, 1);
  EXPECT_EQ(sender->responses[0].errorCode, 7);
  EXPECT_EQ(sender->responses[0].text, "Tandel::ServerActionTransactionBegin::validate not implemented");
}

// The sender made these changes itself, so it gets no begin, change, end or response. Each action
// is run and passed to the others before the next one starts, with no validate step ahead of them.
TEST_F(ServerTransactionTest, PlainEndAppliesOneByOneToTheOthersWithoutResponse)
{
  auto a = action("A", "a");
  auto b = action("B", "b");
  transaction(11, {a, b}, 0);
  EXPECT_EQ(log, QStringList({"2 begin 11", "3 begin 11", "A sync", "2 changed value=a", "3 changed value=a", "B sync",
                              "2 changed value=b", "3 changed value=b", "2 end 11", "3 end 11"}));
  EXPECT_TRUE(sender->sent.isEmpty());
  // No acting connection may be left on the document once the end is done; the next test checks
  // the same after a throw.
  EXPECT_EQ(document->actingConnection(), nullptr);
  EXPECT_FALSE(sender->transaction().isOpen());
}

// An action that throws at a plain end must not leave the other clients with
// an open begin, nor the sender's transaction open.
TEST_F(ServerTransactionTest, PlainEndWithThrowingActionStillEndsAndResets)
{
  // The capture has to exist before the end runs, since the log is the only place where a failure
  // at a plain end shows up.
  LogCapture capture;
  auto a = action("A", "a");
  a->throws["sync"] = Throw::RuntimeError;
  auto b = action("B", "b");
  transaction(12, {a, b}, 0);
  // A throws after logging its step, so it leaves "A sync" but no change entries, and B is still
  // applied between the same begin and end.
  EXPECT_EQ(log, QStringList({"2 begin 12", "3 begin 12", "A sync", "B sync", "2 changed value=b", "3 changed value=b",
                              "2 end 12", "3 end 12"}));
  EXPECT_TRUE(capture.contains("ServerTransaction::end # Caught exception A failed in sync with action "
                               "TandelTest::ScriptedAction in transaction 12"));
  EXPECT_FALSE(sender->transaction().isOpen());
  EXPECT_EQ(document->actingConnection(), nullptr);
  // The next transaction of the sender works.
  transaction(13, {action("C", "c")}, 0);
  EXPECT_EQ(rootValue(*document), "c");
  EXPECT_TRUE(other->sent.contains("end 13"));
}

TEST_F(ServerTransactionTest, PlainEndWithWrongIdThrowsAndKeepsTheTransaction)
{
  beginOn(*sender, 20);
  sender->receiveAction(action("A", "a"));
  try
  {
    sender->transaction().end(21);
    FAIL() << "no exception";
  }
  catch (const std::invalid_argument& e)
  {
    EXPECT_STREQ(e.what(), "ServerTransaction::end # Invalid ID");
  }
  // A direct end() with the wrong id leaves the transaction and its action in place, so the right
  // id can still end it. endWithReply() discards them in the same case.
  EXPECT_TRUE(sender->transaction().isOpen());
  EXPECT_EQ(sender->transaction().actions().size(), 1u);
  EXPECT_TRUE(other->sent.isEmpty());
}

// Id 0 is refused without opening anything, which is why begin(1) succeeds right after it. The
// refused begin(2) leaves id 1 in force.
TEST_F(ServerTransactionTest, BeginRules)
{
  ServerTransaction& t = sender->transaction();
  EXPECT_THROW(t.begin(0), std::invalid_argument);
  t.begin(1);
  try
  {
    t.begin(2);
    FAIL();
  }
  catch (const std::invalid_argument& e)
  {
    EXPECT_STREQ(e.what(), "ServerTransaction::begin # Already in transaction");
  }
  EXPECT_EQ(t.id(), 1u);
}

// The end asks for no reply, yet the sender gets a response and its own begin, as in a validated
// end.
TEST_F(ServerTransactionTest, PerNodeDocumentValidatesEveryEnd)
{
  open("client-state");
  transaction(30, {action("A", "a")}, 0);
  EXPECT_EQ(sender->sent.last(), "response 30 0 0 ");
  EXPECT_EQ(rootValue(*document), "a");
  EXPECT_TRUE(sender->sent.contains("begin 30"));
}

TEST_F(ServerTransactionTest, EndWithoutOpenTransactionIsIgnored)
{
  endOn(*sender, 5, 0);
  endOn(*sender, 5, 1);
  EXPECT_TRUE(log.isEmpty());
}

// A client cannot grow the server's memory by a transaction that never ends.
TEST_F(ServerTransactionTest, ActionLimitBoundsAnOpenTransaction)
{
  ServerTransaction::setMaxActions(3);
  {
    LogCapture capture;
    std::vector<std::shared_ptr<ScriptedAction>> actions;
    for (int i = 0; i < 6; ++i)
      actions.push_back(action(QString::number(i), QByteArray::number(i)));
    beginOn(*sender, 50);
    for (const auto& a : actions)
      sender->receiveAction(a);
    EXPECT_TRUE(sender->transaction().hasOverflowed());
    EXPECT_TRUE(sender->transaction().actions().empty());
    // Actions 0 to 2 fit the limit of 3 and the fourth overflows it. The collected ones are then
    // dropped and the rest ignored, with one error logged for the whole transaction and not one
    // for each of the three surplus actions.
    EXPECT_EQ(capture.texts(Torvik::Trace::ERROR).size(), 1);
    log.clear();
    endOn(*sender, 50, 1);
    EXPECT_EQ(log, QStringList({"1 response 50 1 6 ServerTransaction::endWithReply # Transaction has more than 3 "
                                "actions"}));
  }
  // A plain end applies nothing and sends no bracket, and closes.
  beginOn(*sender, 51);
  // Four actions are the smallest number that goes over the limit of 3.
  for (int i = 0; i < 4; ++i)
    sender->receiveAction(action(QString::number(i), "x"));
  log.clear();
  endOn(*sender, 51, 0);
  EXPECT_TRUE(log.isEmpty());
  EXPECT_EQ(rootValue(*document), "initial");
  EXPECT_FALSE(sender->transaction().isOpen());
  // Within the limit all is as usual.
  transaction(52, {action("A", "a"), action("B", "b"), action("C", "c")}, 1);
  // Exactly 3 actions are still allowed, and the overflow of transaction 51 does not carry over
  // into this one.
  EXPECT_EQ(sender->sent.last(), "response 52 0 0 ");
  EXPECT_EQ(rootValue(*document), "c");
}

TEST_F(ServerTransactionTest, EndValuesReachTheState)
{
  QString seen;
  // The rules are called with the transaction's state during the validated end. A key the client
  // did not send must give a null string, so a rule can tell it from one that was sent.
  ServerTransaction::setRules([&seen](ServerDocumentConnection&, ServerTransactionState& state) {
    seen = state.endValue("doc");
    if (!state.endValue("missing").isNull())
      seen = "wrong";
  });
  transaction(60, {action("A", "a")}, 1);
  // The callback holds a reference to the local `seen`, so it must be removed before this test
  // returns.
  ServerTransaction::setRules({});
  EXPECT_EQ(seen, "secret");
}

// An exception from the rules counts as a failed validation: result 1, the code of its class (7
// for a logic error), its own text, and nothing applied.
TEST_F(ServerTransactionTest, TransactionRuleFailureRefusesTheTransaction)
{
  ServerTransaction::setRules([](ServerDocumentConnection&, ServerTransactionState&) {
    throw std::logic_error("Permission change must be the only operation in the transaction");
  });
  transaction(61, {action("A", "a")}, 1);
  ServerTransaction::setRules({});
  EXPECT_EQ(sender->sent.last(), "response 61 1 7 Permission change must be the only operation in the transaction");
  EXPECT_EQ(rootValue(*document), "initial");
}

// Forwarding: a client-state document whose creator is connection 3.
class ServerTransactionForwardTest : public ServerTransactionTest
{
protected:
  void SetUp() override
  {
    open("client-state");
    // The root's metadata names the connection that has to judge forwarded transactions, here
    // `third`.
    document->rootNode()->setMetadata(QStringLiteral("creator_connection_id"), 3u);
  }

  std::shared_ptr<ScriptedAction> forwarded(const QString& name)
  {
    auto a = action(name, "f");
    // With this set, the end hands the transaction to the creator's connection instead of applying
    // it here.
    a->mustForward = true;
    return a;
  }
};

TEST_F(ServerTransactionForwardTest, ForwardsToTheCreatorAndPassesAcceptanceBack)
{
  auto a = forwarded("A");
  // The id under which the sender wants to address the root. It must resolve only through an
  // accepted transaction, which the last check looks up.
  a->readIdOfRoot = 77;
  transaction(70, {a}, 1);
  // Only the validating client sees the bracket; the document is unchanged.
  ASSERT_EQ(third->forwarded.size(), 1);
  // The record is kept under a new id, because 70 was picked by the sender and another client
  // could pick the same number. The validating client answers with this id, and the server maps it
  // back to 70.
  const uint64_t forwardedId = third->forwarded.keys().front();
  EXPECT_NE(forwardedId, 0u);
  EXPECT_NE(forwardedId, 70u);
  EXPECT_EQ(third->sent, QStringList({QStringLiteral("forward-begin %1").arg(forwardedId), "forwarded A",
                                      QStringLiteral("forward-end %1").arg(forwardedId)}));
  EXPECT_TRUE(other->sent.isEmpty());
  EXPECT_TRUE(sender->sent.isEmpty());
  EXPECT_EQ(rootValue(*document), "initial");
  // The sender's transaction closes as soon as it is forwarded, so the sender can begin another
  // while the verdict is pending.
  EXPECT_FALSE(sender->transaction().isOpen());
  EXPECT_EQ(log, QStringList({"A validate", "A validateForward", QStringLiteral("3 forward-begin %1").arg(forwardedId),
                              "A forward", QStringLiteral("3 forward-end %1").arg(forwardedId)}));

  // The validating client accepts: the sender's read id is bound and the
  // sender is answered under its own id.
  MessageTransactionResponse verdict;
  verdict.transactionId = forwardedId;
  verdict.result = 0;
  third->receive(verdict);
  EXPECT_TRUE(third->forwarded.isEmpty());
  EXPECT_EQ(sender->sent.last(), "response 70 0 0 ");
  EXPECT_EQ(sender->nodes.itemByReadId(77), document->rootNode());
}

// Result, code and text pass through as they are; only the id is changed back, here to 71.
TEST_F(ServerTransactionForwardTest, RefusalOfTheValidatingClientReachesTheSenderUnchanged)
{
  transaction(71, {forwarded("A")}, 1);
  MessageTransactionResponse verdict;
  verdict.transactionId = third->forwarded.keys().front();
  verdict.result = 1;
  verdict.errorCode = 5;
  verdict.text = QStringLiteral("Permission denied");
  third->receive(verdict);
  EXPECT_EQ(sender->sent.last(), "response 71 1 5 Permission denied");
  EXPECT_TRUE(third->forwarded.isEmpty());
}

// Forwarded ids come from the sender's own counter over a random base: never
// 0, never repeated, and not the object's address.
TEST_F(ServerTransactionForwardTest, ForwardedIdsAreFreshAndTellNoAddress)
{
  // No verdict is sent, so all ten records stay pending and their keys can be collected. A
  // repeated id would leave the set smaller than 10.
  std::set<uint64_t> ids;
  for (uint64_t t = 100; t < 110; ++t)
    transaction(t, {forwarded("A")}, 1);
  for (uint64_t id : third->forwarded.keys())
    ids.insert(id);
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_FALSE(ids.count(0));
  // One counter over one base per sender: consecutive.
  EXPECT_EQ(*ids.rbegin() - *ids.begin(), 9u);
  // Another sender's ids do not follow this one's.
  auto another = FakeDocumentConnection::create(document, 4, &log);
  EXPECT_NE(another->makeTransactionId(), sender->makeTransactionId());
}

TEST_F(ServerTransactionForwardTest, ForwardingNeedsAKnownRecentCreator)
{
  // No connection has id 9, so the lookup fails and the sender is told at once instead of waiting
  // for a verdict.
  document->rootNode()->setMetadata(QStringLiteral("creator_connection_id"), 9u);
  transaction(80, {forwarded("A")}, 1);
  EXPECT_EQ(sender->sent.last(),
            "response 80 1 0 Transaction must be forwarded, but validating connection can't be found");

  document->rootNode()->setMetadata(QStringLiteral("creator_connection_id"), 3u);
  // The creator is found again, so this time the check of its protocol version is what refuses the
  // transaction.
  third->version = ProtocolVersion_3_1_1;
  transaction(81, {forwarded("A")}, 1);
  EXPECT_EQ(sender->sent.last(), "response 81 1 0 Validating connection does not support transaction forwarding");
  EXPECT_TRUE(third->forwarded.isEmpty());
  EXPECT_TRUE(third->sent.isEmpty());
}

// A throw in validateForward gives result 2, although validate gives 1, and it comes before
// anything is sent to the validating client.
TEST_F(ServerTransactionForwardTest, FailedForwardValidationAnswersResultTwo)
{
  auto a = forwarded("A");
  a->throws["validateForward"] = Throw::Duplicate;
  transaction(82, {a}, 1);
  EXPECT_EQ(sender->sent.last(), "response 82 2 4 A failed in validateForward");
  EXPECT_TRUE(third->sent.isEmpty());
}

// While a forwarded transaction waits for its verdict, the judging client's actions skip the
// collecting step and run as they arrive, even though it has opened transaction 5 itself.
TEST_F(ServerTransactionForwardTest, ValidatingClientsOwnMessagesRunAtOnceWhileItJudges)
{
  transaction(90, {forwarded("A")}, 1);
  ASSERT_TRUE(third->hasForwardedTransactions());
  beginOn(*third, 5);
  EXPECT_TRUE(third->transaction().isOpen());
  log.clear();
  third->receiveAction(action("V", "v"));
  EXPECT_TRUE(third->transaction().actions().empty());
  EXPECT_EQ(rootValue(*document), "v");
  EXPECT_TRUE(log.contains("V sync"));
}

TEST_F(ServerTransactionForwardTest, UnknownVerdictIsLoggedAndClosingFailsPendingRecords)
{
  transaction(91, {forwarded("A")}, 1);
  {
    LogCapture capture;
    MessageTransactionResponse verdict;
    verdict.transactionId = 12345;
    third->receive(verdict);
    EXPECT_TRUE(
      capture.contains("ServerActionTransactionResponse::performTransactionAdd transaction 12345 was not forwarded"));
  }
  // A verdict with an unknown id must leave the pending record alone; it is settled only by its
  // own verdict or by the connection closing.
  EXPECT_EQ(third->forwarded.size(), 1);
  // Closing answers the pending record with result 2 and code 0, so the sender is not left
  // waiting.
  third->close();
  EXPECT_EQ(sender->sent.last(), "response 91 2 0 Transaction was forwarded, but validating connection has gone "
                                 "before reporting the result");
  // A sender that is gone by then is simply not answered.
  transaction(92, {forwarded("A")}, 1);
  // The sender goes away while its record is still pending, so close() has to drop the record
  // without anyone to answer.
  sender.reset();
  third->close();
  EXPECT_TRUE(third->forwarded.isEmpty());
}

// One client that cannot take the bracket (it is inside another transaction
// of its own) does not keep the others from getting begin and end.
TEST_F(ServerTransactionTest, BracketReachesEveryClientThatCanTakeIt)
{
  // Puts connection 2 inside transaction 500, so sending it begin 501 fails.
  other->sendTransactionBegin(500);
  LogCapture capture;
  transaction(501, {action("A", "a")}, 0);
  EXPECT_TRUE(third->sent.contains("begin 501"));
  EXPECT_TRUE(third->sent.contains("end 501"));
  EXPECT_FALSE(other->sent.contains("begin 501"));
  // The failure is caught and logged for that one connection, so the loop still reaches connection
  // 3 and the sender's transaction is applied and closed as usual.
  EXPECT_TRUE(capture.contains("ServerDocument::transactionBegin # Connection 2: ServerDocumentConnection::"
                               "sendTransactionBegin # Already has a transaction!"));
  EXPECT_FALSE(sender->transaction().isOpen());
  EXPECT_EQ(rootValue(*document), "a");
}
