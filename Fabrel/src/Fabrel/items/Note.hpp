// Fabrel/items/Note.hpp - a coloured card of text whose text colour can follow
// the lightness of its background.
#pragma once

#include <Fabrel/items/CanvasItem.hpp>

namespace Torvik
{
  class ColorPMA;
  class VersionString;
}

namespace Fabrel
{
  class Note : public CanvasItem
  {
  public:
    Note();
    ~Note() override;

    Attrix::AttributeT<QString>& text();
    Attrix::AttributeT<Torvik::ColorPMA>& backgroundColor();
    Attrix::AttributeT<QString>& title();
    /// Joins the node only for a server of version 3.2.0 or later.
    Attrix::AttributeT<Torvik::ColorPMA>& textColor();
    /// Joins the node only for a server of version 3.2.0 or later.
    Attrix::AttributeT<bool>& autoTextColor();

    /// Adds "text-color" and "auto-text-color" to the node when the server
    /// of the document's connection is at least 3.2.0.
    void initialize(Tandel::DocumentConnection& connection) override;
    /// The version decision of `initialize` for a known server version.
    void attachForServerVersion(const Torvik::VersionString& version);

    bool copyValues(const CanvasElement& source) override;
    /// "Note".
    QString uiTitleDefault() const override;

    /// The text colour for a background stored with alpha applied: black
    /// when its HSLuv lightness is above 60, else white (both opaque).
    static Torvik::ColorPMA automaticTextColor(const Torvik::ColorPMA& background);
    /// The HSLuv lightness (0 to 100) of a background stored with alpha
    /// applied; the channels are divided by alpha unless alpha is within the
    /// single-precision epsilon of 0.
    static double backgroundLightness(const Torvik::ColorPMA& background);

  private:
    void updateTextColor();

    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Fabrel
