/*
 * Forwards each operation on an element handle to the implementation it shares with its copies, so
 * a change made through one copy shows in the others. Appending unwraps the child handle first and
 * skips a null one.
 */
#include <Attrix/ArchiveElement.hpp>

#include <Attrix/XMLArchiveElement.hpp>

#include <QtCore/QString>

namespace Attrix
{
  ArchiveElementImpl::~ArchiveElementImpl() = default;

  ArchiveElement::ArchiveElement(std::shared_ptr<ArchiveElementImpl> impl) : impl_(std::move(impl)) {}

  void ArchiveElement::add(const ArchiveElement& child)
  {
    if (child.impl_)
    {
      impl_->add(*child.impl_);
    }
  }

  void ArchiveElement::add(const QString& name, const QString& value) { impl_->add(name, value); }

  ArchiveIterator ArchiveElement::children() const { return impl_->children(); }

  QString ArchiveElement::get() const { return impl_->get(); }

  QString ArchiveElement::get(const QString& name) const { return impl_->get(name); }

  void ArchiveElement::set(const QString& text) { impl_->set(text); }

  QString ArchiveElement::name() const { return impl_->name(); }

  void ArchiveElement::setName(const QString& name) { impl_->setName(name); }

  DOMElement* ArchiveElement::xml() const
  {
    // The cast gives null both for an empty handle and for an element of another archive kind, so
    // either case returns null.
    auto* element = dynamic_cast<XMLArchiveElement*>(impl_.get());
    return element ? element->xml() : nullptr;
  }
}
