/*
 * Maps archive elements and their iterators onto DOM element handles. Named values are stored as
 * attributes and the unnamed one as text content. An iterator copies the parent handle and the
 * child list when it is made, so walking it never goes back to the archive element; each entry is
 * wrapped in a new archive element on request.
 */
#include <Attrix/XMLArchiveElement.hpp>

#include <QtCore/QString>

namespace Attrix
{
  XMLArchiveElement::XMLArchiveElement(const DOMElement& element) : domElement_(element) {}

  XMLArchiveElement::~XMLArchiveElement() = default;

  ArchiveElement XMLArchiveElement::create(const DOMElement& element)
  {
    return ArchiveElement(std::make_shared<XMLArchiveElement>(element));
  }

  void XMLArchiveElement::add(const QString& name, const QString& value) { domElement_.setAttribute(name, value); }

  void XMLArchiveElement::add(const ArchiveElementImpl& child)
  {
    const auto* xmlChild = dynamic_cast<const XMLArchiveElement*>(&child);
    if (!xmlChild)
    {
      return;
    }
    domElement_.appendChild(xmlChild->domElement_);
  }

  ArchiveIterator XMLArchiveElement::children() const { return ArchiveIterator(std::make_shared<XMLIterator>(this)); }

  QString XMLArchiveElement::get() const { return domElement_.getTextContent(); }

  QString XMLArchiveElement::get(const QString& name) const { return domElement_.getAttribute(name); }

  void XMLArchiveElement::set(const QString& text) { domElement_.setTextContent(text); }

  QString XMLArchiveElement::name() const { return domElement_.getTagName(); }

  void XMLArchiveElement::setName(const QString& name) { domElement_.setTagName(name); }

  // Members are initialised in declaration order, so snapshot_ can read parent_ and valid_ can
  // read snapshot_. An element without children starts out invalid.
  XMLArchiveElement::XMLIterator::XMLIterator(const XMLArchiveElement* owner)
    : parent_(owner->domElement_), snapshot_(parent_.getChildNodes()), valid_(!snapshot_.isEmpty())
  {
  }

  XMLArchiveElement::XMLIterator::~XMLIterator() = default;

  ArchiveElement XMLArchiveElement::XMLIterator::element() const
  {
    // Past the end current_ equals the snapshot's size, so no entry may be read there.
    if (!valid_)
    {
      return ArchiveElement();
    }
    return XMLArchiveElement::create(snapshot_[current_]);
  }

  void XMLArchiveElement::XMLIterator::next()
  {
    if (!valid_)
    {
      return;
    }
    // With two children current_ goes 0, 1, 2 and valid_ turns false at 2; further calls change
    // nothing.
    ++current_;
    valid_ = current_ < snapshot_.size();
  }

  bool XMLArchiveElement::XMLIterator::isValid() const { return valid_; }

  bool XMLArchiveElement::XMLIterator::equals(const ArchiveIteratorImpl& other) const
  {
    const auto* xmlOther = dynamic_cast<const XMLIterator*>(&other);
    // After this test both iterators have the same validity, so checking valid_ alone also covers
    // the indexing of the other snapshot.
    if (!xmlOther || xmlOther->valid_ != valid_)
    {
      return false;
    }
    if (!valid_)
    {
      // Both past the end of the children of the same element.
      return xmlOther->parent_.qDomElement() == parent_.qDomElement();
    }
    // The node is compared as well as the position, since snapshots taken at different times can
    // hold different nodes at one index.
    return xmlOther->current_ == current_ &&
           xmlOther->snapshot_[current_].qDomElement() == snapshot_[current_].qDomElement();
  }
}
