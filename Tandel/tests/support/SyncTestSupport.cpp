// SyncTestSupport.cpp - the world, the client messages, the replicas and the
// order recorders of the end-to-end sync tests.
#include "support/SyncTestSupport.hpp"

#include "support/DocumentTestSupport.hpp"
#include "support/NodeTestSupport.hpp"

#include <Tandel/accounts/User.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/messages/EngineMessagesAttribute.hpp>
#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/messages/EngineMessagesVector.hpp>
#include <Tandel/messages/MessageObject.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/server/ServerHandShakeHandler.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sync/HolderT.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Async/Executor.hpp>
#include <Async/Future.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtCore/QVariant>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

namespace SyncTest
{
  using namespace Tandel;

  // Copies the four bytes in the machine's own byte order, so 1 becomes 01 00 00 00 on a
  // little-endian host. QByteArray makes a deep copy here, so the result does not depend on the
  // by-value parameter.
  QByteArray intBytes(int32_t value) { return QByteArray(reinterpret_cast<const char*>(&value), 4); }

  QByteArray intsBytes(const std::vector<int32_t>& values)
  {
    QByteArray bytes;
    for (int32_t value : values)
      bytes += intBytes(value);
    return bytes;
  }

  // Lays out a text value as a 32-bit byte count, the UTF-8 bytes and zero padding up to a
  // multiple of four. The count excludes the padding: "abcde" gives 4 + 5 = 9 bytes, padded to 12,
  // with 5 in the prefix. Empty text gives just the four-byte count.
  QByteArray textBytes(const QString& text)
  {
    const QByteArray utf8 = text.toUtf8();
    QByteArray bytes = intBytes(int32_t(utf8.size())) + utf8;
    while (bytes.size() % 4)
      bytes.append('\0');
    return bytes;
  }

  // Renders each entry with the same formatters the event lists use, so two models can be compared
  // as text and a difference shows up as a readable line.
  QString describe(const Model& model)
  {
    QStringList lines;
    for (const auto& [key, value] : model)
    {
      lines << (value.vector ? vectorSetEvent(key, value.count, value.bytes) : setEvent(key, value.bytes));
    }
    return lines.join('\n');
  }

  // Builds "<host guid>/<attribute name>", the same form Replica::line assembles from the ids it
  // was sent. That match is what lets stored, applied and received data be compared by key. An
  // attribute without a host gets "?" as its guid.
  QString keyOf(const ServerAttribute& attribute)
  {
    const ServerNode* host = attribute.host();
    return QString::fromUtf8((host ? host->guid() : QByteArray("?")) + "/" + attribute.name());
  }

  // The event formatters are shared by the storage wrapper, the apply recorder and the replica.
  // Their lists are compared as strings, so a format change has to stay in these functions. On a
  // little-endian host, intBytes(1) under key "g/a" reads "g/a = 01000000".
  QString setEvent(const QString& key, const QByteArray& bytes)
  {
    return key + " = " + QString::fromLatin1(bytes.toHex());
  }

  // Uses ":=" and an element count to tell a whole-vector write from a simple one, so an empty
  // vector stays distinct from an empty simple value.
  QString vectorSetEvent(const QString& key, uint32_t count, const QByteArray& bytes)
  {
    return key + " := " + QString::number(count) + " " + QString::fromLatin1(bytes.toHex());
  }

  QString vectorInsertEvent(const QString& key, uint32_t index, const QByteArray& bytes)
  {
    return key + " insert " + QString::number(index) + " " + QString::fromLatin1(bytes.toHex());
  }

  QString vectorChangeEvent(const QString& key, uint32_t index, const QByteArray& bytes)
  {
    return key + " change " + QString::number(index) + " " + QString::fromLatin1(bytes.toHex());
  }

  // Carries no bytes, because the element is already gone from the vector when the callers report
  // an erase.
  QString vectorEraseEvent(const QString& key, uint32_t index) { return key + " erase " + QString::number(index); }

  namespace
  {
    // Returns nothing for a simple attribute that was never set and for an attribute that is
    // neither simple nor a vector. A vector yields a value even with no elements. The count stays
    // 0 for simple attributes.
    std::optional<Value> valueOf(ServerAttribute& attribute)
    {
      if (ServerAttributeSimple* simple = attribute.asSimpleAttribute())
      {
        if (!simple->valueHasBeenSet())
          return std::nullopt;
        return Value{false, simple->type(), 0, simple->serializedValue()};
      }
      if (ServerAttributeVectorContainer* vector = attribute.asVectorContainerAttribute())
        return Value{true, vector->type(), vector->size(), vector->values()};
      return std::nullopt;
    }

    QString eventOf(ServerAttribute& attribute)
    {
      const auto value = valueOf(attribute);
      if (!value)
        return keyOf(attribute) + " unset";
      return value->vector ? vectorSetEvent(keyOf(attribute), value->count, value->bytes)
                           : setEvent(keyOf(attribute), value->bytes);
    }
  } // namespace

  // Walks the tree from the root with an explicit stack instead of recursion. The visiting order
  // does not affect the result, since entries are stored by key. A document without a root gives
  // an empty model.
  Model snapshot(const ServerDocument& document)
  {
    Model model;
    std::vector<std::shared_ptr<ServerNode>> pending;
    if (document.rootNode())
      pending.push_back(document.rootNode());
    while (!pending.empty())
    {
      const auto node = std::move(pending.back());
      pending.pop_back();
      // Skipping here, before the children are pushed, leaves out the whole subtree below a
      // transient node and not just the node itself.
      if (node->isTransientNode())
        continue;
      for (const auto& entry : node->childAttributes())
      {
        const std::shared_ptr<ServerAttribute>& attribute = entry.second;
        if (!attribute || !attribute->isPersistent())
          continue;
        // Attributes without a value get no entry at all, which matches a replica that was told
        // just the id of a simple attribute.
        if (const auto value = valueOf(*attribute))
          model[keyOf(*attribute)] = *value;
      }
      for (const auto& [name, child] : node->childNodes())
        pending.push_back(child);
    }
    return model;
  }

  // Bundle

  Bundle::Bundle() = default;
  Bundle::~Bundle() = default;

  // Each message gets its own writer over the same m_bundle, so successive calls collect in one
  // packet in call order. Returning the bundle allows chains such as begin(5), change(...), end(5,
  // true). The builder methods below all fill a message and end here.
  Bundle& Bundle::add(const MessageObject& message)
  {
    MessageWriter writer(m_bundle, nullptr, ProtocolVersion_3_2_0);
    message.write(writer);
    return *this;
  }

  Bundle& Bundle::begin(uint64_t id)
  {
    MessageTransactionBegin m;
    m.transactionId = id;
    return add(m);
  }

  // With reply set, the message asks the server for a transaction response; the id has to repeat
  // the one given to begin.
  Bundle& Bundle::end(uint64_t id, bool reply)
  {
    MessageTransactionEnd m;
    m.transactionId = id;
    m.requestResponse = reply ? 1 : 0;
    return add(m);
  }

  Bundle& Bundle::introduce(uint32_t attributeId, uint32_t nodeId, uint32_t type, const QByteArray& name,
                            const QByteArray& value)
  {
    MessageAttributeSimpleIntroduce m;
    m.attributeId = attributeId;
    m.nodeId = nodeId;
    m.typeId = type;
    m.name = name;
    m.value = value;
    return add(m);
  }

  // Announces the attribute without a value, unlike introduce.
  Bundle& Bundle::introduceOnlyId(uint32_t attributeId, uint32_t nodeId, uint32_t type, const QByteArray& name)
  {
    MessageAttributeIntroduceOnlyId m;
    m.attributeId = attributeId;
    m.nodeId = nodeId;
    m.typeId = type;
    m.name = name;
    return add(m);
  }

  Bundle& Bundle::change(uint32_t attributeId, const QByteArray& value)
  {
    MessageAttributeSimpleChange m;
    m.attributeId = attributeId;
    m.value = value;
    return add(m);
  }

  Bundle& Bundle::lock(uint32_t attributeId)
  {
    MessageAttributeLock m;
    m.attributeId = attributeId;
    return add(m);
  }

  Bundle& Bundle::unlock(uint32_t attributeId)
  {
    MessageAttributeUnlock m;
    m.attributeId = attributeId;
    return add(m);
  }

  // The element type is fixed to integers, so values should come from intsBytes and count should
  // be the number of integers in it: three integers mean count 3 and 12 bytes. Nothing here checks
  // that the two agree.
  Bundle& Bundle::vectorIntroduce(uint32_t nodeId, uint32_t attributeId, const QByteArray& name, uint32_t count,
                                  const QByteArray& values)
  {
    MessageAttributeVectorIntroduceFull m;
    m.nodeId = nodeId;
    m.attributeId = attributeId;
    m.typeId = IntegerVectorType;
    m.name = name;
    m.count = count;
    m.values = values;
    return add(m);
  }

  Bundle& Bundle::vectorSet(uint32_t attributeId, uint32_t count, const QByteArray& values)
  {
    MessageAttributeVectorChanged m;
    m.attributeId = attributeId;
    m.count = count;
    m.values = values;
    return add(m);
  }

  Bundle& Bundle::vectorInsert(uint32_t attributeId, uint32_t index, const QByteArray& value)
  {
    MessageAttributeVectorElementInsert m;
    m.attributeId = attributeId;
    m.index = index;
    m.value = value;
    return add(m);
  }

  Bundle& Bundle::vectorChange(uint32_t attributeId, uint32_t index, const QByteArray& value)
  {
    MessageAttributeVectorElementChanged m;
    m.attributeId = attributeId;
    m.index = index;
    m.value = value;
    return add(m);
  }

  Bundle& Bundle::vectorErase(uint32_t attributeId, uint32_t index)
  {
    MessageAttributeVectorElementErased m;
    m.attributeId = attributeId;
    m.index = index;
    return add(m);
  }

  QByteArray Bundle::bytes() const { return m_bundle.packet(); }

  bool Bundle::isEmpty() const { return m_bundle.packet().isEmpty(); }

  // Replica

  namespace
  {
    // Drops the one-letter prefix and parses the rest, so "w12" gives 12. A missing or malformed
    // field gives 0, because toUInt returns 0 on failure.
    uint32_t idField(const QString& field)
    {
      // "w12", "h3", "p0"
      return field.mid(1).toUInt();
    }

    QByteArray hexField(const QString& field) { return QByteArray::fromHex(field.toLatin1()); }

    // Vectors of the tests hold equally sized elements.
    int elementSize(const Value& value, int fallback)
    {
      return value.count ? int(value.bytes.size() / value.count) : fallback;
    }
  } // namespace

  // m_taken remembers how many lines were handled, so the caller passes the same growing list each
  // time and only the new tail is applied. The list must only be appended to; removing or
  // reordering lines would make the position point at the wrong one.
  void Replica::take(const QStringList& lines)
  {
    for (; m_taken < lines.size(); ++m_taken)
      line(lines[m_taken]);
  }

  // The applyOwn methods change the model without adding to events, so a test can enter a client's
  // own write while events keeps just what was received.
  void Replica::applyOwn(const QString& key, const Value& value) { model[key] = value; }

  // An index equal to the count appends; a larger one is ignored. The byte offset is index times
  // the size of the new element, so elements must be equally sized: index 2 with 4-byte elements
  // inserts at byte 8.
  void Replica::applyOwnInsert(const QString& key, uint32_t index, const QByteArray& element)
  {
    Value& v = model[key];
    if (index > v.count)
      return;
    v.bytes.insert(int(index) * element.size(), element);
    ++v.count;
  }

  // Overwrites exactly one element in place, so the new element must have the size of the old one
  // or the later elements would shift. Unlike an insert, an index equal to the count is already
  // out of range.
  void Replica::applyOwnChange(const QString& key, uint32_t index, const QByteArray& element)
  {
    Value& v = model[key];
    if (index >= v.count)
      return;
    v.bytes.replace(int(index) * element.size(), element.size(), element);
  }

  void Replica::applyOwnErase(const QString& key, uint32_t index)
  {
    Value& v = model[key];
    if (index >= v.count)
      return;
    // The size must be worked out before the count drops. With 12 bytes and count 3 it is 4, so
    // erasing index 1 removes bytes 4 to 7. The fallback is not reached here, as the range check
    // above rules out an empty vector.
    const int size = elementSize(v, 4);
    v.bytes.remove(int(index) * size, size);
    --v.count;
  }

  // Parses one recorded line by its first word and updates ids, model, events or faults. Problems
  // are collected in faults instead of stopping, so a test sees them all with the offending text.
  // Fields are read with value(), which yields an empty string for a missing field, so a short
  // line cannot index out of bounds.
  void Replica::line(const QString& text)
  {
    const QStringList f = text.split(' ');
    const QString& kind = f.value(0);
    const auto fault = [&](const QString& why) { faults << why + ": " + text; };
    // Translates the id the server uses for an attribute into its key. An empty result means the
    // id was never introduced; the fault is already recorded and the caller only has to stop.
    const auto keyOfWrite = [&](uint32_t w) -> QString {
      const QString key = attributeKeys.value(w);
      if (key.isEmpty())
        fault("unknown attribute");
      return key;
    };
    // Lines between doc-begin and doc-end describe the state the document already had. They fill
    // the model but are not counted as changes.
    const auto event = [&](const QString& e) {
      if (!m_inDocument)
        events << e;
    };

    if (kind == "active" || kind == "lock" || kind == "unlock")
      return;
    if (kind == "doc-begin")
    {
      m_inDocument = true;
      return;
    }
    if (kind == "doc-end")
    {
      m_inDocument = false;
      documentWritten = true;
      return;
    }
    if (kind == "tb")
    {
      // Transactions must not nest. After a fault the new id replaces the old one, so the next end
      // is checked against the latest begin.
      if (openTransactions != 0)
        fault("begin inside a transaction");
      openTransactions = 1;
      openTransactionId = f.value(1).toULongLong();
      return;
    }
    if (kind == "te")
    {
      // Both the open state and the id must match. The state is cleared even after a mismatch, so
      // one bad end does not make the following begin fail too.
      if (openTransactions != 1 || openTransactionId != f.value(1).toULongLong())
        fault("end without its begin");
      openTransactions = 0;
      return;
    }
    if (kind == "response")
    {
      // Keeps the rest of the line whole instead of using the split fields, so spaces in the
      // response survive.
      responses << text.mid(QStringLiteral("response ").size());
      return;
    }
    if (kind == "root" || kind == "node" || kind == "troot")
    {
      const uint32_t w = idField(f.value(2));
      const uint32_t p = idField(f.value(3));
      nodeGuids[w] = f.value(1).toUtf8();
      // Transience is inherited: a node below a transient parent joins the set as well. This
      // relies on the parent's line coming before the child's.
      if (kind == "troot" || m_transientNodes.contains(p))
        m_transientNodes.insert(w);
      return;
    }
    if (kind == "attr" || kind == "attr-id" || kind == "vec")
    {
      const bool vector = kind == "vec";
      // The two ids swap places between the kinds: a vec line names the node first and the
      // attribute second, while attr and attr-id lines name the attribute first.
      const uint32_t w = idField(f.value(vector ? 2 : 1));
      const uint32_t h = idField(f.value(vector ? 1 : 2));
      if (!nodeGuids.contains(h))
      {
        fault("attribute of an unknown node");
        return;
      }
      const QString key = QString::fromUtf8(nodeGuids.value(h)) + "/" + f.value(4);
      // Both directions are stored before the transient check, so later lines that use this id
      // still resolve to a key instead of raising a fault.
      attributeKeys[w] = key;
      writeIds[key] = w;
      if (m_transientNodes.contains(h))
        return;
      const uint32_t type = f.value(3).toUInt();
      if (kind == "attr-id")
      {
        // No value came with the id. A type at or above this limit gets an empty vector entry,
        // other types get none, just as valueOf reports an empty vector but no unset simple
        // attribute.
        if (type >= 0x1000000u)
          model[key] = Value{true, type, 0, QByteArray()};
        return;
      }
      // A vec line has one field more: its count is field 5 and its bytes field 6, whereas an attr
      // line has its bytes in field 5.
      Value value{vector, type, vector ? f.value(5).toUInt() : 0u, hexField(f.value(vector ? 6 : 5))};
      model[key] = value;
      event(vector ? vectorSetEvent(key, value.count, value.bytes) : setEvent(key, value.bytes));
      return;
    }
    if (kind == "set" || kind == "vchange" || kind == "vins" || kind == "vset" || kind == "verase")
    {
      const uint32_t w = idField(f.value(1));
      const QString key = keyOfWrite(w);
      if (key.isEmpty())
        return;
      Value& v = model[key];
      if (kind == "set")
      {
        v.bytes = hexField(f.value(2));
        event(setEvent(key, v.bytes));
        return;
      }
      // Despite the similar words, vchange replaces the whole vector with a count and all bytes,
      // while vset further down overwrites a single element.
      if (kind == "vchange")
      {
        v.vector = true;
        v.count = f.value(2).toUInt();
        v.bytes = hexField(f.value(3));
        event(vectorSetEvent(key, v.count, v.bytes));
        return;
      }
      const uint32_t index = f.value(2).toUInt();
      if (kind == "verase")
      {
        // An index out of range leaves the model alone, since applyOwnErase ignores it, but the
        // event is still added so that events keeps one entry for each such line. Insert and
        // element change work the same way.
        if (index >= v.count)
          fault("erase out of range");
        applyOwnErase(key, index);
        event(vectorEraseEvent(key, index));
        return;
      }
      const QByteArray element = hexField(f.value(3));
      if (kind == "vins")
      {
        if (index > v.count)
          fault("insert out of range");
        applyOwnInsert(key, index, element);
        event(vectorInsertEvent(key, index, element));
        return;
      }
      if (index >= v.count)
        fault("change out of range");
      applyOwnChange(key, index, element);
      event(vectorChangeEvent(key, index, element));
      return;
    }
    if (kind == "delete")
      return;
    // A kind not handled above is reported, so a new sort of line cannot pass unnoticed.
    fault("unexpected line");
  }

  // ObservedStorage

  using Done = DocumentStorage::Done;

  // Most calls pass straight to the wrapped storage. Only the attribute writes below are noted in
  // events first, which gives the order in which they were requested, not the order in which the
  // returned futures complete.
  Done ObservedStorage::clearStorage() { return m_inner->clearStorage(); }
  Done ObservedStorage::addDocumentToStorage(DocumentPtr doc) { return m_inner->addDocumentToStorage(doc); }
  Done ObservedStorage::updateDocumentState(DocumentPtr doc) { return m_inner->updateDocumentState(doc); }
  Done ObservedStorage::updateDocumentMetadata(const ServerDocument& doc)
  {
    return m_inner->updateDocumentMetadata(doc);
  }
  Done ObservedStorage::deleteDocument(DocumentPtr doc) { return m_inner->deleteDocument(doc); }
  Done ObservedStorage::addNodeToStorage(NodePtr node, NodePtr host) { return m_inner->addNodeToStorage(node, host); }
  Done ObservedStorage::updateParent(NodePtr node) { return m_inner->updateParent(node); }
  Done ObservedStorage::deleteNode(NodePtr node) { return m_inner->deleteNode(node); }
  Done ObservedStorage::setDocumentRootNode(DocumentPtr doc, NodePtr root)
  {
    return m_inner->setDocumentRootNode(doc, root);
  }
  Done ObservedStorage::setAttribute(std::shared_ptr<ServerAttribute> attribute)
  {
    // The value is read at call time, before the inner storage gets the attribute, so the event
    // shows what the attribute held when the write was asked for.
    events << eventOf(*attribute);
    return m_inner->setAttribute(attribute);
  }
  Done ObservedStorage::setAttributeSimple(ServerAttributeSimple& attribute)
  {
    events << setEvent(keyOf(attribute), attribute.serializedValue());
    return m_inner->setAttributeSimple(attribute);
  }
  Done ObservedStorage::setAttributeVector(ServerAttributeVectorContainer& vector)
  {
    events << vectorSetEvent(keyOf(vector), vector.size(), vector.values());
    return m_inner->setAttributeVector(vector);
  }
  Done ObservedStorage::attributeVectorElementInsert(ServerAttributeVectorContainer& vector, int index)
  {
    // Reads the element back from the vector, so the insert must already have been applied to it
    // when this is called.
    events << vectorInsertEvent(keyOf(vector), uint32_t(index), vector.at(uint64_t(index)));
    return m_inner->attributeVectorElementInsert(vector, index);
  }
  Done ObservedStorage::attributeVectorElementChange(ServerAttributeVectorContainer& vector, int index)
  {
    events << vectorChangeEvent(keyOf(vector), uint32_t(index), vector.at(uint64_t(index)));
    return m_inner->attributeVectorElementChange(vector, index);
  }
  Done ObservedStorage::attributeVectorElementErase(ServerAttributeVectorContainer& vector, int index)
  {
    events << vectorEraseEvent(keyOf(vector), uint32_t(index));
    return m_inner->attributeVectorElementErase(vector, index);
  }
  Done ObservedStorage::listAllDocumentsFromStorage(std::shared_ptr<ServerDocuments> documents)
  {
    return m_inner->listAllDocumentsFromStorage(documents);
  }
  void ObservedStorage::loadDocumentFromStorage(DocumentPtr doc) { m_inner->loadDocumentFromStorage(doc); }
  Done ObservedStorage::saveDocumentToStorage(DocumentPtr doc) { return m_inner->saveDocumentToStorage(doc); }
  Done ObservedStorage::saveDocumentPassword(DocumentPtr doc, DocumentPasswordType type)
  {
    return m_inner->saveDocumentPassword(doc, type);
  }
  Done ObservedStorage::saveDocumentName(DocumentPtr doc) { return m_inner->saveDocumentName(doc); }
  void ObservedStorage::removeDocumentFromRAM(DocumentPtr doc) { m_inner->removeDocumentFromRAM(doc); }
  Done ObservedStorage::persistReferencedAssets(const QByteArray& documentId, const std::vector<QByteArray>& hashes)
  {
    return m_inner->persistReferencedAssets(documentId, hashes);
  }
  Async::Future<QList<QByteArray>> ObservedStorage::documentsReferencingAsset(const QByteArray& hash)
  {
    return m_inner->documentsReferencingAsset(hash);
  }
  uint32_t ObservedStorage::addedDocumentsCount() const { return m_inner->addedDocumentsCount(); }
  uint32_t ObservedStorage::addedNodesCount() const { return m_inner->addedNodesCount(); }
  uint32_t ObservedStorage::loadedDocumentsCount() const { return m_inner->loadedDocumentsCount(); }
  // Hands out the inner storage's executor, which World::settle uses to wait for queued writes.
  Async::Executor* ObservedStorage::storageExecutor() const { return m_inner->storageExecutor(); }

  // ApplyRecorder

  ApplyRecorder::ApplyRecorder(ServerDocument& document) : m_document(document) { m_document.addConnection(this); }

  // Runs the stored delete listener, if there is one. It is moved into a local first, so the
  // function object outlives the call even if the member changes meanwhile.
  ApplyRecorder::~ApplyRecorder()
  {
    if (auto listener = std::move(m_deleteListener))
      listener();
  }

  // Tags each event with the connection that caused it. A change without an acting connection gets
  // id 0.
  void ApplyRecorder::record(const QString& event)
  {
    const ServerDocumentSubscriber* acting = m_document.actingConnection();
    applied.push_back({event, acting ? acting->connectionId() : 0u});
  }

  // Gives the changes made by others, in applied order. If connections 1, 2 and 1 made three
  // changes, eventsFor(1) holds just the second. Changes tagged 0 are included for every non-zero
  // id.
  QStringList ApplyRecorder::eventsFor(uint32_t id) const
  {
    QStringList out;
    for (const Applied& a : applied)
    {
      if (a.acting != id)
        out << a.event;
    }
    return out;
  }

  QStringList ApplyRecorder::allEvents() const
  {
    QStringList out;
    for (const Applied& a : applied)
      out << a.event;
    return out;
  }

  void ApplyRecorder::attributeSimpleChanged(const std::shared_ptr<ServerAttributeSimple>& a)
  {
    record(setEvent(keyOf(*a), a->serializedValue()));
  }
  void ApplyRecorder::attributeVectorChanged(const std::shared_ptr<ServerAttributeVectorContainer>& c)
  {
    record(vectorSetEvent(keyOf(*c), c->size(), c->values()));
  }
  void ApplyRecorder::attributeVectorElementChanged(const std::shared_ptr<ServerAttributeVectorContainer>& c, int i)
  {
    record(vectorChangeEvent(keyOf(*c), uint32_t(i), c->at(uint64_t(i))));
  }
  void ApplyRecorder::attributeVectorElementErased(const std::shared_ptr<ServerAttributeVectorContainer>& c, int i)
  {
    record(vectorEraseEvent(keyOf(*c), uint32_t(i)));
  }
  void ApplyRecorder::attributeVectorElementInserted(const std::shared_ptr<ServerAttributeVectorContainer>& c, int i)
  {
    record(vectorInsertEvent(keyOf(*c), uint32_t(i), c->at(uint64_t(i))));
  }
  void ApplyRecorder::childAttributeAdded(const std::shared_ptr<ServerNode>&, const std::shared_ptr<ServerAttribute>& a)
  {
    // The key comes from the attribute's own host, not from the node passed in. An attribute added
    // without a value is recorded as "unset".
    record(eventOf(*a));
  }

  // SyncClient

  uint32_t SyncClient::id() const { return client->id(); }

  // Puts an active marker for document 1 before the messages; this is the same number
  // World::addClient passes when it opens the document.
  void SyncClient::send(const Bundle& bundle) const
  {
    client->send(DocConnTest::NodeSyncBundle().active(1).raw(bundle.bytes()));
  }

  // Prefers an id the client chose itself and falls back to the one the server introduced. The
  // fallback can be used for sending because World::bindReadIds registers server ids as read ids.
  // An unknown key gives 0.
  uint32_t SyncClient::idOf(const QString& key) const
  {
    if (const uint32_t own = readIds.value(key))
      return own;
    return replica.writeIds.value(key);
  }

  // The table is keyed by id, so finding a guid needs a linear search. An unknown guid gives 0.
  uint32_t SyncClient::nodeIdOf(const QByteArray& guid) const
  {
    for (auto it = replica.nodeGuids.cbegin(); it != replica.nodeGuids.cend(); ++it)
    {
      if (it.value() == guid)
        return it.key();
    }
    return 0;
  }

  // World

  World::World()
  {
    fixture = std::make_unique<TandelTest::ServerFixture>(TandelTest::ServerStorage::Files);
    fixture->useNodeTestTypes();
    fixture->installStreamReceivers = true;
    m_started = fixture->start();
  }

  // The recorder refers to the document by reference, so it is destroyed here, while the document
  // member still holds its object.
  World::~World()
  {
    fixture->dropClients();
    clients.clear();
    recorder.reset();
  }

  TandelServer& World::server() const { return fixture->tandel(); }

  std::shared_ptr<ServerDocument> World::makeDocument(const QByteArray& id)
  {
    document = fixture->makeDocument(id, "node-test", id, "test_root");
    document->setDocumentName(QStringLiteral("sync ") + QString::fromUtf8(id.left(8)));
    server().documents()->addDocument(document, false);
    // Wraps the server's own storage before the document is stored, so attribute writes made
    // through this document's storage pass the observer. The recorder comes last and therefore
    // sees changes from this point on.
    storage = std::make_shared<ObservedStorage>(server().db());
    document->addToStorage(storage);
    recorder = std::make_unique<ApplyRecorder>(*document);
    return document;
  }

  // Guid, name and type are set before the node joins the live document, so anyone told about the
  // new child finds it complete.
  std::shared_ptr<ServerNode> World::addNode(const QByteArray& guid, const QByteArray& name, const QByteArray& type)
  {
    auto node = std::make_shared<ServerNode>(document.get());
    node->setGuid(guid);
    node->setName(name);
    node->setTypeName(type);
    document->rootNode()->addChildNode(node, true);
    return node;
  }

  std::shared_ptr<ServerAttribute> World::addSimple(const std::shared_ptr<ServerNode>& node, const QByteArray& name,
                                                    uint32_t type, const QByteArray& value)
  {
    auto attribute = std::make_shared<ServerAttributeSimple>(document.get(), name, value, type);
    node->addChildAttribute(attribute, true);
    return attribute;
  }

  std::shared_ptr<ServerAttribute> World::addVector(const std::shared_ptr<ServerNode>& node, const QByteArray& name,
                                                    const std::vector<int32_t>& values)
  {
    // Bytes and count come from the same list, which keeps them consistent.
    auto attribute = std::make_shared<ServerAttributeVectorContainer>(document.get(), name, intsBytes(values),
                                                                      uint32_t(values.size()), IntegerVectorType);
    node->addChildAttribute(attribute, true);
    return attribute;
  }

  // Each client gets its own user number, starting at 1000. The settle call lets the initial
  // document arrive and binds the ids before the client is returned. The reference stays valid
  // when more clients are added, because the vector owns them through pointers.
  SyncClient& World::addClient(bool viewOnly)
  {
    auto sc = std::make_unique<SyncClient>();
    // The data-model modules of the "node-test" types.
    sc->client =
      DocConnTest::attachClient(*fixture, {{"engine-test", 1}, {"engine-test-groups", 2}}, 1000 + m_users++, "sync");
    sc->connection = sc->client->open(document, 1, viewOnly);
    clients.push_back(std::move(sc));
    settle();
    return *clients.back();
  }

  // Lets a client address items by the ids the server gave them. A holder with write id 12 and no
  // read id is registered under read id 12 too. Holders that already have a read id are left
  // alone, and so is any id already taken as a read id.
  void World::bindReadIds(SyncClient& c)
  {
    if (!c.connection)
      return;
    NodeIdTable& nodes = c.connection->nodeIds();
    // Loops over a copied list of holders, because addItemByReadId modifies the table.
    for (const auto& holder : QList(nodes.byId.values()))
    {
      if (holder->readId == 0 && holder->writeId != 0 && !nodes.byReadId.contains(holder->writeId))
        nodes.addItemByReadId(holder->writeId, holder->item->guid(), holder->item->id(), holder->item);
    }
    AttributeIdTable& attributes = c.connection->attributeIds();
    for (const auto& holder : QList(attributes.byId.values()))
    {
      if (holder->readId == 0 && holder->writeId != 0 && !attributes.byReadId.contains(holder->writeId))
        attributes.addItemByReadId(holder->writeId, holder->item->id(), holder->item);
    }
  }

  // Brings the world to rest after a change: pump events until the clients go quiet, wait for the
  // storage worker, then update replicas and read ids. Call it before comparing models or events.
  void World::settle()
  {
    // Quiet means: two rounds in a row without a new line at any client and
    // the store's worker drained up to here.
    QElapsedTimer timer;
    timer.start();
    int quietRounds = 0;
    auto total = [&] {
      qsizetype n = 0;
      for (const auto& c : clients)
        n += c->client->recorder->lines.size();
      return n;
    };
    qsizetype last = total();
    while (quietRounds < 3 && timer.elapsed() < 30000)
    {
      for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      const qsizetype now = total();
      // One new line resets the count. With a starting total of 10 and rounds giving 12, 12, 12,
      // 12, the count goes 0, 1, 2, 3 and the loop ends. The 30-second limit ends it even if lines
      // keep coming.
      quietRounds = now == last ? quietRounds + 1 : 0;
      last = now;
    }
    if (storage && storage->storageExecutor())
    {
      // The flag is shared with the queued task, so the task can still set it after a timed-out
      // wait has returned.
      auto drained = std::make_shared<std::atomic<bool>>(false);
      storage->storageExecutor()->add([drained] { *drained = true; });
      // Both phases share a budget of 60 seconds: if the first took 12, up to 48 remain. The
      // maximum keeps the wait from going negative.
      TestSupport::waitUntil([&] { return drained->load(); }, int(std::max<qint64>(0, 60000 - timer.elapsed())));
    }
    for (const auto& c : clients)
    {
      c->replica.take(c->client->recorder->lines);
      bindReadIds(*c);
    }
  }

  // Restarts the server and loads the document from storage again. On failure it returns null and
  // puts the reason into failure. The result is not kept in the document member, which stays null,
  // so helpers such as addNode need makeDocument first.
  std::shared_ptr<ServerDocument> World::reloadDocument(QString& failure)
  {
    // The id is copied first because the document is released below. Clients, recorder, document
    // and storage are let go before the restart, so this world does not hold on to objects of the
    // old server.
    const QByteArray id = document->documentId();
    fixture->dropClients();
    clients.clear();
    recorder.reset();
    document.reset();
    storage.reset();
    // No flush and no wait for readiness: the listing below is the wait.
    if (!fixture->restart(false, false))
    {
      failure = QStringLiteral("the server did not start again");
      return nullptr;
    }
    const auto documents = server().documents();
    if (!fixture->waitUntil([&] { return bool(documents->findDocumentById(id)); }))
    {
      failure = QStringLiteral("the stored document was not listed");
      return nullptr;
    }
    auto reloaded = documents->findDocumentById(id);
    reloaded->ensureLoading();
    // Both conditions are needed: loading that has stopped without a root is not a loaded
    // document, and it ends in the failure below with the load error.
    if (!fixture->waitUntil([&] { return !reloaded->dataBaseLoadingInProgress() && reloaded->rootNode(); }))
    {
      failure = QStringLiteral("the stored document did not load: ") + reloaded->loadError();
      return nullptr;
    }
    return reloaded;
  }
} // namespace SyncTest
