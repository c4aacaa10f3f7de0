// Postwick/MimeHtml.hpp - a text/html part in UTF-8.
#pragma once

#include <Postwick/MimeText.hpp>

class MimeHtml : public MimeText
{
  Q_OBJECT

public:
  explicit MimeHtml(const QString& html = QString());
  ~MimeHtml() override;

  void setHtml(const QString& html);
  [[nodiscard]] const QString& getHtml() const;
};
