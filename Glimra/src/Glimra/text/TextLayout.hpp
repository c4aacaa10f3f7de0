// Glimra/text/TextLayout.hpp - laid-out text ready to draw: glyph quads grouped
// by atlas texture and colour, the bounding box, the link regions, and whether
// the layout and its glyphs are complete for the current glyph atlases.
//
// Glyphs come from the glyph cache and may be missing on the first pass; a
// layout with missing glyphs is drawn with what it has and rebuilds its glyphs
// on the next `generate()`.
#pragma once

#include <Attrix/Node.hpp>
#include <Geomi/RectT.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>

#include <QtGui/QColor>

#include <array>
#include <memory>
#include <vector>

class QGlyphRun;
class QTextCharFormat;
class QUrl;

namespace Glimra
{
  class Texture;

  class TextLayout : public Attrix::Node
  {
  public:
    /// One glyph quad: top-left, top-right, bottom-left, bottom-right; each
    /// vertex is position x, y, texture u, v and the inverse font pixel size,
    /// the text program's vertex layout.
    struct Item
    {
      std::array<float, 5> vertices[4];
    };

    struct Group
    {
      Texture* texture = nullptr;
      /// Invalid when the text has no colour of its own (the style's applies).
      QColor colour;
      std::vector<Item> items;
    };

    /// A span of the text drawn in its own colour.
    struct TextRange
    {
      int start = 0;
      int length = 0;
      QColor color;
    };

    explicit TextLayout(const Geomi::SizeT<float>& maximumSize);
    TextLayout(TextLayout&& other);
    TextLayout& operator=(TextLayout&& other);
    ~TextLayout() override;

    /// Lays out and builds glyphs unless the layout is complete.
    void generate();
    /// Layout and glyphs ready, built for the current atlas generation.
    bool isComplete() const;
    /// The groups refer to the live glyph atlases.
    bool correctAtlas() const;
    bool isLayoutReady() const;
    /// The content changed: lays out again (at once with auto-generate).
    void invalidate();
    bool autoGenerate() const;
    void setAutoGenerate(bool autoGenerate);
    Geomi::SizeT<float> maximumSize() const;
    virtual void setMaximumSize(const Geomi::SizeT<float>& size);
    /// Runs the layout first when it is not ready.
    const Geomi::RectT<float>& boundingBox() const;
    float verticalOffset() const;
    int groupCount() const;
    /// The index is not checked.
    const Group& group(int index) const;
    const std::vector<Item>& items(int index) const;
    Texture* texture(int index) const;
    /// The target of the first link region holding the point (borders
    /// included), or an empty URL.
    QUrl findUrl(Geomi::Vector2T<float> point) const;

    static float pixelToPointSize(float pixels);
    static float pointToPixelSize(float points);

  protected:
    /// Lays the text out when the layout is not ready and builds the glyph
    /// groups when the layout is not complete; may change the private data.
    virtual void generateInternal() const = 0;
    void doGenerateInternal() const;
    bool isGenerating() const;
    /// Sends "layout" when the flag turns true.
    void setLayoutReady(bool ready) const;
    void setGlyphsReady(bool ready) const;
    void setBoundingBox(const Geomi::RectT<float>& box) const;
    void setVerticalOffset(float offset) const;
    /// Empties groups and link regions and takes the current atlas generation.
    void clearGlyphs() const;
    /// Adds the quads of one glyph run; true when a glyph of it is not ready yet.
    bool generateGlyphs(const Geomi::Vector2T<float>& origin, const QGlyphRun& run, int stretch,
                        const QTextCharFormat* format) const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
