/*
 * Lays one text out with QTextLayout, turns its glyph runs into the quad groups kept by the base
 * class, and shares such layouts through a process-wide cache. A setter stores its value and
 * invalidates; generateInternal() then calls layoutText() to place the lines and hands the glyph
 * runs to generateGlyphs(). The two steps are separate, so missing glyphs can be fetched again
 * without breaking the lines anew. cachedLayout() finds layouts by a key that includes the render
 * thread, and a repeating background task drops unused ones. The cache mutex covers the map, not
 * the generation of a layout.
 */
#include <Glimra/text/SimpleTextLayout.hpp>

#include <Glimra/render/RenderManager.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGlyphRun>
#include <QtGui/QTextLayout>

#include <cmath>
#include <cstring>
#include <unordered_map>

namespace Glimra
{
  namespace SimpleTextLayoutDetail
  {
    // Hinting would fit glyph shapes and advances to one pixel size, whereas generateGlyphs()
    // scales the cached glyphs to the size of the run.
    QFont unhinted(QFont font)
    {
      font.setHintingPreference(QFont::PreferNoHinting);
      return font;
    }

    QTextOption withDesignMetrics(QTextOption option)
    {
      option.setUseDesignMetrics(true);
      return option;
    }

    // FNV-1a over raw bytes: XOR the byte in, then multiply, with unsigned wrap-around intended. A
    // size of 0 returns the start value unchanged.
    uint64_t fnv1a(const void* bytes, size_t size, uint64_t hash = 14695981039346656037ull)
    {
      const auto* p = static_cast<const unsigned char*>(bytes);
      for (size_t i = 0; i < size; ++i)
      {
        hash ^= p[i];
        hash *= 1099511628211ull;
      }
      return hash;
    }

    // Everything that selects a cached layout. cachedLayout() fills it as an aggregate, so the
    // order of the fields matters there.
    struct CacheKey
    {
      unsigned thread;
      QTextOption option;
      QFont font;
      float width;
      float height;
      QString text;

      bool operator==(const CacheKey& o) const
      {
        // The sizes are compared as bytes because the hash also reads their bytes. With a plain ==
        // a NaN size would never find its entry again, and 0.0 and -0.0 would be equal keys with
        // different hashes. The design-metrics setting of the option is not compared, since
        // setTextOption() turns it on whatever the caller passed.
        return thread == o.thread && std::memcmp(&width, &o.width, sizeof width) == 0 &&
               std::memcmp(&height, &o.height, sizeof height) == 0 && font == o.font && text == o.text &&
               option.alignment() == o.option.alignment() && option.flags() == o.option.flags() &&
               option.tabStopDistance() == o.option.tabStopDistance() && option.tabs() == o.option.tabs() &&
               option.wrapMode() == o.option.wrapMode() && option.textDirection() == o.option.textDirection();
      }
    };

    struct CacheKeyHash
    {
      size_t operator()(const CacheKey& k) const
      {
        // Only the alignment of the option is hashed. Keys that differ just in wrap mode, flags or
        // tabs collide and are told apart by operator==, which is allowed because equal options
        // still hash alike.
        const int alignment = int(k.option.alignment());
        return size_t(qHash(k.text)) ^ size_t(qHash(k.font.key())) ^ fnv1a(&k.height, sizeof k.height) ^
               fnv1a(&k.width, sizeof k.width) ^ fnv1a(&alignment, sizeof alignment) ^
               fnv1a(&k.thread, sizeof k.thread);
      }
    };

    // Owns one cached layout. Holding it by pointer lets purge() move the layout out of the map
    // and destroy it later.
    struct CacheEntry
    {
      std::unique_ptr<SimpleTextLayout> layout;
      // RenderManager frame time of the latest cachedLayout() call, in tenths of a second.
      int lastUse = 0;
    };

    // The mutex guards both the map and the purge task pointer. A null task means that the next
    // cachedLayout() call has to start one.
    struct LayoutCache
    {
      Torvik::Mutex mutex{false};
      std::unordered_map<CacheKey, CacheEntry, CacheKeyHash> entries;
      std::shared_ptr<Torvik::Task> purgeTask;
    };

    LayoutCache& layoutCache()
    {
      // Leaked: layouts may be asked for while statics are destroyed at exit.
      static LayoutCache* s = new LayoutCache();
      return *s;
    }

    /// Entries unused for longer than this many tenths of a second are purged.
    constexpr int unusedLimit = 400;
    // In seconds, unlike the limit above: 400 tenths are 40 s, so a run comes just after entries
    // of the previous run can have expired.
    constexpr double purgeInterval = 41.0;

    void purge()
    {
      const int now = RenderManager::lastFrameTime();
      // Up to this time the threshold below would be zero or negative, so no entry could be old
      // enough.
      if (now <= unusedLimit)
        return;
      // Declared before the guard and therefore destroyed after it: the layouts are deleted with
      // the mutex already released.
      std::vector<std::unique_ptr<SimpleTextLayout>> gone;
      LayoutCache& cache = layoutCache();
      Torvik::Guard guard(cache.mutex);
      for (auto it = cache.entries.begin(); it != cache.entries.end();)
      {
        // At frame time 1000 the threshold is 600: an entry last used at 599 goes, one used at 600
        // stays.
        if (it->second.lastUse < now - unusedLimit)
        {
          gone.push_back(std::move(it->second.layout));
          it = cache.entries.erase(it);
        }
        else
          ++it;
      }
    }
  } // namespace SimpleTextLayoutDetail

  using namespace SimpleTextLayoutDetail;

  class SimpleTextLayout::D
  {
  public:
    Torvik::Mutex mutex{true};
    Attrix::StyleValue lineHeight;
    Attrix::StyleValue letterSpacing;
    QTextLayout layout;
    // Union of the natural text rectangles of the lines, in layout coordinates; the vertical
    // offset is not part of it.
    QRectF boundingRect;
    float untruncatedWidth = 0;
    // Thread that ran layoutText() last. Null until then, which makes the first generateInternal()
    // lay out.
    QThread* layoutThread = nullptr;
    float indent = 0;
    // The full text with its line breaks converted. The text inside the QTextLayout can be the
    // elided form, so it cannot stand in for this one.
    QString text;
    bool elideText = false;
    TextRange selection;
  };

  SimpleTextLayout::SimpleTextLayout() : TextLayout(Geomi::SizeT<float>(100, 100)), m_d(std::make_unique<D>())
  {
    m_d->layout.setFont(unhinted(m_d->layout.font()));
    m_d->layout.setTextOption(withDesignMetrics(m_d->layout.textOption()));
  }

  SimpleTextLayout::SimpleTextLayout(const QString& text, const Geomi::SizeT<float>& maximumSize, const QFont& font,
                                     const QTextOption& option)
    : TextLayout(maximumSize), m_d(std::make_unique<D>())
  {
    // The setters apply the same font, option and line-break adjustments as later changes do.
    // Auto-generate is still off here, so their invalidate() calls don't start a layout.
    setFont(font);
    setTextOption(option);
    setText(text);
  }

  // The base gets only the maximum size, so the copy starts unready, without glyphs and with
  // auto-generate off. The text is copied as stored because its breaks are already converted.
  SimpleTextLayout::SimpleTextLayout(const SimpleTextLayout& other)
    : TextLayout(other.maximumSize()), m_d(std::make_unique<D>())
  {
    m_d->layout.setText(other.m_d->layout.text());
    m_d->layout.setFont(other.m_d->layout.font());
    m_d->layout.setTextOption(other.m_d->layout.textOption());
    m_d->lineHeight = other.m_d->lineHeight;
    m_d->letterSpacing = other.m_d->letterSpacing;
    m_d->indent = other.m_d->indent;
    m_d->text = other.m_d->text;
    m_d->elideText = other.m_d->elideText;
    m_d->selection = other.m_d->selection;
  }

  // The base constructor takes only the base part of other, so its m_d can still be moved
  // afterwards. That leaves other without private data: it may then only be destroyed or assigned
  // to.
  SimpleTextLayout::SimpleTextLayout(SimpleTextLayout&& other) : TextLayout(std::move(other)), m_d(std::move(other.m_d))
  {
  }

  SimpleTextLayout& SimpleTextLayout::operator=(SimpleTextLayout&& other)
  {
    TextLayout::operator=(std::move(other));
    m_d = std::move(other.m_d);
    return *this;
  }

  // Defined here because unique_ptr needs the complete type D to delete it.
  SimpleTextLayout::~SimpleTextLayout() = default;

  void SimpleTextLayout::generateInternal() const
  {
    Torvik::Guard guard(m_d->mutex);
    // A layout made on another thread is redone even when it is ready, as layoutText() then has to
    // run on the current one.
    if (!isLayoutReady() || m_d->layoutThread != QThread::currentThread())
    {
      layoutText();
      const QRectF& r = m_d->boundingRect;
      setBoundingBox(Geomi::RectT<float>(float(r.left()), float(r.top()), float(r.right()), float(r.bottom())));
      float height = float(r.height());
      // An empty text still has one line, whose height is used so that alignment places it like a
      // one-line text.
      if (m_d->layout.text().isEmpty() && m_d->layout.lineCount() > 0)
        height = float(m_d->layout.lineAt(0).height());
      const Qt::Alignment alignment = m_d->layout.textOption().alignment();
      const float maximumHeight = maximumSize().height;
      // With a maximum height of 100 and a text 20 high, bottom gives 80 and centre 40. A text
      // higher than the maximum gets a negative offset and sticks out at the top. Bottom wins if
      // both flags are set.
      if (alignment & Qt::AlignBottom)
        setVerticalOffset(maximumHeight - height);
      else if (alignment & Qt::AlignVCenter)
        setVerticalOffset((maximumHeight - height) * 0.5f);
      else
        setVerticalOffset(0);
      // Comes after the bounding box and offset because it may send "layout", whose receivers can
      // read both.
      setLayoutReady(true);
      // The quads belong to the old line positions. Dropping them also clears the glyphs-ready
      // flag, so the check below cannot return early.
      clearGlyphs();
    }
    if (isComplete())
      return;
    // Also needed when only glyphs were missing or the atlas generation changed: the pass below
    // adds all runs again and would otherwise double the quads already there.
    clearGlyphs();
    const QPointF position = m_d->layout.position();
    const Geomi::Vector2T<float> origin(float(position.x()), float(position.y()));
    const int stretch = m_d->layout.font().stretch();
    QTextCharFormat selectionFormat;
    selectionFormat.setForeground(QBrush(m_d->selection.color, Qt::SolidPattern));
    bool missing = false;
    const QList<QGlyphRun> runs = m_d->layout.glyphRuns();
    // Overline is the mark that layoutText() puts on the selection. Other runs pass no format and
    // so get an invalid colour, which leaves the style's colour in force.
    for (const QGlyphRun& run : runs)
      missing |= generateGlyphs(origin, run, stretch, run.overline() ? &selectionFormat : nullptr);
    // With a glyph missing the layout stays incomplete, and the next generate() repeats the glyph
    // pass but not the line breaking.
    setGlyphsReady(!missing);
  }

  // Resolves line height and letter spacing, adjusts the font, picks the full or elided text, then
  // places the lines one by one. The adjusted font and option are written back into the
  // QTextLayout, so font() and textOption() return them afterwards.
  void SimpleTextLayout::layoutText() const
  {
    const float width = maximumSize().width;
    // Line height: a fixed advance, or a factor of the natural line height.
    bool fixedHeight = false;
    float lineAdvance = 0, lineFactor = 1;
    const Attrix::StyleValue& lh = m_d->lineHeight;
    // A value that doesn't have exactly one component leaves the factor at 1, the natural line
    // height.
    if (lh.size() == 1)
    {
      switch (lh.unit(0))
      {
      case Attrix::Attribute::UNIT_PX:
        fixedHeight = true;
        lineAdvance = lh.asFloat(0);
        break;
      case Attrix::Attribute::UNIT_PERCENT:
        // The percentage arrives as a fraction and is used as it is: 1.5 makes lines advance by
        // one and a half times their height.
        lineFactor = lh.asFloat(0);
        break;
      case Attrix::Attribute::UNIT_NONE:
        if (lh.isNumber(0))
          lineFactor = lh.asFloat(0);
        else if (lh.asKeyword(0) != "normal")
          Torvik::Trace::error("Not a valid value for line-height: %s", qUtf8Printable(lh.stringify()));
        break;
      case Attrix::Attribute::UNIT_EM:
      case Attrix::Attribute::UNIT_EX:
        Torvik::Trace::error("Unsupported unit for line-height: %s", qUtf8Printable(lh.stringify()));
        break;
      }
    }

    QFont font = m_d->layout.font();
    const Attrix::StyleValue& ls = m_d->letterSpacing;
    if (ls.size() == 1)
    {
      switch (ls.unit(0))
      {
      case Attrix::Attribute::UNIT_PX:
        font.setLetterSpacing(QFont::AbsoluteSpacing, ls.asFloat(0));
        break;
      case Attrix::Attribute::UNIT_PERCENT:
        // Qt counts 100 as normal spacing, so a fraction of 1.1 becomes 110.
        font.setLetterSpacing(QFont::PercentageSpacing, ls.asFloat(0) * 100);
        break;
      case Attrix::Attribute::UNIT_NONE:
        if (!ls.isNumber(0) && ls.asKeyword(0) == "normal")
          font.setLetterSpacing(QFont::PercentageSpacing, 100);
        else
          Torvik::Trace::error("Not a valid value for letter-spacing: %s", qUtf8Printable(ls.stringify()));
        break;
      case Attrix::Attribute::UNIT_EM:
      case Attrix::Attribute::UNIT_EX:
        Torvik::Trace::error("Unsupported unit for letter-spacing: %s", qUtf8Printable(ls.stringify()));
        break;
      }
    }
    else
      font.setLetterSpacing(QFont::PercentageSpacing, 100);

    if (font.stretch() != 100)
    {
      // pointSizeF() is -1 for a font sized in pixels, so such a font takes the other branch and
      // loses its stretch.
      if (font.pointSizeF() >= 10)
      {
        QTextOption option = m_d->layout.textOption();
        option.setUseDesignMetrics(false);
        m_d->layout.setTextOption(option);
      }
      else
        font.setStretch(100);
    }
    m_d->layout.setFont(font);
    const QFontMetricsF metrics(font);
    const float leading = float(metrics.leading());

    bool elided = false;
    if (m_d->elideText)
    {
      // The indent narrows the first line, so the room for the elided text shrinks with it.
      const QString shown = metrics.elidedText(m_d->text, Qt::ElideRight, qreal(width - m_d->indent));
      elided = shown != m_d->text;
      m_d->layout.setText(shown);
    }
    else
      m_d->layout.setText(m_d->text);

    QVector<QTextLayout::FormatRange> formats;
    if (m_d->selection.length > 0)
    {
      QTextLayout::FormatRange range;
      range.start = m_d->selection.start;
      range.length = m_d->selection.length;
      // Marks the selection's glyph runs only; never drawn as a line.
      range.format.setFontOverline(true);
      formats.push_back(range);
    }
    // Set on each pass, also when empty, so that the mark of an earlier selection goes away.
    m_d->layout.setFormats(formats);

    m_d->boundingRect = QRectF();
    // Only the first line starts at the indent. For a width of 100 and an indent of 20 it spans 20
    // to 100, and the following lines span 0 to 100.
    float x = m_d->indent, y = 0;
    m_d->layout.beginLayout();
    for (QTextLine line = m_d->layout.createLine(); line.isValid(); line = m_d->layout.createLine())
    {
      // The width decides how much text the line takes, so it must be set before the height and
      // the text rectangle are read.
      line.setLineWidth(qreal(width - x));
      line.setPosition(QPointF(qreal(x), qreal(y)));
      const float advance = fixedHeight ? lineAdvance : float(line.height()) * lineFactor;
      m_d->boundingRect = m_d->boundingRect.united(line.naturalTextRect());
      y = y + advance + leading;
      x = 0;
    }
    m_d->layout.endLayout();
    m_d->layoutThread = QThread::currentThread();
    // An elided layout holds only the shortened text, so the full width has to be measured from
    // the font metrics.
    m_d->untruncatedWidth = elided ? float(metrics.horizontalAdvance(m_d->text)) : float(m_d->boundingRect.width());
  }

  void SimpleTextLayout::setText(const QString& text)
  {
    // The pair "\r\n" comes first in the pattern, so it becomes one break and not two. QTextLayout
    // starts a new line at U+2028 but not at "\n".
    static const QRegularExpression breaks("\r\n|\n|\r");
    QString converted = text;
    converted.replace(breaks, QString(QChar(0x2028)));
    // Compared after conversion, because the stored text is converted too: setting "a\nb" twice
    // invalidates once.
    if (converted == m_d->text)
      return;
    m_d->text = converted;
    invalidate();
  }

  void SimpleTextLayout::setFont(const QFont& font)
  {
    m_d->layout.setFont(unhinted(font));
    invalidate();
  }

  void SimpleTextLayout::setFontPixelSize(float pixels)
  {
    QFont font = m_d->layout.font();
    // Stored as a point size, which can hold a fraction; QFont takes pixel sizes only as whole
    // numbers.
    font.setPointSizeF(qreal(pixelToPointSize(pixels)));
    m_d->layout.setFont(unhinted(font));
    invalidate();
  }

  void SimpleTextLayout::setTextOption(const QTextOption& option)
  {
    m_d->layout.setTextOption(withDesignMetrics(option));
    invalidate();
  }

  void SimpleTextLayout::setLineHeight(const Attrix::StyleValue& lineHeight)
  {
    if (lineHeight == m_d->lineHeight)
      return;
    m_d->lineHeight = lineHeight;
    invalidate();
  }

  void SimpleTextLayout::setLetterSpacing(const Attrix::StyleValue& letterSpacing)
  {
    if (letterSpacing == m_d->letterSpacing)
      return;
    m_d->letterSpacing = letterSpacing;
    invalidate();
  }

  void SimpleTextLayout::setIndent(float indent)
  {
    // A NaN never equals, so it always counts as a change.
    if (indent == m_d->indent)
      return;
    m_d->indent = indent;
    invalidate();
  }

  void SimpleTextLayout::setElideText(bool elide)
  {
    if (elide == m_d->elideText)
      return;
    m_d->elideText = elide;
    invalidate();
  }

  void SimpleTextLayout::setSelection(const TextRange& selection)
  {
    if (selection.start == m_d->selection.start && selection.length == m_d->selection.length &&
        selection.color == m_d->selection.color)
      return;
    m_d->selection = selection;
    invalidate();
  }

  const QString& SimpleTextLayout::text() const { return m_d->text; }
  QFont SimpleTextLayout::font() const { return m_d->layout.font(); }

  float SimpleTextLayout::fontPixelSize() const
  {
    const QFont font = m_d->layout.font();
    // QFont reports -1 here when its size was set in points; the size is then converted back.
    if (font.pixelSize() > 0)
      return float(font.pixelSize());
    return pointToPixelSize(float(font.pointSizeF()));
  }

  QTextOption SimpleTextLayout::textOption() const { return m_d->layout.textOption(); }
  const Attrix::StyleValue& SimpleTextLayout::lineHeight() const { return m_d->lineHeight; }
  const Attrix::StyleValue& SimpleTextLayout::letterSpacing() const { return m_d->letterSpacing; }
  float SimpleTextLayout::indent() const { return m_d->indent; }
  bool SimpleTextLayout::elideText() const { return m_d->elideText; }
  const TextLayout::TextRange& SimpleTextLayout::selection() const { return m_d->selection; }
  float SimpleTextLayout::untruncatedWidth() const { return m_d->untruncatedWidth; }
  const QTextLayout& SimpleTextLayout::layout() const { return m_d->layout; }
  QTextLayout& SimpleTextLayout::layout() { return m_d->layout; }

  SimpleTextLayout& SimpleTextLayout::cachedLayout(const QString& text, const Geomi::SizeT<float>& maximumSize,
                                                   const QFont& font, const QTextOption& option)
  {
    // With the thread index in the key, render threads don't share a layout, which is why
    // generate() can run below without the cache lock.
    CacheKey key{RenderManager::threadIndex(), option, font, maximumSize.width, maximumSize.height, text};
    const int now = RenderManager::frameTime();
    LayoutCache& cache = layoutCache();
    SimpleTextLayout* layout = nullptr;
    {
      Torvik::Guard guard(cache.mutex);
      if (!cache.purgeTask)
      {
        // Made on first use and again after clearCache(). The task sets its own next time at the
        // end of each run and so repeats.
        cache.purgeTask = std::make_shared<Torvik::FunctionTask>([](Torvik::Task& task) {
          purge();
          task.scheduleFromNowSecs(purgeInterval);
        });
        cache.purgeTask->scheduleFromNowSecs(purgeInterval);
        Torvik::BGThread::instance()->addTask(cache.purgeTask);
      }
      // Inserts an empty entry for a new key; the null layout pointer then shows that it must be
      // built.
      CacheEntry& entry = cache.entries[key];
      if (!entry.layout)
        entry.layout = std::make_unique<SimpleTextLayout>(text, maximumSize, font, option);
      // Stamped under the lock, so a purge that follows sees the entry as just used.
      entry.lastUse = now;
      layout = entry.layout.get();
    }
    // Runs on cache hits too, which is how a layout with missing glyphs gets completed over later
    // calls.
    layout->generate();
    return *layout;
  }

  // Takes the task and the entries out under the lock, leaving the cache ready to start afresh,
  // and does the rest after release. References handed out by cachedLayout() end here.
  void SimpleTextLayout::clearCache()
  {
    LayoutCache& cache = layoutCache();
    std::shared_ptr<Torvik::Task> task;
    std::unordered_map<CacheKey, CacheEntry, CacheKeyHash> entries;
    {
      Torvik::Guard guard(cache.mutex);
      task = std::move(cache.purgeTask);
      entries.swap(cache.entries);
    }
    if (task)
      if (std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::weakInstance().lock())
        scheduler->removeTask(task, true, false);
  }

  void SimpleTextLayout::purgeCacheForTest() { purge(); }
}
