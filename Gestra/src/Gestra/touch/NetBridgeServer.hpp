// Gestra/touch/NetBridgeServer.hpp - publishes a screen's samples to network bridge clients.
#pragma once

#include <Torvik/thread/Thread.hpp>

#include <memory>

class QString;

namespace Gestra
{
  class SampleProvider;
  class TouchImageProvider;

  /// A thread that listens on host:port and gives every accepted socket a
  /// NetBridgeServerConnection. With auto-standby on, it closes the listening
  /// socket when the provider has produced no sample for more than 4 s, and
  /// opens it again at the first new sample. `start`, the accessors and the
  /// destructor belong to the application's thread.
  class NetBridgeServer : public Torvik::Thread
  {
  public:
    /// A port of 0 or less never listens; an empty host listens on the
    /// loopback address only.
    NetBridgeServer(const QString& host, int port, int sendTimeoutMs);
    /// Ends the server thread, then every connection.
    ~NetBridgeServer() override;

    /// False (logged for a null provider) when already started or without a provider.
    bool start(SampleProvider* provider);

    bool isListening() const;
    bool isAutoStandbyEnabled() const;
    void setAutoStandbyEnabled(bool enabled);

    TouchImageProvider* imageProvider() const;
    /// The connections read the hook again before every image.
    void setImageProvider(TouchImageProvider* provider);

    /// How long a connection waits for the rest of a client's message
    /// before it ends, in milliseconds (default 5000); for connections
    /// accepted from now on.
    int readTimeoutMs() const;
    void setReadTimeoutMs(int milliseconds);

  protected:
    void childLoop() override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Gestra
