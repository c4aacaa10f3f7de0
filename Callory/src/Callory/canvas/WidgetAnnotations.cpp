// Callory/canvas/WidgetAnnotations.cpp - creating and updating annotations. Each
// operation checks the whole body before it changes anything, records its
// changes in one engine transaction and answers once the engine has answered
// the commit, so that a refusal reaches the caller instead of a success.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/canvas/WidgetTreeAnswers.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RequestValues.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/canvas/AnnotationPoints.hpp>
#include <Callory/canvas/ItemJson.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/CanvasItem.hpp>
#include <Glimra/BezierNode.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/log/Trace.hpp>
#include <Wendrel/AttributeValueTypes.hpp>

#include <Async/Future.hpp>
#include <Async/FutureException.hpp>
#include <Async/Unit.hpp>

#include <QtCore/QJsonValue>

#include <algorithm>
#include <memory>
#include <optional>
#include <typeindex>
#include <typeinfo>

namespace Callory
{
  namespace WidgetAnnotationsDetail
  {
    const QString PointsKey = QStringLiteral("points");
    const QString LineColorKey = QStringLiteral("line_color");
    const QString PageKey = QStringLiteral("page");

    bool isPdfItem(const Tandel::Element& element)
    {
      return std::type_index(typeid(element)) == std::type_index(typeid(Fabrel::PDFAsset));
    }

    /// The depth of a new annotation under `parent`: one above the deepest
    /// annotation it holds already; 1 for the first, and under an element
    /// that is no canvas item.
    float newAnnotationDepth(const Tandel::Element& parent)
    {
      if (!dynamic_cast<const Fabrel::CanvasItem*>(&parent))
        return 1.0f;
      std::optional<float> deepest;
      for (const auto& entry : parent.attributes())
        if (const auto* annotation = dynamic_cast<const Fabrel::Annotation*>(entry.second))
          deepest = std::max(deepest.value_or(annotation->depth().value()), annotation->depth().value());
      return deepest ? *deepest + 1.0f : 1.0f;
    }

    /// The answer object of an annotation: its object with points,
    /// "widget_type" and, when it has one, "parent_id".
    QJsonObject annotationAnswer(Fabrel::Annotation& annotation, const std::optional<QByteArray>& parentId)
    {
      QJsonObject json = serializeAnnotation(annotation, true);
      json.insert(QStringLiteral("widget_type"), QStringLiteral("Annotation"));
      if (parentId)
        json.insert(QStringLiteral("parent_id"), QString::fromUtf8(*parentId));
      return json;
    }

    /// The name of the element that holds `annotation`; empty when none does.
    std::optional<QByteArray> parentName(const Fabrel::Annotation& annotation)
    {
      const auto* parent = dynamic_cast<const Tandel::Element*>(annotation.host());
      return parent ? std::optional<QByteArray>(parent->name()) : std::nullopt;
    }

    /// Adds a new annotation under `parent` in one transaction on the
    /// parent's document (`fallback` when the parent knows none): the nodes
    /// of `pointsText`, `color` and, when given, `page`, at the depth above
    /// its siblings. Yields the annotation once the engine accepted it, or
    /// fails with the commit's failure.
    Async::Future<Fabrel::Annotation*> createAnnotation(Tandel::Element& parent, Tandel::DocumentConnection& fallback,
                                                        const QString& pointsText, const Torvik::ColorPMA& color,
                                                        std::optional<int> page)
    {
      Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG,
                           "WidgetTreeModel::createAnnotation # Creating Annotation node");
      // The annotation belongs to this function until the engine has
      // accepted it; then the replica's tree holds it (the engine's echo puts
      // it under the parent). A refused one, never adopted, is deleted.
      auto made = std::make_unique<Fabrel::Annotation>();
      made->initName();
      made->points().assign(annotationPointsFromText(pointsText));
      made->lineColor().setValue(color, Attrix::Attribute::USER);
      if (page)
        made->annotationPage().setValue(*page, Attrix::Attribute::USER);
      made->depth().setValue(newAnnotationDepth(parent), Attrix::Attribute::USER);
      const std::shared_ptr<Tandel::DocumentConnection> own = parent.documentConnection();
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(own ? *own : fallback);
        transaction.addNode(*made, parent);
        committed = transaction.commit();
      }
      return std::move(committed).thenTry(
        [made = std::move(made)](Async::Try<Async::Unit>&& outcome) mutable -> Fabrel::Annotation* {
          if (outcome.hasException())
          {
            // A refused or failed commit leaves the element outside every tree:
            // it is deleted here. A broken promise means the replica is being
            // destroyed; the element is left alone then, since its deletion would
            // reach the replica's monitors.
            if (made->host() || outcome.exception().get_exception<Async::BrokenPromise>())
              (void)made.release();
            made.reset();
            std::move(outcome).value();
          }
          return made.release();
        });
    }

    /// Records the given changes of `annotation` in one transaction on
    /// `document` and commits it; the future completes with the commit.
    Async::Future<Async::Unit> updateAnnotation(Fabrel::Annotation& annotation, Tandel::DocumentConnection& document,
                                                const std::optional<QString>& pointsText,
                                                const std::optional<Torvik::ColorPMA>& color, std::optional<int> page)
    {
      Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG,
                           "WidgetTreeModel::updateAnnotation # Updating Annotation node");
      Tandel::NodeTransaction transaction(document);
      if (pointsText)
        transaction.setVectorAttributeValue(annotation.points(), annotationPointsFromText(*pointsText));
      if (color)
        transaction.setAttributeValue(annotation.lineColor(), *color);
      if (page)
        transaction.setAttributeValue(annotation.annotationPage(), *page);
      return transaction.commit();
    }
  } // namespace WidgetAnnotationsDetail

  void WidgetTreeModel::createAnnotationFromRequest(const Request& request, const VariantMap& parameters)
  {
    using namespace WidgetAnnotationsDetail;
    const int requestId = request.requestId;
    const QString parentId = stringValue(parameters, QStringLiteral("parent_id"), QString());
    Tandel::Element* parent = parentId.isEmpty() ? &m_document->documentRoot() : findElement(parentId);
    if (!parent)
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                QStringLiteral("There's no node with ID %1 in the document").arg(parentId));
      return;
    }
    const QString parentText = QString::fromUtf8(parent->name());
    if (!isAnnotatableParent(*parent))
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                                QStringLiteral("Annotations cannot be created on node %1").arg(parentText));
      return;
    }
    const std::expected<QString, QString> points = parsePointsField(parameters.value(PointsKey));
    if (!points)
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, points.error());
      return;
    }
    const Torvik::ColorPMA color = colorValue(parameters, LineColorKey, "#000000FF");
    std::optional<int> page;
    if (parameters.contains(PageKey))
    {
      if (!isPdfItem(*parent))
      {
        m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                                  QStringLiteral("page is only valid when the parent is a PDF widget"));
        return;
      }
      page = parameters.value(PageKey).toInt();
    }
    const QByteArray parentName = parent->name();
    answerJsonWhenReady(requestId, createAnnotation(*parent, *m_document, *points, color, page)
                                     .thenValue([parentName](Fabrel::Annotation* annotation) {
                                       return annotationAnswer(*annotation, parentName);
                                     }));
  }

  void WidgetTreeModel::setAnnotation(int requestId, Fabrel::Annotation& annotation, const VariantMap& parameters)
  {
    using namespace WidgetAnnotationsDetail;
    const auto refuse = [&](const QString& text) { m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, text); };
    if (!parameters.contains(PointsKey) && !parameters.contains(LineColorKey) && !parameters.contains(PageKey))
    {
      refuse(QStringLiteral("PATCH body must contain at least one of: points, line_color, page"));
      return;
    }
    std::optional<QString> points;
    if (parameters.contains(PointsKey))
    {
      std::expected<QString, QString> parsed = parsePointsField(parameters.value(PointsKey));
      if (!parsed)
      {
        refuse(parsed.error());
        return;
      }
      points = std::move(*parsed);
    }
    // A value that is no text gives no colour; the presence check above
    // counted it all the same.
    const std::optional<Torvik::ColorPMA> color = optionalColor(parameters, LineColorKey);
    std::optional<int> page;
    if (parameters.contains(PageKey))
    {
      const auto* parent = dynamic_cast<const Tandel::Element*>(annotation.host());
      if (parent && !isPdfItem(*parent))
      {
        refuse(QStringLiteral("page is only valid when the parent is a PDF widget"));
        return;
      }
      page = parameters.value(PageKey).toInt();
    }
    const std::shared_ptr<Tandel::DocumentConnection> own = annotation.documentConnection();
    const std::shared_ptr<Tandel::DocumentConnection> document = own ? own : m_document;
    Async::Future<Async::Unit> committed = updateAnnotation(annotation, *document, points, color, page);
    // The answer shows the annotation as the replica holds it once the
    // commit is done; it is found again by name, since it may have been
    // deleted in between.
    const QByteArray id = annotation.name();
    std::weak_ptr<Tandel::DocumentConnection> weakDocument = document;
    answerJsonWhenReady(requestId, std::move(committed).thenValue([weakDocument, id]() -> QJsonObject {
      const std::shared_ptr<Tandel::DocumentConnection> replica = weakDocument.lock();
      auto* found = replica ? dynamic_cast<Fabrel::Annotation*>(replica->findFirstElementByName(id)) : nullptr;
      if (!found)
        throw RestapiError(QStringLiteral("Annotation %1 was deleted").arg(QString::fromUtf8(id)), ERR_CODE_NOT_FOUND);
      return annotationAnswer(*found, parentName(*found));
    }));
  }

  void WidgetTreeModel::answerJsonWhenReady(int requestId, Async::Future<QJsonObject> json)
  {
    answerWhenReady(requestId, std::move(json),
                    [this, requestId](QJsonObject&& object) { m_callory.sendJson(requestId, object); });
  }
} // namespace Callory
