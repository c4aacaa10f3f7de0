// The transport's part in a server-wide budget of buffered bytes: what it
// holds of unfinished messages and unsent output is brought into the shared
// account once per round, and a close with a reason drops both.
#include <Brisko/TransportManagerQIODevicePrivate.hpp>

#include <QtCore/QThread>

namespace Brisko
{
  void TransportManagerQIODevice::D::settleAccount(int64_t held)
  {
    // Only this thread writes the figure; a plain load and store suffice.
    // The shared total changes first: an owner that reads both meanwhile
    // then sees this connection's old figure beside the new total and counts
    // its bytes as still held (it waits a pass), never the new figure beside
    // the old total (it would close another connection for bytes already
    // gone).
    const int64_t delta = held - accountedBytes.load(std::memory_order_relaxed);
    if (delta == 0)
      return;
    if (account)
      account->add(delta);
    accountedBytes.store(held, std::memory_order_release);
  }

  void TransportManagerQIODevice::D::dropBuffersAndFail(const QString& reason)
  {
    // Like an output overflow, the dropped output rules out a resumption.
    outputOverflow.store(true);
    errorString = reason;
    writeTimer.stop();
    output.clear();
    for (int i = 0; i < STREAM_COUNT; ++i)
      writeBuffers[size_t(i)].reset(i);
    deviceBacklog.store(0);
    for (ReadPacketBufferQIO& buffer : readBuffers)
      buffer.release();
    unfinishedBytes = 0;
    if (device)
      abortDevice(*device);
    settleAccount(0);
    if (owner && owner->state() != STATE_FAILED)
      owner->setState(STATE_FAILED);
  }

  void TransportManagerQIODevice::D::switchAccount(std::shared_ptr<BufferAccount> next)
  {
    // What this transport holds leaves the old account as it enters the
    // new one; only this thread settles the figure meanwhile.
    const int64_t held = accountedBytes.load(std::memory_order_relaxed);
    if (account == next)
      return;
    if (account)
      account->add(-held);
    account = std::move(next);
    if (account)
      account->add(held);
  }

  void TransportManagerQIODevice::setBufferAccount(std::shared_ptr<BufferAccount> account)
  {
    if (QThread::currentThread() == d->thread())
    {
      d->switchAccount(std::move(account));
      return;
    }
    // The account belongs to the transport's thread, where its rounds settle it.
    std::weak_ptr<TransportManagerQIODevice> weak = weak_from_this();
    QMetaObject::invokeMethod(
      d.get(),
      [weak, account = std::move(account)]() mutable {
        if (const auto transport = weak.lock())
          transport->d->switchAccount(std::move(account));
      },
      Qt::QueuedConnection);
  }

  int64_t TransportManagerQIODevice::bufferedBytes() const { return d->accountedBytes.load(std::memory_order_acquire); }

  void TransportManagerQIODevice::closeWithReason(const QString& reason)
  {
    if (QThread::currentThread() == d->thread())
    {
      d->dropBuffersAndFail(reason);
      return;
    }
    // The buffers and the device belong to the transport's thread.
    std::weak_ptr<TransportManagerQIODevice> weak = weak_from_this();
    QMetaObject::invokeMethod(
      d.get(),
      [weak, reason]() {
        if (const auto transport = weak.lock())
          transport->d->dropBuffersAndFail(reason);
      },
      Qt::QueuedConnection);
  }
}
