// Fabrel/items/CanvasBackground.cpp - the canvas background.
#include <Fabrel/items/CanvasBackground.hpp>

#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/Enumerations.hpp>
#include <Fabrel/items/TableEnumAttribute.hpp>

#include <Attrix/AttributeEnumT.hpp>
#include <Attrix/AttributeT.hpp>

#include <Wendrel/AttributeValueTypes.hpp>


namespace Fabrel
{
  namespace
  {
    // Holds the settings for what lies behind a canvas: a background type, a colour, an image, a
    // video, a grid and the values of one effect. The attributes live in a private struct that the
    // constructor builds with the element as their host, and the accessors hand out references
    // into it. Those references stay valid as long as the element does, because the struct is
    // never replaced. The two asset files also need a document connection, which they get later
    // through initialize.
    Torvik::ColorPMA hexColor(const char* text) { return Torvik::ColorPMA(Torvik::Color(text)); }
  }

  struct CanvasBackground::D
  {
    // The members take `self` as their host while they are being built, so its CanvasElement part
    // must already exist. The colour texts are hex RGB: "#25242d" is red 37, green 36, blue 45.
    explicit D(CanvasBackground* self)
      : backgroundType(self, "background-type", Type::Solid, EnumTables::backgroundType()),
        backgroundColor(self, "background-color", hexColor("#25242d")),
        backgroundImage(*self, "background-image"),
        backgroundImageSize(self, "background-image-size", FitType::Fit, EnumTables::backgroundFitType()),
        backgroundVideo(*self, "background-video"),
        backgroundVideoAnchor(self, "background-video-anchor", Torvik::TimeStamp()),
        gridVisible(self, "grid-visible", true),
        gridColor(self, "grid-color", hexColor("#525160")),
        effect01Color1(self, "effect01-color1", hexColor("#000000")),
        effect01Color2(self, "effect01-color2", hexColor("#165ad0")),
        effect01Speed(self, "effect01-speed", 0.5f),
        effect01Scale(self, "effect01-scale", 8.0f)
    {
    }

    // Members are built in the order of these declarations, whatever the order of the initializer
    // list, so keep the two alike when adding one.
    TableEnumAttribute<Type> backgroundType;
    Attrix::AttributeT<Torvik::ColorPMA> backgroundColor;
    AssetFile backgroundImage;
    TableEnumAttribute<FitType> backgroundImageSize;
    AssetFile backgroundVideo;
    Attrix::AttributeT<Torvik::TimeStamp> backgroundVideoAnchor;
    Attrix::AttributeT<bool> gridVisible;
    Attrix::AttributeT<Torvik::ColorPMA> gridColor;
    Attrix::AttributeT<Torvik::ColorPMA> effect01Color1;
    Attrix::AttributeT<Torvik::ColorPMA> effect01Color2;
    Attrix::AttributeT<float> effect01Speed;
    Attrix::AttributeT<float> effect01Scale;
  };

  // Only the host-change flag is set. IGNORE_VALUE_CHANGES is left out, so the flags do not keep
  // local changes of the plain attributes from being monitored.
  CanvasBackground::CanvasBackground() : CanvasElement(IGNORE_HOST_CHANGES), m_d(std::make_unique<D>(this)) {}

  CanvasBackground::~CanvasBackground() = default;

  // The member is a TableEnumAttribute, handed out as its AttributeT base, so callers do not
  // depend on the name table behind it.
  Attrix::AttributeT<CanvasBackground::Type>& CanvasBackground::backgroundType() { return m_d->backgroundType; }
  Attrix::AttributeT<Torvik::ColorPMA>& CanvasBackground::backgroundColor() { return m_d->backgroundColor; }
  AssetFile& CanvasBackground::backgroundImage() { return m_d->backgroundImage; }
  Attrix::AttributeT<CanvasBackground::FitType>& CanvasBackground::backgroundImageSize()
  {
    return m_d->backgroundImageSize;
  }
  AssetFile& CanvasBackground::backgroundVideo() { return m_d->backgroundVideo; }
  Attrix::AttributeT<Torvik::TimeStamp>& CanvasBackground::backgroundVideoAnchor()
  {
    return m_d->backgroundVideoAnchor;
  }
  Attrix::AttributeT<bool>& CanvasBackground::gridVisible() { return m_d->gridVisible; }
  Attrix::AttributeT<Torvik::ColorPMA>& CanvasBackground::gridColor() { return m_d->gridColor; }
  Attrix::AttributeT<Torvik::ColorPMA>& CanvasBackground::effect01Color1() { return m_d->effect01Color1; }
  Attrix::AttributeT<Torvik::ColorPMA>& CanvasBackground::effect01Color2() { return m_d->effect01Color2; }
  Attrix::AttributeT<float>& CanvasBackground::effect01Speed() { return m_d->effect01Speed; }
  Attrix::AttributeT<float>& CanvasBackground::effect01Scale() { return m_d->effect01Scale; }

  void CanvasBackground::initialize(Tandel::DocumentConnection& connection)
  {
    // Only the asset files take the connection; the other ten attributes are complete once
    // constructed.
    m_d->backgroundImage.initialize(connection);
    m_d->backgroundVideo.initialize(connection);
  }
} // namespace Fabrel
