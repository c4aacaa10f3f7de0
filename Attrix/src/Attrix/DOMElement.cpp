#include <Attrix/DOMElement.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QString>
#include <QtXml/QDomNodeList>

#include <utility>

namespace Attrix
{
  namespace
  {
    // Texts up to this length are printed whole by dumpInfo; others are cut.
    constexpr int kDumpTextLength = 100;
  }

  DOMElement::DOMElement(const QDomElement& element) : element_(element) {}

  DOMElement::DOMElement(DOMElement&& other) noexcept : element_(std::move(other.element_)) {}

  DOMElement& DOMElement::operator=(DOMElement&& other) noexcept
  {
    std::swap(element_, other.element_);
    return *this;
  }

  DOMElement::~DOMElement() = default;

  bool DOMElement::isNull() const { return element_.isNull(); }

  QString DOMElement::getTagName() const { return element_.tagName(); }

  void DOMElement::setTagName(const QString& name) { element_.setTagName(name); }

  QString DOMElement::getAttribute(const QString& name) const
  {
    if (element_.isNull())
    {
      Torvik::Trace::error("DOMElement::getAttribute # can not get attribute from a null element");
      return QString();
    }
    return element_.attribute(name);
  }

  bool DOMElement::hasAttribute(const QString& name) const { return !element_.isNull() && element_.hasAttribute(name); }

  void DOMElement::setAttribute(const QString& name, const QString& value) { element_.setAttribute(name, value); }

  QString DOMElement::getTextContent() const
  {
    if (element_.isNull())
    {
      Torvik::Trace::error("DOMElement::getTextContent # can not get content of a null element");
      return QString();
    }
    return element_.text();
  }

  void DOMElement::setTextContent(const QString& text)
  {
    if (element_.isNull())
    {
      Torvik::Trace::error("DOMElement::setTextContent # can not set content of a null element");
      return;
    }
    // Only the first text node is replaced; the serializers never write more.
    for (QDomNode child = element_.firstChild(); !child.isNull(); child = child.nextSibling())
    {
      if (child.isText())
      {
        element_.removeChild(child);
        break;
      }
    }
    element_.appendChild(element_.ownerDocument().createTextNode(text));
  }

  void DOMElement::appendChild(const DOMElement& child)
  {
    // A node of another document would keep pointing at that document, which
    // may be gone before this one.
    if (!element_.isNull() && !child.element_.isNull() && child.element_.ownerDocument() != element_.ownerDocument())
    {
      Torvik::Trace::error("DOMElement::appendChild # element <%s> belongs to another document",
                           child.element_.tagName().toUtf8().constData());
      return;
    }
    element_.appendChild(child.element_);
  }

  QList<DOMElement> DOMElement::getChildNodes() const
  {
    QList<DOMElement> result;
    for (QDomElement child = element_.firstChildElement(); !child.isNull(); child = child.nextSiblingElement())
    {
      result.append(DOMElement(child));
    }
    return result;
  }

  QList<DOMElement> DOMElement::selectChildNodes(const QString& name) const
  {
    QList<DOMElement> result;
    for (QDomElement child = element_.firstChildElement(name); !child.isNull(); child = child.nextSiblingElement(name))
    {
      result.append(DOMElement(child));
    }
    return result;
  }

  DOMElement DOMElement::getChildNode(const QString& name) const
  {
    return DOMElement(element_.firstChildElement(name));
  }

  void DOMElement::dumpInfo(FILE* stream, int depth) const
  {
    const QList<DOMElement> children = getChildNodes();
    const QByteArray indent(2 * qMax(depth, 0), ' ');
    const QString text = element_.text();
    QByteArray shown;
    if (text.size() > 0 && text.size() < kDumpTextLength)
    {
      shown = text.toUtf8();
    }
    else
    {
      shown = text.left(kDumpTextLength).toUtf8() + "...";
    }
    std::fprintf(stream, "%sNODE <%s> (%d children, %d deep) TEXT = \"%s\"\n", indent.constData(),
                 element_.tagName().toUtf8().constData(), int(children.size()), depth, shown.constData());
    std::fflush(stream);
    for (int i = 0; i < children.size(); ++i)
    {
      std::fprintf(stream, "%sChild %d/%d\n", indent.constData(), i + 1, int(children.size()));
      children[i].dumpInfo(stream, depth + 1);
    }
  }
}
