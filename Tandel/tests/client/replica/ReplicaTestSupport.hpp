// ReplicaTestSupport.hpp - a replica of a small document over a link that
// records what the replica sends, for the replica and transaction tests.
#pragma once

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/client/replica/MonitorAttribute.hpp>
#include <Tandel/client/replica/MonitorNode.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>
#include <Tandel/messages/EngineMessagesAsset.hpp>
#include <Tandel/messages/EngineMessagesAttribute.hpp>
#include <Tandel/messages/EngineMessagesDocumentStream.hpp>
#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/messages/EngineMessagesVector.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Async/FutureException.hpp>
#include <Async/Promise.hpp>
#include <Attrix/AttributeAsset.hpp>
#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Geomi/Vector2T.hpp>
#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ReplicaTest
{
  using namespace Tandel;
  // Each attribute is built with its owner and its name. The fixture sets the size and leaves the
  // title alone, so one note covers both a set and an unset attribute.
  class Note : public Element
  {
  public:
    Attrix::AttributeT<int> size{this, "size"};
    Attrix::AttributeT<QString> title{this, "title"};
  };

  // Declares no attributes of its own; its child note is attached at run time through
  // addAttribute.
  class Board : public Element
  {};

  class TransientTop : public Element
  {};

  /// Records what the replica queues, in order, as short texts.
  class RecordingLink : public ReplicaLink
  {
  public:
    // This answer, the version and the state come from public fields, so a test can change them
    // while the replica is in use. The two ids are constants.
    bool isAlive() const override { return alive; }
    uint32_t connectionId() const override { return 7; }
    uint32_t protocolVersion() const override { return version; }
    ConnectionState state() const override { return linkState; }
    // Must stay equal to the number that send() checks.
    uint32_t documentWireId() const override { return 1000001; }
    void send(uint32_t wireId, std::shared_ptr<MessageObject> message) override
    {
      // A wrong id fails the test but does not return, so the message is still recorded.
      EXPECT_EQ(wireId, 1000001u);
      // Keeps the pointer, not a copy: texts() describes the message as it is when texts() is
      // called.
      sent.push_back(message);
    }
    void closeDocument(DocumentConnectionInternal&, uint32_t) override { ++closed; }
    void stopAfterError(const QString& text) override { stopped.push_back(text.toStdString()); }
    // Loading does nothing here, so the test itself must deliver the document end, as
    // Fixture::connect() does.
    void loadDocument() override {}
    void saveDocument() override {}
    std::shared_ptr<MainThreadExecutor> mainThreadExecutor() const override { return executor; }
    Wendrel::TypeRegistry* typeRegistry() const override { return &registry; }

    /// Type number and ids of each sent message, without guids.
    std::vector<std::string> texts() const
    {
      std::vector<std::string> out;
      for (const auto& m : sent)
        out.push_back(describe(*m));
      return out;
    }

    static std::string hexCode(uint32_t code) { return QByteArray::number(code, 16).toStdString(); }

    // The first cast that succeeds decides, so a message class derived from one tested earlier
    // would get the earlier text. Test a derived class before its base.
    static std::string describe(const MessageObject& m)
    {
      // The number comes from the message itself, unlike the literals below. An empty name leaves
      // a trailing space that expected texts must include.
      if (auto* n = dynamic_cast<const MessageNodeIntroduce*>(&m))
        return std::to_string(int(n->type())) + " w" + std::to_string(n->nodeId) + " h" + std::to_string(n->parentId) +
               " " + n->typeName.toStdString() + " " + n->name.toStdString();
      // The new parent comes before the node, the reverse of the introduce text: node 3 moved
      // under node 1 reads "24 h1 w3".
      if (auto* n = dynamic_cast<const MessageNodeHostChange*>(&m))
        return "24 h" + std::to_string(n->newParentId) + " w" + std::to_string(n->nodeId);
      // Only the flag is shown, so deletes of different nodes with the same flag read alike.
      if (auto* n = dynamic_cast<const MessageNodeDeleteByGuid*>(&m))
        return "26 " + std::to_string(n->hidden);
      if (auto* a = dynamic_cast<const MessageAttributeSimpleIntroduce*>(&m))
        return "100 a" + std::to_string(a->attributeId) + " h" + std::to_string(a->nodeId) + " " +
               a->name.toStdString();
      if (auto* a = dynamic_cast<const MessageAttributeIntroduceOnlyId*>(&m))
        return "101 a" + std::to_string(a->attributeId) + " h" + std::to_string(a->nodeId) + " " +
               a->name.toStdString();
      // The new value is left out; a test that cares about it has to look into the sent message.
      if (auto* a = dynamic_cast<const MessageAttributeSimpleChange*>(&m))
        return "103 a" + std::to_string(a->attributeId);
      if (auto* a = dynamic_cast<const MessageAttributeLock*>(&m))
        return "104 a" + std::to_string(a->attributeId) + " c" + std::to_string(a->lockHolder);
      if (auto* a = dynamic_cast<const MessageAttributeUnlock*>(&m))
        return "105 a" + std::to_string(a->attributeId);
      if (auto* t = dynamic_cast<const MessageTransactionBegin*>(&m))
        return "200 " + std::to_string(t->transactionId);
      // Passwords appear only as a count: transaction 4 with response flag 0 and no passwords
      // reads "201 4 r0 p0".
      if (auto* t = dynamic_cast<const MessageTransactionEnd*>(&m))
        return "201 " + std::to_string(t->transactionId) + " r" + std::to_string(t->requestResponse) + " p" +
               std::to_string(t->passwords.size());
      if (auto* a = dynamic_cast<const MessageAssetSet*>(&m))
        return "800 s" + std::to_string(a->requestId) + " a" + std::to_string(a->attributeId);
      if (auto* a = dynamic_cast<const MessageAssetDuplicate*>(&m))
        return "806 s" + std::to_string(a->requestId) + " a" + std::to_string(a->attributeId);
      // Type id and values are hexadecimal without prefix. Attribute 5 of node 3, named pts, with
      // count 2, type id 0x1f and the bytes 0a 0b reads "106 a5 h3 pts c2 t1f 0a0b".
      if (auto* v = dynamic_cast<const MessageAttributeVectorIntroduceFull*>(&m))
        return "106 a" + std::to_string(v->attributeId) + " h" + std::to_string(v->nodeId) + " " +
               v->name.toStdString() + " c" + std::to_string(v->count) + " t" + hexCode(v->typeId) + " " +
               v->values.toHex().toStdString();
      if (auto* v = dynamic_cast<const MessageAttributeVectorElementInsert*>(&m))
        return "108 a" + std::to_string(v->attributeId) + " i" + std::to_string(v->index) + " " +
               v->value.toHex().toStdString();
      if (auto* v = dynamic_cast<const MessageAttributeVectorElementChanged*>(&m))
        return "109 a" + std::to_string(v->attributeId) + " i" + std::to_string(v->index) + " " +
               v->value.toHex().toStdString();
      if (auto* v = dynamic_cast<const MessageAttributeVectorChanged*>(&m))
        return "110 a" + std::to_string(v->attributeId) + " c" + std::to_string(v->count) + " " +
               v->values.toHex().toStdString();
      if (auto* v = dynamic_cast<const MessageAttributeVectorElementErased*>(&m))
        return "111 a" + std::to_string(v->attributeId) + " i" + std::to_string(v->index);
      if (dynamic_cast<const MessageDocumentEnd*>(&m))
        return "222";
      // An unlisted message still yields an entry, so positions in texts() match those in sent.
      return "?";
    }

    bool alive = true;
    uint32_t version = 30200;
    ConnectionState linkState = ConnectionStateConnected;
    std::vector<std::shared_ptr<MessageObject>> sent;
    int closed = 0;
    std::vector<std::string> stopped;
    // Mutable because the const typeRegistry() hands out a non-const pointer to it.
    mutable Wendrel::TypeRegistry registry;
    /// Holds the monitors of deleted objects until the fixture drains it.
    std::shared_ptr<MainThreadExecutor> executor = std::make_shared<MainThreadExecutor>();
  };

  /// A replica of a document this client made: a board holding one note
  /// whose size is set and whose title is not.
  struct Fixture
  {
    // Types and listeners are registered before the replica is created, so events raised during
    // creation are recorded too.
    Fixture()
    {
      factory->registerElementType<Board>("board");
      factory->registerElementType<Note>("note");
      factory->registerElementType<TransientTop>("transient_top");
      factory->setTransientRootCreator([] { return std::make_unique<TransientTop>(); });
      for (const char* name : {"state-changed", "error-message", "document-ready", "document-complete",
                               "before-document-root-node-updated", "document-root-node-updated"})
      {
        events.eventAddOut(name);
        // The listener keeps this, so the fixture must stay at its address. The name points to a
        // string literal and outlives the loop.
        events.eventAddListenerBd(name, [this, name](Torvik::BinaryData& data) {
          std::string text = name;
          if (text == "error-message")
          {
            // The payload must be read in this order, text before severity: "lost" with severity 2
            // is recorded as "error-message lost 2".
            QString message;
            data.readString(message);
            const int32_t severity = data.readInt32();
            text += " " + message.toStdString() + " " + std::to_string(severity);
          }
          raised.push_back(text);
        });
      }
      auto* board = new Board();
      board->setName("board-1");
      note = new Note();
      note->size = 5;
      // The note joins the board before create(), so the replica starts with the whole tree.
      board->addAttribute("note-1", note);
      replica = DocumentConnectionInternal::create(nullptr, &events, link, factory, board);
    }

    ~Fixture()
    {
      // The replica goes first, so that monitors released by its end are already with the executor
      // when it is drained.
      replica.reset();
      link->executor->drain();
    }

    /// Uploads and lets the server's document end complete the document.
    void connect()
    {
      replica->setState(ConnectionStateConnected);
      replica->receiveDocumentEnd();
      // Drops the upload and the events of connecting, so a test sees only what follows. A test of
      // the upload itself must make the two calls above on its own.
      link->sent.clear();
      raised.clear();
    }

    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
    std::shared_ptr<ElementFactory> factory = std::make_shared<ElementFactory>();
    // Declared before the replica, which is given its address, and therefore destroyed after it.
    Attrix::Node events;
    std::vector<std::string> raised;
    // A plain pointer into the board's tree; the fixture never deletes it.
    Note* note = nullptr;
    std::shared_ptr<DocumentConnectionInternal> replica;
  };

  inline std::string failure(Async::Future<Async::Unit>& future)
  {
    // Does not wait: a pending future gives "not ready", and the result is touched only once an
    // exception is known to be there.
    if (!future.isReady())
      return "not ready";
    if (!future.hasException())
      return "ok";
    return future.result().exception().what();
  }
} // namespace ReplicaTest
