// ReplicaActionsTest.cpp - the server's node-sync actions applied to a
// replica: a received tree with values and vectors, nothing echoed back;
// server transactions applied whole; a failing action or an end for another
// transaction leaves the replica following the server; answers to
// transactions that ask for one.
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/client/replica/ClientActionsSync.hpp>

#include <Attrix/ArchiveElement.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>

#include "client/replica/ReplicaTestSupport.hpp"

#include <gtest/gtest.h>

using namespace ReplicaTest;

namespace
{
  /// The value bytes the type registry writes for an int.
  QByteArray intValue(Wendrel::TypeRegistry& registry, int value)
  {
    Attrix::AttributeT<int> temporary(nullptr, QByteArray());
    temporary.setValue(value, Attrix::Attribute::USER);
    unsigned int typeId = 0, size = 0;
    auto serializer = registry.createSerializer(&temporary, typeId, size);
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    serializer(writer);
    return bundle.packet();
  }

  template <typename A>
  std::shared_ptr<A> action(std::function<void(decltype(std::declval<A&>().message())&)> fill)
  {
    auto made = std::make_shared<A>();
    fill(made->message());
    return made;
  }

  /// A replica that receives its document: root 1, note 2 with size a10.
  struct Received
  {
    Received()
    {
      f.replica = DocumentConnectionInternal::create(nullptr, &f.events, f.link, f.factory, nullptr);
      apply(std::make_shared<ClientActionNodeIntroduceRoot>(), [](MessageNodeIntroduce& m) {
        m.guid = "g-root";
        m.nodeId = 1;
        m.typeName = "board";
        m.name = "board-1";
      });
      apply(std::make_shared<ClientActionNodeIntroduce>(), [](MessageNodeIntroduce& m) {
        m.guid = "g-note";
        m.nodeId = 2;
        m.parentId = 1;
        m.typeName = "note";
        m.name = "note-1";
      });
      apply(std::make_shared<ClientActionAttributeSimpleIntroduce>(), [this](MessageAttributeSimpleIntroduce& m) {
        m.attributeId = 10;
        m.nodeId = 2;
        m.name = "size";
        m.value = intValue(f.link->registry, 5);
      });
      f.replica->receiveDocumentEnd();
    }

    template <typename A, typename F>
    void apply(std::shared_ptr<A> a, F fill)
    {
      fill(a->message());
      f.replica->receiveAction(a);
    }

    Note* note() const { return dynamic_cast<Note*>(f.replica->documentRoot()->attribute("note-1")); }

    Fixture f;
  };
} // namespace

// The received tree is built from the factory's types with the server's
// values; applying it sends nothing back, and the document is then complete.
TEST(ReplicaActions, ReceivedTreeIsBuiltWithoutEcho)
{
  Received r;
  ASSERT_NE(r.f.replica->documentRoot(), nullptr);
  EXPECT_EQ(r.f.replica->documentRoot()->name(), QByteArray("board-1"));
  ASSERT_NE(r.note(), nullptr);
  EXPECT_EQ(int(r.note()->size), 5);
  EXPECT_EQ(r.f.replica->connectionState(), ConnectionStateConnected);
  EXPECT_TRUE(r.f.link->sent.empty()) << r.f.link->texts().front();

  // A change from the server; then a local change goes out under a new write
  // id (the server's read id names it only in what the server sends).
  r.apply(std::make_shared<ClientActionAttributeSimpleChange>(), [&](MessageAttributeSimpleChange& m) {
    m.attributeId = 10;
    m.value = intValue(r.f.link->registry, 8);
  });
  EXPECT_EQ(int(r.note()->size), 8);
  EXPECT_TRUE(r.f.link->sent.empty());
  r.note()->size = 9;
  // The note has no write id of this client yet: the change introduces it
  // (the root first, then the note) and the attribute with its value.
  const std::vector<std::string> introduced = {"20 w1 h0 board board-1", "23 w2 h1 note note-1", "100 a3 h2 size"};
  EXPECT_EQ(r.f.link->texts(), introduced);

  // Deleted on the server's word: gone locally, nothing sent, the guid
  // remembered so a late introduction is ignored.
  r.f.link->sent.clear();
  r.apply(std::make_shared<ClientActionNodeDeleteByGuid>(), [](MessageNodeDeleteByGuid& m) { m.guid = "g-note"; });
  EXPECT_EQ(r.f.replica->documentRoot()->attribute("note-1"), nullptr);
  EXPECT_TRUE(r.f.link->sent.empty()) << r.f.link->texts().front();
  r.apply(std::make_shared<ClientActionNodeIntroduce>(), [](MessageNodeIntroduce& m) {
    m.guid = "g-note";
    m.nodeId = 3;
    m.parentId = 1;
    m.typeName = "note";
    m.name = "note-1";
  });
  EXPECT_EQ(r.f.replica->documentRoot()->attribute("note-1"), nullptr);
}

// A server transaction is applied whole at its end; an action that throws,
// or an end naming another transaction, is traced as an error and the rest
// is applied, so later changes still reach the replica.
TEST(ReplicaActions, ServerTransactionsAppliedWholeAndRecover)
{
  struct Row
  {
    const char* name;
    uint64_t endId;
    bool failingAction;
    const char* trace;
  };
  const Row rows[] = {
    {"plain", 5, false, nullptr},
    {"action throws", 5, true, "ClientTransaction::end # Tandel::ClientActionTransactionEnd"},
    {"end for another id", 6, false, "ClientTransaction::end # Invalid ID 6 (running 5)"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Received r;
    TestSupport::LogCapture log;
    r.apply(std::make_shared<ClientActionTransactionBegin>(), [](MessageTransactionBegin& m) { m.transactionId = 5; });
    if (row.failingAction)
    {
      // An end inside the queue throws when applied as a plain action.
      auto stray = std::make_shared<ClientActionTransactionEnd>();
      r.f.replica->incomingTransaction().queue(stray);
    }
    r.apply(std::make_shared<ClientActionAttributeSimpleChange>(), [&](MessageAttributeSimpleChange& m) {
      m.attributeId = 10;
      m.value = intValue(r.f.link->registry, 21);
    });
    EXPECT_EQ(int(r.note()->size), 5);
    r.apply(std::make_shared<ClientActionTransactionEnd>(),
            [&](MessageTransactionEnd& m) { m.transactionId = row.endId; });
    EXPECT_EQ(int(r.note()->size), 21);
    EXPECT_EQ(r.f.replica->incomingTransaction().transactionId(), 0u);
    EXPECT_FALSE(r.f.replica->isPerformingTransaction());
    if (row.trace)
    {
      EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, row.trace)) << log.texts().join("\n").toStdString();
    }
    // The next change is applied at once.
    r.apply(std::make_shared<ClientActionAttributeSimpleChange>(), [&](MessageAttributeSimpleChange& m) {
      m.attributeId = 10;
      m.value = intValue(r.f.link->registry, 22);
    });
    EXPECT_EQ(int(r.note()->size), 22);
    EXPECT_TRUE(r.f.link->sent.empty());
  }
}

// An end that asks for a reply is answered at once: applied (result 0), an
// unknown id (1/1), or a validation refused by the installed validator with
// the code of its exception's class.
TEST(ReplicaActions, RepliesToServerTransactions)
{
  struct Validator : ClientAttributeActionsValidator
  {
    void validateAttributeSimpleChange(Attrix::Node*, const QByteArray&, const QByteArray&) override
    {
      throw DuplicateError("no duplicates");
    }
  };
  struct Row
  {
    const char* name;
    uint64_t endId;
    bool refuse;
    int32_t result, code;
    const char* text;
  };
  const Row rows[] = {
    {"applied", 5, false, 0, 0, ""},
    {"unknown id", 6, false, 1, 1, "Invalid transaction ID"},
    {"validation refused", 5, true, 1, 4, "no duplicates"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Received r;
    if (row.refuse)
      ClientAttributeActionsValidator::s_validator = std::make_shared<Validator>();
    r.apply(std::make_shared<ClientActionTransactionBegin>(), [](MessageTransactionBegin& m) { m.transactionId = 5; });
    r.apply(std::make_shared<ClientActionAttributeSimpleChange>(), [&](MessageAttributeSimpleChange& m) {
      m.attributeId = 10;
      m.value = intValue(r.f.link->registry, 30);
    });
    r.apply(std::make_shared<ClientActionTransactionEnd>(), [&](MessageTransactionEnd& m) {
      m.transactionId = row.endId;
      m.requestResponse = 1;
    });
    ClientAttributeActionsValidator::s_validator.reset();
    ASSERT_FALSE(r.f.link->sent.empty());
    auto* response = dynamic_cast<MessageTransactionResponse*>(r.f.link->sent.back().get());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->result, row.result);
    EXPECT_EQ(response->errorCode, row.code);
    EXPECT_EQ(response->text.toStdString(), row.text);
    EXPECT_EQ(int(r.note()->size), row.result == 0 ? 30 : 5);
    EXPECT_EQ(r.f.replica->incomingTransaction().transactionId(), 0u);
  }
}

// End-of-transaction callbacks run at once outside a transaction; inside one
// they wait for its end, one per owner and key, the newest callback in the
// first one's place.
TEST(ReplicaActions, EndCallbacksWaitForTheEnd)
{
  std::vector<std::string> ran;
  int owner = 0;
  ClientTransaction::onTransactionEnd(&owner, 0, [&] { ran.push_back("now"); });
  EXPECT_EQ(ran, std::vector<std::string>{"now"});
  ran.clear();

  Received r;
  struct Hook : ClientNodeSyncAction
  {
    std::function<void()> run;
    void read(MessageReader&) override {}
    void write(MessageWriter&) override {}
    void performDocumentSync(DocumentConnectionInternal&) override { run(); }
  };
  auto hook = std::make_shared<Hook>();
  int other = 0;
  hook->run = [&] {
    ClientTransaction::onTransactionEnd(&owner, 0, [&] { ran.push_back("first"); });
    ClientTransaction::onTransactionEnd(&other, 0, [&] { ran.push_back("other"); });
    ClientTransaction::onTransactionEnd(&owner, 0, [&] { ran.push_back("second"); });
    EXPECT_TRUE(ClientTransaction::hasTransaction(&owner, 0));
    EXPECT_FALSE(ClientTransaction::hasTransaction(&owner, 1));
    EXPECT_TRUE(ran.empty());
  };
  r.apply(std::make_shared<ClientActionTransactionBegin>(), [](MessageTransactionBegin& m) { m.transactionId = 5; });
  r.f.replica->receiveAction(hook);
  r.apply(std::make_shared<ClientActionTransactionEnd>(), [](MessageTransactionEnd& m) { m.transactionId = 5; });
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "other"}));
  EXPECT_FALSE(ClientTransaction::hasTransaction(&owner, 0));
}

namespace
{
  /// An attribute class the type registry has no codec for.
  class Opaque : public Attrix::Attribute
  {
  public:
    Opaque(Attrix::Node* host, const QByteArray& name) : Attrix::Attribute(host, name) {}
    QByteArray type() const override { return "opaque"; }
    Attrix::ArchiveElement serialize(Attrix::Archive&) const override { return Attrix::ArchiveElement(); }
    bool deserialize(const Attrix::ArchiveElement&) override { return false; }
  };

  class OddNote : public Element
  {
  public:
    Opaque secret{this, "secret"};
    Attrix::AttributeT<int> size{this, "size"};
  };
} // namespace

// An attribute whose type has no codec is reported as an error and left
// unsynchronised; the rest of its node synchronises and the process goes on.
TEST(ReplicaActions, AttributeWithoutCodecIsReportedNotFatal)
{
  Fixture f;
  f.factory->registerElementType<OddNote>("odd_note");
  auto* odd = new OddNote();
  odd->size = 4;
  f.replica->documentRoot()->addAttribute("odd-1", odd);
  TestSupport::LogCapture log;
  f.replica->setState(ConnectionStateConnected);
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "Could not create valid de/serializer for \"secret\""));
  bool sizeSent = false;
  for (const std::string& text : f.link->texts())
  {
    EXPECT_EQ(text.find(" secret"), std::string::npos) << text;
    sizeSent = sizeSent || text.find("h4 size") != std::string::npos;
  }
  EXPECT_TRUE(sizeSent);
}
