// Postwick/MimeHtml.cpp - a text/html part in UTF-8.
#include <Postwick/MimeHtml.hpp>

// Stores the HTML in the inherited m_text, so apart from its content type the part works as a
// MimeText.
MimeHtml::MimeHtml(const QString& html) : MimeText(html) { m_contentType = QStringLiteral("text/html"); }

MimeHtml::~MimeHtml() = default;

void MimeHtml::setHtml(const QString& html) { m_text = html; }

const QString& MimeHtml::getHtml() const { return m_text; }
