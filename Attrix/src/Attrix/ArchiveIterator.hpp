// Attrix/ArchiveIterator.hpp - iteration over the child elements of an archive
// element.
#pragma once

#include <memory>

namespace Attrix
{
  class ArchiveElement;

  /// What an archive implementation provides to walk a list of elements.
  class ArchiveIteratorImpl
  {
  public:
    virtual ~ArchiveIteratorImpl();
    /// The element at the current position; a null element past the end.
    virtual ArchiveElement element() const = 0;
    virtual void next() = 0;
    /// True while a position is current.
    virtual bool isValid() const = 0;
    virtual bool equals(const ArchiveIteratorImpl& other) const = 0;
  };

  /// A value handle on an iterator implementation. Copies share the position:
  /// advancing one copy advances the other.
  ///
  ///   for (ArchiveIterator it = element.children(); it; ++it) use(*it);
  class ArchiveIterator
  {
  public:
    ArchiveIterator() = default;
    explicit ArchiveIterator(std::shared_ptr<ArchiveIteratorImpl> impl);

    /// True when an implementation is held and it stands at an element.
    explicit operator bool() const;
    /// The current element; a null element when no implementation is held.
    ArchiveElement operator*() const;
    /// Advances; does nothing without an implementation.
    ArchiveIterator& operator++();
    /// Both hold implementations that are equal, or both hold none.
    bool operator==(const ArchiveIterator& other) const;
    bool operator!=(const ArchiveIterator& other) const { return !(*this == other); }

  private:
    std::shared_ptr<ArchiveIteratorImpl> impl_;
  };
}
