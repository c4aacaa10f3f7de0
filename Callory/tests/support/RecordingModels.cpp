// RecordingModels.cpp - the recording REST models of the core's tests.
#include "support/RecordingModels.hpp"

#include <Callory/core/Callory.hpp>

#include <Async/Future.hpp>

#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <algorithm>

namespace Callory
{
  namespace
  {
    // Sorts the recorded operations by the answer they get. A model method packs its arguments
    // with callOf and hands the result to RecordingState::record, which stores the call, throws
    // the preset failure if there is one, and otherwise answers according to this kind.
    // RecordingFactories builds the models and keeps weak references to them in state shared with
    // the factory slots, so a test can look up a model, read its calls and set its flags after the
    // core has made it.
    enum class AnswerKind
    {
      Subscribe,
      Read,
      Change,
    };

    // Decides by the start of the operation name, case-sensitively: "subscribeElement" is
    // Subscribe, "getAsset" is Read, and "createElement", "setElement" and "deleteElement" fall
    // through to Change. The fallback also takes names that fit neither prefix, so an operation
    // needing another answer must not go through record.
    AnswerKind answerKindOf(const QString& operation)
    {
      if (operation.startsWith(QLatin1String("subscribe")))
        return AnswerKind::Subscribe;
      if (operation.startsWith(QLatin1String("get")))
        return AnswerKind::Read;
      return AnswerKind::Change;
    }

    // Flattens a request and its operation's arguments into one value that stays readable after
    // the request is gone. The list models pass no element type, and operations without an id pass
    // an empty one.
    RecordedCall callOf(const QString& operation, const Request& request, std::optional<std::type_index> type,
                        const QString& id, const VariantMap& arguments)
    {
      RecordedCall call;
      call.operation = operation;
      call.requestId = request.requestId;
      call.remoteAddr = request.remoteAddr;
      call.authToken = request.authToken;
      call.elementType = type;
      call.id = id;
      call.arguments = arguments;
      return call;
    }
  } // namespace

  // The parameters share the members' names: inside the initialisers the bare name is the
  // parameter. The Callory object is held by reference, so it must outlive any use of the model
  // that answers a request.
  RecordingState::RecordingState(Callory& callory, RecordedConstruction construction, const Tandel::User& user)
    : callory(callory), construction(std::move(construction)), user(user)
  {
  }

  // The order matters: store, then fail, then answer. A call that throws is therefore still in the
  // list, but it adds no subscriber and sends nothing, which leaves the reply to the caller's
  // error path.
  void RecordingState::record(RecordedCall call)
  {
    // Copied rather than moved, because the operation, id and request id are read again below.
    calls.push_back(call);
    if (failure)
      throw *failure;
    switch (answerKindOf(call.operation))
    {
    case AnswerKind::Subscribe:
      // The id is stored before the answer goes out, so hasSubscriber already reports the request
      // when sendJson runs. Being a set, it holds a request that subscribes twice only once, and a
      // single unsubscribe removes it.
      subscriberIds.insert(call.requestId);
      callory.sendJson(call.requestId, answer(construction.kind, call.operation, call.id));
      break;
    case AnswerKind::Read:
      callory.sendJson(call.requestId, answer(construction.kind, call.operation, call.id));
      break;
    case AnswerKind::Change:
      // A change is answered with a bare status; its parameters can be seen only in the recorded
      // call.
      callory.sendOkStatus(call.requestId);
      break;
    }
  }

  // Matches the whole name, so "getElement" does not count "getElementList". Calls that threw the
  // preset failure are included, since they were stored first.
  int RecordingState::countCalls(const QString& operation) const
  {
    return static_cast<int>(
      std::count_if(calls.begin(), calls.end(), [&](const RecordedCall& c) { return c.operation == operation; }));
  }

  // Echoes the call instead of real model data, so a test can tell from the reply which model and
  // operation produced it. For example, getElement for "w1" on a widget-tree model gives kind
  // "widgetTree", operation "getElement" and id "w1".
  QJsonObject RecordingState::answer(const QString& kind, const QString& operation, const QString& id)
  {
    return QJsonObject{
      {QStringLiteral("kind"), kind}, {QStringLiteral("operation"), operation}, {QStringLiteral("id"), id}};
  }

  // --- RecordingDocumentModel ---

  RecordingDocumentModel::RecordingDocumentModel(Callory& callory, RecordedConstruction construction,
                                                 const Tandel::User& user, QString docId, QByteArray docType)
    : RecordingState(callory, std::move(construction), user), m_docId(std::move(docId)), m_docType(std::move(docType))
  {
  }

  // The counter rises on each call, even when the new user equals the old one, so a test can tell
  // a repeated switch from none. The user given at construction is not counted.
  void RecordingDocumentModel::setActingUser(const Tandel::User& newUser)
  {
    user = newUser;
    ++actingUserChanges;
  }
  // Returns a reference to the stored user, so what the caller sees through it changes with the
  // next setActingUser.
  const Tandel::User& RecordingDocumentModel::actingUser() const { return user; }
  QString RecordingDocumentModel::docId() const { return m_docId; }
  QByteArray RecordingDocumentModel::docType() const { return m_docType; }
  // This flag and the archived one are plain members that start false and change only when a test
  // sets them; no recorded operation touches them.
  bool RecordingDocumentModel::hasUploadingAssets() const { return uploading; }
  bool RecordingDocumentModel::hasBeenArchived() const { return archived; }
  bool RecordingDocumentModel::hasSubscribers() const { return !subscriberIds.empty(); }
  bool RecordingDocumentModel::hasSubscriber(int requestId) const { return subscriberIds.contains(requestId); }
  // Returns a copy, so a caller may unsubscribe ids while walking the result without invalidating
  // its iterators.
  std::set<int> RecordingDocumentModel::subscribers() const { return subscriberIds; }

  void RecordingDocumentModel::getElementList(const Request& request, const std::type_index& elementType,
                                              const VariantMap& query)
  {
    record(callOf(QStringLiteral("getElementList"), request, elementType, QString(), query));
  }
  void RecordingDocumentModel::subscribeElementList(const Request& request, const std::type_index& elementType,
                                                    const VariantMap& query)
  {
    record(callOf(QStringLiteral("subscribeElementList"), request, elementType, QString(), query));
  }
  // Writes to the list directly instead of using record. The name does not start with "subscribe",
  // so record would treat it as a change and send an OK status, and it would also throw a preset
  // failure. Here nothing is sent or thrown, and an unknown id is recorded although there is
  // nothing to erase.
  void RecordingDocumentModel::unsubscribe(int requestId)
  {
    RecordedCall call;
    call.operation = QStringLiteral("unsubscribe");
    call.requestId = requestId;
    calls.push_back(call);
    subscriberIds.erase(requestId);
  }
  bool RecordingDocumentModel::getElement(const Request& request, const std::type_index& elementType,
                                          const QString& elementId, const VariantMap& query)
  {
    record(callOf(QStringLiteral("getElement"), request, elementType, elementId, query));
    // Reports the element as handled whatever the id is, since the answer has already been sent.
    // The one other way out is an exception, such as the preset failure.
    return true;
  }
  void RecordingDocumentModel::subscribeElement(const Request& request, const std::type_index& elementType,
                                                const QString& elementId, const VariantMap& query)
  {
    record(callOf(QStringLiteral("subscribeElement"), request, elementType, elementId, query));
  }
  // The name starts with "get", so the reply is the same small JSON object as for other reads, not
  // asset data. The operation has no query, hence the empty map.
  void RecordingDocumentModel::getAsset(const Request& request, const std::type_index& elementType,
                                        const QString& elementId)
  {
    record(callOf(QStringLiteral("getAsset"), request, elementType, elementId, VariantMap()));
  }
  void RecordingDocumentModel::createElement(const Request& request, const std::type_index& elementType,
                                             const VariantMap& parameters)
  {
    // A new element has no id yet, so the recorded id is empty; whatever the request supplied is
    // in the parameters.
    record(callOf(QStringLiteral("createElement"), request, elementType, QString(), parameters));
  }
  void RecordingDocumentModel::setElement(const Request& request, const std::type_index& elementType,
                                          const QString& elementId, const VariantMap& parameters)
  {
    record(callOf(QStringLiteral("setElement"), request, elementType, elementId, parameters));
  }
  void RecordingDocumentModel::deleteElement(const Request& request, const std::type_index& elementType,
                                             const QString& elementId, const VariantMap& query)
  {
    record(callOf(QStringLiteral("deleteElement"), request, elementType, elementId, query));
  }

  // --- RecordingListModel ---

  RecordingListModel::RecordingListModel(Callory& callory, RecordedConstruction construction, const Tandel::User& user)
    : RecordingState(callory, std::move(construction), user)
  {
  }

  // Same counting as in the document model: each call adds one, whether or not the user differs.
  void RecordingListModel::setActingUser(const Tandel::User& newUser)
  {
    user = newUser;
    ++actingUserChanges;
  }
  const Tandel::User& RecordingListModel::actingUser() const { return user; }
  bool RecordingListModel::hasSubscribers() const { return !subscriberIds.empty(); }
  bool RecordingListModel::hasSubscriber(int requestId) const { return subscriberIds.contains(requestId); }
  bool RecordingListModel::hasUploadingAssets() const { return uploading; }
  std::set<int> RecordingListModel::subscribers() const { return subscriberIds; }

  void RecordingListModel::getDocumentList(const Request& request, const VariantMap& query)
  {
    // List operations address documents rather than element classes, so the element type is left
    // unset instead of holding a made-up one.
    record(callOf(QStringLiteral("getDocumentList"), request, std::nullopt, QString(), query));
  }
  void RecordingListModel::subscribeDocumentList(const Request& request, const VariantMap& query)
  {
    record(callOf(QStringLiteral("subscribeDocumentList"), request, std::nullopt, QString(), query));
  }
  // Bypasses record for the same reason as the document model's version: no answer, no preset
  // failure, and the call is kept even for an id that was not subscribed.
  void RecordingListModel::unsubscribe(int requestId)
  {
    RecordedCall call;
    call.operation = QStringLiteral("unsubscribe");
    call.requestId = requestId;
    calls.push_back(call);
    subscriberIds.erase(requestId);
  }
  bool RecordingListModel::getDocument(const Request& request, const QString& documentId, const VariantMap& query)
  {
    record(callOf(QStringLiteral("getDocument"), request, std::nullopt, documentId, query));
    // True for any document id; a missing document cannot be simulated by the return value, only
    // an error through the preset failure.
    return true;
  }
  void RecordingListModel::subscribeDocument(const Request& request, const QString& documentId, const VariantMap& query)
  {
    record(callOf(QStringLiteral("subscribeDocument"), request, std::nullopt, documentId, query));
  }
  void RecordingListModel::createDocument(const Request& request, const VariantMap& parameters)
  {
    record(callOf(QStringLiteral("createDocument"), request, std::nullopt, QString(), parameters));
  }
  void RecordingListModel::setDocument(const Request& request, const QString& documentId, const VariantMap& parameters)
  {
    record(callOf(QStringLiteral("setDocument"), request, std::nullopt, documentId, parameters));
  }
  void RecordingListModel::deleteDocument(const Request& request, const QString& documentId, const VariantMap& query)
  {
    record(callOf(QStringLiteral("deleteDocument"), request, std::nullopt, documentId, query));
  }

  // --- RecordingCanvasModel ---

  RecordingCanvasModel::RecordingCanvasModel(Callory& callory, RecordedConstruction construction,
                                             const Tandel::User& user,
                                             std::shared_ptr<Tandel::DocumentConnection> document)
    : WidgetTreeModel(callory, construction.owner, user, std::move(document)),
      RecordingState(callory, std::move(construction), user)
  {
    // Starting values that a test can replace. Both bases are built by now, WidgetTreeModel first
    // because it is declared first. That order is needed: it reads construction.owner before
    // RecordingState moves the construction away, so swapping the bases in the class would hand it
    // an emptied owner.
    presets = QJsonObject{{QStringLiteral("annotation"), QStringLiteral("#ff0000")},
                          {QStringLiteral("note_background"), QStringLiteral("#ffff00")},
                          {QStringLiteral("note_text"), QStringLiteral("#000000")},
                          {QStringLiteral("connector"), QStringLiteral("#0000ff")}};
  }

  // Stores and fails like record but sends no answer, for operations whose reply is a return value
  // or is sent by the method itself. The call can be moved in because nothing reads it afterwards.
  void RecordingCanvasModel::recordQuiet(RecordedCall call)
  {
    calls.push_back(std::move(call));
    if (failure)
      throw *failure;
  }

  void RecordingCanvasModel::setActingUser(const Tandel::User& newUser)
  {
    user = newUser;
    ++actingUserChanges;
  }
  const Tandel::User& RecordingCanvasModel::actingUser() const { return user; }
  // Uploads and subscribers come from the recorded state, but the document id, document type and
  // archived state are not overridden in this class, so those answers come from the base class.
  bool RecordingCanvasModel::hasUploadingAssets() const { return uploading; }
  bool RecordingCanvasModel::hasSubscribers() const { return !subscriberIds.empty(); }
  bool RecordingCanvasModel::hasSubscriber(int requestId) const { return subscriberIds.contains(requestId); }
  std::set<int> RecordingCanvasModel::subscribers() const { return subscriberIds; }

  void RecordingCanvasModel::getElementList(const Request& request, const std::type_index& elementType,
                                            const VariantMap& query)
  {
    record(callOf(QStringLiteral("getElementList"), request, elementType, QString(), query));
  }
  void RecordingCanvasModel::subscribeElementList(const Request& request, const std::type_index& elementType,
                                                  const VariantMap& query)
  {
    record(callOf(QStringLiteral("subscribeElementList"), request, elementType, QString(), query));
  }
  // Changes only the recorded subscriber set and does not call the WidgetTreeModel version,
  // matching the subscribe operations, which do not reach the base either.
  void RecordingCanvasModel::unsubscribe(int requestId)
  {
    RecordedCall call;
    call.operation = QStringLiteral("unsubscribe");
    call.requestId = requestId;
    calls.push_back(call);
    subscriberIds.erase(requestId);
  }
  bool RecordingCanvasModel::getElement(const Request& request, const std::type_index& elementType,
                                        const QString& elementId, const VariantMap& query)
  {
    record(callOf(QStringLiteral("getElement"), request, elementType, elementId, query));
    return true;
  }
  void RecordingCanvasModel::subscribeElement(const Request& request, const std::type_index& elementType,
                                              const QString& elementId, const VariantMap& query)
  {
    record(callOf(QStringLiteral("subscribeElement"), request, elementType, elementId, query));
  }
  void RecordingCanvasModel::getAsset(const Request& request, const std::type_index& elementType,
                                      const QString& elementId)
  {
    record(callOf(QStringLiteral("getAsset"), request, elementType, elementId, VariantMap()));
  }
  void RecordingCanvasModel::createElement(const Request& request, const std::type_index& elementType,
                                           const VariantMap& parameters)
  {
    record(callOf(QStringLiteral("createElement"), request, elementType, QString(), parameters));
  }
  void RecordingCanvasModel::setElement(const Request& request, const std::type_index& elementType,
                                        const QString& elementId, const VariantMap& parameters)
  {
    record(callOf(QStringLiteral("setElement"), request, elementType, elementId, parameters));
  }
  void RecordingCanvasModel::deleteElement(const Request& request, const std::type_index& elementType,
                                           const QString& elementId, const VariantMap& query)
  {
    record(callOf(QStringLiteral("deleteElement"), request, elementType, elementId, query));
  }

  // Takes no request, so the recorded request id stays 0. Unlike the two operations below, a
  // preset failure leaves here as a direct exception, not through a future.
  QJsonValue RecordingCanvasModel::colorPresets()
  {
    RecordedCall call;
    call.operation = QStringLiteral("colorPresets");
    recordQuiet(std::move(call));
    return presets;
  }

  // The map is recorded but not applied: setting "annotation" to "#123456" still yields "#ff0000"
  // unless the test changes presets itself.
  Async::Future<QJsonValue> RecordingCanvasModel::setColorPresets(const VariantMap& map)
  {
    RecordedCall call;
    call.operation = QStringLiteral("setColorPresets");
    call.arguments = map;
    // Throwing inside makeFutureWith turns a preset failure into a failed future instead of an
    // exception from this method. The lambda borrows call by reference, so it must run before the
    // method returns.
    return Async::makeFutureWith([&] {
      recordQuiet(std::move(call));
      // The explicit conversion makes the lambda return a QJsonValue, which gives the future its
      // declared type; returning presets directly would yield a future of QJsonObject.
      return QJsonValue(presets);
    });
  }

  // Nothing is reset: the current presets are returned as they are, and only the recorded call
  // shows that a reset was asked for.
  Async::Future<QJsonValue> RecordingCanvasModel::resetColorPresetsToServerDefaults()
  {
    RecordedCall call;
    call.operation = QStringLiteral("resetColorPresetsToServerDefaults");
    return Async::makeFutureWith([&] {
      recordQuiet(std::move(call));
      return QJsonValue(presets);
    });
  }

  // Uses recordQuiet and sends its own JSON, because the name starts with neither "subscribe" nor
  // "get" and record would reply with an OK status.
  void RecordingCanvasModel::cloneWidgetFromSource(const Request& request, WidgetTreeModel* source,
                                                   const QString& itemId, const VariantMap& parameters)
  {
    // Stored before the call that may throw, so the nth source here belongs to the nth
    // "cloneWidgetFromSource" call even when some copies failed. The pointers do not own their
    // models; one may dangle once its model is released, so compare it rather than follow it.
    cloneSources.push_back(source);
    recordQuiet(callOf(QStringLiteral("cloneWidgetFromSource"), request, std::nullopt, itemId, parameters));
    callory.sendJson(request.requestId, answer(construction.kind, QStringLiteral("cloneWidgetFromSource"), itemId));
  }

  // --- RecordingFactories ---

  struct RecordingFactories::Shared
  {
    // Successful passes through construct, by kind. Entries are not lowered when a model is
    // destroyed.
    std::map<QString, int> counts;
    // Weak references, so that recording does not extend a model's life and a test can observe the
    // core releasing it. Expired entries stay in the vectors and are skipped when read.
    std::map<QString, std::vector<std::weak_ptr<RecordingDocumentModel>>> documents;
    std::map<QString, std::vector<std::weak_ptr<RecordingListModel>>> lists;
    std::vector<std::weak_ptr<RecordingCanvasModel>> canvases;
    // Read at each widget-tree construction, so a change also affects factories that were handed
    // out earlier.
    bool canvasModels = false;
    std::set<QString> failing;
    std::set<QString> liveClients;

    // The gate that each recorded construction passes. It throws before counting, so with
    // "auditLog" set to fail, the slot throws "Recording model auditLog refused" and the count for
    // that kind is unchanged.
    void construct(const QString& kind)
    {
      if (failing.contains(kind))
        throw RestapiError(QStringLiteral("Recording model %1 refused").arg(kind), ERR_CODE_INTERNAL_SERVER_ERROR);
      // A kind seen for the first time starts at 0, so its first construction makes the count 1.
      ++counts[kind];
    }
    std::shared_ptr<DocumentModel> document(Callory& callory, RecordedConstruction construction,
                                            const Tandel::User& user, const QString& docId, const QByteArray& docType)
    {
      // Copied out first, because the construction is moved into the model below while the kind is
      // still needed as the map key.
      const QString kind = construction.kind;
      construct(kind);
      auto model = std::make_shared<RecordingDocumentModel>(callory, std::move(construction), user, docId, docType);
      documents[kind].push_back(model);
      return model;
    }
    std::shared_ptr<DocumentListModel> list(Callory& callory, RecordedConstruction construction,
                                            const Tandel::User& user)
    {
      // Needed after the move as well, as in document above.
      const QString kind = construction.kind;
      construct(kind);
      auto model = std::make_shared<RecordingListModel>(callory, std::move(construction), user);
      lists[kind].push_back(model);
      return model;
    }
  };

  // The state lives on the heap behind a shared pointer, so copies of this object also see the
  // same counts, models and switches.
  RecordingFactories::RecordingFactories() : m_shared(std::make_shared<Shared>()) {}

  ModelFactories RecordingFactories::factories() const
  {
    using Owner = ModelFactories::Owner;
    using Document = ModelFactories::Document;
    // The slots capture this local copy and not the object itself, so they stay valid even if the
    // RecordingFactories object is destroyed before the core's last construction.
    const std::shared_ptr<Shared> shared = m_shared;
    // Yields the id, converted from UTF-8, and the type as raw bytes. A null document, or one
    // without info, gives an empty pair instead of a crash.
    const auto documentIdentity = [](const Document& document) -> std::pair<QString, QByteArray> {
      const std::shared_ptr<Tandel::DocumentInfo> info = document ? document->documentInfo() : nullptr;
      if (!info)
        return {};
      return {QString::fromUtf8(info->documentId()), info->documentType()};
    };

    ModelFactories f;
    // The document's id and type are used only by the plain recording model; the canvas model gets
    // the document itself.
    f.widgetTree = [shared, documentIdentity](Callory& c, Owner owner, const Tandel::User& user, Document document) {
      const auto [id, type] = documentIdentity(document);
      RecordedConstruction rc;
      rc.kind = QStringLiteral("widgetTree");
      rc.owner = std::move(owner);
      rc.document = document;
      if (!shared->canvasModels)
        return shared->document(c, std::move(rc), user, id, type);
      // This branch does not go through Shared::document, so it must call construct itself to keep
      // the failure switch and the count working. The model is then listed only under
      // canvasModels, not under documentModels("widgetTree").
      shared->construct(rc.kind);
      auto model = std::make_shared<RecordingCanvasModel>(c, std::move(rc), user, document);
      shared->canvases.push_back(model);
      // Both return statements of the lambda must have the same type, so the canvas pointer is
      // converted to the base pointer that the branch above returns.
      return ModelFactories::DocumentPtr(std::move(model));
    };
    f.serverIndex = [shared, documentIdentity](Callory& c, Owner owner, const Tandel::User& user, Document document,
                                               Tandel::AuthHandler* auth) {
      const auto [id, type] = documentIdentity(document);
      RecordedConstruction rc;
      rc.kind = QStringLiteral("serverIndex");
      rc.owner = std::move(owner);
      rc.document = document;
      rc.authHandler = auth;
      return shared->document(c, std::move(rc), user, id, type);
    };
    // Goes by the recorded kind, since every plain recording model has the same class. Any other
    // class, including the recording canvas model, fails the cast and gives false.
    f.isServerIndexModel = [](const DocumentModel& model) {
      const auto* recording = dynamic_cast<const RecordingDocumentModel*>(&model);
      return recording && recording->construction.kind == QLatin1String("serverIndex");
    };
    // There is no document to ask here, so the client id serves as the document id and the type
    // stays empty.
    f.clientState = [shared](Callory& c, Owner owner, const Tandel::User& user, const QString& clientId) {
      RecordedConstruction rc;
      rc.kind = QStringLiteral("clientState");
      rc.owner = std::move(owner);
      return shared->document(c, std::move(rc), user, clientId, QByteArray());
    };
    // Ignores the documents passed in and answers purely from what setLiveClient stored.
    f.hasLiveClientState = [shared](const Tandel::Documents&, const QString& clientId) {
      return shared->liveClients.contains(clientId);
    };
    // The group id is kept twice, as a number in the construction and as text for the document id:
    // 7 becomes "7". The slot receives no owner, so that field stays null.
    f.groupMembers = [shared](Callory& c, const Tandel::User& user, Tandel::AuthHandler* auth,
                              Tandel::UserManager* users, int groupId) {
      RecordedConstruction rc;
      rc.kind = QStringLiteral("groupMembers");
      rc.authHandler = auth;
      rc.userManager = users;
      rc.number = groupId;
      return shared->document(c, std::move(rc), user, QString::number(groupId), QByteArray());
    };
    f.apiTokens = [shared](Callory& c, const Tandel::User& user, Tandel::AuthHandler* auth, int userId) {
      RecordedConstruction rc;
      rc.kind = QStringLiteral("apiTokens");
      rc.authHandler = auth;
      rc.number = userId;
      return shared->document(c, std::move(rc), user, QString::number(userId), QByteArray());
    };
    f.auditLog = [shared](Callory& c, const Tandel::User& user, Tandel::AuditLog& log) {
      RecordedConstruction rc;
      rc.kind = QStringLiteral("auditLog");
      // Keeps only the address of the log, which the caller continues to own.
      rc.auditLog = &log;
      return shared->document(c, std::move(rc), user, QString(), QByteArray());
    };
    f.serverConfig = [shared](Callory& c, const Tandel::User& user) {
      RecordedConstruction rc;
      rc.kind = QStringLiteral("serverConfig");
      return shared->document(c, std::move(rc), user, QString(), QByteArray());
    };
    f.canvasList = [shared](Callory& c, Owner owner, const Tandel::User& user, ModelFactories::DocumentPtr index,
                            Tandel::AuthHandler* auth) {
      RecordedConstruction rc;
      rc.kind = QStringLiteral("canvasList");
      rc.owner = std::move(owner);
      rc.authHandler = auth;
      // The list model holds this as a strong reference, so the folder-tree model stays alive, and
      // stays visible in documentModels, at least as long as the list does.
      rc.serverIndex = std::move(index);
      return shared->list(c, std::move(rc), user);
    };
    f.clientList = [shared](Callory& c, Owner owner, const Tandel::User& user) {
      RecordedConstruction rc;
      rc.kind = QStringLiteral("clientList");
      rc.owner = std::move(owner);
      return shared->list(c, std::move(rc), user);
    };
    f.usersList = [shared](Callory& c, const Tandel::User& user, Tandel::AuthHandler* auth,
                           Tandel::UserManager* users) {
      RecordedConstruction rc;
      rc.kind = QStringLiteral("usersList");
      rc.authHandler = auth;
      rc.userManager = users;
      return shared->list(c, std::move(rc), user);
    };
    f.groupsList = [shared](Callory& c, const Tandel::User& user, Tandel::AuthHandler* auth,
                            Tandel::UserManager* users) {
      RecordedConstruction rc;
      rc.kind = QStringLiteral("groupsList");
      rc.authHandler = auth;
      rc.userManager = users;
      return shared->list(c, std::move(rc), user);
    };
    return f;
  }

  // Uses find so that asking about a kind that was not built gives 0 without adding an entry. The
  // number can exceed the models listed: three made and one released gives 3 here and two from
  // documentModels.
  int RecordingFactories::constructed(const QString& kind) const
  {
    const auto it = m_shared->counts.find(kind);
    return it == m_shared->counts.end() ? 0 : it->second;
  }

  // The returned pointers are strong, so holding the result keeps those models alive. Drop it
  // before checking that the core has released a model. An unknown kind gives an empty vector.
  std::vector<std::shared_ptr<RecordingDocumentModel>> RecordingFactories::documentModels(const QString& kind) const
  {
    std::vector<std::shared_ptr<RecordingDocumentModel>> out;
    const auto it = m_shared->documents.find(kind);
    if (it != m_shared->documents.end())
      for (const auto& weak : it->second)
        if (auto model = weak.lock())
          out.push_back(std::move(model));
    return out;
  }

  std::vector<std::shared_ptr<RecordingListModel>> RecordingFactories::listModels(const QString& kind) const
  {
    std::vector<std::shared_ptr<RecordingListModel>> out;
    const auto it = m_shared->lists.find(kind);
    if (it != m_shared->lists.end())
      for (const auto& weak : it->second)
        if (auto model = weak.lock())
          out.push_back(std::move(model));
    return out;
  }

  // Models already built keep their class; only later constructions are affected.
  void RecordingFactories::setCanvasModels(bool canvasModels) { m_shared->canvasModels = canvasModels; }

  std::vector<std::shared_ptr<RecordingCanvasModel>> RecordingFactories::canvasModels() const
  {
    std::vector<std::shared_ptr<RecordingCanvasModel>> out;
    for (const auto& weak : m_shared->canvases)
      if (auto model = weak.lock())
        out.push_back(std::move(model));
    return out;
  }

  // Affects only new constructions; existing models of the kind go on working. Repeating either
  // setting has no further effect.
  void RecordingFactories::setFailing(const QString& kind, bool failing)
  {
    if (failing)
      m_shared->failing.insert(kind);
    else
      m_shared->failing.erase(kind);
  }

  void RecordingFactories::setLiveClient(const QString& clientId, bool live)
  {
    if (live)
      m_shared->liveClients.insert(clientId);
    else
      m_shared->liveClients.erase(clientId);
  }

  // Null for a null pointer and for a model of another class, such as a recording canvas model.
  // The result does not own the model, so the caller must keep the shared pointer while using it.
  RecordingDocumentModel* RecordingFactories::recording(const std::shared_ptr<DocumentModel>& model)
  {
    return dynamic_cast<RecordingDocumentModel*>(model.get());
  }

  RecordingListModel* RecordingFactories::recording(const std::shared_ptr<DocumentListModel>& model)
  {
    return dynamic_cast<RecordingListModel*>(model.get());
  }
} // namespace Callory
