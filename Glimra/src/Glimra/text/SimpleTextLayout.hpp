// Glimra/text/SimpleTextLayout.hpp - one plain text in one font, laid out with
// Qt's text layout, with style-value line height and letter spacing, a
// first-line indent, eliding, a coloured selection and vertical alignment; and
// the process-wide cache of such layouts, one per text, font, option, size and
// render thread.
#pragma once

#include <Glimra/text/TextLayout.hpp>

#include <Attrix/StyleValue.hpp>

#include <memory>

class QFont;
class QString;
class QTextLayout;
class QTextOption;

namespace Glimra
{
  class SimpleTextLayout : public TextLayout
  {
  public:
    /// Maximum size 100 x 100, empty text, the default font and option.
    SimpleTextLayout();
    SimpleTextLayout(const QString& text, const Geomi::SizeT<float>& maximumSize, const QFont& font,
                     const QTextOption& option);
    /// The other's text, font, option and settings; not laid out.
    SimpleTextLayout(const SimpleTextLayout& other);
    SimpleTextLayout(SimpleTextLayout&& other);
    SimpleTextLayout& operator=(SimpleTextLayout&& other);
    ~SimpleTextLayout() override;

    void generateInternal() const override;

    /// Line breaks ("\r\n", "\n", "\r") become U+2028.
    void setText(const QString& text);
    void setFont(const QFont& font);
    void setFontPixelSize(float pixels);
    void setTextOption(const QTextOption& option);
    void setLineHeight(const Attrix::StyleValue& lineHeight);
    void setLetterSpacing(const Attrix::StyleValue& letterSpacing);
    void setIndent(float indent);
    void setElideText(bool elide);
    void setSelection(const TextRange& selection);

    const QString& text() const;
    QFont font() const;
    float fontPixelSize() const;
    QTextOption textOption() const;
    const Attrix::StyleValue& lineHeight() const;
    const Attrix::StyleValue& letterSpacing() const;
    float indent() const;
    bool elideText() const;
    const TextRange& selection() const;
    /// The full text's width, also when it was elided.
    float untruncatedWidth() const;
    const QTextLayout& layout() const;
    QTextLayout& layout();

    /// The calling render thread's layout for these arguments, generated.
    /// Valid until unused for 40 seconds or `clearCache()`.
    static SimpleTextLayout& cachedLayout(const QString& text, const Geomi::SizeT<float>& maximumSize,
                                          const QFont& font, const QTextOption& option);
    static void clearCache();
    /// One run of the cache's purge task, for tests that drive the frame time.
    static void purgeCacheForTest();

  private:
    void layoutText() const;

    class D;
    std::unique_ptr<D> m_d;
  };
}
