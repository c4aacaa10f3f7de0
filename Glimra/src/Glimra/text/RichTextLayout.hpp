// Glimra/text/RichTextLayout.hpp - a Qt rich-text document (paragraphs,
// coloured and linked character formats, lists) drawn through the glyph
// groups of the text layout base. Qt lays the document out; this layout turns
// its glyph runs into quads and adds the bullets of list items itself.
#pragma once

#include <Glimra/text/TextLayout.hpp>

#include <memory>

class QString;
class QTextDocument;

namespace Glimra
{
  class RichTextLayout : public TextLayout
  {
  public:
    /// Maximum size 100 x 100.
    RichTextLayout();
    explicit RichTextLayout(const Geomi::SizeT<float>& maximumSize);
    RichTextLayout(RichTextLayout&& other);
    RichTextLayout& operator=(RichTextLayout&& other);
    ~RichTextLayout() override;

    /// The document of the calling thread: a thread other than the one it was
    /// made for gets a copy, and the old document is deleted.
    QTextDocument& document();
    /// The existing document, or a new one when there is none yet.
    const QTextDocument& document() const;
    /// The text in front of every list item ("∙" at first); used from the
    /// next glyph pass on, without invalidating the layout.
    const QString& listBullet() const;
    void setListBullet(const QString& bullet);

    class D;

  private:
    void generateInternal() const override;

    std::unique_ptr<D> m_d;
  };
}
