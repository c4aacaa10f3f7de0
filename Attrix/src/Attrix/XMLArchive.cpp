/*
 * Implements the archive interface by forwarding to a shared DOM document and wrapping its nodes
 * in XMLArchiveElement handles. New elements are made by the document and join its top level
 * through setRoot. Cleaning a name is a separate step that callers with arbitrary text run before
 * createElement.
 */
#include <Attrix/XMLArchive.hpp>

#include <Attrix/DOMDocument.hpp>
#include <Attrix/DOMElement.hpp>
#include <Attrix/XMLArchiveElement.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace Attrix
{
  namespace
  {
    bool isAsciiLetter(QChar c)
    {
      // Plain range tests, because QChar::isLetter also accepts letters outside ASCII.
      return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
    }

    bool canStartName(QChar c) { return isAsciiLetter(c) || c == QLatin1Char(':') || c == QLatin1Char('_'); }

    bool canContinueName(QChar c)
    {
      // Digits, '-' and '.' are accepted only after the first character.
      return canStartName(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') ||
             c == QLatin1Char('.');
    }
  }

  XMLArchive::XMLArchive(SerializationOptions options) : Archive(options), document_(DOMDocument::createDocument()) {}

  // Copies the shared pointer, so a change made through one copy shows in the other.
  XMLArchive::XMLArchive(const XMLArchive& other) = default;

  XMLArchive& XMLArchive::operator=(const XMLArchive& other) = default;

  XMLArchive::~XMLArchive() = default;

  ArchiveElement XMLArchive::createElement(const QString& name)
  {
    return XMLArchiveElement::create(document_->createElement(name));
  }

  ArchiveElement XMLArchive::root() const { return XMLArchiveElement::create(document_->getDocumentElement()); }

  void XMLArchive::setRoot(ArchiveElement element)
  {
    // A null handle, or one whose xml() gives null, leaves the document unchanged.
    const DOMElement* domElement = element.isNull() ? nullptr : element.xml();
    if (domElement)
    {
      document_->appendChild(*domElement);
    }
  }

  bool XMLArchive::writeToFile(const QString& path) const { return document_->writeToFile(path); }

  bool XMLArchive::writeToMem(QByteArray& out) const { return document_->writeToMem(out); }

  bool XMLArchive::readFromFile(const QString& path) { return document_->readFromFile(path, false); }

  bool XMLArchive::readFromMem(const QByteArray& data) { return document_->readFromMem(data); }

  DOMDocument* XMLArchive::xml() { return document_.get(); }

  QString XMLArchive::cleanElementName(const QString& name)
  {
    if (name.isEmpty())
    {
      return QStringLiteral("_");
    }
    // "1st item" becomes "_st_item". Different names can give the same result: "a b" and "a_b"
    // both end as "a_b".
    QString clean = name;
    if (!canStartName(clean[0]))
    {
      clean[0] = QLatin1Char('_');
    }
    for (int i = 1; i < clean.size(); ++i)
    {
      if (!canContinueName(clean[i]))
      {
        clean[i] = QLatin1Char('_');
      }
    }
    return clean;
  }
}
