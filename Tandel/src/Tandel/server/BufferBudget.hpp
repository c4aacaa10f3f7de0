// Tandel/server/BufferBudget.hpp - one budget for the bytes that all client
// connections of a server together hold of unfinished input and unsent
// output.
//
// Every connection has bounds of its own, but many connections within their
// bounds could still take the server's memory: the budget counts what all of
// them hold (through `Brisko::BufferAccount`, which the transports bring up
// to date once per round) and, once the total passes the limit, closes the
// connections that hold the most until the rest fits, each with the reason.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Brisko
{
  class BufferAccount;
  class TransportManager;
}

namespace Tandel
{
  /// Lives on the server's main thread; the account it hands out is used by
  /// transports on any thread, and their passing the limit is posted here.
  class BufferBudget : public QObject
  {
  public:
    /// A connection the budget may close.
    struct Holder
    {
      std::shared_ptr<Brisko::TransportManager> transport;
      uint32_t connectionId = 0;
    };
    /// The connections to choose from, asked at each pass.
    using HolderList = std::function<std::vector<Holder>()>;
    /// Told of each holder the budget closed (its transport is closed
    /// already), so that its owner can let go of the connection.
    using ClosedListener = std::function<void(const Holder&)>;

    /// Close lines logged per episode (from passing the limit until the
    /// total is back within it); later closes are counted in its last line.
    static constexpr int LOGGED_CLOSES_PER_EPISODE = 8;
    /// How soon a pass that closed connections looks again, in milliseconds.
    static constexpr int FOLLOW_UP_MS = 100;

    /// A limit of 0 or less never closes anything.
    BufferBudget(int64_t limit, HolderList holders, ClosedListener closed);
    /// A share of `parent` (its account counts in the parent's too) named by
    /// the setting `key` in its log lines and close reasons; `holders` lists
    /// the connections whose transports were given this account.
    BufferBudget(int64_t limit, HolderList holders, ClosedListener closed, QString key,
                 std::shared_ptr<Brisko::BufferAccount> parent);
    ~BufferBudget() override;

    BufferBudget(const BufferBudget&) = delete;
    BufferBudget& operator=(const BufferBudget&) = delete;

    /// The count every accepted transport is given.
    [[nodiscard]] const std::shared_ptr<Brisko::BufferAccount>& account() const;
    /// One pass: closes the largest holders while the total (less what the
    /// ones closed before still have to let go) is beyond the limit. Runs by
    /// itself when a transport's growth passes the limit.
    void enforce();
    /// Connections closed since the budget was made.
    [[nodiscard]] uint64_t closedCount() const;

  private:
    class D;
    std::unique_ptr<D> d;
  };
} // namespace Tandel
