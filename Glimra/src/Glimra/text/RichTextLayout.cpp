/*
 * Lays out a `QTextDocument` and turns its text and list bullets into glyph quads. `document()`
 * hands out the document, whose change signals reach `D::changed`, which marks the layout stale
 * and may start a new generation. `generateInternal` then works in two stages: it lays the text
 * out if stale, and collects glyphs until none is missing. The document is tied to the thread that
 * made it, so use from another thread replaces it with a clone.
 */
#include <Glimra/text/RichTextLayout.hpp>

#include <Glimra/text/RichTextLayoutPrivate.hpp>

#include <Torvik/sync/Guard.hpp>

#include <QtCore/QThread>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QGlyphRun>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QTextLayout>
#include <QtGui/QTextList>

#include <cmath>
#include <set>

namespace Glimra
{
  RichTextLayout::D::D(RichTextLayout* h) : host(h) {}

  RichTextLayout::D::~D() { delete document; }

  // A `QTextDocument` belongs to the thread that creates it, so a call from another thread clones
  // it there and deletes the old one. References obtained earlier dangle after that and must not
  // be kept.
  QTextDocument& RichTextLayout::D::documentForThisThread()
  {
    const Qt::HANDLE thread = QThread::currentThreadId();
    if (document && documentThread == thread)
      return *document;
    QTextDocument* made = document ? document->clone(nullptr) : new QTextDocument();
    delete document;
    document = made;
    documentThread = thread;
    // Unhinted design metrics make advances scale evenly with the font size, matching glyph images
    // that are made once at 128 pixels and scaled.
    QTextOption option = made->defaultTextOption();
    option.setUseDesignMetrics(true);
    made->setDefaultTextOption(option);
    QFont font = made->defaultFont();
    font.setHintingPreference(QFont::PreferNoHinting);
    made->setDefaultFont(font);
    // Made now, on the document's own thread: a copy made later on another
    // thread would otherwise create it there as a child of this document.
    made->documentLayout();
    // Connected last, so that the set-up above does not trigger `changed()`.
    connect(made, SIGNAL(contentsChanged()), this, SLOT(changed()));
    connect(made, SIGNAL(documentLayoutChanged()), this, SLOT(changed()));
    return *made;
  }

  // `generateInternal` edits the document itself, which lands here again; the `isGenerating()`
  // test keeps that from starting a nested generation.
  void RichTextLayout::D::changed()
  {
    host->setLayoutReady(false);
    if (host->autoGenerate() && !host->isGenerating())
      host->doGenerateInternal();
  }

  RichTextLayout::RichTextLayout() : RichTextLayout(Geomi::SizeT<float>(100, 100)) {}

  RichTextLayout::RichTextLayout(const Geomi::SizeT<float>& maximumSize)
    : TextLayout(maximumSize), m_d(std::make_unique<D>(this))
  {
  }

  // The new `D` is built for `other`, so after the swap `other` owns an empty document state that
  // already points back to it, and only this side's `host` needs correcting.
  RichTextLayout::RichTextLayout(RichTextLayout&& other)
    : TextLayout(std::move(other)), m_d(std::make_unique<D>(&other))
  {
    std::swap(m_d, other.m_d);
    m_d->host = this;
  }

  // The private parts are exchanged, so both back pointers must be set; otherwise document signals
  // would reach the wrong layout.
  RichTextLayout& RichTextLayout::operator=(RichTextLayout&& other)
  {
    TextLayout::operator=(std::move(other));
    std::swap(m_d, other.m_d);
    m_d->host = this;
    other.m_d->host = &other;
    return *this;
  }

  RichTextLayout::~RichTextLayout() = default;

  QTextDocument& RichTextLayout::document() { return m_d->documentForThisThread(); }

  // Returns an existing document whichever thread asks, so reading does not replace it; one is
  // created only if there is none.
  const QTextDocument& RichTextLayout::document() const
  {
    if (m_d->document)
      return *m_d->document;
    return m_d->documentForThisThread();
  }

  const QString& RichTextLayout::listBullet() const { return m_d->listBullet; }

  void RichTextLayout::setListBullet(const QString& bullet) { m_d->listBullet = bullet; }

  // Can be called repeatedly: while glyphs are still being made, later calls skip the layout stage
  // and only collect glyphs again.
  void RichTextLayout::generateInternal() const
  {
    Torvik::Guard guard(m_d->mutex);
    QTextDocument& doc = m_d->documentForThisThread();
    if (!isLayoutReady())
    {
      // The default font's hinting setting does not cover fragments with their own font, so each
      // one is rewritten. Moving the cursor with `KeepAnchor` selects exactly that fragment.
      QTextCursor cursor(&doc);
      for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it)
        {
          const QTextFragment fragment = it.fragment();
          if (!fragment.isValid())
            continue;
          QTextCharFormat format = fragment.charFormat();
          QFont font = format.font();
          font.setHintingPreference(QFont::PreferNoHinting);
          format.setFont(font);
          cursor.setPosition(fragment.position());
          cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
          cursor.setCharFormat(format);
        }
      doc.setTextWidth(qreal(maximumSize().width));
      const QSizeF size = doc.documentLayout()->documentSize();
      setBoundingBox(Geomi::RectT<float>(0, 0, float(size.width()), float(size.height())));
      // Set after the edits above, because each of them can mark the layout stale through
      // `changed()`.
      setLayoutReady(true);
      clearGlyphs();
    }
    if (isComplete())
      return;
    clearGlyphs();
    QAbstractTextDocumentLayout* documentLayout = doc.documentLayout();
    bool missing = false;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
    {
      const QTextLayout* layout = block.layout();
      const QRectF rect = documentLayout->blockBoundingRect(block);
      const Geomi::Vector2T<float> origin(float(rect.left()), float(rect.top()));
      for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it)
      {
        const QTextFragment fragment = it.fragment();
        if (!fragment.isValid())
          continue;
        const QTextCharFormat format = fragment.charFormat();
        const int stretch = format.intProperty(QTextFormat::FontStretch);
        for (int l = 0; l < layout->lineCount(); ++l)
        {
          // The range is relative to the block: a fragment at 120 in a block starting at 100 asks
          // from 20. Lines outside the fragment give no runs, so glyphs are paired with their own
          // format.
          const QList<QGlyphRun> runs =
            layout->lineAt(l).glyphRuns(fragment.position() - block.position(), fragment.length());
          // `|=` does not short-circuit, so one pass requests every glyph and all missing ones are
          // queued together.
          for (const QGlyphRun& run : runs)
            missing |= generateGlyphs(origin, run, stretch, &format);
        }
      }
    }

    // Lists: every list object of the document, each item with one bullet.
    std::set<int> objects;
    // Several formats can refer to one list, and the set makes sure its bullets are drawn once.
    // Other object types, such as tables, fail the cast below.
    const QVector<QTextFormat> formats = doc.allFormats();
    for (const QTextFormat& format : formats)
      if (format.objectIndex() >= 0)
        objects.insert(format.objectIndex());
    for (int objectIndex : objects)
    {
      const QTextList* list = qobject_cast<const QTextList*>(doc.object(objectIndex));
      if (!list)
        continue;
      const QTextListFormat listFormat = list->format();
      for (int i = 0; i < list->count(); ++i)
      {
        const QTextBlock block = list->item(i);
        const QRectF rect = documentLayout->blockBoundingRect(block);
        const bool rightToLeft = block.layout()->textOption().textDirection() == Qt::RightToLeft;
        const QFont font = block.charFormat().font();
        QTextLayout bullet(m_d->listBullet, font);
        bullet.beginLayout();
        QTextLine line = bullet.createLine();
        if (line.isValid())
        {
          line.setLineWidth(qreal(pointToPixelSize(float(font.pointSizeF()))));
          line.setPosition(QPointF(0, 0));
        }
        bullet.endLayout();
        const QRectF b = bullet.boundingRect();
        const float y = float(rect.top() - b.top());
        // The bullet ends half its width before the text. With indent width 40, indent 1, left
        // edge 0 and a bullet 8 wide, x = 40 - 12 = 28 and the bullet ends at 36. Right-to-left
        // text mirrors this past the right edge.
        const float x = rightToLeft
                          ? float(rect.right() + b.right() * 1.5)
                          : float(rect.left() + std::trunc(doc.indentWidth() * listFormat.indent()) - b.right() * 1.5);
        const int stretch = block.charFormat().intProperty(QTextFormat::FontStretch);
        const QList<QGlyphRun> runs = bullet.glyphRuns();
        for (const QGlyphRun& run : runs)
          missing |= generateGlyphs(Geomi::Vector2T<float>(x, y), run, stretch, nullptr);
      }
    }
    // Stays false while any glyph is missing, so the next call collects them again.
    setGlyphsReady(!missing);
  }
}
