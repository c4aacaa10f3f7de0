// Attrix/XMLArchiveElement.hpp - the archive element of the XML archive.
#pragma once

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/DOMElement.hpp>

namespace Attrix
{
  /// An archive element over a node of an XML document.
  class XMLArchiveElement : public ArchiveElementImpl
  {
  public:
    class XMLIterator;

    explicit XMLArchiveElement(const DOMElement& element);
    XMLArchiveElement(const XMLArchiveElement& other) = default;
    XMLArchiveElement(XMLArchiveElement&& other) noexcept = default;
    XMLArchiveElement& operator=(const XMLArchiveElement& other) = default;
    XMLArchiveElement& operator=(XMLArchiveElement&& other) noexcept = default;
    ~XMLArchiveElement() override;

    /// An element handle that owns a new XML element over `element`.
    static ArchiveElement create(const DOMElement& element);

    // ArchiveElementImpl
    void add(const QString& name, const QString& value) override;
    /// Appends `child` when it is an XML element; does nothing otherwise.
    void add(const ArchiveElementImpl& child) override;
    /// Iterates a snapshot of the child elements taken now.
    ArchiveIterator children() const override;
    QString get() const override;
    QString get(const QString& name) const override;
    void set(const QString& text) override;
    QString name() const override;
    void setName(const QString& name) override;

    DOMElement* xml() { return &domElement_; }
    const DOMElement* xml() const { return &domElement_; }

  private:
    DOMElement domElement_;
  };

  /// Walks the child elements that an element had when the iterator was made.
  /// It holds its own handle on the parent element, so it stays usable (and
  /// comparable) after the archive element it was made from is gone, for as
  /// long as the document lives.
  class XMLArchiveElement::XMLIterator : public ArchiveIteratorImpl
  {
  public:
    explicit XMLIterator(const XMLArchiveElement* owner);
    ~XMLIterator() override;

    // ArchiveIteratorImpl
    ArchiveElement element() const override;
    void next() override;
    bool isValid() const override;
    /// Both are XML iterators at the same entry of the same snapshot.
    bool equals(const ArchiveIteratorImpl& other) const override;

  private:
    DOMElement parent_;
    QList<DOMElement> snapshot_;
    qsizetype current_ = 0;
    bool valid_ = false;
  };
}
