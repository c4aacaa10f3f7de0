// reverse_proxy/admission/ConnectionAdmission.cpp - the per-address records, the
// waiters' queue and the lazy check of recorded descriptors.
#include <reverse_proxy/admission/ConnectionAdmission.hpp>

#include <reverse_proxy/admission/EpisodeLog.hpp>

#include <interop/Format.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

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
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return false;
      AddressKey peerKey{};
      uint16_t peerPort = 0;
      if (!keyOfSockaddr(peer, peerKey, peerPort) || peerKey != key || peerPort != recorded.remotePort)
        return false;
      sockaddr_storage local = {};
      length = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return false;
      AddressKey localKey{};
      uint16_t localPort = 0;
      return keyOfSockaddr(local, localKey, localPort) && localPort == recorded.localPort;
    }

    struct AddressRecord
    {
      int64_t waiting = 0;
      std::unordered_map<int, RecordedConnection> connections;
      double tokens = 0;
      Clock::time_point refilled{};
      Clock::time_point checked{};
    };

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
          dropStale(it->first, it->second);
          AddressRecord& record = it->second;
          const double refill =
            std::chrono::duration<double>(now - record.refilled).count() * double(limits.newPerSecond);
          const bool bucketFull = record.tokens + refill >= double(limits.newPerSecond * limits.burstSeconds);
          if (record.waiting == 0 && record.connections.empty() && bucketFull)
            it = addresses.erase(it);
          else
            ++it;
        }
        checkTableAt = std::max(tableCheckFloor, 2 * (recordedTotal + addresses.size()));
      }

      // Sheds the waiter that waited longest; its shed, to call without
      // the lock.
      std::function<void()> shedFront()
      {
        Waiter& oldest = queue.front();
        *oldest.wasShed = true;
        std::function<void()> callback = std::move(oldest.shed);
        auto oldestRecord = addresses.find(oldest.key);
        if (oldestRecord != addresses.end())
          --oldestRecord->second.waiting;
        *oldest.inQueue = false;
        queue.pop_front();
        return callback;
      }

      void leaveQueue(PeekTicket::Place& place)
      {
        if (!place.inQueue)
          return;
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

  struct IdleMark::Place
  {
    std::list<std::pair<std::function<void()>, Place*>>::iterator position;
    bool inList = false;
    bool closed = false;
  };

  namespace
  {
    struct IdleState
    {
      std::mutex mutex;
      // Oldest first; guarded by the mutex, as are the places' fields.
      std::list<std::pair<std::function<void()>, IdleMark::Place*>> list;
    };

    IdleState& idleState()
    {
      // Never destroyed: marks may end on I/O threads during exit.
      static IdleState* state = new IdleState;
      return *state;
    }
  }

  std::unique_ptr<IdleMark> IdleMark::make(std::function<void()> close)
  {
    std::unique_ptr<IdleMark> mark(new IdleMark);
    mark->m_place = std::make_shared<Place>();
    IdleState& state = idleState();
    std::lock_guard lock(state.mutex);
    mark->m_place->position = state.list.emplace(state.list.end(), std::move(close), mark->m_place.get());
    mark->m_place->inList = true;
    return mark;
  }

  IdleMark::~IdleMark()
  {
    IdleState& state = idleState();
    std::lock_guard lock(state.mutex);
    if (m_place->inList)
      state.list.erase(m_place->position);
    m_place->inList = false;
  }

  bool IdleMark::wasClosed() const
  {
    IdleState& state = idleState();
    std::lock_guard lock(state.mutex);
    return m_place->closed;
  }

  int64_t IdleMark::closeOldest(int64_t count)
  {
    IdleState& state = idleState();
    std::vector<std::function<void()>> closes;
    {
      std::lock_guard lock(state.mutex);
      while (int64_t(closes.size()) < count && !state.list.empty())
      {
        auto& [close, place] = state.list.front();
        place->inList = false;
        place->closed = true;
        closes.push_back(std::move(close));
        state.list.pop_front();
      }
    }
    for (auto& close : closes)
      if (close)
        close();
    return int64_t(closes.size());
  }

  int64_t IdleMark::marked()
  {
    IdleState& state = idleState();
    std::lock_guard lock(state.mutex);
    return int64_t(state.list.size());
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
    case AdmissionRefusal::Descriptors:
      return "the process's descriptors reach into their reserve and no idle connection is left to close";
    }
    return "refused";
  }

  PeekTicket::~PeekTicket()
  {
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
    if (m_place->inQueue)
      m_place->position->shed = std::move(shed);
  }

  bool PeekTicket::wasShed() const
  {
    AdmissionState& state = admissionState();
    std::lock_guard lock(state.mutex);
    return m_place->wasShed;
  }

  std::expected<PeekTicketPtr, AdmissionRefusal>
  ConnectionAdmission::admit(int fd, const boost::asio::ip::tcp::endpoint& remote, uint16_t localPort,
                             const AdmissionLimits& limits, std::function<void()> shed)
  {
    AdmissionState& state = admissionState();
    const AddressKey key = keyOf(remote.address());
    const Clock::time_point now = Clock::now();
    std::vector<std::function<void()>> shedNow;
    PeekTicketPtr ticket(new PeekTicket);
    ticket->m_place = std::make_shared<PeekTicket::Place>();
    {
      // The address's own bounds first: a refused connection closes
      // nothing of anyone else's.
      std::lock_guard lock(state.mutex);
      if (state.recordedTotal + state.addresses.size() >= state.checkTableAt)
        state.checkTable(now, limits);
      auto [found, created] = state.addresses.try_emplace(key);
      AddressRecord& record = found->second;
      const double capacity = double(limits.newPerSecond * limits.burstSeconds);
      if (created)
        record.tokens = capacity;
      else
        record.tokens =
          std::min(capacity, record.tokens + std::chrono::duration<double>(now - record.refilled).count() *
                                               double(limits.newPerSecond));
      record.refilled = now;
      if (record.tokens < 1)
        return std::unexpected(AdmissionRefusal::Rate);
      if (int64_t(record.connections.size()) >= limits.maxPerAddress && now - record.checked >= addressCheckInterval)
      {
        record.checked = now;
        state.dropStale(key, record);
      }
      if (int64_t(record.connections.size()) >= limits.maxPerAddress)
        return std::unexpected(AdmissionRefusal::Connections);
      if (record.waiting >= limits.maxWaitingPerAddress)
        return std::unexpected(AdmissionRefusal::Waiting);
    }
    // Room among the descriptors, made without the admission lock (the
    // shed waiters take it).
    if (!makeDescriptorRoom(limits.descriptorReserve))
      return std::unexpected(AdmissionRefusal::Descriptors);
    {
      std::lock_guard lock(state.mutex);
      AddressRecord& record = state.addresses[key];
      record.tokens -= 1;
      if (record.connections.insert_or_assign(fd, RecordedConnection{remote.port(), localPort}).second)
        ++state.recordedTotal;
      while (int64_t(state.queue.size()) >= std::max<int64_t>(limits.maxWaiting, 1))
        shedNow.push_back(state.shedFront());
      ++record.waiting;
      Waiter waiter{key, std::move(shed), &ticket->m_place->inQueue, &ticket->m_place->wasShed};
      ticket->m_place->position = state.queue.insert(state.queue.end(), std::move(waiter));
      ticket->m_place->inQueue = true;
    }
    for (auto& callback : shedNow)
      if (callback)
        callback();
    return ticket;
  }

  int64_t ConnectionAdmission::shedOldestWaiters(int64_t count)
  {
    AdmissionState& state = admissionState();
    std::vector<std::function<void()>> shedNow;
    {
      std::lock_guard lock(state.mutex);
      while (int64_t(shedNow.size()) < count && !state.queue.empty())
        shedNow.push_back(state.shedFront());
    }
    for (auto& callback : shedNow)
      if (callback)
        callback();
    return int64_t(shedNow.size());
  }

  DescriptorCount countDescriptors()
  {
    static std::mutex mutex;
    // Kept open, so that the count needs no descriptor of its own when the
    // table is full.
    static int directory = -1;
    DescriptorCount count;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
      count.limit = limit.rlim_cur == RLIM_INFINITY ? int64_t(1) << 30 : int64_t(limit.rlim_cur);
    std::lock_guard lock(mutex);
    if (directory < 0)
      directory = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0 || ::lseek(directory, 0, SEEK_SET) != 0)
      return count;
    alignas(8) char buffer[32768];
    int64_t entries = 0;
    for (;;)
    {
      const long n = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
      if (n < 0)
        return count;
      if (n == 0)
        break;
      for (long offset = 0; offset < n;)
      {
        // struct linux_dirent64: inode, offset, record length, type, name.
        unsigned short length = 0;
        std::memcpy(&length, buffer + offset + 16, sizeof length);
        const char* name = buffer + offset + 19;
        if (length == 0)
          return count;
        if (name[0] != '.')
          ++entries;
        offset += length;
      }
    }
    // The directory's own descriptor is among them.
    count.open = entries;
    return count;
  }

  int64_t descriptorReserveOf(int64_t setting, int64_t limit)
  {
    const int64_t reserve = setting > 0 ? setting : std::max<int64_t>(limit / 10, 16);
    return std::min(reserve, limit / 2);
  }

  bool ConnectionAdmission::makeDescriptorRoom(int64_t reserveSetting)
  {
    if (reserveSetting < 0)
      return true;
    static std::mutex mutex;
    // The last count, when it was made, and what the connections admitted
    // since may have taken.
    static DescriptorCount measured;
    static Clock::time_point measuredAt{};
    static int64_t since = 0;
    constexpr auto recountInterval = std::chrono::milliseconds(50);
    constexpr auto recountAfterClose = std::chrono::milliseconds(10);
    // What one admitted connection may come to take: its socket, and the
    // backend connection it opens with that connection's other end where
    // the backend runs in this process. Counted high, so that the count
    // between two countings never falls behind.
    constexpr int64_t perConnection = 3;
    std::lock_guard lock(mutex);
    const Clock::time_point now = Clock::now();
    // The limit as it is now: it may have been changed since the count.
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0)
      measured.limit = limit.rlim_cur == RLIM_INFINITY ? int64_t(1) << 30 : int64_t(limit.rlim_cur);
    auto allowed = [&] { return measured.limit - descriptorReserveOf(reserveSetting, measured.limit); };
    // Counted again from three quarters of the way on.
    const bool stale = measured.open < 0 || 4 * (measured.open + since) >= 3 * allowed();
    if (stale && (measuredAt == Clock::time_point{} || now - measuredAt >= recountInterval))
    {
      measured = countDescriptors();
      measuredAt = now;
      since = 0;
    }
    // Without a count nothing is refused on a guess.
    if (measured.open < 0)
      return true;
    const int64_t estimate = measured.open + since;
    if (estimate < allowed())
    {
      since += perConnection;
      return true;
    }
    // One for one: the new connection takes the place of the one that
    // idled (or waited) longest, so the descriptors open stay where they
    // are; the next count, soon after the close, shows where that is.
    int64_t freed = IdleMark::closeOldest(1);
    if (freed == 0)
      freed = shedOldestWaiters(1);
    if (freed > 0)
    {
      measuredAt = std::min(measuredAt, now - recountInterval + recountAfterClose);
      static EpisodeLog* const roomLog = new EpisodeLog(
        "ConnectionAdmission::makeDescriptorRoom # Closing the connections that idled or waited longest: "
        "the descriptors open reach into their reserve");
      roomLog->count(interop::format("%v open of %v, %v kept in reserve", estimate, measured.limit,
                                     descriptorReserveOf(reserveSetting, measured.limit)));
    }
    return freed > 0;
  }

  int64_t ConnectionAdmission::waiting()
  {
    AdmissionState& state = admissionState();
    std::lock_guard lock(state.mutex);
    return int64_t(state.queue.size());
  }

  int64_t ConnectionAdmission::recorded(const boost::asio::ip::address& address)
  {
    AdmissionState& state = admissionState();
    std::lock_guard lock(state.mutex);
    auto found = state.addresses.find(keyOf(address));
    return found == state.addresses.end() ? 0 : int64_t(found->second.connections.size());
  }
}
