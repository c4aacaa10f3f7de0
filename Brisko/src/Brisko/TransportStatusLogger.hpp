// Brisko/TransportStatusLogger.hpp - samples a transport's send and receive rates.
//
// Every byte-stream transport owns one. It samples at growing intervals (5 s
// while not connected; 10 s, then 30 s, then 60 s) and keeps the last two
// rates, which it writes nowhere. Its timer belongs to the thread the logger
// is on: the logger is used, moved (paused) and destroyed there.
#pragma once

#include <QtCore/QObject>

#include <memory>

class QThread;

namespace Brisko
{
  class TransportManager;

  class TransportStatusLogger : public QObject
  {
    Q_OBJECT

  public:
    /// The transport must outlive the logger (the transport owns it), or
    /// call forgetTransport before it goes.
    TransportStatusLogger(TransportManager* transport, const QByteArray& roleName);
    ~TransportStatusLogger() override;

    /// A rate in the log's text form, with 1 kB = 1024 B.
    [[nodiscard]] static QByteArray formatRate(double bytesPerSecond);

    /// The last two rate texts (receive, send); empty until a connected sample.
    [[nodiscard]] QByteArray lastReceiveRate() const;
    [[nodiscard]] QByteArray lastSendRate() const;
    [[nodiscard]] int sampleCount() const;

    /// Moves the logger to `thread` with its timer stopped: a running
    /// timer would be handed over through a call Qt posts to that thread,
    /// out of sight of the thread checker. `resume` on that thread starts
    /// the timer again.
    void moveToThreadPaused(QThread* thread);
    /// Starts the timer again (on the logger's thread).
    void resume();
    /// No sample reads the transport from now on (any thread): for a logger
    /// that goes on its own thread after its transport.
    void forgetTransport();
    /// Whether the next sample is set (false while paused).
    [[nodiscard]] bool isScheduled() const;

  public Q_SLOTS:
    void logStatus();

  private:
    void scheduleNext(int milliseconds);

    class D;
    std::unique_ptr<D> d;
  };
}
