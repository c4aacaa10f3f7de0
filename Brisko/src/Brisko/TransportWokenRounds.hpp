// Brisko/TransportWokenRounds.hpp - the write rounds woken on one thread.
//
// Not part of the library's interface: only the transport's own sources
// include it. A queued message wakes its connection's write round; the
// rounds woken during one event-loop pass of a thread run together at the
// pass's end (see TransportManagerQIODevice::D::wake), and those of
// connections on I/O threads go to those threads in batches, the last of
// them at the latest when the thread's loop is about to wait.
#pragma once

#include <Brisko/TransportManagerQIODevicePrivate.hpp>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Torvik
{
  class EpollEventDispatcher;
}

namespace Brisko
{
  class TransportManagerQIODevice::D::WokenRounds : public QObject
  {
  public:
    struct Entry
    {
      std::weak_ptr<TransportManagerQIODevice> transport;
      D* d;
      /// The transport's address, for prefetching only (it is not read
      /// without the weak pointer's lock).
      const TransportManagerQIODevice* object;
    };

    /// Made on the thread whose rounds it holds: it hears that thread's
    /// event dispatcher before the loop waits (handOver).
    WokenRounds();
    ~WokenRounds() override;

    /// The thread's rounds; the thread holds them until it ends.
    static const std::shared_ptr<WokenRounds>& forThisThread()
    {
      thread_local std::shared_ptr<WokenRounds> rounds = std::make_shared<WokenRounds>();
      return rounds;
    }

    /// Any thread: the rounds run in the next pass of this object's thread.
    void add(Entry entry)
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_due.push_back(std::move(entry));
      postLocked();
    }

    /// Another thread's rounds for this one. `single` tells whether they
    /// belong to one message fanned out (no RoundsHold on the sender): then
    /// a run here also takes the rounds that arrive while it runs, before
    /// this thread reads its sockets again (see run()).
    void add(std::vector<Entry>& entries, bool single)
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_due.insert(m_due.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
      m_dueSingle = single;
      postLocked();
    }

    /// On the thread that woke it: a round of a transport on an I/O
    /// thread, for that thread's rounds; false (the entry left as it is)
    /// while the transport has not started there. The rounds of one pass go
    /// there in batches as the pass goes on, so that a fan-out's first sends
    /// leave while it still queues the later ones; a lone round waits for
    /// the pass's end.
    bool addElsewhere(Entry& entry);

    /// On the thread that woke them: hands every round collected for an I/O
    /// thread in this pass over now. The dispatcher calls it before its
    /// loop waits for events, so that no round of a fan-out waits while
    /// this thread sleeps, whatever else the pass still had to do.
    /// `single`: as for add().
    void handOver(bool single = true);

    /// On this object's thread: RoundsHold's count of holds in place.
    void hold() { ++m_holds; }
    void release()
    {
      if (--m_holds == 0)
        handOver(false);
    }

  private:
    /// Rounds one pass collects for an I/O thread before it hands them
    /// over: the first batch, the second, and the largest.
    static constexpr size_t FIRST_HANDOVER = 1;
    static constexpr size_t SECOND_HANDOVER = 4;
    static constexpr size_t HANDOVER_BATCH = 32;
    /// Rounds a hold (RoundsHold) collects for an I/O thread at most
    /// before it hands them over all the same.
    static constexpr size_t HELD_BATCH = 512;
    /// Rounds one run takes at most, counting those that arrived while it
    /// ran (a single message's fan-out), before the thread reads its
    /// sockets again.
    static constexpr size_t SINGLE_RUN_ROUNDS = 4096;
    /// After a single message's run of at least this many rounds on this
    /// thread, its reads are gathered for GATHER_READS_US (see run()).
    static constexpr size_t GATHER_AFTER_ROUNDS = 64;
    static constexpr int GATHER_READS_US = 500;

    /// The rounds of one pass for one other thread.
    struct Pending
    {
      std::shared_ptr<WokenRounds> target;
      std::vector<Entry> entries;
      /// Rounds of this pass already handed over.
      size_t handed = 0;
    };

    void postLocked()
    {
      if (m_posted)
        return;
      m_posted = true;
      const auto runRounds = [this]() { run(); };
      QMetaObject::invokeMethod(this, runRounds, Qt::QueuedConnection);
    }

    void run();
    /// Runs the rounds taken from m_due; those of transports on other
    /// threads go to `elsewhere`, and from there to those threads. Returns
    /// how many ran on this thread.
    size_t runDue(std::vector<Entry>& due, std::vector<Pending>& elsewhere);
    static void handOverBeforeWait(void* rounds) { static_cast<WokenRounds*>(rounds)->handOver(); }

    static constexpr size_t AHEAD_SLOTS = 3;

    /// The thread's epoll dispatcher, which calls handOver directly before
    /// it waits; null under another dispatcher (its signal is heard then).
    QPointer<Torvik::EpollEventDispatcher> m_epoll;

    std::mutex m_mutex;
    std::vector<Entry> m_due;
    std::vector<Pending> m_elsewhere;
    bool m_posted = false;
    /// Whether the rounds added last were those of one message fanned out
    /// from another thread (add()).
    bool m_dueSingle = false;
    /// Holds in place on this object's thread (RoundsHold); only that
    /// thread reads or writes it.
    int m_holds = 0;
  };
}
