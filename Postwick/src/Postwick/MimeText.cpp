// Postwick/MimeText.cpp - a text/plain part in UTF-8.
#include <Postwick/MimeText.hpp>

MimeText::MimeText(const QString& text) : m_text(text)
{
  m_contentType = QStringLiteral("text/plain");
  m_charset = QStringLiteral("utf-8");
  m_encoding = EightBitEncoding;
}

MimeText::~MimeText() = default;

void MimeText::setText(const QString& text) { m_text = text; }

const QString& MimeText::getText() const { return m_text; }

void MimeText::prepare()
{
  m_content = m_text.toUtf8();
  MimePart::prepare();
}
