#include <Attrix/DOMDocument.hpp>

#include <Attrix/DOMElement.hpp>

#include <Torvik/FileUtils.hpp>
#include <Torvik/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtXml/QDomDocument>

namespace Attrix
{
  namespace
  {
    // Every written document is indented by one space per nesting level.
    constexpr int kIndent = 1;

    // Drops an XML declaration that was read, so that the text written later is
    // plain UTF-8 without a declaration (one that named another encoding would
    // otherwise be written back over UTF-8 bytes).
    void removeDeclaration(QDomDocument& document)
    {
      for (QDomNode node = document.firstChild(); !node.isNull(); node = node.nextSibling())
      {
        if (node.isProcessingInstruction() && node.toProcessingInstruction().target() == QLatin1String("xml"))
        {
          document.removeChild(node);
          return;
        }
      }
    }
  }

  struct DOMDocument::D
  {
    QDomDocument document;
  };

  DOMDocument::DOMDocument() : d(std::make_unique<D>()) {}

  DOMDocument::~DOMDocument() = default;

  DOMDocument* DOMDocument::createDocument()
  {
    auto* document = new DOMDocument();
    document->d->document = QDomDocument(QStringLiteral("zorvdoc"));
    return document;
  }

  DOMElement DOMDocument::createElement(const QString& name)
  {
    return DOMElement(d->document.createElement(name));
  }

  void DOMDocument::appendChild(DOMElement element)
  {
    if (element.isNull())
    {
      return;
    }
    // A node of another document would keep pointing at that document, which
    // may be gone before this one.
    if (element.qDomElement().ownerDocument() != d->document)
    {
      Torvik::Trace::error("DOMDocument::appendChild # element <%s> belongs to another document",
                           element.getTagName().toUtf8().constData());
      return;
    }
    d->document.appendChild(element.qDomElement());
  }

  DOMElement DOMDocument::getDocumentElement() const
  {
    return DOMElement(d->document.documentElement());
  }

  bool DOMDocument::readFromFile(const QString& path, bool /*flag*/)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
      return false;
    }
    QString message;
    int line = 0;
    int column = 0;
    if (!d->document.setContent(&file, false, &message, &line, &column))
    {
      Torvik::Trace::error("DOMDocument::readFromFile # Cannot read file %s, line %d: %s", path.toUtf8().constData(),
                           line, message.toUtf8().constData());
      return false;
    }
    removeDeclaration(d->document);
    return true;
  }

  bool DOMDocument::readFromMem(const QByteArray& data)
  {
    QString message;
    int line = 0;
    int column = 0;
    if (!d->document.setContent(data, false, &message, &line, &column))
    {
      Torvik::Trace::error("DOMDocument::readFromMem # Cannot parse line %d: %s", line, message.toUtf8().constData());
      return false;
    }
    removeDeclaration(d->document);
    return true;
  }

  bool DOMDocument::writeToFile(const QString& path) const
  {
    QByteArray text;
    writeToMem(text);
    return Torvik::FileUtils::writeTextFile(path.toUtf8().constData(), text.constData());
  }

  bool DOMDocument::writeToMem(QByteArray& out) const
  {
    // A document without elements is written as nothing, not even its type.
    if (d->document.documentElement().isNull())
    {
      out.clear();
      return true;
    }
    out = d->document.toByteArray(kIndent);
    return true;
  }
}
