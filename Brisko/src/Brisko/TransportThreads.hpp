// Brisko/TransportThreads.hpp - the I/O threads a server spreads its connections over.
//
// Each thread runs an event loop on the epoll dispatcher; a transport moved
// to one (TransportManagerQIODevice::moveToIoThread) reads, writes, pings
// and acknowledges there, so that the sends of one fan-out run on several
// cores while the receivers stay on the thread that created the pool.
#pragma once

#include <memory>

class QObject;
class QThread;

namespace Brisko
{
  class TransportThreads
  {
  public:
    /// Starts `count` threads (at least one) named "<name>-<index>".
    TransportThreads(int count, const char* name);
    /// Ends the threads' event loops and waits for them.
    ~TransportThreads();

    TransportThreads(const TransportThreads&) = delete;
    TransportThreads& operator=(const TransportThreads&) = delete;

    /// The next thread in turn.
    [[nodiscard]] QThread* next();
    [[nodiscard]] int count() const;
    /// An object of the thread that created the pool, where the transports'
    /// messages and state events are delivered.
    [[nodiscard]] const std::shared_ptr<QObject>& deliveryTarget() const;

    /// Threads for a machine with `cores` cores: one per two cores, at most 4.
    [[nodiscard]] static int defaultCount(int cores);

  private:
    class D;
    std::unique_ptr<D> d;
  };
}
