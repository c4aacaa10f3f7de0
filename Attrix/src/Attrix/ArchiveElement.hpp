// Attrix/ArchiveElement.hpp - one element of an archive: a name, named string
// properties, a text and child elements.
#pragma once

#include <Attrix/ArchiveIterator.hpp>

#include <memory>

class QString;

namespace Attrix
{
  class DOMElement;

  /// What an archive implementation provides for one element.
  class ArchiveElementImpl
  {
  public:
    virtual ~ArchiveElementImpl();
    /// Sets the named string property.
    virtual void add(const QString& name, const QString& value) = 0;
    /// Appends a child element (of the same kind of archive).
    virtual void add(const ArchiveElementImpl& child) = 0;
    virtual ArchiveIterator children() const = 0;
    /// The element's text.
    virtual QString get() const = 0;
    /// The named property, the empty string when absent.
    virtual QString get(const QString& name) const = 0;
    /// Replaces the element's text.
    virtual void set(const QString& text) = 0;
    virtual QString name() const = 0;
    virtual void setName(const QString& name) = 0;
  };

  /// A value handle on an element: copies share the same element. A default
  /// handle holds nothing and is null; every forwarding operation requires a
  /// non-null handle (test `isNull` first).
  class ArchiveElement
  {
  public:
    ArchiveElement() = default;
    explicit ArchiveElement(std::shared_ptr<ArchiveElementImpl> impl);

    bool isNull() const { return !impl_; }

    /// Appends `child`; a null child is ignored.
    void add(const ArchiveElement& child);
    /// Sets the named string property.
    void add(const QString& name, const QString& value);
    ArchiveIterator children() const;
    /// The element's text.
    QString get() const;
    /// The named property, the empty string when absent.
    QString get(const QString& name) const;
    /// Replaces the element's text.
    void set(const QString& text);
    QString name() const;
    void setName(const QString& name);

    /// The wrapped DOM element of an XML element; null otherwise.
    DOMElement* xml() const;

  private:
    std::shared_ptr<ArchiveElementImpl> impl_;
  };
}
