// Fabrel/items/CanvasBackground.hpp - what a canvas draws behind its items.
#pragma once

#include <Attrix/AttributeEnumT.hpp>

#include <Fabrel/items/CanvasElement.hpp>

#include <cstdint>
#include <memory>

namespace Attrix
{
  template <typename T>
  class AttributeT;
}

namespace Torvik
{
  class ColorPMA;
  class TimeStamp;
}

namespace Fabrel
{
  class AssetFile;

  class CanvasBackground : public CanvasElement
  {
  public:
    enum class Type : int32_t
    {
      Solid = 0,
      Image = 1,
      Effect01 = 2,
    };
    enum class FitType : int32_t
    {
      Fill = 0,
      Fit = 1,
      Stretch = 2,
      Tile = 3,
    };

    /// Flag IGNORE_HOST_CHANGES, then the twelve attributes with defaults.
    CanvasBackground();
    ~CanvasBackground() override;

    Attrix::AttributeT<Type>& backgroundType();
    Attrix::AttributeT<Torvik::ColorPMA>& backgroundColor();
    AssetFile& backgroundImage();
    Attrix::AttributeT<FitType>& backgroundImageSize();
    AssetFile& backgroundVideo();
    Attrix::AttributeT<Torvik::TimeStamp>& backgroundVideoAnchor();
    Attrix::AttributeT<bool>& gridVisible();
    Attrix::AttributeT<Torvik::ColorPMA>& gridColor();
    Attrix::AttributeT<Torvik::ColorPMA>& effect01Color1();
    Attrix::AttributeT<Torvik::ColorPMA>& effect01Color2();
    Attrix::AttributeT<float>& effect01Speed();
    Attrix::AttributeT<float>& effect01Scale();

    /// Binds "background-image", then "background-video", to the document.
    void initialize(Tandel::DocumentConnection& connection) override;

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Fabrel

// The fixed names of the enumerations, which their attributes' type texts
// carry ("enum:" and the name).
ATTRIX_ENUM_TYPE_NAME(Fabrel::CanvasBackground::Type, "Fabrel::CanvasBackground::Type")
ATTRIX_ENUM_TYPE_NAME(Fabrel::CanvasBackground::FitType, "Fabrel::CanvasBackground::FitType")
