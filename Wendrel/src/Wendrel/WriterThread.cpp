/*
 * Drains a queue of tagged chunk lists into the owner's socket on a thread of its own. Callers add
 * entries or callbacks under one mutex and wake the loop, which runs waiting callbacks before it
 * takes the next entry. It lets go of that mutex before taking the owner's write mutex, so callers
 * can go on queueing during a slow write. With nothing to do it checks whether a ping is due or
 * has gone unanswered. A ping timeout or a failed write sends "error" and ends the loop.
 */
#include <Wendrel/WriterThread.hpp>

#include <Wendrel/ConnectionThread.hpp>
#include <Wendrel/SessionSettings.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/TCPSocket.hpp>
#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QMap>

#include <algorithm>
#include <atomic>

namespace Wendrel
{
  namespace
  {
    struct Entry
    {
      QList<QByteArray> chunks;
      QByteArray tag;
    };

    int64_t lengthOf(const QList<QByteArray>& chunks)
    {
      int64_t n = 0;
      for (const auto& chunk : chunks)
        n += chunk.size();
      return n;
    }
  }

  // State shared by the callers and the loop. `mutex` guards `queue` and `updates`; `running` and
  // `buffered` are atomic because they are also used without it. `buffered` counts the bytes still
  // queued, so an entry taken for sending no longer counts.
  class WriterThread::D
  {
  public:
    explicit D(ConnectionThread* o) : owner(o) {}
    Torvik::Mutex mutex;
    Torvik::Condition condition;
    QList<Entry> queue;
    QMap<QString, std::function<void()>> updates;
    ConnectionThread* owner;
    std::atomic<bool> running{true};
    std::atomic<int64_t> buffered{0};
  };

  WriterThread::WriterThread(ConnectionThread* owner)
    : Torvik::Thread(QStringLiteral("WendrelWriter")), m_d(std::make_unique<D>(owner))
  {
    eventAddOut("error");
    eventAddOut("data-written");
  }

  // The loop works on `m_d` until it returns, so the thread has to end before the members are
  // destroyed.
  WriterThread::~WriterThread()
  {
    stop();
    waitEnd(0);
  }

  void WriterThread::writeData(const QList<QByteArray>& chunks, const QByteArray& tag)
  {
    Torvik::Guard guard(m_d->mutex);
    m_d->queue.append(Entry{chunks, tag});
    m_d->buffered += lengthOf(chunks);
    m_d->condition.wakeAll();
  }

  void WriterThread::writeData(const QByteArray& data, const QByteArray& tag)
  {
    writeData(QList<QByteArray>{data}, tag);
  }

  void WriterThread::removeFromBuffer(const QByteArray& tag)
  {
    Torvik::Guard guard(m_d->mutex);
    for (auto it = m_d->queue.begin(); it != m_d->queue.end();)
    {
      if (it->tag == tag)
      {
        m_d->buffered -= lengthOf(it->chunks);
        it = m_d->queue.erase(it);
      }
      else
      {
        ++it;
      }
    }
  }

  void WriterThread::update(const QString& key, std::function<void()> callback)
  {
    if (!callback)
      return;
    Torvik::Guard guard(m_d->mutex);
    m_d->updates.insert(key, std::move(callback));
    m_d->condition.wakeAll();
  }

  void WriterThread::stop()
  {
    m_d->running = false;
    m_d->condition.wakeAll(m_d->mutex);
  }

  int64_t WriterThread::bufferedDataSize() const { return m_d->buffered.load(); }

  void WriterThread::childLoop()
  {
    ConnectionThread& owner = *m_d->owner;
    m_d->running = true;
    bool pingOutstanding = false;
    Torvik::TimeStamp pingTime;
    uint32_t pingRx = 0;
    m_d->mutex.lock();
    // Callbacks registered before the loop starts are dropped here, while queued entries are kept.
    m_d->updates.clear();
    while (m_d->running)
    {
      Torvik::TCPSocket* socket = owner.socket();
      while (m_d->running && m_d->updates.isEmpty() && m_d->queue.isEmpty())
      {
        // Keep-alive: only once the peer has shown that it answers pings.
        if (owner.usePing() && owner.isPongSeen())
        {
          const double idle = owner.lastPacketTimestamp().sinceSecondsD();
          const double timeout = owner.timeoutSeconds();
          const double pingIdle = SessionSettings::pingIdleSeconds();
          const uint32_t rx = owner.rxBytes();
          // A ping has failed only if no byte has arrived since it was queued and the silence
          // exceeds the timeout. The ping's own age must also exceed the timeout less the ping
          // idle time: with 30 and 10 seconds, more than 20.
          if (pingOutstanding && idle > timeout && pingTime.sinceSecondsD() + pingIdle > timeout && rx == pingRx)
          {
            Torvik::Trace::error("%s:%d: Ping timeout, disconnecting", owner.hostName().toUtf8().constData(),
                                 owner.port());
            if (socket)
              socket->close();
            m_d->running = false;
            eventSend("error");
            m_d->mutex.unlock();
            return;
          }
          if (idle > pingIdle && !pingOutstanding)
          {
            // The mutex is already held, so the entry goes into the queue directly. The 5 is the
            // length of "ping\n" and balances what is subtracted when the entry is taken out.
            m_d->queue.prepend(Entry{{QByteArray("ping\n")}, QByteArray("ping")});
            m_d->buffered += 5;
            pingTime = Torvik::TimeStamp::currentTime();
            pingOutstanding = true;
            pingRx = rx;
            break;
          }
          // Any traffic after the ping settles it, not just a pong.
          if (idle <= pingIdle || rx > pingRx)
            pingOutstanding = false;
        }
        // The wait is bounded, so the ping conditions are looked at again even when nobody wakes
        // the loop.
        m_d->condition.wait(m_d->mutex, 1000);
      }
      if (!m_d->running)
        break;
      if (!m_d->updates.isEmpty())
      {
        QMap<QString, std::function<void()>> callbacks;
        // Taking the whole map at once lets the callbacks run without the queue mutex, so they may
        // call `writeData` or `update` themselves. They run in the order of their keys, not of
        // registration.
        callbacks.swap(m_d->updates);
        m_d->mutex.unlock();
        {
          Torvik::Guard guard(owner.writeMutex());
          for (auto& callback : callbacks)
            callback();
        }
        m_d->mutex.lock();
        continue;
      }
      if (m_d->queue.isEmpty())
        continue;
      Entry entry = m_d->queue.takeFirst();
      m_d->buffered -= lengthOf(entry.chunks);
      m_d->mutex.unlock();
      {
        Torvik::Guard guard(owner.writeMutex());
        bool failed = false;
        for (const QByteArray& chunk : entry.chunks)
        {
          // A chunk of 40000 bytes goes out as pieces of 16384, 16384 and 7232 bytes; an empty
          // chunk writes nothing.
          for (int offset = 0; offset < chunk.size() && !failed; offset += PIECE_SIZE)
          {
            const int n = std::min(PIECE_SIZE, int(chunk.size()) - offset);
            socket = owner.socket();
            // A missing socket and a short write both count as failure; the rest of the entry is
            // given up.
            if (!socket || socket->write(chunk.constData() + offset, n) != n)
            {
              failed = true;
              break;
            }
            // The time noted at queueing is replaced by the time of the write, so waiting for the
            // write mutex doesn't shorten the peer's time to answer.
            if (entry.tag == "ping")
              pingTime = Torvik::TimeStamp::currentTime();
            Torvik::BinaryData report;
            report.writeString(entry.tag);
            report.writeInt32(n);
            // Back to the start, so that listeners read the tag first.
            report.setPos(0);
            eventSend("data-written", report);
          }
          if (failed)
            break;
        }
        if (failed)
        {
          Torvik::Trace::debug("WriterThread::childLoop # Write error");
          // The outer loop sees the flag at its next test and ends; entries still in the queue
          // stay there.
          m_d->running = false;
          eventSend("error");
        }
      }
      m_d->mutex.lock();
    }
    m_d->mutex.unlock();
  }
}
