// Callory/core/EntryPoints.cpp - the static entry points of the front end's
// callback and log tables, and the conversions of its C records and texts.
#include <Callory/core/CalloryPrivate.hpp>

#include <Callory/core/EntryPoints.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/documents/ClientState.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Executor.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/text/JsonPreScan.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonParseError>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Callory
{
  namespace
  {
    /// Request bodies nest far less; deeper texts are refused before Qt's
    /// parser (which recurses per level) sees them.
    constexpr int MaxBodyDepth = 64;

    // The initialisers are positional and must follow the field order of GoCalloryIntf. Several
    // neighbours share a signature, for instance unsubscribe and getServerInfo, or login,
    // samlLogin and logout, so swapping two of them compiles and misroutes requests. The leading
    // null is the context, the one member that changes at run time, which is why the record isn't
    // const.
    GoCalloryIntf s_callbacks = {
      nullptr,
      &CalloryEntryPoints::unsubscribeThunk,
      &CalloryEntryPoints::getServerInfoThunk,
      &CalloryEntryPoints::getDocumentThunk,
      &CalloryEntryPoints::getDocumentListThunk,
      &CalloryEntryPoints::setDocumentThunk,
      &CalloryEntryPoints::createDocumentThunk,
      &CalloryEntryPoints::deleteDocumentThunk,
      &CalloryEntryPoints::getElementThunk,
      &CalloryEntryPoints::getElementListThunk,
      &CalloryEntryPoints::getAssetThunk,
      &CalloryEntryPoints::setElementThunk,
      &CalloryEntryPoints::createElementThunk,
      &CalloryEntryPoints::deleteElementThunk,
      &CalloryEntryPoints::loginThunk,
      &CalloryEntryPoints::samlLoginThunk,
      &CalloryEntryPoints::logoutThunk,
      &CalloryEntryPoints::getMipmapInfoThunk,
      &CalloryEntryPoints::getMipmapLevelThunk,
      &CalloryEntryPoints::getAssetByHashThunk,
      &CalloryEntryPoints::checkUploadThunk,
      &CalloryEntryPoints::listeningThunk,
    };

    // Positional too, with error before warning, unlike the rising order of the severities. All
    // four functions have the same signature, so the compiler can't notice a swap.
    const GoClientLoggerIntf s_logger = {
      &CalloryEntryPoints::logDebug,
      &CalloryEntryPoints::logInfo,
      &CalloryEntryPoints::logError,
      &CalloryEntryPoints::logWarning,
    };

    /// The front end's last error logged inside a start that may be tried
    /// again (see Callory::setListenPortRetry).
    std::mutex s_triedErrorMutex;
    // Written by logError and emptied by takeTriedError, both under the mutex above. A later error
    // replaces an earlier one, so only the last survives.
    std::string s_triedError;

    /// A C text as UTF-8; a null pointer is the empty text.
    QString text(const char* value) { return value ? QString::fromUtf8(value) : QString(); }
    // Like text(), this makes a deep copy, so the result stays valid after the C buffer is gone.
    // The bytes up to the terminating zero are kept as they are, without a conversion to UTF-16.
    QByteArray bytes(const char* value) { return value ? QByteArray(value) : QByteArray(); }

    // A null record yields 0, the id that means "nobody to answer": guarded then only logs a
    // failure, and admitWrite registers nothing.
    int32_t requestIdOf(const GoRequest* request) { return request ? request->requestId : 0; }

    // Rethrows the stored exception, since that is the only way to reach its type. Anything not
    // derived from std::exception gets a fixed text, so no exception of the failed work leaves
    // from here.
    QString messageOf(const std::exception_ptr& error)
    {
      try
      {
        std::rethrow_exception(error);
      }
      catch (const std::exception& e)
      {
        return QString::fromUtf8(e.what());
      }
      catch (...)
      {
        return QStringLiteral("unknown exception");
      }
    }
  } // namespace

  // Returns a reference to the one static record, so a context set or cleared later is visible
  // through it.
  const GoCalloryIntf& CalloryEntryPoints::callbacks() { return s_callbacks; }

  const GoClientLoggerIntf& CalloryEntryPoints::logger() { return s_logger; }

  // Replaces whatever object was named before; the function pointers of the table stay untouched.
  void CalloryEntryPoints::setContext(Callory* callory) { s_callbacks.callory = callory; }

  void CalloryEntryPoints::clearContext(const Callory* callory)
  {
    // Compares first, so that an object destroyed late can't cut off its successor: after
    // setContext(A) and setContext(B), clearContext(A) leaves B in place.
    if (s_callbacks.callory == callory)
      s_callbacks.callory = nullptr;
  }

  // Calls `work` on the calling thread before returning; it is never queued. The thunks depend on
  // this, as their lambdas capture the C arguments by reference. Only the answer to a failure
  // moves to the main thread.
  void CalloryEntryPoints::guarded(void* context, int32_t requestId, const char* entry,
                                   Async::Function<void(Callory&)> work)
  {
    auto* callory = static_cast<Callory*>(context);
    if (!callory)
    {
      // This answer goes straight to the front end's function, because the sink that admitWrite
      // uses belongs to an object and there is none here.
      Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "CalloryEntryPoints::%s # no REST object serves request %d",
                           entry, int(requestId));
      // Thread-safe: the front end copies the answer into its own queue.
      if (requestId > 0)
        HttpFrontendReceiveStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, "The REST API is not running");
      return;
    }
    // Keeps the exception beyond the catch block, so that it can be both logged here and carried
    // to the main thread. Success returns inside the try, so everything below it is the failure
    // path.
    std::exception_ptr error;
    try
    {
      work(*callory);
      return;
    }
    catch (...)
    {
      error = std::current_exception();
    }
    const QByteArray message = messageOf(error).toUtf8();
    Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "CalloryEntryPoints::%s # request %d failed: %s", entry,
                         int(requestId), message.constData());
    // Id 0 comes from unsubscribe and from a null request record; the log line above is then the
    // only trace of the failure.
    if (requestId <= 0)
      return;
    // Answers and their bookkeeping belong to the main thread; the task is
    // dropped if the object is gone by the time it runs.
    try
    {
      // The task holds a raw pointer next to a weak token, and the pointer may be used only after
      // the token has locked. Capturing the exception_ptr by value keeps the exception alive after
      // this function has returned.
      std::weak_ptr<int> alive = callory->m_d->listenerToken;
      callory->mainThreadExecutor()->add([callory, alive = std::move(alive), requestId, error] {
        if (alive.lock())
          callory->sendErrorStatus(requestId, Async::ExceptionWrapper(error));
      });
    }
    catch (...)
    {
      // Copying the captures or queueing the task can throw as well. That ends here with a log
      // line, since an exception must not travel into the C caller; the request then gets no
      // answer from this function.
      Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "CalloryEntryPoints::%s # request %d was not answered",
                           entry, int(requestId));
    }
  }

  // The order of the tests in the condition matters: the null check protects the dereference, and
  // the id check keeps 0 from being registered. Registration is the side effect of the last test,
  // so it happens only for a real object and a positive id.
  bool CalloryEntryPoints::admitWrite(void* context, int32_t requestId, const char* entry)
  {
    auto* callory = static_cast<Callory*>(context);
    // Without an object or an id to answer, `guarded` reports the request.
    if (!callory || requestId <= 0 || callory->m_d->durable.admitWrite(requestId))
      return true;
    // Reached only when the object exists, the id is positive and DurableAnswers turned the write
    // down, so the object's own sink can be used for the answer.
    Torvik::Trace::trace("Callory", Torvik::Trace::WARNING,
                         "CalloryEntryPoints::%s # request %d refused: %d answers wait for their store", entry,
                         int(requestId), DurableAnswers::MaxHeldAnswers);
    // The sink copies the answer into the front end's own queue.
    callory->m_d->answers.receiveStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                        "Too many changes are waiting to be stored; try again later");
    // The request has been answered at this point. The caller must return without calling guarded,
    // or the refused write would run and could be answered a second time.
    return false;
  }

  // The id 0 given to guarded only switches off the error answer; the real id travels in the
  // lambda and tells the object which subscription to end.
  void CalloryEntryPoints::unsubscribeThunk(void* callory, int32_t requestId)
  {
    // A gone client takes no answer.
    guarded(callory, 0, "unsubscribe", [requestId](Callory& c) { c.unsubscribe(requestId); });
  }

  void CalloryEntryPoints::getServerInfoThunk(void* callory, int32_t requestId)
  {
    // This entry receives a bare id instead of a GoRequest, so the operation gets neither a remote
    // address nor a token.
    guarded(callory, requestId, "getServerInfo", [requestId](Callory& c) { c.getServerInfo(requestId); });
  }

  // The pattern of the request thunks: the C arguments are converted inside the lambda, so a
  // conversion that throws is caught and answered like a failure of the operation itself, and
  // nothing is converted when no object is there. The reference captures are valid because guarded
  // finishes the work before it returns.
  void CalloryEntryPoints::getDocumentThunk(void* callory, const GoRequest* request, bool subscribe,
                                            const GoDocumentLocator* doc, const char* query)
  {
    guarded(callory, requestIdOf(request), "getDocument", [&](Callory& c) {
      c.getDocument(Callory::toRequest(request), subscribe, Callory::toDocumentLocator(doc), text(query));
    });
  }

  void CalloryEntryPoints::getDocumentListThunk(void* callory, const GoRequest* request, bool subscribe,
                                                GoDocumentType type, const char* query)
  {
    guarded(callory, requestIdOf(request), "getDocumentList",
            [&](Callory& c) { c.getDocumentList(Callory::toRequest(request), subscribe, type, text(query)); });
  }

  // Writes pass admitWrite before guarded. The id has to be registered before the operation can
  // answer, otherwise a quick success would go out without waiting for the store.
  void CalloryEntryPoints::setDocumentThunk(void* callory, const GoRequest* request, const GoDocumentLocator* doc,
                                            const char* params, const char* query)
  {
    if (!admitWrite(callory, requestIdOf(request), "setDocument"))
      return;
    guarded(callory, requestIdOf(request), "setDocument", [&](Callory& c) {
      c.setDocument(Callory::toRequest(request), Callory::toDocumentLocator(doc), text(params), text(query));
    });
  }

  void CalloryEntryPoints::createDocumentThunk(void* callory, const GoRequest* request, GoDocumentType type,
                                               const char* params, const char* query)
  {
    // A refusal has been answered by admitWrite, so returning here is all that is left to do. A
    // null request passes with id 0 and still reaches guarded.
    if (!admitWrite(callory, requestIdOf(request), "createDocument"))
      return;
    guarded(callory, requestIdOf(request), "createDocument",
            [&](Callory& c) { c.createDocument(Callory::toRequest(request), type, text(params), text(query)); });
  }

  void CalloryEntryPoints::deleteDocumentThunk(void* callory, const GoRequest* request, const GoDocumentLocator* doc,
                                               const char* query)
  {
    // A deletion is held like a change: its success is reported only once the store has it.
    if (!admitWrite(callory, requestIdOf(request), "deleteDocument"))
      return;
    guarded(callory, requestIdOf(request), "deleteDocument", [&](Callory& c) {
      c.deleteDocument(Callory::toRequest(request), Callory::toDocumentLocator(doc), text(query));
    });
  }

  void CalloryEntryPoints::getElementThunk(void* callory, const GoRequest* request, bool subscribe,
                                           const GoElementLocator* element, const char* query)
  {
    guarded(callory, requestIdOf(request), "getElement", [&](Callory& c) {
      c.getElement(Callory::toRequest(request), subscribe, Callory::toElementLocator(element), text(query));
    });
  }

  // The list is addressed by its document and an element type, not by an element locator, as there
  // is no single element id to name.
  void CalloryEntryPoints::getElementListThunk(void* callory, const GoRequest* request, bool subscribe,
                                               const GoDocumentLocator* document, GoElementType type, const char* query)
  {
    guarded(callory, requestIdOf(request), "getElementList", [&](Callory& c) {
      c.getElementList(Callory::toRequest(request), subscribe, Callory::toDocumentLocator(document), type, text(query));
    });
  }

  void CalloryEntryPoints::getAssetThunk(void* callory, const GoRequest* request, const GoElementLocator* element,
                                         const char* query)
  {
    guarded(callory, requestIdOf(request), "getAsset", [&](Callory& c) {
      c.getAsset(Callory::toRequest(request), Callory::toElementLocator(element), text(query));
    });
  }

  void CalloryEntryPoints::setElementThunk(void* callory, const GoRequest* request, const GoElementLocator* element,
                                           const char* params, const char* query)
  {
    // The entry name is passed to admitWrite and to guarded alike, so that a refusal and a failure
    // of the same request appear under one name in the log.
    if (!admitWrite(callory, requestIdOf(request), "setElement"))
      return;
    guarded(callory, requestIdOf(request), "setElement", [&](Callory& c) {
      c.setElement(Callory::toRequest(request), Callory::toElementLocator(element), text(params), text(query));
    });
  }

  // The new element has no id yet, so the parent document and the type stand in for the element
  // locator that setElement and deleteElement take.
  void CalloryEntryPoints::createElementThunk(void* callory, const GoRequest* request, const GoDocumentLocator* doc,
                                              GoElementType type, const char* params, const char* query)
  {
    if (!admitWrite(callory, requestIdOf(request), "createElement"))
      return;
    guarded(callory, requestIdOf(request), "createElement", [&](Callory& c) {
      c.createElement(Callory::toRequest(request), Callory::toDocumentLocator(doc), type, text(params), text(query));
    });
  }

  void CalloryEntryPoints::deleteElementThunk(void* callory, const GoRequest* request, const GoElementLocator* element,
                                              const char* query)
  {
    if (!admitWrite(callory, requestIdOf(request), "deleteElement"))
      return;
    guarded(callory, requestIdOf(request), "deleteElement", [&](Callory& c) {
      c.deleteElement(Callory::toRequest(request), Callory::toElementLocator(element), text(query));
    });
  }

  // Login, SAML login and logout don't go through admitWrite, so their successful answers aren't
  // held for a durable round.
  void CalloryEntryPoints::loginThunk(void* callory, const GoRequest* request, const char* params)
  {
    guarded(callory, requestIdOf(request), "login",
            [&](Callory& c) { c.login(Callory::toRequest(request), text(params)); });
  }

  void CalloryEntryPoints::samlLoginThunk(void* callory, const GoRequest* request, const char* params)
  {
    guarded(callory, requestIdOf(request), "samlLogin",
            [&](Callory& c) { c.samlLogin(Callory::toRequest(request), text(params)); });
  }

  void CalloryEntryPoints::logoutThunk(void* callory, const GoRequest* request, const char* params)
  {
    guarded(callory, requestIdOf(request), "logout",
            [&](Callory& c) { c.logout(Callory::toRequest(request), text(params)); });
  }

  // The hash is handed on as the bytes of its hex text and isn't decoded here; the canvas id, in
  // contrast, becomes a QString.
  void CalloryEntryPoints::getMipmapInfoThunk(void* callory, const GoRequest* request, const char* publicHashHex,
                                              uint32_t page, const char* canvasId)
  {
    guarded(callory, requestIdOf(request), "getMipmapInfo", [&](Callory& c) {
      c.getMipmapInfo(Callory::toRequest(request), bytes(publicHashHex), page, text(canvasId));
    });
  }

  void CalloryEntryPoints::getMipmapLevelThunk(void* callory, const GoRequest* request, const char* publicHashHex,
                                               uint32_t page, uint32_t level, const char* canvasId)
  {
    guarded(callory, requestIdOf(request), "getMipmapLevel", [&](Callory& c) {
      c.getMipmapLevel(Callory::toRequest(request), bytes(publicHashHex), page, level, text(canvasId));
    });
  }

  void CalloryEntryPoints::getAssetByHashThunk(void* callory, const GoRequest* request, const char* publicHashHex,
                                               const char* canvasId)
  {
    guarded(callory, requestIdOf(request), "getAssetByHash",
            [&](Callory& c) { c.getAssetByHash(Callory::toRequest(request), bytes(publicHashHex), text(canvasId)); });
  }

  // Takes the same document and type as createElementThunk but isn't registered as a write, so its
  // answer doesn't wait for the store.
  void CalloryEntryPoints::checkUploadThunk(void* callory, const GoRequest* request, const GoDocumentLocator* doc,
                                            GoElementType type, const char* query)
  {
    guarded(callory, requestIdOf(request), "checkUpload", [&](Callory& c) {
      c.checkUpload(Callory::toRequest(request), Callory::toDocumentLocator(doc), type, text(query));
    });
  }

  // Doesn't use guarded, since no request stands behind this call and nobody could be answered.
  // With a null context only the log line is written.
  void CalloryEntryPoints::listeningThunk(void* callory, uint16_t port)
  {
    Torvik::Trace::trace("Callory", Torvik::Trace::INFO,
                         "CalloryEntryPoints::listening # the front end accepts on port %d", int(port));
    if (auto* object = static_cast<Callory*>(callory))
    {
      // The port is stored before the state changes to Listening, so code that reacts to the new
      // state finds the port already set.
      object->m_d->listeningPort.store(port);
      // From here on the front end's failures are the run's own.
      object->m_d->startTry.reset();
      object->m_d->setFrontendState(Callory::D::FrontendState::Listening);
    }
  }

  // The message is passed as an argument of "%s" and not as the format, so a percent sign in the
  // front end's text is printed as it is. A null message becomes an empty line. The other log
  // functions do the same.
  void CalloryEntryPoints::logDebug(const char* message)
  {
    Torvik::Trace::trace("RestapiFrontend", Torvik::Trace::DEBUG, "%s", message ? message : "");
  }

  int32_t CalloryEntryPoints::isLogged(int32_t level, const Torvik::Trace::TextReadChecks& checks)
  {
    // The range check comes before the cast, so only values between the lowest and the highest
    // severity are turned into one. A level of -1, for example, returns 1 without asking the
    // filters.
    if (level < Torvik::Trace::DEBUG || level > Torvik::Trace::ERROR)
      return 1;
    return checks.isTextRead(static_cast<Torvik::Trace::Severity>(level)) ? 1 : 0;
  }

  // The checks object is a function-local static: it is built at the first call, and the language
  // guarantees that this happens once even if several threads arrive together.
  int32_t CalloryEntryPoints::isFrontendLevelLogged(int32_t level)
  {
    // Asked for every line the front end would log: the answers are kept
    // until the filters change.
    static const Torvik::Trace::TextReadChecks checks("RestapiFrontend");
    return isLogged(level, checks);
  }

  void CalloryEntryPoints::logInfo(const char* message)
  {
    Torvik::Trace::trace("RestapiFrontend", Torvik::Trace::INFO, "%s", message ? message : "");
  }

  void CalloryEntryPoints::logWarning(const char* message)
  {
    Torvik::Trace::trace("RestapiFrontend", Torvik::Trace::WARNING, "%s", message ? message : "");
  }

  void CalloryEntryPoints::logError(const char* message)
  {
    Torvik::Trace::trace("RestapiFrontend", Torvik::Trace::ERROR, "%s", message ? message : "");
    // The line has been traced by now; this only keeps an extra copy while a try is running.
    // Errors logged outside a try leave the kept text alone.
    if (Torvik::Trace::isTrying())
    {
      const std::lock_guard lock(s_triedErrorMutex);
      s_triedError = message ? message : "";
    }
  }

  std::string CalloryEntryPoints::takeTriedError()
  {
    const std::lock_guard lock(s_triedErrorMutex);
    // Reading and emptying happen under one lock, so an error logged in between can't be lost. A
    // second call without a new error returns an empty string.
    return std::exchange(s_triedError, std::string());
  }

  // A null record gives a default-made Request rather than a failure. The address and the token
  // are deep copies, so the result may outlive the C record.
  Request Callory::toRequest(const GoRequest* request)
  {
    Request result;
    if (!request)
      return result;
    result.requestId = request->requestId;
    result.remoteAddr = bytes(request->remoteAddr);
    result.authToken = bytes(request->authToken);
    return result;
  }

  // A null locator gives a default-made one; a null docId inside a valid locator gives an empty
  // id, by way of text().
  DocumentLocator Callory::toDocumentLocator(const GoDocumentLocator* locator)
  {
    DocumentLocator result;
    if (!locator)
      return result;
    result.docId = text(locator->docId);
    result.docType = locator->docType;
    return result;
  }

  ElementLocator Callory::toElementLocator(const GoElementLocator* locator)
  {
    ElementLocator result;
    if (!locator)
      return result;
    // Assigns only the base part of the result, so the document fields are converted in one place
    // for both kinds of locator. The element's own fields are set afterwards.
    static_cast<DocumentLocator&>(result) = toDocumentLocator(&locator->document);
    result.elementId = text(locator->elementId);
    result.elementType = locator->elementType;
    return result;
  }

  // `out` is written only at the very end, and then replaced as a whole. An empty text counts as
  // success and leaves `out` as the caller passed it, and so does every failure.
  bool Callory::jsonToVariantMap(const QString& text, VariantMap& out)
  {
    if (text.isEmpty())
      return true;
    const QByteArray utf8 = text.toUtf8();
    // Repeated keys and deep nesting are refused before Qt's parser, which
    // keeps memory for every repeat and recurses once per level.
    Torvik::JsonPreScan::Limits limits;
    // The limit is 64 levels. The scan must run before fromJson, because a check made afterwards
    // would come too late to spare the parser the recursion.
    limits.maxDepth = MaxBodyDepth;
    if (const std::optional<QString> refused = Torvik::JsonPreScan::check(utf8, limits))
    {
      Torvik::Trace::trace("Callory", Torvik::Trace::ERROR,
                           "jsonToVariantMap received buffer (size of %d) with invalid JSON Parsing error: %s",
                           int(text.size()), refused->toUtf8().constData());
      return false;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
    if (error.error != QJsonParseError::NoError)
    {
      // Qt 5 reads only an object or an array at the top: a lone scalar is a
      // valid text that is not an object.
      QJsonParseError wrappedError;
      // Wrapping the text in brackets tells a lone scalar from broken JSON, only to choose the log
      // message. `42` becomes `[42]`, parses, and has one entry: not an object. `1,2` becomes
      // `[1,2]` with two entries, so the first parser error is reported instead. Both return
      // false.
      const QJsonDocument wrapped = QJsonDocument::fromJson('[' + utf8 + ']', &wrappedError);
      if (wrappedError.error == QJsonParseError::NoError && wrapped.array().size() == 1)
      {
        Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "jsonToVariantMap received JSON is not an object");
        return false;
      }
      Torvik::Trace::trace("Callory", Torvik::Trace::ERROR,
                           "jsonToVariantMap received buffer (size of %d) with invalid JSON Parsing error: %s",
                           int(text.size()), error.errorString().toUtf8().constData());
      return false;
    }
    // A top-level array parses without an error and is turned down here.
    if (!document.isObject())
    {
      Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "jsonToVariantMap received JSON is not an object");
      return false;
    }
    out = document.object().toVariantMap();
    return true;
  }

  // Inserts into `out` without clearing it, unlike jsonToVariantMap. A repeated key keeps its last
  // value: `a=1&a=2` leaves a with 2. On failure the pairs read before the bad part remain, so a
  // caller shouldn't use `out` after false.
  bool Callory::queryToVariantMap(const QString& text, VariantMap& out)
  {
    if (text.isEmpty())
      return true;
    // Keys and values stay exactly as they came: no percent-decoding, no
    // "+" to space.
    for (const QString& part : text.split(QLatin1Char('&'), Qt::SkipEmptyParts))
    {
      // Empty pieces are dropped, so `a` and `a=` both give one piece and an empty value. `a=1=2`
      // gives three pieces and fails the whole query, which means a value can't contain a bare
      // equals sign.
      const QStringList pieces = part.split(QLatin1Char('='), Qt::SkipEmptyParts);
      if (pieces.size() == 1)
        out.insert(pieces[0], QString(QLatin1String("")));
      else if (pieces.size() == 2)
        out.insert(pieces[0], pieces[1]);
      else
        return false;
    }
    return true;
  }

  // The permissions kinds map to the type of the document they belong to, so both requests address
  // the same document. Kinds without a case here, such as GCI_USER, give "unknown".
  QByteArray Callory::goDocTypeToFabrel(GoDocumentType type)
  {
    switch (type)
    {
    case GCI_CANVAS:
    case GCI_CANVAS_PERMISSIONS:
      return Fabrel::SharedCanvas::documentType();
    case GCI_CLIENT:
      return Fabrel::ClientState::documentType();
    case GCI_SERVER_INDEX:
    case GCI_SERVER_INDEX_PERMISSIONS:
      return Fabrel::ServerIndex::documentType();
    default:
      return QByteArrayLiteral("unknown");
    }
  }

  // Unlike goDocTypeToFabrel, this keeps a document and its permissions apart. Kinds without a
  // case, GCI_GROUP for instance, read "Unknown".
  QString Callory::goDoctypeDisplayName(GoDocumentType type)
  {
    switch (type)
    {
    case GCI_CANVAS:
      return QStringLiteral("Canvas");
    case GCI_CANVAS_PERMISSIONS:
      return QStringLiteral("Canvas permissions");
    case GCI_CLIENT:
      return QStringLiteral("Client");
    case GCI_SERVER_INDEX:
      return QStringLiteral("ServerIndex");
    case GCI_SERVER_INDEX_PERMISSIONS:
      return QStringLiteral("ServerIndex permissions");
    case GCI_USER:
      return QStringLiteral("User");
    default:
      return QStringLiteral("Unknown");
    }
  }

  bool Callory::requiresAdmin(GoDocumentType type) { return type == GCI_AUDIT_LOG; }

  // The five kinds that return false are also ones for which goDocTypeToFabrel has no document
  // type. The default is true, so a kind added to the enumeration requires a connection until it
  // is listed here.
  bool Callory::requiresConnection(GoDocumentType type)
  {
    switch (type)
    {
    case GCI_USER:
    case GCI_GROUP:
    case GCI_SERVER_CONFIG:
    case GCI_API_TOKENS:
    case GCI_AUDIT_LOG:
      return false;
    default:
      return true;
    }
  }
} // namespace Callory
