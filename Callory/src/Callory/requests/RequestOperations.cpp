// Callory/requests/RequestOperations.cpp - the request operations reached from
// the entry points. Each runs on the front end's calling thread: it logs the
// request, copies what its later steps need into a continuation and hands it
// to the token check, which runs it on the main thread with the caller's
// connection owner and user. There the continuation reads the parameters,
// gets the model and calls one model operation; the model answers the
// request itself. A failure on the way fails the continuation's future,
// which the token check answers once with the request's error status.
//
// The colour presets of a canvas are served by its canvas model, and an
// element creation naming "source_canvas_id" copies a widget of another
// canvas (WidgetCloning.cpp). Of a query only the pairs other than "source"
// are taken: "source" is the path of the request's upload, which the front
// end writes into the body.
#include <Callory/base/RestapiError.hpp>
#include <Callory/canvas/WidgetTreeModel.hpp>
#include <Callory/core/CalloryPrivate.hpp>
#include <Callory/core/ConnectionOwner.hpp>
#include <Callory/core/DocumentListModel.hpp>
#include <Callory/core/DocumentModel.hpp>
#include <Callory/core/ElementTags.hpp>
#include <Callory/core/TraceText.hpp>
#include <Callory/requests/ElementTypeIndex.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Executor.hpp>
#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Folder.hpp>

#include <Tandel/accounts/User.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonValue>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <functional>

namespace Callory
{
  namespace
  {
    using Owner = std::shared_ptr<ConnectionOwner>;
    using Done = Async::Future<Async::Unit>;

    const char* const module = "Callory";

    /// Ends a chain that runs after the REST object is gone; the token
    /// check's error path answers nothing then.
    [[noreturn]] void throwRequestGone()
    {
      throw RestapiError(QStringLiteral("The REST service has stopped"), ERR_CODE_INTERNAL_SERVER_ERROR);
    }

    /// Whether a query parameter's name is "source", also percent-encoded.
    bool isSourceName(const QString& name)
    {
      return name == QLatin1String("source") || QUrl::fromPercentEncoding(name.toUtf8()) == QLatin1String("source");
    }

    /// Writes the query's pairs into `map`, a key replacing a body member of
    /// the same name; false when the query is not made of pairs. A "source"
    /// in the query is dropped: "source" names the file of the request's
    /// upload, which only the front end puts there, in the body; a query
    /// "source" would put a folder another local user planted, or another
    /// request's upload, in its place.
    bool addQuery(const QString& query, VariantMap& map)
    {
      VariantMap pairs;
      if (!Callory::queryToVariantMap(query, pairs))
        return false;
      for (auto it = pairs.cbegin(); it != pairs.cend(); ++it)
      {
        if (!isSourceName(it.key()))
        {
          map.insert(it.key(), it.value());
          continue;
        }
        Torvik::Trace::trace(module, Torvik::Trace::WARNING,
                             "Callory::addQuery # the query's \"%s\" is dropped: only the body names an upload",
                             traceText(it.key()).constData());
      }
      return true;
    }

    /// The query alone (reads and deletions).
    VariantMap queryMap(const QString& query)
    {
      VariantMap map;
      if (!addQuery(query, map))
        throw RestapiError(QStringLiteral("Invalid query string"), ERR_CODE_BAD_REQUEST);
      return map;
    }

    /// The JSON body, then the query over it: a query key replaces a body
    /// member of the same name (creations and changes).
    VariantMap bodyAndQueryMap(const QString& body, const QString& query)
    {
      VariantMap map;
      if (!Callory::jsonToVariantMap(body, map))
        throw RestapiError(QStringLiteral("Invalid JSON"), ERR_CODE_BAD_REQUEST);
      if (!addQuery(query, map))
        throw RestapiError(QStringLiteral("Invalid query string"), ERR_CODE_BAD_REQUEST);
      return map;
    }

    template <typename Model>
    const std::shared_ptr<Model>& present(const std::shared_ptr<Model>& model)
    {
      if (!model)
        throw RestapiError(QStringLiteral("The document has no model"), ERR_CODE_INTERNAL_SERVER_ERROR);
      return model;
    }

    /// A document or element id as the trace lines show it.
    QByteArray utf8(const QString& text) { return traceText(text); }

    /// The canvas model behind a model the canvas kind yielded.
    WidgetTreeModel& canvasModel(const std::shared_ptr<DocumentModel>& model)
    {
      auto* canvas = dynamic_cast<WidgetTreeModel*>(model.get());
      if (!canvas)
        throw RestapiError(QStringLiteral("Failed to access canvas documents"), ERR_CODE_INTERNAL_SERVER_ERROR);
      return *canvas;
    }

    // The element operations on the model, each with the element class of
    // the request's element type as the key.

    void getElementImpl(const std::shared_ptr<DocumentModel>& model, const Request& request, bool subscribe,
                        const ElementLocator& locator, const VariantMap& query)
    {
      const std::type_index key = elementTypeIndex(locator.elementType);
      if (subscribe)
        model->subscribeElement(request, key, locator.elementId, query);
      else
        (void)model->getElement(request, key, locator.elementId, query);
    }

    void getElementListImpl(const std::shared_ptr<DocumentModel>& model, const Request& request, bool subscribe,
                            GoElementType type, const VariantMap& query)
    {
      const std::type_index key = elementTypeIndex(type);
      if (subscribe)
        model->subscribeElementList(request, key, query);
      else
        model->getElementList(request, key, query);
    }

    void createElementImpl(const std::shared_ptr<DocumentModel>& model, const Request& request, GoElementType type,
                           const VariantMap& parameters)
    {
      model->createElement(request, elementTypeIndex(type), parameters);
    }

    void setElementImpl(const std::shared_ptr<DocumentModel>& model, const Request& request,
                        const ElementLocator& locator, const VariantMap& parameters)
    {
      model->setElement(request, elementTypeIndex(locator.elementType), locator.elementId, parameters);
    }

    void deleteElementImpl(const std::shared_ptr<DocumentModel>& model, const Request& request,
                           const ElementLocator& locator, const VariantMap& query)
    {
      model->deleteElement(request, elementTypeIndex(locator.elementType), locator.elementId, query);
    }

    void getAssetImpl(const std::shared_ptr<DocumentModel>& model, const Request& request,
                      const ElementLocator& locator)
    {
      model->getAsset(request, elementTypeIndex(locator.elementType), locator.elementId);
    }

    using ModelCall = std::function<void(const std::shared_ptr<DocumentModel>&, const VariantMap&)>;

    /// The guest road of the server configuration (no token): on the main
    /// thread, the body and then the query (a failure answered at once with
    /// 4), the guest configuration model, then `call`. Whatever fails after
    /// the parse is answered with code 1 and its text.
    void serveGuestServerConfig(Callory& callory, std::weak_ptr<int> alive,
                                std::function<Async::Future<std::shared_ptr<DocumentModel>>()> subscribe, int requestId,
                                const QString& params, const QString& query, ModelCall call)
    {
      // The task and the answer belong to the object: once it is gone,
      // neither runs.
      callory.mainThreadExecutor()->add([&callory, alive, subscribe = std::move(subscribe), requestId, params, query,
                                         call = std::move(call)] {
        if (alive.expired())
          return;
        VariantMap map;
        if (!Callory::jsonToVariantMap(params, map))
          return callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("Invalid JSON"));
        if (!addQuery(query, map))
          return callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("Invalid query string"));
        (void)Async::makeFutureWith(subscribe)
          .thenValue(
            [call, map = std::move(map)](const std::shared_ptr<DocumentModel>& model) { call(present(model), map); })
          .thenError([&callory, alive, requestId](const Async::ExceptionWrapper& error) {
            if (!alive.expired())
              callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QString::fromStdString(error.what()));
          });
      });
    }
  } // namespace

  // ---- Document requests ----

  void Callory::getDocument(Request request, bool subscribe, DocumentLocator locator, QString query)
  {
    Torvik::Trace::trace(module, Torvik::Trace::DEBUG,
                         "Callory::getDocument # requestId: %d, subscribe: %d, Document: %d, %s query: %s",
                         request.requestId, subscribe ? 1 : 0, int(locator.docType), utf8(locator.docId).constData(),
                         loggedQuery(query).constData());
    const Request copy = request;
    validateToken(std::move(request), locator,
                  [this, request = copy, subscribe, locator, query](Owner owner, const Tandel::UserAndToken& who) {
                    VariantMap map = queryMap(query);
                    // The presets are one answer from the canvas model,
                    // whatever the subscribe flag says.
                    if (map.value(QStringLiteral("action")).toString() == QLatin1String("color-presets"))
                      return subscribeDocument(std::move(owner), who.user, locator.docId, GCI_CANVAS)
                        .via(mainThreadExecutor())
                        .thenValue([this, alive = std::weak_ptr<int>(m_d->listenerToken),
                                    requestId = request.requestId](const std::shared_ptr<DocumentModel>& model) {
                          if (alive.expired())
                            throwRequestGone();
                          sendJson(requestId, canvasModel(present(model)).colorPresets());
                        });
                    return subscribeDocumentList(std::move(owner), who.user, locator.docType)
                      .thenValue([this, request, subscribe, docId = locator.docId,
                                  map = std::move(map)](const std::shared_ptr<DocumentListModel>& model) {
                        if (subscribe && isSubscriptionGone(request.requestId))
                          return;
                        if (subscribe)
                          present(model)->subscribeDocument(request, docId, map);
                        else
                          (void)present(model)->getDocument(request, docId, map);
                      });
                  });
  }

  void Callory::getDocumentList(Request request, bool subscribe, GoDocumentType type, QString query)
  {
    Torvik::Trace::trace(module, Torvik::Trace::DEBUG,
                         "Callory::getDocumentList # requestId: %d, subscribe: %d, docType: %d %s", request.requestId,
                         subscribe ? 1 : 0, int(type), loggedQuery(query).constData());
    const Request copy = request;
    validateToken(
      std::move(request), DocumentLocator{QString(), type},
      [this, request = copy, subscribe, type, query](Owner owner, const Tandel::UserAndToken& who) {
        VariantMap map = queryMap(query);
        return subscribeDocumentList(std::move(owner), who.user, type)
          .thenValue([this, request, subscribe, map = std::move(map)](const std::shared_ptr<DocumentListModel>& model) {
            if (subscribe && isSubscriptionGone(request.requestId))
              return;
            if (subscribe)
              present(model)->subscribeDocumentList(request, map);
            else
              present(model)->getDocumentList(request, map);
          });
      });
  }

  void Callory::setDocument(Request request, DocumentLocator locator, QString params, QString query)
  {
    Torvik::Trace::trace(module, Torvik::Trace::DEBUG,
                         "Callory::setDocument # requestId: %d, document: %d, %s, query: %s", request.requestId,
                         int(locator.docType), utf8(locator.docId).constData(), loggedQuery(query).constData());
    const Request copy = request;
    validateToken(std::move(request), locator,
                  [this, request = copy, locator, params, query](Owner owner, const Tandel::UserAndToken& who) {
                    VariantMap map = bodyAndQueryMap(params, query);
                    const QString action = map.value(QStringLiteral("action")).toString();
                    if (action == QLatin1String("color-presets") || action == QLatin1String("reset-color-presets"))
                    {
                      const bool reset = action == QLatin1String("reset-color-presets");
                      const std::weak_ptr<int> alive = m_d->listenerToken;
                      return subscribeDocument(std::move(owner), who.user, locator.docId, GCI_CANVAS)
                        .via(mainThreadExecutor())
                        .thenValue([this, alive, reset, requestId = request.requestId,
                                    map = std::move(map)](const std::shared_ptr<DocumentModel>& model) {
                          if (alive.expired())
                            throwRequestGone();
                          WidgetTreeModel& canvas = canvasModel(present(model));
                          Async::Future<QJsonValue> changed =
                            reset ? canvas.resetColorPresetsToServerDefaults() : canvas.setColorPresets(map);
                          // The model stays until its change is answered,
                          // which is sent from the main thread.
                          return std::move(changed)
                            .via(mainThreadExecutor())
                            .thenValue([this, alive, requestId, model](QJsonValue&& value) {
                              if (alive.expired())
                                throwRequestGone();
                              sendJson(requestId, value);
                            });
                        });
                    }
                    return subscribeDocumentList(std::move(owner), who.user, locator.docType)
                      .thenValue([request, docId = locator.docId,
                                  map = std::move(map)](const std::shared_ptr<DocumentListModel>& model) {
                        present(model)->setDocument(request, docId, map);
                      });
                  });
  }

  void Callory::createDocument(Request request, GoDocumentType type, QString params, QString query)
  {
    Torvik::Trace::trace(module, Torvik::Trace::DEBUG,
                         "Callory::createDocument # requestId: %d, docType: %d, query: %s", request.requestId,
                         int(type), loggedQuery(query).constData());
    if (request.authToken.isEmpty() && type == GCI_USER)
    {
      // Registration, e-mail confirmation and password reset come without a
      // token: no token check, the one users model that serves guests.
      mainThreadExecutor()->add(
        [this, alive = std::weak_ptr<int>(m_d->listenerToken), request = std::move(request), params, query] {
          if (alive.expired())
            return;
          VariantMap map;
          if (!jsonToVariantMap(params, map))
            return sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("Invalid JSON"));
          if (!addQuery(query, map))
            return sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("Invalid query string"));
          const int requestId = request.requestId;
          // A failure of the model or of its lookup is answered once, with
          // code 1 and its text, as on the guest road of the server
          // configuration, so the request is never left without answer.
          (void)Async::makeFutureWith([this] { return subscribeGuestUsersModel(); })
            .thenValue([request, map = std::move(map)](const std::shared_ptr<DocumentListModel>& model) {
              present(model)->createDocument(request, map);
            })
            .thenError([this, alive, requestId](const Async::ExceptionWrapper& error) {
              if (!alive.expired())
                sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QString::fromStdString(error.what()));
            });
        });
      return;
    }
    const Request copy = request;
    validateToken(std::move(request), DocumentLocator{QString(), type},
                  [this, request = copy, type, params, query](Owner owner, const Tandel::UserAndToken& who) {
                    VariantMap map = bodyAndQueryMap(params, query);
                    return subscribeDocumentList(std::move(owner), who.user, type)
                      .thenValue([request, map = std::move(map)](const std::shared_ptr<DocumentListModel>& model) {
                        present(model)->createDocument(request, map);
                      });
                  });
  }

  void Callory::deleteDocument(Request request, DocumentLocator locator, QString query)
  {
    Torvik::Trace::trace(module, Torvik::Trace::DEBUG, "Callory::deleteDocument # requestId: %d, document: %d, %s %s",
                         request.requestId, int(locator.docType), utf8(locator.docId).constData(),
                         loggedQuery(query).constData());
    const Request copy = request;
    validateToken(std::move(request), locator,
                  [this, request = copy, locator, query](Owner owner, const Tandel::UserAndToken& who) {
                    VariantMap map = queryMap(query);
                    return subscribeDocumentList(std::move(owner), who.user, locator.docType)
                      .thenValue([request, docId = locator.docId,
                                  map = std::move(map)](const std::shared_ptr<DocumentListModel>& model) {
                        present(model)->deleteDocument(request, docId, map);
                      });
                  });
  }

  // ---- Element requests ----

  void Callory::getElement(Request request, bool subscribe, ElementLocator locator, QString query)
  {
    Torvik::Trace::trace(module, Torvik::Trace::DEBUG,
                         "Callory::getElement # requestId: %d subscribe: %d document: %d, %s element: %d, %s query: %s",
                         request.requestId, subscribe ? 1 : 0, int(locator.docType), utf8(locator.docId).constData(),
                         int(locator.elementType), utf8(locator.elementId).constData(), loggedQuery(query).constData());
    const Request copy = request;
    const DocumentLocator document = locator;
    validateToken(std::move(request), document,
                  [this, request = copy, subscribe, locator, query](Owner owner, const Tandel::UserAndToken& who) {
                    VariantMap map = queryMap(query);
                    return subscribeDocument(std::move(owner), who.user, locator.docId, locator.docType)
                      .thenValue([this, request, subscribe, locator,
                                  map = std::move(map)](const std::shared_ptr<DocumentModel>& model) {
                        if (subscribe && isSubscriptionGone(request.requestId))
                          return;
                        getElementImpl(present(model), request, subscribe, locator, map);
                      });
                  });
  }

  void Callory::getElementList(Request request, bool subscribe, DocumentLocator locator, GoElementType type,
                               QString query)
  {
    Torvik::Trace::trace(module, Torvik::Trace::DEBUG,
                         "Callory::getElementList # requestId: %d, subscribe: %d, type: %d document: %d, %s query: %s",
                         request.requestId, subscribe ? 1 : 0, int(type), int(locator.docType),
                         utf8(locator.docId).constData(), loggedQuery(query).constData());
    if (request.authToken.isEmpty() && locator.docType == GCI_SERVER_CONFIG)
    {
      // The settings a client reads before signing in: no token check, the
      // guest configuration model.
      serveGuestServerConfig(
        *this, m_d->listenerToken, [this] { return subscribeGuestServerConfig(); }, request.requestId, QString(), query,
        [this, request, subscribe, type](const std::shared_ptr<DocumentModel>& model, const VariantMap& map) {
          if (subscribe && isSubscriptionGone(request.requestId))
            return;
          getElementListImpl(model, request, subscribe, type, map);
        });
      return;
    }
    const Request copy = request;
    validateToken(
      std::move(request), locator,
      [this, request = copy, subscribe, locator, type, query](Owner owner, const Tandel::UserAndToken& who) {
        VariantMap map = queryMap(query);
        return subscribeDocument(std::move(owner), who.user, locator.docId, locator.docType)
          .thenValue(
            [this, request, subscribe, type, map = std::move(map)](const std::shared_ptr<DocumentModel>& model) {
              // A client that left before its subscription existed gets none.
              if (subscribe && isSubscriptionGone(request.requestId))
                return;
              getElementListImpl(present(model), request, subscribe, type, map);
            });
      });
  }

  void Callory::createElement(Request request, DocumentLocator locator, GoElementType type, QString params,
                              QString query)
  {
    Torvik::Trace::trace(module, Torvik::Trace::DEBUG,
                         "Callory::createElement # requestId: %d document: %d, %s type: %d, query: %s",
                         request.requestId, int(locator.docType), utf8(locator.docId).constData(), int(type),
                         loggedQuery(query).constData());
    const Request copy = request;
    validateToken(std::move(request), locator,
                  [this, request = copy, locator, type, params, query](Owner owner, const Tandel::UserAndToken& who) {
                    VariantMap map = bodyAndQueryMap(params, query);
                    // A copy of another canvas's widget, whichever of the
                    // body and the query named the source canvas.
                    if (map.contains(QStringLiteral("source_canvas_id")))
                      return cloneWidget(request, locator, map, std::move(owner), who);
                    return subscribeDocument(std::move(owner), who.user, locator.docId, locator.docType)
                      .thenValue([request, type, map = std::move(map)](const std::shared_ptr<DocumentModel>& model) {
                        createElementImpl(present(model), request, type, map);
                      });
                  });
  }

  void Callory::checkUpload(Request request, DocumentLocator locator, GoElementType type, QString query)
  {
    Torvik::Trace::trace(module, Torvik::Trace::DEBUG,
                         "Callory::checkUpload # requestId: %d document: %d, %s type: %d, query: %s", request.requestId,
                         int(locator.docType), utf8(locator.docId).constData(), int(type),
                         loggedQuery(query).constData());
    // The road of createElement up to the model's own first checks; what
    // the upload's body holds is checked when the upload runs, together with
    // everything here once more (the right may change meanwhile).
    const Request copy = request;
    validateToken(std::move(request), locator,
                  [this, request = copy, locator, type, query](Owner owner, const Tandel::UserAndToken& who) {
                    (void)queryMap(query);
                    return subscribeDocument(std::move(owner), who.user, locator.docId, locator.docType)
                      .thenValue([this, request, type](const std::shared_ptr<DocumentModel>& model) {
                        WidgetTreeModel& canvas = canvasModel(present(model));
                        const std::type_index key = elementTypeIndex(type);
                        if (!canvas.admitsCreation(request, key))
                          return;
                        // An upload is filed in the uploads folder, which
                        // the canvas has to have.
                        const Fabrel::SharedCanvas* root = canvas.sharedCanvas();
                        if (key == std::type_index(typeid(Upload)) && (!root || !root->uploadFolder()))
                          throw RestapiError(QStringLiteral("Can't find uploads-folder node"),
                                             ERR_CODE_INTERNAL_SERVER_ERROR);
                        sendOkStatus(request.requestId);
                      });
                  });
  }

  void Callory::setElement(Request request, ElementLocator locator, QString params, QString query)
  {
    Torvik::Trace::trace(module, Torvik::Trace::DEBUG,
                         "Callory::setElement # requestId: %ddocument: %d, %s element: %d, %s query: %s",
                         request.requestId, int(locator.docType), utf8(locator.docId).constData(),
                         int(locator.elementType), utf8(locator.elementId).constData(), loggedQuery(query).constData());
    if (request.authToken.isEmpty() && locator.docType == GCI_SERVER_CONFIG)
    {
      serveGuestServerConfig(
        *this, m_d->listenerToken, [this] { return subscribeGuestServerConfig(); }, request.requestId, params, query,
        [request, locator](const std::shared_ptr<DocumentModel>& model, const VariantMap& map) {
          setElementImpl(model, request, locator, map);
        });
      return;
    }
    const Request copy = request;
    const DocumentLocator document = locator;
    validateToken(std::move(request), document,
                  [this, request = copy, locator, params, query](Owner owner, const Tandel::UserAndToken& who) {
                    VariantMap map = bodyAndQueryMap(params, query);
                    return subscribeDocument(std::move(owner), who.user, locator.docId, locator.docType)
                      .thenValue([request, locator, map = std::move(map)](const std::shared_ptr<DocumentModel>& model) {
                        setElementImpl(present(model), request, locator, map);
                      });
                  });
  }

  void Callory::deleteElement(Request request, ElementLocator locator, QString query)
  {
    Torvik::Trace::trace(module, Torvik::Trace::DEBUG,
                         "Callory::deleteElement # requestId: %d document: %d, %s element: %d, %s query: %s",
                         request.requestId, int(locator.docType), utf8(locator.docId).constData(),
                         int(locator.elementType), utf8(locator.elementId).constData(), loggedQuery(query).constData());
    const Request copy = request;
    const DocumentLocator document = locator;
    validateToken(std::move(request), document,
                  [this, request = copy, locator, query](Owner owner, const Tandel::UserAndToken& who) {
                    VariantMap map = queryMap(query);
                    return subscribeDocument(std::move(owner), who.user, locator.docId, locator.docType)
                      .thenValue([request, locator, map = std::move(map)](const std::shared_ptr<DocumentModel>& model) {
                        deleteElementImpl(present(model), request, locator, map);
                      });
                  });
  }

  void Callory::getAsset(Request request, ElementLocator locator, QString query)
  {
    Torvik::Trace::trace(module, Torvik::Trace::DEBUG,
                         "Callory::getAsset # requestId: %d document: %d, %s element: %d, %squery: %s",
                         request.requestId, int(locator.docType), utf8(locator.docId).constData(),
                         int(locator.elementType), utf8(locator.elementId).constData(), loggedQuery(query).constData());
    // The query is only logged: a download by element has no parameters.
    const Request copy = request;
    const DocumentLocator document = locator;
    validateToken(std::move(request), document,
                  [this, request = copy, locator](Owner owner, const Tandel::UserAndToken& who) {
                    return subscribeDocument(std::move(owner), who.user, locator.docId, locator.docType)
                      .thenValue([request, locator](const std::shared_ptr<DocumentModel>& model) {
                        getAssetImpl(present(model), request, locator);
                      });
                  });
  }
} // namespace Callory
