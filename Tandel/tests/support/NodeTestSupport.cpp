// NodeTestSupport.cpp - the engine's test node types and the ordered recorders.
#include "support/NodeTestSupport.hpp"

#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>

#include <Async/Future.hpp>

#include <stdexcept>

namespace TandelTest
{
  using namespace Tandel;

  // The path is joined at compile time from adjacent literals, so TANDEL_SOURCE_DIR has to expand
  // to a string literal.
  QString nodeTypesFolder() { return QStringLiteral(TANDEL_SOURCE_DIR "/Tandel/tests/data/nodetypes"); }

  // Parses the definition file anew on each call, so two callers get separate type sets. A file
  // that does not parse throws here, which stops a test in its setup instead of letting it run
  // with a half-filled set.
  std::shared_ptr<ServerDocumentNodeTypes> engineTestNodeTypes()
  {
    auto types = std::make_shared<ServerDocumentNodeTypes>("node-test");
    if (!ServerNodeTypeParserPSQL::parse(*types, nodeTypesFolder() + "/node-test.sql"))
      throw std::runtime_error("engineTestNodeTypes # node-test.sql does not parse");
    return types;
  }

  namespace
  {
    // Takes a reference, so a caller that holds a shared pointer has to dereference a non-null
    // one; guidOf is the helper that accepts null.
    QString nameOf(const ServerAttribute& attribute) { return QString::fromUtf8(attribute.name()); }
    // A null node gives "-", which keeps the number of fields in a log line the same: adding "a"
    // without a host reads "store addNodeToStorage a -".
    QString guidOf(const std::shared_ptr<ServerNode>& node)
    {
      return node ? QString::fromUtf8(node->guid()) : QStringLiteral("-");
    }
  } // namespace

  // Storage

  DocumentStorage::Done RecordingStorage::record(const QString& line)
  {
    *m_log << "store " + line;
    // The line is in the log before the future is made, and no work is started, so its place in
    // the log is the moment of the call.
    return Async::makeFuture();
  }

  DocumentStorage::Done RecordingStorage::clearStorage() { return record("clearStorage"); }
  DocumentStorage::Done RecordingStorage::addDocumentToStorage(DocumentPtr) { return record("addDocumentToStorage"); }
  DocumentStorage::Done RecordingStorage::updateDocumentState(DocumentPtr) { return record("updateDocumentState"); }
  // The document's own bookkeeping (modified time, size), not a node's
  // change: left out of the log.
  DocumentStorage::Done RecordingStorage::updateDocumentMetadata(const ServerDocument&) { return Async::makeFuture(); }
  DocumentStorage::Done RecordingStorage::deleteDocument(DocumentPtr) { return record("deleteDocument"); }
  DocumentStorage::Done RecordingStorage::addNodeToStorage(NodePtr node, NodePtr host)
  {
    return record("addNodeToStorage " + guidOf(node) + " " + guidOf(host));
  }
  DocumentStorage::Done RecordingStorage::updateParent(NodePtr node)
  {
    // The parent is a plain pointer here, so guidOf, which takes a shared pointer, does not fit
    // and null is handled on the spot. It is read during the call: the log shows the parent the
    // node has by then, not one passed in.
    const ServerNode* parent = node->parent();
    return record("updateParent " + guidOf(node) + " " +
                  (parent ? QString::fromUtf8(parent->guid()) : QStringLiteral("-")));
  }
  DocumentStorage::Done RecordingStorage::deleteNode(NodePtr node) { return record("deleteNode " + guidOf(node)); }
  DocumentStorage::Done RecordingStorage::setDocumentRootNode(DocumentPtr, NodePtr root)
  {
    return record("setDocumentRootNode " + guidOf(root));
  }
  // The three attribute calls log the name alone. A test that cares about the stored value has to
  // read it from the attribute.
  DocumentStorage::Done RecordingStorage::setAttribute(std::shared_ptr<ServerAttribute> attribute)
  {
    return record("setAttribute " + nameOf(*attribute));
  }
  DocumentStorage::Done RecordingStorage::setAttributeSimple(ServerAttributeSimple& attribute)
  {
    return record("setAttributeSimple " + nameOf(attribute));
  }
  DocumentStorage::Done RecordingStorage::setAttributeVector(ServerAttributeVectorContainer& vector)
  {
    return record("setAttributeVector " + nameOf(vector));
  }
  // Inserting at position 2 of a vector named "tags" logs "store attributeVectorElementInsert tags
  // 2".
  DocumentStorage::Done RecordingStorage::attributeVectorElementInsert(ServerAttributeVectorContainer& vector,
                                                                       int index)
  {
    return record(QStringLiteral("attributeVectorElementInsert %1 %2").arg(nameOf(vector)).arg(index));
  }
  DocumentStorage::Done RecordingStorage::attributeVectorElementChange(ServerAttributeVectorContainer& vector,
                                                                       int index)
  {
    return record(QStringLiteral("attributeVectorElementChange %1 %2").arg(nameOf(vector)).arg(index));
  }
  DocumentStorage::Done RecordingStorage::attributeVectorElementErase(ServerAttributeVectorContainer& vector, int index)
  {
    // The size is read during the call and so tells whether the element is already gone: for a
    // vector of three, "(size 2)" means the erase came before the storage call, "(size 3)" after
    // it.
    return record(
      QStringLiteral("attributeVectorElementErase %1 %2 (size %3)").arg(nameOf(vector)).arg(index).arg(vector.size()));
  }
  // The collection is left untouched, so listing adds no documents to it.
  DocumentStorage::Done RecordingStorage::listAllDocumentsFromStorage(std::shared_ptr<ServerDocuments>)
  {
    return record("listAllDocumentsFromStorage");
  }
  // The interface returns nothing here, so the future of record is dropped on purpose. The
  // document stays as it was; no content is loaded into it.
  void RecordingStorage::loadDocumentFromStorage(DocumentPtr) { (void)record("loadDocumentFromStorage"); }
  DocumentStorage::Done RecordingStorage::saveDocumentToStorage(DocumentPtr) { return record("saveDocumentToStorage"); }
  // The password type is not part of the line, so changes of different password types look alike
  // in the log.
  DocumentStorage::Done RecordingStorage::saveDocumentPassword(DocumentPtr, DocumentPasswordType)
  {
    return record("saveDocumentPassword");
  }
  DocumentStorage::Done RecordingStorage::saveDocumentName(DocumentPtr) { return record("saveDocumentName"); }
  // Not logged, and the answer is an empty list for every hash: to its caller no asset is in use
  // by a document.
  Async::Future<QList<QByteArray>> RecordingStorage::documentsReferencingAsset(const QByteArray&)
  {
    return Async::makeFuture(QList<QByteArray>());
  }

  // Connection

  void OrderedConnection::attributeSimpleChanged(const std::shared_ptr<ServerAttributeSimple>& a)
  {
    *m_log << "conn attributeSimpleChanged " + nameOf(*a);
    // The shared log gets its line first, then the base class does its own handling of the
    // notification. The other overrides of this class keep the same order, so a line stands before
    // anything the base call may add.
    RecordingConnection::attributeSimpleChanged(a);
  }
  void OrderedConnection::attributeVectorChanged(const std::shared_ptr<ServerAttributeVectorContainer>& c)
  {
    *m_log << "conn attributeVectorChanged " + nameOf(*c);
    RecordingConnection::attributeVectorChanged(c);
  }
  void OrderedConnection::attributeVectorElementChanged(const std::shared_ptr<ServerAttributeVectorContainer>& c, int i)
  {
    *m_log << QStringLiteral("conn attributeVectorElementChanged %1 %2").arg(nameOf(*c)).arg(i);
    RecordingConnection::attributeVectorElementChanged(c, i);
  }
  void OrderedConnection::attributeVectorElementErased(const std::shared_ptr<ServerAttributeVectorContainer>& c, int i)
  {
    *m_log << QStringLiteral("conn attributeVectorElementErased %1 %2").arg(nameOf(*c)).arg(i);
    RecordingConnection::attributeVectorElementErased(c, i);
  }
  void OrderedConnection::attributeVectorElementInserted(const std::shared_ptr<ServerAttributeVectorContainer>& c,
                                                         int i)
  {
    *m_log << QStringLiteral("conn attributeVectorElementInserted %1 %2").arg(nameOf(*c)).arg(i);
    RecordingConnection::attributeVectorElementInserted(c, i);
  }
  // Writes the owning node's guid and then the attribute's name, for example "conn
  // childAttributeAdded root label".
  void OrderedConnection::childAttributeAdded(const std::shared_ptr<ServerNode>& node,
                                              const std::shared_ptr<ServerAttribute>& a)
  {
    *m_log << "conn childAttributeAdded " + guidOf(node) + " " + nameOf(*a);
    RecordingConnection::childAttributeAdded(node, a);
  }
  void OrderedConnection::childNodeAdded(const std::shared_ptr<ServerNode>& parent,
                                         const std::shared_ptr<ServerNode>& child)
  {
    *m_log << "conn childNodeAdded " + guidOf(parent) + " " + guidOf(child);
    RecordingConnection::childNodeAdded(parent, child);
  }
  void OrderedConnection::parentChange(const std::shared_ptr<ServerNode>& node,
                                       const std::shared_ptr<ServerNode>& parent)
  {
    *m_log << "conn parentChange " + guidOf(node) + " " + guidOf(parent);
    RecordingConnection::parentChange(node, parent);
  }

  // Operators

  void OrderedOperator::record(const QString& line) { *m_log << m_tag + " " + line; }
  // The tag leads each line, so several operators can share one log and still be told apart. With
  // the tag "op" and the fixture's document this hook writes "op addedToDocument node-doc".
  void OrderedOperator::addedToDocument(std::shared_ptr<ServerDocument> document)
  {
    record("addedToDocument " + QString::fromUtf8(document->documentId()));
  }
  // The question is logged before it is answered, so refused attempts show as well. The caller's
  // reason is overwritten only on a refusal; when permitted it keeps the text it had.
  bool OrderedOperator::permitDocumentConnection(ClientConnection&, std::shared_ptr<StorageServer>, QString& reason)
  {
    record("permitDocumentConnection");
    if (!permit)
      reason = refusal;
    return permit;
  }
  // The subscriber is dereferenced, so it must not be null. For the fixture's connection the line
  // ends in "connectionAdded 7".
  void OrderedOperator::connectionAdded(ServerDocumentSubscriber* connection)
  {
    record(QStringLiteral("connectionAdded %1").arg(connection->connectionId()));
  }
  void OrderedOperator::connectionRemoved(ServerDocumentSubscriber* connection)
  {
    record(QStringLiteral("connectionRemoved %1").arg(connection->connectionId()));
  }
  void OrderedOperator::rootNodeUpdated() { record("rootNodeUpdated"); }
  // This is the document's hook; the one-argument overload below is the node's. The word "doc"
  // keeps them apart: "op doc childNodeAdded root a" against "op childNodeAdded a".
  void OrderedOperator::childNodeAdded(const std::shared_ptr<ServerNode>& parent,
                                       const std::shared_ptr<ServerNode>& child)
  {
    record("doc childNodeAdded " + guidOf(parent) + " " + guidOf(child));
  }
  void OrderedOperator::nodeParentChanged(const std::shared_ptr<ServerNode>& newParent,
                                          const std::shared_ptr<ServerNode>& node)
  {
    // The node comes first and the new parent second, the reverse of the parameters. The parent
    // read from the node shows when the hook runs: moving "a" from "root" to "b" gives
    // "nodeParentChanged a b (still under root)" if the move has not happened yet, and "(still
    // under b)" if it has. The node must not be null.
    record("nodeParentChanged " + guidOf(node) + " " + guidOf(newParent) + " (still under " +
           (node->parent() ? QString::fromUtf8(node->parent()->guid()) : QStringLiteral("-")) + ")");
  }
  void OrderedOperator::nodeDeleted(const std::shared_ptr<ServerNode>& node) { record("nodeDeleted " + guidOf(node)); }
  // Identifies the node by its name and its former guid; the new guid is not written, so an
  // expected line can be spelled out without knowing it.
  void OrderedOperator::nodeGuidRecreated(const std::shared_ptr<ServerNode>& node, const QByteArray& oldId)
  {
    record("nodeGuidRecreated " + QString::fromUtf8(node->name()) + " " + QString::fromUtf8(oldId));
  }
  void OrderedOperator::addedToNode(std::shared_ptr<ServerNode> node) { record("addedToNode " + guidOf(node)); }
  void OrderedOperator::childAttributeAdded(std::shared_ptr<ServerAttribute> attribute)
  {
    record("childAttributeAdded " + nameOf(*attribute));
  }
  void OrderedOperator::childNodeAdded(std::shared_ptr<ServerNode> child) { record("childNodeAdded " + guidOf(child)); }
  void OrderedOperator::childNodeRemoved(std::shared_ptr<ServerNode> child)
  {
    record("childNodeRemoved " + guidOf(child));
  }
  void OrderedOperator::addedToAttribute(std::shared_ptr<ServerAttribute> attribute)
  {
    record("addedToAttribute " + nameOf(*attribute));
  }
  // Logs that a value was set, not which one; the attribute is passed by reference and can be read
  // by a test that needs the value.
  void OrderedOperator::valueSetSimple(ServerAttributeSimple& attribute)
  {
    record("valueSetSimple " + nameOf(attribute));
  }

  // Fixture

  NodeFixture::NodeFixture()
  {
    // The type has to be registered before the document is set up, because the lookup below asks
    // the server for it under the same name.
    server->types->addDocumentType("node-test", engineTestNodeTypes());
    doc = ServerDocument::create(server->registry, server);
    doc->setDocumentId("node-doc");
    doc->setDocumentType("node-test");
    doc->setNodeTypes(server->types->documentType("node-test"));
    doc->setStorage(storage);
    // The node gets a plain pointer to its document, so the document must exist before its nodes
    // are made.
    auto root = std::make_shared<ServerNode>(doc.get());
    root->setGuid("root");
    root->setName("root");
    root->setTypeName("test_root");
    doc->setRootNode(root);
    doc->setHasDefinedRootNode(true);
    connection = std::make_unique<OrderedConnection>(7, log);
    doc->addConnection(connection.get());
    // Drops what the setup above may have logged, so that a test's log starts with its own first
    // step. The list itself is kept, since the storage and the connection hold the same one.
    log->clear();
    connection->calls.clear();
  }

  NodeFixture::~NodeFixture()
  {
    // The connection goes while the document, which was given a plain pointer to it, still exists.
    // Without these two resets the members would be destroyed in reverse order of declaration, and
    // the log capture `trace` would go first; this way it outlives both.
    connection.reset();
    doc.reset();
  }

  // The name equals the guid, so a log line that shows a name identifies the node just as well.
  std::shared_ptr<ServerNode> NodeFixture::node(const QByteArray& guid, const QByteArray& type)
  {
    auto made = std::make_shared<ServerNode>(doc.get());
    made->setGuid(guid);
    made->setName(guid);
    made->setTypeName(type);
    return made;
  }

  std::shared_ptr<ServerNode> NodeFixture::attach(const QByteArray& guid, const QByteArray& type,
                                                  std::shared_ptr<ServerNode> parent)
  {
    // Unlike the constructor, this does not clear the log, so lines caused by adding the child
    // stay in it. A test that wants a fresh log clears it after building its tree.
    auto made = node(guid, type);
    (parent ? parent : doc->rootNode())->addChildNode(made, false);
    return made;
  }

  // Encodes with the registry the document was created with, so the bytes can be used with that
  // document's attributes.
  QByteArray NodeFixture::i32(int value) const { return encodeValue(server->registry, 9, value); }

  QByteArray NodeFixture::text(const QString& value) const { return encodeValue(server->registry, 35, value); }
} // namespace TandelTest
