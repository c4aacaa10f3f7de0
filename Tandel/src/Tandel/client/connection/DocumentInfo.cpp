// Tandel/client/connection/DocumentInfo.cpp - document infos, the document list, and the
// requests a client makes for one document.
#include <Tandel/client/connection/DocumentInfo.hpp>

#include <Tandel/client/connection/ClientDocumentHandler.hpp>
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/documents/ServerDocument.hpp>

#include <Async/Future.hpp>
#include <Torvik/formats/BinaryData.hpp>

#include <stdexcept>

namespace Tandel
{
  // Keeps what a client knows of the documents on a server and turns its wishes for one of them
  // into requests. A DocumentInfo holds the last known attributes and a weak pointer to its
  // handler; a request locks that pointer, checks the state where it matters and passes the work
  // on, or returns a failed future when the handler is gone. The setters that raise events store
  // the new value first and stay silent when nothing changed. Documents holds the infos in one
  // list, which its lookups search from the front.
  class DocumentInfo::D
  {
  public:
    // Weak, so an info that a caller keeps does not hold the handler alive. Once the handler is
    // gone the attributes can still be read, but requests fail.
    std::weak_ptr<ClientDocumentHandler> handler;
    QString name;
    int version = 0;
    // A new info counts as active before any state has arrived. Setting
    // DocumentStateActiveAutosave on it is therefore no change and raises no event.
    DocumentState state = DocumentStateActiveAutosave;
    bool hasMainPassword = false;
    bool hasAccessPassword = false;
    unsigned long long size = 0;
    Torvik::TimeStamp created = 0;
    Torvik::TimeStamp modified = 0;
    QByteArray type;
    QByteArray id;
    QString serverId;
  };

  namespace
  {
    // Gives a future that already holds the error, so a refused request reaches the caller the
    // same way as one that fails later.
    Async::Future<Async::Unit> failed(const char* text)
    {
      return Async::makeFuture<Async::Unit>(std::runtime_error(text));
    }
    const char* const OPERATION_FAILED = "Operation failed";
  } // namespace

  // A null handler is allowed: the info then has no server id, and its requests fail until
  // setDocumentHandler supplies a handler.
  DocumentInfo::DocumentInfo(ClientDocumentHandler* handler) : m_d(std::make_unique<D>())
  {
    if (handler)
    {
      // weak_from_this yields an empty pointer when no shared_ptr owns the handler yet, for
      // example while its constructor is still running.
      m_d->handler = handler->weak_from_this();
      // The server id is copied once, here; setDocumentHandler does not read it again.
      if (ClientToServerConnectionInternal* connection = handler->connection())
        m_d->serverId = connection->serverId();
    }
  }

  DocumentInfo::~DocumentInfo() = default;

  // Returns a reference into this info: it must not be used after the info is gone, and its
  // content changes when the id is set anew. Copy it to keep it.
  const QByteArray& DocumentInfo::documentId() const { return m_d->id; }
  QString DocumentInfo::documentName() const { return m_d->name; }
  const QByteArray& DocumentInfo::documentType() const { return m_d->type; }
  int DocumentInfo::documentVersion() const { return m_d->version; }
  DocumentState DocumentInfo::documentState() const { return m_d->state; }
  // Active covers both autosave states, so disabling autosave leaves a document active and it can
  // still be archived.
  bool DocumentInfo::isActive() const
  {
    return m_d->state == DocumentStateActiveAutosave || m_d->state == DocumentStateDisabledAutosave;
  }
  bool DocumentInfo::isArchived() const { return m_d->state == DocumentStateArchived; }
  bool DocumentInfo::hasMainPassword() const { return m_d->hasMainPassword; }
  bool DocumentInfo::hasAccessPassword() const { return m_d->hasAccessPassword; }
  unsigned long long DocumentInfo::size() const { return m_d->size; }
  Torvik::TimeStamp DocumentInfo::createdTimestamp() const { return m_d->created; }
  Torvik::TimeStamp DocumentInfo::modifiedTimestamp() const { return m_d->modified; }
  QString DocumentInfo::serverId() const { return m_d->serverId; }

  // Walks from the handler to the internal connection to its facade and gives null as soon as one
  // is absent. Going through weak_from_this().lock() also gives null when no shared_ptr owns the
  // facade, where shared_from_this would throw.
  std::shared_ptr<ClientToServerConnection> DocumentInfo::connection() const
  {
    auto handler = m_d->handler.lock();
    ClientToServerConnectionInternal* internal = handler ? handler->connection() : nullptr;
    ClientToServerConnection* facade = internal ? internal->facade() : nullptr;
    return facade ? facade->weak_from_this().lock() : nullptr;
  }

  // Looks the connection up by the current id at each call, so a changed id can lead to a
  // different result.
  std::shared_ptr<DocumentConnection> DocumentInfo::documentConnection() const
  {
    auto handler = m_d->handler.lock();
    return handler ? handler->findDocumentConnection(m_d->id) : nullptr;
  }

  void DocumentInfo::allocateNewGuid() { m_d->id = generateUuid(); }
  // Stores the number as lower-case hexadecimal text without prefix or padding: 255 becomes "ff".
  // Lookups compare ids byte for byte, so "FF" or "00ff" would not match it.
  void DocumentInfo::setGuid(long long id) { m_d->id = QByteArray::number(id, 16); }
  void DocumentInfo::setDocumentType(const QByteArray& type) { m_d->type = type; }

  void DocumentInfo::setDocumentId(const QByteArray& id) { m_d->id = id; }
  void DocumentInfo::setDocumentName(const QString& name)
  {
    // Compares exactly, so a change of case alone, "Plan" to "plan", does raise the events,
    // although findDocumentInfoByName treats both as equal.
    if (name == m_d->name)
      return;
    m_d->name = name;
    // The name is already stored here, so a listener that calls documentName() reads the new one.
    // The specific event comes before the general onChanged.
    onNameChanged.raise(QString(name));
    onChanged.raise();
  }
  // Raises no event, unlike the setters around it; followers of onChanged do not learn of a new
  // version from this call.
  void DocumentInfo::setDocumentVersion(int version) { m_d->version = version; }
  void DocumentInfo::setDocumentState(DocumentState state)
  {
    if (state == m_d->state)
      return;
    m_d->state = state;
    onStateChanged.raise(DocumentState(state));
    onChanged.raise();
  }
  // Takes both flags together, so going from no passwords to both raises onChanged once, not
  // twice, and no listener sees one flag updated without the other.
  void DocumentInfo::setPasswordStates(bool main, bool access)
  {
    if (main == m_d->hasMainPassword && access == m_d->hasAccessPassword)
      return;
    m_d->hasMainPassword = main;
    m_d->hasAccessPassword = access;
    onChanged.raise();
  }
  void DocumentInfo::setSize(unsigned long long size)
  {
    if (size == m_d->size)
      return;
    m_d->size = size;
    onChanged.raise();
  }
  void DocumentInfo::setCreatedTimestamp(Torvik::TimeStamp time)
  {
    if (time == m_d->created)
      return;
    m_d->created = time;
    onChanged.raise();
  }
  void DocumentInfo::setModifiedTimestamp(Torvik::TimeStamp time)
  {
    if (time == m_d->modified)
      return;
    m_d->modified = time;
    onChanged.raise();
  }
  void DocumentInfo::setDocumentHandler(const std::shared_ptr<ClientDocumentHandler>& handler)
  {
    m_d->handler = handler;
  }

  // Refused unless the document is active, so a second call after a first one that went through
  // fails without another request.
  Async::Future<Async::Unit> DocumentInfo::archiveDocument(const QString& password, DocumentPasswordType type)
  {
    auto handler = m_d->handler.lock();
    if (!handler || !isActive())
      return failed(OPERATION_FAILED);
    // Set before the request is made, so observers see the archived state ahead of the server's
    // answer. The handler receives this info with its new state already in place.
    setDocumentState(DocumentStateArchived);
    return handler->changeDocumentState(this, DocumentStateChangeNone, password, type);
  }

  // Accepts only a document that is autosaving now. An archived one, or one with autosave already
  // off, gives a failed future and keeps its state.
  Async::Future<Async::Unit> DocumentInfo::disableAutoSave(const QString& password, DocumentPasswordType type)
  {
    auto handler = m_d->handler.lock();
    if (!handler || m_d->state != DocumentStateActiveAutosave)
      return failed(OPERATION_FAILED);
    setDocumentState(DocumentStateDisabledAutosave);
    return handler->changeDocumentState(this, DocumentStateChangeNone, password, type);
  }

  // The reverse of disableAutoSave, valid only from the disabled state. What becomes of the
  // current content is the caller's choice: saveCurrent true sends the save change, false the
  // reload change.
  Async::Future<Async::Unit> DocumentInfo::enableAutoSave(bool saveCurrent, const QString& password,
                                                          DocumentPasswordType type)
  {
    auto handler = m_d->handler.lock();
    if (!handler || m_d->state != DocumentStateDisabledAutosave)
      return failed(OPERATION_FAILED);
    setDocumentState(DocumentStateActiveAutosave);
    return handler->changeDocumentState(this, saveCurrent ? DocumentStateChangeSave : DocumentStateChangeReload,
                                        password, type);
  }

  // Works in any state, as only the handler is required. The info is marked archived first; if it
  // was archived already, that step raises no events. The entry itself stays in Documents.
  Async::Future<Async::Unit> DocumentInfo::deleteDocument(const QString& password, DocumentPasswordType type)
  {
    auto handler = m_d->handler.lock();
    if (!handler)
      return failed(OPERATION_FAILED);
    setDocumentState(DocumentStateArchived);
    return handler->deleteDocument(this, password, type);
  }

  // Neither checks nor changes the local state, so archived documents are passed on as well. The
  // handler gets the id, not this info.
  Async::Future<Async::Unit> DocumentInfo::loadDocumentFromPersistentStorage(const QString& password,
                                                                             DocumentPasswordType type)
  {
    auto handler = m_d->handler.lock();
    if (!handler)
      return failed(OPERATION_FAILED);
    return handler->loadDocumentFromStorage(m_d->id, password, type);
  }

  Async::Future<Async::Unit> DocumentInfo::saveDocumentToPersistentStorage(const QString& password,
                                                                           DocumentPasswordType type)
  {
    auto handler = m_d->handler.lock();
    if (!handler)
      return failed(OPERATION_FAILED);
    // The continuation holds the info weakly, so a pending save does not keep it alive. If it is
    // gone when the answer comes, onSaved is skipped but the returned future still succeeds. On
    // failure the continuation does not run and the error passes through.
    std::weak_ptr<DocumentInfo> weak = weak_from_this();
    return handler->saveDocumentToStorage(m_d->id, password, type).thenValue([weak](Async::Unit) {
      if (auto self = weak.lock())
        self->onSaved.raise();
    });
  }

  // Goes to the connection rather than the handler, so it also fails when a handler exists without
  // one. The stored name is not touched here; documentName() changes when setDocumentName is
  // called.
  Async::Future<Async::Unit> DocumentInfo::changeDocumentNameOnServer(const QString& name, const QString& password)
  {
    auto handler = m_d->handler.lock();
    ClientToServerConnectionInternal* connection = handler ? handler->connection() : nullptr;
    if (!connection)
      return failed(OPERATION_FAILED);
    return connection->changeDocumentName(this, name, password);
  }

  // Shared by setMainPassword and setAccessPassword, which only fix the type. The local password
  // flags stay as they are until setPasswordStates updates them.
  Async::Future<Async::Unit> DocumentInfo::setPassword(const QString& currentPassword, const QString& newPassword,
                                                       DocumentPasswordType type)
  {
    auto handler = m_d->handler.lock();
    if (!handler)
      return failed(OPERATION_FAILED);
    return handler->changePassword(m_d->id, currentPassword, newPassword, type);
  }

  Async::Future<Async::Unit> DocumentInfo::setMainPassword(const QString& currentPassword, const QString& newPassword)
  {
    return setPassword(currentPassword, newPassword, DocumentPasswordMain);
  }

  Async::Future<Async::Unit> DocumentInfo::setAccessPassword(const QString& currentPassword, const QString& newPassword)
  {
    return setPassword(currentPassword, newPassword, DocumentPasswordAccess);
  }

  Async::Future<Async::Unit> DocumentInfo::verifyPassword(const QString& password, DocumentPasswordType type)
  {
    auto handler = m_d->handler.lock();
    if (!handler)
      return failed(OPERATION_FAILED);
    return handler->verifyPassword(m_d->id, password, type);
  }

  class Documents::D
  {
  public:
    // Holds shared ownership, so an info stays alive as long as the list does, even when no caller
    // keeps it. Entries must not be null, since the lookups dereference them unchecked.
    QList<std::shared_ptr<DocumentInfo>> list;
  };

  Documents::Documents() : m_d(std::make_unique<D>())
  {
    eventAddOut("document-added");
    eventAddOut("document-removed");
    eventAddOut("documents-received");
  }

  Documents::~Documents() = default;

  std::shared_ptr<Documents> Documents::create() { return std::shared_ptr<Documents>(new Documents()); }

  QList<std::shared_ptr<DocumentInfo>> Documents::documents() const { return m_d->list; }

  int Documents::documentCount() const { return int(m_d->list.size()); }

  bool Documents::empty() const { return m_d->list.isEmpty(); }

  // A linear search; if two entries carry the same id, the one added later is not found this way.
  std::shared_ptr<DocumentInfo> Documents::findDocumentInfoById(const QByteArray& documentId) const
  {
    for (const auto& info : m_d->list)
      if (info->documentId() == documentId)
        return info;
    return nullptr;
  }

  std::shared_ptr<DocumentInfo> Documents::findDocumentInfoByLocalId(long long nodeId) const
  {
    for (const auto& info : m_d->list)
      if (info->id() == nodeId)
        return info;
    return nullptr;
  }

  std::shared_ptr<DocumentInfo> Documents::findDocumentInfoByName(const QString& name) const
  {
    // Lower-cased once before the loop; each entry's name is lower-cased as it is compared, so
    // "Plan" finds "PLAN".
    const QString wanted = name.toLower();
    for (const auto& info : m_d->list)
      if (info->documentName().toLower() == wanted)
        return info;
    return nullptr;
  }

  bool Documents::containsDocumentWithName(const QString& name) const { return bool(findDocumentInfoByName(name)); }

  QList<std::shared_ptr<DocumentInfo>> Documents::documentsByType(const QByteArray& type) const
  {
    QList<std::shared_ptr<DocumentInfo>> out;
    for (const auto& info : m_d->list)
      if (info->documentType() == type)
        out.append(info);
    return out;
  }

  // Does not look for an existing entry with the same id, so a caller that wants unique ids has to
  // check with findDocumentInfoById first.
  void Documents::addDocumentInfo(const std::shared_ptr<DocumentInfo>& info)
  {
    // Appended before the event goes out, so a listener that looks up the id from the payload
    // finds the entry.
    m_d->list.append(info);
    Torvik::BinaryData payload;
    payload.write(info->documentId());
    eventSend("document-added", payload);
  }
} // namespace Tandel
