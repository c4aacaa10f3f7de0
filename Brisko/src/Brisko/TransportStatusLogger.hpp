// Brisko/TransportStatusLogger.hpp - samples a transport's send and receive rates.
//
// Every byte-stream transport owns one. It samples at growing intervals (5 s
// while not connected; 10 s, then 30 s, then 60 s) and writes the two rates
// to the debug log.
#pragma once

#include <QtCore/QObject>

#include <memory>

namespace Brisko
{
  class TransportManager;

  class TransportStatusLogger : public QObject
  {
    Q_OBJECT

  public:
    /// The transport must outlive the logger (the transport owns it).
    TransportStatusLogger(TransportManager* transport, const QByteArray& roleName);
    ~TransportStatusLogger() override;

    /// A rate in the log's text form, with 1 kB = 1024 B.
    [[nodiscard]] static QByteArray formatRate(double bytesPerSecond);

    /// The last two rate texts (receive, send); empty until a connected sample.
    [[nodiscard]] QByteArray lastReceiveRate() const;
    [[nodiscard]] QByteArray lastSendRate() const;
    [[nodiscard]] int sampleCount() const;

  public Q_SLOTS:
    void logStatus();

  private:
    void scheduleNext(int milliseconds);

    class D;
    std::unique_ptr<D> d;
  };
}
