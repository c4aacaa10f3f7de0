/*
 * Applies the bundles a peer sends to the local attribute tree. Symbol definitions have to arrive
 * first, because a new attribute names its path only by symbol; it then leaves a record in the
 * shared storage, which later updates and removals find by that symbol. Messages follow one
 * another in a bundle without separators, so a value that is ignored must still be read past, or
 * the next message would start in the wrong place. Changes made here run inside an ignore scope on
 * the sender where they touch an attribute it already knows.
 */
#include <Wendrel/AttributeReceivers.hpp>

#include <Wendrel/AttributeCache.hpp>
#include <Wendrel/AttributeStorage.hpp>
#include <Wendrel/BundleReader.hpp>
#include <Wendrel/Handshake.hpp>
#include <Wendrel/NodeChangeSender.hpp>
#include <Wendrel/RemoteNode.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <Attrix/Node.hpp>
#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/formats/SymbolRegistry.hpp>
#include <Torvik/log/Trace.hpp>

#include <algorithm>

namespace Wendrel
{
  namespace
  {
    // Keeps a path from climbing or having gaps: "a/../b" fails on its middle segment, and "a//b"
    // fails on the empty one that splitting produces.
    bool isUsableSegment(const QByteArray& segment) { return !segment.isEmpty() && segment != ".."; }
  }

  SymbolRegistryReceiver::SymbolRegistryReceiver(Torvik::SymbolRegistry& receiveSymbols)
    : BundleReceiver(MessageTypes::SYMBOL_REGISTRY), m_symbols(receiveSymbols)
  {
  }

  void SymbolRegistryReceiver::handleBundle(BundleReader& reader)
  {
    while (!reader.atEnd())
    {
      const uint32_t symbol = reader.readValue<uint32_t>();
      QByteArray name;
      reader.read(name);
      m_symbols.define(name, name, symbol);
    }
  }

  NewAttributeReceiver::NewAttributeReceiver(RemoteNode& node, AttributeStorage& storage,
                                             Torvik::SymbolRegistry& receiveSymbols, TypeRegistry& types,
                                             NodeChangeSender& sender)
    : BundleReceiver(MessageTypes::ATTRIBUTE_NEW),
      m_node(node),
      m_storage(storage),
      m_symbols(receiveSymbols),
      m_types(types),
      m_sender(sender)
  {
  }

  // Needs `readType`, `readSize` and `readSymbol` of the record to be filled in already. For a
  // type without a reader it falls back to one that passes over `readSize` bytes, so the caller
  // gets a reader in either case.
  Deserializer NewAttributeReceiver::createDeserializer(WendrelSessionAttribute& record, Attrix::Attribute* attribute)
  {
    Deserializer deserializer = m_types.createDeserializer(record.readType, attribute);
    if (deserializer)
      return deserializer;
    Torvik::Trace::warning("NewAttributeReceiver::createDeserializer # Found an attribute that we don't know how to "
                           "deserialize at '%s'",
                           m_symbols.lookup(record.readSymbol).constData());
    return skipDeserializer(record.readSize);
  }

  void NewAttributeReceiver::handleBundle(BundleReader& reader)
  {
    const uint32_t* header = reader.bundle().header();
    const uint32_t bundleNumber = header[2];
    const uint32_t lastPeerSeen = header[3];
    for (uint32_t index = 0; !reader.atEnd(); ++index)
    {
      const uint32_t symbol = reader.readValue<uint32_t>();
      const uint32_t typeId = reader.readValue<uint32_t>();
      const uint32_t valueSize = reader.readValue<uint32_t>();
      const uint32_t flags = reader.readValue<uint32_t>();
      // Bit 0 tells whether `valueSize` bytes of value follow; without it the next message starts
      // right here.
      const bool hasValue = flags & 1u;
      const QByteArray path = m_symbols.lookup(symbol);
      if (path.isEmpty())
      {
        Torvik::Trace::error("NewAttributeReceiver::handleBundle # Unknown symbol %d at message index %u. Will ignore "
                             "the bundle",
                             int(symbol), index);
        if (hasValue)
          skipDeserializer(valueSize)(reader);
        continue;
      }
      // Searched by the peer's symbol first and then by path, which finds a record already kept
      // for that path under another symbol or none. Only when both fail is a new one made, so one
      // path does not get two records.
      WendrelSessionAttribute* record = m_storage.findByReadSymbol(symbol);
      if (!record)
        record = m_storage.findByName(path);
      if (!record)
        record = m_storage.create(path);
      m_storage.indexByReadSymbol(symbol, record);
      record->readSymbol = symbol;
      record->readType = typeId;
      record->readSize = valueSize;
      // A path announced again after a removal takes up its old record.
      record->removed = false;

      bool applyNow = false;
      if (hasValue)
      {
        // Settles crossing changes. If this side last sent the attribute in bundle 12 and the peer
        // had seen only bundle 10, its value was written without knowledge of ours, and the master
        // drops it. Having seen 12, it would be applied. The side that is not master takes every
        // value.
        if (m_master && lastPeerSeen < record->lastSentBundle)
          skipDeserializer(valueSize)(reader);
        else
          applyNow = true;
      }

      // For "a/b/c" the nodes to walk are "a" and "b", and "c" is the attribute's own name.
      QList<QByteArray> parts = path.split('/');
      const QByteArray name = parts.takeLast();
      Attrix::Node* node = &m_node;
      // Every segment is checked before any node is created for the path.
      bool usable = isUsableSegment(name) && std::all_of(parts.begin(), parts.end(), isUsableSegment);
      if (!usable)
        Torvik::Trace::error("NewAttributeReceiver::handleBundle # refused the path '%s'", path.constData());
      // The nodes from `missingFrom` on do not exist yet. They are created
      // only once the announced value has been read whole, so that a value
      // cut short leaves the tree as it was.
      qsizetype missingFrom = parts.size();
      // Follows the existing nodes as far as they go. For the path "a/b/c/x" with only "a"
      // present, the loop ends with `missingFrom` 1 and `node` at "a", so "b" and "c" remain to be
      // made.
      for (qsizetype i = 0; usable && i < parts.size(); ++i)
      {
        Attrix::Attribute* child = resolveAlias(node->attribute(parts[i]));
        if (child)
        {
          if (auto* childNode = dynamic_cast<Attrix::Node*>(child))
          {
            node = childNode;
            continue;
          }
          Torvik::Trace::error(
            "NewAttributeReceiver::createOrFindAttribute # Found an existing attribute where a node was expected");
          if (m_createMissingAttributes)
            Torvik::Trace::error("NewAttributeReceiver::handleBundle # Failed to create target node at path %s",
                                 path.constData());
          usable = false;
          break;
        }
        if (!m_createMissingAttributes)
          usable = false;
        else
          missingFrom = i;
        break;
      }
      if (!usable)
      {
        // `applyNow` is still true only if the value has not been read, so it is not skipped
        // twice.
        if (applyNow)
          skipDeserializer(valueSize)(reader);
        record->deserializer = skipDeserializer(record->readSize);
        continue;
      }
      auto createMissingNodes = [&] {
        for (qsizetype i = missingFrom; i < parts.size(); ++i)
          node = new Attrix::Node(node, parts[i]);
        // Marks the nodes as made, so a second call would create nothing.
        missingFrom = parts.size();
      };

      // Below a missing node nothing can exist, and `node` is then only the deepest one found, so
      // it must not be asked for the name.
      Attrix::Attribute* existing = missingFrom < parts.size() ? nullptr : node->attribute(name);
      // Remembers that the attribute was here before the peer announced it;
      // AttributeRemoveReceiver then leaves it in place.
      record->isLocal = existing != nullptr;
      if (existing)
      {
        record->deserializer = createDeserializer(*record, existing);
        if (applyNow)
        {
          // Keeps the change made by the reader from being taken for a local one and sent back.
          IgnoreScope ignore(m_sender, NodeWatcher::ATTRIBUTE_CHANGED, record->writeSymbol);
          record->lastReceivedBundle = bundleNumber;
          record->deserializer(reader);
        }
      }
      else if (m_createMissingAttributes)
      {
        if (Attrix::Attribute* created = m_types.createAttribute(typeId))
        {
          // The record keeps a reader bound to `created` only once the tree
          // owns it: a value cut short deletes it, and a later update of the
          // symbol must not write into it.
          Deserializer deserializer = createDeserializer(*record, created);
          if (applyNow)
          {
            record->lastReceivedBundle = bundleNumber;
            try
            {
              deserializer(reader);
            }
            catch (...)
            {
              delete created;
              record->deserializer = skipDeserializer(record->readSize);
              throw;
            }
            created->setAsDefaults();
          }
          // Reached only when the value, if there was one, has been read whole.
          createMissingNodes();
          node->addAttribute(name, created);
          record->deserializer = std::move(deserializer);
          m_node.processPendingAdditions();
        }
        else
        {
          // With a type that cannot be created, the nodes on the path are still made and only the
          // attribute is left out.
          createMissingNodes();
          if (applyNow)
            skipDeserializer(valueSize)(reader);
        }
      }
      else if (applyNow)
      {
        skipDeserializer(valueSize)(reader);
      }
      // Later updates carry no size, so each record that gets this far must end up with a reader
      // that knows how much to consume.
      if (!record->deserializer)
        record->deserializer = skipDeserializer(record->readSize);
    }
  }

  AttributeUpdateReceiver::AttributeUpdateReceiver(AttributeStorage& storage, NodeChangeSender& sender)
    : BundleReceiver(MessageTypes::ATTRIBUTE_UPDATE), m_storage(storage), m_sender(sender)
  {
  }

  void AttributeUpdateReceiver::handleBundle(BundleReader& reader)
  {
    const uint32_t* header = reader.bundle().header();
    const uint32_t bundleNumber = header[2];
    const uint32_t lastPeerSeen = header[3];
    while (!reader.atEnd())
    {
      const uint32_t symbol = reader.readValue<uint32_t>();
      WendrelSessionAttribute* record = m_storage.findByReadSymbol(symbol);
      if (!record)
      {
        Torvik::Trace::error("AttributeUpdateHandler::handleBundle # BUG: unknown attribute with symbol %d",
                             int(symbol));
        // The rest of the bundle is given up: the value's length is known only from the record, so
        // without one the next message cannot be found.
        return;
      }
      // The same rule as for new attributes: the master ignores a value sent before the peer had
      // seen our latest one.
      if (m_master && lastPeerSeen < record->lastSentBundle)
      {
        skipDeserializer(record->readSize)(reader);
      }
      else
      {
        IgnoreScope ignore(m_sender, NodeWatcher::ATTRIBUTE_CHANGED, record->writeSymbol);
        if (record->deserializer)
          record->deserializer(reader);
        else
          skipDeserializer(record->readSize)(reader);
      }
      // Noted even when the value was skipped, since the bundle did arrive.
      record->lastReceivedBundle = bundleNumber;
    }
  }

  AttributeRemoveReceiver::AttributeRemoveReceiver(RemoteNode& node, AttributeStorage& storage,
                                                   NodeChangeSender& sender)
    : BundleReceiver(MessageTypes::ATTRIBUTE_REMOVE), m_node(node), m_storage(storage), m_sender(sender)
  {
  }

  void AttributeRemoveReceiver::handleBundle(BundleReader& reader)
  {
    while (!reader.atEnd())
    {
      const uint32_t symbol = reader.readValue<uint32_t>();
      WendrelSessionAttribute* record = m_storage.findByReadSymbol(symbol);
      if (!record)
      {
        Torvik::Trace::error("AttributeRemoveHandler::handleBundle # Failed to find attribute with symbol %u", symbol);
        // Unlike an update, a removal is only a symbol, so the loop can go on with the next one.
        continue;
      }
      // The record was found by the peer's symbol, but the cache is keyed by this side's, hence
      // `writeSymbol`.
      Attrix::Attribute* attribute = m_node.attributeCache().find(record->writeSymbol);
      if (!attribute)
      {
        Torvik::Trace::error("AttributeRemoveHandler::handleBundle # Attribute %u already removed", symbol);
        continue;
      }
      // The tree root itself is never deleted for the peer.
      if (!record->isLocal && attribute != &m_node)
      {
        IgnoreScope ignore(m_sender, NodeWatcher::ATTRIBUTE_REMOVED, record->writeSymbol);
        delete attribute;
      }
      // The record itself stays in the storage with its bundle numbers reset. Until the path is
      // announced again, an update for the symbol is read past without effect, also for a local
      // attribute that was kept.
      record->lastReceivedBundle = 0;
      record->readType = 0;
      record->deserializer = skipDeserializer(record->readSize);
      record->removed = true;
      record->lastSentBundle = 0;
    }
  }

  OneWayEventReceiver::OneWayEventReceiver(Torvik::SymbolRegistry& receiveSymbols)
    : BundleReceiver(MessageTypes::ONE_WAY_EVENT), m_symbols(receiveSymbols)
  {
  }

  void OneWayEventReceiver::handleBundle(BundleReader& reader)
  {
    while (!reader.atEnd())
    {
      const uint32_t symbol = reader.readValue<uint32_t>();
      QByteArray data;
      // Read before the name is looked up, so that an event with an unknown symbol is consumed and
      // the loop can continue behind it.
      reader.read(data);
      const QByteArray name = m_symbols.lookup(symbol);
      if (name.isEmpty())
      {
        Torvik::Trace::warning("OneWayEventReceiver::handleBundle # Symbol %u not found", symbol);
        continue;
      }
      if (!m_callback)
        continue;
      Torvik::BinaryData payload;
      if (!data.isEmpty())
      {
        payload.linkTo(data.data(), data.size());
        payload.setTotal(unsigned(data.size()));
      }
      // The callback starts reading at the first byte; for an event without data it gets an empty
      // payload.
      payload.setPos(0);
      m_callback(name, payload);
    }
  }
}
