/*
 * Keeps the process-wide count of live messages: every constructor adds one and the destructor
 * takes one away, on whichever thread it runs.
 */
#include <Tandel/messages/MessageObject.hpp>

#include <atomic>

namespace Tandel
{
  namespace
  {
    // Relaxed order is enough, as no other data is published through the counter.
    std::atomic<uint32_t> s_liveMessageObjects{0};
  }

  MessageObject::MessageObject() { s_liveMessageObjects.fetch_add(1, std::memory_order_relaxed); }

  MessageObject::MessageObject(const MessageObject&) { s_liveMessageObjects.fetch_add(1, std::memory_order_relaxed); }

  MessageObject::MessageObject(MessageObject&&) noexcept
  {
    // The moved-from object still runs its own destructor later, so a move counts as well.
    s_liveMessageObjects.fetch_add(1, std::memory_order_relaxed);
  }

  MessageObject::~MessageObject() { s_liveMessageObjects.fetch_sub(1, std::memory_order_relaxed); }

  uint32_t MessageObject::totalMessageObjectCount() { return s_liveMessageObjects.load(std::memory_order_relaxed); }
} // namespace Tandel
