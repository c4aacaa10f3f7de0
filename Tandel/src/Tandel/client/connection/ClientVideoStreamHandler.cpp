/*
 * Connects the shared video stream code to a client connection. Received data goes to the base
 * class first, and then the connection is asked for a processing pass that runs what was queued.
 * When streams are needed for a wire id, they are looked up through the connection's document
 * handler, so the document must already be known there.
 */
#include <Tandel/client/connection/ClientVideoStreamHandler.hpp>

#include <Tandel/client/connection/ClientDocumentHandler.hpp>
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <typeinfo>
#include <utility>

namespace Tandel
{
  ClientVideoStreamHandler::ClientVideoStreamHandler(ClientToServerConnectionInternal* connection,
                                                     std::shared_ptr<Brisko::TransportManager> transport,
                                                     uint32_t protocolVersion, uint32_t connectionId)
    : VideoStreamHandlerImpl(connection, std::move(transport), protocolVersion, connectionId)
  {
  }

  ClientVideoStreamHandler::~ClientVideoStreamHandler() { m_streamsByWireId.clear(); }

  void ClientVideoStreamHandler::receiveData(int stream, const QByteArray& data)
  {
    VideoStreamHandlerImpl::receiveData(stream, data);
    if (m_connection)
      m_connection->requestProcessing();
  }

  std::shared_ptr<ClientDocumentConnectionVideoStreams>
  ClientVideoStreamHandler::requestVideoStreamsFromHost(uint32_t wireId)
  {
    const QByteArray name = className();
    std::shared_ptr<DocumentConnection> document;
    // A missing connection, a missing document handler and an unknown wire id all end in the same
    // error and a null result.
    if (m_connection)
      if (auto handler = m_connection->documentHandler())
        document = handler->documentConnectionByWireId(wireId);
    if (!document)
    {
      Torvik::Trace::error(
        "%s::documentVideoStreamsByWireId Can't get document connection for document with wire id %u", name.constData(),
        wireId);
      return nullptr;
    }
    auto streams = document->videoStreams();
    if (!streams)
    {
      // Dereferenced so that typeid can name the object's actual class in the log rather than the
      // pointer type.
      const auto& connection = *document;
      Torvik::Trace::error("%s::documentVideoStreamsByWireId %s::videoStreams() returned nullptr Document wire id %u",
                           name.constData(), Torvik::StringUtils::demangle(typeid(connection).name()).constData(),
                           wireId);
    }
    // May be null: the case is logged above but still passed on, so the caller has to check.
    return streams;
  }
} // namespace Tandel
