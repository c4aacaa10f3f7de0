// Callory/canvas/WidgetTreeModel.cpp - the REST model of one open canvas.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/canvas/WidgetTreeAnswers.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/canvas/ItemJson.hpp>
#include <Callory/canvas/ItemKinds.hpp>
#include <Callory/canvas/KeptItemLists.hpp>
#include <Callory/canvas/KeptItemTexts.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ConnectionOwner.hpp>
#include <Callory/core/ElementTags.hpp>
#include <Callory/core/ForEachElement.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/CanvasElement.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/FolderItem.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/RemoteDesktop.hpp>
#include <Fabrel/items/Table.hpp>
#include <Fabrel/items/VideoStream.hpp>

#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>

#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonValue>
#include <QtCore/QMetaObject>

#include <set>
#include <vector>

namespace Callory
{
  // A null document is accepted: m_info then stays null, no listener is registered, and
  // sharedCanvas(), findElement() and docId() give null or empty results. With a document, the
  // listener ids are kept in members because the destructor has to remove them by id.
  WidgetTreeModel::WidgetTreeModel(Callory& callory, std::shared_ptr<ConnectionOwner> owner, const Tandel::User& user,
                                   std::shared_ptr<Tandel::DocumentConnection> document)
    : m_callory(callory),
      m_owner(std::move(owner)),
      m_document(std::move(document)),
      m_user(user),
      m_keptLists(std::make_unique<KeptItemLists>()),
      m_keptItems(std::make_unique<KeptItemTexts>())
  {
    m_info = m_document ? m_document->documentInfo() : nullptr;
    if (m_document)
    {
      // Delivered at once: the watching must stop before the old tree goes.
      m_beforeRootListener = m_document->eventAddListener(
        "before-document-root-node-updated", this, [this] { onBeforeCanvasRootNodeUpdated(); }, Attrix::Node::DIRECT);
      m_rootUpdatedListener = m_document->eventAddListener(
        "document-root-node-updated", this, [this] { onCanvasRootNodeUpdated(); }, Attrix::Node::DIRECT);
    }
    if (!m_info)
      return;
    // Read before the state listener is added, so a canvas that is already archived when opened
    // starts with the flag set. onStateChanged() then returns early and the archive handling does
    // not run for it.
    m_archived = m_info->documentState() == Tandel::DocumentStateArchived;
    // Delivered at once on the thread that announces the state (the main
    // thread, which pumps the in-process connections).
    m_stateListener = m_info->onStateChanged.addListener(std::weak_ptr<void>(m_alive),
                                                         [this](Tandel::DocumentState) { onStateChanged(); });
  }

  // Teardown goes from the outside in: first the state announcements stop, then the anchor,
  // annotation and document listeners go, and only then is the connection closed. Closing earlier
  // could still call handlers that capture this.
  WidgetTreeModel::~WidgetTreeModel()
  {
    if (m_info)
      m_info->onStateChanged.removeListener(m_stateListener);
    // The state listener was registered with a weak reference to this token, so the reset makes
    // that reference expire as well.
    m_alive.reset();
    // Every listener this node owns goes before the replica is closed, so
    // that no element's deletion reaches a model being destroyed.
    unsubscribeAnchorIds();
    unsubscribeAnnotations();
    if (m_document)
    {
      // Only ids of zero or more are removed; a negative id stands for a listener that was not
      // registered.
      for (int* id : {&m_beforeRootListener, &m_rootUpdatedListener})
        if (*id >= 0)
          m_document->eventRemoveListener(*id);
      removeDocumentReadyListener();
    }
    setBeingDestroyed();
    if (m_document)
      m_document->close();
  }

  // The announced state is ignored and the current one is read from m_info instead. m_archived
  // works as a one-way latch: the first archived state passes, and later announcements return
  // here.
  void WidgetTreeModel::onStateChanged()
  {
    if (m_archived || !m_info || m_info->documentState() != Tandel::DocumentStateArchived)
      return;
    // Set before the handler is called, so a state announcement arriving while onCanvasArchived()
    // runs is turned away by the check above.
    m_archived = true;
    onCanvasArchived();
  }

  // The order matters: ids are collected while the listeners are still attached, deletions are
  // reported, listeners are removed, list subscribers get their error, and the sweep is queued
  // last.
  void WidgetTreeModel::onCanvasArchived()
  {
    // Every watched element is reported deleted, and the watching ends.
    Tandel::Element* root = m_document ? &m_document->documentRoot() : nullptr;
    // Ids and classes are copied out first, so the deletion reports run after the walk and do not
    // depend on the element pointers.
    std::vector<std::pair<QByteArray, std::type_index>> deleted;
    forEachElement(root, [&](Tandel::Element* element) {
      auto* canvasElement = dynamic_cast<Fabrel::CanvasElement*>(element);
      // Backgrounds are reported whether or not they are watched. Other canvas elements count only
      // if this model listens to their deletion, attribute changes or host changes.
      if (canvasElement && (dynamic_cast<Fabrel::CanvasBackground*>(element) ||
                            element->hasListener(this, Attrix::Attribute::DELETE_ROLE | Attrix::Attribute::CHANGE_ROLE |
                                                         Attrix::Attribute::HOST_CHANGE_ROLE)))
        deleted.emplace_back(element->name(), std::type_index(typeid(*canvasElement)));
      return true;
    });
    for (const auto& [id, itemClass] : deleted)
      onCanvasItemDeleted(id, itemClass);
    // This has to follow the collecting walk, whose hasListener() test would find nothing once the
    // listeners are removed. It covers the whole tree, not just the elements reported above.
    forEachElement(root, [this](Tandel::Element* element) {
      unsubscribeElement(*element);
      return true;
    });
    unsubscribeAnchorIds();
    unsubscribeAnnotations();
    // The list subscriptions end here; the subscriptions of single elements
    // ended with their element. The entries stay: the core's sweep of
    // archived models forgets them together with its own records.
    const QString text =
      QStringLiteral("Canvas %1 was archived").arg(m_info ? QString::fromUtf8(m_info->documentId()) : QString());
    // Nothing is erased from m_subscriptions here, so hasSubscribers() and subscribers() still
    // report these requests until the sweep has run.
    for (const auto& [id, filter] : m_subscriptions)
      if (filter.isTypeFilter())
        m_callory.sendErrorStatus(id, ERR_CODE_NOT_FOUND, text);
    // Queued: the sweep may release this model, which must not happen while
    // its own handler runs.
    QMetaObject::invokeMethod(&m_callory, "unsubscribeArchivedDocuments", Qt::QueuedConnection);
  }

  std::shared_ptr<Tandel::DocumentConnection> WidgetTreeModel::document() const { return m_document; }
  void WidgetTreeModel::setActingUser(const Tandel::User& user) { m_user = user; }
  const Tandel::User& WidgetTreeModel::actingUser() const { return m_user; }
  // The canvas id stays the same for the model's whole life, whatever the
  // connection's state: the core keeps its models ordered by it.
  QString WidgetTreeModel::docId() const { return m_info ? QString::fromUtf8(m_info->documentId()) : QString(); }
  QByteArray WidgetTreeModel::docType() const { return Fabrel::SharedCanvas::documentType(); }

  Fabrel::SharedCanvas* WidgetTreeModel::sharedCanvas() const
  {
    // The cast gives null when the root is of another type, so callers must handle null even with
    // a document present.
    return m_document ? dynamic_cast<Fabrel::SharedCanvas*>(&m_document->documentRoot()) : nullptr;
  }

  // Resolves an id as clients know it. If entry "e1" in the uploads folder holds image "c1",
  // asking for "e1" returns the image, and elementJson() turns its id back into "e1".
  Tandel::Element* WidgetTreeModel::findElement(const QString& id) const
  {
    Tandel::Element* found = m_document ? m_document->findFirstElementByName(id.toUtf8()) : nullptr;
    if (auto* entry = dynamic_cast<Fabrel::FolderItem*>(found); entry && isInsideUploadsFolder(*entry))
    {
      // An entry without content falls through, and the caller receives the entry itself.
      if (Fabrel::CanvasElement* content = entry->content())
        return content;
    }
    return found;
  }

  QJsonObject WidgetTreeModel::elementJson(Fabrel::CanvasElement& element, bool withAnnotations) const
  {
    // Built anew for each call, so every serialization uses the server time of that moment.
    const ItemJsonContext context{Callory::currentServerTime(), sharedCanvas()};
    QJsonObject json = serializeCanvasElement(element, context, withAnnotations);
    // An upload is known by its entry (findElement): its id is the entry's,
    // and its parent the uploads folder.
    if (const Fabrel::FolderItem* entry = uploadEntryOf(element))
    {
      // Inserting under an existing key replaces its value, so this must come after the
      // serialization. The parent becomes an empty string when the entry's host is not an element.
      json.insert(QStringLiteral("id"), QString::fromUtf8(entry->name()));
      const auto* folder = dynamic_cast<const Tandel::Element*>(entry->host());
      json.insert(QStringLiteral("parent_id"), folder ? QString::fromUtf8(folder->name()) : QString());
    }
    return json;
  }
  bool WidgetTreeModel::hasBeenArchived() const
  {
    // A model without document info counts as archived. The live state is checked besides the
    // flag, so the answer is already true if the state has changed but onStateChanged() has not
    // run yet.
    return !m_info || m_archived || m_info->documentState() == Tandel::DocumentStateArchived;
  }
  bool WidgetTreeModel::hasSubscribers() const { return !m_subscriptions.empty(); }
  bool WidgetTreeModel::hasSubscriber(int requestId) const { return m_subscriptions.contains(requestId); }
  // Returns a copy of the ids, so a caller can loop over it while subscriptions are added or
  // removed.
  std::set<int> WidgetTreeModel::subscribers() const
  {
    std::set<int> ids;
    for (const auto& entry : m_subscriptions)
      ids.insert(entry.first);
    return ids;
  }

  // False means the error has already been sent, so the caller must return without answering
  // again. The view-only check comes first, so such users get "forbidden" even for an unsupported
  // type. m_document must be set.
  bool WidgetTreeModel::admitsCreation(const Request& request, const std::type_index& elementType)
  {
    if (m_document->isViewOnly())
    {
      m_callory.sendErrorStatus(request.requestId, ERR_CODE_FORBIDDEN,
                                QStringLiteral("View-only users cannot create elements"));
      return false;
    }
    // Built once, on the first call. Matching is by exact type: a base class or Fabrel::AnyWidget
    // is refused. A new creatable type needs an entry here, and also its own branch in
    // createElement() unless createItemFromRequest() handles it.
    static const std::set<std::type_index> creatable = {typeid(Fabrel::Note),
                                                        typeid(Fabrel::ImageAsset),
                                                        typeid(Fabrel::Browser),
                                                        typeid(Fabrel::VideoAsset),
                                                        typeid(Fabrel::PDFAsset),
                                                        typeid(Fabrel::Anchor),
                                                        typeid(Fabrel::ScreenShareStream),
                                                        typeid(Upload),
                                                        typeid(Fabrel::CanvasBackground),
                                                        typeid(Fabrel::Connector),
                                                        typeid(Fabrel::Table),
                                                        typeid(Fabrel::IPVideoStream),
                                                        typeid(Fabrel::RdpConnection),
                                                        typeid(Fabrel::Annotation)};
    if (!creatable.contains(elementType))
    {
      m_callory.sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST,
                                QStringLiteral("WidgetType %1 is not supported").arg(widgetTypeStr(elementType)));
      return false;
    }
    return true;
  }

  void WidgetTreeModel::createElement(const Request& request, const std::type_index& elementType,
                                      const VariantMap& parameters)
  {
    if (!admitsCreation(request, elementType))
      return;
    if (elementType == std::type_index(typeid(Fabrel::Annotation)))
    {
      createAnnotationFromRequest(request, parameters);
      return;
    }
    // These three creations return a future, which answerCreation() turns into the reply.
    // Annotations and the remaining types are handed the request itself instead.
    if (elementType == std::type_index(typeid(Fabrel::CanvasBackground)))
      answerCreation(request.requestId, uploadBackgroundImage(parameters));
    else if (elementType == std::type_index(typeid(Fabrel::Connector)))
      answerCreation(request.requestId, createConnector(parameters));
    else if (elementType == std::type_index(typeid(Upload)))
      answerCreation(request.requestId, createUpload(parameters));
    else
      createItemFromRequest(request, elementType, parameters);
  }

  void WidgetTreeModel::answerCreation(int requestId, Async::Future<Fabrel::CanvasElement*> created)
  {
    // Capturing this is sound because answerWhenReady() calls the lambda only while its hold on
    // the model exists. A failed future is answered there, so this lambda sees successful results
    // only, and a null element among them becomes an internal server error.
    answerWhenReady(requestId, std::move(created), [this, requestId](Fabrel::CanvasElement* element) {
      if (element)
        m_callory.sendJson(requestId, elementJson(*element, false));
      else
        m_callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("The new element is gone"));
    });
  }

  // The id is looked up first, then the requested type picks the cast and the setter. An unknown
  // id and an element of the wrong kind both end in "not found", each with its own text.
  void WidgetTreeModel::setElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                                   const VariantMap& parameters)
  {
    const int requestId = request.requestId;
    Tandel::Element* element = findElement(elementId);
    // Captures by reference, which works because it is called only before setElement() returns.
    // The id replaces %1 in the given text.
    const auto notFound = [&](const QString& text) {
      m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, text.arg(elementId));
    };
    if (!element)
    {
      notFound(QStringLiteral("There is no node with ID %1 in the document"));
      return;
    }
    if (elementType == std::type_index(typeid(Fabrel::Annotation)))
    {
      if (auto* annotation = dynamic_cast<Fabrel::Annotation*>(element))
        setAnnotation(requestId, *annotation, parameters);
      else
        notFound(QStringLiteral("Node with ID %1 is not an Annotation"));
      return;
    }
    if (elementType == std::type_index(typeid(Fabrel::CanvasBackground)))
    {
      if (auto* background = dynamic_cast<Fabrel::CanvasBackground*>(element))
        setCanvasBackground(requestId, *background, parameters);
      else
        notFound(QStringLiteral("Node with ID %1 is not a Fabrel::CanvasBackground"));
      return;
    }
    if (elementType == std::type_index(typeid(Fabrel::Connector)))
    {
      if (auto* connector = dynamic_cast<Fabrel::Connector*>(element))
        setConnector(requestId, *connector, parameters);
      else
        notFound(QStringLiteral("Node with ID %1 is not a Fabrel::Connector"));
      return;
    }
    auto* item = dynamic_cast<Fabrel::CanvasItem*>(element);
    if (!item)
    {
      notFound(QStringLiteral("Node with ID %1 is not a widget"));
      return;
    }
    // typeid on the dereferenced pointer yields the object's actual class, not Fabrel::CanvasItem.
    const std::type_index itemClass(typeid(*item));
    // AnyWidget accepts whatever item was found. Otherwise the classes must be identical: a Note's
    // id sent with type Browser is refused, and so would be a class derived from the requested
    // one.
    if (elementType != std::type_index(typeid(Fabrel::AnyWidget)) && itemClass != elementType)
    {
      // The three-argument arg() substitutes in one pass, so a "%2" inside the client's id is not
      // taken for a placeholder.
      m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                QStringLiteral("Widget %1 type is %2 not %3")
                                  .arg(elementId, widgetTypeStr(itemClass), widgetTypeStr(elementType)));
      return;
    }
    // Passes on the requested type, which may be AnyWidget, rather than the item's actual class.
    setWidgetImpl(requestId, *item, elementType, parameters);
  }
} // namespace Callory
