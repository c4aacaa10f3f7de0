#include <Wendrel/RemoteNode.hpp>

#include <Wendrel/AttributeCache.hpp>
#include <Wendrel/TreeWalk.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <Torvik/Guard.hpp>
#include <Torvik/Mutex.hpp>
#include <Torvik/SymbolRegistry.hpp>
#include <Torvik/Trace.hpp>

#include <QtCore/QHash>
#include <QtCore/QList>
#include <mutex>
#include <shared_mutex>
#include <QtCore/QSet>

#include <map>
#include <vector>

namespace Wendrel
{
  class RemoteNode::D
  {
  public:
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
      for (size_t i = 0; i < patternListeners.size(); ++i) {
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
      if (event.type == NodeWatcher::ATTRIBUTE_ADDED && (!patternListeners.empty() || !flagPatterns.empty())) {
        checkForPendingListeners(event.symbol);
        checkForSyncFlags(event.symbol);
      }
      if (event.type == NodeWatcher::ATTRIBUTE_ADDED || event.type == NodeWatcher::ATTRIBUTE_CHANGED) {
        markChanged(event.symbol);
      } else if (event.type == NodeWatcher::ATTRIBUTE_REMOVED) {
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

  RemoteNode::RemoteNode(Attrix::Node* host, const QByteArray& name) : Attrix::Node(host, name), m_d(std::make_unique<D>())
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

  Torvik::SymbolRegistry& RemoteNode::symbolRegistry()
  {
    return m_d->symbols;
  }

  const AttributeCache& RemoteNode::attributeCache() const
  {
    return m_d->cache;
  }

  const SyncFlags& RemoteNode::syncFlags() const
  {
    return m_d->flags;
  }

  long RemoteNode::addAttributeChangeListener(const std::function<void(const NodeWatcher::Event&)>& listener)
  {
    return m_d->watcher->addListener(listener);
  }

  void RemoteNode::removeAttributeChangeListener(long id)
  {
    if (m_d->watcher)
      m_d->watcher->removeListener(id);
  }

  void RemoteNode::ignoreOne(const NodeWatcher::Event& event)
  {
    m_d->watcher->ignoreOne(event);
  }

  void RemoteNode::stopIgnoring(const NodeWatcher::Event& event)
  {
    m_d->watcher->stopIgnoring(event);
  }

  void RemoteNode::processPendingAdditions()
  {
    m_d->watcher->update();
  }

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
    if (m_d->currentName == &name && m_d->currentPayload == &payload) {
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

  void RemoteNode::handleRemoteEvent(const QByteArray& name, Torvik::BinaryData& payload, long)
  {
    if (name == "initialized") {
      eventSend("initialized");
      return;
    }
    if (name == "event-slice-begin" || name == "event-slice") {
      // Reassembly of large events is not part of this library's sessions.
      Torvik::Trace::warning("RemoteNode::handleRemoteEvent # sliced events are not supported; dropped");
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
    for (uint32_t symbol : kept) {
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
    if (path.startsWith('/')) {
      Torvik::Trace::error("RemoteNode::addDeepAttribute # full name shouldn't start with '/': %s", path.constData());
      return false;
    }
    if (!attribute) {
      Torvik::Trace::error("RemoteNode::addDeepAttribute # got a null attribute. Ignoring");
      return false;
    }
    QList<QByteArray> parts = path.split('/');
    const QByteArray name = parts.takeLast();
    // Check the whole way before creating anything, so a refusal changes nothing.
    Attrix::Node* node = this;
    int existing = 0;
    for (const QByteArray& part : parts) {
      Attrix::Attribute* child = resolveAlias(node->attribute(part));
      if (!child)
        break;
      auto* childNode = dynamic_cast<Attrix::Node*>(child);
      if (!childNode) {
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

  bool RemoteNode::addNode(const QByteArray& path, Attrix::Node* node)
  {
    return addDeepAttribute(path, node);
  }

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
}
