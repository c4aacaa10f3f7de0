// Gestra/touch/NetBridgeClient.hpp - receives another process's samples over the network bridge.
#pragma once

#include <Torvik/thread/Thread.hpp>

#include <Geomi/RectT.hpp>

#include <cstdint>
#include <functional>
#include <memory>

class QString;

namespace Torvik
{
  class Variant;
  template <typename T>
  class ChunkT;
} // namespace Torvik

namespace Gestra
{
  class SampleData;
  struct TouchImageFrame;

  /// A thread that connects to one bridge server, decodes its samples into a
  /// double buffer with local ids and the input transform, and reconnects by
  /// itself (every 5 s; at once without handshake when the server never
  /// answered one). The consumer takes samples with `grabSample`; the
  /// application calls `init`, `requestImages`, `setImageCallback` and `stop`.
  class NetBridgeClient : public Torvik::Thread
  {
  public:
    enum ConnectionState
    {
      STATE_NOT_CONNECTED = 0,
      STATE_CONNECTED = 1,
      STATE_RECEIVING = 2,
      STATE_DISCONNECTED = 3,
      STATE_STOPPED = 4,
    };

    enum Error
    {
      ERROR_NONE = 0,
      ERROR_NO_HANDSHAKE = 1,
      ERROR_CONNECTION = 2,
    };

    enum SampleResult
    {
      SAMPLE_NONE = 0,
      SAMPLE_NEW = 1,
      SAMPLE_REPEATED = 2,
    };

    NetBridgeClient();
    ~NetBridgeClient() override;

    /// Reads "server" (else "host"), "port", "sample-timeout",
    /// "client-version" and the input transform keys, and starts the thread;
    /// false (logged) without a server address.
    bool init(const Torvik::ChunkT<Torvik::Variant>& config);
    /// Ends the thread at once: the socket is closed under a pending read.
    void stop();

    /// Waits at most `timeoutMs` (lowered by the time waited) for a sample
    /// newer than `lastSample`, then merges the newest into `out` and sets
    /// `lastSample`. Without a new one it repeats the newest when
    /// `repeatLatest` is set; otherwise SAMPLE_NONE, and the next decoded
    /// sample starts a new id mapping.
    SampleResult grabSample(int64_t& lastSample, SampleData& out, unsigned& timeoutMs, bool repeatLatest);
    int64_t latestReadySample() const;
    bool isConnected() const;
    bool isReceivingSamples() const;
    ConnectionState state() const;
    /// The server's camera area mapped through the input transform; empty
    /// while the server has named no area.
    Geomi::RectT<float> trackingArea() const;

    /// Asks for camera images now (on a connection to a server of version 1
    /// or more) or at the next handshake.
    void requestImages(bool enable, int maxSize, int fps);
    /// Runs on the client thread without the client's locks held.
    void setImageCallback(std::function<void(const TouchImageFrame&)> callback);

    QString server() const;
    int port() const;
    int sampleTimeout() const;
    int clientProtocolVersion() const;
    void setClientProtocolVersion(int version);
    /// How long a read waits for the next message before the connection is
    /// given up, in milliseconds (default 5000; the server sends at least
    /// every 2 s).
    int readTimeoutMs() const;
    void setReadTimeoutMs(int milliseconds);

  protected:
    void childLoop() override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Gestra
