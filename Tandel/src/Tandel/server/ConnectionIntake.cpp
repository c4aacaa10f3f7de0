#include <Tandel/server/ConnectionIntake.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/messages/SlicedReceiver.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Brisko/TransportManager.hpp>
#include <Brisko/TransportManagerQIODevice.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <chrono>
#include <deque>
#include <exception>

namespace Tandel
{
  namespace
  {
    using Clock = SlicedReceiver::Clock;

    /// A received bundle (a copy of its bytes), or what is left of it. The
    /// receiver is null once it has gone.
    struct Pending
    {
      SlicedReceiver* receiver = nullptr;
      int stream = 0;
      QByteArray data;
      qsizetype offset = 0;
      /// The rest of the bundle that was being handled when the connection
      /// stopped: it is finished, as the stop's own bundle always was.
      bool finish = false;
    };

    /// One slice of a bundle (from `offset`) within `budget`; returns the
    /// offset of what is left.
    qsizetype sliceOf(SlicedReceiver& receiver, int stream, const QByteArray& data, qsizetype offset,
                      const SlicedReceiver::Budget& budget)
    {
      const qsizetype next = receiver.receiveSlice(stream, data, offset, budget);
      // A receiver always makes progress; one that did not would stall the
      // queue.
      return next > offset ? next : data.size();
    }

    /// `slice` for a bundle that waited: nobody is there to take an
    /// exception, so it is logged.
    qsizetype handOver(ServerToClientConnection& connection, SlicedReceiver& receiver, int stream,
                       const QByteArray& data, qsizetype offset, const SlicedReceiver::Budget& budget)
    {
      try
      {
        return sliceOf(receiver, stream, data, offset, budget);
      }
      catch (const std::exception& error)
      {
        // The receivers stop their connection on a fault of the peer; what
        // still throws is logged, and the rest of the bundle is dropped.
        Torvik::Trace::error("ConnectionIntake::deliver # %u # Stream %d # %s", connection.connectionId(), stream,
                             error.what());
      }
      return data.size();
    }
  } // namespace

  class ConnectionIntake::D
  {
  public:
    std::weak_ptr<ServerToClientConnection> connection;
    std::weak_ptr<ConnectionIntake> self;
    std::deque<Pending> queue;
    qint64 queuedBytes = 0;
    /// True from the first bundle handled at once in a turn of the event
    /// loop until the drain that the turn scheduled.
    bool turnOpen = false;
    /// The main-thread time the bundles handled at once took in this turn.
    Clock::duration spent{};
    /// True while a receiver runs, so that a bundle delivered meanwhile waits
    /// behind it.
    bool handling = false;
    bool drainScheduled = false;
    /// The figure the transport was last told (`report`).
    qint64 reportedBytes = 0;

    /// Tells the transport what waits here, so that it stops reading from
    /// the peer while this queue and its own backlog reach its pause mark
    /// and resumes below half: a peer that sends faster than its messages
    /// are handled waits in the carrier instead of filling this queue.
    void report(const ServerToClientConnection& connection)
    {
      if (queuedBytes == reportedBytes)
        return;
      reportedBytes = queuedBytes;
      if (const auto& transport = connection.transport())
        transport->setReceiverHeldBytes(queuedBytes);
    }

    /// A drain on the next turn of the event loop, once.
    void schedule()
    {
      if (drainScheduled)
        return;
      drainScheduled = true;
      const std::weak_ptr<ConnectionIntake> weak = self;
      QTimer::singleShot(0, [weak] {
        if (const auto intake = weak.lock())
          intake->d->drain();
      });
    }

    void enqueue(ServerToClientConnection& connection, SlicedReceiver& receiver, int stream, const QByteArray& data,
                 qsizetype offset)
    {
      const qsizetype size = data.size() - offset;
      const std::shared_ptr<TandelServer> server = connection.server().lock();
      const int32_t limit = server ? server->settings().maxQueuedInputBytes() : 0;
      if (limit > 0 && queuedBytes + size > limit && !connection.isClosing())
      {
        // The peer sends faster than its messages are handled.
        clearAll();
        connection.stopAfterError(QStringLiteral("Too much received data waiting"));
        return;
      }
      // A deep copy: the transport's bytes are valid only during its call.
      queue.push_back(
        Pending{&receiver, stream, QByteArray(data.constData() + offset, int(size)), 0, connection.isClosing()});
      queuedBytes += size;
      report(connection);
      schedule();
    }

    /// Asks for the drain that ends the current turn when it goes (once
    /// per turn: schedule() asks only once).
    struct TurnClose
    {
      explicit TurnClose(D& owner) : d(owner) {}
      TurnClose(const TurnClose&) = delete;
      TurnClose& operator=(const TurnClose&) = delete;
      ~TurnClose()
      {
        if (d.turnOpen)
          d.schedule();
      }

      D& d;
    };

    /// One slice of the queue.
    void drain()
    {
      drainScheduled = false;
      turnOpen = false;
      const std::shared_ptr<ServerToClientConnection> held = connection.lock();
      if (!held)
      {
        clearAll();
        return;
      }
      if (queue.empty())
        return;
      // Held: a receiver may drop the connection, and with it this intake.
      const std::shared_ptr<ConnectionIntake> keep = self.lock();
      const SlicedReceiver::Budget budget(Clock::now() + std::chrono::milliseconds(SLICE_MS));
      // The bundles of a slice are handled back to back: what they fan out
      // to other connections leaves as one write per connection when the
      // slice ends (a lone bundle's first writes leave while it runs).
      const Brisko::TransportManagerQIODevice::RoundsHold hold(queue.size() > 1);
      handling = true;
      while (!queue.empty())
      {
        // Once the connection stops, only the bundle it stopped in is
        // finished; what came after it is dropped.
        if (held->isClosing() && !queue.front().finish)
        {
          clearAll();
          break;
        }
        if (!queue.front().receiver)
        {
          queuedBytes -= queue.front().data.size() - queue.front().offset;
          queue.pop_front();
          continue;
        }
        // The receiver's call may add to the queue, forget entries or stop
        // the connection, which empties the queue; else the front stays the
        // front.
        const qsizetype before = queue.front().offset;
        const qsizetype after =
          handOver(*held, *queue.front().receiver, queue.front().stream, queue.front().data, before, budget);
        if (queue.empty())
          break;
        Pending& front = queue.front();
        front.offset = after;
        if (after >= front.data.size())
        {
          queuedBytes -= front.data.size() - before;
          queue.pop_front();
        }
        else
        {
          queuedBytes -= after - before;
        }
        if (budget.exhausted())
          break;
      }
      handling = false;
      report(*held);
      if (!queue.empty())
        schedule();
    }

    void clearAll()
    {
      queue.clear();
      queuedBytes = 0;
    }
  };

  ConnectionIntake::ConnectionIntake(std::weak_ptr<ServerToClientConnection> connection) : d(std::make_unique<D>())
  {
    d->connection = std::move(connection);
  }

  ConnectionIntake::~ConnectionIntake() = default;

  qint64 ConnectionIntake::queuedBytes() const { return d->queuedBytes; }

  void ConnectionIntake::clear(bool keepCurrent)
  {
    // The bundle being handled stays, marked to be finished; its slice
    // holds no reference into the queue across the receiver's call.
    if (keepCurrent && d->handling && !d->queue.empty())
    {
      Pending current = std::move(d->queue.front());
      d->clearAll();
      current.finish = true;
      d->queuedBytes = current.data.size() - current.offset;
      d->queue.push_back(std::move(current));
    }
    else
    {
      d->clearAll();
    }
    if (const auto connection = d->connection.lock())
      d->report(*connection);
  }

  void ConnectionIntake::forget(const SlicedReceiver& receiver)
  {
    for (Pending& pending : d->queue)
    {
      if (pending.receiver == &receiver)
        pending.receiver = nullptr;
    }
  }

  void ConnectionIntake::deliver(SlicedReceiver& receiver, int stream, const QByteArray& data)
  {
    // Held for the call: a receiver may make the server drop the connection.
    const std::shared_ptr<ServerToClientConnection> connection = d->connection.lock();
    if (!connection)
    {
      receiver.receiveWhole(stream, data);
      return;
    }
    if (connection->isClosing())
      return;
    if (d->self.expired())
      d->self = weak_from_this();
    const std::shared_ptr<ConnectionIntake> keep = d->self.lock();
    if (!d->queue.empty() || d->handling)
    {
      d->enqueue(*connection, receiver, stream, data, 0);
      return;
    }
    if (!d->turnOpen)
    {
      // The bundles that one turn of the event loop delivers share one
      // slice of main-thread time; the drain the turn schedules ends it.
      d->turnOpen = true;
      d->spent = Clock::duration::zero();
    }
    // That drain is asked for once the bundle is handled (or has failed),
    // not before: asking posts an event to this thread and so writes its
    // wake-up descriptor, a system call that would otherwise come before
    // everything the bundle sends on (the first rounds of a change fanned
    // out to its readers). It runs in the next turn either way.
    const D::TurnClose close(*d);
    const Clock::duration slice = std::chrono::milliseconds(SLICE_MS);
    qsizetype offset = 0;
    if (d->spent < slice)
    {
      // What the receiver throws reaches the transport's call, as it would
      // without the queue.
      const Clock::time_point start = Clock::now();
      d->handling = true;
      try
      {
        offset = sliceOf(receiver, stream, data, 0, SlicedReceiver::Budget(start + slice - d->spent));
      }
      catch (...)
      {
        d->handling = false;
        d->spent += Clock::now() - start;
        throw;
      }
      d->handling = false;
      d->spent += Clock::now() - start;
      if (offset >= data.size())
        return;
    }
    d->enqueue(*connection, receiver, stream, data, offset);
  }
} // namespace Tandel
