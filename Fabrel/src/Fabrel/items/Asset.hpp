// Fabrel/items/Asset.hpp - the canvas items that show a stored file: the generic
// asset item and its image, PDF and video kinds.
#pragma once

#include <Fabrel/items/CanvasItem.hpp>
#include <Fabrel/items/Enumerations.hpp>

namespace Attrix
{
  class EnumNames;
}

namespace Torvik
{
  class ColorPMA;
  class TimeStamp;
  class VersionString;
}

namespace Fabrel
{
  class AssetFile;

  class Asset : public CanvasItem
  {
  public:
    Asset();
    ~Asset() override;

    Attrix::AttributeT<QString>& originalFilename();
    Attrix::AttributeT<QString>& title();
    AssetFile& source();
    const AssetFile& source() const;
    /// Joins the node for a server of 26.07.3 or later.
    Attrix::AttributeT<Torvik::ColorPMA>& backdropColor();
    Attrix::AttributeT<float>& modelYaw();
    Attrix::AttributeT<float>& modelPitch();
    /// Joins the node for a server of 26.07.4 or later.
    Attrix::AttributeT<float>& cameraFov();
    /// Joins the node for a server of 26.07.5 or later.
    Attrix::AttributeT<float>& modelRoll();
    AssetFile& companionsSource();
    const AssetFile& companionsSource() const;

    /// Binds "source" and "companions-source", then attaches the attributes
    /// the server's version allows.
    void initialize(Tandel::DocumentConnection& connection) override;
    /// The version decision of `initialize` for a known server version.
    void attachForServerVersion(const Torvik::VersionString& version);

    /// Any asset item is a source.
    bool copyValues(const CanvasElement& source) override;
    /// "title", else "original-filename" (white space simplified), else the
    /// default.
    QString uiTitle() const override;
    /// The class name without its trailing "Asset": "Fabrel::Image",
    /// "Fabrel::PDF", "Fabrel::Video", "Fabrel::".
    QString uiTitleDefault() const override;
    /// "original-filename", else the bound asset node's, else the store
    /// item's name, else empty.
    QString findOriginalFilename() const;

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };

  class ImageAsset : public Asset
  {
  public:
    ImageAsset();
    ~ImageAsset() override;
    bool copyValues(const CanvasElement& source) override;
  };

  class PDFAsset : public Asset
  {
  public:
    PDFAsset();
    ~PDFAsset() override;
    /// "index": the page shown.
    Attrix::AttributeT<float>& index();
    bool copyValues(const CanvasElement& source) override;

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };

  class VideoAsset : public Asset
  {
  public:
    VideoAsset();
    ~VideoAsset() override;

    Attrix::AttributeT<float>& seekPosition();
    Attrix::AttributeT<Torvik::TimeStamp>& seekTimestamp();
    /// Accepts any integer; text must name a state of `playbackStates()`.
    Attrix::AttributeT<PlaybackState>& playbackState();
    Attrix::AttributeT<bool>& muted();
    Attrix::AttributeT<float>& duration();

    bool copyValues(const CanvasElement& source) override;

    static const Attrix::EnumNames& playbackStates();

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Fabrel
