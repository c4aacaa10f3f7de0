// reverse_proxy/ConnectionAdmission.cpp - the per-address records, the
// waiters' queue and the lazy check of recorded descriptors.
#include <reverse_proxy/ConnectionAdmission.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace reverse_proxy
{
  namespace
  {
    using Clock = std::chrono::steady_clock;

    // An address as 16 bytes: IPv4 as its IPv4-mapped IPv6 form, so that a
    // client counts once whether it came over an IPv4 or an IPv6 socket.
    using AddressKey = std::array<unsigned char, 16>;

    struct AddressKeyHash
    {
      // Hashing the raw bytes agrees with the key's equality, since the array is 16 plain bytes
      // without padding.
      size_t operator()(const AddressKey& key) const
      {
        return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
      }
    };

    AddressKey keyOf(const boost::asio::ip::address& address)
    {
      if (address.is_v4())
        return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes();
      return address.to_v6().to_bytes();
    }

    // The address and port of a socket address; false for another family.
    bool keyOfSockaddr(const sockaddr_storage& storage, AddressKey& key, uint16_t& port)
    {
      if (storage.ss_family == AF_INET)
      {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        key.fill(0);
        // Bytes 0 to 9 stay zero, 10 and 11 are 0xff, and 12 to 15 hold the address in network
        // order. keyOf builds the same layout; if the two differed, no recorded IPv4 connection
        // would match its key again.
        key[10] = key[11] = 0xff;
        std::memcpy(key.data() + 12, &in.sin_addr, 4);
        port = ntohs(in.sin_port);
        return true;
      }
      if (storage.ss_family == AF_INET6)
      {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        std::memcpy(key.data(), &in6.sin6_addr, 16);
        port = ntohs(in6.sin6_port);
        return true;
      }
      return false;
    }

    // What names one admitted connection beside its descriptor.
    struct RecordedConnection
    {
      uint16_t remotePort = 0;
      uint16_t localPort = 0;
    };

    // `fd` is still the connection that was recorded under `key`.
    bool stillNamesConnection(int fd, const AddressKey& key, const RecordedConnection& recorded)
    {
      sockaddr_storage peer = {};
      socklen_t length = sizeof peer;
      // Nothing reports a close to this table, so the kernel is asked instead. The call fails once
      // the descriptor is closed or is no longer a connected socket, and the entry then counts as
      // stale.
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return false;
      AddressKey peerKey{};
      uint16_t peerPort = 0;
      // Descriptor numbers are reused, so an open one may belong to a later connection; another
      // peer address or port gives that away.
      if (!keyOfSockaddr(peer, peerKey, peerPort) || peerKey != key || peerPort != recorded.remotePort)
        return false;
      sockaddr_storage local = {};
      // getpeername overwrote the length with the size it used, so it must be reset before the
      // next call.
      length = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return false;
      AddressKey localKey{};
      uint16_t localPort = 0;
      return keyOfSockaddr(local, localKey, localPort) && localPort == recorded.localPort;
    }

    // One client address: its places in the queue, its connections by descriptor, and a token
    // bucket whose level is exact only as of `refilled`.
    struct AddressRecord
    {
      int64_t waiting = 0;
      std::unordered_map<int, RecordedConnection> connections;
      double tokens = 0;
      Clock::time_point refilled{};
      Clock::time_point checked{};
    };

    // A queue entry. The two pointers lead into the ticket's Place, which outlives the entry
    // because the ticket's destructor unlinks it first.
    struct Waiter
    {
      AddressKey key;
      std::function<void()> shed;
      bool* inQueue = nullptr;
      bool* wasShed = nullptr;
    };

    constexpr auto addressCheckInterval = std::chrono::milliseconds(100);
    constexpr size_t tableCheckFloor = 4096;
  }

  // The ticket's queue place; its fields are guarded by the admission mutex.
  struct PeekTicket::Place
  {
    // Valid only while `inQueue` is true; shedding erases the list node it points to.
    std::list<Waiter>::iterator position;
    bool inQueue = false;
    bool wasShed = false;
  };

  namespace
  {
    struct AdmissionState
    {
      std::mutex mutex;
      std::unordered_map<AddressKey, AddressRecord, AddressKeyHash> addresses;
      std::list<Waiter> queue;
      // Sum of the sizes of all `connections` maps; each insertion and erasure there must adjust
      // it.
      size_t recordedTotal = 0;
      size_t checkTableAt = tableCheckFloor;

      // Removes the entries of `record` that no longer name their
      // connection.
      void dropStale(const AddressKey& key, AddressRecord& record)
      {
        for (auto it = record.connections.begin(); it != record.connections.end();)
        {
          if (stillNamesConnection(it->first, key, it->second))
            ++it;
          else
          {
            it = record.connections.erase(it);
            --recordedTotal;
          }
        }
      }

      // The whole table: stale entries out, and records that hold nothing
      // and whose bucket has filled again with them.
      void checkTable(Clock::time_point now, const AdmissionLimits& limits)
      {
        for (auto it = addresses.begin(); it != addresses.end();)
        {
          // Must come before the test below, which would otherwise see closed connections and keep
          // the record.
          dropStale(it->first, it->second);
          AddressRecord& record = it->second;
          const double refill =
            std::chrono::duration<double>(now - record.refilled).count() * double(limits.newPerSecond);
          // A new record starts with a full bucket, so dropping one that is still refilling would
          // hand its address a fresh burst.
          const bool bucketFull = record.tokens + refill >= double(limits.newPerSecond * limits.burstSeconds);
          if (record.waiting == 0 && record.connections.empty() && bucketFull)
            it = addresses.erase(it);
          else
            ++it;
        }
        // The next full pass waits until the table has about doubled, which spreads the cost of
        // two system calls per connection. With 3000 connections and 1500 addresses it comes at
        // 9000; small tables wait for 4096.
        checkTableAt = std::max(tableCheckFloor, 2 * (recordedTotal + addresses.size()));
      }

      void leaveQueue(PeekTicket::Place& place)
      {
        // A shed ticket, or one that was refused, has no node in the list, so its position must
        // not be touched.
        if (!place.inQueue)
          return;
        // Looked up before the erase, because the key lives in the node.
        auto found = addresses.find(place.position->key);
        if (found != addresses.end())
          --found->second.waiting;
        queue.erase(place.position);
        place.inQueue = false;
      }
    };

    AdmissionState& admissionState()
    {
      // Never destroyed: tickets may end on I/O threads during exit.
      static AdmissionState* state = new AdmissionState;
      return *state;
    }
  }

  std::string_view admissionRefusalText(AdmissionRefusal refusal)
  {
    switch (refusal)
    {
    case AdmissionRefusal::Rate:
      return "its address opens connections faster than its rate allows";
    case AdmissionRefusal::Connections:
      return "its address holds as many connections as one address may";
    case AdmissionRefusal::Waiting:
      return "its address has as many connections waiting for their first bytes as one address may";
    }
    return "refused";
  }

  PeekTicket::~PeekTicket()
  {
    // The destructor takes the admission mutex, so a ticket must not be destroyed by a thread that
    // holds it.
    if (!m_place)
      return;
    AdmissionState& state = admissionState();
    std::lock_guard lock(state.mutex);
    state.leaveQueue(*m_place);
  }

  void PeekTicket::setShed(std::function<void()> shed)
  {
    AdmissionState& state = admissionState();
    std::lock_guard lock(state.mutex);
    // Once the ticket has left the queue the new callback is dropped without being run; wasShed
    // tells the caller whether shedding was the cause.
    if (m_place->inQueue)
      m_place->position->shed = std::move(shed);
  }

  bool PeekTicket::wasShed() const
  {
    AdmissionState& state = admissionState();
    std::lock_guard lock(state.mutex);
    return m_place->wasShed;
  }

  // Checks rate, then connections, then waiting places, and changes the counts only when all three
  // pass. The descriptor is recorded but never closed here.
  std::expected<PeekTicketPtr, AdmissionRefusal>
  ConnectionAdmission::admit(int fd, const boost::asio::ip::tcp::endpoint& remote, uint16_t localPort,
                             const AdmissionLimits& limits, std::function<void()> shed)
  {
    AdmissionState& state = admissionState();
    const AddressKey key = keyOf(remote.address());
    const Clock::time_point now = Clock::now();
    std::vector<std::function<void()>> shedNow;
    // Declared outside the locked block, so that on a refusal the lock is released before the
    // ticket's destructor takes the same mutex.
    PeekTicketPtr ticket(new PeekTicket);
    ticket->m_place = std::make_shared<PeekTicket::Place>();
    {
      std::lock_guard lock(state.mutex);
      // Runs before the record is looked up, since it may erase records and would leave a
      // reference dangling.
      if (state.recordedTotal + state.addresses.size() >= state.checkTableAt)
        state.checkTable(now, limits);
      auto [found, created] = state.addresses.try_emplace(key);
      AddressRecord& record = found->second;
      // With 10 per second and a burst of 3 seconds the bucket holds 30. A level of 5 becomes 10
      // after half a second, and a long pause stops at 30.
      const double capacity = double(limits.newPerSecond * limits.burstSeconds);
      if (created)
        record.tokens = capacity;
      else
        record.tokens =
          std::min(capacity, record.tokens + std::chrono::duration<double>(now - record.refilled).count() *
                                               double(limits.newPerSecond));
      record.refilled = now;
      // The fraction is kept and a refusal costs nothing: at 10 per second, 0.4 reaches 1 after 60
      // ms.
      if (record.tokens < 1)
        return std::unexpected(AdmissionRefusal::Rate);
      // Only an address at its limit pays for the descriptor check, and at most once per interval,
      // so a flood of refused connections does not repeat the system calls under the mutex.
      if (int64_t(record.connections.size()) >= limits.maxPerAddress && now - record.checked >= addressCheckInterval)
      {
        record.checked = now;
        state.dropStale(key, record);
      }
      if (int64_t(record.connections.size()) >= limits.maxPerAddress)
        return std::unexpected(AdmissionRefusal::Connections);
      if (record.waiting >= limits.maxWaitingPerAddress)
        return std::unexpected(AdmissionRefusal::Waiting);
      record.tokens -= 1;
      // A reused descriptor number replaces its stale entry, and the total grows only when the
      // entry is new.
      if (record.connections.insert_or_assign(fd, RecordedConnection{remote.port(), localPort}).second)
        ++state.recordedTotal;
      // The floor of 1 keeps a limit of zero from reaching front() on an empty queue. With a limit
      // of 3 and 3 waiting, one is shed and the newcomer makes 3 again.
      while (int64_t(state.queue.size()) >= std::max<int64_t>(limits.maxWaiting, 1))
      {
        Waiter& oldest = state.queue.front();
        *oldest.wasShed = true;
        // Moved out to run after the unlock: a callback that used its ticket would otherwise lock
        // this mutex twice.
        shedNow.push_back(std::move(oldest.shed));
        auto oldestRecord = state.addresses.find(oldest.key);
        if (oldestRecord != state.addresses.end())
          --oldestRecord->second.waiting;
        *oldest.inQueue = false;
        // Last, because `oldest` refers into this node.
        state.queue.pop_front();
      }
      ++record.waiting;
      Waiter waiter{key, std::move(shed), &ticket->m_place->inQueue, &ticket->m_place->wasShed};
      // Newcomers go to the back, so the front is the longest waiting. List iterators survive
      // changes to other nodes, which lets a ticket leave from the middle.
      ticket->m_place->position = state.queue.insert(state.queue.end(), std::move(waiter));
      ticket->m_place->inQueue = true;
    }
    // These run on the admitting thread. A shed ticket may end between the unlock and its
    // callback, so a callback cannot count on the ticket still existing.
    for (auto& callback : shedNow)
      if (callback)
        callback();
    return ticket;
  }

  int64_t ConnectionAdmission::waiting()
  {
    AdmissionState& state = admissionState();
    std::lock_guard lock(state.mutex);
    return int64_t(state.queue.size());
  }

  // May include connections that have closed since, as stale entries stay until a check drops
  // them.
  int64_t ConnectionAdmission::recorded(const boost::asio::ip::address& address)
  {
    AdmissionState& state = admissionState();
    std::lock_guard lock(state.mutex);
    auto found = state.addresses.find(keyOf(address));
    return found == state.addresses.end() ? 0 : int64_t(found->second.connections.size());
  }
}
