/*
 * Sends a delivered bundle to the connection's queue while that exists, otherwise loops over its
 * slices at once.
 */
#include <Tandel/messages/SlicedReceiver.hpp>

#include <QtCore/QByteArray>

namespace Tandel
{
  SlicedReceiver::Queue::~Queue() = default;

  SlicedReceiver::SlicedReceiver() = default;

  SlicedReceiver::~SlicedReceiver()
  {
    // The queue is held weakly, so it may already be gone when the receiver dies.
    if (const std::shared_ptr<Queue> queue = m_queue.lock())
      queue->forget(*this);
  }

  void SlicedReceiver::receiveData(int stream, const QByteArray& data)
  {
    if (const std::shared_ptr<Queue> queue = m_queue.lock())
      queue->deliver(*this, stream, data);
    else
      receiveWhole(stream, data);
  }

  void SlicedReceiver::receiveWhole(int stream, const QByteArray& data)
  {
    const Budget unlimited;
    qsizetype offset = 0;
    // Tested last, so an empty bundle still reaches receiveSlice once.
    do
      offset = receiveSlice(stream, data, offset, unlimited);
    while (offset < data.size());
  }

  void SlicedReceiver::setQueue(std::weak_ptr<Queue> queue) { m_queue = std::move(queue); }

  QByteArray SlicedReceiver::tail(const QByteArray& data, qsizetype offset)
  {
    if (offset <= 0)
      return data;
    if (offset >= data.size())
      return QByteArray();
    // Offset 4 of 12 bytes gives a view of the last 8.
    return QByteArray::fromRawData(data.constData() + offset, int(data.size() - offset));
  }
} // namespace Tandel
