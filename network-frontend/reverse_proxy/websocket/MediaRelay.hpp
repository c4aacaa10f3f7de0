// reverse_proxy/websocket/MediaRelay.hpp - the websocket from the bridge to the media
// server that carries one browser connection's signalling messages.
//
// connect dials the media server's address (plain "ws://" only) with the
// peer id in its query; payloads sent before the connection opened wait
// and go out in order once it has; each message of the media server (at
// most 32768 bytes) goes to onDownstream, and the end of its connection to
// onUpstreamClose unless this side closed it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  /// The base address followed by "?" (or "&" when it already holds one),
  /// "peerId=" and the peer id escaped as a query value.
  [[nodiscard]] std::string buildMediaURL(std::string_view base, std::string_view peerID);

  class mediaRelay : public std::enable_shared_from_this<mediaRelay>
  {
  public:
    mediaRelay(std::string url, std::string peerID, std::function<void(std::string)> onDownstream,
               std::function<void()> onUpstreamClose);
    ~mediaRelay();

    /// Opens the websocket; the error text when that fails.
    boost::asio::awaitable<std::optional<std::string>> connect();
    /// Writes one payload as a text message; before the connection opened
    /// it waits; after close it is dropped.
    void send(std::string payload);
    /// Closes the connection with status 1000; no upstream-close report.
    void close();

    [[nodiscard]] const std::string& url() const { return m_url; }

  private:
    class D;
    boost::asio::awaitable<std::optional<std::string>> open(std::shared_ptr<D> d);
    boost::asio::awaitable<void> readLoop(std::shared_ptr<D> d);
    boost::asio::awaitable<void> drain(std::shared_ptr<D> d);

    std::string m_url;
    std::string m_peerID;
    std::function<void(std::string)> m_onDownstream;
    std::function<void()> m_onUpstreamClose;
    std::shared_ptr<D> m_d;
  };
}
