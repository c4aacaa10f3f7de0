// Gestra/touch/NetBridgeServerConnection.hpp - one client of the network bridge
// server, on a thread of its own.
#pragma once

#include <Gestra/touch/ServerThread.hpp>

#include <memory>

namespace Gestra
{
  class NetBridgeServer;

  /// Speaks the bridge protocol with one client: camera info and frame rate
  /// at the start and then regularly, samples once requested (up to ten per
  /// message), camera images when asked for. Every message from the client
  /// is bounded in size and must arrive within the read time-out; a message
  /// that breaks either rule ends the connection, since the stream can no
  /// longer be followed.
  class NetBridgeServerConnection : public ServerThread
  {
  public:
    /// `server` (may be null) gives the image hook and the read time-out.
    NetBridgeServerConnection(SampleProvider* provider, std::unique_ptr<Torvik::BinaryStream> stream,
                              NetBridgeServer* server);
    ~NetBridgeServerConnection() override;

  protected:
    void childLoop() override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Gestra
