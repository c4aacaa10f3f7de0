// Glimra/display/MultiHead.hpp - the display layout: operating-system
// windows, each cut into areas that show rectangles of one shared graphics
// space, and optional video outputs per window, with the layout-wide
// rendering switches. Every setting is an attribute, so a layout reads from
// and writes to the XML archive; the element rules are the overrides below.
//
// The layout takes no locks: one thread at a time uses it.
#pragma once

#include <Glimra/render/UploadMethod.hpp>

#include <Attrix/GraphicsCoordinates.hpp>
#include <Attrix/Node.hpp>

#include <Geomi/Matrix4T.hpp>
#include <Geomi/RectT.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QPointF>
#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Glimra
{
  class ColorCorrection;
  class GLKeyStone;
  class RGBCube;

  class MultiHead : public Attrix::GraphicsCoordinates
  {
  public:
    enum SeamBlendMode : int32_t
    {
      SEAM_BLEND_AUTO = 0,
      SEAM_BLEND_ON = 1,
      SEAM_BLEND_OFF = 2,
    };
    /// "auto", "off", "on".
    static const Attrix::EnumNames& seamBlendModeNames();

    class Window;

    /// One rectangle of a window's drawing surface showing one rectangle of
    /// the graphics space, with its keystone and colour corrections.
    class Area : public Attrix::Node
    {
    public:
      Area();
      ~Area() override;

      bool deserialize(const Attrix::ArchiveElement& element) override;
      QByteArray type() const override;
      bool readElement(const Attrix::ArchiveElement& element) override;

      const GLKeyStone& keyStone() const;
      GLKeyStone& keyStone();
      const ColorCorrection& colorCorrection() const;
      const RGBCube& rgbCube() const;

      const Geomi::Vector2T<int>& location() const;
      Geomi::SizeT<int> size() const;
      Geomi::Vector4T<float> seams() const;
      float seamBlendPower() const;
      float seamBlackLevel() const;
      Geomi::Vector3T<float> seamBlendGammaRGB() const;
      int method() const;

      void setLocation(Geomi::Vector2T<int> location);
      void setSize(Geomi::SizeT<int> size);
      void setGraphicsLocation(Geomi::Vector2T<float> location);
      void setGraphicsSize(Geomi::SizeT<float> size);
      void setSeams(Geomi::Vector4T<float> seams);
      void setSeamBlendPower(float power);
      void setSeamBlackLevel(float level);
      void setSeamBlendGamma(float gamma);
      void setSeamBlendGammaRGB(Geomi::Vector3T<float> gamma);
      void setMethod(int method);
      void setGeometry(int x, int y, int w, int h, bool alsoGraphics);
      void setGraphicsGeometry(int x, int y, int w, int h);
      void swapGraphicsWidthHeight();

      /// The graphics rectangle's corner, moved out by the low-x and low-y
      /// seams when `withSeams`.
      Geomi::Vector2T<float> graphicsLocation(bool withSeams) const;
      Geomi::SizeT<float> graphicsSize(bool withSeams) const;
      /// The graphics rectangle widened by the seams (cached).
      const Geomi::RectT<float>& graphicsBounds() const;
      float maxSeam() const;
      /// "location" to "location" + "size", viewport pixels (y upwards).
      Geomi::RectT<int> viewport() const;
      /// Orthographic projection of the bounds, with the keystone applied when
      /// "method" is 1.
      Geomi::Matrix4T<float> viewTransform() const;
      Geomi::Vector2T<float> windowToGraphics(Geomi::Vector2T<float> p, int windowHeight, bool& ok) const;
      Geomi::Vector2T<float> graphicsToWindow(Geomi::Vector2T<float> g, int windowHeight, bool& ok) const;

      /// The attribute nodes of the area's settings, for the maintenance code.
      Attrix::Attribute& sizeAttribute();
      Attrix::Attribute& graphicsLocationAttribute();
      Attrix::Attribute& graphicsSizeAttribute();
      Geomi::Vector2T<float> graphicsLocationValue() const;
      Geomi::Vector2T<float> graphicsSizeValue() const;

    private:
      void updateBBox();
      void notifySeamBlendChanged();
      Window* window() const;

      struct D;
      std::unique_ptr<D> d;
    };

    /// A video output of a window; only the "ndi-output" type is read.
    class Output : public Attrix::Node
    {
    public:
      Output();
      ~Output() override;

      QByteArray type() const override;
      bool readElement(const Attrix::ArchiveElement& element) override;

      const QString& outputType() const { return outputType_; }
      void setOutputType(const QString& type) { outputType_ = type; }
      QString sourceName() const;
      void setSourceName(const QString& name);
      int framerate() const;
      void setFramerate(int rate);
      bool audio() const;
      void setAudio(bool audio);
      QString groups() const;
      void setGroups(const QString& groups);

    private:
      QString outputType_;
      struct D;
      std::unique_ptr<D> d;
    };

    /// One operating-system window with its outputs and areas.
    class Window : public Attrix::Node
    {
    public:
      explicit Window(MultiHead* owner = nullptr);
      ~Window() override;

      bool deserialize(const Attrix::ArchiveElement& element) override;
      QByteArray type() const override;
      bool readElement(const Attrix::ArchiveElement& element) override;

      MultiHead* owner() const { return owner_; }
      void setOwner(MultiHead* owner) { owner_ = owner; }

      size_t areaCount() const { return areas_.size(); }
      Area& area(size_t i);
      const Area& area(size_t i) const;
      size_t outputCount() const { return outputs_.size(); }
      Output& output(size_t i);
      const Output& output(size_t i) const;

      void addArea(std::unique_ptr<Area> area);
      /// An unnamed output becomes "output", then "output2", "output3", ...
      void addOutput(std::unique_ptr<Output> output);
      void removeArea(size_t i);
      void deleteAreas();
      void moveEvent(Geomi::Vector2T<int> pos);
      /// A single area that fills the window follows its size.
      void resizeEvent(Geomi::SizeT<int> size);
      void setSeam(float seam);

      Geomi::Vector2T<int> location() const;
      Geomi::Vector2T<int> size() const;
      void setLocation(Geomi::Vector2T<int> location);
      void setSize(Geomi::Vector2T<int> size);
      bool frameless() const;
      void setFrameless(bool frameless);
      bool stayOnTop() const;
      bool bypassWindowManager() const;
      bool fullscreen() const;
      void setFullscreen(bool fullscreen);
      bool resizable() const;
      int fsaaSamples() const;
      bool directRendering() const;
      int screenNumber() const;
      void setScreenNumber(int screen);
      uint32_t gpuAffinityMask() const;
      QString icon() const;
      bool isVirtual() const;
      void setVirtual(bool isVirtual);

      bool isAreaSoftwareColorCorrected(int i) const;
      Geomi::RectT<float> graphicsBounds() const;
      Geomi::RectT<int> getRect() const;
      Geomi::Vector2T<float> windowToGraphics(Geomi::Vector2T<float> p, bool& ok) const;
      QPointF windowToGraphics(QPointF p, bool& ok) const;
      Geomi::Vector2T<float> desktopToGraphics(Geomi::Vector2T<float> p, bool& ok) const;

      Attrix::Attribute& locationAttribute();
      Attrix::Attribute& sizeAttribute();

    private:
      MultiHead* owner_ = nullptr;
      struct D;
      std::unique_ptr<D> d;
      // Destroyed in reverse order: the areas first, then the outputs.
      std::vector<std::unique_ptr<Output>> outputs_;
      std::vector<std::unique_ptr<Area>> areas_;
    };

    MultiHead();
    ~MultiHead() override;

    bool deserialize(const Attrix::ArchiveElement& element) override;
    Geomi::RectT<float> graphicsBounds() const override;
    DesktopPoint graphicsToDesktop(Geomi::Vector2T<float> point) const override;
    GraphicsPoint desktopToGraphics(Geomi::Vector2T<float> point, int screen) const override;

    size_t windowCount() const { return windows_.size(); }
    /// An index past the windows is a programming error and ends the process.
    Window& window(size_t i) const;
    size_t areaCount() const;
    /// The i-th area counting through the windows in order. Past the last
    /// area: the first area of the first window that has one; a layout
    /// without any area is a programming error and ends the process.
    Area& area(size_t i, Window** windowOut = nullptr) const;
    void addWindow(std::unique_ptr<Window> window);
    void deleteWindows();

    bool iconify() const;
    void setIconify(bool iconify);
    float dpi() const;
    void setDpi(float dpi);
    bool isVSyncEnabled() const;
    void setIsVSyncEnabled(bool enabled);
    bool useGlFinish() const;
    void setGlFinish(bool finish);
    UploadMethod textureUploadMethod() const;
    void setTextureUploadMethod(UploadMethod method);
    bool isAsyncTextureUploadEnabled() const;
    void setAsyncTextureUpload(bool enabled);
    SeamBlendMode seamBlendMode() const;
    void setSeamBlendMode(SeamBlendMode mode);
    int prefetchedVideoFrameCount() const;
    void setPrefetchedVideoFrameCount(int count);
    void setLayerSize(Geomi::Vector2T<int> size);
    bool isEdited() const { return edited_; }
    void setEdited(bool edited) { edited_ = edited; }

    int width() const;
    int height() const;
    Geomi::SizeT<float> size() const;
    Geomi::RectT<float> layerSize() const;
    void adjustGraphicsToOrigin();

    void createFullHDConfig();
    void autoFillValues();
    void mergeConfiguration(const MultiHead& other);
    void removeDuplicateAreas();

  protected:
    bool readElement(const Attrix::ArchiveElement& element) override;

  private:
    struct D;
    std::unique_ptr<D> d;
    bool edited_ = false;
    std::vector<std::unique_ptr<Window>> windows_;
  };
} // namespace Glimra

ATTRIX_ENUM_TYPE_NAME(Glimra::MultiHead::SeamBlendMode, "Glimra::MultiHead::SeamBlendMode")
