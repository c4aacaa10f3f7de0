// Postwick/MimeInlineFile.cpp - a file part shown inline.
#include <Postwick/MimeInlineFile.hpp>

// Adds its disposition line on the first prepare() only; the base class loads the file on each
// call.
MimeInlineFile::MimeInlineFile(QFile* file) : MimeFile(file) {}

MimeInlineFile::~MimeInlineFile() = default;

void MimeInlineFile::prepare()
{
  if (!m_dispositionAdded)
  {
    addHeaderLine(QStringLiteral("Content-Disposition: inline"));
    m_dispositionAdded = true;
  }
  MimeFile::prepare();
}
