/*
 * Queues the attribute changes and events of one node and writes them out as bundles on each
 * writeUpdates pass. onAttributeChange filters a report, adjusts the attribute's session record
 * and appends to pendingChanges; a pass swaps that queue out, reduces it through the compressor
 * into D::changes, then writes new symbol names, changes and events in that order. The session
 * records carry state between passes: sendAdded has to build a record's serializer before
 * sendChanged can use it. initialize must run before the first pass, because the message types are
 * 0 until then.
 */
#include <Wendrel/NodeChangeSender.hpp>

#include <Wendrel/AttributeCache.hpp>
#include <Wendrel/AttributeStorage.hpp>
#include <Wendrel/BundleWriter.hpp>
#include <Wendrel/Handshake.hpp>
#include <Wendrel/RemoteNode.hpp>
#include <Wendrel/TreeWalk.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <Torvik/formats/SymbolRegistry.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QHash>
#include <QtCore/QSet>

#include <algorithm>
#include <set>

namespace Wendrel
{
  // Works in two passes. Going backwards, each event can be judged by what follows it; going
  // forwards, updates behind an announcement are dropped. For ADDED 5, CHANGED 5, CHANGED 5 the
  // first pass keeps the last CHANGED and the ADDED with changedAfterAdd = 1, and the second drops
  // the CHANGED, so a single ADDED with the flag set remains.
  void AttributeChangeCompressor::compress(const std::vector<NodeWatcher::Event>& events, std::vector<ChangeData>& out)
  {
    out.clear();
    m_scratch.clear();
    QSet<uint32_t> later;   // changed or removed later in the batch
    QSet<uint32_t> removed; // removed later in the batch
    for (size_t i = events.size(); i-- > 0;)
    {
      const auto& event = events[i];
      const uint32_t s = event.symbol;
      ChangeData data{uint32_t(event.type), s, 0};
      switch (event.type)
      {
      case NodeWatcher::ATTRIBUTE_CHANGED:
        // One change per symbol is enough, since the value is serialized when the bundle is
        // written and not when the event is queued. A change in front of a removal goes as well,
        // because removals also enter `later`.
        if (later.contains(s))
          continue;
        later.insert(s);
        break;
      case NodeWatcher::ATTRIBUTE_ADDED:
        if (removed.contains(s))
          continue;
        // An addition with a removal behind it was skipped above, so a hit in `later` can only
        // mean a change here.
        data.changedAfterAdd = later.contains(s) ? 1 : 0;
        break;
      case NodeWatcher::ATTRIBUTE_REMOVED:
      {
        later.insert(s);
        removed.insert(s);
        // ADDED 5, REMOVED 5 yields nothing: the removal is dropped here and the addition by the
        // `removed` test. REMOVED 5, ADDED 5 keeps both, because no addition stands in front of
        // the removal.
        const bool addedBefore = std::any_of(events.begin(), events.begin() + long(i), [s](const auto& e) {
          return e.type == NodeWatcher::ATTRIBUTE_ADDED && e.symbol == s;
        });
        if (addedBefore)
          continue;
        break;
      }
      default:
        break;
      }
      m_scratch.push_back(data);
    }
    std::reverse(m_scratch.begin(), m_scratch.end());
    // Symbol -> index in `out` of its announcement. A second announcement
    // without a removal in between (the first update after start-up reports
    // what the initial values send as well) is merged into the first.
    QHash<uint32_t, size_t> added;
    for (const auto& change : m_scratch)
    {
      if (change.type == NodeWatcher::ATTRIBUTE_ADDED)
      {
        if (auto it = added.constFind(change.symbol); it != added.constEnd())
        {
          // The flag is combined with OR, so the value still goes out when just one of the merged
          // announcements asked for it.
          out[it.value()].changedAfterAdd |= change.changedAfterAdd;
          continue;
        }
        added.insert(change.symbol, out.size());
      }
      else if (change.type == NodeWatcher::ATTRIBUTE_CHANGED && added.contains(change.symbol))
      {
        continue;
      }
      else if (change.type == NodeWatcher::ATTRIBUTE_REMOVED)
      {
        // A removal ends the announcement, so a later addition of the symbol gets an entry of its
        // own instead of being merged into one that precedes the removal.
        added.remove(change.symbol);
      }
      out.push_back(change);
    }
  }

  class NodeChangeSender::D
  {
  public:
    D(RemoteNode& n, AttributeStorage& s, TypeRegistry& t) : node(n), storage(s), types(t) {}

    RemoteNode& node;
    AttributeStorage& storage;
    TypeRegistry& types;
    AttributeChangeCompressor compressor;
    Torvik::Mutex pendingMutex;
    std::vector<NodeWatcher::Event> pendingChanges;
    // Result of the compressor for the current pass. sendSymbols and sendChanges both read it, so
    // it must be filled before either of them runs.
    std::vector<ChangeData> changes;
    Torvik::Mutex eventMutex;
    std::vector<RemoteNode::Event> pendingEvents;
    uint32_t newMessageType = 0;
    uint32_t updateMessageType = 0;
    uint32_t removeMessageType = 0;
    uint32_t eventMessageType = 0;
    // Symbols whose names have been written once; they are not sent again for the lifetime of this
    // object.
    QSet<uint32_t> sentSymbols;
    // Receivers fill it on the controller's task while attributes may change
    // on other threads, so it has a lock of its own.
    Torvik::Mutex ignoreMutex;
    std::set<std::pair<uint32_t, uint32_t>> ignoredChanges;
    bool initializedSent = false;
    // -1 stands for "not registered"; 0 is a valid id, which is why the destructor tests with >=
    // 0.
    long changeListenerId = -1;
    long eventListenerId = -1;
    int deleteListenerId = -1;

    QByteArray pathOf(uint32_t symbol) { return node.symbolRegistry().lookup(symbol); }

    // Writes symbol, type, size and a value flag, then the value itself if the flag is 1. The
    // serializer built here stays in the record for later updates. A failed lookup or a missing
    // serializer returns before anything is written, so the bundle never holds half an entry.
    void sendAdded(WendrelSessionAttribute& record, bool changedAfterAdd, BundleWriterCore& writer, uint32_t bundle)
    {
      Attrix::Attribute* attribute = node.attributeCache().find(record.writeSymbol);
      if (!attribute)
      {
        Torvik::Trace::error(
          "NodeChangeSender # Trying to send changes for a missing attribute with symbol %u. Ignoring",
          record.writeSymbol);
        return;
      }
      // onAttributeChange replaced the deserializer when the attribute was removed. Now that an
      // attribute exists again, one bound to the new object is made, provided a read type is
      // known.
      if (record.pendingReAdd && record.readType != 0)
      {
        record.deserializer = types.createDeserializer(record.readType, attribute);
        if (!record.deserializer)
        {
          Torvik::Trace::error("NodeChangeSender::sendAdded # Tried to recreate a deserializer but failed. Will set it "
                               "to null deserializer");
          record.deserializer = skipDeserializer(record.readSize);
        }
      }
      unsigned typeId = 0;
      unsigned valueSize = 0;
      record.serializer = types.createSerializer(attribute, typeId, valueSize);
      record.writeType = typeId;
      record.writeSize = valueSize;
      if (!record.serializer)
      {
        Torvik::Trace::error(
          "NodeChangeSender::sendAdded # Found an attribute that we can't serialize at '%s'. Ignoring",
          pathOf(record.writeSymbol).constData());
        return;
      }
      // The value goes along if the attribute is local and nothing has been received for it, if it
      // changed after the addition, or if it was removed and added again. Otherwise just the
      // announcement is sent, with flag 0.
      const bool hasValue =
        (record.isLocal && record.lastReceivedBundle == 0) || changedAfterAdd || record.pendingReAdd;
      writer.writeValue<uint32_t>(record.writeSymbol);
      writer.writeValue<uint32_t>(record.writeType);
      writer.writeValue<uint32_t>(record.writeSize);
      writer.writeValue<uint32_t>(hasValue ? 1u : 0u);
      if (hasValue)
        record.serializer(writer);
      record.lastSentBundle = bundle;
      // Cleared only after hasValue has used it. The early returns above leave it set, so the next
      // announcement still counts as a re-add.
      record.pendingReAdd = false;
    }

    // Writes symbol and value without type or size, which went out with the announcement. The
    // serializer is empty before the first sendAdded and after a removal, and the change is then
    // logged and skipped.
    void sendChanged(WendrelSessionAttribute& record, BundleWriterCore& writer, uint32_t bundle)
    {
      if (!node.attributeCache().find(record.writeSymbol))
      {
        Torvik::Trace::error(
          "NodeChangeSender # Trying to send changes for a missing attribute with symbol %u. Ignoring",
          record.writeSymbol);
        return;
      }
      if (!record.serializer)
      {
        Torvik::Trace::error("NodeChangeSender::sendChanged # Found an attribute that we can't serialize at '%s'. "
                             "Ignoring",
                             pathOf(record.writeSymbol).constData());
        return;
      }
      record.lastSentBundle = bundle;
      writer.writeValue<uint32_t>(record.writeSymbol);
      record.serializer(writer);
    }

    std::vector<RemoteNode::Event> getEvents()
    {
      std::vector<RemoteNode::Event> taken;
      {
        Torvik::Guard guard(eventMutex);
        taken.swap(pendingEvents);
      }
      // The first pass puts "initialized" in front of the queued events, so that pass sends an
      // event bundle even if nothing was queued.
      if (!initializedSent)
      {
        initializedSent = true;
        RemoteNode::Event initialized;
        initialized.symbol = node.symbolRegistry().lookupOrDefine("initialized");
        taken.insert(taken.begin(), initialized);
      }
      return taken;
    }

    // Sends the names of symbols used in this pass that have not been sent before. Changes without
    // a session record are passed over, just as sendChanges does, so no name is sent on their
    // behalf.
    void sendSymbols(const std::vector<RemoteNode::Event>& events, BundleOutput& output, uint32_t type)
    {
      Bundle bundle;
      BundleWriter writer(bundle);
      auto writeSymbol = [&](uint32_t symbol) {
        const QByteArray name = pathOf(symbol);
        // The symbol is not entered in sentSymbols here, so its name is looked up again the next
        // time it occurs.
        if (name.isEmpty())
        {
          Torvik::Trace::error("NodeChangeSender # found an AttributeChange that points to an unknown symbol");
          return;
        }
        writer.writeValue<uint32_t>(symbol);
        writer.writeAll(name);
        sentSymbols.insert(symbol);
      };
      for (const auto& change : changes)
      {
        if (!storage.findByWriteSymbol(change.symbol))
        {
          Torvik::Trace::error("NodeChangeSender::sendChanges # Missing WendrelSessionAttribute when sending an "
                               "attribute event. Will ignore");
          continue;
        }
        if (!sentSymbols.contains(change.symbol))
          writeSymbol(change.symbol);
      }
      for (const auto& event : events)
        if (!sentSymbols.contains(event.symbol))
          writeSymbol(event.symbol);
      if (bundle.packet().size() > int(Bundle::HEADER_SIZE))
        output.finish(bundle, type);
    }

    // Puts neighbouring changes of one type into one bundle and starts a new bundle when the type
    // changes, which keeps their order. ADDED a, ADDED b, REMOVED c, ADDED d becomes three
    // bundles. Sorting by type instead could put an addition ahead of the removal it must follow.
    void sendChanges(BundleOutput& output, const NodeChangeSender& self)
    {
      Bundle bundle;
      int current = -1;
      auto flush = [&] {
        // A bundle can hold nothing but its header when its entries were all skipped with an
        // error; such a bundle is not sent.
        if (current >= 0 && bundle.packet().size() > int(Bundle::HEADER_SIZE))
          output.finish(bundle, self.messageType(NodeWatcher::EventType(current)));
        bundle = Bundle();
      };
      for (const auto& change : changes)
      {
        WendrelSessionAttribute* record = storage.findByWriteSymbol(change.symbol);
        if (!record)
        {
          Torvik::Trace::error("NodeChangeSender::sendChanges # Missing WendrelSessionAttribute when sending an "
                               "attribute event. Will ignore");
          continue;
        }
        if (change.type > 2)
        {
          Torvik::Trace::error("NodeChangeSender # found a change with an unknown type: %d", int(change.type));
          continue;
        }
        if (int(change.type) != current)
        {
          flush();
          current = int(change.type);
          output.startHeader(bundle, self.messageType(NodeWatcher::EventType(current)));
        }
        BundleWriter writer(bundle);
        const uint32_t number = output.nextBundleNumber();
        switch (change.type)
        {
        case NodeWatcher::ATTRIBUTE_ADDED:
          sendAdded(*record, change.changedAfterAdd != 0, writer, number);
          break;
        case NodeWatcher::ATTRIBUTE_REMOVED:
          writer.writeValue<uint32_t>(record->writeSymbol);
          record->lastSentBundle = 0;
          break;
        default:
          sendChanged(*record, writer, number);
          break;
        }
      }
      flush();
    }

    void sendEvents(const std::vector<RemoteNode::Event>& events, BundleOutput& output)
    {
      if (events.empty())
        return;
      Bundle bundle;
      BundleWriter writer(bundle);
      for (const auto& event : events)
      {
        writer.writeValue<uint32_t>(event.symbol);
        writer.writeAll(QByteArray(event.payload.data(), int(event.payload.total())));
      }
      output.finish(bundle, eventMessageType);
    }
  };

  // The listeners capture `this`, so the destructor has to remove them while the node lives. If
  // the node goes first, its delete listener sets the ids to -1 and the destructor leaves the node
  // alone.
  NodeChangeSender::NodeChangeSender(RemoteNode& node, AttributeStorage& storage, TypeRegistry& types)
    : m_d(std::make_unique<D>(node, storage, types))
  {
    m_d->changeListenerId =
      node.addAttributeChangeListener([this](const NodeWatcher::Event& event) { onAttributeChange(event); });
    m_d->eventListenerId = node.addEventListener([this](const RemoteNode::Event& event) {
      Torvik::Guard guard(m_d->eventMutex);
      m_d->pendingEvents.push_back(event);
    });
    m_d->deleteListenerId = node.addListener(
      [this] {
        m_d->changeListenerId = -1;
        m_d->eventListenerId = -1;
        m_d->deleteListenerId = -1;
      },
      Attrix::Attribute::DELETE_ROLE);
  }

  NodeChangeSender::~NodeChangeSender()
  {
    if (m_d->changeListenerId >= 0)
      m_d->node.removeAttributeChangeListener(m_d->changeListenerId);
    if (m_d->eventListenerId >= 0)
      m_d->node.removeEventLIstener(m_d->eventListenerId);
    if (m_d->deleteListenerId >= 0)
      m_d->node.removeListener(m_d->deleteListenerId);
  }

  void NodeChangeSender::initialize(BundleDispatcher& dispatcher)
  {
    m_d->newMessageType = dispatcher.messageTypeFor(MessageTypes::ATTRIBUTE_NEW);
    m_d->updateMessageType = dispatcher.messageTypeFor(MessageTypes::ATTRIBUTE_UPDATE);
    m_d->removeMessageType = dispatcher.messageTypeFor(MessageTypes::ATTRIBUTE_REMOVE);
    m_d->eventMessageType = dispatcher.messageTypeFor(MessageTypes::ONE_WAY_EVENT);
  }

  // The queue is swapped out under the lock and processed without it, so reporting threads wait
  // only briefly. Whatever they add after the swap goes out with the next pass.
  void NodeChangeSender::writeUpdates(BundleOutput& output)
  {
    std::vector<NodeWatcher::Event> taken;
    {
      Torvik::Guard guard(m_d->pendingMutex);
      taken.swap(m_d->pendingChanges);
    }
    m_d->compressor.compress(taken, m_d->changes);
    // Events are taken before the symbols are written, because their names have to be in the
    // symbol bundle too. Names precede the changes and events that refer to them by number.
    const auto events = m_d->getEvents();
    m_d->sendSymbols(events, output, symbolRegistryType);
    m_d->sendChanges(output, *this);
    m_d->sendEvents(events, output);
  }

  void NodeChangeSender::onAttributeChange(const NodeWatcher::Event& event)
  {
    // Comes before the other filters, so an ignore entry is used up even by a report that would
    // not have been queued.
    if (stopIgnoring(event))
      return;
    if (event.type == NodeWatcher::NODE_ADDED || event.type == NodeWatcher::NODE_REMOVED)
      return;
    if (!(m_d->node.syncFlags().getFlags(event.symbol) & SyncFlags::SEND_CHANGES))
      return;
    if (!m_d->node.attributeCache().find(event.symbol))
    {
      Torvik::Trace::error("NodeChangeSender::onAttributeChange # Got an attribute change event but can't find the "
                           "actual attribute");
      return;
    }
    // Held for the record as well as the queue, so the record's reset and the queued event stay
    // together with respect to other reporting threads.
    Torvik::Guard guard(m_d->pendingMutex);
    WendrelSessionAttribute* record = m_d->storage.findByWriteSymbol(event.symbol);
    if (!record && event.type == NodeWatcher::ATTRIBUTE_ADDED)
      record = m_d->storage.create(m_d->pathOf(event.symbol));
    if (!record)
    {
      Torvik::Trace::error(
        "NodeChangeSender::onAttributeChange # Could not find a session attribute for the given change");
      return;
    }
    // The old serializer and deserializer belong to the attribute that is going away, so they are
    // replaced at once and not in the next pass. pendingReAdd makes a later sendAdded rebuild the
    // deserializer and send the value.
    if (event.type == NodeWatcher::ATTRIBUTE_REMOVED)
    {
      record->deserializer = skipDeserializer(record->readSize);
      record->serializer = {};
      record->lastReceivedBundle = 0;
      record->pendingReAdd = true;
    }
    // Records marked as removed take additions only. The reset above has already happened for a
    // removal that stops here.
    if (record->removed &&
        (event.type == NodeWatcher::ATTRIBUTE_CHANGED || event.type == NodeWatcher::ATTRIBUTE_REMOVED))
      return;
    m_d->pendingChanges.push_back(event);
  }

  // Entries do not add up: ignoring the same symbol and type twice logs an error and still
  // swallows one report.
  void NodeChangeSender::ignoreOne(const NodeWatcher::Event& event)
  {
    Torvik::Guard guard(m_d->ignoreMutex);
    if (!m_d->ignoredChanges.insert({event.symbol, uint32_t(event.type)}).second)
      Torvik::Trace::error("NodeChangeSender::ignoreOne # Called for an already ignored symbol");
  }

  // Has two uses: onAttributeChange consumes the entry when the report arrives, and IgnoreScope
  // clears one that no report has used. Without the latter, a stale entry would swallow a later,
  // genuine change.
  bool NodeChangeSender::stopIgnoring(const NodeWatcher::Event& event)
  {
    Torvik::Guard guard(m_d->ignoreMutex);
    return m_d->ignoredChanges.erase({event.symbol, uint32_t(event.type)}) > 0;
  }

  uint32_t NodeChangeSender::messageType(NodeWatcher::EventType type) const
  {
    switch (type)
    {
    case NodeWatcher::ATTRIBUTE_ADDED:
      return m_d->newMessageType;
    case NodeWatcher::ATTRIBUTE_REMOVED:
      return m_d->removeMessageType;
    case NodeWatcher::ATTRIBUTE_CHANGED:
      return m_d->updateMessageType;
    default:
      Torvik::Trace::error("NodeChangeSender::messageType # Found an invalid event type %d", int(type));
      return 4294967295u;
    }
  }

  // Goes through onAttributeChange, so ignore entries, sync flags and record creation apply as for
  // live reports. Nothing is sent until the next writeUpdates.
  void NodeChangeSender::sendInitialValues()
  {
    walkAttributesWithPath(m_d->node, [this](Attrix::Attribute&, const QByteArray& path) {
      onAttributeChange({NodeWatcher::ATTRIBUTE_ADDED, m_d->node.symbolRegistry().lookup(path)});
    });
  }
}
