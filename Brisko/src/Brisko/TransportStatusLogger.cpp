#include <Brisko/TransportStatusLogger.hpp>

#include <Brisko/PacedTimer.hpp>
#include <Brisko/TransportManager.hpp>
#include <Brisko/TransportStatistics.hpp>
#include <Geomi/RandomUniform.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>

#include <atomic>

namespace Brisko
{
  class TransportStatusLogger::D
  {
  public:
    explicit D(TransportStatusLogger* q) : timer([q]() { q->logStatus(); }) {}

    /// Null once the transport went (forgetTransport).
    std::atomic<TransportManager*> transport{nullptr};
    QByteArray roleName;
    TransportStatistics previous;
    Torvik::TimeStamp previousTime;
    int samples = 0;
    /// The last sample's rates in bytes per second (negative before the
    /// first connected sample); their texts are made when asked for, not
    /// at every sample of a thousand idle connections.
    double receiveRate = -1.0;
    double sendRate = -1.0;
    /// On the thread's shared timer hub, as the transport's write rounds
    /// are, rather than one Qt timer per connection: a thread of a thousand
    /// idle connections then wakes once for the samples (and rounds) that
    /// fall due together, and a restart touches no Qt timer. Every sample
    /// sets the next one (logStatus), so it fires once per start.
    PacedTimer timer;
  };

  TransportStatusLogger::TransportStatusLogger(TransportManager* transport, const QByteArray& roleName)
    : d(std::make_unique<D>(this))
  {
    d->transport = transport;
    d->roleName = roleName;
    d->previousTime = Torvik::TimeStamp::currentTime();
    scheduleNext(5000);
  }

  TransportStatusLogger::~TransportStatusLogger() = default;

  void TransportStatusLogger::moveToThreadPaused(QThread* thread)
  {
    d->timer.stop();
    moveToThread(thread);
  }

  void TransportStatusLogger::resume()
  {
    if (d->timer.isActive())
      return;
    // A paused timer joins the hub of the thread the logger is on now.
    d->timer.moveToCurrentThread();
    scheduleNext(d->samples == 0 ? 5000 : d->samples <= 9 ? 10000 : d->samples <= 29 ? 30000 : 60000);
  }

  bool TransportStatusLogger::isScheduled() const { return d->timer.isActive(); }

  void TransportStatusLogger::scheduleNext(int milliseconds)
  {
    d->timer.start(milliseconds + int(Geomi::RandomUniform::instance().rand0X(51)));
  }

  QByteArray TransportStatusLogger::formatRate(double rate)
  {
    if (rate < 1024.0)
      return QByteArray::number(int(rate)) + " B/s";
    const double kb = rate / 1024.0;
    if (kb < 10.0)
      return QByteArray::number(kb, 'f', 2) + " kB/s";
    if (kb < 1024.0)
      return QByteArray::number(kb, 'f', 1) + " kB/s";
    const double mb = kb / 1024.0;
    if (mb < 10.0)
      return QByteArray::number(mb, 'f', 2) + " MB/s";
    return QByteArray::number(mb, 'f', 1) + " MB/s";
  }

  void TransportStatusLogger::forgetTransport() { d->transport.store(nullptr, std::memory_order_release); }

  void TransportStatusLogger::logStatus()
  {
    TransportManager* const transport = d->transport.load(std::memory_order_acquire);
    if (!transport)
      return;
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    if (transport->state() != TransportManager::STATE_CONNECTED)
    {
      d->previousTime = now;
      scheduleNext(5000);
      return;
    }
    const TransportStatistics s = transport->getTansportStatistics();
    const double elapsed = std::max(1e-6, (now - d->previousTime).secondsD());
    d->receiveRate = double(s.bytesReceived - d->previous.bytesReceived) / elapsed;
    d->sendRate = double(s.bytesSent - d->previous.bytesSent) / elapsed;
    d->previous = s;
    d->previousTime = now;
    ++d->samples;
    scheduleNext(d->samples <= 9 ? 10000 : d->samples <= 29 ? 30000 : 60000);
  }

  QByteArray TransportStatusLogger::lastReceiveRate() const
  {
    return d->receiveRate < 0.0 ? QByteArray() : formatRate(d->receiveRate);
  }

  QByteArray TransportStatusLogger::lastSendRate() const
  {
    return d->sendRate < 0.0 ? QByteArray() : formatRate(d->sendRate);
  }

  int TransportStatusLogger::sampleCount() const { return d->samples; }
}
