// Postwick/MimeFile.cpp - a part holding the bytes of a file, in Base64.
#include <Postwick/MimeFile.hpp>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

// Takes its content either from a byte array once, at construction, or from a QFile anew in each
// prepare(), before MimePart::prepare() runs.
MimeFile::MimeFile(const QByteArray& stream, const QString& fileName)
{
  m_contentType = QStringLiteral("application/octet-stream");
  m_encoding = Base64Encoding;
  m_content = stream;
  m_contentName = fileName;
}

MimeFile::MimeFile(QFile* file) : m_file(file)
{
  m_contentType = QStringLiteral("application/octet-stream");
  m_encoding = Base64Encoding;
  if (file)
    m_contentName = QFileInfo(file->fileName()).fileName();
}

MimeFile::~MimeFile() = default;

void MimeFile::prepare()
{
  if (m_file)
  {
    // Cleared first, so that a failed open does not leave the bytes of an earlier preparation.
    m_content.clear();
    if (m_file->open(QIODevice::ReadOnly))
    {
      m_content = m_file->readAll();
      m_file->close();
    }
  }
  MimePart::prepare();
}
