/*
 * Keeps a process-wide count of live receivers, raised by both constructors and lowered by the
 * destructor; relaxed ordering suffices because the count guards no other data.
 */
#include <Brisko/TransportReceiver.hpp>

#include <atomic>

namespace
{
  std::atomic<int> s_receiverCount{0};
}

namespace Brisko
{
  TransportReceiver::TransportReceiver() { s_receiverCount.fetch_add(1, std::memory_order_relaxed); }

  TransportReceiver::TransportReceiver(const TransportReceiver&)
  {
    s_receiverCount.fetch_add(1, std::memory_order_relaxed);
  }

  // Assignment creates no object, so the count stays unchanged.
  TransportReceiver& TransportReceiver::operator=(const TransportReceiver&) { return *this; }

  TransportReceiver::~TransportReceiver() { s_receiverCount.fetch_sub(1, std::memory_order_relaxed); }

  int TransportReceiver::totalTransportReceiverCount() { return s_receiverCount.load(std::memory_order_relaxed); }
}
