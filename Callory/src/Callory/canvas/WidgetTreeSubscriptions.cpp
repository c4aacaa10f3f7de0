// Callory/canvas/WidgetTreeSubscriptions.cpp - the canvas model's subscriptions:
// the first answer of a list or element subscription, the watching of the
// replica while at least one subscription exists (listeners owned by the
// model's node on items, the background, connectors and their container, and
// on the canvas's anchor order), the change and deletion notices, and the
// pause and resynchronisation around a replaced root node.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/canvas/ItemJson.hpp>
#include <Callory/canvas/ItemKinds.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ForEachElement.hpp>

#include <Attrix/AttributeEventListenerList.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/CanvasElement.hpp>
#include <Fabrel/items/CanvasItem.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/elements/DocumentMonitor.hpp>

#include <Torvik/log/Trace.hpp>

#include <Glimra/BezierNode.hpp>

#include <QtCore/QJsonArray>

#include <set>
#include <typeinfo>
#include <vector>

namespace Callory
{
  namespace WidgetTreeSubscriptionsDetail
  {
    // The roles under which the model registers itself on elements and their attributes. The
    // removal calls pass this same mask, so a listener added under a further role would outlive
    // its subscription unless that role is added here too.
    constexpr int allRoles =
      Attrix::Attribute::DELETE_ROLE | Attrix::Attribute::CHANGE_ROLE | Attrix::Attribute::HOST_CHANGE_ROLE;
  } // namespace WidgetTreeSubscriptionsDetail

  // The first answer goes out before the watch and the map entry exist, so a list client has its
  // starting state before its first change notice. The filter is stored last because
  // subscribeTreeIfNecessary reads an empty map as the sign that the tree is not watched yet.
  void WidgetTreeModel::subscribeElementList(const Request& request, const std::type_index& elementType,
                                             const VariantMap& query)
  {
    Filter filter(elementType);
    // Annotations are opt-in and tied to the list of any widget: "annotations" must read as 1, and
    // an absent key reads as 0. On a list of one type the parameter has no effect.
    if (filter.isAnyWidgetFilter())
      filter.setIncludeAnnotations(query.value(QStringLiteral("annotations")).toInt() == 1);
    getElementListImpl(request.requestId, filter);
    subscribeTreeIfNecessary();
    if (filter.includeAnnotations())
      subscribeAnnotationsIfNecessary();
    m_subscriptions[request.requestId] = filter;
  }

  void WidgetTreeModel::subscribeElement(const Request& request, const std::type_index& elementType,
                                         const QString& elementId, const VariantMap& query)
  {
    // When the element can't be delivered the request ends here: no listener is attached and no
    // entry is stored, so there is nothing to unsubscribe later.
    if (!getElement(request, elementType, elementId, query))
      return;
    subscribeTreeIfNecessary();
    // Stored after the tree check, as for lists. A request id that is used again replaces its
    // earlier filter.
    m_subscriptions[request.requestId] = Filter(elementType, elementId);
  }

  // The entry is erased first, since unsubscribeTreeIfNecessary decides by what is left in the
  // map. An id without an entry erases nothing. An archived model skips the walk over the tree.
  void WidgetTreeModel::unsubscribe(int requestId)
  {
    m_subscriptions.erase(requestId);
    if (!hasBeenArchived())
      unsubscribeTreeIfNecessary();
  }

  // Addresses one request without looking at the subscription map, which is why the answer to an
  // update can be sent through it as well.
  void WidgetTreeModel::notifySubscriberOnElement(int requestId, Fabrel::CanvasElement& element)
  {
    m_callory.sendJson(requestId, elementJson(element, false));
  }

  // The JSON is built once and shared by the matching subscriptions. typeid on the reference
  // yields the element's concrete class, and that is what the filters are matched against.
  void WidgetTreeModel::notifySubscribersOnElement(Fabrel::CanvasElement& element)
  {
    notifySubscribersOnElement(element.name(), typeid(element), elementJson(element, false));
  }

  void WidgetTreeModel::notifySubscribersOnElement(const QByteArray& id, const std::type_index& itemClass,
                                                   const QJsonObject& json)
  {
    // A copy: an answer may end a subscription.
    const std::map<int, Filter> subscriptions = m_subscriptions;
    for (const auto& [requestId, filter] : subscriptions)
    {
      if (!filter.match(id, itemClass))
        continue;
      // The shape follows the subscription, as the first answer does: a list client gets an array,
      // here with one entry, and a client that asked for one id gets the bare object. One changed
      // note thus arrives as [{...}] at the first and as {...} at the second.
      if (filter.isTypeFilter())
        m_callory.sendJson(requestId, QJsonArray{json});
      else
        m_callory.sendJson(requestId, json);
    }
  }

  void WidgetTreeModel::onCanvasElementChanged(Fabrel::CanvasElement& element)
  {
    Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG, "WidgetTreeModel::onCanvasElementChanged # %p",
                         static_cast<void*>(&element));
    // Listeners may still fire when nobody is subscribed; leaving here spares building the JSON.
    if (m_subscriptions.empty())
      return;
    notifySubscribersOnElement(element);
  }

  // Works from the id and class its callers saved earlier, so nothing is read from an element that
  // is on its way out or already gone with a replaced root.
  void WidgetTreeModel::onCanvasItemDeleted(const QByteArray& id, const std::type_index& itemClass)
  {
    Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG, "WidgetTreeModel::onCanvasItemDeleted # %s", id.constData());
    if (m_subscriptions.empty())
      return;
    QJsonObject notice;
    notice.insert(QStringLiteral("widget_type"), widgetTypeStr(itemClass));
    notice.insert(QStringLiteral("id"), QString::fromUtf8(id));
    notice.insert(QStringLiteral("state"), QStringLiteral("deleted"));
    notifySubscribersOnElement(id, itemClass, notice);
    const QString text = QStringLiteral("Widget %1 was deleted").arg(QString::fromUtf8(id));
    // A subscription to the id itself gets two messages, first the "deleted" notice and then a
    // not-found status, because its subject no longer exists. List subscriptions get the notice
    // alone and go on. The map is copied again since the notices above may have changed it.
    const std::map<int, Filter> subscriptions = m_subscriptions;
    for (const auto& [requestId, filter] : subscriptions)
      if (filter.isIdFilter() && filter.match(id, itemClass))
        m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, text);
    // Dropping the id lets an element that comes back under the same id be watched again: the
    // child-added listener skips ids still in this map.
    m_subscribedElements.erase(id);
  }

  // Moving one anchor shifts the positions of others: in the order A, B, C, moving C to the front
  // changes all three. The event does not say which ones moved, so each anchor in the document is
  // announced. They are collected first, so that sending does not happen in the middle of the
  // walk.
  void WidgetTreeModel::onAnchorIdsChanged()
  {
    Tandel::Element* root = m_document ? &m_document->documentRoot() : nullptr;
    std::vector<Fabrel::Anchor*> anchors;
    forEachElement(root, [&](Tandel::Element* element) {
      if (auto* anchor = dynamic_cast<Fabrel::Anchor*>(element))
        anchors.push_back(anchor);
      return true;
    });
    for (Fabrel::Anchor* anchor : anchors)
      onCanvasElementChanged(*anchor);
  }

  void WidgetTreeModel::onBeforeCanvasRootNodeUpdated()
  {
    // Runs while the old tree is still reachable through the document, which is the last chance to
    // take the listeners off it. m_subscriptions and m_subscribedElements stay as they are for the
    // comparison after the reload.
    if (!m_subscriptions.empty())
      unsubscribeTreeTemporary();
  }

  void WidgetTreeModel::onCanvasRootNodeUpdated()
  {
    // If the root is replaced twice before the document is ready, the earlier listener goes, so
    // the resynchronisation runs once. m_document must be set when this is called.
    removeDocumentReadyListener();
    m_documentReadyListener = m_document->eventAddListener(
      "document-ready", this,
      [this] {
        // The listener serves one load: it takes itself off before the comparison starts, so a
        // later "document-ready" does not repeat it.
        removeDocumentReadyListener();
        onDocumentReadyAfterRootNodeUpdated();
      },
      Attrix::Node::DIRECT);
  }

  void WidgetTreeModel::removeDocumentReadyListener()
  {
    // Zero stands for "no listener". The id is reset even when the document is gone, so that a
    // stale id is not used on a later document.
    if (m_documentReadyListener != 0 && m_document)
      m_document->eventRemoveListener(m_documentReadyListener);
    m_documentReadyListener = 0;
  }

  // Brings clients up to date after a root replacement in a fixed order: deletions, current state
  // for id subscriptions, fresh full lists for list subscriptions, and last the listeners on the
  // new tree. The listeners come last so that this catching up is not mixed with their notices.
  void WidgetTreeModel::onDocumentReadyAfterRootNodeUpdated()
  {
    if (m_subscriptions.empty())
      return;
    Tandel::Element* root = m_document ? &m_document->documentRoot() : nullptr;
    std::set<QByteArray> present;
    forEachElement(root, [&](Tandel::Element* element) {
      if (dynamic_cast<Fabrel::CanvasElement*>(element))
        present.insert(element->name());
      return true;
    });
    // Iterates over a copy because onCanvasItemDeleted erases from m_subscribedElements. With A, B
    // and C watched before and A and C present now, B alone is reported as deleted.
    const std::map<QByteArray, std::type_index> watched = m_subscribedElements;
    for (const auto& [id, itemClass] : watched)
      if (!present.contains(id))
        onCanvasItemDeleted(id, itemClass);
    // List subscriptions are taken out of the map while single elements are sent, otherwise each
    // list client would get one notice per element and then the whole list again. Deletions were
    // sent before this, so list clients did receive those.
    std::map<int, Filter> lists;
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();)
      if (it->second.isTypeFilter())
      {
        lists.insert(*it);
        it = m_subscriptions.erase(it);
      }
      else
      {
        ++it;
      }
    if (!m_subscriptions.empty())
    {
      std::vector<Fabrel::CanvasElement*> current;
      forEachElement(root, [&](Tandel::Element* element) {
        if (dynamic_cast<Fabrel::CanvasItem*>(element) || dynamic_cast<Fabrel::CanvasBackground*>(element))
          current.push_back(static_cast<Fabrel::CanvasElement*>(element));
        return true;
      });
      // Only id subscriptions are left in the map at this point, so each of them receives the
      // notices whose id it matches, whether or not the element differs from before.
      for (Fabrel::CanvasElement* element : current)
        onCanvasElementChanged(*element);
    }
    // Each list is answered anew under its old request id and its filter put back, so the client's
    // subscription continues without a new request.
    for (const auto& [requestId, filter] : lists)
    {
      getElementListImpl(requestId, filter);
      m_subscriptions[requestId] = filter;
    }
    resubscribeTree();
  }

  // Must be called before the new entry is stored: once the map has an entry, the tree counts as
  // watched and nothing is attached.
  void WidgetTreeModel::subscribeTreeIfNecessary()
  {
    if (m_subscriptions.empty())
      subscribeTree();
  }

  // Unlike subscribeTreeIfNecessary this expects the entries to be in place already. It is the
  // counterpart of unsubscribeTreeTemporary, which also took off the annotation listeners.
  void WidgetTreeModel::resubscribeTree()
  {
    if (!m_subscriptions.empty())
      subscribeTree();
    if (hasAnnotationSubscribers())
      subscribeAnnotationsIfNecessary();
  }

  bool WidgetTreeModel::hasAnnotationSubscribers() const
  {
    for (const auto& entry : m_subscriptions)
      if (entry.second.includeAnnotations())
        return true;
    return false;
  }

  void WidgetTreeModel::subscribeAnnotationsIfNecessary()
  {
    // The flag keeps a second annotation subscriber from registering the four monitor listeners
    // again, which would send each notice twice.
    if (m_annotationsSubscribed || !m_document)
      return;
    // The monitor's listeners are tied to this weak pointer, and unsubscribeAnnotations removes
    // them by the same owner.
    const std::weak_ptr<void> self(sharedPtr());
    const std::type_index annotationClass(typeid(Fabrel::Annotation));
    Tandel::DocumentMonitor& monitor = m_document->documentMonitor();
    auto annotationNotice = [](QJsonObject json) {
      json.insert(QStringLiteral("widget_type"), QStringLiteral("Annotation"));
      json.insert(QStringLiteral("state"), QStringLiteral("normal"));
      return json;
    };
    // The replica announces a new node before it hangs it under its host:
    // the notice, which names the host, goes once the annotation has one.
    auto sendAdded = [this, annotationNotice](Fabrel::Annotation& annotation) {
      // Reads the host's name without a check, so both callers test host() first.
      QJsonObject json = annotationNotice(serializeAnnotation(annotation, true));
      json.insert(QStringLiteral("parent_id"), QString::fromUtf8(annotation.host()->name()));
      notifySubscribersOnElement(annotation.name(), typeid(Fabrel::Annotation), json);
    };
    monitor.nodeAdded(annotationClass).addListener(self, [this, sendAdded](Attrix::Node* node) {
      auto* annotation = dynamic_cast<Fabrel::Annotation*>(node);
      if (!annotation)
        return;
      if (annotation->host())
      {
        sendAdded(*annotation);
        return;
      }
      // Waits for the host with a listener on the annotation itself. It takes itself off at the
      // first host, so later moves don't announce the annotation as new, and the flag is tested
      // because the annotation subscribers may have left in the meantime.
      annotation->addListener(
        this,
        [this, sendAdded, annotation] {
          if (!annotation->host())
            return;
          annotation->removeListener(this, Attrix::Attribute::HOST_CHANGE_ROLE);
          if (m_annotationsSubscribed)
            sendAdded(*annotation);
        },
        Attrix::Attribute::HOST_CHANGE_ROLE);
    });
    // The monitor passes just the id here, so the notice is put together by hand instead of by
    // serializeAnnotation.
    monitor.nodeDeleted(annotationClass).addListener(self, [this](QByteArray id, int64_t) {
      QJsonObject json;
      json.insert(QStringLiteral("widget_type"), QStringLiteral("Annotation"));
      json.insert(QStringLiteral("id"), QString::fromUtf8(id));
      json.insert(QStringLiteral("state"), QStringLiteral("deleted"));
      notifySubscribersOnElement(id, typeid(Fabrel::Annotation), json);
    });
    monitor.nodeChanged(annotationClass)
      .addListener(self, [this, annotationNotice](Attrix::Node* node, Attrix::Attribute*) {
        if (auto* annotation = dynamic_cast<Fabrel::Annotation*>(node))
          notifySubscribersOnElement(annotation->name(), typeid(Fabrel::Annotation),
                                     annotationNotice(serializeAnnotation(*annotation, false)));
      });
    // Edits of the stroke are sent as differences, not as the whole annotation: a point inserted
    // at index 2 goes out as "points:insert": [2, point], its later removal as "points:erase": 2.
    // A client has to apply them in the order they arrive.
    monitor.nodeVectorChanged(annotationClass)
      .addListener(self, [this](Attrix::Node* node, Attrix::AttributeContainerBase*, Attrix::AttributeEvent event) {
        auto* annotation = dynamic_cast<Fabrel::Annotation*>(node);
        if (!annotation)
          return;
        const std::vector<Glimra::BezierNode>& points = annotation->points().value();
        const auto index = qint64(event.value);
        // Insert and change read the point at this index, so one outside the vector is dropped. An
        // erase skips the test, since its index names a point that is no longer there.
        const bool valid = index >= 0 && size_t(index) < points.size();
        QJsonObject json;
        json.insert(QStringLiteral("widget_type"), QStringLiteral("Annotation"));
        json.insert(QStringLiteral("id"), QString::fromUtf8(annotation->name()));
        switch (event.type)
        {
        case Attrix::AttributeEvent::VALUE_REPLACED:
          json.insert(QStringLiteral("points"), serializeAnnotationPoints(points));
          break;
        case Attrix::AttributeEvent::ELEMENT_INSERTED:
        case Attrix::AttributeEvent::ELEMENT_CHANGED:
          if (!valid)
            return;
          json.insert(event.type == Attrix::AttributeEvent::ELEMENT_INSERTED ? QStringLiteral("points:insert")
                                                                             : QStringLiteral("points:change"),
                      QJsonArray{index, serializeAnnotationPoint(points[size_t(index)])});
          break;
        case Attrix::AttributeEvent::ELEMENT_ERASED:
          json.insert(QStringLiteral("points:erase"), index);
          break;
        default:
          return;
        }
        notifySubscribersOnElement(annotation->name(), typeid(Fabrel::Annotation), json);
      });
    // Set once the four listeners are registered; with no document the method returned earlier and
    // the flag stays false, so a later call can still register.
    m_annotationsSubscribed = true;
  }

  void WidgetTreeModel::unsubscribeAnnotations()
  {
    if (!m_annotationsSubscribed || !m_document)
      return;
    const std::shared_ptr<Attrix::Node> self = sharedPtr();
    // Without a shared pointer there is no owner to remove by; the flag is cleared all the same.
    if (self)
    {
      const std::weak_ptr<void> owner(self);
      const std::type_index annotationClass(typeid(Fabrel::Annotation));
      Tandel::DocumentMonitor& monitor = m_document->documentMonitor();
      monitor.nodeAdded(annotationClass).removeListeners(owner);
      monitor.nodeDeleted(annotationClass).removeListeners(owner);
      monitor.nodeChanged(annotationClass).removeListeners(owner);
      monitor.nodeVectorChanged(annotationClass).removeListeners(owner);
    }
    m_annotationsSubscribed = false;
  }

  // Walks the whole document, collects first and attaches afterwards, so adding listeners does not
  // interfere with the walk. Items and connectors that already carry the model's listeners are
  // left alone by subscribeElement.
  void WidgetTreeModel::subscribeTree()
  {
    if (!m_document)
      return;
    std::vector<Tandel::Element*> elements;
    forEachElement(&m_document->documentRoot(), [&](Tandel::Element* element) {
      elements.push_back(element);
      return true;
    });
    for (Tandel::Element* element : elements)
      subscribeElement(*element);
    subscribeAnchorIds();
  }

  void WidgetTreeModel::subscribeElement(Tandel::Element& element)
  {
    // Uploads are in no list: their changes are not watched either.
    if (isInsideUploadsFolder(element))
      return;
    const std::weak_ptr<void> self(sharedPtr());
    if (auto* item = dynamic_cast<Fabrel::CanvasItem*>(&element))
    {
      // Id and class are copied into the deletion listener now, while the element is whole,
      // because they are needed when it is going away.
      const QByteArray id = item->name();
      const std::type_index itemClass(typeid(*item));
      // Registered once per element: a child announced twice (or a tree
      // walked again) keeps one set of listeners.
      if (item->hasListener(this, WidgetTreeSubscriptionsDetail::allRoles))
        return;
      item->addListener(
        this,
        [this, item] {
          // Losing its host sends nothing; gaining one, by arriving or by being moved, sends the
          // item's current JSON.
          if (item->host())
            onCanvasElementChanged(*item);
        },
        Attrix::Attribute::HOST_CHANGE_ROLE);
      item->addListener(
        this, [this, id, itemClass] { onCanvasItemDeleted(id, itemClass); }, Attrix::Attribute::DELETE_ROLE);
      item->onAttributeAdded().addListener(self, [this](Attrix::Attribute* child) {
        auto* added = dynamic_cast<Tandel::Element*>(child);
        if (!added || m_subscribedElements.contains(added->name()))
          return;
        // A child arrives with its own children (a table with its cells):
        // the whole subtree is watched.
        std::vector<Tandel::Element*> elements;
        forEachElement(added, [&](Tandel::Element* element) {
          elements.push_back(element);
          return true;
        });
        for (Tandel::Element* element : elements)
          subscribeElement(*element);
      });
      subscribeCanvasItemProperties(*item);
      m_subscribedElements.emplace(id, itemClass);
      return;
    }
    if (auto* background = dynamic_cast<Fabrel::CanvasBackground*>(&element))
    {
      // The background gets change listeners on its attributes but no deletion or host listener,
      // and it is not entered in m_subscribedElements.
      if (const auto* names = classWatchedAttributes(*background))
        subscribeProperties(*background, *names);
      return;
    }
    if (auto* connector = dynamic_cast<Fabrel::Connector*>(&element))
    {
      const QByteArray id = connector->name();
      if (connector->hasListener(this, Attrix::Attribute::DELETE_ROLE))
        return;
      connector->addListener(
        this, [this, id] { onCanvasItemDeleted(id, typeid(Fabrel::Connector)); }, Attrix::Attribute::DELETE_ROLE);
      if (const auto* names = classWatchedAttributes(*connector))
        subscribeProperties(*connector, *names);
      m_subscribedElements.emplace(id, std::type_index(typeid(Fabrel::Connector)));
      return;
    }
    if (auto* container = dynamic_cast<Fabrel::ConnectorContainer*>(&element))
    {
      container->onAttributeAdded().addListener(self, [this](Attrix::Attribute* child) {
        auto* connector = dynamic_cast<Fabrel::Connector*>(child);
        if (!connector)
          return;
        // Connectors carry no host listener that would announce their arrival, so the container
        // does it, before the new connector's own listeners are attached.
        onCanvasElementChanged(*connector);
        subscribeElement(*connector);
      });
    }
  }

  void WidgetTreeModel::subscribeCanvasItemProperties(Fabrel::CanvasItem& item)
  {
    subscribeProperties(item, commonWatchedAttributes());
    if (const auto* names = classWatchedAttributes(item))
      subscribeProperties(item, *names);
  }

  void WidgetTreeModel::subscribeProperties(Fabrel::CanvasElement& element, const std::vector<QByteArray>& names)
  {
    for (const QByteArray& name : names)
    {
      Attrix::Attribute* attribute = element.attribute(name);
      if (!attribute)
      {
        // A name the element lacks is logged and skipped, so one wrong entry in the table does not
        // cost the other attributes their listeners.
        Torvik::Trace::trace("Callory", Torvik::Trace::ERROR,
                             "WidgetTreeModel::subscribeProperties # %s hast no attribute %s",
                             widgetTypeStr(typeid(element)).toUtf8().constData(), name.constData());
        continue;
      }
      attribute->addListener(
        this, [this, &element] { onCanvasElementChanged(element); }, Attrix::Attribute::CHANGE_ROLE);
    }
  }

  void WidgetTreeModel::subscribeAnchorIds()
  {
    Fabrel::SharedCanvas* canvas = sharedCanvas();
    // At most one listener is held at a time; the canvas is remembered with it because the id has
    // meaning just on that canvas.
    if (!canvas || m_anchorIdsListener != 0)
      return;
    // Every event bit except CONTAINER_DELETED: when the vector itself goes away there is no order
    // left to report.
    const Attrix::AttributeEvent::Mask mask(
      static_cast<unsigned int>(~static_cast<unsigned int>(Attrix::AttributeEvent::CONTAINER_DELETED)));
    m_anchorIdsListener =
      canvas->anchorIds.eventListenerList().addListener(mask, [this](Attrix::AttributeEvent) { onAnchorIdsChanged(); });
    m_anchorIdsCanvas = canvas;
  }

  void WidgetTreeModel::unsubscribeAnchorIds()
  {
    // The listener lives on the canvas it was registered on; a replaced root
    // took that canvas (and its listeners) with it.
    if (m_anchorIdsListener != 0 && m_anchorIdsCanvas && m_anchorIdsCanvas == sharedCanvas())
      m_anchorIdsCanvas->anchorIds.eventListenerList().removeListener(m_anchorIdsListener);
    // Cleared even when nothing was removed, otherwise subscribeAnchorIds would take the new
    // canvas for one already watched.
    m_anchorIdsListener = 0;
    m_anchorIdsCanvas = nullptr;
  }

  // The two parts are independent. If request 5 lists widgets with annotations and request 6 lists
  // notes, ending 5 drops the annotation listeners while the tree stays watched for 6; ending 6 as
  // well takes down the tree.
  void WidgetTreeModel::unsubscribeTreeIfNecessary()
  {
    if (m_subscriptions.empty() && m_document)
    {
      std::vector<Tandel::Element*> elements;
      forEachElement(&m_document->documentRoot(), [&](Tandel::Element* element) {
        elements.push_back(element);
        return true;
      });
      for (Tandel::Element* element : elements)
        unsubscribeElement(*element);
      unsubscribeAnchorIds();
      m_subscribedElements.clear();
    }
    if (m_annotationsSubscribed && !hasAnnotationSubscribers())
      unsubscribeAnnotations();
  }

  // Takes off the listeners but keeps m_subscribedElements, which
  // onDocumentReadyAfterRootNodeUpdated needs to find out what vanished. Clearing it here would
  // lose those deletion notices.
  void WidgetTreeModel::unsubscribeTreeTemporary()
  {
    if (!m_document)
      return;
    forEachElement(&m_document->documentRoot(), [this](Tandel::Element* element) {
      unsubscribeElementTemporary(*element);
      return true;
    });
    unsubscribeAnchorIds();
    unsubscribeAnnotations();
  }

  void WidgetTreeModel::unsubscribeElement(Tandel::Element& element)
  {
    unsubscribeElementTemporary(element);
    m_subscribedElements.erase(element.name());
  }

  void WidgetTreeModel::unsubscribeElementTemporary(Tandel::Element& element)
  {
    element.removeListener(this, WidgetTreeSubscriptionsDetail::allRoles);
    // The child-added listeners were registered under the weak owner, not under the plain pointer,
    // so they need a removal of their own.
    if (const std::shared_ptr<Attrix::Node> self = sharedPtr())
      element.onAttributeAdded().removeListeners(std::weak_ptr<void>(self));
    unsubscribeProperties(element);
  }

  void WidgetTreeModel::unsubscribeProperties(Tandel::Element& element)
  {
    // Goes through the attributes the element has, not through the watched names, so it needs no
    // knowledge of which tables were used when subscribing.
    for (const auto& entry : element.attributes())
      if (entry.second)
        entry.second->removeListener(this, WidgetTreeSubscriptionsDetail::allRoles);
  }
} // namespace Callory
