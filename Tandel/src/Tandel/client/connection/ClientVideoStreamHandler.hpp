// Tandel/client/connection/ClientVideoStreamHandler.hpp - the video receiver of
// a client connection: stream 6 messages go to the video streams of the
// document that their wire id names.
#pragma once

#include <Tandel/client/replica/ClientDocumentConnectionVideoStreams.hpp>
#include <Tandel/video/VideoStreamHandlerImpl.hpp>

#include <cstdint>
#include <memory>

namespace Tandel
{
  class ClientToServerConnectionInternal;

  /// Made once per connection at its first connected handshake and kept
  /// across reconnects; its actions run in the connection's idle step.
  class ClientVideoStreamHandler final
    : public VideoStreamHandlerImpl<ClientDocumentConnectionVideoStreams, ClientToServerConnectionInternal>
  {
  public:
    ClientVideoStreamHandler(ClientToServerConnectionInternal* connection,
                             std::shared_ptr<Brisko::TransportManager> transport, uint32_t protocolVersion,
                             uint32_t connectionId);
    ~ClientVideoStreamHandler() override;

    /// Queues the received actions and asks the connection for the update
    /// that runs them.
    void receiveData(int stream, const QByteArray& data) override;

  protected:
    /// The video streams of the document connection that the connection's
    /// document handler knows under the wire id.
    std::shared_ptr<ClientDocumentConnectionVideoStreams> requestVideoStreamsFromHost(uint32_t wireId) override;
  };
} // namespace Tandel
