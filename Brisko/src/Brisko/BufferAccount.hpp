// Brisko/BufferAccount.hpp - one count of the bytes that a set of connections
// hold of unfinished input and unsent output.
//
// Each byte-stream transport given the account adds what its reassembly
// buffers and its output queues gain and lose (once per read or write round,
// not per frame), so the owner of many connections learns their total from
// one atomic counter instead of asking every connection. The account only
// counts and tells: passing the limit calls the listener, and what to close
// is the owner's decision.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace Brisko
{
  /// Thread-safe: transports on any thread add to it.
  class BufferAccount
  {
  public:
    /// `overLimit` is called once when a growth takes the total past
    /// `limit`, on the growing transport's thread; it is called again only
    /// after `rearm()`. A limit of 0 or less is never passed.
    BufferAccount(int64_t limit, std::function<void()> overLimit);
    /// A share of `parent`: every change is added to both, so that the
    /// parent's total still holds what its shares hold.
    BufferAccount(int64_t limit, std::function<void()> overLimit, std::shared_ptr<BufferAccount> parent);

    BufferAccount(const BufferAccount&) = delete;
    BufferAccount& operator=(const BufferAccount&) = delete;

    /// Adds `delta` (negative when buffers shrank) to the total.
    void add(int64_t delta);
    /// Bytes held by all transports together as of their last rounds.
    [[nodiscard]] int64_t held() const { return m_held.load(std::memory_order_relaxed); }
    [[nodiscard]] int64_t limit() const { return m_limit; }
    [[nodiscard]] bool isOverLimit() const { return m_limit > 0 && held() > m_limit; }
    /// Lets the next growth past the limit call the listener again (the
    /// listener's owner calls it when it begins to act on the last call).
    void rearm() { m_signalled.store(false, std::memory_order_release); }

  private:
    const int64_t m_limit;
    const std::function<void()> m_overLimit;
    const std::shared_ptr<BufferAccount> m_parent;
    std::atomic<int64_t> m_held{0};
    std::atomic<bool> m_signalled{false};
  };
}
