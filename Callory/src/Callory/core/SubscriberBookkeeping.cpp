// Callory/core/SubscriberBookkeeping.cpp - ending subscriptions, revoking the
// streams of tokens and users, handing models a changed user's record,
// keeping the tokens of live subscriptions from expiring, and collecting idle
// models and models of archived documents. Main thread only, except the first
// lines of unsubscribe.
#include <Callory/core/CalloryPrivate.hpp>

#include <Async/Executor.hpp>
#include <Async/Future.hpp>

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Torvik/log/Trace.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <typeinfo>
#include <vector>

namespace Callory
{
  namespace
  {
    constexpr const char* BookkeepingTrace = "Callory";
    constexpr const char* GcModule = "RestapiGC";

    /// How long an unsubscribe of an id no model held is remembered, so that
    /// a subscription made after its client left is not kept.
    constexpr std::chrono::seconds GoneBeforeSubscribedAge{60};

    std::string className(const void* object, const std::type_info& type)
    {
      if (!object)
        return "null";
      int status = 0;
      char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
      std::string name = (status == 0 && demangled) ? demangled : type.name();
      std::free(demangled);
      return name;
    }

    long long idleSeconds(SteadyTime now, SteadyTime lastAccess)
    {
      return std::chrono::duration_cast<std::chrono::seconds>(now - lastAccess).count();
    }

    /// The idle-model sweep of one registry: drops every entry idle for at
    /// least `age` whose model has no subscribers, no uploads and no hold.
    template <typename Reg>
    void sweepIdle(Reg& registry, const std::chrono::seconds& age, SteadyTime now)
    {
      auto& view = registry.template get<::Callory::Registry::ByModel>();
      for (auto it = view.begin(); it != view.end();)
      {
        const auto& model = it->model;
        const long long idle = idleSeconds(now, it->lastAccess);
        const bool drop = !model || (idle >= age.count() && !model->hasSubscribers() && !model->hasUploadingAssets() &&
                                     model->isGcAllowed());
        if (!drop)
        {
          ++it;
          continue;
        }
        if (model)
        {
          const auto& m = *model;
          Torvik::Trace::trace(GcModule, Torvik::Trace::DEBUG,
                               "%s (%p) was not accessed for the %lld seconds and will be deallocated",
                               className(model.get(), typeid(m)).c_str(), static_cast<const void*>(model.get()), idle);
        }
        it = view.erase(it);
      }
    }

    /// The archived-document sweep of one registry: drops the entries of
    /// archived models without uploads or holds; their subscribers were told
    /// by the model and are remembered as ended.
    void sweepArchived(DocumentRegistry& registry, std::set<int>& closedSubscriptions)
    {
      auto& view = registry.get<Registry::ByModel>();
      for (auto it = view.begin(); it != view.end();)
      {
        const auto& model = it->model;
        if (!model || !model->hasBeenArchived() || model->hasUploadingAssets() || !model->isGcAllowed())
        {
          ++it;
          continue;
        }
        for (int id : model->subscribers())
          closedSubscriptions.insert(id);
        it = view.erase(it);
      }
    }

    /// The first model of the registry that has the subscriber: its entry's
    /// lastAccess is refreshed and the model unsubscribes the id.
    template <typename Reg>
    bool unsubscribeFrom(Reg& registry, int requestId, SteadyTime now)
    {
      for (const auto& entry : registry.template get<::Callory::Registry::ByModel>())
        if (entry.model && entry.model->hasSubscriber(requestId))
        {
          entry.lastAccess = now;
          entry.model->unsubscribe(requestId);
          return true;
        }
      return false;
    }

    template <typename Reg>
    void collectSubscribers(const Reg& registry, std::set<int>& out)
    {
      for (const auto& entry : registry.template get<::Callory::Registry::ByModel>())
        if (entry.model && entry.model->hasSubscribers())
          out.merge(entry.model->subscribers());
    }

    template <typename Reg>
    void collectTokens(const Reg& registry, std::set<QString>& out)
    {
      for (const auto& entry : registry.template get<::Callory::Registry::ByModel>())
        if (entry.model && entry.model->hasSubscribers())
          out.insert(entry.token.hash());
    }

    /// The models of a registry under one token (copies, so that the walk
    /// that follows may unsubscribe freely).
    template <typename Reg>
    auto modelsOfToken(const Reg& registry, const QString& token)
    {
      std::vector<decltype(registry.begin()->model)> models;
      const auto range = registry.template get<::Callory::Registry::ByToken>().equal_range(token);
      for (auto it = range.first; it != range.second; ++it)
        if (it->model)
          models.push_back(it->model);
      return models;
    }

    template <typename Reg>
    auto modelsOfUser(const Reg& registry, int32_t userId)
    {
      std::vector<decltype(registry.begin()->model)> models;
      const auto range = registry.template get<::Callory::Registry::ByUser>().equal_range(userId);
      for (auto it = range.first; it != range.second; ++it)
        if (it->model)
          models.push_back(it->model);
      return models;
    }
  } // namespace

  void Callory::unsubscribe(int requestId)
  {
    Torvik::Trace::trace(BookkeepingTrace, Torvik::Trace::DEBUG, "Callory::Unsubscribe # requestId: %d", requestId);
    std::weak_ptr<int> alive = m_d->listenerToken;
    mainThreadExecutor()->add([this, alive, requestId] {
      if (!alive.lock())
        return;
      D& d = *m_d;
      d.durable.forget(requestId);
      d.sentDigests.erase(requestId);
      const SteadyTime now = d.steadyNow();
      if (unsubscribeFrom(d.canvasListModels, requestId, now) || unsubscribeFrom(d.clientListModels, requestId, now) ||
          unsubscribeFrom(d.clientStateModels, requestId, now) ||
          unsubscribeFrom(d.serverIndexModels, requestId, now) || unsubscribeFrom(d.usersListModels, requestId, now) ||
          unsubscribeFrom(d.groupsListModels, requestId, now) ||
          unsubscribeFrom(d.serverConfigModels, requestId, now) || unsubscribeFrom(d.auditLogModels, requestId, now) ||
          unsubscribeFrom(d.widgetTreeModels, requestId, now) ||
          unsubscribeFrom(d.groupMembersModels, requestId, now) || unsubscribeFrom(d.apiTokensModels, requestId, now))
        return;
      if (d.closedSubscriptions.erase(requestId) > 0)
        return;
      // The client left before its subscription existed (or the front end
      // reports an id it never subscribed): remembered for a while, so that
      // a subscribe path still on its way skips the id instead of keeping a
      // subscriber nobody will ever unsubscribe.
      d.goneBeforeSubscribed[requestId] = now;
      Torvik::Trace::trace(BookkeepingTrace, Torvik::Trace::DEBUG, "No subscription with ID %d found", requestId);
    });
  }

  bool Callory::isSubscriptionGone(int requestId) const
  {
    if (m_d->closedSubscriptions.contains(requestId))
      return true;
    const auto it = m_d->goneBeforeSubscribed.find(requestId);
    return it != m_d->goneBeforeSubscribed.end() && m_d->steadyNow() - it->second < GoneBeforeSubscribedAge;
  }

  std::set<int> Callory::subscribers() const
  {
    std::set<int> out;
    const D& d = *m_d;
    collectSubscribers(d.canvasListModels, out);
    collectSubscribers(d.clientListModels, out);
    collectSubscribers(d.clientStateModels, out);
    collectSubscribers(d.widgetTreeModels, out);
    collectSubscribers(d.serverIndexModels, out);
    collectSubscribers(d.groupMembersModels, out);
    collectSubscribers(d.apiTokensModels, out);
    collectSubscribers(d.usersListModels, out);
    collectSubscribers(d.groupsListModels, out);
    collectSubscribers(d.serverConfigModels, out);
    collectSubscribers(d.auditLogModels, out);
    return out;
  }

  void Callory::unsubscribeUnusedDocuments() { unsubscribeUnusedDocuments(std::chrono::seconds(30)); }

  void Callory::unsubscribeUnusedDocuments(const std::chrono::seconds& age)
  {
    D& d = *m_d;
    sweepIdle(d.canvasListModels, age, d.steadyNow());
    sweepIdle(d.clientListModels, age, d.steadyNow());
    sweepIdle(d.clientStateModels, age, d.steadyNow());
    sweepIdle(d.widgetTreeModels, age, d.steadyNow());
    sweepIdle(d.serverIndexModels, age, d.steadyNow());
    sweepIdle(d.groupMembersModels, age, d.steadyNow());
    sweepIdle(d.apiTokensModels, age, d.steadyNow());
    sweepIdle(d.usersListModels, age, d.steadyNow());
    sweepIdle(d.groupsListModels, age, d.steadyNow());
    sweepIdle(d.serverConfigModels, age, d.steadyNow());
    sweepIdle(d.auditLogModels, age, d.steadyNow());
    unsubscribeArchivedDocuments();

    // The digests of ids no model subscribes any more (their answers ended
    // without an unsubscribe, or the model that sent them was dropped), and
    // the ids of clients gone before their subscription whose time is over.
    if (!d.sentDigests.empty())
    {
      const std::set<int> live = subscribers();
      std::erase_if(d.sentDigests, [&](const auto& entry) { return !live.contains(entry.first); });
    }
    const SteadyTime now = d.steadyNow();
    std::erase_if(d.goneBeforeSubscribed,
                  [&](const auto& entry) { return now - entry.second >= GoneBeforeSubscribedAge; });
  }

  void Callory::unsubscribeArchivedDocuments()
  {
    D& d = *m_d;
    sweepArchived(d.widgetTreeModels, d.closedSubscriptions);
    sweepArchived(d.clientStateModels, d.closedSubscriptions);
    sweepArchived(d.serverIndexModels, d.closedSubscriptions);
    sweepArchived(d.groupMembersModels, d.closedSubscriptions);
    sweepArchived(d.apiTokensModels, d.closedSubscriptions);
  }

  void Callory::renewActiveSubscribersTokens()
  {
    D& d = *m_d;
    std::set<QString> tokens;
    collectTokens(d.canvasListModels, tokens);
    collectTokens(d.clientListModels, tokens);
    collectTokens(d.clientStateModels, tokens);
    collectTokens(d.widgetTreeModels, tokens);
    collectTokens(d.serverIndexModels, tokens);
    collectTokens(d.groupMembersModels, tokens);
    collectTokens(d.apiTokensModels, tokens);
    collectTokens(d.usersListModels, tokens);
    collectTokens(d.groupsListModels, tokens);
    collectTokens(d.serverConfigModels, tokens);
    collectTokens(d.auditLogModels, tokens);
    Tandel::AuthHandler* auth = d.server.authHandler();
    if (!auth)
      return;
    for (const QString& hash : tokens)
    {
      Tandel::TokenHash token;
      token.setHash(hash);
      // The engine moves a login token's expiry on success; the result and
      // any failure are of no use here (an invalid token's streams end
      // through the revocation events).
      auth->validateTokenHash(token).thenTry([](auto&&) {});
    }
  }

  void Callory::onAuthTokenRevoked(const Tandel::TokenHash& token)
  {
    D& d = *m_d;
    const QString hash = token.hash();
    const auto end = [&](const auto& models) {
      for (const auto& model : models)
        for (int id : model->subscribers())
        {
          model->unsubscribe(id);
          d.closedSubscriptions.insert(id);
          sendErrorStatus(id, ERR_CODE_UNAUTHORIZED, QStringLiteral("Invalid token"));
        }
    };
    end(modelsOfToken(d.canvasListModels, hash));
    end(modelsOfToken(d.clientListModels, hash));
    end(modelsOfToken(d.clientStateModels, hash));
    end(modelsOfToken(d.widgetTreeModels, hash));
    end(modelsOfToken(d.serverIndexModels, hash));
    end(modelsOfToken(d.groupMembersModels, hash));
    end(modelsOfToken(d.apiTokensModels, hash));
    end(modelsOfToken(d.usersListModels, hash));
    end(modelsOfToken(d.groupsListModels, hash));
    end(modelsOfToken(d.serverConfigModels, hash));
    end(modelsOfToken(d.auditLogModels, hash));
  }

  void Callory::onUserRevoked(int userId)
  {
    D& d = *m_d;
    const auto end = [&](const auto& models) {
      for (const auto& model : models)
        for (int id : model->subscribers())
        {
          model->unsubscribe(id);
          d.closedSubscriptions.insert(id);
          sendErrorStatus(id, ERR_CODE_UNAUTHORIZED, QStringLiteral("Invalid user"));
        }
    };
    // The users lists are left alone here: a forced password reset ends them
    // first, on their own (revokeUsersListSubscriptions).
    end(modelsOfUser(d.canvasListModels, userId));
    end(modelsOfUser(d.clientListModels, userId));
    end(modelsOfUser(d.clientStateModels, userId));
    end(modelsOfUser(d.widgetTreeModels, userId));
    end(modelsOfUser(d.serverIndexModels, userId));
    end(modelsOfUser(d.groupMembersModels, userId));
    end(modelsOfUser(d.apiTokensModels, userId));
    end(modelsOfUser(d.groupsListModels, userId));
    end(modelsOfUser(d.serverConfigModels, userId));
    end(modelsOfUser(d.auditLogModels, userId));
  }


  void Callory::onUserUpdated(const Tandel::User& user)
  {
    D& d = *m_d;
    // Whether some model worked for the user as an administrator: a record
    // without the flag then ends the user's streams as a block does, so the
    // administration models stop streaming to someone no longer allowed.
    bool demoted = false;
    const auto update = [&](const auto& models) {
      for (const auto& model : models)
      {
        if (model->actingUser().admin && !user.admin)
          demoted = true;
        model->setActingUser(user);
      }
    };
    update(modelsOfUser(d.canvasListModels, user.id));
    update(modelsOfUser(d.clientListModels, user.id));
    update(modelsOfUser(d.clientStateModels, user.id));
    update(modelsOfUser(d.widgetTreeModels, user.id));
    update(modelsOfUser(d.serverIndexModels, user.id));
    update(modelsOfUser(d.groupMembersModels, user.id));
    update(modelsOfUser(d.apiTokensModels, user.id));
    update(modelsOfUser(d.usersListModels, user.id));
    update(modelsOfUser(d.groupsListModels, user.id));
    update(modelsOfUser(d.serverConfigModels, user.id));
    update(modelsOfUser(d.auditLogModels, user.id));
    if (user.blocked || demoted)
      onUserRevoked(user.id);
  }
} // namespace Callory
