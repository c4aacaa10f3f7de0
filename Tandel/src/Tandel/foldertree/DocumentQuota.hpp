// Tandel/foldertree/DocumentQuota.hpp - how many documents one user may create:
// per minute and in all.
//
// The rate is counted in memory (a sliding window of creation times per
// user), so a restart forgets it; the total is the canvases the folder tree
// names the user as "owner" of, counted from the stored tree whenever it is
// asked, so it holds across restarts and follows deletions and ownership
// transfers without a count of its own. The guest is one user like any
// other; the system user and the user of an in-process server are exempt,
// as the tree's own repairs and a single-user server create for them.
#pragma once

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace Tandel
{
  class ServerNode;

  /// Main thread only.
  class DocumentQuota
  {
  public:
    /// The length of the rate's window.
    static constexpr int64_t WINDOW_SECONDS = 60;
    /// Users whose windows are kept at most; beyond it the empty ones go.
    static constexpr int TRACKED_USERS = 4096;

    DocumentQuota();
    ~DocumentQuota();
    DocumentQuota(const DocumentQuota&) = delete;
    DocumentQuota& operator=(const DocumentQuota&) = delete;

    /// The bounds ("documents/max-created-per-user-per-minute",
    /// "documents/max-per-user"); 0 or less is no bound.
    void configure(int32_t perMinute, int32_t total);
    [[nodiscard]] int32_t perMinute() const;
    [[nodiscard]] int32_t total() const;

    /// True for the users no bound applies to.
    [[nodiscard]] static bool isExempt(int64_t userId);

    /// Why `userId` may not create one more document at `now`, with
    /// `pending` creations of the same request admitted and not yet
    /// recorded; empty when it may. With `indexRoot` (a canvas is to be
    /// made) the canvases owned under it count against the total as well.
    [[nodiscard]] QString refusal(int64_t userId, int pending, const ServerNode* indexRoot,
                                  Torvik::TimeStamp now = Torvik::TimeStamp::currentTime());
    /// Counts a creation of `userId` at `now` in its window.
    void record(int64_t userId, Torvik::TimeStamp now = Torvik::TimeStamp::currentTime());

    /// Canvas entries ("canvas_document") at or under `root` whose "owner"
    /// is the user; the walk keeps its own stack, so a deep tree is no risk.
    [[nodiscard]] static int64_t ownedCanvases(const ServerNode& root, int64_t userId);

    /// "Too many documents created: at most %1 per minute are allowed, try
    /// again later" and "Too many documents: at most %1 per user are
    /// allowed", with the bound.
    [[nodiscard]] static QString rateText(int32_t perMinute);
    [[nodiscard]] static QString totalText(int32_t total);

  private:
    class D;
    std::unique_ptr<D> d;
  };
} // namespace Tandel
