// Postwick/MimeAttachment.hpp - a file part shown as an attachment.
#pragma once

#include <Postwick/MimeFile.hpp>

class MimeAttachment : public MimeFile
{
  Q_OBJECT

public:
  MimeAttachment(const QByteArray& stream, const QString& fileName);
  explicit MimeAttachment(QFile* file);
  ~MimeAttachment() override;

  /// Adds the line "Content-disposition: attachment" (once, however often the
  /// part is prepared), then reads the file.
  void prepare() override;

private:
  bool m_dispositionAdded = false;
};
