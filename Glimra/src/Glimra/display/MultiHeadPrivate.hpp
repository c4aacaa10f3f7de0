// Glimra/display/MultiHeadPrivate.hpp - the attributes of the display layout,
// its windows, areas and outputs, shared by the files that implement them.
#pragma once

#include <Glimra/display/GLKeyStone.hpp>
#include <Glimra/display/MultiHead.hpp>
#include <Glimra/render/ColorCorrection.hpp>
#include <Glimra/render/RGBCube.hpp>

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/AttributeAlias.hpp>
#include <Attrix/AttributeEnumT.hpp>
#include <Attrix/AttributeT.hpp>
#include <Attrix/EnumNames.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

namespace Glimra::DisplayDetail
{
  /// An enumeration attribute that accepts only the values of its table: a
  /// decimal number in the table, or a name of the table in any letter case.
  template <typename E>
  class TableEnumAttribute : public Attrix::AttributeT<E>
  {
  public:
    TableEnumAttribute(Attrix::Node* host, const QByteArray& name, E defaultValue, const Attrix::EnumNames& names)
      : Attrix::AttributeT<E>(host, name, defaultValue, &names), names_(names)
    {
    }
    using Attrix::AttributeT<E>::operator=;

    bool deserialize(const Attrix::ArchiveElement& element) override
    {
      // A number has to be in the table and is not tried as a name. Other text is lowered and
      // looked up, so `Foo` is searched as `foo`. When false is returned the old value stays,
      // since setValue is reached only after a match.
      const QString text = element.get().trimmed();
      bool isNumber = false;
      const int number = text.toInt(&isNumber);
      int value = 0;
      if (isNumber)
      {
        if (!names_.contains(number))
          return false;
        value = number;
      }
      else if (!names_.value(text.toLatin1().toLower(), value))
        return false;
      this->setValue(static_cast<E>(value), Attrix::Attribute::USER);
      return true;
    }

    // Refuses a unit or a value outside the table and leaves the attribute unchanged. Declaring
    // this override hides the other `set` overloads of the base class, which the using line below
    // brings back.
    bool set(int value, Attrix::Attribute::Layer layer = Attrix::Attribute::USER,
             Attrix::Attribute::ValueUnit unit = Attrix::Attribute::UNIT_NONE) override
    {
      if (unit != Attrix::Attribute::UNIT_NONE || !names_.contains(value))
        return false;
      this->setValue(static_cast<E>(value), layer);
      return true;
    }
    using Attrix::AttributeT<E>::set;

  private:
    // Held by reference, so the table must outlive the attribute.
    const Attrix::EnumNames& names_;
  };
} // namespace Glimra::DisplayDetail

namespace Glimra
{
  template <typename T>
  using DisplayAttr = Attrix::AttributeT<T>;

  struct MultiHead::D
  {
    explicit D(MultiHead* host);

    DisplayAttr<bool> iconify;
    DisplayAttr<float> dpi;
    DisplayAttr<bool> vsync;
    DisplayAttr<bool> glFinish;
    DisplayDetail::TableEnumAttribute<UploadMethod> textureUploadMethod;
    DisplayAttr<bool> asyncTextureUpload;
    DisplayDetail::TableEnumAttribute<SeamBlendMode> seamBlend;
    DisplayAttr<int> prefetchedVideoFrameCount;
    // (0, 0) stands for unset: MultiHead::layerSize() then returns the graphics bounds.
    DisplayAttr<Geomi::Vector2T<int>> layerSize;
  };

  struct MultiHead::Window::D
  {
    explicit D(Window* host);

    // In desktop coordinates. Window::desktopToGraphics subtracts it to get a point relative to
    // the window.
    DisplayAttr<Geomi::Vector2T<int>> location;
    DisplayAttr<Geomi::Vector2T<int>> size;
    DisplayAttr<bool> frameless;
    DisplayAttr<bool> stayOnTop;
    DisplayAttr<bool> bypassWindowManager;
    DisplayAttr<bool> fullscreen;
    DisplayAttr<bool> resizable;
    // Declared after `resizable`, so it is constructed later and destroyed earlier than that
    // attribute.
    Attrix::AttributeAlias resizeable;
    DisplayAttr<int> fsaaSamples;
    DisplayAttr<bool> directRendering;
    DisplayAttr<int> screenNumber;
    DisplayAttr<unsigned int> gpuAffinityMask;
    DisplayAttr<QString> icon;
    // The layout's conversions between desktop and graphics points skip windows with this set.
    DisplayAttr<bool> isVirtual;
  };

  struct MultiHead::Area::D
  {
    explicit D(Area* host);

    // Area::viewTransform applies its matrix only when `method` is 1.
    GLKeyStone keyStone;
    // Pixels from the left and lower edges of the window, not from its top.
    DisplayAttr<Geomi::Vector2T<int>> location;
    DisplayAttr<Geomi::Vector2T<int>> size;
    DisplayAttr<Geomi::Vector2T<float>> graphicsLocation;
    DisplayAttr<Geomi::Vector2T<float>> graphicsSize;
    // Outward widths in graphics units, in the order left, right, high y edge, low y edge.
    DisplayAttr<Geomi::Vector4T<float>> seams;
    DisplayAttr<float> seamBlendPower;
    DisplayAttr<Geomi::Vector3T<float>> seamBlendGamma;
    DisplayAttr<float> seamBlackLevel;
    DisplayAttr<int> method;
    // Not an attribute but a stored result: Area::updateBBox() derives it from graphics location,
    // graphics size and seams. Until that first runs it holds this start value.
    Geomi::RectT<float> bounds{0, 0, 100, 100};
    ColorCorrection colorCorrection;
    RGBCube rgbCube;
  };

  struct MultiHead::Output::D
  {
    explicit D(Output* host);

    DisplayAttr<QString> sourceName;
    DisplayAttr<int> framerate;
    DisplayAttr<bool> audio;
    DisplayAttr<QString> groups;
  };
} // namespace Glimra
