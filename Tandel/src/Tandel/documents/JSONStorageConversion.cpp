// Tandel/documents/JSONStorageConversion.cpp - between the file form of a document
// (JSONStorageDocument) and the live one (ServerDocument with its nodes).
//
// Trees are walked with explicit queues, never by recursion, so a deep tree
// from a file or a peer cannot exhaust the stack.
#include <Tandel/documents/JSONStorageDocument.hpp>

#include <Tandel/documents/JSONMigrations.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/JsonPreScan.hpp>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonParseError>
#include <QtCore/QVariant>

#include <algorithm>
#include <vector>

namespace Tandel
{
  namespace
  {
    // Marks the attributes whose value names an asset; createJSONDocument compares against it when
    // it collects asset hashes.
    constexpr unsigned int AssetTypeId = Wendrel::WireTypeId::Asset;

    // The result points into the definition and is valid only as long as that is; null when the
    // name is unknown.
    const ServerAttributeTypeDefinition* findAttribute(const ServerNodeTypeDefinition& definition,
                                                       const QByteArray& name)
    {
      const int index = definition.indexOfAttribute(name);
      return index < 0 ? nullptr : &definition.attribute(index);
    }

    // Carries over identity only. The caller still has to copy the attributes and attach the node
    // to its parent.
    std::shared_ptr<ServerNode> newNode(ServerDocument* document, const JSONStorageNode& json)
    {
      auto node = std::make_shared<ServerNode>(document);
      node->setGuid(json.id);
      node->setTypeName(json.type);
      node->setName(json.name);
      return node;
    }

    // Copies the records of `json` onto `node`; false (logged) when the node
    // type or one of the attributes is unknown to the definitions.
    bool copyAttributes(ServerNode& node, const JSONStorageNode& json, const ServerDocumentNodeTypes* types,
                        ServerDocument* document)
    {
      // types is null when the document has no node types set; that fails the same way as an
      // unknown type.
      if (!types || !types->hasType(json.type))
      {
        Torvik::Trace::error("JSONStorageDocument::copyAttributesFromJsonNodeToServerNode # No type %s",
                             json.type.constData());
        return false;
      }
      const ServerNodeTypeDefinition& definition = types->type(json.type);
      for (const auto& [name, record] : json.attributes)
      {
        const ServerAttributeTypeDefinition* attribute = findAttribute(definition, name);
        // An unknown name fails the whole node, unlike an unreadable value further down, which
        // costs only that attribute. The node may already hold some attributes by then, so callers
        // discard it.
        if (!attribute)
        {
          Torvik::Trace::error("JSONStorageDocument::copyAttributesFromJsonNodeToServerNode # No attribute type %s",
                               name.constData());
          return false;
        }
        // The definition, not the record, decides between vector and simple. A record of the other
        // kind is skipped without a message, and the node is still accepted.
        if (attribute->isVectorType())
        {
          const JSONStorageAttributeVectorContainer* vector = record->asVectorContainerAttribute();
          if (!vector)
            continue;
          // The container refuses (logged, left empty) bytes that are not
          // `count` elements of its type.
          node.addChildAttribute(std::make_shared<ServerAttributeVectorContainer>(document, name, vector->values,
                                                                                  vector->count, attribute->type),
                                 false);
          continue;
        }
        const JSONStorageAttributeSimple* simple = record->asSimpleAttribute();
        if (!simple)
          continue;
        auto value = std::make_shared<ServerAttributeSimple>(document, attribute->name, simple->value, attribute->type);
        // A value that does not parse as the defined type is logged and left out; the remaining
        // attributes are still copied.
        if (value->isValid())
          node.addChildAttribute(value, false);
        else
          Torvik::Trace::warning("JSONStorageDocument::copyAttributesFromJsonNodeToServerNode # Failed to parse "
                                 "attribute %s, value: '%s', type: %d",
                                 name.constData(), simple->value.toHex().constData(), int(attribute->type));
      }
      return true;
    }
  } // namespace

  // Goes by the attribute's actual kind and stores its serialized form in this record. An
  // attribute of neither kind is logged and leaves the record unchanged.
  bool JSONStorageNode::setAttribute(ServerAttribute& attribute)
  {
    if (ServerAttributeSimple* simple = attribute.asSimpleAttribute())
      return setSimpleValue(simple->name(), simple->serializedValue());
    if (ServerAttributeVectorContainer* vector = attribute.asVectorContainerAttribute())
      return setVectorValues(vector->name(), vector->values(), vector->size());
    Torvik::Trace::error("JSONStorageNode::setAttribute # Could not process attibute \"%s\"",
                         attribute.name().constData());
    return false;
  }

  // Builds the live tree from the flat node records, starting at the root id. The node types have
  // to be set before the call, or the root's attributes cannot be copied. A bad root gives null; a
  // bad node further down is only left out, and the rest of the tree is still returned.
  std::shared_ptr<ServerNode> JSONStorageDocument::toServerNode(const std::shared_ptr<ServerDocument>& document,
                                                                bool recreateGuids)
  {
    if (rootNodeId().isEmpty())
    {
      Torvik::Trace::error("JSONStorageDocument::toServerNode # Empty root node id");
      return nullptr;
    }
    const ServerDocumentNodeTypes* types = nodeTypes().get();
    const NodePtr rootJson = findNode(rootNodeId(), false);
    if (!rootJson)
    {
      Torvik::Trace::error("JSONStorageDocument::createServerNodeRecursive # No node with id [%s]",
                           rootNodeId().constData());
      return nullptr;
    }
    auto root = newNode(document.get(), *rootJson);
    if (!copyAttributes(*root, *rootJson, types, document.get()))
      return nullptr;

    // Breadth first: each node is attached to its (already built) parent
    // before its own children are built.
    struct Pending
    {
      NodePtr json;
      std::shared_ptr<ServerNode> node;
      int depth;
    };
    std::vector<Pending> queue{{rootJson, root, 0}};
    // Ids already taken into the tree, the root included. This ends the walk when records refer to
    // each other in a circle.
    QSet<QByteArray> built{rootJson->id};
    for (size_t i = 0; i < queue.size(); ++i)
    {
      // A copy, not a reference: push_back below may move the queue's storage while this entry is
      // still in use.
      const Pending current = queue[i];
      // The root has depth 0, so nodes at depth MaxNodeDepth are still built, but their children
      // are not.
      if (current.depth >= MaxNodeDepth)
      {
        if (!current.json->children.isEmpty())
          Torvik::Trace::error("JSONStorageDocument::toServerNode # Nodes below depth %d of %s left out", MaxNodeDepth,
                               documentId().constData());
        continue;
      }
      // Sorted by id so that the result does not depend on the container's iteration order. This
      // matters when two nodes list the same child, because the first one reached gets it.
      QList<QByteArray> children = current.json->children.values();
      std::sort(children.begin(), children.end());
      for (const QByteArray& childId : children)
      {
        const NodePtr childJson = findNode(childId, false);
        if (!childJson)
        {
          Torvik::Trace::error("JSONStorageDocument::createServerNodeRecursive # No node with id [%s]",
                               childId.constData());
          continue;
        }
        // If a and b both list c and a comes first in the queue, c becomes a child of a and is
        // passed over under b.
        if (built.contains(childId))
          continue;
        // Entered before the attributes are copied, so a child that fails there is not tried again
        // under another parent.
        built.insert(childId);
        auto child = newNode(document.get(), *childJson);
        // A failed child is neither attached nor queued, so its own children are not reached
        // through it.
        if (!copyAttributes(*child, *childJson, types, document.get()))
          continue;
        current.node->addChildNode(child, false);
        queue.push_back({childJson, child, current.depth + 1});
      }
    }
    // Done last, because the walk finds records by the ids from the file; new ids are given once
    // the tree is complete.
    if (recreateGuids)
      root->recreateGuidRecursive();
    return root;
  }

  // Copies the metadata only; the node tree comes separately from toServerNode.
  void JSONStorageDocument::copyMetadataToServerDocument(ServerDocument& serverDocument) const
  {
    serverDocument.setDocumentId(documentId());
    serverDocument.setDocumentName(documentName());
    serverDocument.setDocumentType(documentType());
    serverDocument.setDocumentState(documentState());
    serverDocument.setDocumentVersion(documentVersion());
    serverDocument.passwords() = passwords();
    serverDocument.setSize(size());
    serverDocument.setCreatedTimestamp(createdTimestamp());
    serverDocument.setModifiedTimestamp(modifiedTimestamp());
  }

  // Takes a snapshot of the live document as flat records and adds the raw hashes of the assets it
  // uses to assetHashes, which is not cleared first. Size and timestamps are not taken from the
  // server document. The tree must not change during the walk.
  std::unique_ptr<JSONStorageDocument> JSONStorageDocument::createJSONDocument(ServerDocument& serverDocument,
                                                                               QSet<QByteArray>& assetHashes)
  {
    auto json = std::make_unique<JSONStorageDocument>();
    json->setDocumentId(serverDocument.documentId());
    json->setDocumentName(serverDocument.documentName());
    json->setDocumentState(serverDocument.documentState());
    json->setDocumentType(serverDocument.documentType());
    json->setDocumentVersion(serverDocument.documentVersion());
    json->setPasswords(serverDocument.passwords());
    // Holding the root keeps the tree alive while the queue below works with plain pointers.
    const std::shared_ptr<ServerNode> root = serverDocument.rootNode();
    // A document without a tree gives a result with metadata but no root id and no nodes.
    if (!root)
      return json;
    std::vector<ServerNode*> queue{root.get()};
    for (size_t i = 0; i < queue.size(); ++i)
    {
      ServerNode* node = queue[i];
      auto record = std::make_shared<JSONStorageNode>();
      record->id = node->guid();
      record->type = node->typeName();
      record->name = node->name();
      // The root's parentId stays empty, which sets it apart from the other records.
      if (node != root.get() && node->parent())
        record->parentId = node->parent()->guid();
      for (const auto& [name, attribute] : node->childAttributes())
      {
        // The result is not checked: an attribute that cannot be stored is logged there, and the
        // export continues without it.
        record->setAttribute(*attribute);
        ServerAttributeSimple* simple = attribute->asSimpleAttribute();
        // Only asset attributes with a value that was actually set name an asset; the others add
        // no hash.
        if (attribute->type() != AssetTypeId || !simple || !simple->valueHasBeenSet())
          continue;
        const QString text = simple->asVariant().toString();
        // The value is hexadecimal text and the set holds raw bytes: "0aff" is entered as the two
        // bytes 0x0a and 0xff.
        if (!text.isEmpty())
          assetHashes.insert(QByteArray::fromHex(text.toLatin1()));
      }
      // Breadth first, so a parent's record is added before those of its children.
      json->addNode(record);
      for (const auto& [name, child] : node->childNodes())
        queue.push_back(child.get());
    }
    json->setRootNodeId(root->guid());
    json->markDirty();
    return json;
  }

  // qUncompress returns an empty array for damaged input, so the parser then gets an empty text.
  // As in loadJson, a top level that is not an object also ends up as an empty object.
  QJsonObject JSONStorageDocument::compressedJSONToObject(const QByteArray& bytes)
  {
    QString error;
    const QJsonDocument document = Torvik::JsonPreScan::parse(qUncompress(bytes), &error);
    if (document.isNull())
    {
      Torvik::Trace::error("JSONStorageDocument::compressedJSONToObject # \"%s\"", error.toUtf8().constData());
      return QJsonObject();
    }
    return document.object();
  }

  // Reads an exported document back, raising it to the newest layout in memory before loading it.
  // Null means that one of the texts was empty or unreadable, the migration failed or the loader
  // refused the content; preview is assigned only on success.
  std::unique_ptr<JSONStorageDocument> JSONStorageDocument::createJSONDocument(const QByteArray& compressedMetadata,
                                                                               const QByteArray& compressedNodes,
                                                                               const ServerDocumentTypes& types,
                                                                               QByteArray& preview)
  {
    QJsonObject metadata = compressedJSONToObject(compressedMetadata);
    QJsonObject nodes = compressedJSONToObject(compressedNodes);
    if (metadata.isEmpty() || nodes.isEmpty())
      return nullptr;
    const QByteArray type = metadata.value(QLatin1String("type")).toString().toUtf8();
    // Runs before anything is loaded, so the loaders below see the migrated layout. A type without
    // a list is loaded as it is.
    if (const auto migrations = JSONMigrations::instance().documentMigrations(type))
    {
      // Required by migrate but not read afterwards, since nothing is written back to a file here.
      bool changed = false;
      if (!migrations->migrate(metadata, nodes, changed))
      {
        Torvik::Trace::error("JSONStorageDocument::createJSONDocument # Migration failed");
        return nullptr;
      }
    }
    auto json = std::make_unique<JSONStorageDocument>();
    if (!json->loadMetadataFromJSON(metadata, true))
      return nullptr;
    // The order matters: documentType() is known only after the metadata is loaded, and the node
    // types are set before the nodes are read.
    json->setNodeTypes(types.documentType(json->documentType()));
    if (!json->loadNodedataFromJSON(nodes))
      return nullptr;
    // Stored as hexadecimal text; a document without a preview gives an empty array.
    preview = QByteArray::fromHex(metadata.value(QLatin1String("preview")).toString().toLatin1());
    return json;
  }
} // namespace Tandel
