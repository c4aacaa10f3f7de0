/*
 * Forwards iteration to an implementation object and treats an iterator without one as finished:
 * it tests false, yields a null element and ignores increments.
 */
#include <Attrix/ArchiveIterator.hpp>

#include <Attrix/ArchiveElement.hpp>

namespace Attrix
{
  ArchiveIteratorImpl::~ArchiveIteratorImpl() = default;

  ArchiveIterator::ArchiveIterator(std::shared_ptr<ArchiveIteratorImpl> impl) : impl_(std::move(impl)) {}

  ArchiveIterator::operator bool() const { return impl_ && impl_->isValid(); }

  ArchiveElement ArchiveIterator::operator*() const
  {
    if (!impl_)
    {
      return ArchiveElement();
    }
    return impl_->element();
  }

  ArchiveIterator& ArchiveIterator::operator++()
  {
    if (impl_)
    {
      impl_->next();
    }
    return *this;
  }

  bool ArchiveIterator::operator==(const ArchiveIterator& other) const
  {
    if (impl_ && other.impl_)
    {
      return impl_->equals(*other.impl_);
    }
    // Two empty iterators are equal; an empty one differs from any that has an implementation,
    // even an exhausted one.
    return !impl_ && !other.impl_;
  }
}
