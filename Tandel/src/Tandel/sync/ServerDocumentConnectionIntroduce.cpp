// ServerDocumentConnectionIntroduce.cpp - introducing nodes and attributes to
// the client before their first use, hiding and forgetting them, and writing
// the whole document.
//
// Node trees come from clients and can be arbitrarily deep, so every walk
// over them here keeps its own stack on the heap instead of recursing.
#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <QtCore/QString>

#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentVideoStreams.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/sync/ServerDocumentConnectionPrivate.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QSet>
#include <QtCore/QVariant>

#include <stdexcept>
#include <vector>

namespace Tandel
{
  namespace
  {
    constexpr uint32_t TextType = Wendrel::WireTypeId::Text;

    std::shared_ptr<ServerNode> sharedParent(const ServerNode& node)
    {
      ServerNode* parent = node.parent();
      return parent ? parent->shared_from_this() : nullptr;
    }

    /// Closes the transaction a node introduction opened, also when sending
    /// its attributes throws, so that the bracket towards the client never
    /// stays open.
    class IntroductionBracket
    {
    public:
      // An id of 0 makes the bracket do nothing; introduceOneNode passes it when a transaction was
      // open already and must not be ended here.
      IntroductionBracket(ServerDocumentConnection& connection, uint64_t id) : m_connection(connection), m_id(id) {}
      ~IntroductionBracket()
      {
        if (m_id == 0)
          return;
        // The destructor may run while another exception unwinds the stack, and one escaping from
        // here would end the process. The failure is therefore logged instead of passed on.
        try
        {
          m_connection.sendTransactionEnd(m_id);
        }
        catch (const std::exception& e)
        {
          Torvik::Trace::error("ServerDocumentConnection::ensureThatNodeIsIntroduced # %u # Caught exception %s",
                               m_connection.connectionId(), e.what());
        }
      }
      void close()
      {
        const uint64_t id = m_id;
        // Cleared before sending: if sendTransactionEnd throws, the destructor finds 0 and does
        // not send the end a second time.
        m_id = 0;
        if (id != 0)
          m_connection.sendTransactionEnd(id);
      }
      IntroductionBracket(const IntroductionBracket&) = delete;
      IntroductionBracket& operator=(const IntroductionBracket&) = delete;

    private:
      ServerDocumentConnection& m_connection;
      uint64_t m_id;
    };
  } // namespace

  // Until this flag is set, ensureThatNodeIsIntroduced and ensureThatAttributeIsIntroduced return
  // without sending anything.
  void ServerDocumentConnection::markDocumentWritten() { m_d->documentWritten = true; }

  bool ServerDocumentConnection::isDocumentWritten() const { return m_d->documentWritten; }

  bool ServerDocumentConnection::isWaitingForDocument() const { return m_d->waitingForDocument; }

  void ServerDocumentConnection::setWaitingForDocument(bool waiting) { m_d->waitingForDocument = waiting; }

  void ServerDocumentConnection::writeDocumentToClient(const std::shared_ptr<ServerDocument>& document)
  {
    const Torvik::TimeStamp start = Torvik::TimeStamp::currentTime();
    // Both flags must change before the introductions below: checkNodeForIntroduction throws while
    // the connection is waiting, and ensureThatNodeIsIntroduced returns false while the document
    // is not marked as written. The old value of documentWritten is read first, as it tells a
    // first write from a rewrite after the tree was replaced.
    m_d->waitingForDocument = false;
    const bool rewrite = m_d->documentWritten;
    m_d->documentWritten = true;
    const std::shared_ptr<ServerDocument> doc = document ? document : m_d->document;
    // Must come before the new tree is sent, so that the ids of the old nodes are gone from the
    // tables by the time the new nodes get theirs.
    if (rewrite)
      forgetReplacedTree(*doc);
    try
    {
      sendMessage(WrittenMessage(MESSAGE_DOCUMENT_BEGIN, {}));
      (void)ensureThatNodeIsIntroduced(doc->rootNode(), true, true, false);
      // The transient root has to exist before it is introduced, since a null node makes
      // checkNodeForIntroduction throw. Both roots are forced, so they and their subtrees are sent
      // again even where the client already has ids for them.
      doc->createTransientRoot();
      (void)ensureThatNodeIsIntroduced(doc->transientRootNode(), true, true, false);
      sendMessage(WrittenMessage(MESSAGE_DOCUMENT_END, {}));
      // The new subscriber learns of the live streams once it has the tree.
      if (m_d->videoStreams && doc->videoStreams())
        doc->videoStreams()->notifyActiveStreams(m_d->videoStreams);
    }
    catch (const std::exception& e)
    {
      Torvik::Trace::error("ServerDocumentHandler::sendSubscribedDocument # Caught exception %s", e.what());
    }
    Torvik::Trace::info("Wrote document %s (%s) to client connection %u (%s) in %.2lf seconds",
                        doc->documentId().constData(), doc->documentType().constData(), connectionId(),
                        peerAddress().constData(), start.since().secondsD());
  }

  // Drops the ids of nodes and attributes that belong to this document but no longer hang in its
  // tree. It first collects the nodes of the current tree, then compares the id tables with that
  // set. Nothing is sent to the client.
  void ServerDocumentConnection::forgetReplacedTree(const ServerDocument& document)
  {
    // The nodes of the tree the client holds now: the root's and the
    // transient root's subtrees (walked without recursion).
    QSet<const ServerNode*> current;
    std::vector<const ServerNode*> pending;
    for (const std::shared_ptr<ServerNode>& top : {document.rootNode(), document.transientRootNode()})
    {
      if (top)
        pending.push_back(top.get());
    }
    while (!pending.empty())
    {
      const ServerNode* node = pending.back();
      pending.pop_back();
      current.insert(node);
      for (const auto& child : node->childNodes())
        pending.push_back(child.second.get());
    }
    // Entries for nodes of another document are kept, as the set says nothing about them. Example:
    // with nodes R and A in the current tree and ids bound to R, A and an old B of the same
    // document, B alone counts as replaced.
    auto replaced = [&](const ServerNode* node) {
      return node && node->document() == &document && !current.contains(node);
    };
    // The ids are gathered first and forgotten afterwards, because removing entries during the
    // loop would disturb the iteration over the same table.
    std::vector<uint64_t> nodeIds;
    for (auto it = m_d->nodes.byId.cbegin(); it != m_d->nodes.byId.cend(); ++it)
    {
      if (replaced(it.value()->item.get()))
        nodeIds.push_back(it.key());
    }
    std::vector<uint64_t> attributeIds;
    for (auto it = m_d->attributes.byId.cbegin(); it != m_d->attributes.byId.cend(); ++it)
    {
      const ServerAttribute* attribute = it.value()->item.get();
      // An attribute goes with its host: it is replaced exactly when the node it belongs to is. An
      // attribute without a host is left in the table.
      if (attribute && replaced(attribute->host()))
        attributeIds.push_back(it.key());
    }
    for (uint64_t id : nodeIds)
      (void)m_d->nodes.forget(id);
    for (uint64_t id : attributeIds)
      (void)m_d->attributes.forget(id);
    // With nothing dropped, the flag keeps its value: a first or unchanged tree does not count as
    // replaced, and a replacement noted earlier is not cleared here.
    if (nodeIds.empty() && attributeIds.empty())
      return;
    m_d->treeReplaced = true;
    Torvik::Trace::info("ServerDocumentConnection::forgetReplacedTree # %u # Document %s: dropped the ids of %zu "
                        "nodes and %zu attributes of the replaced tree",
                        connectionId(), document.documentId().constData(), nodeIds.size(), attributeIds.size());
  }

  bool ServerDocumentConnection::hasReplacedTree() const { return m_d->treeReplaced; }

  void ServerDocumentConnection::clearReplacedTree() { m_d->treeReplaced = false; }

  void ServerDocumentConnection::documentLoadFailed(const QString& reason)
  {
    // The document has already dropped this connection from its list; the
    // client learns of the failure through its document handler, which
    // watches the subscription it started.
    m_d->waitingForDocument = false;
    Torvik::Trace::warning("ServerDocumentConnection::documentLoadFailed # %u # Document %s: %s", connectionId(),
                           m_d->document->documentId().constData(), reason.toUtf8().constData());
  }

  // Makes sure that the client knows the attribute before a message refers to it. A known
  // attribute is done unless forced. Otherwise the outcome depends on visibility and on the host:
  // visible with a known host sends this attribute; visible with an unknown host introduces the
  // host, which brings the attribute along; not visible sends no value and, for a text the client
  // knows, empties it.
  ServerDocumentConnection::IntroduceResult
  ServerDocumentConnection::ensureThatAttributeIsIntroduced(const std::shared_ptr<ServerAttribute>& attribute,
                                                            bool force, bool idOnly)
  {
    if (!m_d->documentWritten || !attribute)
      return AttributeNotIntroduced;
    ServerNode* hostNode = attribute->host();
    if (!hostNode)
    {
      Torvik::Trace::error("ServerDocumentConnection::ensureThatAttributeIsIntroduced # Attribute %s with null host",
                           attribute->name().constData());
      return AttributeNotIntroduced;
    }
    const std::shared_ptr<ServerNode> host = hostNode->shared_from_this();
    uint32_t w = attributeWriteId(*attribute);
    if (w != 0 && !force)
      return AttributeAlreadyKnown;
    if (!isAttributeSupportedByClient(host, attribute))
      return AttributeNotIntroduced;
    const uint32_t h = nodeWriteId(*host);
    const bool visible = isAttributeVisibleToClient(attribute);
    if (visible && h != 0)
    {
      // A forced introduction of a known attribute keeps its id and sends the value again under
      // it; a new id is taken when there is none.
      if (w == 0)
      {
        w = takeNextWriteId();
        bindAttributeWriteId(attribute, w);
      }
      sendAttributeIntroduction(attribute, w, h, idOnly);
      // An id-only introduction is made for a lock message, which tells the
      // holder itself right after.
      const uint32_t holder = attribute->lock().clientId;
      // A client that has just learned of the attribute cannot know that someone else holds its
      // lock, so the holder is sent along. Nothing is sent when the holder is 0 or this connection
      // itself.
      if (!idOnly && holder != 0 && holder != connectionId())
      {
        sendMessage(WrittenMessage(MESSAGE_ATTRIBUTE_LOCK, [&](MessageWriter& writer) {
          writer.writeValue<uint32_t>(w);
          writer.writeValue<uint32_t>(holder);
        }));
      }
      return AttributeIntroduced;
    }
    if (visible)
    {
      // The host arrives with the current values of all its attributes: an
      // id-only introduction is for this one attribute, never for the
      // others of its node, whose values the client would otherwise lack.
      if (!ensureThatNodeIsIntroduced(host, true, force, false))
        return AttributeNotIntroduced;
      // The id table is asked again, because the attribute was handled inside the node
      // introduction and its own result was not passed back.
      return attributeWriteId(*attribute) != 0 ? AttributeIntroduced : AttributeNotIntroduced;
    }
    // Not visible: a client that knows the attribute loses its value.
    if (w != 0 && h != 0 && attribute->asSimpleAttribute())
    {
      // The value is taken away by introducing the attribute again under its old id with a
      // serialized empty string.
      if (attribute->type() == TextType)
      {
        QByteArray empty;
        const Wendrel::VariantSerializer serializer = m_d->document->typeRegistry().createVariantSerializer(TextType);
        if (serializer)
        {
          Wendrel::BundleCore bundle;
          Wendrel::BundleWriterCore writer(bundle);
          serializer(writer, QVariant(QString()));
          empty = bundle.packet();
        }
        const uint32_t type = attribute->type();
        const QByteArray name = attribute->name();
        sendMessage(WrittenMessage(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE, [&](MessageWriter& writer) {
          writer.writeValue<uint32_t>(w);
          writer.writeValue<uint32_t>(h);
          writer.writeValue<uint32_t>(type);
          writer.write(name, NameMaxLength);
          writer.write(empty, ValueMaxLength);
        }));
        // Forgotten after the message, which still needs the old id. Should the attribute become
        // visible again, it counts as unknown and is introduced under a new id.
        forgetAttribute(*attribute);
      }
      else
      {
        Torvik::Trace::error("ensureThatAttributeIsIntroduced # Unsupported attribute type %d for %s",
                             int(attribute->type()), attribute->name().constData());
      }
    }
    return AttributeNotIntroduced;
  }

  void ServerDocumentConnection::sendAttributeIntroduction(const std::shared_ptr<ServerAttribute>& attribute,
                                                           uint32_t w, uint32_t h, bool idOnly)
  {
    const uint32_t type = attribute->type();
    const QByteArray& name = attribute->name();
    // An attribute without a value is announced by id, type and name, even when the caller asked
    // for the value too. This check comes first, so the branches below deal with values that have
    // been set.
    if (!attribute->valueHasBeenSet() || idOnly)
    {
      sendMessage(WrittenMessage(MESSAGE_ATTRIBUTE_INTRODUCE_ONLY_ID, [&](MessageWriter& writer) {
        writer.writeValue<uint32_t>(w);
        writer.writeValue<uint32_t>(h);
        writer.writeValue<uint32_t>(type);
        writer.write(name, NameMaxLength);
      }));
      return;
    }
    if (ServerAttributeSimple* simple = attribute->asSimpleAttribute())
    {
      const QByteArray& value = simple->serializedValue();
      sendMessage(WrittenMessage(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE, [&](MessageWriter& writer) {
        writer.writeValue<uint32_t>(w);
        writer.writeValue<uint32_t>(h);
        writer.writeValue<uint32_t>(type);
        writer.write(name, NameMaxLength);
        writer.write(value, ValueMaxLength);
      }));
      return;
    }
    if (ServerAttributeVectorContainer* vector = attribute->asVectorContainerAttribute())
    {
      const QByteArray values = vector->values();
      const uint32_t count = vector->size();
      sendMessage(WrittenMessage(MESSAGE_ATTRIBUTE_VECTOR_INTRODUCE_FULL, [&](MessageWriter& writer) {
        writer.writeValue<uint32_t>(h);
        writer.writeValue<uint32_t>(w);
        writer.writeValue<uint32_t>(type);
        writer.write(name, NameMaxLength);
        writer.writeValue<uint32_t>(count);
        writer.write(values, ValueMaxLength);
      }));
      return;
    }
    // When this is thrown during a node introduction, IntroductionBracket still ends the
    // transaction that was opened for the node.
    throw std::invalid_argument("ServerDocumentConnection::ensureThatAttributeIsIntroduced # Unknown attribute type");
  }

  void ServerDocumentConnection::checkNodeForIntroduction(const std::shared_ptr<ServerNode>& node) const
  {
    if (m_d->waitingForDocument)
      throw std::invalid_argument("ServerDocumentConnection::ensureThatNodeIsIntroduced # Still waiting for document");
    if (!node)
      throw std::invalid_argument("ServerDocumentConnection::ensureThatNodeIsIntroduced # Null node");
    // The two roots are exempt from the checks for a name and a type, which any other node must
    // pass before it is sent.
    if (node->isRootNode() || node->isDocumentTransientRootNode())
      return;
    if (node->name().isEmpty())
      throw std::invalid_argument("ServerDocumentConnection::ensureThatNodeIsIntroduced # Node misses the name");
    if (node->typeName().isEmpty())
      throw std::invalid_argument("ServerDocumentConnection::ensureThatNodeIsIntroduced # Node misses the type");
  }

  // Decides what to do with one node, without looking at its ancestors. The order matters: a known
  // node that is not forced returns before the support and visibility checks, so a change of
  // visibility is noticed here when the call is forced.
  ServerDocumentConnection::NodeStep ServerDocumentConnection::examineNode(const std::shared_ptr<ServerNode>& node,
                                                                           bool force)
  {
    checkNodeForIntroduction(node);
    const uint32_t w = nodeWriteId(*node);
    if (w != 0 && !force)
      return NodeStep::Known;
    if (node == m_d->clientTransientRoot)
      return NodeStep::Refused;
    if (!isNodeSupportedByClient(node))
      return NodeStep::Refused;
    if (!isNodeVisibleToClient(node))
    {
      // A known node that has become invisible is removed from the client with its whole subtree.
      // An unknown one needs no message.
      if (w != 0)
        hideNode(node);
      return NodeStep::Refused;
    }
    return NodeStep::Introduce;
  }

  // Introduces the node together with any unknown ancestors. Example: the client knows root but
  // not A, its child B or B's child C. A call for C climbs to B and then A, stops because root has
  // an id, and introduces A with its subtree, which includes C. One refused ancestor on the way up
  // refuses the whole call, and nothing has been introduced by then.
  bool ServerDocumentConnection::ensureThatNodeIsIntroduced(const std::shared_ptr<ServerNode>& node, bool withChildren,
                                                            bool force, bool idOnly)
  {
    if (!m_d->documentWritten)
      return false;
    // Up the chain of ancestors the client does not know yet: the topmost of
    // them is introduced with its whole subtree, which includes this node.
    std::shared_ptr<ServerNode> top = node;
    bool topWithChildren = withChildren;
    for (;;)
    {
      // Force applies to the requested node. The climb goes on to a parent just when it has no id,
      // so force would change nothing for an ancestor.
      const NodeStep step = examineNode(top, force && top == node);
      if (step == NodeStep::Known)
        return true;
      if (step == NodeStep::Refused)
        return false;
      std::shared_ptr<ServerNode> parent = sharedParent(*top);
      if (!parent || nodeWriteId(*parent) != 0)
        break;
      top = std::move(parent);
      // Starting above the requested node, the subtree has to be sent even if the caller wanted
      // the node alone; otherwise the walk down would not reach it.
      topWithChildren = true;
    }
    introduceSubtree(top, topWithChildren, force, idOnly);
    // If the walk began at an ancestor, a node between may have been refused or skipped, so the id
    // of the requested node shows whether it got through.
    return top == node || nodeWriteId(*node) != 0;
  }

  void ServerDocumentConnection::introduceSubtree(const std::shared_ptr<ServerNode>& first, bool withChildren,
                                                  bool force, bool idOnly)
  {
    // Depth first, children by name: each node is sent (in a transaction of
    // its own unless one is open), then its attributes, then its children.
    std::vector<std::shared_ptr<ServerNode>> stack;
    // The first node is not examined here; ensureThatNodeIsIntroduced has done that and has made
    // sure that its parent is known.
    introduceOneNode(first, withChildren, force, idOnly);
    if (!withChildren)
      return;
    const auto pushChildren = [&stack](const ServerNode& parent) {
      const ServerNode::Children& children = parent.childNodes();
      // Pushed in reverse because the stack hands out the last entry first: children a, b, c go in
      // as c, b, a and come out as a, b, c. The children of a are pushed when a is done and so
      // come before b.
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.push_back(it->second);
    };
    pushChildren(*first);
    while (!stack.empty())
    {
      std::shared_ptr<ServerNode> node = std::move(stack.back());
      stack.pop_back();
      if (!node || node->parent() == nullptr)
        continue;
      // Skipping a node skips its subtree as well, since children are pushed after their parent
      // was introduced. Without force, the walk therefore does not look below a node the client
      // already knows.
      if (examineNode(node, force) != NodeStep::Introduce)
        continue;
      // The parent was introduced just before (or is known): only unknown
      // parents would need the upward walk, and a walk from the top has none.
      if (nodeWriteId(*node->parent()) == 0)
        continue;
      introduceOneNode(node, true, force, idOnly);
      pushChildren(*node);
    }
  }

  void ServerDocumentConnection::introduceOneNode(const std::shared_ptr<ServerNode>& node, bool withChildren,
                                                  bool force, bool idOnly)
  {
    // The id is bound before anything is sent, because the introduction of the node and those of
    // its attributes write it. A known node keeps its id when it is sent again.
    uint32_t w = nodeWriteId(*node);
    if (w == 0)
    {
      w = takeNextWriteId();
      bindNodeWriteId(node, w);
    }
    uint64_t opened = 0;
    if (m_d->outgoingTransactionId == 0)
    {
      opened = makeTransactionId();
      sendTransactionBegin(opened);
    }
    // Created after the begin was sent: if sending the begin throws, there is no bracket to close.
    IntroductionBracket bracket(*this, opened);
    sendIntroduction(node, w);
    // Despite its name, the flag decides here about the attributes of the node; its child nodes
    // are the business of introduceSubtree.
    if (withChildren)
    {
      for (const auto& entry : node->childAttributes())
        (void)ensureThatAttributeIsIntroduced(entry.second, force, idOnly);
    }
    // Closed explicitly so that a failure to send the end reaches the caller; the destructor would
    // log it and go on.
    bracket.close();
  }

  void ServerDocumentConnection::sendIntroduction(const std::shared_ptr<ServerNode>& node, uint32_t w)
  {
    MessageType type = MESSAGE_NODE_INTRODUCE;
    if (node->isRootNode())
      type = MESSAGE_NODE_INTRODUCE_ROOT;
    else if (node->isDocumentTransientRootNode())
      type = MESSAGE_NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT;
    const ServerNode* parent = node->parent();
    // A node without a parent is sent with parent id 0. For other nodes the parent must have its
    // id by now, which the walk from the top down provides.
    const uint32_t parentId = parent ? nodeWriteId(*parent) : 0;
    sendMessage(WrittenMessage(type, [&](MessageWriter& writer) {
      writer.write(node->guid(), GuidMaxLength);
      writer.writeValue<uint32_t>(w);
      writer.writeValue<uint32_t>(parentId);
      writer.write(node->typeName(), TypeNameMaxLength);
      writer.write(node->name(), NameMaxLength);
    }));
  }

  void ServerDocumentConnection::hideNode(const std::shared_ptr<ServerNode>& node)
  {
    if (!node)
      return;
    // Children before parents: an explicit post-order walk. Each node is
    // visited once and forgotten on its own (its subtree is forgotten by
    // then), so hiding a chain costs its length, not its length squared.
    // Nodes the client does not know are forgotten without a message; their
    // subtrees hold nothing the client knows, but are walked all the same so
    // that the tables keep nothing of the hidden subtree.
    struct Frame
    {
      std::shared_ptr<ServerNode> node;
      bool childrenDone;
    };
    std::vector<Frame> stack;
    stack.push_back({node, false});
    while (!stack.empty())
    {
      Frame& frame = stack.back();
      if (!frame.childrenDone)
      {
        // Done before the pushes, and the node is copied out of the frame, because push_back may
        // move the frames and leave the `frame` reference dangling.
        frame.childrenDone = true;
        const std::shared_ptr<ServerNode> current = frame.node;
        const ServerNode::Children& children = current->childNodes();
        for (auto it = children.rbegin(); it != children.rend(); ++it)
        {
          if (it->second)
            stack.push_back({it->second, false});
        }
        continue;
      }
      // Second visit: all children of this node have been handled. Example: N has children a and
      // b, and a has child c; the nodes get here in the order c, a, b, N.
      const std::shared_ptr<ServerNode> current = std::move(frame.node);
      stack.pop_back();
      // The node that was asked for is always reported as deleted, even if it has no id; for its
      // descendants the message depends on whether the client knows them.
      if (current == node || nodeWriteId(*current) != 0)
      {
        const QByteArray guid = current->guid();
        sendMessage(WrittenMessage(MESSAGE_NODE_DELETE_BY_GUID, [&](MessageWriter& writer) {
          writer.write(guid, GuidMaxLength);
          writer.writeValue<uint32_t>(1);
        }));
      }
      // Comes after the message, since the check for an id above would fail once the node is
      // forgotten.
      forgetNodeAndAttributes(*current);
    }
  }

  void ServerDocumentConnection::forgetNodeAndAttributes(const ServerNode& node)
  {
    forgetNode(node);
    for (const auto& entry : node.childAttributes())
    {
      if (entry.second)
        forgetAttribute(*entry.second);
    }
  }

  // Clears the ids of a subtree from the tables without telling the client, unlike hideNode. With
  // no messages to put in order, parents may be handled before their children.
  void ServerDocumentConnection::forgetIntroducedNodeRecursive(const std::shared_ptr<ServerNode>& node)
  {
    if (!node)
      return;
    // Raw pointers are enough here: the caller's pointer holds the top node, each parent holds its
    // children, and forgetting ids does not change the tree.
    std::vector<ServerNode*> stack{node.get()};
    while (!stack.empty())
    {
      ServerNode* current = stack.back();
      stack.pop_back();
      forgetNodeAndAttributes(*current);
      for (const auto& child : current->childNodes())
      {
        if (child.second)
          stack.push_back(child.second.get());
      }
    }
  }
} // namespace Tandel
