// Tandel/client/connection/ClientFlushHandler.cpp
#include <Tandel/client/connection/ClientFlushHandler.hpp>

#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/messages/EngineMessagesFlush.hpp>
#include <Tandel/messages/MessageReader.hpp>

#include <Async/Future.hpp>
#include <Async/Promise.hpp>
#include <Brisko/TransportManager.hpp>
#include <Torvik/log/Trace.hpp>

#include <Wendrel/BundleCore.hpp>

#include <deque>
#include <stdexcept>
#include <vector>

namespace Tandel
{
  // Answers pass through two stages: receiveData only collects their ids in received, and
  // processFlushResponses later matches them against pending.
  class ClientFlushHandler::D
  {
  public:
    struct Pending
    {
      uint32_t id;
      Async::Promise<Async::Unit> promise;
    };

    ClientToServerConnectionInternal* connection = nullptr;
    std::shared_ptr<Brisko::TransportManager> transport;
    uint32_t nextFlushId = 0;
    // Ordered by rising id, because flush appends each new id at the back; the matching of answers
    // relies on this.
    std::deque<Pending> pending;
    std::vector<uint32_t> received;
  };

  ClientFlushHandler::ClientFlushHandler(ClientToServerConnectionInternal* connection,
                                         std::shared_ptr<Brisko::TransportManager> transport)
    : m_d(std::make_unique<D>())
  {
    m_d->connection = connection;
    m_d->transport = std::move(transport);
    m_d->transport->setPreventStarvation(10, false);
    m_d->transport->setReceiver(10, this);
  }

  ClientFlushHandler::~ClientFlushHandler()
  {
    // Another receiver may have taken over stream 10 in the meantime; its binding is left alone.
    if (m_d->transport && m_d->transport->receiver(10) == this)
      m_d->transport->setReceiver(10, nullptr);
  }

  Async::Future<Async::Unit> ClientFlushHandler::flush()
  {
    auto message = std::make_shared<MessageFlush>();
    message->flushId = m_d->nextFlushId++;
    // Listed before the message is queued, so the flush is already waiting when its answer comes.
    m_d->pending.push_back({message->flushId, Async::Promise<Async::Unit>()});
    auto future = m_d->pending.back().promise.getFuture();
    m_d->connection->enqueueMessage(10, std::move(message));
    return future;
  }

  void ClientFlushHandler::receiveData(int stream, const QByteArray& bytes)
  {
    if (stream != 10 || !m_d->connection)
      return;
    const Wendrel::BundleCore bundle(bytes);
    MessageReader reader(bundle, m_d->connection->statistics(), m_d->connection->protocolVersion());
    try
    {
      // One bundle may hold several answers; a single request for processing follows once all of
      // them have been read.
      while (!reader.atEnd())
      {
        const uint32_t type = reader.readMessageType();
        // The throw is caught below, so nothing after the unexpected message is read.
        if (type != MESSAGE_FLUSH_RESPONSE)
          throw std::invalid_argument(std::string("unexpected message ") + messageTypeName(type));
        MessageFlushResponse response;
        response.read(reader);
        m_d->received.push_back(response.flushId);
      }
      m_d->connection->requestProcessing();
    }
    catch (const std::exception& error)
    {
      // A peer that sends this is not an engine server: never let it throw
      // into the transport.
      Torvik::Trace::error("ClientFlushHandler::receiveData # %s", error.what());
      m_d->connection->stopAfterError(
        QStringLiteral("Problem in flush handler: %1").arg(QString::fromUtf8(error.what())));
    }
  }

  void ClientFlushHandler::processFlushResponses()
  {
    // Taken out first: completing a flush may run code that flushes again.
    std::vector<uint32_t> responses;
    responses.swap(m_d->received);
    for (uint32_t id : responses)
    {
      if (m_d->pending.empty())
      {
        Torvik::Trace::error("ClientFlushHandler::processFlushResponses # Unknown flush response %u", id);
        continue;
      }
      // Answers are expected in the order of the requests, so an answer to a later flush means
      // that earlier ones were missed. With 3, 4 and 5 waiting, answer 5 fails 3 and 4 and then
      // completes 5; answer 2 fails nothing and is only traced.
      while (!m_d->pending.empty() && m_d->pending.front().id < id)
      {
        // Moved out and popped before its promise completes, because code run by the promise may
        // call flush and append to pending.
        auto entry = std::move(m_d->pending.front());
        m_d->pending.pop_front();
        entry.promise.setException(std::runtime_error("Flush response not received"));
      }
      // Every waiting id was lower than this one and has just failed, so nothing is left to match.
      if (m_d->pending.empty())
        continue;
      if (m_d->pending.front().id == id)
      {
        auto entry = std::move(m_d->pending.front());
        m_d->pending.pop_front();
        entry.promise.setValue(Async::Unit());
      }
      else
        Torvik::Trace::error("ClientFlushHandler::processFlushResponses # Unknown flush response %u", id);
    }
  }

  void ClientFlushHandler::failAll(const QString& text)
  {
    // Moved to a local first: a flush begun by code that reacts to a failure joins the emptied
    // queue and is not failed by this loop. The clear makes sure that the moved-from queue is
    // empty, and the collected ids go too, since their flushes are no longer waiting.
    auto pending = std::move(m_d->pending);
    m_d->pending.clear();
    m_d->received.clear();
    for (auto& entry : pending)
      entry.promise.setException(std::runtime_error(text.toStdString()));
  }

  int ClientFlushHandler::pendingFlushCount() const { return int(m_d->pending.size()); }
} // namespace Tandel
