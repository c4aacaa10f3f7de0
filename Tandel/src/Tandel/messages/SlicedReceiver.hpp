// Tandel/messages/SlicedReceiver.hpp - a stream receiver that handles a
// received bundle a part at a time, so that one bundle never holds the main
// thread for long: its connection's queue hands it the bundle in slices of
// bounded time and gives the event loop back between them.
#pragma once

#include <Brisko/TransportReceiver.hpp>

#include <QtCore/QtGlobal>

#include <chrono>
#include <memory>

class QByteArray;

namespace Tandel
{
  /// A receiver whose messages can be handled in slices. Without a queue it
  /// handles each delivered bundle whole, at once; with one, every bundle
  /// the transport delivers goes through the queue, which calls
  /// `receiveSlice` when the bundle's turn comes.
  class SlicedReceiver : public Brisko::TransportReceiver
  {
  public:
    using Clock = std::chrono::steady_clock;

    /// The time one slice may take; a default budget never runs out.
    class Budget
    {
    public:
      Budget() = default;
      explicit Budget(Clock::time_point deadline) : m_deadline(deadline), m_limited(true) {}
      /// True once the deadline has passed.
      [[nodiscard]] bool exhausted() const { return m_limited && Clock::now() >= m_deadline; }

    private:
      Clock::time_point m_deadline;
      bool m_limited = false;
    };

    /// Where the receivers of one connection put what they are delivered, so
    /// that it is handled in arrival order across their streams.
    class Queue
    {
    public:
      virtual ~Queue();
      /// Takes one bundle delivered to `receiver` (the bytes are valid only
      /// during the call).
      virtual void deliver(SlicedReceiver& receiver, int stream, const QByteArray& data) = 0;
      /// `receiver` goes: what waits for it is dropped.
      virtual void forget(const SlicedReceiver& receiver) = 0;
    };

    SlicedReceiver();
    ~SlicedReceiver() override;
    SlicedReceiver(const SlicedReceiver&) = delete;
    SlicedReceiver& operator=(const SlicedReceiver&) = delete;

    /// Handles whole messages of `data` from byte `offset` on (a message
    /// start; messages start at multiples of 4), at least one, and stops
    /// after the message during which `budget` ran out. Returns the offset
    /// of the first message not handled: `data.size()` when the bundle is
    /// done, also when a fault ended it (the receiver has stopped its
    /// connection then). The bytes are valid only during the call.
    virtual qsizetype receiveSlice(int stream, const QByteArray& data, qsizetype offset, const Budget& budget) = 0;

    /// Through the queue when one is set, else `receiveWhole`.
    void receiveData(int stream, const QByteArray& data) override;
    /// Handles every message of the bundle now; exceptions of
    /// `receiveSlice` pass through.
    void receiveWhole(int stream, const QByteArray& data);

    /// The queue of the connection; an empty pointer handles at once.
    void setQueue(std::weak_ptr<Queue> queue);

    /// The bytes of `data` from `offset` on, without a copy; valid while
    /// `data` is. A reader over it reads the message at `offset` first.
    static QByteArray tail(const QByteArray& data, qsizetype offset);

  private:
    std::weak_ptr<Queue> m_queue;
  };
} // namespace Tandel
