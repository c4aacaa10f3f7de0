// Postwick/MimeInlineFile.hpp - a file part shown inline.
#pragma once

#include <Postwick/MimeFile.hpp>

class MimeInlineFile : public MimeFile
{
  Q_OBJECT

public:
  explicit MimeInlineFile(QFile* file);
  ~MimeInlineFile() override;

  /// Adds the line "Content-Disposition: inline" (once), then reads the file.
  void prepare() override;

private:
  bool m_dispositionAdded = false;
};
