// Attrix/DOMElement.hpp - a thin wrapper over one element of a Qt XML document.
#pragma once

#include <QtCore/QList>
#include <QtXml/QDomElement>

#include <cstdio>

class QString;

namespace Attrix
{
  /// A handle to a node of an XML document, or to nothing (a null element).
  /// Copies refer to the same node; nothing is duplicated. A moved-from element
  /// may only be destroyed or assigned.
  class DOMElement
  {
  public:
    DOMElement() = default;
    explicit DOMElement(const QDomElement& element);
    DOMElement(const DOMElement& other) = default;
    DOMElement(DOMElement&& other) noexcept;
    DOMElement& operator=(const DOMElement& other) = default;
    /// Exchanges the two handles.
    DOMElement& operator=(DOMElement&& other) noexcept;
    ~DOMElement();

    bool isNull() const;
    /// The tag name; empty for a null element.
    QString getTagName() const;
    void setTagName(const QString& name);
    /// The property value, empty when absent; logs an error on a null element.
    QString getAttribute(const QString& name) const;
    bool hasAttribute(const QString& name) const;
    void setAttribute(const QString& name, const QString& value);
    /// All text inside the element, at any depth; logs an error on a null element.
    QString getTextContent() const;
    /// Replaces the first text node by a new one appended as the last child;
    /// logs an error on a null element.
    void setTextContent(const QString& text);
    /// Appends `child` as the last child node; a child of another document is
    /// refused with an error logged.
    void appendChild(const DOMElement& child);
    /// The child elements (other node kinds skipped), in document order.
    QList<DOMElement> getChildNodes() const;
    /// The child elements whose tag is exactly `name`, in order.
    QList<DOMElement> selectChildNodes(const QString& name) const;
    /// The first child element whose tag is exactly `name`, else a null element.
    DOMElement getChildNode(const QString& name) const;
    /// Writes a readable outline of the element and its descendants.
    void dumpInfo(FILE* stream, int depth) const;

    const QDomElement& qDomElement() const { return element_; }

  private:
    QDomElement element_;
  };
}
