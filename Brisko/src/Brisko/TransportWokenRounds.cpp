#include <Brisko/TransportWokenRounds.hpp>

#include <Torvik/memory/Prefetch.hpp>
#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QThread>

#include <algorithm>
#include <array>
#include <cstring>

namespace Brisko
{
  namespace
  {
    /// Asks for the lines of a round's state and its transport, and for the
    /// counts of the weak pointer's control block, which the round's lock()
    /// changes, without reading them: the transport may be gone already.
    void prefetchAddresses(const TransportManagerQIODevice::D::WokenRounds::Entry& entry)
    {
      Torvik::prefetchWriteBytes(entry.d, 128);
      Torvik::prefetchRead(reinterpret_cast<const char*>(entry.object) + 16);
      // A transport made with a deleter of its own has its control block
      // apart from the object. Its address is read from the weak pointer's
      // own bytes, where the standard library keeps it after the stored
      // pointer (counts 8 bytes into the block); with another layout the
      // hint names some other address, which costs nothing, as a prefetch
      // never faults.
      static_assert(sizeof(entry.transport) == 2 * sizeof(void*));
      const char* block = nullptr;
      std::memcpy(&block, reinterpret_cast<const unsigned char*>(&entry.transport) + sizeof(void*), sizeof(block));
      Torvik::prefetchWrite(block + 8);
    }
  }

  TransportManagerQIODevice::D::WokenRounds::WokenRounds()
  {
    // The posted run() hands the rest of a pass's rounds over too, but only
    // once this thread comes back to its posted events: a pass that goes on
    // with other work after a fan-out (or a dispatcher that sends posted
    // events only after its wait) would keep the last rounds meanwhile.
    // The epoll dispatcher calls it directly: its signal would cost every
    // pass of the loop (one per small read on an I/O thread) a look at the
    // connection lists.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (auto* epoll = qobject_cast<Torvik::EpollEventDispatcher*>(dispatcher))
    {
      m_epoll = epoll;
      epoll->addAboutToBlockHandler(&WokenRounds::handOverBeforeWait, this);
    }
    else if (dispatcher)
    {
      connect(
        dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this]() { handOver(); }, Qt::DirectConnection);
    }
  }

  TransportManagerQIODevice::D::WokenRounds::~WokenRounds()
  {
    // The thread holds its rounds until it ends, after its dispatcher went.
    if (m_epoll)
      m_epoll->removeAboutToBlockHandler(&WokenRounds::handOverBeforeWait, this);
  }

  void TransportManagerQIODevice::D::WokenRounds::handOver(bool single)
  {
    // Only this thread touches m_elsewhere (the lock guards m_due): the
    // batches are handed outside it, as addElsewhere hands its own.
    for (Pending& pending : m_elsewhere)
    {
      if (pending.entries.empty())
        continue;
      pending.handed += pending.entries.size();
      pending.target->add(pending.entries, single);
      pending.entries.clear();
    }
  }

  bool TransportManagerQIODevice::D::WokenRounds::addElsewhere(Entry& entry)
  {
    std::vector<Entry>* batch = nullptr;
    WokenRounds* receiver = nullptr;
    bool single = true;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The batch is found by the plain pointer; only the first round of a
      // pass for a thread copies the shared one (a transport that moves
      // meanwhile has its round passed on by the thread it reaches).
      WokenRounds* const hint = entry.d->ioRoundsHint.load(std::memory_order_acquire);
      auto it = std::find_if(m_elsewhere.begin(), m_elsewhere.end(),
                             [hint](const Pending& pending) { return pending.target.get() == hint; });
      if (!hint || it == m_elsewhere.end())
      {
        std::shared_ptr<WokenRounds> target = std::atomic_load(&entry.d->ioRounds);
        if (!target)
          return false;
        it = std::find_if(m_elsewhere.begin(), m_elsewhere.end(),
                          [&target](const Pending& pending) { return pending.target == target; });
        if (it == m_elsewhere.end())
          it = m_elsewhere.insert(m_elsewhere.end(), Pending{std::move(target), {}, 0});
      }
      it->entries.push_back(std::move(entry));
      postLocked();
      // Held: the run goes when the hold ends (or the thread is about to
      // wait), in batches of HELD_BATCH at most, so that a thread with
      // thousands of connections starts writing while this one still queues.
      if (m_holds > 0 && it->entries.size() < HELD_BATCH)
        return true;
      // The first round goes alone, so that the thread wakes (a wake-up
      // takes tens of microseconds) while this one queues the next; the
      // second after a few more, so that it is there when that thread
      // wakes and it does not run dry and sleep again after its first
      // round; the later ones in batches that grow. A batch for a thread
      // that is still running its rounds costs no wake-up (see run()),
      // each of which costs this thread a system call and an interrupt to
      // the other core.
      const size_t wanted =
        it->handed == 0 ? FIRST_HANDOVER : std::clamp<size_t>(it->handed, SECOND_HANDOVER, HANDOVER_BATCH);
      if (m_holds == 0 && it->entries.size() < wanted)
        return true;
      it->handed += it->entries.size();
      batch = &it->entries;
      receiver = it->target.get();
      single = m_holds == 0;
    }
    // Only this thread touches its batches outside the lock; the entry
    // keeps the receiving rounds alive.
    receiver->add(*batch, single);
    batch->clear();
    return true;
  }

  void TransportManagerQIODevice::D::WokenRounds::run()
  {
    // A round may wake further connections (or this one again); those run
    // in the next pass, as a posted round would, unless the rest of a
    // message's fan-out below takes them along.
    //
    // The run stays posted (m_posted set) until it ends: rounds handed over
    // meanwhile are taken below or by the run posted at its end, and the
    // threads handing them over write no wake-up to this one, which is
    // awake (a system call for them and an interrupt here, for nothing).
    // The guard ends the run on every way out, so that a round that throws
    // cannot leave the rounds unposted for good.
    struct EndOfRun
    {
      WokenRounds& rounds;
      ~EndOfRun()
      {
        std::lock_guard<std::mutex> lock(rounds.m_mutex);
        rounds.m_posted = false;
        // Rounds of this thread, or rounds for others collected meanwhile
        // (addElsewhere posted nothing while the run was posted).
        const bool elsewhere = std::any_of(rounds.m_elsewhere.begin(), rounds.m_elsewhere.end(),
                                           [](const Pending& pending) { return !pending.entries.empty(); });
        if (!rounds.m_due.empty() || elsewhere)
          rounds.postLocked();
      }
    };
    const EndOfRun endOfRun{*this};
    std::vector<Entry> due;
    std::vector<Pending> elsewhere;
    bool single = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      due.swap(m_due);
      elsewhere.swap(m_elsewhere);
      single = m_dueSingle;
    }
    size_t taken = due.size();
    size_t ranHere = runDue(due, elsewhere);
    // The rest of a message's fan-out, handed over by its thread while
    // these rounds ran, goes before the replies of the readers already
    // sent to: read first, they would make the last sends of the message
    // wait for them. Rounds held back for a run of messages (RoundsHold)
    // are not taken early: their readers' acknowledgements, read late,
    // would keep the frames held for resending, thousands of connections'
    // worth at once.
    while (taken < SINGLE_RUN_ROUNDS)
    {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_dueSingle || m_due.empty())
          break;
        due.clear();
        due.swap(m_due);
        elsewhere.clear();
        elsewhere.swap(m_elsewhere);
      }
      taken += due.size();
      ranHere += runDue(due, elsewhere);
    }
    // One message has just gone to many of this thread's connections:
    // their acknowledgements come in over the next moments, and a thread
    // that slept between them would be woken for each, every wake-up an
    // interrupt that the reader's send pays while it still reads. They are
    // read together instead once the gathering ends, or as soon as this
    // thread wakes for a post or a writer's socket.
    if (single && ranHere >= GATHER_AFTER_ROUNDS && m_epoll)
      m_epoll->gatherReadsFor(GATHER_READS_US);
  }

  size_t TransportManagerQIODevice::D::WokenRounds::runDue(std::vector<Entry>& due, std::vector<Pending>& elsewhere)
  {
    size_t ranHere = 0;
    // Rounds of transports on other threads (woken here by the thread
    // their receivers live on) go to those threads as one batch each.
    //
    // The rounds of a fan-out each start with cache misses on the state
    // of a connection last touched a change ago, so the lines of the
    // rounds ahead are asked for while the current one runs: four ahead
    // the addresses held here, two ahead what the state points to (read
    // with the transport held, and only for a transport of this thread),
    // one ahead the write buffers' queues.
    QThread* const here = thread();
    std::array<std::shared_ptr<TransportManagerQIODevice>, AHEAD_SLOTS> ahead;
    const size_t count = due.size();
    auto ownAhead = [&](size_t j) {
      return ahead[j % AHEAD_SLOTS] && due[j].d->homeThread.load(std::memory_order_relaxed) == here;
    };
    for (size_t j = 0; j < std::min<size_t>(2, count); ++j)
      ahead[j] = due[j].transport.lock();
    for (size_t i = 0; i < count; ++i)
    {
      if (i + 4 < count)
        prefetchAddresses(due[i + 4]);
      if (i + 2 < count)
      {
        ahead[(i + 2) % AHEAD_SLOTS] = due[i + 2].transport.lock();
        if (ownAhead(i + 2))
          due[i + 2].d->prefetchRound(0);
      }
      if (i + 1 < count && ownAhead(i + 1))
        due[i + 1].d->prefetchRound(1);
      Entry& entry = due[i];
      // The transport keeps its D: while the lock holds, the D lives.
      const std::shared_ptr<TransportManagerQIODevice> keepAlive = std::move(ahead[i % AHEAD_SLOTS]);
      if (!keepAlive)
        continue;
      if (entry.d->homeThread.load(std::memory_order_relaxed) == here)
      {
        entry.d->runWokenRound(&entry.transport);
        ++ranHere;
        continue;
      }
      std::shared_ptr<WokenRounds> target = std::atomic_load(&entry.d->ioRounds);
      if (!target || target.get() == this)
      {
        // Not started on its thread yet: the round is posted behind the start.
        QMetaObject::invokeMethod(
          entry.d,
          [weak = std::move(entry.transport)]() mutable {
            if (const auto transport = weak.lock())
              transport->d->runWokenRound(&weak);
          },
          Qt::QueuedConnection);
        continue;
      }
      auto it = std::find_if(elsewhere.begin(), elsewhere.end(),
                             [&target](const Pending& batch) { return batch.target == target; });
      if (it == elsewhere.end())
        it = elsewhere.insert(elsewhere.end(), Pending{std::move(target), {}, 0});
      it->entries.push_back(std::move(entry));
    }
    for (Pending& batch : elsewhere)
    {
      if (!batch.entries.empty())
        batch.target->add(batch.entries, m_holds == 0);
    }
    return ranHere;
  }

  TransportManagerQIODevice::RoundsHold::RoundsHold(bool active) : m_active(active)
  {
    if (m_active)
      D::WokenRounds::forThisThread()->hold();
  }

  TransportManagerQIODevice::RoundsHold::~RoundsHold()
  {
    if (m_active)
      D::WokenRounds::forThisThread()->release();
  }
}
