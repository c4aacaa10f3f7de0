/*
 * Keeps the state shared by the text layouts: two readiness flags, the glyph quads grouped for
 * drawing, and the link regions. A derived generateInternal() places the text, reports its box and
 * offset, calls clearGlyphs() and then generateGlyphs() for its runs, which sorts the quads by
 * atlas texture and colour. Layout and glyphs have separate flags because glyphs can be missing or
 * their atlases replaced while the line positions remain good. Callers use generate() before
 * drawing and repeat it until isComplete() holds.
 */
#include <Glimra/text/TextLayout.hpp>

#include <Glimra/render/Texture.hpp>
#include <Glimra/text/FontCache.hpp>

#include <QtCore/QUrl>
#include <QtGui/QBrush>
#include <QtGui/QGlyphRun>
#include <QtGui/QRawFont>
#include <QtGui/QTextCharFormat>

#include <map>
#include <tuple>

// Qt's default vertical resolution of the screen, exported by QtGui.
Q_GUI_EXPORT int qt_defaultDpiY();

namespace Glimra
{
  namespace TextLayoutDetail
  {
    /// Groups are found by atlas texture and colour; colours compare by
    /// validity and their components.
    struct GroupKey
    {
      uint64_t textureId;
      // An invalid QColor has the components of black, so without this flag uncoloured text would
      // join the group of explicitly black text.
      bool valid;
      QRgba64 rgba;

      bool operator<(const GroupKey& other) const
      {
        return std::make_tuple(textureId, valid, quint64(rgba)) <
               std::make_tuple(other.textureId, other.valid, quint64(other.rgba));
      }
    };

    // One region per linked glyph run; a link split over several runs has several regions with the
    // same target.
    struct LinkRegion
    {
      Geomi::RectT<float> rect;
      QUrl target;
    };
  } // namespace TextLayoutDetail

  using namespace TextLayoutDetail;

  class TextLayout::D
  {
  public:
    Geomi::SizeT<float> maximumSize;
    Geomi::RectT<float> boundingBox;
    float verticalOffset = 0;
    bool layoutReady = false;
    bool glyphsReady = false;
    bool autoGenerate = false;
    // Depth of running generateInternal() calls, not a mere flag, because they can nest through
    // invalidate() or boundingBox().
    int generating = 0;
    std::vector<LinkRegion> links;
    // Atlas generation taken by the last clearGlyphs(). The groups are out of date once FontCache
    // reports another one.
    int atlasGeneration = -1;
    // Maps a key to an index in groups. An index stays good when the vector grows, while a pointer
    // would not.
    std::map<GroupKey, int> groupLookup;
    std::vector<Group> groups;
  };

  TextLayout::TextLayout(const Geomi::SizeT<float>& maximumSize) : m_d(std::make_unique<D>())
  {
    m_d->maximumSize = maximumSize;
    // Declares the event that setLayoutReady() sends.
    eventAddOut("layout");
  }

  // Allocates fresh data first and then swaps, so other keeps a valid, empty D and its base
  // methods still work.
  TextLayout::TextLayout(TextLayout&& other) : Attrix::Node(std::move(other)), m_d(std::make_unique<D>())
  {
    std::swap(m_d, other.m_d);
  }

  TextLayout& TextLayout::operator=(TextLayout&& other)
  {
    Attrix::Node::operator=(std::move(other));
    std::swap(m_d, other.m_d);
    return *this;
  }

  TextLayout::~TextLayout() = default;

  // Makes a single pass, so the layout can still be incomplete afterwards if glyphs were missing.
  void TextLayout::generate()
  {
    if (isComplete())
      return;
    doGenerateInternal();
  }

  bool TextLayout::isComplete() const { return m_d->glyphsReady && m_d->layoutReady && correctAtlas(); }

  bool TextLayout::correctAtlas() const { return m_d->atlasGeneration == FontCache::generation(); }

  bool TextLayout::isLayoutReady() const { return m_d->layoutReady; }

  // Leaves the groups alone: the old quads stay available until the next generation clears them.
  void TextLayout::invalidate()
  {
    m_d->layoutReady = false;
    if (m_d->autoGenerate)
      doGenerateInternal();
  }

  bool TextLayout::autoGenerate() const { return m_d->autoGenerate; }

  void TextLayout::setAutoGenerate(bool autoGenerate) { m_d->autoGenerate = autoGenerate; }

  Geomi::SizeT<float> TextLayout::maximumSize() const { return m_d->maximumSize; }

  void TextLayout::setMaximumSize(const Geomi::SizeT<float>& size)
  {
    m_d->maximumSize = size;
    m_d->layoutReady = false;
    m_d->glyphsReady = false;
    // A receiver of "layout" may change the size in the middle of a generation. The check keeps
    // that from recursing; the flags cleared above leave the new size to the next generate() or
    // boundingBox().
    if (m_d->autoGenerate && m_d->generating == 0)
    {
      m_d->generating = 1;
      generateInternal();
      m_d->generating = 0;
    }
  }

  // Although const, it can run a whole generation, glyphs and "layout" event included. The
  // reference points into the private data, so a later layout changes the box behind it.
  const Geomi::RectT<float>& TextLayout::boundingBox() const
  {
    if (!m_d->layoutReady)
      doGenerateInternal();
    return m_d->boundingBox;
  }

  float TextLayout::verticalOffset() const { return m_d->verticalOffset; }

  int TextLayout::groupCount() const { return int(m_d->groups.size()); }

  const TextLayout::Group& TextLayout::group(int index) const { return m_d->groups[size_t(index)]; }

  const std::vector<TextLayout::Item>& TextLayout::items(int index) const { return m_d->groups[size_t(index)].items; }

  Texture* TextLayout::texture(int index) const { return m_d->groups[size_t(index)].texture; }

  // Regions are tried in the order their runs were added, so the earliest wins where they overlap.
  // The regions don't include the vertical offset, so the point must not either.
  QUrl TextLayout::findUrl(Geomi::Vector2T<float> point) const
  {
    for (const LinkRegion& link : m_d->links)
      if (link.rect.contains(point))
        return link.target;
    return QUrl();
  }

  // Inverse of pointToPixelSize(), so a size set in pixels reads back the same apart from
  // rounding.
  float TextLayout::pixelToPointSize(float pixels) { return pixels * 96.0f / float(qt_defaultDpiY()); }

  float TextLayout::pointToPixelSize(float points) { return float(qt_defaultDpiY()) * (points / 96.0f); }

  void TextLayout::doGenerateInternal() const
  {
    ++m_d->generating;
    generateInternal();
    --m_d->generating;
  }

  bool TextLayout::isGenerating() const { return m_d->generating > 0; }

  void TextLayout::setLayoutReady(bool ready) const
  {
    const bool changed = ready && !m_d->layoutReady;
    // Stored before the event goes out; a receiver that calls boundingBox() would otherwise start
    // another layout.
    m_d->layoutReady = ready;
    if (changed)
      const_cast<TextLayout*>(this)->eventSend("layout");
  }

  void TextLayout::setGlyphsReady(bool ready) const { m_d->glyphsReady = ready; }

  void TextLayout::setBoundingBox(const Geomi::RectT<float>& box) const { m_d->boundingBox = box; }

  void TextLayout::setVerticalOffset(float offset) const { m_d->verticalOffset = offset; }

  // Has to run before the generateGlyphs() calls of a pass. The generation is taken up front, so
  // if the atlases change during the pass, correctAtlas() fails and the glyphs are built again.
  // Groups and lookup must be emptied together, since the lookup holds indexes into the groups.
  void TextLayout::clearGlyphs() const
  {
    m_d->groups.clear();
    m_d->groupLookup.clear();
    m_d->links.clear();
    m_d->glyphsReady = false;
    m_d->atlasGeneration = FontCache::generation();
  }

  // Scales each cached glyph to the size of the run, offsets it by the run position and origin,
  // and appends the quad to the group of its texture and colour. An empty run adds nothing, not
  // even a link region.
  bool TextLayout::generateGlyphs(const Geomi::Vector2T<float>& origin, const QGlyphRun& run, int stretch,
                                  const QTextCharFormat* format) const
  {
    const QVector<quint32> indexes = run.glyphIndexes();
    if (indexes.isEmpty())
      return false;
    const QRawFont font = run.rawFont();
    const QVector<QPointF> positions = run.positions();
    FontCache& cache = FontCache::acquire(font, stretch);
    const float pixelSize = float(font.pixelSize());
    // Glyphs are cached at one pixel size and scaled from there: for a run of 24 and a cache size
    // of 48 the factor is 0.5, and a glyph 20 wide gives a quad 10 wide.
    const float c = pixelSize / cache.pixelSize();
    const float inverseSize = 1.0f / pixelSize;
    const QColor colour = format ? format->brushProperty(QTextFormat::ForegroundBrush).color() : QColor();

    Geomi::RectT<float> runRect;
    bool missing = false;
    for (int i = 0; i < indexes.size(); ++i)
    {
      const FontCache::Glyph* glyph = cache.glyph(font, indexes[i]);
      if (!glyph)
      {
        // Goes on with the other glyphs, so one pass asks the cache for all of them and draws
        // those it already has.
        missing = true;
        continue;
      }
      // Glyphs without an area, such as spaces, need no quad and don't count as missing. The
      // negated test also skips a NaN width.
      if (!(glyph->size.x > 0))
        continue;
      const QPointF position = i < positions.size() ? positions[i] : QPointF();
      const float x0 = float(position.x()) + origin.x + c * glyph->location.x;
      const float y0 = float(position.y()) + origin.y + c * glyph->location.y;
      const float x1 = x0 + c * glyph->size.x;
      const float y1 = y0 + c * glyph->size.y;

      Texture* texture = &glyph->atlas->texture();
      const GroupKey key{texture->resourceId(), colour.isValid(), colour.rgba64()};
      // The index offered is the slot that push_back fills next, so it must be taken before the
      // group is added. If the key is already known, the stored index is used instead.
      auto [it, inserted] = m_d->groupLookup.try_emplace(key, int(m_d->groups.size()));
      if (inserted)
        m_d->groups.push_back(Group{texture, colour, {}});
      Group& group = m_d->groups[size_t(it->second)];

      // Two opposite corners are enough to make the run's rectangle cover the quad. Glyphs still
      // missing don't count towards it until a later pass.
      runRect.expand(Geomi::Vector2T<float>(x0, y0));
      runRect.expand(Geomi::Vector2T<float>(x1, y1));

      const auto& uv = glyph->textureCoordinates;
      Item item;
      item.vertices[0] = {x0, y0, uv[0].x, uv[0].y, inverseSize};
      item.vertices[1] = {x1, y0, uv[1].x, uv[1].y, inverseSize};
      item.vertices[2] = {x0, y1, uv[2].x, uv[2].y, inverseSize};
      item.vertices[3] = {x1, y1, uv[3].x, uv[3].y, inverseSize};
      group.items.push_back(item);
    }
    if (format && !format->anchorHref().isEmpty())
      m_d->links.push_back(LinkRegion{runRect, QUrl(format->anchorHref())});
    return missing;
  }
}
