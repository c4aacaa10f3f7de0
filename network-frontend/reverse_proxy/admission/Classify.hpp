// reverse_proxy/admission/Classify.hpp - telling native, HTTP and TLS connections
// apart by their first 8 bytes, and reading those bytes ahead.
//
// Every connection of the public port is one of the three: a head that
// begins with the native prefix "brisko" is native, one that begins with an
// HTTP method name (any letter case) is HTTP, anything else is TLS.
//
// Each read-ahead has a deadline; how many connections wait at once is
// bounded by their admission (ConnectionAdmission).
#pragma once

#include <reverse_proxy/core/ProxyHTTP.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  inline constexpr size_t peekLength = 8;

  [[nodiscard]] bool looksLikeBrisko(std::string_view head);
  [[nodiscard]] bool looksLikeHTTP(std::string_view head);
  [[nodiscard]] bool looksLikeTLS(std::string_view head);

  /// Why a read-ahead gave no 8 bytes.
  struct PeekFailure
  {
    /// "Failed to  read 8 bytes of <remote> connection, error <reason>", or
    /// for TLS "TLS handshake of <remote> connection failed, error <reason>".
    std::string text;
    /// The client closed or reset the connection before its deadline: a
    /// routine end (a browser dropping a spare connection, a port check),
    /// not one an operator must look at.
    bool closedByClient = false;
  };

  /// The 8 bytes read ahead, or why there are none.
  using PeekResult = std::expected<std::string, PeekFailure>;
  using PeekHandler = std::function<void(PeekResult)>;

  /// peekRequest over a plain connection: reads exactly 8 bytes within
  /// `deadline`. `remote` names the connection in the error text.
  void peekRequest(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds deadline, std::string remote,
                   PeekHandler handler);
  /// What may hold a TLS handshake back before it starts.
  struct HandshakeGate
  {
    /// Given what starts the handshake, calls it now or later (it posts
    /// itself to the stream's executor); `abandoned` turns true once the
    /// read-ahead ended meanwhile (its deadline, a shed), when the start
    /// need not be called at all.
    std::function<void(std::shared_ptr<std::atomic<bool>> abandoned, std::function<void()> start)> enter;
    /// Once the started handshake ended: whether it completed, and the
    /// processor time it took.
    std::function<void(bool completed, std::chrono::nanoseconds cpu)> left;
  };

  /// peekRequest over TLS: the handshake within `handshakeDeadline` (the
  /// wait at `gate` included), then the first 8 decrypted bytes within
  /// `deadline` from the handshake's end. Returns what ends the read-ahead
  /// at once (its answer then fails), to be called on the stream's strand.
  std::function<void()> peekRequest(TlsStream& stream, std::chrono::milliseconds handshakeDeadline,
                                    std::chrono::milliseconds deadline, std::string remote, PeekHandler handler,
                                    HandshakeGate gate = {});
}
