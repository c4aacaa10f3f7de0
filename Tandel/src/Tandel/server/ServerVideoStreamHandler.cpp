// Tandel/server/ServerVideoStreamHandler.cpp - the receiver of stream 6 of one
// server-to-client connection.
#include <Tandel/server/ServerVideoStreamHandler.hpp>

#include <Tandel/docstream/ServerDocumentHandler.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include <typeinfo>

namespace Tandel
{
  ServerVideoStreamHandler::ServerVideoStreamHandler(ServerToClientConnection& connection,
                                                     std::shared_ptr<Brisko::TransportManager> transport,
                                                     uint32_t protocolVersion, uint32_t connectionId)
    : VideoStreamHandlerImpl(&connection, std::move(transport), protocolVersion, connectionId),
      m_thread(QThread::currentThread())
  {
  }

  ServerVideoStreamHandler::~ServerVideoStreamHandler()
  {
    // The server's own thread, which need not be the application's (a
    // server run on a thread of its own, as a service or a benchmark runs
    // it): the one the handler was made on.
    if (QThread::currentThread() != m_thread)
      Torvik::Trace::error("ServerVideoStreamHandler::~ServerVideoStreamHandler # %u # Destroyed off the main thread",
                           connectionId());
  }

  void ServerVideoStreamHandler::receiveData(int stream, const QByteArray& data)
  {
    VideoStreamHandler::receiveData(stream, data);
    processIncomingMessages();
  }

  std::shared_ptr<ServerDocumentConnectionVideoStreams>
  ServerVideoStreamHandler::requestVideoStreamsFromHost(uint32_t wireId)
  {
    const QByteArray name = className();
    // The document handler is made after this handler (and not at all in
    // the transport test mode), so it is looked up now.
    const auto documents = m_connection ? std::dynamic_pointer_cast<ServerDocumentHandler>(
                                            m_connection->receiver(ServerToClientConnection::STREAM_DOCUMENT))
                                        : nullptr;
    const auto documentConnection = documents ? documents->documentConnectionByWireId(wireId) : nullptr;
    if (!documentConnection)
    {
      Torvik::Trace::error(
        "%s::documentVideoStreamsByWireId Can't get document connection for document with wire id %u", name.constData(),
        wireId);
      return nullptr;
    }
    auto streams = documentConnection->videoStreams();
    if (!streams)
    {
      const auto& connection = *documentConnection;
      const QByteArray connectionClass = Torvik::StringUtils::demangle(typeid(connection).name());
      Torvik::Trace::error("%s::documentVideoStreamsByWireId %s::videoStreams() returned nullptr Document wire id %u",
                           name.constData(), connectionClass.constData(), wireId);
    }
    return streams;
  }
} // namespace Tandel
