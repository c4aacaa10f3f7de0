#include <Wendrel/RemoteNode.hpp>

#include <Wendrel/AttributeCache.hpp>
#include <Wendrel/TreeWalk.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <Wendrel/SessionSettings.hpp>

#include <Torvik/formats/SymbolRegistry.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <mutex>
#include <shared_mutex>

#include <atomic>
#include <limits>
#include <map>
#include <vector>

namespace Wendrel
{
  namespace
  {
    /// One id counter for the process, shared by every remote node.
    std::atomic<int32_t> s_nextSliceId{0};

    /// A sliced event being reassembled. The missing slices are kept as one
    /// bit each with a count, so that a begin event announcing many tiny
    /// slices costs no more than its buffer.
    struct SlicedEvent
    {
      QByteArray name;
      int32_t sliceSize = 0;
      int32_t totalSize = 0;
      std::vector<bool> missing;
      int64_t missingCount = 0;
      QByteArray buffer;
    };
  }

  class RemoteNode::D
  {
  public:
    mutable std::mutex sliceMutex;
    std::map<std::pair<long, int32_t>, SlicedEvent> slices;

    const QByteArray* currentName = nullptr;
    const Torvik::BinaryData* currentPayload = nullptr;
    Torvik::SymbolRegistry symbols;
    AttributeCache cache;
    SyncFlags flags;
    std::unique_ptr<NodeWatcher> watcher;
    std::vector<std::pair<QRegExp, std::function<void(Attrix::Attribute*)>>> patternListeners;
    std::vector<std::pair<QRegExp, uint32_t>> flagPatterns;
    QHash<uint32_t, std::map<size_t, std::function<void(Attrix::Attribute*)>>> armed;
    std::shared_mutex eventLock;
    std::map<long, std::function<void(const Event&)>> eventListeners;
    long nextEventListenerId = 0;
    Torvik::Mutex changedMutex;
    QList<uint32_t> changed;
    QSet<uint32_t> changedSet;

    void markChanged(uint32_t symbol)
    {
      Torvik::Guard guard(changedMutex);
      if (changedSet.contains(symbol))
        return;
      changedSet.insert(symbol);
      changed.append(symbol);
    }

    void checkForPendingListeners(uint32_t symbol)
    {
      const QString path = QString::fromUtf8(symbols.lookup(symbol));
      for (size_t i = 0; i < patternListeners.size(); ++i)
      {
        auto& slot = armed[symbol];
        if (slot.count(i))
          continue;
        if (patternListeners[i].first.indexIn(path) >= 0)
          slot.emplace(i, patternListeners[i].second);
      }
    }

    void checkForSyncFlags(uint32_t symbol)
    {
      const QString path = QString::fromUtf8(symbols.lookup(symbol));
      for (auto& [pattern, flag] : flagPatterns)
        if (pattern.indexIn(path) >= 0)
          flags.setFlags(symbol, flag);
    }

    void handleAttributeChange(const NodeWatcher::Event& event)
    {
      if (event.type == NodeWatcher::ATTRIBUTE_ADDED && (!patternListeners.empty() || !flagPatterns.empty()))
      {
        checkForPendingListeners(event.symbol);
        checkForSyncFlags(event.symbol);
      }
      if (event.type == NodeWatcher::ATTRIBUTE_ADDED || event.type == NodeWatcher::ATTRIBUTE_CHANGED)
      {
        markChanged(event.symbol);
      }
      else if (event.type == NodeWatcher::ATTRIBUTE_REMOVED)
      {
        Torvik::Guard guard(changedMutex);
        if (changedSet.remove(event.symbol))
          changed.removeOne(event.symbol);
      }
    }

    void runListeners(uint32_t symbol)
    {
      auto it = armed.find(symbol);
      if (it == armed.end())
        return;
      // A copy: a listener may register further patterns.
      const auto listeners = it.value();
      for (auto& [index, listener] : listeners)
        listener(cache.find(symbol));
    }
  };

  RemoteNode::RemoteNode(Attrix::Node* host, const QByteArray& name)
    : Attrix::Node(host, name), m_d(std::make_unique<D>())
  {
    eventAddOut("initialized");
    eventAddOut("destroyed");
    // Every node carries an "id" generated in its own process: never sent.
    m_d->flagPatterns.emplace_back(QRegExp("(^|/)id$"), SyncFlags::KEEP_LOCAL);
    m_d->watcher = std::make_unique<NodeWatcher>(m_d->symbols, m_d->cache);
    m_d->watcher->addListener([this](const NodeWatcher::Event& event) { m_d->handleAttributeChange(event); });
    m_d->watcher->startWatching(*this, true);
  }

  RemoteNode::~RemoteNode()
  {
    eventSend("destroyed");
    m_d->watcher.reset();
  }

  Torvik::SymbolRegistry& RemoteNode::symbolRegistry() { return m_d->symbols; }

  const AttributeCache& RemoteNode::attributeCache() const { return m_d->cache; }

  const SyncFlags& RemoteNode::syncFlags() const { return m_d->flags; }

  long RemoteNode::addAttributeChangeListener(const std::function<void(const NodeWatcher::Event&)>& listener)
  {
    return m_d->watcher->addListener(listener);
  }

  void RemoteNode::removeAttributeChangeListener(long id)
  {
    if (m_d->watcher)
      m_d->watcher->removeListener(id);
  }

  void RemoteNode::ignoreOne(const NodeWatcher::Event& event) { m_d->watcher->ignoreOne(event); }

  void RemoteNode::stopIgnoring(const NodeWatcher::Event& event) { m_d->watcher->stopIgnoring(event); }

  void RemoteNode::processPendingAdditions() { m_d->watcher->update(); }

  long RemoteNode::addEventListener(const std::function<void(const Event&)>& listener)
  {
    std::unique_lock locker(m_d->eventLock);
    const long id = m_d->nextEventListenerId++;
    m_d->eventListeners.emplace(id, listener);
    return id;
  }

  void RemoteNode::removeEventLIstener(long id)
  {
    std::unique_lock locker(m_d->eventLock);
    m_d->eventListeners.erase(id);
  }

  void RemoteNode::eventProcess(const QByteArray& name, Torvik::BinaryData& payload)
  {
    if (m_d->currentName == &name && m_d->currentPayload == &payload)
    {
      Attrix::Node::eventProcess(name, payload);
      return;
    }
    Event event;
    event.payload.append(payload);
    event.payload.setPos(0);
    event.symbol = m_d->symbols.lookupOrDefine(name);
    std::map<long, std::function<void(const Event&)>> copy;
    {
      std::shared_lock locker(m_d->eventLock);
      copy = m_d->eventListeners;
    }
    for (auto& [id, listener] : copy)
      listener(event);
  }

  void RemoteNode::handleRemoteEvent(const QByteArray& name, Torvik::BinaryData& payload, long source)
  {
    if (name == "initialized")
    {
      eventSend("initialized");
      return;
    }
    if (name == "event-slice-begin")
    {
      handleSliceBegin(source, payload);
      return;
    }
    if (name == "event-slice")
    {
      handleSlice(source, payload);
      return;
    }
    const QByteArray* savedName = m_d->currentName;
    const Torvik::BinaryData* savedPayload = m_d->currentPayload;
    m_d->currentName = &name;
    m_d->currentPayload = &payload;
    struct Restore
    {
      D& d;
      const QByteArray* name;
      const Torvik::BinaryData* payload;
      ~Restore()
      {
        d.currentName = name;
        d.currentPayload = payload;
      }
    } restore{*m_d, savedName, savedPayload};
    eventProcess(name, payload);
  }

  QRegExp RemoteNode::makeRegExp(const QString& pattern)
  {
    QString text = QRegExp::escape(pattern);
    text.replace(QLatin1String("\\*\\*"), QLatin1String(".+"));
    text.replace(QLatin1String("\\*"), QLatin1String("[^/]+"));
    return QRegExp(QLatin1Char('^') + text + QLatin1Char('$'), Qt::CaseSensitive, QRegExp::RegExp2);
  }

  void RemoteNode::onChangeImpl(const QRegExp& pattern, std::function<void(Attrix::Attribute*)> listener)
  {
    const size_t index = m_d->patternListeners.size();
    m_d->patternListeners.emplace_back(pattern, listener);
    std::vector<uint32_t> kept;
    walkAttributesWithPath(*this, [&](Attrix::Attribute&, const QByteArray& path) {
      const uint32_t symbol = m_d->symbols.lookupOrDefine(path);
      if (pattern.indexIn(QString::fromUtf8(path)) >= 0)
        kept.push_back(symbol);
    });
    for (uint32_t symbol : kept)
    {
      auto& slot = m_d->armed[symbol];
      if (!slot.count(index))
        slot.emplace(index, listener);
      m_d->markChanged(symbol);
    }
  }

  void RemoteNode::setSyncFlags(const QRegExp& pattern, uint32_t flag)
  {
    walkAttributesWithPath(*this, [&](Attrix::Attribute&, const QByteArray& path) {
      if (pattern.indexIn(QString::fromUtf8(path)) < 0)
        return;
      if (const uint32_t symbol = m_d->symbols.lookup(path))
        m_d->flags.setFlags(symbol, flag);
    });
    m_d->flagPatterns.emplace_back(pattern, flag);
  }

  bool RemoteNode::addDeepAttribute(const QByteArray& path, Attrix::Attribute* attribute)
  {
    if (path.startsWith('/'))
    {
      Torvik::Trace::error("RemoteNode::addDeepAttribute # full name shouldn't start with '/': %s", path.constData());
      return false;
    }
    if (!attribute)
    {
      Torvik::Trace::error("RemoteNode::addDeepAttribute # got a null attribute. Ignoring");
      return false;
    }
    QList<QByteArray> parts = path.split('/');
    const QByteArray name = parts.takeLast();
    // Check the whole way before creating anything, so a refusal changes nothing.
    Attrix::Node* node = this;
    int existing = 0;
    for (const QByteArray& part : parts)
    {
      Attrix::Attribute* child = resolveAlias(node->attribute(part));
      if (!child)
        break;
      auto* childNode = dynamic_cast<Attrix::Node*>(child);
      if (!childNode)
      {
        Torvik::Trace::error("RemoteNode::addDeepAttribute # Failed to add attribute. An attribute already exists on "
                             "the path where a node is expected.");
        return false;
      }
      node = childNode;
      ++existing;
    }
    for (int i = existing; i < parts.size(); ++i)
      node = new Attrix::Node(node, parts[i]);
    return node->addAttribute(name, attribute);
  }

  bool RemoteNode::addNode(const QByteArray& path, Attrix::Node* node) { return addDeepAttribute(path, node); }

  void RemoteNode::update()
  {
    m_d->watcher->update();
    QList<uint32_t> taken;
    {
      Torvik::Guard guard(m_d->changedMutex);
      taken.swap(m_d->changed);
      m_d->changedSet.clear();
    }
    for (uint32_t symbol : taken)
      m_d->runListeners(symbol);
  }

  // ---- Sliced events ----

  void RemoteNode::eventProcessSlice(const QByteArray& name, Torvik::BinaryData& payload, size_t sliceSize)
  {
    if (sliceSize == 0 || sliceSize > size_t(std::numeric_limits<int32_t>::max()))
    {
      Torvik::Trace::error("RemoteNode::eventProcessSlice # slice size %zu out of range; '%s' not sent", sliceSize,
                           name.constData());
      return;
    }
    const uint64_t n = payload.total();
    const uint64_t count = n / sliceSize + (n % sliceSize ? 1 : 0);
    if (count == 0)
    {
      eventProcess(name, payload);
      return;
    }
    const int32_t id = s_nextSliceId.fetch_add(1);
    Torvik::BinaryData begin;
    begin.writeInt32(id);
    begin.writeString(name);
    begin.writeInt32(int32_t(sliceSize));
    begin.writeInt64(int64_t(n));
    begin.setPos(0);
    eventProcess("event-slice-begin", begin);
    Torvik::BinaryData slice;
    for (uint64_t i = 0; i < count; ++i)
    {
      const uint64_t offset = i * sliceSize;
      const int bytes = int(std::min<uint64_t>(sliceSize, n - offset));
      slice.rewind();
      slice.writeInt32(id);
      slice.writeInt32(int32_t(i));
      slice.writeBlob(payload.data() + offset, bytes);
      slice.setTotal(slice.pos());
      slice.rewind();
      eventProcess("event-slice", slice);
    }
  }

  int RemoteNode::openSlicedEvents(long source) const
  {
    std::lock_guard lock(m_d->sliceMutex);
    int count = 0;
    for (auto it = m_d->slices.lower_bound({source, std::numeric_limits<int32_t>::min()});
         it != m_d->slices.end() && it->first.first == source; ++it)
      ++count;
    return count;
  }

  void RemoteNode::handleSliceBegin(long source, Torvik::BinaryData& payload)
  {
    bool ok = false;
    const int32_t id = payload.readInt32(&ok);
    if (!ok)
    {
      Torvik::Trace::error("RemoteNode::handleSlicedEvent # event-slice-begin without an id");
      return;
    }
    QByteArray name;
    if (!payload.readString(name))
      name.clear();
    const int32_t sliceSize = payload.readInt32();
    const int64_t announced = payload.readInt64();
    // A peer's begin event allocates the whole buffer at once: the slice
    // size must be positive, the total within the limit, and the open
    // events of one source are bounded in number and in bytes together.
    const int64_t limit = SessionSettings::maxSlicedEventBytes();
    if (sliceSize <= 0 || announced < 0 || announced > limit || announced > std::numeric_limits<int32_t>::max())
    {
      Torvik::Trace::error("RemoteNode::handleSlicedEvent # Refused event-slice-begin %d: slice size %d, total %lld",
                           id, sliceSize, static_cast<long long>(announced));
      return;
    }
    const int32_t total = int32_t(announced);
    std::lock_guard lock(m_d->sliceMutex);
    if (m_d->slices.count({source, id}))
      return;
    int open = 0;
    int64_t openBytes = 0;
    for (auto it = m_d->slices.lower_bound({source, std::numeric_limits<int32_t>::min()});
         it != m_d->slices.end() && it->first.first == source; ++it)
    {
      ++open;
      openBytes += it->second.totalSize;
    }
    if (open >= SessionSettings::maxOpenSlicedEvents() || openBytes + total > limit)
    {
      Torvik::Trace::error("RemoteNode::handleSlicedEvent # Refused event-slice-begin %d: %d sliced events of %lld "
                           "bytes are open already",
                           id, open, static_cast<long long>(openBytes));
      return;
    }
    SlicedEvent event;
    event.name = name;
    event.sliceSize = sliceSize;
    event.totalSize = total;
    event.missingCount = total / sliceSize + (total % sliceSize ? 1 : 0);
    event.missing.assign(size_t(event.missingCount), true);
    event.buffer = QByteArray(total, '\0');
    m_d->slices.emplace(std::make_pair(source, id), std::move(event));
  }

  void RemoteNode::handleSlice(long source, Torvik::BinaryData& payload)
  {
    const int32_t id = payload.readInt32();
    const int32_t index = payload.readInt32();
    SlicedEvent complete;
    {
      std::lock_guard lock(m_d->sliceMutex);
      auto it = m_d->slices.find({source, id});
      if (it == m_d->slices.end())
      {
        Torvik::Trace::error("RemoteNode::handleSlicedEvent # Unknown event-slice %d", id);
        return;
      }
      SlicedEvent& event = it->second;
      const int64_t offset = int64_t(index) * event.sliceSize;
      if (index < 0 || offset >= event.totalSize)
      {
        Torvik::Trace::error("RemoteNode::handleSlicedEvent # Bad slice (idx %d)", index);
        return;
      }
      const int expected = int(std::min<int64_t>(event.totalSize - offset, event.sliceSize));
      if (!payload.readBlob(event.buffer.data() + offset, expected))
        return;
      if (event.missing[size_t(index)])
      {
        event.missing[size_t(index)] = false;
        --event.missingCount;
      }
      if (event.missingCount > 0)
        return;
      complete = std::move(event);
      m_d->slices.erase(it);
    }
    Torvik::BinaryData whole;
    whole.linkTo(complete.buffer.data(), complete.buffer.size());
    whole.setTotal(unsigned(complete.totalSize));
    whole.setPos(0);
    const QByteArray* savedName = m_d->currentName;
    const Torvik::BinaryData* savedPayload = m_d->currentPayload;
    m_d->currentName = &complete.name;
    m_d->currentPayload = &whole;
    eventProcess(complete.name, whole);
    m_d->currentName = savedName;
    m_d->currentPayload = savedPayload;
  }
}
