// reverse_proxy/websocket/NdjsonBridge.hpp - one streamed subscription of a canvas's
// item list on the REST API, for a canvas room.
//
// connect sends GET {url}/api/v1/canvases/{canvas}/widgets?subscribe=true&
// annotations=1 with the room's token in "Private-Token" over a connection
// of its own (TLS for an "https" base address, the certificate checked);
// a 2xx answer's body is then read in chunks of at most 16 KiB
// on a task of its own, split into lines, decoded, and each value handed to
// onMessage. The request has no time limit: it ends when the room closes
// it, the REST API ends the answer or the connection breaks.
#pragma once

#include <reverse_proxy/backends/ProxyBackend.hpp>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace reverse_proxy
{
  struct ndjsonBridgeEvents
  {
    /// Each decoded value of the stream, on the consuming task, in order.
    std::function<void(const nlohmann::json&)> onMessage;
    /// An error of the subscription (refused, "Invalid token"); not called
    /// once the room closed the bridge.
    std::function<void(const std::string&)> onError;
    /// The end of the subscription, at most once.
    std::function<void()> onClose;
  };

  /// Bytes read from the stream at most at a time.
  inline constexpr size_t kNdjsonChunkBytes = 16384;

  class ndjsonBridge : public std::enable_shared_from_this<ndjsonBridge>
  {
  public:
    ndjsonBridge(std::string url, std::string canvasID, std::string token, ndjsonBridgeEvents events);
    ~ndjsonBridge();

    /// Starts the subscription. The error text when the request could not
    /// be made or sent; none when it was sent (a refusal is reported
    /// through onError and onClose).
    boost::asio::awaitable<std::optional<std::string>> connect();

    void fireError(const std::string& error);
    void fireClose();
    /// Stops the subscription: later errors are not reported, and the
    /// consuming task ends (and runs fireClose).
    void close();

    [[nodiscard]] const std::string& canvasID() const { return m_canvasID; }
    /// The REST API answered the subscription with a 2xx status.
    [[nodiscard]] bool accepted() const { return m_accepted.load(); }

    /// The request target of the subscription, the canvas id escaped as one
    /// path segment.
    [[nodiscard]] static std::string subscriptionTarget(const std::string& basePath, const std::string& canvasID);

  private:
    class D;
    boost::asio::awaitable<std::optional<std::string>> open(std::shared_ptr<D> d, BackendTarget base);
    boost::asio::awaitable<void> consume(std::shared_ptr<D> d);

    std::string m_url;
    std::string m_canvasID;
    std::string m_token;
    ndjsonBridgeEvents m_events;
    std::once_flag m_closeOnce;
    std::atomic<bool> m_accepted{false};
    std::mutex m_mutex;
    bool m_closed = false;
    /// The connection of the request, once made; guarded by m_mutex.
    std::shared_ptr<D> m_d;
  };
}
