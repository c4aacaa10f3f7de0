// CalloryTestAccess.hpp - the tests' way to the REST object's private
// operations and members (the object befriends this class).
#pragma once

#include <Callory/canvas/WidgetTreeModel.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/CalloryPrivate.hpp>

#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>

namespace Callory
{
  // Forwards static calls to the private operations and members of a Callory object or a
  // WidgetTreeModel, so tests can drive the REST core without going through HTTP. It holds no
  // state of its own: what a call changes lives in the object passed in, which must outlive any
  // reference handed back. Arguments taken by value are moved on and those taken by reference are
  // passed through, so a forwarder adds no checks, defaults or waiting. Results come back as a
  // return value, through a future or continuation, or through the answer callbacks kept in the
  // object's private data.
  class CalloryTestAccess
  {
  public:
    // Gives a mutable reference into the live object, not a copy, and dereferences m_d unchecked,
    // so the object must be fully constructed. The fixtures use it to swap the callbacks in
    // answers right after construction and to run connections.update() while waiting. The
    // reference dangles once the Callory object is destroyed.
    static Callory::D& d(Callory& callory) { return *callory.m_d; }
    /// The item lists a canvas model keeps.
    static const KeptItemLists& keptLists(const WidgetTreeModel& model) { return *model.m_keptLists; }
    /// The element texts a canvas model keeps.
    static const KeptItemTexts& keptItems(const WidgetTreeModel& model) { return *model.m_keptItems; }

    // The return type is void, so a test learns that the check went through from next being run.
    static void validateToken(Callory& c, Request request, DocumentLocator locator, Callory::Continuation next)
    {
      c.validateToken(std::move(request), std::move(locator), std::move(next));
    }
    // The future may still be unsettled on return. Wait with a helper that pumps Qt events and the
    // client connections, such as settle() in CalloryServerTest; blocking the thread instead would
    // stop the events that settle it.
    static Async::Future<std::shared_ptr<DocumentModel>> subscribeDocument(Callory& c,
                                                                           std::shared_ptr<ConnectionOwner> owner,
                                                                           const Tandel::User& user,
                                                                           const QString& docId, GoDocumentType type)
    {
      return c.subscribeDocument(std::move(owner), user, docId, type);
    }
    static Async::Future<std::shared_ptr<DocumentListModel>>
    subscribeDocumentList(Callory& c, std::shared_ptr<ConnectionOwner> owner, const Tandel::User& user,
                          GoDocumentType type)
    {
      return c.subscribeDocumentList(std::move(owner), user, type);
    }
    // Takes neither owner nor user, unlike the two subscriptions above.
    static Async::Future<std::shared_ptr<DocumentModel>> subscribeGuestServerConfig(Callory& c)
    {
      return c.subscribeGuestServerConfig();
    }
    static Async::Future<std::shared_ptr<DocumentListModel>> subscribeGuestUsersModel(Callory& c)
    {
      return c.subscribeGuestUsersModel();
    }
    // Answers at once with a pointer instead of a future, so nothing has to be pumped first. The
    // id is a QByteArray here but a QString in findDocumentModelById.
    static std::shared_ptr<Tandel::DocumentInfo>
    findDocumentInfoById(Callory& c, const QByteArray& id, std::shared_ptr<ConnectionOwner> owner, GoDocumentType type)
    {
      return c.findDocumentInfoById(id, std::move(owner), type);
    }
    static std::shared_ptr<DocumentModel>
    findDocumentModelById(Callory& c, const QString& id, std::shared_ptr<ConnectionOwner> owner, GoDocumentType type)
    {
      return c.findDocumentModelById(id, std::move(owner), type);
    }
    // Takes the bare request id. Recorded answers are filed under that id, so reusing 7 for two
    // calls makes answersTo(7) return the answers of both, in order of arrival.
    static void getServerInfo(Callory& c, int requestId) { c.getServerInfo(requestId); }
    static void unsubscribe(Callory& c, int requestId) { c.unsubscribe(requestId); }
    static void getElementList(Callory& c, Request request, bool subscribe, DocumentLocator locator, GoElementType type,
                               QString query)
    {
      c.getElementList(std::move(request), subscribe, std::move(locator), type, std::move(query));
    }
    static void getDocument(Callory& c, Request request, bool subscribe, DocumentLocator locator, QString query)
    {
      c.getDocument(std::move(request), subscribe, std::move(locator), std::move(query));
    }
    static void getDocumentList(Callory& c, Request request, bool subscribe, GoDocumentType type, QString query)
    {
      c.getDocumentList(std::move(request), subscribe, type, std::move(query));
    }
    // params comes before query and both are QString, so a swapped pair still compiles. The create
    // and set forwarders below keep the same order.
    static void setDocument(Callory& c, Request request, DocumentLocator locator, QString params, QString query)
    {
      c.setDocument(std::move(request), std::move(locator), std::move(params), std::move(query));
    }
    static void createDocument(Callory& c, Request request, GoDocumentType type, QString params, QString query)
    {
      c.createDocument(std::move(request), type, std::move(params), std::move(query));
    }
    static void deleteDocument(Callory& c, Request request, DocumentLocator locator, QString query)
    {
      c.deleteDocument(std::move(request), std::move(locator), std::move(query));
    }
    static void getElement(Callory& c, Request request, bool subscribe, ElementLocator locator, QString query)
    {
      c.getElement(std::move(request), subscribe, std::move(locator), std::move(query));
    }
    // Pairs a document locator with a type, where setElement and deleteElement take an element
    // locator.
    static void createElement(Callory& c, Request request, DocumentLocator locator, GoElementType type, QString params,
                              QString query)
    {
      c.createElement(std::move(request), std::move(locator), type, std::move(params), std::move(query));
    }
    static void setElement(Callory& c, Request request, ElementLocator locator, QString params, QString query)
    {
      c.setElement(std::move(request), std::move(locator), std::move(params), std::move(query));
    }
    static void deleteElement(Callory& c, Request request, ElementLocator locator, QString query)
    {
      c.deleteElement(std::move(request), std::move(locator), std::move(query));
    }
    static void getAsset(Callory& c, Request request, ElementLocator locator, QString query)
    {
      c.getAsset(std::move(request), std::move(locator), std::move(query));
    }
    static void login(Callory& c, Request request, QString body) { c.login(std::move(request), std::move(body)); }
    static void samlLogin(Callory& c, Request request, QString body)
    {
      c.samlLogin(std::move(request), std::move(body));
    }
    static void logout(Callory& c, Request request, QString body) { c.logout(std::move(request), std::move(body)); }
    static bool isSubscriptionGone(const Callory& c, int requestId) { return c.isSubscriptionGone(requestId); }
    // Returns a set by value: a sorted snapshot that does not follow later subscriptions, so call
    // it again after each change.
    static std::set<int> subscribers(const Callory& c) { return c.subscribers(); }
    // The age is in whole seconds. std::chrono::minutes(2) converts to 120 by itself, while
    // milliseconds need an explicit cast to compile.
    static void unsubscribeUnusedDocuments(Callory& c, std::chrono::seconds age) { c.unsubscribeUnusedDocuments(age); }
    // Calls the handler directly, as do the two below, so a test can deliver the event without
    // changing the account or token in the engine.
    static void onAuthTokenRevoked(Callory& c, const Tandel::TokenHash& token) { c.onAuthTokenRevoked(token); }
    static void onUserRevoked(Callory& c, int userId) { c.onUserRevoked(userId); }
    static void onUserUpdated(Callory& c, const Tandel::User& user) { c.onUserUpdated(user); }

    // The placement of new canvas items.
    static void seedPlacement(uint32_t seed) { WidgetTreeModel::seedPlacementForTest(seed); }
    // Needs no model object, since placement is reached through static functions. A test that
    // expects an exact location calls seedPlacement first.
    static Geomi::Vector2T<float> defaultLocation(const Geomi::SizeT<float>& parentSize)
    {
      return WidgetTreeModel::defaultLocation(parentSize);
    }
  };
} // namespace Callory
