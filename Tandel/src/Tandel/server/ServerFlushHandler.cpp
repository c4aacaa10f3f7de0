#include <Tandel/server/ServerFlushHandler.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/messages/EngineMessagesFlush.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageStatistics.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/server/ChangesStored.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Brisko/TransportManager.hpp>

#include <Async/Future.hpp>
#include <Async/ScopeGuard.hpp>

#include <Torvik/log/Trace.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QString>
#include <QtCore/QTimer>

#include <algorithm>
#include <chrono>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tandel
{
  namespace
  {
    /// Counts one request as under way until it is answered early or its
    /// answer step goes: the step may also be dropped unrun when a step
    /// before it fails.
    class InFlightMark
    {
    public:
      explicit InFlightMark(std::shared_ptr<std::atomic<int>> count) : m_count(std::move(count)) { ++*m_count; }
      InFlightMark(InFlightMark&& other) noexcept = default;
      InFlightMark(const InFlightMark&) = delete;
      InFlightMark& operator=(const InFlightMark&) = delete;
      InFlightMark& operator=(InFlightMark&&) = delete;
      ~InFlightMark() { release(); }

      /// Counts the request off; once. The early answer and the answer step
      /// never run at the same time (the step runs after the early answer's
      /// thread queued it).
      void release()
      {
        if (m_count)
          --*m_count;
        m_count.reset();
      }

    private:
      std::shared_ptr<std::atomic<int>> m_count;
    };

    QByteArray flushResponsePacket(uint32_t flushId, uint32_t protocolVersion)
    {
      Wendrel::BundleCore bundle;
      MessageWriter writer(bundle, nullptr, protocolVersion);
      MessageFlushResponse response;
      response.flushId = flushId;
      response.write(writer);
      return bundle.packet();
    }

  } // namespace

  class ServerFlushHandler::Deadlines
  {
  public:
    struct Entry
    {
      std::chrono::steady_clock::time_point due;
      uint32_t flushId = 0;
      int timeoutMs = 0;
      /// Set once the request is answered or failed.
      std::shared_ptr<std::atomic<bool>> settled;
    };

    /// Drops the settled requests at the front.
    void dropSettled()
    {
      while (!entries.empty() && *entries.front().settled)
        entries.pop_front();
    }

    /// Starts the timer for the oldest unsettled request, if any.
    void arm()
    {
      dropSettled();
      if (entries.empty())
        return;
      const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(entries.front().due - std::chrono::steady_clock::now());
      timer.start(int(std::max<int64_t>(0, left.count())));
    }

    // Every request has the same time-out, so deadlines grow from front to
    // back and the front is the next one due. A list, not a deque: an empty
    // deque holds a block of half a kilobyte, in every connection, though
    // most connections never have a flush under way.
    std::list<Entry> entries;
    QTimer timer;
  };

  ServerFlushHandler::ServerFlushHandler(ServerToClientConnection& connection,
                                         std::shared_ptr<Brisko::TransportManager> transport)
    : m_connection(connection), m_transport(std::move(transport)), m_deadlines(std::make_unique<Deadlines>())
  {
    m_deadlines->timer.setSingleShot(true);
    QObject::connect(&m_deadlines->timer, &QTimer::timeout, [this] { checkDeadlines(); });
    if (!m_transport)
      return;
    m_transport->setPreventStarvation(ServerToClientConnection::STREAM_FLUSH, false);
    m_transport->setReceiver(ServerToClientConnection::STREAM_FLUSH, this);
  }

  ServerFlushHandler::~ServerFlushHandler()
  {
    if (m_transport && m_transport->receiver(ServerToClientConnection::STREAM_FLUSH) == this)
      m_transport->setReceiver(ServerToClientConnection::STREAM_FLUSH, nullptr);
  }

  qsizetype ServerFlushHandler::receiveSlice(int stream, const QByteArray& data, qsizetype offset, const Budget& budget)
  {
    try
    {
      return readBundle(stream, data, offset, budget);
    }
    catch (const std::exception& error)
    {
      // A broken flush stream is a broken client: the requests read so far
      // keep their answers, the rest of the bundle goes with the connection.
      Torvik::Trace::error("ServerFlushHandler::receiveData # %u # %s", m_connection.connectionId(), error.what());
      m_connection.stopAfterError(QStringLiteral("Problem in flush handler: %1").arg(QString::fromUtf8(error.what())));
    }
    return data.size();
  }

  qsizetype ServerFlushHandler::readBundle(int stream, const QByteArray& data, qsizetype offset, const Budget& budget)
  {
    if (stream != ServerToClientConnection::STREAM_FLUSH)
      throw std::invalid_argument("ServerFlushHandler::receiveData # Wrong stream index");
    const std::shared_ptr<TandelServer> server = m_connection.server().lock();
    const int limit = server ? server->settings().maxFlushesInFlight() : 0;
    const int rate = server ? server->settings().maxFlushesPerSecond() : 0;
    const Wendrel::BundleCore bundle(tail(data, offset));
    MessageReader reader(bundle, m_connection.statistics(), m_connection.protocolVersion());
    while (!reader.atEnd())
    {
      if (reader.readMessageType() != MESSAGE_FLUSH)
        throw std::invalid_argument("ServerFlushHandler::receiveData # Unknown message");
      MessageFlush request;
      request.read(reader);
      // Each request holds a chain of steps until it is answered: a client
      // that asks faster than the answers come is refused, so that it cannot
      // make the server hold work without end.
      if (limit > 0 && *m_inFlight >= limit)
        throw std::length_error("ServerFlushHandler::receiveData # Too many flushes in flight");
      if (rate > 0 && !m_rate.take(rate))
        throw std::length_error("ServerFlushHandler::receiveData # Too many flushes per second");
      processFlush(request.flushId);
      if (budget.exhausted())
        return offset + qsizetype(reader.pos());
    }
    return data.size();
  }

  void ServerFlushHandler::checkDeadlines()
  {
    Deadlines::Entry oldest;
    do
    {
      m_deadlines->dropSettled();
      if (m_deadlines->entries.empty())
        return;
      oldest = m_deadlines->entries.front();
      if (oldest.due > std::chrono::steady_clock::now())
      {
        m_deadlines->arm();
        return;
      }
      // An early answer may settle the request on the store's thread
      // meanwhile: the one that sets the mark first has it.
    } while (oldest.settled->exchange(true));
    m_deadlines->entries.clear();
    m_connection.stopAfterError(
      QStringLiteral("Flush %1 failed: the document store could not write the changes within %2 ms")
        .arg(oldest.flushId)
        .arg(oldest.timeoutMs));
  }

  int ServerFlushHandler::flushesInFlight() const { return *m_inFlight; }

  void ServerFlushHandler::processFlush(uint32_t flushId)
  {
    const std::shared_ptr<TandelServer> server = m_connection.server().lock();
    if (!server)
      throw std::runtime_error("ServerFlushHandler::processFlush # Server not found");

    // The request waits until the work the client caused before it has run
    // on every executor that may hold some, and the store reports it durable
    // (ChangesStored.hpp). What the store reported when it could not make
    // the changes durable is written before the answer step runs.
    auto storeFailure = std::make_shared<std::string>();
    const bool waitsForStore = server->db() != nullptr;

    // The request is settled once, by the early answer, the chain or the
    // time-out, whichever comes first; the chain and the time-out run on the
    // main thread. The answer carries only the id, so a flush the store
    // cannot honour is reported by stopping the connection with the reason:
    // the client's flush then fails with that text instead of waiting for
    // an answer that never comes.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    const std::weak_ptr<ServerToClientConnection> weakConnection = m_connection.weak_from_this();
    const int timeoutMs = server->settings().flushDurableTimeoutMs();
    if (waitsForStore && timeoutMs > 0)
    {
      m_deadlines->entries.push_back(
        {std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs), flushId, timeoutMs, settled});
      if (!m_deadlines->timer.isActive())
        m_deadlines->arm();
    }
    auto mark = std::make_shared<InFlightMark>(m_inFlight);
    auto answeredEarly = std::make_shared<std::atomic<bool>>(false);
    const uint64_t place = m_started++;
    // Where the thread that saw the changes durable can tell that nothing
    // else is left, it answers at once, through the transport (which takes
    // messages from any thread), and the main thread only counts the answer
    // afterwards: the answer is spared a wake of the main thread. The early
    // answer holds only what may be used and released on that thread (the
    // wait releases it on the main thread).
    //
    // The answers of one connection leave in the order of their requests:
    // an early answer goes only once every earlier request's answer has
    // gone (all `place` of them counted); otherwise the answer waits for the
    // main thread, behind the earlier answers queued there.
    Async::Function<bool()> early;
    if (waitsForStore && m_transport)
    {
      early = [settled, answeredEarly, mark, answered = m_answered, place, transport = m_transport,
               packet = flushResponsePacket(flushId, m_connection.protocolVersion())] {
        if (answered->load(std::memory_order_acquire) != place)
          return false;
        if (settled->exchange(true))
          return true;
        answeredEarly->store(true);
        mark->release();
        if (transport->state() == Brisko::TransportManager::STATE_CONNECTED)
          transport->addDataToWriteStream(ServerToClientConnection::STREAM_FLUSH, packet);
        answered->fetch_add(1, std::memory_order_release);
        return true;
      };
    }
    Async::Future<Async::Unit> chain = whenChangesStored(*server, storeFailure, std::move(early));
    // The wait completes on the main thread, in the task that the thread
    // which saw the changes durable queued there: the answer is sent in that
    // same task unless it went early.
    std::move(chain).thenValue([weakConnection, flushId, settled, answeredEarly, storeFailure, answered = m_answered,
                                mark = std::move(mark)] {
      const auto connection = weakConnection.lock();
      if (settled->exchange(true))
      {
        // Answered early (counted here, on the connection's thread) or
        // timed out.
        mark->release();
        if (*answeredEarly && connection && connection->statistics())
          connection->statistics()->incrementSentMessageCount(MESSAGE_FLUSH_RESPONSE);
        return;
      }
      mark->release();
      // This request's turn is over once this step ends, whatever it sends:
      // a later one may answer early from then on.
      const auto turnOver = Async::makeGuard([&] { answered->fetch_add(1, std::memory_order_release); });
      if (!connection || !connection->flushHandler())
        return;
      if (!storeFailure->empty())
      {
        connection->stopAfterError(QStringLiteral("Flush %1 failed: the document store could not write the changes: %2")
                                     .arg(flushId)
                                     .arg(QString::fromStdString(*storeFailure)));
        return;
      }
      MessageFlushResponse response;
      response.flushId = flushId;
      connection->sendMessage(ServerToClientConnection::STREAM_FLUSH, response);
    });
  }
} // namespace Tandel
