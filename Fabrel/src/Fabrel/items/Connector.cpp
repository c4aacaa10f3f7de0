// Fabrel/items/Connector.cpp - connectors and their container.
#include <Fabrel/items/Connector.hpp>

#include <Fabrel/items/CopyRules.hpp>
#include <Fabrel/items/Enumerations.hpp>
#include <Fabrel/items/TableEnumAttribute.hpp>

#include <Attrix/AttributeEnumT.hpp>
#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>

#include <Wendrel/AttributeValueTypes.hpp>


namespace Fabrel
{
  // Describes a line by its two ends and its look, and provides the element under which a canvas
  // keeps such lines. Each end has a text, a relative location, an automatic-location switch and a
  // tip; type, colour and width belong to the whole line. The attributes sit in a private struct
  // built with the connector as host, and both the accessors and copyValues work on that struct.
  struct Connector::D
  {
    explicit D(Connector* self)
      : connectorType(self, "connector-type", ConnectorType::Curve, EnumTables::connectorType()),
        src(self, "src", QString()),
        srcRelLocation(self, "src-rel-location", Geomi::Vector2f(0.0f, 0.0f)),
        srcAutoLocation(self, "src-auto-location", false),
        srcTip(self, "src-tip", LineTip::None, EnumTables::lineTip()),
        dst(self, "dst", QString()),
        dstRelLocation(self, "dst-rel-location", Geomi::Vector2f(0.0f, 0.0f)),
        dstAutoLocation(self, "dst-auto-location", false),
        dstTip(self, "dst-tip", LineTip::None, EnumTables::lineTip()),
        lineColor(self, "line-color", Torvik::ColorPMA(1.0f, 1.0f, 1.0f, 1.0f)),
        lineWidth(self, "line-width", 3.0f)
    {
    }

    // This order, not that of the initializer list, decides when each member is built and attached
    // to the connector. Keep both lists in step.
    TableEnumAttribute<ConnectorType> connectorType;
    Attrix::AttributeT<QString> src;
    Attrix::AttributeLocation2f srcRelLocation;
    Attrix::AttributeT<bool> srcAutoLocation;
    TableEnumAttribute<LineTip> srcTip;
    Attrix::AttributeT<QString> dst;
    Attrix::AttributeLocation2f dstRelLocation;
    Attrix::AttributeT<bool> dstAutoLocation;
    TableEnumAttribute<LineTip> dstTip;
    Attrix::AttributeT<Torvik::ColorPMA> lineColor;
    Attrix::AttributeT<float> lineWidth;
  };

  // The two flags are separate bits, 1 | 2 = 3, so neither parent changes nor local changes of the
  // plain attributes are sent by the monitor. The base is built before D, whose members need it as
  // their host.
  Connector::Connector() : CanvasElement(IGNORE_HOST_CHANGES | IGNORE_VALUE_CHANGES), m_d(std::make_unique<D>(this)) {}

  Connector::~Connector() = default;

  Attrix::AttributeT<Connector::ConnectorType>& Connector::connectorType() { return m_d->connectorType; }
  Attrix::AttributeT<QString>& Connector::src() { return m_d->src; }
  Attrix::AttributeLocation2f& Connector::srcRelLocation() { return m_d->srcRelLocation; }
  Attrix::AttributeT<bool>& Connector::srcAutoLocation() { return m_d->srcAutoLocation; }
  Attrix::AttributeT<Connector::LineTip>& Connector::srcTip() { return m_d->srcTip; }
  Attrix::AttributeT<QString>& Connector::dst() { return m_d->dst; }
  Attrix::AttributeLocation2f& Connector::dstRelLocation() { return m_d->dstRelLocation; }
  Attrix::AttributeT<bool>& Connector::dstAutoLocation() { return m_d->dstAutoLocation; }
  Attrix::AttributeT<Connector::LineTip>& Connector::dstTip() { return m_d->dstTip; }
  Attrix::AttributeT<Torvik::ColorPMA>& Connector::lineColor() { return m_d->lineColor; }
  Attrix::AttributeT<float>& Connector::lineWidth() { return m_d->lineWidth; }

  // The base copies nothing, so it is not called.
  bool Connector::copyValues(const CanvasElement& source)
  {
    // A null result covers every source that is not a connector, and returning here leaves this
    // element untouched.
    const auto* other = dynamic_cast<const Connector*>(&source);
    if (!other)
      return false;
    const D& from = *other->m_d;
    using CopyRules::copyUserValue;
    // Each attribute is copied by its own call, so a new one must be added here too or clones will
    // miss it.
    copyUserValue(m_d->connectorType, from.connectorType);
    // The text of an end is copied as it stands, here and for `dst`. A connector made by
    // cloneElement gets a new name of its own but keeps the same two end texts as its source.
    copyUserValue(m_d->src, from.src);
    copyUserValue(m_d->srcRelLocation, from.srcRelLocation);
    copyUserValue(m_d->srcAutoLocation, from.srcAutoLocation);
    copyUserValue(m_d->srcTip, from.srcTip);
    copyUserValue(m_d->dst, from.dst);
    copyUserValue(m_d->dstRelLocation, from.dstRelLocation);
    copyUserValue(m_d->dstAutoLocation, from.dstAutoLocation);
    copyUserValue(m_d->dstTip, from.dstTip);
    copyUserValue(m_d->lineColor, from.lineColor);
    copyUserValue(m_d->lineWidth, from.lineWidth);
    // True means the classes matched, not that something changed: a source with no user values
    // also ends here.
    return true;
  }

  QString Connector::uiTitleDefault() const { return QStringLiteral("Connector"); }

  // Flags 0, unlike the connectors inside it, so the container's own host changes are not
  // suppressed. It has no values to copy; cloneElement makes a new container and then clones its
  // children into it.
  ConnectorContainer::ConnectorContainer() : CanvasElement(0) {}

  ConnectorContainer::~ConnectorContainer() = default;
} // namespace Fabrel
