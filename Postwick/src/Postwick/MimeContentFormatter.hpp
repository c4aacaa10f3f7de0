// Postwick/MimeContentFormatter.hpp - breaks encoded part content into lines.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

class MimeContentFormatter : public QObject
{
  Q_OBJECT

public:
  explicit MimeContentFormatter(int maxLength = 76);
  ~MimeContentFormatter() override;

  void setMaxLength(int length);
  [[nodiscard]] int getMaxLength() const;

  /// Without `quotedPrintable`: CR LF after every `maxLength` characters (the
  /// Base64 form). With it: a soft line break ("=" CR LF) so that no line
  /// exceeds `maxLength` characters with its "=", never inside an "=XX"
  /// escape; a line feed of the text starts a new line.
  [[nodiscard]] QString format(const QString& content, bool quotedPrintable = false) const;

private:
  int m_maxLength;
};
