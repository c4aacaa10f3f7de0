// reverse_proxy/admission/ConnectionAdmission.hpp - which new connections of the public
// port are taken: per client address and in total.
//
// A new connection is admitted when its address
// - has opened fewer than its rate allows (a bucket that fills with
//   newPerSecond and holds burstSeconds of it),
// - holds fewer than maxPerAddress connections in total, and
// - has fewer than maxWaitingPerAddress connections waiting for their first
//   bytes.
// The waiters of all addresses form one queue of at most maxWaiting: a new
// waiter beyond it sheds the oldest, so that a flood of silent connections
// pushes itself out instead of locking new clients out. Refused connections
// are the caller's to close.
//
// Connections in total are counted by descriptor, so that no stage that
// serves a connection has to report its end: an admitted connection's
// descriptor is recorded under its address, and an entry whose descriptor
// no longer names that connection (its peer and local address, checked with
// getpeername and getsockname) is dropped - for one address when it reaches
// its bound (at most every 100 ms), for the whole table when the table has
// doubled since its last check.
//
// Descriptors in total: a reserve of the process's descriptor limit is kept
// for the server's own files, database and backends. A connection admitted
// while the descriptors open would reach into that reserve first closes the
// idle keep-alive connections that idled longest (IdleMark), then the
// waiters that waited longest; it is refused only when there was neither.
// The descriptors open are counted from /proc/self/fd (at most every 50 ms
// once three quarters of what may open are open, and 10 ms after a close
// made room); in between every admitted connection counts three more (its
// socket and a backend connection with both its ends), and one admitted past
// the reserve takes the place of the one it closed.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

namespace reverse_proxy
{
  /// The bounds of admission (the settings in force).
  struct AdmissionLimits
  {
    int64_t maxWaiting = 4096;
    int64_t maxWaitingPerAddress = 64;
    int64_t maxPerAddress = 512;
    int64_t newPerSecond = 64;
    int64_t burstSeconds = 4;
    /// Descriptors kept free for the server's own use: 0 means a tenth of
    /// the descriptor limit, a negative value no reserve at all.
    int64_t descriptorReserve = -1;
  };

  /// Why a connection was not admitted.
  enum class AdmissionRefusal
  {
    /// Its address opened more connections than its rate allows.
    Rate,
    /// Its address holds maxPerAddress connections.
    Connections,
    /// Its address has maxWaitingPerAddress connections waiting.
    Waiting,
    /// The process's descriptors reach into their reserve, and no idle
    /// connection or waiter was there to close instead.
    Descriptors
  };

  /// The refusal as the log says it ("opens connections faster than 64 a
  /// second").
  [[nodiscard]] std::string_view admissionRefusalText(AdmissionRefusal refusal);

  /// A place in the queue of connections waiting for their first bytes;
  /// destroying it leaves the queue. Thread-safe.
  class PeekTicket
  {
  public:
    ~PeekTicket();
    PeekTicket(const PeekTicket&) = delete;
    PeekTicket& operator=(const PeekTicket&) = delete;

    /// What sheds this waiter from now on (the stage that serves it moved
    /// the socket on). It is called once, on the admitting thread, without
    /// a lock held: it must only post work to the connection's strand.
    void setShed(std::function<void()> shed);
    /// A newer waiter pushed this one out of the full queue.
    [[nodiscard]] bool wasShed() const;

    /// The place in the queue (defined where the queue is).
    struct Place;

  private:
    friend class ConnectionAdmission;
    PeekTicket() = default;
    std::shared_ptr<Place> m_place;
  };
  using PeekTicketPtr = std::shared_ptr<PeekTicket>;

  /// A connection idle between requests (HTTP/1.x between requests, HTTP/2
  /// without a stream), which may be closed when descriptors run short.
  /// Destroying the mark (the connection is busy again, or ends) takes it
  /// off the list. Thread-safe.
  class IdleMark
  {
  public:
    /// Marks a connection idle from now on; `close` is called at most once,
    /// without a lock held, from the thread that needs the room: it must
    /// only post the close to the connection's strand.
    [[nodiscard]] static std::unique_ptr<IdleMark> make(std::function<void()> close);
    ~IdleMark();
    IdleMark(const IdleMark&) = delete;
    IdleMark& operator=(const IdleMark&) = delete;

    /// This connection was closed to make room.
    [[nodiscard]] bool wasClosed() const;

    /// Closes up to `count` connections, those that idled longest first;
    /// how many were closed.
    static int64_t closeOldest(int64_t count);
    /// Idle connections marked now.
    [[nodiscard]] static int64_t marked();

    /// The place in the list (defined where the list is).
    struct Place;

  private:
    IdleMark() = default;
    std::shared_ptr<Place> m_place;
  };

  /// The descriptors of this process as admission sees them.
  struct DescriptorCount
  {
    /// Open now (counted from /proc/self/fd); -1 when they cannot be
    /// counted.
    int64_t open = -1;
    /// The soft limit (RLIMIT_NOFILE).
    int64_t limit = 0;
  };
  /// Counts the open descriptors now.
  [[nodiscard]] DescriptorCount countDescriptors();
  /// The reserve `setting` names under `limit` (0: a tenth of it, at least
  /// 16; never more than half of it).
  [[nodiscard]] int64_t descriptorReserveOf(int64_t setting, int64_t limit);

  /// The process-wide admission state (connections outlive a run).
  class ConnectionAdmission
  {
  public:
    /// Admits the accepted connection `fd` (`remote` its peer, `localPort`
    /// the port it was accepted on) under `limits`; `shed` as for
    /// PeekTicket::setShed. A waiter shed to make room has its shed called
    /// before this returns.
    [[nodiscard]] static std::expected<PeekTicketPtr, AdmissionRefusal>
    admit(int fd, const boost::asio::ip::tcp::endpoint& remote, uint16_t localPort, const AdmissionLimits& limits,
          std::function<void()> shed);

    /// Connections waiting for their first bytes, of all addresses.
    [[nodiscard]] static int64_t waiting();
    /// Sheds up to `count` waiters, those that waited longest first; how
    /// many were shed.
    static int64_t shedOldestWaiters(int64_t count);
    /// Makes room for one more descriptor (as a new connection is
    /// admitted) under the reserve `reserveSetting` (as
    /// AdmissionLimits::descriptorReserve): closes idle connections, then
    /// waiters, as far as needed. False when the descriptors reach into the
    /// reserve and nothing could be closed.
    [[nodiscard]] static bool makeDescriptorRoom(int64_t reserveSetting);
    /// Connections recorded for `address` (entries not yet found stale
    /// included).
    [[nodiscard]] static int64_t recorded(const boost::asio::ip::address& address);
  };
}
