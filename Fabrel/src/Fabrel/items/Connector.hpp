// Fabrel/items/Connector.hpp - a line between two items of a canvas, and the
// container that holds a canvas's connectors.
#pragma once

#include <Attrix/AttributeEnumT.hpp>

#include <Fabrel/items/CanvasElement.hpp>

#include <cstdint>
#include <memory>

namespace Attrix
{
  class AttributeLocation2f;
  template <typename T>
  class AttributeT;
}

namespace Torvik
{
  class ColorPMA;
}

namespace Fabrel
{
  class Connector : public CanvasElement
  {
  public:
    enum class ConnectorType : int32_t
    {
      Curve = 0,
    };
    enum class LineTip : int32_t
    {
      None = 0,
      SolidEquilateralTriangle = 1,
    };

    /// Flags IGNORE_HOST_CHANGES | IGNORE_VALUE_CHANGES, then the eleven
    /// attributes with their defaults.
    Connector();
    ~Connector() override;

    Attrix::AttributeT<ConnectorType>& connectorType();
    Attrix::AttributeT<QString>& src();
    Attrix::AttributeLocation2f& srcRelLocation();
    Attrix::AttributeT<bool>& srcAutoLocation();
    Attrix::AttributeT<LineTip>& srcTip();
    Attrix::AttributeT<QString>& dst();
    Attrix::AttributeLocation2f& dstRelLocation();
    Attrix::AttributeT<bool>& dstAutoLocation();
    Attrix::AttributeT<LineTip>& dstTip();
    Attrix::AttributeT<Torvik::ColorPMA>& lineColor();
    Attrix::AttributeT<float>& lineWidth();

    bool copyValues(const CanvasElement& source) override;
    /// "Connector".
    QString uiTitleDefault() const override;

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };

  /// The child "connectors" of a canvas; its children are the connectors.
  class ConnectorContainer : public CanvasElement
  {
  public:
    ConnectorContainer();
    ~ConnectorContainer() override;
  };
} // namespace Fabrel

// The fixed names of the enumerations, which their attributes' type texts
// carry ("enum:" and the name).
ATTRIX_ENUM_TYPE_NAME(Fabrel::Connector::ConnectorType, "Fabrel::Connector::ConnectorType")
ATTRIX_ENUM_TYPE_NAME(Fabrel::Connector::LineTip, "Fabrel::Connector::LineTip")
