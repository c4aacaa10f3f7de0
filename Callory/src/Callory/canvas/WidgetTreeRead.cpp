// Callory/canvas/WidgetTreeRead.cpp - the canvas model's reads of item lists and
// single items, and the deletion of one item, connector or annotation. A
// deletion is recorded in one engine transaction and answered from its commit,
// so that the caller learns what the engine decided (a refusal, too).
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/canvas/WidgetTreeAnswers.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RequestValues.hpp>
#include <Callory/canvas/ItemJson.hpp>
#include <Callory/canvas/ItemKinds.hpp>
#include <Callory/canvas/KeptItemLists.hpp>
#include <Callory/canvas/KeptItemTexts.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ElementTags.hpp>
#include <Callory/core/ForEachElement.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Attrix/AttributeVectorContainer.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/CanvasElement.hpp>
#include <Fabrel/items/CanvasItem.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/FolderItem.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonDocument>

#include <algorithm>
#include <typeinfo>
#include <vector>

namespace Callory
{
  namespace WidgetTreeReadDetail
  {
    /// Whether a host above `element` is a folder (the canvas's uploads
    /// folder): such items are in no list.
    bool isInFolder(const Tandel::Element& element)
    {
      for (Attrix::Node* host = element.host(); host; host = host->host())
        if (dynamic_cast<Fabrel::Folder*>(host))
          return true;
      return false;
    }

    /// The annotation's JSON with its points, "widget_type" and, when it has a
    /// host, "parent_id".
    QJsonObject annotationJson(Fabrel::Annotation& annotation)
    {
      QJsonObject json = serializeAnnotation(annotation, true);
      json.insert(QStringLiteral("widget_type"), QStringLiteral("Annotation"));
      if (Attrix::Node* host = annotation.host())
        json.insert(QStringLiteral("parent_id"), QString::fromUtf8(host->name()));
      return json;
    }

    QByteArray compact(const QJsonObject& json) { return QJsonDocument(json).toJson(QJsonDocument::Compact); }

    /// The child elements of `element`, in their order.
    std::vector<Tandel::Element*> childElements(const Tandel::Element& element)
    {
      std::vector<Tandel::Element*> children;
      for (const auto& entry : element.attributes())
        if (entry.second && itemListTraits(*entry.second).isElement)
          children.push_back(static_cast<Tandel::Element*>(entry.second));
      return children;
    }
  } // namespace WidgetTreeReadDetail

  void WidgetTreeModel::getElementListImpl(int requestId, const Filter& filter)
  {
    // The bytes depend on the route, on who asks and on the replica's
    // content, which its revision stands for: with all of them unchanged,
    // the text kept last time is the text a walk would build now. Else the
    // walk joins the elements' kept texts and writes only the missing ones.
    // While the replica is changing, or a transaction of the model is open,
    // no list is reused and no text is kept.
    const bool steady = m_document && !m_document->isApplyingChange() && !m_document->isCreatingTransaction();
    const uint64_t revision = m_document ? m_document->revision() : 0;
    const KeptItemLists::Key key{filter.typeIndex, filter.includeAnnotations(),
                                 KeptItemLists::Audience::of(m_user, m_document && m_document->isViewOnly())};
    if (steady && filter.isTypeFilter())
      if (const QByteArray* kept = m_keptLists->find(key, revision))
      {
        m_callory.sendRawData(requestId, *kept);
        return;
      }
    bool readClock = false;
    const QByteArray text = buildElementList(filter, steady, readClock);
    // A text that holds a playing video's position is current only now.
    if (steady && filter.isTypeFilter() && !readClock && m_document->revision() == revision)
      m_keptLists->keep(key, revision, text);
    m_callory.sendRawData(requestId, text);
  }

  QByteArray WidgetTreeModel::buildElementList(const Filter& filter, bool keepTexts, bool& readClock)
  {
    readClock = false;
    QByteArray text;
    // The last list's size: a list asked again grows its text no more.
    text.reserve(m_listBytesHint);
    text += '[';
    Tandel::Element* root = m_document ? &m_document->documentRoot() : nullptr;
    if (root)
    {
      // One instant and one canvas for the whole list.
      Fabrel::SharedCanvas* canvas = sharedCanvas();
      const ItemJsonContext context{Callory::currentServerTime(), canvas};
      const bool anyWidget = filter.isAnyWidgetFilter();
      const bool withAnnotations = filter.includeAnnotations();
      bool first = true;
      auto take = [&](Tandel::Element& element, const ItemListTraits& traits, bool inFolder) {
        if (!traits.isCanvasElement || inFolder || (anyWidget && !traits.isWidget) ||
            !filter.match(element.name(), typeid(element)))
          return;
        if (!first)
          text += ',';
        first = false;
        auto& canvasElement = static_cast<Fabrel::CanvasElement&>(element);
        if (const QByteArray* kept = m_keptItems->find(canvasElement, withAnnotations))
        {
          text += *kept;
          return;
        }
        const qsizetype start = text.size();
        context.readClock = false;
        context.readAnchorOrder = false;
        appendCanvasElementJson(text, canvasElement, context, withAnnotations);
        // A playing video's text is current only now.
        readClock = readClock || context.readClock;
        if (keepTexts && !context.readClock)
          m_keptItems->keep(canvasElement, withAnnotations,
                            QByteArray(text.constData() + start, int(text.size() - start)),
                            context.readAnchorOrder ? canvas : nullptr);
      };
      // The walk of forEachElement (each element before its children, the
      // children in their stored order, other child attributes passed over),
      // carrying down whether a folder is above: an element's children are
      // below a folder when it is one or is below one itself.
      struct Frame
      {
        Tandel::Element* element;
        /// Its child elements as kept with its texts; null when its child
        /// attributes are looked at one by one.
        const std::vector<Tandel::Element*>* children;
        int next;
        bool childrenInFolder;
      };
      // The frame of an element: an element whose texts are kept keeps its
      // list of child elements too, so that the next walk looks at no other
      // child attribute.
      auto frameOf = [&](Tandel::Element& element, const ItemListTraits& traits, bool childrenInFolder) {
        const std::vector<Tandel::Element*>* children = nullptr;
        if (traits.isCanvasElement)
        {
          auto& canvasElement = static_cast<Fabrel::CanvasElement&>(element);
          children = m_keptItems->childElements(canvasElement);
          if (!children && keepTexts && m_keptItems->watches(canvasElement))
            children = m_keptItems->keepChildElements(canvasElement, WidgetTreeReadDetail::childElements(element));
        }
        return Frame{&element, children, 0, childrenInFolder};
      };
      const ItemListTraits rootTraits = itemListTraits(*root);
      const bool rootInFolder = WidgetTreeReadDetail::isInFolder(*root);
      take(*root, rootTraits, rootInFolder);
      std::vector<Frame> stack;
      stack.push_back(frameOf(*root, rootTraits, rootInFolder || rootTraits.isFolder));
      while (!stack.empty())
      {
        Frame& frame = stack.back();
        Tandel::Element* element = nullptr;
        ItemListTraits traits;
        if (frame.children)
        {
          if (frame.next >= int(frame.children->size()))
          {
            stack.pop_back();
            continue;
          }
          element = (*frame.children)[size_t(frame.next)];
          ++frame.next;
          traits = itemListTraits(*element);
        }
        else
        {
          const auto& children = frame.element->attributes();
          if (frame.next >= children.size())
          {
            stack.pop_back();
            continue;
          }
          Attrix::Attribute* child = children.at(frame.next).second;
          ++frame.next;
          if (!child)
            continue;
          traits = itemListTraits(*child);
          if (!traits.isElement)
            continue;
          element = static_cast<Tandel::Element*>(child);
        }
        const bool inFolder = frame.childrenInFolder;
        take(*element, traits, inFolder);
        stack.push_back(frameOf(*element, traits, inFolder || traits.isFolder));
      }
    }
    text += ']';
    m_listBytesHint = text.size();
    return text;
  }

  void WidgetTreeModel::getAnnotationList(int requestId, const VariantMap& query)
  {
    const QString parentId = stringValue(query, QStringLiteral("parent_id"), QString());
    Tandel::Element* parent = nullptr;
    if (!parentId.isEmpty())
      parent = findElement(parentId);
    else if (m_document)
      parent = &m_document->documentRoot();
    if (!parent)
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                QStringLiteral("There's no node with ID %1 in the document").arg(parentId));
      return;
    }
    QByteArray text("[");
    bool first = true;
    for (const auto& entry : parent->attributes())
      if (auto* annotation = dynamic_cast<Fabrel::Annotation*>(entry.second))
      {
        if (!first)
          text += ',';
        first = false;
        text += WidgetTreeReadDetail::compact(WidgetTreeReadDetail::annotationJson(*annotation));
      }
    text += ']';
    m_callory.sendRawData(requestId, text);
  }

  void WidgetTreeModel::getElementList(const Request& request, const std::type_index& elementType,
                                       const VariantMap& query)
  {
    if (elementType == std::type_index(typeid(Fabrel::Annotation)))
    {
      getAnnotationList(request.requestId, query);
      return;
    }
    if (elementType == std::type_index(typeid(Upload)))
    {
      getUploadList(request.requestId);
      return;
    }
    Filter filter(elementType);
    if (filter.isAnyWidgetFilter())
      filter.setIncludeAnnotations(query.value(QStringLiteral("annotations")).toInt() == 1);
    getElementListImpl(request.requestId, filter);
  }

  bool WidgetTreeModel::getElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                                   const VariantMap&)
  {
    const Filter filter(elementType, elementId);
    QJsonObject json;
    Tandel::Element* root = m_document ? &m_document->documentRoot() : nullptr;
    forEachElement(root, [&](Tandel::Element* element) {
      auto* canvasElement = dynamic_cast<Fabrel::CanvasElement*>(element);
      // An upload is read by the name of its entry, as what it holds.
      if (auto* entry = dynamic_cast<Fabrel::FolderItem*>(element); entry && isInsideUploadsFolder(*entry))
        canvasElement = entry->content();
      if (!canvasElement || !filter.match(element->name(), typeid(*canvasElement)))
        return true;
      if (auto* annotation = dynamic_cast<Fabrel::Annotation*>(canvasElement))
        json = WidgetTreeReadDetail::annotationJson(*annotation);
      else
        json = elementJson(*canvasElement, false);
      return true;
    });
    if (json.isEmpty())
    {
      m_callory.sendErrorStatus(
        request.requestId, ERR_CODE_NOT_FOUND,
        QStringLiteral("Widget with type %1 and id %2 was not found").arg(widgetTypeStr(elementType), elementId));
      return false;
    }
    m_callory.sendJson(request.requestId, json);
    return true;
  }

  void WidgetTreeModel::deleteElement(const Request& request, const std::type_index& elementType,
                                      const QString& elementId, const VariantMap&)
  {
    const int requestId = request.requestId;
    auto notFound = [&](const QString& text) {
      m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, text.arg(elementId));
    };
    if (!m_document || m_document->isViewOnly())
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_FORBIDDEN,
                                QStringLiteral("View-only users cannot delete elements"));
      return;
    }
    Tandel::Element* element = findElement(elementId);
    if (!element)
    {
      notFound(QStringLiteral("There's no node with ID %1 in the document"));
      return;
    }
    if (elementType == std::type_index(typeid(Fabrel::Annotation)))
    {
      if (!dynamic_cast<Fabrel::Annotation*>(element))
      {
        notFound(QStringLiteral("Node with ID %1 is not an Annotation"));
        return;
      }
      Tandel::NodeTransaction transaction(*m_document);
      transaction.deleteNode(*element);
      answerFromCommit(requestId, transaction.commit());
      return;
    }
    if (elementType == std::type_index(typeid(Fabrel::Connector)))
    {
      if (!dynamic_cast<Fabrel::Connector*>(element))
      {
        notFound(QStringLiteral("Node with ID %1 is not a Connector"));
        return;
      }
      const std::shared_ptr<Tandel::DocumentConnection> own = element->documentConnection();
      Tandel::NodeTransaction transaction(own ? *own : *m_document);
      transaction.deleteNode(*element);
      answerFromCommit(requestId, transaction.commit());
      return;
    }
    auto* item = dynamic_cast<Fabrel::CanvasItem*>(element);
    if (!item)
    {
      notFound(QStringLiteral("Node with ID %1 is not a widget"));
      return;
    }
    const std::type_index itemClass(typeid(*item));
    if (elementType != std::type_index(typeid(Fabrel::AnyWidget)) && itemClass != elementType)
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                QStringLiteral("Widget %1 type is %2 not %3")
                                  .arg(elementId, widgetTypeStr(itemClass), widgetTypeStr(elementType)));
      return;
    }
    // One transaction: the item (with its children and annotations) goes,
    // and an anchor placed on the canvas leaves the canvas's anchor order with
    // it. The replica changes when the server has applied both; the
    // subscribers hear of it then.
    Tandel::NodeTransaction transaction(*m_document);
    auto* anchor = dynamic_cast<Fabrel::Anchor*>(item);
    auto* canvas = anchor ? dynamic_cast<Fabrel::SharedCanvas*>(anchor->host()) : nullptr;
    if (canvas)
    {
      std::vector<int64_t> ids = canvas->anchorIds.value();
      const auto found = std::find(ids.begin(), ids.end(), anchor->anchorId().value());
      if (found != ids.end())
      {
        ids.erase(found);
        transaction.setVectorAttributeValue(canvas->anchorIds, ids);
      }
    }
    // An upload goes with its entry: no empty entry stays in the folder.
    if (Fabrel::FolderItem* entry = uploadEntryOf(*item))
      transaction.deleteNode(*entry);
    else
      transaction.deleteNode(*item);
    answerFromCommit(requestId, transaction.commit());
  }

  void WidgetTreeModel::answerFromCommit(int requestId, Async::Future<Async::Unit> committed)
  {
    answerWhenReady(requestId, std::move(committed),
                    [this, requestId](Async::Unit) { m_callory.sendOkStatus(requestId); });
  }
} // namespace Callory
