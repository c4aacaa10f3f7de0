// Callory/admin/GroupMembersModel.cpp - the group members model: the member
// list and its subscriptions over the account handler, adding and removing
// members, and the user manager's group events turned into member
// differences against the cached member list.
#include <Callory/admin/GroupMembersModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/UserJson.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ElementTags.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <exception>
#include <map>
#include <set>
#include <stdexcept>

namespace Callory
{
  namespace
  {
    // Serves the member list of one group as a REST document. Reads, additions and removals go to
    // the account handler, and a continuation on the returned future sends the answer. A list
    // subscription also fills a cached member list and, for the first subscriber, registers two
    // listeners on the user manager. An update event then reloads the members, compares them with
    // the cache and sends the difference to the subscribers; a deletion event archives the model.
    // The cache, the subscriber set and the archived flag take no lock, so code that touches them
    // must run on the main thread.
    constexpr const char* groupMembersModule = "Callory";

    // The raw name of a type_info is implementation-defined and often mangled, so it is demangled
    // before it goes into a refusal text.
    QString groupMembersTypeName(const std::type_index& type)
    {
      return QString::fromUtf8(Torvik::StringUtils::demangle(type.name()));
    }

    /// How a failed engine call is answered: a refusal 7 (blocked users
    /// included), any runtime error `runtimeCode`, anything else 1; each with
    /// the engine's text.
    void groupMembersFailure(Callory& callory, int requestId, const Async::ExceptionWrapper& error,
                             GoErrorCodeEnum runtimeCode)
    {
      // Rethrowing lets the catch clauses sort the error by type. The first clause that matches
      // wins, so the refusal has to stay above runtime_error, and runtime_error above
      // std::exception, its base class.
      try
      {
        error.throw_exception();
      }
      catch (const Tandel::PermissionDeniedError& e)
      {
        callory.sendErrorStatus(requestId, ERR_CODE_UNAUTHORIZED, QString::fromUtf8(e.what()));
      }
      catch (const std::runtime_error& e)
      {
        callory.sendErrorStatus(requestId, runtimeCode, QString::fromUtf8(e.what()));
      }
      catch (const std::exception& e)
      {
        callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QString::fromUtf8(e.what()));
      }
      catch (...)
      {
        callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("Unknown error"));
      }
    }

    // Keeps the order of the given list; an empty list gives an empty array, which is still a
    // valid answer.
    QJsonArray memberArray(const std::vector<Tandel::User>& members)
    {
      QJsonArray list;
      for (const Tandel::User& member : members)
        list.append(serializeUser(member));
      return list;
    }

    /// The first record of each id, by ascending id.
    std::map<int32_t, const Tandel::User*> membersById(const std::vector<Tandel::User>& list)
    {
      // The map points into the given list, so the list must outlive it and must not be resized
      // meanwhile. try_emplace leaves an existing key alone: records with ids 4, 2, 4 give 2 and
      // the first 4.
      std::map<int32_t, const Tandel::User*> byId;
      for (const Tandel::User& user : list)
        byId.try_emplace(user.id, &user);
      return byId;
    }
  } // namespace

  // The constructor fills the fixed part of the state. The archived flag, the cache, the
  // subscribers and the listener owner start out false or empty and change as subscriptions and
  // events arrive.
  class GroupMembersModel::D
  {
  public:
    D(Callory& callory, const Tandel::User& user, Tandel::AuthHandler* authHandler, Tandel::UserManager* userManager,
      int32_t groupId)
      : callory(callory), user(user), authHandler(authHandler), userManager(userManager), groupId(groupId)
    {
    }

    Callory& callory;
    // Each account handler call passes the user held when it starts, so setActingUser affects the
    // calls that follow it.
    Tandel::User user;
    // Not owned. Serves the requests, each call carrying the acting user.
    Tandel::AuthHandler* authHandler;
    // Not owned. Source of the group events and of the reload that follows an update.
    Tandel::UserManager* userManager;
    const int32_t groupId;
    /// Set by the group's deletion event; the core then makes a new model
    /// for new requests on this id.
    bool archived = false;
    /// The member list last sent as known; the base of the differences.
    std::vector<Tandel::User> cachedMembers;
    /// Ascending, the order messages go out in.
    std::set<int> subscribers;
    /// The weak owner of the group listeners and of a reload's step: made
    /// once, kept until the model dies, so that a task already queued when
    /// the model is freed finds it expired and does nothing.
    std::shared_ptr<int> listenerOwner;
  };

  GroupMembersModel::GroupMembersModel(Callory& callory, const Tandel::User& actingUser,
                                       Tandel::AuthHandler* authHandler, Tandel::UserManager* userManager,
                                       int32_t groupId)
    : m_d(std::make_unique<D>(callory, actingUser, authHandler, userManager, groupId))
  {
  }

  GroupMembersModel::~GroupMembersModel()
  {
    // The owner first: queued listener tasks check it before they call in.
    m_d->listenerOwner.reset();
  }

  void GroupMembersModel::setActingUser(const Tandel::User& user) { m_d->user = user; }

  const Tandel::User& GroupMembersModel::actingUser() const { return m_d->user; }

  QString GroupMembersModel::docId() const { return QString::number(m_d->groupId); }

  QByteArray GroupMembersModel::docType() const { return QByteArrayLiteral("group-members"); }

  bool GroupMembersModel::hasUploadingAssets() const { return false; }

  // One-way: onGroupDeleted sets the flag and no method here clears it.
  bool GroupMembersModel::hasBeenArchived() const { return m_d->archived; }

  bool GroupMembersModel::hasSubscribers() const { return !m_d->subscribers.empty(); }

  bool GroupMembersModel::hasSubscriber(int requestId) const { return m_d->subscribers.contains(requestId); }

  // Returns a copy, so a caller can walk it while unsubscribe changes the real set.
  std::set<int> GroupMembersModel::subscribers() const { return m_d->subscribers; }

  // On true the request has already been answered, so the caller must return without sending
  // anything more.
  bool GroupMembersModel::refuseElementType(const Request& request, const std::type_index& elementType)
  {
    if (elementType == std::type_index(typeid(GroupMember)))
      return false;
    m_d->callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                 QStringLiteral("GroupMembersModel doesn't support operations on element type %1")
                                   .arg(groupMembersTypeName(elementType)));
    return true;
  }

  // Asks for both services, even on behalf of operations that use just the account handler. It has
  // to run before that pointer is dereferenced.
  bool GroupMembersModel::refuseWithoutAccounts(const Request& request)
  {
    if (m_d->authHandler && m_d->userManager)
      return false;
    m_d->callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                 QStringLiteral("No account service"));
    return true;
  }

  void GroupMembersModel::getElementList(const Request& request, const std::type_index& elementType, const VariantMap&)
  {
    // The short circuit matters: a wrong element type is answered once, and the account check,
    // which could answer a second time, is skipped.
    if (refuseElementType(request, elementType) || refuseWithoutAccounts(request))
      return;
    const int requestId = request.requestId;
    // Holds the model during this call. The step captures a guard of its own, because it uses
    // `this` and may run after this function has returned.
    const GcLockGuard hold(this);
    // The step only answers: it runs where the engine completes.
    (void)m_d->authHandler->groupMembers(m_d->groupId, m_d->user)
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<std::vector<Tandel::User>>&& listed) {
        // thenTry hands over a failure as a value too, so both outcomes are answered in this one
        // step.
        if (listed.hasException())
          return groupMembersFailure(m_d->callory, requestId, std::move(listed).exception(),
                                     ERR_CODE_INTERNAL_SERVER_ERROR);
        m_d->callory.sendJson(requestId, memberArray(listed.value()));
      });
  }

  // Reads the list first and adds the subscriber only when that succeeded, so a refused client
  // never enters the set. The step is moved to the main thread because, unlike the one in
  // getElementList, it changes the cache and the subscribers.
  void GroupMembersModel::subscribeElementList(const Request& request, const std::type_index& elementType,
                                               const VariantMap&)
  {
    if (refuseElementType(request, elementType) || refuseWithoutAccounts(request))
      return;
    const int requestId = request.requestId;
    const GcLockGuard hold(this);
    (void)m_d->authHandler->groupMembers(m_d->groupId, m_d->user)
      .via(m_d->callory.mainThreadExecutor())
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<std::vector<Tandel::User>>&& listed) {
        if (listed.hasException())
          return groupMembersFailure(m_d->callory, requestId, std::move(listed).exception(),
                                     ERR_CODE_INTERNAL_SERVER_ERROR);
        // A client that left while the list was read gets no subscriber
        // that nobody would remove.
        if (m_d->callory.hasSubscriptionEnded(requestId))
          return;
        std::vector<Tandel::User> members = std::move(listed).value();
        // Sent before the list is moved into the cache, after which it must not be read, and
        // before the request joins the subscribers, so that a client has the full list ahead of
        // its first difference.
        m_d->callory.sendJson(requestId, memberArray(members));
        // A second subscriber keeps the cache the first one's differences
        // are based on.
        if (m_d->cachedMembers.empty())
          m_d->cachedMembers = std::move(members);
        // Must come before the insert: the listeners are registered only while the subscriber set
        // is empty, so in the opposite order the first subscriber would get none.
        subscribeListIfNecessary();
        m_d->subscribers.insert(requestId);
      });
  }

  // The erase comes first, since the listeners are removed only once the set is empty. A request
  // id that was never added, such as one whose list read failed, erases nothing.
  void GroupMembersModel::unsubscribe(int requestId)
  {
    m_d->subscribers.erase(requestId);
    unsubscribeListIfNecessary();
  }

  // Members are served only as a list. The calls for a single member, its asset or its change
  // answer "Not implemented" for any element type, without reaching the account handler.
  bool GroupMembersModel::getElement(const Request& request, const std::type_index&, const QString&, const VariantMap&)
  {
    m_d->callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
    return false;
  }

  void GroupMembersModel::subscribeElement(const Request& request, const std::type_index&, const QString&,
                                           const VariantMap&)
  {
    m_d->callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
  }

  void GroupMembersModel::getAsset(const Request& request, const std::type_index&, const QString&)
  {
    m_d->callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
  }

  void GroupMembersModel::setElement(const Request& request, const std::type_index&, const QString&, const VariantMap&)
  {
    m_d->callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
  }

  // Adds a user, named by the `id` parameter, to this group and answers with a plain OK. Nothing
  // is sent to the subscribers from here; they learn of member changes through the onGroupUpdated
  // listener.
  void GroupMembersModel::createElement(const Request& request, const std::type_index& elementType,
                                        const VariantMap& parameters)
  {
    if (refuseElementType(request, elementType))
      return;
    const int requestId = request.requestId;
    const auto idField = parameters.constFind(QStringLiteral("id"));
    if (idField == parameters.constEnd())
      return m_d->callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("Missing id parameter"));
    bool ok = false;
    // toInt also returns 0 when it fails, so `ok` is what tells a bad value from a real 0.
    const int32_t userId = idField->toInt(&ok);
    if (!ok)
      return m_d->callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                                          QStringLiteral("User id %1 is not integer").arg(idField->toString()));
    if (refuseWithoutAccounts(request))
      return;
    const GcLockGuard hold(this);
    (void)m_d->authHandler->addUserToGroup(userId, m_d->groupId, Tandel::ActingUser(m_d->user, request.remoteAddr))
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& added) {
        // A runtime error other than a refusal is answered as NOT_FOUND here, while deleteElement
        // answers it as an internal error.
        if (added.hasException())
          return groupMembersFailure(m_d->callory, requestId, std::move(added).exception(), ERR_CODE_NOT_FOUND);
        m_d->callory.sendOkStatus(requestId);
      });
  }

  void GroupMembersModel::deleteElement(const Request& request, const std::type_index& elementType,
                                        const QString& elementId, const VariantMap&)
  {
    if (refuseElementType(request, elementType))
      return;
    const int requestId = request.requestId;
    bool ok = false;
    // Base 10 is fixed: "12" gives 12, while "12a" and "0x1F" are refused, and so is "3000000000",
    // which does not fit a 32-bit int.
    const int32_t userId = elementId.toInt(&ok, 10);
    if (!ok)
      return m_d->callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                                          QStringLiteral("User ID %1 is not an integer").arg(elementId));
    if (refuseWithoutAccounts(request))
      return;
    const GcLockGuard hold(this);
    (void)m_d->authHandler->removeUserFromGroup(userId, m_d->groupId, Tandel::ActingUser(m_d->user, request.remoteAddr))
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& removed) {
        if (removed.hasException())
          return groupMembersFailure(m_d->callory, requestId, std::move(removed).exception(),
                                     ERR_CODE_INTERNAL_SERVER_ERROR);
        m_d->callory.sendOkStatus(requestId);
      });
  }

  bool GroupMembersModel::compareUserLists(const std::vector<Tandel::User>& oldList,
                                           const std::vector<Tandel::User>& newList, std::vector<Tandel::User>& added,
                                           std::vector<Tandel::User>& removed)
  {
    // The maps are ordered by id, which gives the results their ascending order whatever the order
    // of the input. With ids 3, 1, 2 before and 5, 3, 2 after, `added` gets 5 and `removed` gets
    // 1.
    const std::map<int32_t, const Tandel::User*> before = membersById(oldList);
    const std::map<int32_t, const Tandel::User*> after = membersById(newList);
    // The output lists may already hold entries, so the result is judged by their growth and not
    // by whether they are empty.
    const size_t addedBefore = added.size();
    const size_t removedBefore = removed.size();
    for (const auto& [id, user] : after)
    {
      if (!before.contains(id))
        added.push_back(*user);
    }
    for (const auto& [id, user] : before)
    {
      if (!after.contains(id))
        removed.push_back(*user);
    }
    return added.size() != addedBefore || removed.size() != removedBefore;
  }

  // Reloads through the user manager, without an acting user, so one reload serves all
  // subscribers. It runs from the update listener, by which time the listener owner exists; with
  // no owner, `alive` would be empty and the step would do nothing.
  void GroupMembersModel::onGroupChanged()
  {
    if (!m_d->userManager)
      return;
    const GcLockGuard hold(this);
    // The reload is no answer to any request, so it may still be queued when
    // the REST object (and with it the model) is destroyed: its step holds
    // the model only while the listener owner lives, and touches nothing
    // once it is gone. Step, owner and model all live on the main thread.
    const std::weak_ptr<int> alive = m_d->listenerOwner;
    // This reference belongs to reloadHold, whose deleter gives it back.
    gcAddRef();
    // A shared_ptr made from a null pointer and a deleter still runs the deleter when its last
    // copy goes. The reference is therefore returned after the step has run or been discarded, but
    // only if the owner still lives.
    const std::shared_ptr<void> reloadHold(nullptr, [this, alive](void*) {
      if (alive.lock())
        gcRelease();
    });
    (void)m_d->userManager->groupMembers(m_d->groupId)
      .via(m_d->callory.mainThreadExecutor())
      .thenTry([this, alive, reloadHold](Async::Try<std::vector<Tandel::User>>&& listed) {
        // Has to be the first test, since everything after it reaches the model through `this`.
        if (!alive.lock())
          return;
        if (listed.hasException())
        {
          // Dropped: nothing is sent and the cache stays as it was.
          Torvik::Trace::trace(groupMembersModule, Torvik::Trace::WARNING,
                               "GroupMembersModel::onGroupChanged # members of group %d not reloaded: %s", m_d->groupId,
                               listed.exception().what().c_str());
          return;
        }
        std::vector<Tandel::User> members = std::move(listed).value();
        std::vector<Tandel::User> added;
        std::vector<Tandel::User> removed;
        // An update of just the group's name or description ends here: the ids match, so no
        // message goes out.
        if (!compareUserLists(m_d->cachedMembers, members, added, removed))
          return;
        // `removed` holds copies of the users, so it stays valid when the old cache it was built
        // from is replaced.
        m_d->cachedMembers = std::move(members);
        notifySubscribersOnGroupChanged(added, removed);
      });
  }

  void GroupMembersModel::onGroupDeleted()
  {
    // Set before the messages go out, so hasBeenArchived is already true when the first subscriber
    // is told.
    m_d->archived = true;
    // The subscribers stay until their requests' unsubscribe.
    for (int requestId : m_d->subscribers)
      m_d->callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("Group was deleted"));
  }

  void GroupMembersModel::notifySubscribersOnGroupChanged(const std::vector<Tandel::User>& added,
                                                          const std::vector<Tandel::User>& removed)
  {
    // Added users come first as full user objects, removed ones after them with just id and state.
    // If 5 was added and 1 removed, the array holds user 5 and then id 1 with state "deleted".
    QJsonArray changes = memberArray(added);
    for (const Tandel::User& user : removed)
      changes.append(
        QJsonObject{{QStringLiteral("id"), user.id}, {QStringLiteral("state"), QStringLiteral("deleted")}});
    for (int requestId : m_d->subscribers)
      m_d->callory.sendJson(requestId, changes);
  }

  void GroupMembersModel::subscribeListIfNecessary()
  {
    // From the second subscriber on, the existing listeners are shared, so an event is handled
    // once however many requests follow the group.
    if (hasSubscribers() || !m_d->userManager)
      return;
    // Reused if everyone leaves and a client subscribes again later.
    if (!m_d->listenerOwner)
      m_d->listenerOwner = std::make_shared<int>(0);
    Tandel::UserManager& users = *m_d->userManager;
    Async::Executor* main = m_d->callory.mainThreadExecutor();
    const std::weak_ptr<void> owner = m_d->listenerOwner;
    const int32_t groupId = m_d->groupId;
    // The event names whichever group changed, so the listener has to filter by id before it
    // starts a reload.
    users.onGroupUpdated.addListener(owner, main, [this, groupId](const Tandel::Group& group) {
      if (group.id == groupId)
        onGroupChanged();
    });
    users.onGroupDeleted.addListener(owner, main, [this, groupId](int deletedId) {
      if (deletedId == groupId)
        onGroupDeleted();
    });
    Torvik::Trace::trace(groupMembersModule, Torvik::Trace::DEBUG,
                         "GroupMembersModel::subscribeListIfNecessary # listening to group %d", groupId);
  }

  void GroupMembersModel::unsubscribeListIfNecessary()
  {
    // Without an owner no listener was ever registered, so there is nothing to remove.
    if (hasSubscribers() || !m_d->userManager || !m_d->listenerOwner)
      return;
    // The owner is the key to this model's listeners and is itself left alive. A reload still
    // under way therefore passes its check and may update the cache, but finds no subscriber to
    // send to.
    const std::weak_ptr<void> owner = m_d->listenerOwner;
    m_d->userManager->onGroupUpdated.removeListeners(owner);
    m_d->userManager->onGroupDeleted.removeListeners(owner);
  }
} // namespace Callory
