// ServerDocumentConnectionSend.cpp - the messages a document connection
// sends: its sending path, the transaction brackets towards the client and
// the change fan-out of the document.
#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <QtCore/QString>

#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageStatistics.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/sync/ServerDocumentConnectionPrivate.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/memory/Prefetch.hpp>

#include <Wendrel/BundleCore.hpp>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    /// The last simple-change message encoded on this thread.
    struct EncodedChange
    {
      uint32_t writeId = 0;
      QByteArray value;
      QByteArray bytes;
    };

    EncodedChange& lastEncodedChange()
    {
      thread_local EncodedChange cache;
      return cache;
    }
  } // namespace

  void WrittenMessage::read(MessageReader&)
  {
    throw std::logic_error("WrittenMessage::read # The server does not read its own messages");
  }

  void WrittenMessage::write(MessageWriter& writer) const
  {
    writer.writeMessageType(m_type);
    if (m_fields)
      m_fields(writer);
  }

  void ServerDocumentConnection::sendMessage(const MessageObject& message)
  {
    if (m_d->handler)
      m_d->handler->sendDocumentConnectionActive(m_d->documentWireId);
    m_d->writer.rewind();
    message.write(m_d->writer);
    if (!ClientAccess::sendNodeSync(m_d->client, m_d->bundle.packet()))
      Torvik::Trace::debug("ServerDocumentConnection::sendMessage # %u # No transport, message dropped",
                           connectionId());
  }

  void ServerDocumentConnection::sendDocumentEnd() { sendMessage(WrittenMessage(MESSAGE_DOCUMENT_END, {})); }

  void ServerDocumentConnection::sendTransactionBegin(uint64_t id)
  {
    if (m_d->outgoingTransactionId != 0)
      throw std::invalid_argument("ServerDocumentConnection::sendTransactionBegin # Already has a transaction!");
    MessageTransactionBegin begin;
    begin.transactionId = id;
    sendMessage(begin);
    m_d->outgoingTransactionId = id;
  }

  void ServerDocumentConnection::sendTransactionEnd(uint64_t id)
  {
    if (id != m_d->outgoingTransactionId)
      throw std::invalid_argument("ServerDocumentConnection::sendTransactionEnd # Id mismatch");
    // Forgotten first: a send that fails must not leave the bracket open.
    m_d->outgoingTransactionId = 0;
    MessageTransactionEnd end;
    end.transactionId = id;
    end.requestResponse = 0;
    sendMessage(end);
  }

  void ServerDocumentConnection::transactionBegin(uint64_t id)
  {
    MessageTransactionBegin begin;
    begin.transactionId = id;
    sendMessage(begin);
  }

  void ServerDocumentConnection::transactionEnd(uint64_t id)
  {
    MessageTransactionEnd end;
    end.transactionId = id;
    end.requestResponse = 1;
    sendMessage(end);
  }

  uint64_t ServerDocumentConnection::outgoingTransactionId() const { return m_d->outgoingTransactionId; }

  // Change fan-out. The document calls these for every connection (some of
  // them skip the one whose action made the change).

  void ServerDocumentConnection::prefetchForChange(int step) const
  {
    const D* const d = m_d.get();
    if (step == 1)
    {
      // The state a change reads: the pointers, the write-id tables, the writer.
      const char* const bytes = reinterpret_cast<const char*>(d);
      for (size_t line = 0; line < sizeof(D) && line < 4 * 64; line += 64)
        Torvik::prefetchRead(bytes + line);
      return;
    }
    if (step == 2)
    {
      Torvik::prefetchRead(d->client);
      Torvik::prefetchRead(d->handler);
      // The holder of the attribute this connection was last asked about:
      // the next change is most often to the same one.
      Torvik::prefetchRead(d->attributes.lastFoundHolder());
      // The message counts are added to.
      Torvik::prefetchWrite(d->writer.statistics());
      return;
    }
    if (step == 3)
    {
      if (d->handler)
        d->handler->prefetchForSend();
      // The slot a simple change's count goes to (the statistics object
      // itself came at the step before), the change most often fanned out.
      if (const MessageStatistics* statistics = d->writer.statistics())
        statistics->prefetchSentCount(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE);
    }
    ClientAccess::prefetchNodeSync(d->client, step - 3);
  }

  void ServerDocumentConnection::attributeSimpleChanged(const std::shared_ptr<ServerAttributeSimple>& attribute)
  {
    if (!attribute || !attribute->host())
      return;
    if (!isNodeVisibleToClient(attribute->host()->shared_from_this()))
      return;
    const uint32_t w = attributeWriteId(*attribute);
    if (w == 0)
    {
      // The introduction carries the value.
      (void)ensureThatAttributeIsIntroduced(attribute, false, false);
      return;
    }
    // A client state that now names a canvas the user may not see: the
    // client gets an empty id instead of the new one (and the attribute is
    // forgotten until the canvas is shared).
    if (attribute->name() == "canvas-id" && m_d->document->documentType() == "client-state" &&
        !isAttributeVisibleToClient(attribute))
    {
      (void)ensureThatAttributeIsIntroduced(attribute, true, false);
      return;
    }
    // One change reaches every connection of the document, and connections
    // number a document's objects in the same order, so most of them know
    // the attribute under the same write id: the message is encoded once and
    // its bytes are shared by every connection that needs the same ones.
    // The cache holds the value it encoded, so the same buffer cannot come
    // back with other bytes while it is compared by address.
    EncodedChange& cached = lastEncodedChange();
    const QByteArray& value = attribute->serializedValue();
    if (cached.writeId != w || cached.bytes.isEmpty() || cached.value.constData() != value.constData() ||
        cached.value.size() != value.size())
    {
      Wendrel::BundleCore bundle;
      MessageWriter writer(bundle, nullptr, m_d->writer.protocolVersion());
      writer.writeMessageType(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE);
      writer.writeValue<uint32_t>(w);
      writer.write(value, ValueMaxLength);
      cached.writeId = w;
      cached.value = value;
      cached.bytes = bundle.packet();
    }
    if (MessageStatistics* statistics = m_d->writer.statistics())
      statistics->incrementSentMessageCount(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE);
    if (m_d->handler)
      m_d->handler->sendDocumentConnectionActive(m_d->documentWireId);
    if (!ClientAccess::sendNodeSync(m_d->client, cached.bytes))
      Torvik::Trace::debug("ServerDocumentConnection::attributeSimpleChanged # %u # No transport, message dropped",
                           connectionId());
  }

  void
  ServerDocumentConnection::attributeVectorChanged(const std::shared_ptr<ServerAttributeVectorContainer>& container)
  {
    if (!container || !container->host())
      return;
    if (!isNodeVisibleToClient(container->host()->shared_from_this()))
      return;
    const uint32_t w = attributeWriteId(*container);
    if (w == 0)
    {
      (void)ensureThatAttributeIsIntroduced(container, false, false);
      return;
    }
    const QByteArray values = container->values();
    const uint32_t count = container->size();
    sendMessage(WrittenMessage(MESSAGE_ATTRIBUTE_VECTOR_CHANGE, [&](MessageWriter& writer) {
      writer.writeValue<uint32_t>(w);
      writer.writeValue<uint32_t>(count);
      writer.write(values, ValueMaxLength);
    }));
  }

  namespace
  {
    /// The write id to use for an element message, introducing the attribute
    /// (which then carries the element) when the client does not know it: 0
    /// means nothing more is to be sent.
    uint32_t elementTarget(ServerDocumentConnection& connection,
                           const std::shared_ptr<ServerAttributeVectorContainer>& container)
    {
      if (!container)
        return 0;
      const uint32_t w = connection.attributeWriteId(*container);
      if (w == 0)
        (void)connection.ensureThatAttributeIsIntroduced(container, false, false);
      return w;
    }
  } // namespace

  void ServerDocumentConnection::attributeVectorElementChanged(
    const std::shared_ptr<ServerAttributeVectorContainer>& container, int index)
  {
    const uint32_t w = elementTarget(*this, container);
    if (w == 0)
      return;
    const QByteArray element = container->at(uint64_t(std::max(index, 0)));
    sendMessage(WrittenMessage(MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_CHANGED, [&](MessageWriter& writer) {
      writer.writeValue<uint32_t>(w);
      writer.writeValue<uint32_t>(uint32_t(index));
      writer.write(element, ValueMaxLength);
    }));
  }

  void ServerDocumentConnection::attributeVectorElementInserted(
    const std::shared_ptr<ServerAttributeVectorContainer>& container, int index)
  {
    const uint32_t w = elementTarget(*this, container);
    if (w == 0)
      return;
    const QByteArray element = container->at(uint64_t(std::max(index, 0)));
    sendMessage(WrittenMessage(MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_INSERT, [&](MessageWriter& writer) {
      writer.writeValue<uint32_t>(w);
      writer.writeValue<uint32_t>(uint32_t(index));
      writer.write(element, ValueMaxLength);
    }));
  }

  void ServerDocumentConnection::attributeVectorElementErased(
    const std::shared_ptr<ServerAttributeVectorContainer>& container, int index)
  {
    const uint32_t w = elementTarget(*this, container);
    if (w == 0)
      return;
    sendMessage(WrittenMessage(MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_ERASED, [&](MessageWriter& writer) {
      writer.writeValue<uint32_t>(w);
      writer.writeValue<uint32_t>(uint32_t(index));
    }));
  }

  void ServerDocumentConnection::attributeLocked(const std::shared_ptr<ServerAttribute>& attribute)
  {
    if (!attribute)
      return;
    uint32_t w = attributeWriteId(*attribute);
    if (w == 0)
    {
      if (ensureThatAttributeIsIntroduced(attribute, false, true) == AttributeNotIntroduced)
        return;
      w = attributeWriteId(*attribute);
      if (w == 0)
        return;
    }
    const uint32_t holder = attribute->lock().clientId;
    sendMessage(WrittenMessage(MESSAGE_ATTRIBUTE_LOCK, [&](MessageWriter& writer) {
      writer.writeValue<uint32_t>(w);
      writer.writeValue<uint32_t>(holder);
    }));
  }

  void ServerDocumentConnection::attributeUnLocked(const std::shared_ptr<ServerAttribute>& attribute)
  {
    if (!attribute)
      return;
    uint32_t w = attributeWriteId(*attribute);
    if (w == 0)
    {
      if (ensureThatAttributeIsIntroduced(attribute, false, false) == AttributeNotIntroduced)
        return;
      w = attributeWriteId(*attribute);
      if (w == 0)
        return;
    }
    sendMessage(
      WrittenMessage(MESSAGE_ATTRIBUTE_UNLOCK, [&](MessageWriter& writer) { writer.writeValue<uint32_t>(w); }));
  }

  void ServerDocumentConnection::childAttributeAdded(const std::shared_ptr<ServerNode>&,
                                                     const std::shared_ptr<ServerAttribute>& attribute)
  {
    (void)ensureThatAttributeIsIntroduced(attribute, true, false);
  }

  void ServerDocumentConnection::childNodeAdded(const std::shared_ptr<ServerNode>&,
                                                const std::shared_ptr<ServerNode>& child)
  {
    (void)ensureThatNodeIsIntroduced(child, true, false, false);
  }

  void ServerDocumentConnection::parentChange(const std::shared_ptr<ServerNode>& node,
                                              const std::shared_ptr<ServerNode>& newParent)
  {
    if (!node)
      return;
    (void)ensureThatNodeIsIntroduced(node, false, false, false);
    if (newParent)
    {
      (void)ensureThatNodeIsIntroduced(newParent, false, false, false);
      if (nodeWriteId(*newParent) == 0)
      {
        // The client cannot see where the node went: it only leaves its view.
        if (nodeWriteId(*node) != 0)
          hideNode(node);
        return;
      }
    }
    const uint32_t nodeId = nodeWriteId(*node);
    // A node the client cannot be told about would arrive as id 0, which it
    // cannot resolve: nothing is sent then.
    if (nodeId == 0)
      return;
    const uint32_t parentId = newParent ? nodeWriteId(*newParent) : 0;
    sendMessage(WrittenMessage(MESSAGE_NODE_HOST_CHANGE, [&](MessageWriter& writer) {
      writer.writeValue<uint32_t>(parentId);
      writer.writeValue<uint32_t>(nodeId);
    }));
  }

  void ServerDocumentConnection::nodeDeleted(const std::shared_ptr<ServerNode>& node)
  {
    if (!node)
      return;
    // Only a client that knows the node (by either side's id) hears of its
    // deletion: the guid of a node it may not see is none of its business.
    if (!isNodeKnownToClient(*node))
      return;
    const QByteArray guid = node->guid();
    sendMessage(WrittenMessage(MESSAGE_NODE_DELETE_BY_GUID, [&](MessageWriter& writer) {
      writer.write(guid, GuidMaxLength);
      writer.writeValue<uint32_t>(0);
    }));
    forgetIntroducedNodeRecursive(node);
  }

  void ServerDocumentConnection::deliverEventToNode(const std::shared_ptr<ServerNode>&, const QByteArray&,
                                                    const QByteArray&)
  {
  }
} // namespace Tandel
