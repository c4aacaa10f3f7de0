// Postwick/MimeText.hpp - a text/plain part in UTF-8.
#pragma once

#include <Postwick/MimePart.hpp>

class MimeText : public MimePart
{
  Q_OBJECT

public:
  explicit MimeText(const QString& text = QString());
  ~MimeText() override;

  void setText(const QString& text);
  [[nodiscard]] const QString& getText() const;

  /// The content becomes the UTF-8 bytes of the text.
  void prepare() override;

protected:
  QString m_text;
};
