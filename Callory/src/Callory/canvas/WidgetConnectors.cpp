// Callory/canvas/WidgetConnectors.cpp - creating and updating connectors. Both
// record their changes in one engine transaction and yield or answer only
// once the engine has answered its commit, so that a refusal reaches the
// caller instead of a success.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RequestValues.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/canvas/ConnectorJson.hpp>
#include <Callory/canvas/ItemJson.hpp>
#include <Callory/core/Callory.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Geomi/Vector2T.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Wendrel/AttributeValueTypes.hpp>

#include <Async/Future.hpp>
#include <Async/FutureException.hpp>
#include <Async/Unit.hpp>

#include <QtCore/QJsonValue>

#include <memory>
#include <optional>

namespace Callory
{
  namespace WidgetConnectorsDetail
  {
    using LineTip = Fabrel::Connector::LineTip;

    /// What a body says about one end of a connector; empty members were not
    /// given (an update) or take their defaults (a creation).
    struct ConnectorEnd
    {
      std::optional<QString> id;
      std::optional<Geomi::Vector2T<float>> relLocation;
      std::optional<bool> autoLocation;
      std::optional<LineTip> tip;
    };

    /// The object under `key`; a value that is no object counts as an empty
    /// one.
    VariantMap endObject(const VariantMap& parameters, const QString& key) { return parameters.value(key).toMap(); }

    /// The item named `id` when it exists and may carry a connector end; the
    /// refusal (status 4) otherwise.
    std::optional<RestapiError> checkEndItem(const WidgetTreeModel& model, const QString& id)
    {
      const Tandel::Element* item = model.findElement(id);
      if (!item)
        return RestapiError(QStringLiteral("Widget with id %1 does not exist").arg(id), ERR_CODE_BAD_REQUEST);
      if (!supportsConnectors(item))
        return RestapiError(QStringLiteral("Widget with id %1 does not support connectors").arg(id),
                            ERR_CODE_BAD_REQUEST);
      return std::nullopt;
    }

    /// The keys whose numbers go into single-precision attributes (the ends'
    /// relative locations, the line width): one beyond that range would be
    /// stored as an infinity.
    const QStringList& singlePrecisionKeys()
    {
      static const QStringList keys = {QStringLiteral("src"), QStringLiteral("dst"), QStringLiteral("line_width")};
      return keys;
    }

    /// Reads the relative location, automatic location and tip of one end.
    /// With `current`, only present keys are read, each with the current
    /// value as its default where the reader takes one (a PATCH); without, every
    /// key is read with the creation defaults.
    std::optional<RestapiError> readEndProperties(const VariantMap& end, const QString& name, LineTip defaultTip,
                                                  const std::optional<Geomi::Vector2T<float>>& current,
                                                  ConnectorEnd& out)
    {
      const QString relKey = QStringLiteral("rel_location");
      const QString autoKey = QStringLiteral("auto_location");
      const QString tipKey = QStringLiteral("tip");
      const bool patch = current.has_value();
      if (!patch || end.contains(relKey))
      {
        const Geomi::Vector2T<float> location = vector2Value(end, relKey, current.value_or(Geomi::Vector2T<float>()));
        if (!isValidRelativeLocation(location))
          return RestapiError(QStringLiteral("%1 rel_location has invalid value").arg(name), ERR_CODE_BAD_REQUEST);
        out.relLocation = location;
      }
      if (!patch || end.contains(autoKey))
        out.autoLocation = boolValue(end, autoKey, true);
      if (!patch || end.contains(tipKey))
      {
        const std::expected<LineTip, QString> tip = lineTipValue(end, tipKey, defaultTip);
        if (!tip)
          return RestapiError(tip.error(), ERR_CODE_BAD_REQUEST);
        out.tip = *tip;
      }
      return std::nullopt;
    }

    /// One end of a new connector: "id" is required and must name an item
    /// that supports connectors; the rest takes its defaults.
    std::expected<ConnectorEnd, RestapiError> readNewEnd(const WidgetTreeModel& model, const VariantMap& parameters,
                                                         const QString& name, const QString& missingId,
                                                         LineTip defaultTip)
    {
      if (!parameters.contains(name))
        return std::unexpected(
          RestapiError(QStringLiteral("%1 parameter is mandatory").arg(name), ERR_CODE_BAD_REQUEST));
      const VariantMap end = endObject(parameters, name);
      if (!end.contains(QStringLiteral("id")))
        return std::unexpected(RestapiError(missingId, ERR_CODE_BAD_REQUEST));
      ConnectorEnd result;
      result.id = end.value(QStringLiteral("id")).toString();
      if (std::optional<RestapiError> refused = checkEndItem(model, *result.id))
        return std::unexpected(*refused);
      if (std::optional<RestapiError> refused = readEndProperties(end, name, defaultTip, std::nullopt, result))
        return std::unexpected(*refused);
      return result;
    }

    /// The changes a PATCH body asks for at one end, checked; an absent end
    /// changes nothing.
    std::expected<ConnectorEnd, RestapiError> readChangedEnd(const WidgetTreeModel& model, const VariantMap& parameters,
                                                             const QString& name,
                                                             const Geomi::Vector2T<float>& currentLocation)
    {
      ConnectorEnd result;
      if (!parameters.contains(name))
        return result;
      const VariantMap end = endObject(parameters, name);
      if (end.contains(QStringLiteral("id")))
      {
        result.id = end.value(QStringLiteral("id")).toString();
        if (std::optional<RestapiError> refused = checkEndItem(model, *result.id))
          return std::unexpected(*refused);
      }
      if (std::optional<RestapiError> refused = readEndProperties(end, name, LineTip::None, currentLocation, result))
        return std::unexpected(*refused);
      return result;
    }

    /// Records the given members of one end, in the order id, automatic
    /// location, relative location, tip.
    void recordEnd(Tandel::NodeTransaction& transaction, const ConnectorEnd& end, Attrix::AttributeT<QString>& id,
                   Attrix::AttributeT<bool>& autoLocation, Attrix::AttributeLocation2f& relLocation,
                   Attrix::AttributeT<LineTip>& tip)
    {
      if (end.id)
        transaction.setAttributeValue(id, *end.id);
      if (end.autoLocation)
        transaction.setAttributeValue(autoLocation, *end.autoLocation);
      if (end.relLocation)
        transaction.setAttributeValue(relLocation, *end.relLocation);
      if (end.tip)
        transaction.setAttributeValue(tip, *end.tip);
    }

    /// Sets every member of one end of a connector that is not in any
    /// document yet (user layer).
    void setEnd(const ConnectorEnd& end, Attrix::AttributeT<QString>& id, Attrix::AttributeT<bool>& autoLocation,
                Attrix::AttributeLocation2f& relLocation, Attrix::AttributeT<LineTip>& tip)
    {
      id.setValue(end.id.value_or(QString()), Attrix::Attribute::USER);
      relLocation.setValue(end.relLocation.value_or(Geomi::Vector2T<float>()), Attrix::Attribute::USER);
      autoLocation.setValue(end.autoLocation.value_or(true), Attrix::Attribute::USER);
      tip.setValue(end.tip.value_or(LineTip::None), Attrix::Attribute::USER);
    }
  } // namespace WidgetConnectorsDetail

  Async::Future<Fabrel::CanvasElement*> WidgetTreeModel::createConnector(const VariantMap& parameters)
  {
    using namespace WidgetConnectorsDetail;
    const auto refuse = [](const RestapiError& error) { return Async::makeFuture<Fabrel::CanvasElement*>(error); };
    Fabrel::SharedCanvas* canvas = sharedCanvas();
    Fabrel::ConnectorContainer* container = canvas ? canvas->connectors() : nullptr;
    if (!container)
      return refuse(RestapiError(QStringLiteral("Can't find connectors node"), ERR_CODE_INTERNAL_SERVER_ERROR));
    if (const std::optional<QString> fault = singlePrecisionFault(parameters, singlePrecisionKeys()))
      return refuse(RestapiError(*fault, ERR_CODE_BAD_REQUEST));
    const std::expected<ConnectorEnd, RestapiError> src = readNewEnd(
      *this, parameters, QStringLiteral("src"), QStringLiteral("id of the source widget is mandatory"), LineTip::None);
    if (!src)
      return refuse(src.error());
    const std::expected<ConnectorEnd, RestapiError> dst =
      readNewEnd(*this, parameters, QStringLiteral("dst"), QStringLiteral("id of the destination widget is mandatory"),
                 LineTip::SolidEquilateralTriangle);
    if (!dst)
      return refuse(dst.error());
    const float lineWidth = floatValue(parameters, QStringLiteral("line_width"), 1.0f);
    const Torvik::ColorPMA lineColor = colorValue(parameters, QStringLiteral("line_color"), "#FFFFFF");

    // The new connector belongs to this function until the engine has
    // accepted it; then the replica's tree holds it (the engine's echo puts
    // it under the container). A refused one, never adopted, is deleted.
    auto made = std::make_unique<Fabrel::Connector>();
    made->initName();
    setEnd(*src, made->src(), made->srcAutoLocation(), made->srcRelLocation(), made->srcTip());
    setEnd(*dst, made->dst(), made->dstAutoLocation(), made->dstRelLocation(), made->dstTip());
    made->lineColor().setValue(lineColor, Attrix::Attribute::USER);
    made->lineWidth().setValue(lineWidth, Attrix::Attribute::USER);
    const std::shared_ptr<Tandel::DocumentConnection> own = container->documentConnection();
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(own ? *own : *m_document);
      transaction.addNode(*made, *container);
      committed = transaction.commit();
    }
    return std::move(committed).thenTry(
      [made = std::move(made)](Async::Try<Async::Unit>&& outcome) mutable -> Fabrel::CanvasElement* {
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

  void WidgetTreeModel::setConnector(int requestId, Fabrel::Connector& connector, const VariantMap& parameters)
  {
    using namespace WidgetConnectorsDetail;
    const auto refuse = [&](const RestapiError& error) {
      m_callory.sendErrorStatus(requestId, error.code(), QString::fromUtf8(error.what()));
    };
    if (const std::optional<QString> fault = singlePrecisionFault(parameters, singlePrecisionKeys()))
    {
      refuse(RestapiError(*fault, ERR_CODE_BAD_REQUEST));
      return;
    }
    const std::expected<ConnectorEnd, RestapiError> src =
      readChangedEnd(*this, parameters, QStringLiteral("src"), connector.srcRelLocation().value());
    if (!src)
    {
      refuse(src.error());
      return;
    }
    const std::expected<ConnectorEnd, RestapiError> dst =
      readChangedEnd(*this, parameters, QStringLiteral("dst"), connector.dstRelLocation().value());
    if (!dst)
    {
      refuse(dst.error());
      return;
    }
    std::optional<Torvik::ColorPMA> lineColor;
    if (const QString key = QStringLiteral("line_color"); parameters.contains(key))
      lineColor = colorValue(parameters, key, colorText(connector.lineColor().value()).toLatin1());
    std::optional<float> lineWidth;
    if (const QString key = QStringLiteral("line_width"); parameters.contains(key))
      lineWidth = floatValue(parameters, key, connector.lineWidth().value());

    const std::shared_ptr<Tandel::DocumentConnection> own = connector.documentConnection();
    const std::shared_ptr<Tandel::DocumentConnection> document = own ? own : m_document;
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*document);
      recordEnd(transaction, *src, connector.src(), connector.srcAutoLocation(), connector.srcRelLocation(),
                connector.srcTip());
      recordEnd(transaction, *dst, connector.dst(), connector.dstAutoLocation(), connector.dstRelLocation(),
                connector.dstTip());
      if (lineColor)
        transaction.setAttributeValue(connector.lineColor(), *lineColor);
      if (lineWidth)
        transaction.setAttributeValue(connector.lineWidth(), *lineWidth);
      committed = transaction.commit();
    }
    // The answer shows the connector as the replica holds it once the commit
    // is done; it is found again by name, since it may have been deleted in
    // between.
    const QByteArray id = connector.name();
    std::weak_ptr<Tandel::DocumentConnection> weakDocument = document;
    answerJsonWhenReady(requestId, std::move(committed).thenValue([weakDocument, id]() -> QJsonObject {
      const std::shared_ptr<Tandel::DocumentConnection> replica = weakDocument.lock();
      auto* found = replica ? dynamic_cast<Fabrel::Connector*>(replica->findFirstElementByName(id)) : nullptr;
      if (!found)
        throw RestapiError(QStringLiteral("Connector %1 was deleted").arg(QString::fromUtf8(id)), ERR_CODE_NOT_FOUND);
      const ItemJsonContext context{Callory::currentServerTime(),
                                    dynamic_cast<Fabrel::SharedCanvas*>(&replica->documentRoot())};
      return serializeCanvasElement(*found, context, false);
    }));
  }
} // namespace Callory
