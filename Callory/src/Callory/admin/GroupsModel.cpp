// Callory/admin/GroupsModel.cpp - the groups model: the group JSON, the
// reads and subscriptions over the account handler, the creation, change and
// deletion, and the user manager's group events turned into stream messages.
#include <Callory/admin/GroupsModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <exception>
#include <set>
#include <stdexcept>
#include <vector>

namespace Callory
{
  namespace
  {
    // Serves the groups as REST documents: they are listed, read, created, changed and deleted
    // through the account handler, and a continuation on the returned future answers the request.
    // A request can subscribe to the list or to one group, and is added once its first read has
    // succeeded. The first subscriber of either kind registers listeners for the user manager's
    // group events, and the listeners go when the last one leaves. An event reaches list
    // subscribers as an array of one and the followers of that group as a bare object. The
    // subscribing steps and the listeners run on the main-thread executor.
    constexpr const char* groupsModule = "Callory";

    /// One request following one group.
    struct GroupSubscription
    {
      int32_t groupId = 0;
      int requestId = 0;
    };

    // Empty tag types that name the two indexes, so a lookup states its key and does not depend on
    // the position of the index.
    struct GroupSubscriptionByRequest
    {};
    struct GroupSubscriptionByGroup
    {};

    /// Unique by request id; searched by group id, where equal ids keep the
    /// order in which they were added.
    using GroupSubscriptions = boost::multi_index_container<
      GroupSubscription, boost::multi_index::indexed_by<
                           boost::multi_index::hashed_unique<
                             boost::multi_index::tag<GroupSubscriptionByRequest>,
                             boost::multi_index::member<GroupSubscription, int, &GroupSubscription::requestId>>,
                           boost::multi_index::ordered_non_unique<
                             boost::multi_index::tag<GroupSubscriptionByGroup>,
                             boost::multi_index::member<GroupSubscription, int32_t, &GroupSubscription::groupId>>>>;

    /// How a failed engine call is answered: the status of a refusal, of a
    /// missing group and of any other runtime error; each with the engine's
    /// text. A kind a road does not name falls to the next one it does.
    struct GroupFailureCodes
    {
      // For PermissionDeniedError. Reads fill it with the internal error code, so a refused read
      // does not look like a refusal to the client.
      GoErrorCodeEnum refused;
      // For NotFoundError. The same missing group is thus answered 1 on a list, 3 on a read and 4
      // on a change.
      GoErrorCodeEnum notFound;
      // For the remaining runtime errors; other exceptions do not use this table and are answered
      // as internal errors.
      GoErrorCodeEnum other;
    };

    /// Lists: a refusal 7, anything else 1.
    constexpr GroupFailureCodes groupListFailures{ERR_CODE_UNAUTHORIZED, ERR_CODE_INTERNAL_SERVER_ERROR,
                                                  ERR_CODE_INTERNAL_SERVER_ERROR};
    /// Reads: a missing group 3, anything else (refusals included) 1.
    constexpr GroupFailureCodes groupReadFailures{ERR_CODE_INTERNAL_SERVER_ERROR, ERR_CODE_NOT_FOUND,
                                                  ERR_CODE_INTERNAL_SERVER_ERROR};
    /// Changes: a refusal 7, any other engine error (a missing group, a
    /// missing or used name) 4.
    constexpr GroupFailureCodes groupChangeFailures{ERR_CODE_UNAUTHORIZED, ERR_CODE_BAD_REQUEST, ERR_CODE_BAD_REQUEST};

    // Callers pick one of the three tables above by the kind of operation, so the same engine
    // error can carry a different status on each.
    void groupFailure(Callory& callory, int requestId, const Async::ExceptionWrapper& error,
                      const GroupFailureCodes& codes)
    {
      try
      {
        // Throws the stored error again so that the clauses can sort it by type. They are tried
        // from top to bottom, so the two specific kinds must stay above runtime_error, or they
        // could lose their own codes.
        error.throw_exception();
      }
      catch (const Tandel::PermissionDeniedError& e)
      {
        callory.sendErrorStatus(requestId, codes.refused, QString::fromUtf8(e.what()));
      }
      catch (const Tandel::NotFoundError& e)
      {
        callory.sendErrorStatus(requestId, codes.notFound, QString::fromUtf8(e.what()));
      }
      catch (const std::runtime_error& e)
      {
        callory.sendErrorStatus(requestId, codes.other, QString::fromUtf8(e.what()));
      }
      catch (const std::exception& e)
      {
        // No engine road raises these; answered rather than left open.
        callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QString::fromUtf8(e.what()));
      }
      catch (...)
      {
        callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("Unknown error"));
      }
    }

    // Both kinds of subscriber get this notice; for list subscribers the caller wraps it in an
    // array.
    QJsonObject groupDeletionNotice(int groupId)
    {
      return QJsonObject{{QStringLiteral("id"), groupId}, {QStringLiteral("state"), QStringLiteral("deleted")}};
    }

    QJsonArray groupArray(const std::vector<Tandel::Group>& groups)
    {
      QJsonArray list;
      for (const Tandel::Group& group : groups)
        list.append(serializeGroup(group));
      return list;
    }
  } // namespace

  // Used for reads, for the answers to changes and for events, so a later stream message has the
  // same fields as a subscriber's first answer.
  QJsonObject serializeGroup(const Tandel::Group& group)
  {
    return QJsonObject{{QStringLiteral("id"), group.id},
                       {QStringLiteral("name"), group.name},
                       {QStringLiteral("description"), group.description}};
  }

  // Keeps the two kinds of subscription apart, because their messages differ in shape, while one
  // listener owner serves both.
  class GroupsModel::D
  {
  public:
    D(Callory& callory, const Tandel::User& user, Tandel::AuthHandler* authHandler, Tandel::UserManager* userManager)
      : callory(callory), user(user), authHandler(authHandler), userManager(userManager)
    {
    }

    Callory& callory;
    // Passed to the account handler with each operation; setActingUser replaces it for the calls
    // that follow.
    Tandel::User user;
    Tandel::AuthHandler* authHandler;
    // Source of the group events. The operations themselves go through the account handler.
    Tandel::UserManager* userManager;
    /// Ascending, the order list messages go out in.
    std::set<int> listSubscribers;
    // Searched by request id to unsubscribe and by group id to deliver an event.
    GroupSubscriptions groupSubscribers;
    /// The weak owner of the group listeners: made once, kept until the
    /// model dies, so that a listener task already queued when the model
    /// is freed finds it expired and does nothing.
    std::shared_ptr<int> listenerOwner;
  };

  GroupsModel::GroupsModel(Callory& callory, const Tandel::User& actingUser, Tandel::AuthHandler* authHandler,
                           Tandel::UserManager* userManager)
    : m_d(std::make_unique<D>(callory, actingUser, authHandler, userManager))
  {
  }

  GroupsModel::~GroupsModel()
  {
    // The owner first: queued listener tasks check it before they call in.
    m_d->listenerOwner.reset();
  }

  void GroupsModel::setActingUser(const Tandel::User& user) { m_d->user = user; }

  const Tandel::User& GroupsModel::actingUser() const { return m_d->user; }

  // Both kinds count, because they share the listeners: these must stay while either a list
  // subscriber or a follower is left.
  bool GroupsModel::hasSubscribers() const { return !m_d->listSubscribers.empty() || !m_d->groupSubscribers.empty(); }

  bool GroupsModel::hasSubscriber(int requestId) const
  {
    return hasListSubscriber(requestId) || hasGroupSubscriber(requestId);
  }

  bool GroupsModel::hasListSubscriber(int requestId) const { return m_d->listSubscribers.contains(requestId); }

  bool GroupsModel::hasGroupSubscriber(int requestId) const
  {
    return m_d->groupSubscribers.get<GroupSubscriptionByRequest>().contains(requestId);
  }

  bool GroupsModel::hasUploadingAssets() const { return false; }

  std::set<int> GroupsModel::subscribers() const
  {
    // Merges both kinds into a copy. The container is walked by its first index, which is hashed
    // and has no useful order; the set sorts the ids and drops repeats. List subscribers 4 and 9
    // with a follower 7 give 4, 7, 9.
    std::set<int> all = m_d->listSubscribers;
    for (const GroupSubscription& subscription : m_d->groupSubscribers)
      all.insert(subscription.requestId);
    return all;
  }

  // Used for both creation and change. A key missing from the parameters leaves its field as
  // GroupFields initialises it, and other keys are ignored.
  Tandel::GroupFields GroupsModel::toGroupFields(const VariantMap& parameters)
  {
    Tandel::GroupFields fields;
    // Looks for the key and not for a non-empty value, so a name that is present but empty is
    // still assigned.
    if (const auto name = parameters.constFind(QStringLiteral("name")); name != parameters.constEnd())
      fields.name = name->toString();
    if (const auto description = parameters.constFind(QStringLiteral("description"));
        description != parameters.constEnd())
      fields.description = description->toString();
    return fields;
  }

  // An empty result means that the request has already been answered with BAD_REQUEST, so the
  // caller must return without answering again.
  std::optional<int32_t> GroupsModel::groupIdOf(const Request& request, const QString& documentId)
  {
    bool ok = false;
    // Accepts decimal numbers that fit an int: "42" gives 42, while "42x", "0x2A" and "3000000000"
    // leave `ok` false. A negative number passes this test and is left to the engine.
    const int32_t id = documentId.toInt(&ok, 10);
    if (ok)
      return id;
    m_d->callory.sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST,
                                 QStringLiteral("Group ID %1 is not an integer").arg(documentId));
    return std::nullopt;
  }

  // Sends the answer itself when it returns true. Operations call it before they use the account
  // handler pointer.
  bool GroupsModel::refuseWithoutAccounts(const Request& request)
  {
    if (m_d->authHandler && m_d->userManager)
      return false;
    m_d->callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                 QStringLiteral("No account service"));
    return true;
  }

  void GroupsModel::getDocumentList(const Request& request, const VariantMap&)
  {
    if (refuseWithoutAccounts(request))
      return;
    const int requestId = request.requestId;
    // Covers this call; the guard captured by the step keeps the model until the answer has been
    // sent, which may be after this function returns.
    const GcLockGuard hold(this);
    // The step only answers: it runs where the engine completes.
    (void)m_d->authHandler->listGroups(m_d->user).thenTry(
      [this, requestId, hold = GcLockGuard(this)](Async::Try<std::vector<Tandel::Group>>&& listed) {
        // A failed future arrives here as a value, so the request is answered on failure as well
        // as on success.
        if (listed.hasException())
          return groupFailure(m_d->callory, requestId, std::move(listed).exception(), groupListFailures);
        m_d->callory.sendJson(requestId, groupArray(listed.value()));
      });
  }

  // Same read as getDocumentList, but the step is moved to the main thread, where the listeners
  // run too, because it changes the subscriber set.
  void GroupsModel::subscribeDocumentList(const Request& request, const VariantMap&)
  {
    if (refuseWithoutAccounts(request))
      return;
    const int requestId = request.requestId;
    const GcLockGuard hold(this);
    (void)m_d->authHandler->listGroups(m_d->user)
      .via(m_d->callory.mainThreadExecutor())
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<std::vector<Tandel::Group>>&& listed) {
        if (listed.hasException())
          return groupFailure(m_d->callory, requestId, std::move(listed).exception(), groupListFailures);
        // A client that left while the list was read gets no subscriber
        // that nobody would remove.
        if (m_d->callory.hasSubscriptionEnded(requestId))
          return;
        // The full list goes out before the request is added, so it precedes any change message to
        // this client.
        m_d->callory.sendJson(requestId, groupArray(listed.value()));
        // Called while the new request is not yet in the set. After the insert hasSubscribers
        // would be true, and the first subscriber would be left without listeners.
        subscribeListIfNecessary();
        m_d->listSubscribers.insert(requestId);
      });
  }

  void GroupsModel::unsubscribe(int requestId)
  {
    // The followers are searched only when the id was not a list subscriber. An id found in
    // neither is ignored, which covers requests whose first read failed.
    if (m_d->listSubscribers.erase(requestId) == 0)
      m_d->groupSubscribers.get<GroupSubscriptionByRequest>().erase(requestId);
    // Comes after the erase, since it acts only when no subscription of either kind is left.
    unsubscribeListIfNecessary();
  }

  // Returns false only for an id that is not a number. A request refused for want of accounts, or
  // whose lookup fails later, still returns true, and its error is sent as the answer.
  bool GroupsModel::getDocument(const Request& request, const QString& documentId, const VariantMap&)
  {
    const std::optional<int32_t> id = groupIdOf(request, documentId);
    if (!id)
      return false;
    if (refuseWithoutAccounts(request))
      return true;
    const int requestId = request.requestId;
    const GcLockGuard hold(this);
    (void)m_d->authHandler->findGroupById(*id, m_d->user)
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Tandel::Group>&& found) {
        if (found.hasException())
          return groupFailure(m_d->callory, requestId, std::move(found).exception(), groupReadFailures);
        m_d->callory.sendJson(requestId, serializeGroup(found.value()));
      });
    return true;
  }

  void GroupsModel::subscribeDocument(const Request& request, const QString& documentId, const VariantMap&)
  {
    const std::optional<int32_t> id = groupIdOf(request, documentId);
    // The order keeps a request to one answer: groupIdOf has already replied to a bad id, and the
    // short circuit then skips the account check, which could reply again.
    if (!id || refuseWithoutAccounts(request))
      return;
    const int requestId = request.requestId;
    const GcLockGuard hold(this);
    (void)m_d->authHandler->findGroupById(*id, m_d->user)
      .via(m_d->callory.mainThreadExecutor())
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Tandel::Group>&& found) {
        if (found.hasException())
          return groupFailure(m_d->callory, requestId, std::move(found).exception(), groupReadFailures);
        // The read may outlast the client. An entry added after its unsubscribe would stay, and
        // would keep the listeners registered with it.
        if (m_d->callory.hasSubscriptionEnded(requestId))
          return;
        const Tandel::Group& group = found.value();
        m_d->callory.sendJson(requestId, serializeGroup(group));
        // Needed before the insert here as well, because it looks at both kinds of subscription to
        // decide whether listeners already exist.
        subscribeListIfNecessary();
        // A request id already following a group is not added again.
        m_d->groupSubscribers.insert(GroupSubscription{group.id, requestId});
      });
  }

  // The parameters are not checked here; a missing or used name comes back as an engine error and
  // is answered with BAD_REQUEST. On success the client gets the group the engine made.
  void GroupsModel::createDocument(const Request& request, const VariantMap& parameters)
  {
    if (refuseWithoutAccounts(request))
      return;
    const int requestId = request.requestId;
    const GcLockGuard hold(this);
    (void)m_d->authHandler->createGroup(toGroupFields(parameters), Tandel::ActingUser(m_d->user, request.remoteAddr))
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Tandel::Group>&& made) {
        if (made.hasException())
          return groupFailure(m_d->callory, requestId, std::move(made).exception(), groupChangeFailures);
        m_d->callory.sendJson(requestId, serializeGroup(made.value()));
      });
  }

  // Answers with the group as the engine returns it, not with the parameters the client sent.
  void GroupsModel::setDocument(const Request& request, const QString& documentId, const VariantMap& parameters)
  {
    const std::optional<int32_t> id = groupIdOf(request, documentId);
    if (!id || refuseWithoutAccounts(request))
      return;
    const int requestId = request.requestId;
    const GcLockGuard hold(this);
    (void)m_d->authHandler
      ->updateGroup(*id, toGroupFields(parameters), Tandel::ActingUser(m_d->user, request.remoteAddr))
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Tandel::Group>&& changed) {
        if (changed.hasException())
          return groupFailure(m_d->callory, requestId, std::move(changed).exception(), groupChangeFailures);
        m_d->callory.sendJson(requestId, serializeGroup(changed.value()));
      });
  }

  // Answers with a plain OK, since no group is left to send. Subscribers are not told from here
  // but by the onGroupDeleted listener.
  void GroupsModel::deleteDocument(const Request& request, const QString& documentId, const VariantMap&)
  {
    const std::optional<int32_t> id = groupIdOf(request, documentId);
    if (!id || refuseWithoutAccounts(request))
      return;
    const int requestId = request.requestId;
    const GcLockGuard hold(this);
    (void)m_d->authHandler->deleteGroup(*id, Tandel::ActingUser(m_d->user, request.remoteAddr))
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& deleted) {
        if (deleted.hasException())
          return groupFailure(m_d->callory, requestId, std::move(deleted).exception(), groupChangeFailures);
        m_d->callory.sendOkStatus(requestId);
      });
  }

  // Handles creation and update alike, and the message does not say which of the two it was.
  void GroupsModel::notifySubscribersOnGroup(const Tandel::Group& group)
  {
    const QJsonObject json = serializeGroup(group);
    if (!m_d->listSubscribers.empty())
    {
      // The first answer to a list subscriber was an array, so a single change is wrapped in one
      // too.
      const QJsonArray one{json};
      for (int requestId : m_d->listSubscribers)
        m_d->callory.sendJson(requestId, one);
    }
    // Gives just the entries for this group, or an empty range if nobody follows it. With
    // followers on groups 3, 5 and 5, an event for 5 reaches the last two in the order they
    // subscribed.
    auto [first, last] = m_d->groupSubscribers.get<GroupSubscriptionByGroup>().equal_range(group.id);
    for (auto it = first; it != last; ++it)
      m_d->callory.sendJson(it->requestId, json);
  }

  void GroupsModel::notifySubscribersOnGroupDeleted(int groupId)
  {
    const QJsonObject notice = groupDeletionNotice(groupId);
    if (!m_d->listSubscribers.empty())
    {
      const QJsonArray one{notice};
      for (int requestId : m_d->listSubscribers)
        m_d->callory.sendJson(requestId, one);
    }
    // The entries stay until their requests' unsubscribe.
    auto [first, last] = m_d->groupSubscribers.get<GroupSubscriptionByGroup>().equal_range(groupId);
    // A follower gets two messages, first the notice and then the NOT_FOUND status, while list
    // subscribers get just the notice because their list goes on.
    for (auto it = first; it != last; ++it)
    {
      m_d->callory.sendJson(it->requestId, notice);
      m_d->callory.sendErrorStatus(it->requestId, ERR_CODE_NOT_FOUND,
                                   QStringLiteral("Group %1 was deleted").arg(groupId));
    }
  }

  void GroupsModel::subscribeListIfNecessary()
  {
    // Later subscribers of either kind share the listeners already there; registering again would
    // send each event twice.
    if (hasSubscribers() || !m_d->userManager)
      return;
    // Kept through rounds of leaving and subscribing again; the destructor is what drops it.
    if (!m_d->listenerOwner)
      m_d->listenerOwner = std::make_shared<int>(0);
    Tandel::UserManager& users = *m_d->userManager;
    Async::Executor* main = m_d->callory.mainThreadExecutor();
    const std::weak_ptr<void> owner = m_d->listenerOwner;
    // One handler serves both creation and update, which carry a whole group. Deletion carries
    // only an id and needs its own.
    auto onGroup = [this](const Tandel::Group& group) { notifySubscribersOnGroup(group); };
    users.onGroupCreated.addListener(owner, main, onGroup);
    users.onGroupUpdated.addListener(owner, main, onGroup);
    users.onGroupDeleted.addListener(owner, main, [this](int groupId) { notifySubscribersOnGroupDeleted(groupId); });
    Torvik::Trace::trace(groupsModule, Torvik::Trace::DEBUG,
                         "GroupsModel::subscribeListIfNecessary # listening to the group events");
  }

  void GroupsModel::unsubscribeListIfNecessary()
  {
    // Stops while any subscriber is left, and also when no owner exists, which means that no
    // listener was ever registered.
    if (hasSubscribers() || !m_d->userManager || !m_d->listenerOwner)
      return;
    // Takes the listeners off the same three events that subscribeListIfNecessary registers; an
    // event added there has to be added here too.
    const std::weak_ptr<void> owner = m_d->listenerOwner;
    m_d->userManager->onGroupCreated.removeListeners(owner);
    m_d->userManager->onGroupDeleted.removeListeners(owner);
    m_d->userManager->onGroupUpdated.removeListeners(owner);
  }
} // namespace Callory
