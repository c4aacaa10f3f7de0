// Postwick/MimeFile.hpp - a part holding the bytes of a file, in Base64.
#pragma once

#include <Postwick/MimePart.hpp>

class QFile;

class MimeFile : public MimePart
{
  Q_OBJECT

public:
  /// The bytes themselves, named `fileName`.
  MimeFile(const QByteArray& stream, const QString& fileName);
  /// The file is read at every preparation and not owned; it is named by
  /// its file name without folders.
  explicit MimeFile(QFile* file);
  ~MimeFile() override;

  /// Reads the file (when there is one) into the content; a file that cannot
  /// be opened gives empty content.
  void prepare() override;

protected:
  QFile* m_file = nullptr;
};
