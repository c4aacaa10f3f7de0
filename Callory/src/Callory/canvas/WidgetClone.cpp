// Callory/canvas/WidgetClone.cpp - copying an item of another canvas (or this
// one) into this canvas. The copy is made by the creation path from the
// source item's JSON object, so it carries what the JSON form and the
// creation keys have in common; it goes directly under this canvas's root,
// and an asset's stored file is copied into the store (the source keeps it).
// The source model is only read.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/canvas/ItemKinds.hpp>
#include <Callory/core/Callory.hpp>

#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/Table.hpp>

#include <Tandel/client/replica/DocumentConnection.hpp>

#include <Attrix/AttributeT.hpp>
#include <Torvik/log/Trace.hpp>

#include <Async/Future.hpp>

#include <QtCore/QJsonValue>

#include <set>

namespace Callory
{
  namespace WidgetCloneDetail
  {
    bool isCloneable(const std::type_index& type)
    {
      static const std::set<std::type_index> cloneable = {
        typeid(Fabrel::Note),     typeid(Fabrel::ImageAsset), typeid(Fabrel::Browser), typeid(Fabrel::VideoAsset),
        typeid(Fabrel::PDFAsset), typeid(Fabrel::Anchor),     typeid(Fabrel::Table)};
      return cloneable.contains(type);
    }

    /// Members of the JSON form that name the source or its place, not
    /// values the copy takes over.
    const char* const SourceOnlyKeys[] = {"id",          "parent_id",        "state",
                                          "widget_type", "source_canvas_id", "source_widget_id"};
  } // namespace WidgetCloneDetail

  void WidgetTreeModel::cloneWidgetFromSource(const Request& request, WidgetTreeModel* source, const QString& itemId,
                                              const VariantMap& parameters)
  {
    using namespace WidgetCloneDetail;
    const int requestId = request.requestId;
    // Every refusal is answered through the copy's future, like the failures
    // of the creation itself: one answer on one path.
    const auto refuse = [&](const QString& message, GoErrorCodeEnum code) {
      answerCreation(requestId, Async::makeFuture<Fabrel::CanvasElement*>(RestapiError(message, code)));
    };
    if (m_document->isViewOnly())
    {
      refuse(QStringLiteral("View-only users cannot create elements"), ERR_CODE_FORBIDDEN);
      return;
    }
    Tandel::Element* element = source ? source->findElement(itemId) : nullptr;
    if (!element)
    {
      refuse(QStringLiteral("Widget %1 not found in source canvas").arg(itemId), ERR_CODE_NOT_FOUND);
      return;
    }
    auto* item = dynamic_cast<Fabrel::CanvasItem*>(element);
    if (!item)
    {
      refuse(QStringLiteral("Source element is not a canvas widget"), ERR_CODE_BAD_REQUEST);
      return;
    }
    const std::type_index itemClass(typeid(*item));
    if (!isCloneable(itemClass))
    {
      refuse(QStringLiteral("Widget type %1 cannot be cloned").arg(widgetTypeStr(itemClass)), ERR_CODE_BAD_REQUEST);
      return;
    }

    // The creation parameters: the source's JSON object (the same map a
    // request body gives) less what names the source.
    VariantMap copy = source->elementJson(*item, false).toVariantMap();
    for (const char* key : SourceOnlyKeys)
      copy.remove(QString::fromLatin1(key));
    // An automatic text colour is a consequence of the background, not a
    // choice the copy repeats (it would also conflict with the automatic
    // setting).
    if (copy.value(QStringLiteral("auto_text_color")).userType() == QMetaType::Bool &&
        copy.value(QStringLiteral("auto_text_color")).toBool())
      copy.remove(QStringLiteral("text_color"));
    if (const auto location = parameters.constFind(QStringLiteral("location")); location != parameters.constEnd())
      copy.insert(QStringLiteral("location"), *location);
    if (auto* asset = dynamic_cast<Fabrel::Asset*>(item))
    {
      // The stored file of the source, which the copy's adoption copies
      // into the store and leaves in place.
      const QString path = asset->source().localPath().value();
      if (path.isEmpty())
      {
        refuse(QStringLiteral("Source asset file is not available locally for cloning"), ERR_CODE_BAD_REQUEST);
        return;
      }
      copy.insert(QStringLiteral("source"), path);
    }
    auto* root = dynamic_cast<Fabrel::CanvasItem*>(&m_document->documentRoot());
    if (!root)
    {
      refuse(QStringLiteral("Destination canvas root is not a valid widget parent"), ERR_CODE_INTERNAL_SERVER_ERROR);
      return;
    }
    Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG, "WidgetTreeModel::cloneWidgetFromSource # %s %s of %s",
                         qUtf8Printable(widgetTypeStr(itemClass)), item->name().constData(),
                         qUtf8Printable(source->docId()));
    answerCreation(requestId, createWidgetImpl(itemClass, copy, *root).thenValue([](Fabrel::CanvasItem* made) {
      return static_cast<Fabrel::CanvasElement*>(made);
    }));
  }
} // namespace Callory
