// Fabrel/serverindex/CanvasEntry.cpp - canvas entries of a server-index replica and the
// registry of them.
#include <Fabrel/serverindex/CanvasEntry.hpp>

#include <Fabrel/serverindex/CanvasEntryRegistry.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>
#include <Fabrel/serverindex/ServerIndexFolder.hpp>

#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <algorithm>
#include <atomic>

namespace Fabrel
{
  namespace
  {
    /// The canvas id an event of the document list carries.
    QByteArray documentIdOf(Torvik::BinaryData& payload)
    {
      // The read position is reset first, so the result does not depend on how far another reader
      // has already advanced in the same payload.
      payload.rewind();
      QByteArray id;
      // An unreadable payload gives an empty id; registerEntry never registers an entry under an
      // empty one.
      if (!payload.readString(id))
        return QByteArray();
      return id;
    }

    /// Read without the lock on the fast path, so atomic.
    std::atomic<std::weak_ptr<CanvasDocumentDb>>& registrySlot()
    {
      // Function-local, so it is initialised on first use whatever the order of other statics.
      // Holding only a weak reference, the slot never keeps a registry alive by itself.
      static std::atomic<std::weak_ptr<CanvasDocumentDb>> slot;
      return slot;
    }
  } // namespace

  // The key is remembered here apart from "canvas-id", because the attribute already holds the new
  // id by the time the old registration has to be undone.
  class CanvasDocument::D
  {
  public:
    bool registered = false;
    /// 0 until registered.
    uint32_t connectionId = 0;
    /// The canvas id the entry was registered under.
    QByteArray registeredId;
    // Kept after unregisterEntry and released only in the destructor or by a new registration, so
    // code that has tested `registered` may dereference it without a null check.
    std::shared_ptr<CanvasDocumentDb> registry;
    // Null while the document list has no information for the canvas.
    std::shared_ptr<Tandel::DocumentInfo> info;
    // Handle of the listener on `info->onChanged`; it has a meaning only together with the current
    // `info`.
    uint32_t infoListener = 0;
    /// The document list the entry listens to; its listeners end with the
    /// entry (they are owned by it).
    std::weak_ptr<Tandel::Documents> documents;
  };

  // The listeners wired here drive the entry: a new id or host leads to registerEntry, which looks
  // up the document information and passes it to setDocumentInfo, which mirrors it into the
  // attributes and makes the entry ready.
  CanvasDocument::CanvasDocument()
    : preview(*this, "preview"),
      linkPermission(this, "link-permission", QString()),
      canvasName(this, "canvas-name", QString()),
      demoCanvas(this, "demo-canvas", false),
      hasMainPassword(this, "has-main-password", false),
      hasAccessPassword(this, "has-access-password", false),
      size(this, "size", 0),
      created(this, "created", Torvik::TimeStamp()),
      modified(this, "modified", Torvik::TimeStamp()),
      initialMainPassword(this, "initial-main-password", QString()),
      initialAccessPassword(this, "initial-access-password", QString()),
      newResolution(this, "new-resolution", Geomi::SizeT<float>(-1.0f, -1.0f)),
      canvasIdAttribute(this, "canvas-id", QString()),
      m_entry(std::make_unique<D>())
  {
    newResolution.component(0)->setName("new-width");
    newResolution.component(1)->setName("new-height");
    // Runs on every change of the id; registerEntry itself decides whether there is anything to
    // do.
    canvasIdAttribute.addListener([this] { registerEntry(); }, Attrix::Attribute::CHANGE_ROLE);
    // Each attribute reports for itself, so one pass of mirrorDocumentInfo can call changed()
    // several times.
    for (Attrix::Attribute* attribute : std::initializer_list<Attrix::Attribute*>{
           &canvasName, &demoCanvas, &hasMainPassword, &size, &created, &modified, &preview, &linkPermission})
      attribute->addListener([this] { changed(); }, Attrix::Attribute::CHANGE_ROLE);
    linkPermission.addListener([this] { linkPermissionChanged(); }, Attrix::Attribute::CHANGE_ROLE);
    // An entry whose id arrived before it was put below the document
    // registers once it is there.
    addListener(
      [this] {
        // The host test matters because leaving a host triggers this role too. An entry that is
        // already registered and merely moves between folders keeps its registration.
        if (!isBeingDestroyed() && !m_entry->registered && host())
          registerEntry();
      },
      Attrix::Attribute::HOST_CHANGE_ROLE);
  }

  CanvasDocument::~CanvasDocument()
  {
    // Unregistering comes first, while the attributes are intact, so entryRemoved listeners can
    // still read the entry. Both calls belong in this destructor: once it has ended, virtual calls
    // no longer reach this class's overrides.
    unregisterEntry();
    erased();
    // The information object is shared and may outlive the entry, while its listener captures
    // `this`.
    if (m_entry->info)
      m_entry->info->onChanged.removeListener(m_entry->infoListener);
    m_entry->info.reset();
    m_entry->registry.reset();
  }

  QByteArray CanvasDocument::canvasId() const { return canvasIdAttribute.value().toUtf8(); }

  QByteArray CanvasDocument::folderId() const { return host() ? host()->name() : QByteArray(); }

  std::shared_ptr<Tandel::DocumentInfo> CanvasDocument::documentInfo() const { return m_entry->info; }

  Tandel::Permission CanvasDocument::parsedLinkPermissions() const
  {
    const QString text = linkPermission.value().toLower();
    if (text == QLatin1String("view"))
      return Tandel::Permission::View;
    if (text == QLatin1String("edit"))
      return Tandel::Permission::Edit;
    return Tandel::Permission::None;
  }

  Tandel::Permission CanvasDocument::resolveAccess(const User* user) const
  {
    // std::max relies on the permission values being ordered from weakest to strongest. A link
    // permission of "edit" lifts a user whose own level is View to Edit, and a link permission of
    // "none" never lowers anyone.
    return std::max(parsedLinkPermissions(), ServerIndexNode::resolveAccess(user));
  }

  void CanvasDocument::initialize(Tandel::DocumentConnection& connection) { preview.initialize(connection); }

  void CanvasDocument::onAdded(ServerIndex& index)
  {
    // Indexed before the event, so a canvasAdded listener can already find the entry by its canvas
    // id.
    index.addToIndex(this);
    index.canvasAdded.raise(this);
  }

  void CanvasDocument::onChanged(ServerIndex& index) { index.canvasChanged.raise(this); }

  void CanvasDocument::onErased(ServerIndex& index, ServerIndexFolder* oldParent)
  {
    // The reverse of onAdded: listeners run while the entry can still be looked up, and only then
    // does it leave the index.
    index.canvasErased.raise(this, oldParent);
    index.removeFromIndex(this);
  }

  void CanvasDocument::onReparented(ServerIndex& index, const QByteArray& oldParentId)
  {
    // An entry that is not ready moves silently, as a listener following only ready canvases would
    // not know it.
    if (isReady())
      index.canvasReparented.raise(this, oldParentId);
  }

  void CanvasDocument::linkPermissionChanged()
  {
    // The user's resolved access includes the link permission, so the stored value has to be
    // recomputed whenever that changes.
    localAccess.setValue(resolveAccess(user()), Attrix::Attribute::USER);
    if (m_entry->registered)
      m_entry->registry->linkPermissionChanged.raise(this, parsedLinkPermissions());
  }

  // Can be called repeatedly. The connection is found through the entry's place in the tree, so a
  // call made before the entry is below a document returns early and the host listener tries
  // again.
  void CanvasDocument::registerEntry()
  {
    const QByteArray id = canvasId();
    if (id.isEmpty() || isBeingDestroyed())
      return;
    const std::shared_ptr<Tandel::DocumentConnection> document =
      Tandel::ClientRootInfoNode::findDocumentConnection(*this);
    const auto connection = document ? document->connection() : nullptr;
    if (!connection)
      return;
    // With the key unchanged, going on would raise entryRemoved and entryAdded for nothing and
    // subscribe to the document list anew.
    if (m_entry->registered && m_entry->registeredId == id && m_entry->connectionId == connection->connectionId())
      return;
    // A canvas id set again after registration: nothing stays under the old
    // key, and the document list is listened to once.
    unregisterEntry();
    // All fields are set before add(), because add() raises entryAdded and a listener that reacts
    // by changing the link permission makes linkPermissionChanged use the registry at once.
    m_entry->registry = CanvasDocumentDb::instance();
    m_entry->connectionId = connection->connectionId();
    m_entry->registeredId = id;
    m_entry->registered = true;
    m_entry->registry->add(m_entry->connectionId, this);

    // The direct lookup covers a canvas that was listed before this entry registered; the two
    // listeners below cover those that come or go later.
    const std::shared_ptr<Tandel::Documents> documents = connection->documents();
    setDocumentInfo(documents ? documents->findDocumentInfoById(id) : nullptr);
    if (!documents)
      return;
    m_entry->documents = documents;
    // A strong reference captured in a listener that the list itself stores would be a cycle and
    // keep the list alive.
    std::weak_ptr<Tandel::Documents> weakDocuments = documents;
    documents->eventAddListenerBd(
      "document-added", this,
      [this, weakDocuments](Torvik::BinaryData& payload) {
        if (documentIdOf(payload) != canvasId())
          return;
        if (const auto list = weakDocuments.lock())
          setDocumentInfo(list->findDocumentInfoById(canvasId()));
      },
      Attrix::Node::DIRECT);
    documents->eventAddListenerBd(
      "document-removed", this,
      [this](Torvik::BinaryData& payload) {
        // Only the information goes. The entry stays registered and listening, so a later
        // "document-added" for the same id makes it ready again.
        if (documentIdOf(payload) == canvasId())
          setDocumentInfo(nullptr);
      },
      Attrix::Node::DIRECT);
  }

  void CanvasDocument::unregisterEntry()
  {
    if (!m_entry->registered)
      return;
    // Cleared before anything is raised, so a nested call from an entryRemoved listener returns at
    // the test above.
    m_entry->registered = false;
    if (const auto documents = m_entry->documents.lock())
      documents->eventRemoveListener(this);
    m_entry->documents.reset();
    // Uses the remembered key: when the id changes from "a" to "b", canvasId() already returns "b"
    // here, but the entry is held under "a".
    m_entry->registry->removeKey(m_entry->connectionId, m_entry->registeredId, this);
  }

  // The one place where `info` is replaced, and so where the entry turns ready or stops being so.
  // Passing the pointer it already has does nothing.
  void CanvasDocument::setDocumentInfo(const std::shared_ptr<Tandel::DocumentInfo>& info)
  {
    if (info == m_entry->info)
      return;
    // The handle belongs to the old object, so the listener must go before `info` is overwritten.
    if (m_entry->info)
      m_entry->info->onChanged.removeListener(m_entry->infoListener);
    m_entry->info = info;
    if (info)
    {
      m_entry->infoListener =
        info->onChanged.addListener(std::weak_ptr<void>(sharedPtr()), [this] { mirrorDocumentInfo(); });
      // The values are copied first, so whoever is told of the added entry already sees its name,
      // size and times.
      mirrorDocumentInfo();
      changedOrAdded();
      return;
    }
    // Reported before the values are cleared, so listeners can still read what the canvas was
    // called. Link permission and preview are left alone, since mirrorDocumentInfo does not write
    // them.
    erased();
    for (Attrix::Attribute* attribute : std::initializer_list<Attrix::Attribute*>{
           &canvasName, &demoCanvas, &hasMainPassword, &hasAccessPassword, &size, &created, &modified})
      attribute->clearValue(Attrix::Attribute::USER);
  }

  void CanvasDocument::mirrorDocumentInfo()
  {
    // The local copy keeps the object alive through the whole pass, even if a listener of one of
    // the attributes replaces `m_entry->info` meanwhile.
    const std::shared_ptr<Tandel::DocumentInfo> info = m_entry->info;
    if (!info)
      return;
    canvasName.setValue(info->documentName(), Attrix::Attribute::USER);
    // An archived or invalidated canvas keeps the flag it had.
    if (info->documentState() == Tandel::DocumentStateActiveAutosave)
      demoCanvas.setValue(false, Attrix::Attribute::USER);
    else if (info->documentState() == Tandel::DocumentStateDisabledAutosave)
      demoCanvas.setValue(true, Attrix::Attribute::USER);
    hasMainPassword.setValue(info->hasMainPassword(), Attrix::Attribute::USER);
    hasAccessPassword.setValue(info->hasAccessPassword(), Attrix::Attribute::USER);
    size.setValue(uint64_t(info->size()), Attrix::Attribute::USER);
    created.setValue(info->createdTimestamp(), Attrix::Attribute::USER);
    modified.setValue(info->modifiedTimestamp(), Attrix::Attribute::USER);
  }

  CanvasDocumentDb::CanvasDocumentDb() = default;

  CanvasDocumentDb::~CanvasDocumentDb() = default;

  std::shared_ptr<CanvasDocumentDb> CanvasDocumentDb::instance()
  {
    // lock() yields a strong reference, so the registry cannot vanish between this test and its
    // use by the caller.
    if (std::shared_ptr<CanvasDocumentDb> current = registrySlot().load().lock())
      return current;
    Torvik::Guard guard(Torvik::s_singletonMutex);
    // Tested again under the lock, as another thread may have made the registry since the first
    // test; without this, two could exist.
    if (std::shared_ptr<CanvasDocumentDb> current = registrySlot().load().lock())
      return current;
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<CanvasDocumentDb> made(new CanvasDocumentDb());
    registrySlot().store(made);
    return made;
  }

  std::weak_ptr<CanvasDocumentDb> CanvasDocumentDb::weakInstance() { return registrySlot().load(); }

  void CanvasDocumentDb::add(uint32_t connectionId, CanvasDocument* entry)
  {
    m_entries[{connectionId, entry->canvasId()}] = entry;
    entryAdded.raise(connectionId, entry);
  }

  void CanvasDocumentDb::remove(uint32_t connectionId, CanvasDocument* entry)
  {
    m_entries.erase({connectionId, entry->canvasId()});
    entryRemoved.raise(connectionId, entry);
  }

  void CanvasDocumentDb::removeKey(uint32_t connectionId, const QByteArray& canvasId, CanvasDocument* entry)
  {
    const auto it = m_entries.find({connectionId, canvasId});
    // Another entry may have taken the key: if B was added under the key of A, the later departure
    // of A must not drop B. The event is raised for A either way.
    if (it != m_entries.end() && it->second == entry)
      m_entries.erase(it);
    entryRemoved.raise(connectionId, entry);
  }

  CanvasDocument* CanvasDocumentDb::find(uint32_t connectionId, const QByteArray& canvasId) const
  {
    const auto it = m_entries.find({connectionId, canvasId});
    return it == m_entries.end() ? nullptr : it->second;
  }

  Tandel::Permission CanvasDocumentDb::linkPermission(const QByteArray& canvasId) const
  {
    // The canvas id is the second part of the key, so a scan is needed. Keys sort by connection id
    // first: with {3, "x"} and {7, "x"} the entry of connection 3 answers.
    for (const auto& [key, entry] : m_entries)
      if (key.second == canvasId)
        return entry->parsedLinkPermissions();
    return Tandel::Permission::None;
  }
} // namespace Fabrel
