// BriskoTestSupport.hpp - helpers shared by the transport tests: running the
// event loop for a while, an in-memory byte device pair and a receiver
// that records its deliveries.
#pragma once

#include <Brisko/TransportReceiver.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QIODevice>
#include <QtCore/QList>
#include <QtCore/QPointer>

#include <memory>
#include <mutex>
#include <vector>

namespace BriskoTest
{
  /// Runs the event loop for a while (used only where the point is that
  /// nothing happens meanwhile).
  inline void spin(int ms)
  {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

  /// One end of an in-memory byte pipe. What one end writes becomes readable
  /// at the other, which announces it with readyRead() from the event loop.
  /// Every written byte is also recorded, for byte-exact checks.
  class PipeDevice : public QIODevice
  {
  public:
    static std::pair<PipeDevice*, PipeDevice*> createPair()
    {
      auto* a = new PipeDevice();
      auto* b = new PipeDevice();
      a->m_peer = b;
      b->m_peer = a;
      a->open(QIODevice::ReadWrite | QIODevice::Unbuffered);
      b->open(QIODevice::ReadWrite | QIODevice::Unbuffered);
      return {a, b};
    }

    ~PipeDevice() override
    {
      if (m_peer)
        m_peer->m_peer = nullptr;
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_incoming.size() + QIODevice::bytesAvailable(); }

    /// Everything this end has written so far.
    QByteArray written() const { return m_written; }
    void clearWritten() { m_written.clear(); }
    /// Bytes the other end wrote and this end has not read.
    QByteArray unread() const { return m_incoming; }
    /// Takes and returns all unread bytes.
    QByteArray takeAll()
    {
      QByteArray bytes = m_incoming;
      m_incoming.clear();
      return bytes;
    }
    /// While false, written bytes are recorded but not passed on (a lost link).
    void setDelivering(bool on) { m_delivering = on; }

  protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
      const qint64 n = std::min<qint64>(maxSize, m_incoming.size());
      memcpy(data, m_incoming.constData(), size_t(n));
      m_incoming.remove(0, int(n));
      return n;
    }

    qint64 writeData(const char* data, qint64 size) override
    {
      m_written.append(data, int(size));
      if (m_peer && m_delivering)
      {
        m_peer->m_incoming.append(data, int(size));
        QPointer<PipeDevice> peer = m_peer;
        QMetaObject::invokeMethod(
          m_peer,
          [peer]() {
            if (peer)
              Q_EMIT peer->readyRead();
          },
          Qt::QueuedConnection);
      }
      return size;
    }

  private:
    PipeDevice() = default;

    PipeDevice* m_peer = nullptr;
    QByteArray m_incoming;
    QByteArray m_written;
    bool m_delivering = true;
  };

  /// Records each delivery as (stream, bytes).
  class RecordingReceiver : public Brisko::TransportReceiver
  {
  public:
    void receiveData(int stream, const QByteArray& data) override
    {
      std::lock_guard lock(m_mutex);
      m_deliveries.push_back({stream, QByteArray(data.constData(), data.size())});
    }

    struct Delivery
    {
      int stream;
      QByteArray bytes;
    };

    std::vector<Delivery> deliveries() const
    {
      std::lock_guard lock(m_mutex);
      return m_deliveries;
    }

    size_t count() const
    {
      std::lock_guard lock(m_mutex);
      return m_deliveries.size();
    }

    /// All bytes delivered on one stream, concatenated.
    QByteArray bytesOn(int stream) const
    {
      std::lock_guard lock(m_mutex);
      QByteArray all;
      for (const auto& d : m_deliveries)
      {
        if (d.stream == stream)
          all += d.bytes;
      }
      return all;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<Delivery> m_deliveries;
  };

  /// Little-endian u16 words as bytes.
  inline QByteArray words(std::initializer_list<unsigned> values)
  {
    QByteArray bytes;
    for (unsigned v : values)
    {
      bytes.append(char(v & 0xff));
      bytes.append(char((v >> 8) & 0xff));
    }
    return bytes;
  }
}
