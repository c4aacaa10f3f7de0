// reverse_proxy/admission/Accept.hpp - the accept loops of the public port and the
// redirect port.
//
// A loop listens, hands every accepted socket to its callback and ends with
// its result code: 0 when the run was cancelled (which closes the listener),
// 3 when it cannot listen, 4 when accepting failed for good. Out of
// descriptors, it closes idle keep-alive connections, then waiters for first
// bytes (ConnectionAdmission), and goes on accepting once they closed; with
// nothing to close, a spare descriptor held for the purpose takes the
// pending connection, which is closed at once, so that the loop neither
// spins nor leaves clients hanging; both are logged once per episode. Other
// temporary accept errors (out of memory, an aborted connection) are retried
// after a delay that doubles from 5 ms up to 1 s and is never reset.
#pragma once

#include <reverse_proxy/core/RunContext.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace reverse_proxy
{
  using AcceptCallback = std::function<void(boost::asio::ip::tcp::socket)>;

  /// The retry delay after `delay`: 5 ms from zero, else twice, at most 1 s.
  [[nodiscard]] std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds delay);
  /// A delay as the log writes it: "5ms", "640ms", "1s".
  [[nodiscard]] std::string durationText(std::chrono::milliseconds delay);
  /// Accept errors that go away by themselves.
  [[nodiscard]] bool isTemporaryAcceptError(const boost::system::error_code& error);

  /// Listens on `addr`:`port` and accepts until the run ends; blocks the
  /// calling thread. Each socket has a strand of its own on proxyIo().
  /// `listening`, when given, learns the bound port once listening.
  int32_t acceptLoopImpl(const std::shared_ptr<RunContext>& ctx, const std::string& addr, uint64_t port,
                         AcceptCallback cb, std::function<void(uint16_t)> listening = {});

  /// The public port: every socket goes to proxyTCP.
  int32_t acceptLoop(const std::shared_ptr<RunContext>& ctx);
  /// The redirect port: every socket goes to proxyHTTP unclassified.
  int32_t redirectLoop(const std::shared_ptr<RunContext>& ctx);

  /// The bound public port of the current run; 0 outside a run.
  [[nodiscard]] uint16_t publicPort();
  /// The bound redirect port of the current run; 0 when none.
  [[nodiscard]] uint16_t redirectPort();
}
