#include <Brisko/BufferAccount.hpp>

#include <utility>

namespace Brisko
{
  BufferAccount::BufferAccount(int64_t limit, std::function<void()> overLimit)
    : m_limit(limit), m_overLimit(std::move(overLimit))
  {
  }

  BufferAccount::BufferAccount(int64_t limit, std::function<void()> overLimit, std::shared_ptr<BufferAccount> parent)
    : m_limit(limit), m_overLimit(std::move(overLimit)), m_parent(std::move(parent))
  {
  }

  void BufferAccount::add(int64_t delta)
  {
    const int64_t now = m_held.fetch_add(delta, std::memory_order_relaxed) + delta;
    if (m_parent)
      m_parent->add(delta);
    if (delta <= 0 || m_limit <= 0 || now <= m_limit)
      return;
    if (!m_signalled.exchange(true, std::memory_order_acq_rel) && m_overLimit)
      m_overLimit();
  }
}
