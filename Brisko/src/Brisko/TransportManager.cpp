/*
 * Keeps the parts common to transports: state changes with their events, listeners for the send
 * backlog, and a process-wide table of peers that failed. setState stores the new state, then
 * sends the events directly or through the event poster, and records the peer's address on
 * failure. emitSendBacklog passes a value to the listeners added through addSendBacklogListener
 * and then raises onWriteSpace. Several setters and getters have neutral bodies here that do
 * nothing or report zero.
 */
#include <Brisko/TransportManager.hpp>

#include <Async/Executor.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <deque>
#include <vector>

namespace
{
  /// Peers whose last connection attempt failed. Bounded so that a stream of
  /// failing peers cannot grow it without limit: when full, the address
  /// recorded first is forgotten (a forgotten peer's next failure is logged
  /// as an error again, which is harmless). Shared by every transport of the
  /// process, whatever thread runs it, hence the lock.
  class ConnectionFailureTable
  {
  public:
    // A repeated failure does not move the address to the back. With a limit of 2, adding A, B, A,
    // C leaves B and C, since A is still the oldest when C needs room.
    void add(const QByteArray& address)
    {
      Torvik::Guard guard(m_mutex);
      if (m_addresses.contains(address))
        return;
      while (m_order.size() >= size_t(Brisko::TransportManager::CONNECTION_FAILURE_TABLE_LIMIT))
      {
        m_addresses.remove(m_order.front());
        m_order.pop_front();
      }
      // The set answers lookups and the deque gives the eviction order; both must hold the same
      // addresses, so they change together under one lock.
      m_addresses.insert(address);
      m_order.push_back(address);
    }

    bool contains(const QByteArray& address)
    {
      Torvik::Guard guard(m_mutex);
      return m_addresses.contains(address);
    }

    void remove(const QByteArray& address)
    {
      Torvik::Guard guard(m_mutex);
      // An address not in the set is not in the deque either, which spares the linear search
      // below.
      if (!m_addresses.remove(address))
        return;
      for (auto it = m_order.begin(); it != m_order.end(); ++it)
      {
        if (*it == address)
        {
          // add never stores an address twice, so the first match is the only one; leaving at once
          // also avoids using the iterator that erase has invalidated.
          m_order.erase(it);
          break;
        }
      }
    }

  private:
    Torvik::Mutex m_mutex;
    QSet<QByteArray> m_addresses;
    // Insertion order, oldest first, for eviction.
    std::deque<QByteArray> m_order;
  };

  ConnectionFailureTable& connectionFailures()
  {
    // Built on first use, which C++ makes safe when several threads arrive together.
    static ConnectionFailureTable table;
    return table;
  }
}

namespace Brisko
{
  /// Listeners of one int value, safe to emit from any thread and to add to
  /// while an emission runs (the new entry takes part from the next emission).
  class TransportManager::BacklogListeners
  {
  public:
    // Shared between the list, running emissions and tasks queued on an executor, so an entry
    // dropped from the list lives until the last of these is done with it.
    struct Entry
    {
      Async::Executor* executor = nullptr;
      // Needed because an expired guard and one never given both lock to null; only the first must
      // silence the listener.
      bool hasGuard = false;
      std::weak_ptr<void> guard;
      std::function<void(int)> callback;
      bool once = false;
      // Goes from true to false once and never back. A false entry is skipped by emissions and
      // erased when the last running one ends.
      std::atomic<bool> connected{true};
    };

    void add(std::shared_ptr<Entry> entry)
    {
      Torvik::Guard guard(m_mutex);
      if (m_emitting > 0)
        m_added.push_back(std::move(entry));
      else
        m_entries.push_back(std::move(entry));
    }

    // Works on a copy of the list and calls back without the lock, so a callback may add listeners
    // or emit again without deadlock. Concurrent emissions may therefore run the same repeating
    // callback at the same time.
    void notify(int value)
    {
      std::vector<std::shared_ptr<Entry>> entries;
      {
        Torvik::Guard guard(m_mutex);
        // Counted under the same lock as the copy: from here on add() diverts new entries to
        // m_added.
        ++m_emitting;
        entries = m_entries;
      }
      bool removals = false;
      for (const auto& entry : entries)
      {
        if (entry->once)
        {
          bool expected = true;
          // Of several emissions reaching a one-shot entry, only the one that flips the flag calls
          // it; the others move on. The flag changes before the call, so a callback that emits
          // again does not re-enter itself.
          if (!entry->connected.compare_exchange_strong(expected, false))
            continue;
          removals = true;
        }
        else if (!entry->connected.load())
        {
          continue;
        }
        std::shared_ptr<void> locked;
        if (entry->hasGuard)
        {
          // Holding the locked pointer keeps the guarded object alive for the duration of the
          // call.
          locked = entry->guard.lock();
          if (!locked)
          {
            entry->connected.store(false);
            removals = true;
            continue;
          }
        }
        if (entry->executor)
        {
          // The task may run after notify has returned, so it carries its own hold on the entry
          // and the guard, and the value as it was at this emission.
          entry->executor->add([entry, locked, value]() { entry->callback(value); });
        }
        else
        {
          entry->callback(value);
        }
      }
      Torvik::Guard guard(m_mutex);
      m_removalsPending = m_removalsPending || removals;
      // Only the last emission to finish tidies up. If two overlap and the first one found
      // removals, it leaves m_removalsPending set and returns with the count at 1; the second then
      // erases for both.
      if (--m_emitting > 0)
        return;
      if (m_removalsPending)
      {
        std::erase_if(m_entries, [](const std::shared_ptr<Entry>& e) { return !e->connected.load(); });
        m_removalsPending = false;
      }
      // Appended after the erase and in the order of arrival, so listeners keep their calling
      // order.
      for (auto& entry : m_added)
        m_entries.push_back(std::move(entry));
      m_added.clear();
    }

  private:
    Torvik::Mutex m_mutex;
    std::vector<std::shared_ptr<Entry>> m_entries;
    // Entries added while an emission ran; appended when the last one ends.
    std::vector<std::shared_ptr<Entry>> m_added;
    // Emissions now running, nested and concurrent ones together; guarded by m_mutex like the
    // lists.
    int m_emitting = 0;
    bool m_removalsPending = false;
  };

  TransportManager::TransportManager()
  {
    eventAddOut("state-changed");
    eventAddOut("connect-finished");
  }

  // Deleting null is harmless when no listener was ever added. No emission or registration may
  // still be running, as both use the list without owning it.
  TransportManager::~TransportManager() { delete m_backlogListeners.load(); }

  int TransportManager::bytesInWriteStream(int) const { return 0; }

  // setState records a failed connection under the address that peerAddress returns.
  QByteArray TransportManager::peerAddress() const { return QByteArray(); }

  void TransportManager::setPreventStarvation(int, bool) {}

  void TransportManager::setUnsentOutputLimit(int64_t) {}

  void TransportManager::setReassemblyLimits(int64_t, int64_t) {}

  void TransportManager::setReceiverHeldBytes(int64_t) {}

  void TransportManager::setBufferAccount(std::shared_ptr<BufferAccount>) {}

  int64_t TransportManager::bufferedBytes() const { return 0; }

  // The reason is dropped here; only the close itself happens.
  void TransportManager::closeWithReason(const QString&) { closeConnection(); }

  QString TransportManager::errorString() const
  {
    // Checked before the state, so a protocol failure keeps its own text whether the transport
    // ends up failed or closed.
    if (m_protocolFailure)
      return QStringLiteral("Transport manager protocol failure");
    switch (state())
    {
    case STATE_FAILED:
      return QStringLiteral("Unable to connect");
    case STATE_CLOSED:
      return QStringLiteral("Connection closed");
    // These states have no error and give a null string. Without a default label, a compiler that
    // warns about unhandled enumerators can point out a new state.
    case STATE_IDLE:
    case STATE_CONNECTING:
    case STATE_HANDSHAKING:
    case STATE_CONNECTED:
      break;
    }
    return QString();
  }

  void TransportManager::setAllReceivers(TransportReceiver* receiver)
  {
    for (int i = 0; i < STREAM_COUNT; ++i)
      setReceiver(i, receiver);
  }

  bool TransportManager::hasConnectionFailure(const QByteArray& address)
  {
    return connectionFailures().contains(address);
  }

  void TransportManager::clearConnectionFailure(const QByteArray& address) { connectionFailures().remove(address); }

  // Without an executor the callback runs on whichever thread emits. Only a weak reference to
  // `guard` is kept, so registering does not prolong the guarded object's life.
  void TransportManager::addSendBacklogListener(std::function<void(int)> callback, Async::Executor* executor,
                                                std::shared_ptr<void> guard, bool once)
  {
    auto entry = std::make_shared<BacklogListeners::Entry>();
    entry->executor = executor;
    entry->hasGuard = guard != nullptr;
    entry->guard = guard;
    entry->callback = std::move(callback);
    entry->once = once;

    BacklogListeners* list = m_backlogListeners.load(std::memory_order_acquire);
    if (!list)
    {
      auto* created = new BacklogListeners();
      // Two threads may both find no list and create one. The exchange lets one succeed; for the
      // other it fails and puts the winner's pointer into `list`, so the spare is deleted and both
      // entries reach the same list.
      if (m_backlogListeners.compare_exchange_strong(list, created, std::memory_order_acq_rel))
        list = created;
      else
        delete created;
    }
    list->add(std::move(entry));
  }

  // Listeners run before m_lastWriteSpace is updated and onWriteSpace is raised, so one that runs
  // directly may still see the previous value there.
  void TransportManager::emitSendBacklog(int value)
  {
    if (BacklogListeners* list = m_backlogListeners.load(std::memory_order_acquire))
      list->notify(value);
    // Raised after every write round, and the value rarely changes: a
    // store each time would make the line a written one every round.
    if (m_lastWriteSpace.load(std::memory_order_relaxed) != value)
      m_lastWriteSpace.store(value, std::memory_order_relaxed);
    onWriteSpace.raise(value);
  }

  void TransportManager::setState(State newState)
  {
    const State old = state();
    // Setting the current state again sends no events and records no failure.
    if (old == newState)
      return;
    // Stored before the events go out, so a listener that asks for state() does not get the old
    // one.
    m_state.store(newState, std::memory_order_release);
    // True for HANDSHAKING to CONNECTED but not for IDLE to CONNECTED. Worked out before the
    // events, because a listener may change the state again.
    const bool finished = newState == STATE_CONNECTED && (old == STATE_CONNECTING || old == STATE_HANDSHAKING);
    if (m_eventPoster)
    {
      // The listeners run where they live; they find the state as it is
      // when their event comes.
      if (newState == STATE_FAILED)
        connectionFailures().add(peerAddress());
      // `finished` is copied, so connect-finished follows even if the state has moved on by the
      // time this runs. `this` is a bare pointer: the function may run only while the transport
      // exists.
      m_eventPoster([this, finished]() {
        eventSend("state-changed");
        if (finished)
          eventSend("connect-finished");
      });
      return;
    }
    eventSend("state-changed");
    if (finished)
      eventSend("connect-finished");
    // Comes after the direct events, so a state-changed listener that calls hasConnectionFailure
    // learns about earlier failures, not this one. `newState` is tested because a listener may
    // have altered the stored state.
    if (newState == STATE_FAILED)
      connectionFailures().add(peerAddress());
  }

  // An empty poster returns setState to sending its events directly on the calling thread.
  void TransportManager::setEventPoster(EventPoster poster) { m_eventPoster = std::move(poster); }
}
