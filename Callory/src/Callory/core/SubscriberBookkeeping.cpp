// Callory/core/SubscriberBookkeeping.cpp - ending subscriptions, revoking the
// streams of tokens and users, and collecting idle models.
#include <Callory/core/CalloryPrivate.hpp>

#include <stdexcept>

namespace Callory
{
  // Placeholder until built.
  void Callory::unsubscribe(int) { throw std::logic_error("not built"); }
  bool Callory::isSubscriptionGone(int) const { throw std::logic_error("not built"); }
  void Callory::unsubscribeUnusedDocuments() {}
  void Callory::unsubscribeArchivedDocuments() {}
  void Callory::renewActiveSubscribersTokens() {}
  std::set<int> Callory::subscribers() const { throw std::logic_error("not built"); }
  void Callory::unsubscribeUnusedDocuments(const std::chrono::seconds&) { throw std::logic_error("not built"); }
  void Callory::onAuthTokenRevoked(const Tandel::TokenHash&) { throw std::logic_error("not built"); }
  void Callory::onUserRevoked(int) { throw std::logic_error("not built"); }
  void Callory::onUserUpdated(const Tandel::User&) { throw std::logic_error("not built"); }
} // namespace Callory
