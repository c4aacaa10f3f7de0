// TransportReceiveFuzz.cpp - libFuzzer target over the transport's receive
// path: the protocol-text handshake of both roles, frame headers, message
// reassembly on the sixteen streams, acknowledgements, pings and ping
// replies, all read by TransportManagerQIODevice from an in-process device.
//
// The first input byte chooses the role (bit 0: the connecting client, else
// the accepting master) and how the rest arrives (bits 1-7: chunk size, 0 for
// all at once); the rest is what the peer sends. Every delivery must name one
// of the sixteen streams, no more message bytes may be delivered than were
// received, and the transport must be usable (closable) afterwards.
#include "FuzzSupport.hpp"

#include <Brisko/TransportManager.hpp>
#include <Brisko/TransportManagerQIODevice.hpp>
#include <Brisko/TransportReceiver.hpp>

#include <QtCore/QIODevice>

#include <algorithm>
#include <cstring>
#include <memory>

namespace
{
  const char* const TARGET = "TransportReceiveFuzz";

  /// Hands the transport what the test queued and swallows what it writes.
  class FeedDevice : public QIODevice
  {
  public:
    FeedDevice() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }

    void feed(const QByteArray& bytes) { m_incoming.append(bytes); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_incoming.size() + QIODevice::bytesAvailable(); }

  protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
      const qint64 n = std::min<qint64>(maxSize, m_incoming.size());
      std::memcpy(data, m_incoming.constData(), size_t(n));
      m_incoming.remove(0, int(n));
      return n;
    }
    qint64 writeData(const char*, qint64 size) override { return size; }

  private:
    QByteArray m_incoming;
  };

  class CheckingReceiver : public Brisko::TransportReceiver
  {
  public:
    void receiveData(int stream, const QByteArray& data) override
    {
      if (stream < 0 || stream >= 16)
        ZorvFuzz::finding(TARGET, QStringLiteral("a delivery on stream %1").arg(stream));
      delivered += data.size();
    }
    qint64 delivered = 0;
  };
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  // Small enough that a run never holds much, large enough for several frames.
  Brisko::TransportManagerQIODevice::setDefaultMessageSizeLimit(1 << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const bool client = data[0] & 1;
  const int chunk = (data[0] >> 1) * 7;
  const QByteArray stream = ZorvFuzz::bytesOf(data + 1, size - 1);

  CheckingReceiver receiver;
  auto transport = std::make_shared<Brisko::TransportManagerQIODevice>(client ? "fuzz-client" : "fuzz-master", !client);
  transport->setAllReceivers(&receiver);
  auto* device = new FeedDevice;
  transport->setDevice(device);
  if (client)
    transport->startHandShake();
  for (int at = 0; at < stream.size();)
  {
    const int n = chunk == 0 ? stream.size() : std::min(chunk, int(stream.size()) - at);
    if (transport->device() != device)
      break;
    device->feed(stream.mid(at, n));
    at += n;
    transport->readDataFromDevice();
  }
  ZorvFuzz::processEvents(1);
  if (receiver.delivered > stream.size())
    ZorvFuzz::finding(
      TARGET, QStringLiteral("%1 message bytes delivered from %2 received").arg(receiver.delivered).arg(stream.size()));
  (void)transport->writePendingData();
  transport->closeConnection();
  transport->setAllReceivers(nullptr);
  transport.reset();
  ZorvFuzz::processEvents(1);
  return 0;
}
