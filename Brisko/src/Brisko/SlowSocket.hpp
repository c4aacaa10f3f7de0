// Brisko/SlowSocket.hpp - a socket wrapper that delays and throttles traffic.
//
// Wraps a real socket and holds what passes in either direction until it is
// old enough (the delay) and while the bandwidth allows, so that a
// connection over a slow, distant network can be reproduced on one machine.
// The engine's client side uses it for "delayedtcp" URLs.
#pragma once

#include <QtNetwork/QAbstractSocket>

#include <memory>

namespace Brisko::TransportTestUtils
{
  class SlowSocket : public QAbstractSocket
  {
    Q_OBJECT

  public:
    SlowSocket();
    ~SlowSocket() override;

    /// Wraps `socket` (owned from now on; a previously wrapped one is
    /// deleted), relays its signals and opens this socket for reading and writing.
    void setDevice(std::unique_ptr<QAbstractSocket> socket);
    void setDevice(QAbstractSocket* socket);

    /// Minimum age in seconds of a chunk before it passes, both directions.
    void setDelay(float seconds);
    /// Bytes per second passed on, both directions.
    void setBandWidth(int bytesPerSecond);

    // QAbstractSocket
    bool isSequential() const override;
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;

  protected:
    qint64 readData(char* data, qint64 maximum) override;
    qint64 writeData(const char* data, qint64 length) override;

  private:
    void tick();

    class D;
    std::unique_ptr<D> d;
  };
}
