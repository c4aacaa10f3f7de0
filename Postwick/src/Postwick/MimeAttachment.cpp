// Postwick/MimeAttachment.cpp - a file part shown as an attachment.
#include <Postwick/MimeAttachment.hpp>

// Puts a disposition line among the part's headers on the first prepare(), then passes each call
// on to the base class, which loads the content.
MimeAttachment::MimeAttachment(const QByteArray& stream, const QString& fileName) : MimeFile(stream, fileName) {}

MimeAttachment::MimeAttachment(QFile* file) : MimeFile(file) {}

MimeAttachment::~MimeAttachment() = default;

void MimeAttachment::prepare()
{
  if (!m_dispositionAdded)
  {
    addHeaderLine(QStringLiteral("Content-disposition: attachment"));
    m_dispositionAdded = true;
  }
  MimeFile::prepare();
}
