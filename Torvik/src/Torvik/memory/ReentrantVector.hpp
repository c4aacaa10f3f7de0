// Torvik/memory/ReentrantVector.hpp - a growable array that may be changed while it
// is being walked.
//
// A walker registers an Iterator (an index into the array) for the time of
// its walk. Erasing element e shifts the elements after it down by one,
// decrements every registered index above e and sets the erased flag of every
// iterator at e; inserting at a increments every registered index that is at
// least a. When the array is destroyed, iterators still registered lose their
// array. Nothing here is locked: array and iterators belong to one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace Torvik
{
  template <typename T>
  class ReentrantVector
  {
  public:
    /// An index that follows insertions and erasures of its array.
    class Iterator
    {
    public:
      Iterator(ReentrantVector& array, std::size_t index) : array_(&array), index_(index)
      {
        array.iterators_.push_back(this);
      }
      ~Iterator() { unregister(); }
      Iterator(const Iterator&) = delete;
      Iterator& operator=(const Iterator&) = delete;

      /// Null once the array is gone.
      ReentrantVector* array() const { return array_; }
      std::size_t index() const { return index_; }
      void setIndex(std::size_t index) { index_ = index; }
      /// True when the element under the iterator was erased.
      bool erased() const { return erased_; }
      void clearErased() { erased_ = false; }

      /// Ends the registration early; the iterator keeps its index.
      void unregister()
      {
        if (!array_)
          return;
        auto& list = array_->iterators_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        array_ = nullptr;
      }

    private:
      friend class ReentrantVector;
      ReentrantVector* array_;
      std::size_t index_;
      bool erased_ = false;
    };

    ReentrantVector() = default;
    ReentrantVector(const ReentrantVector&) = delete;
    ReentrantVector& operator=(const ReentrantVector&) = delete;
    ~ReentrantVector()
    {
      for (Iterator* it : iterators_)
        it->array_ = nullptr;
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    T& operator[](std::size_t i) { return items_[i]; }
    const T& operator[](std::size_t i) const { return items_[i]; }
    T& back() { return items_.back(); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

    /// Inserts at index a (a <= size()); registered indices >= a move up.
    template <typename... Args>
    T& emplace(std::size_t a, Args&&... args)
    {
      auto pos = items_.emplace(items_.begin() + std::ptrdiff_t(a), std::forward<Args>(args)...);
      for (Iterator* it : iterators_)
        if (it->index_ >= a)
          ++it->index_;
      return *pos;
    }
    template <typename... Args>
    T& emplaceBack(Args&&... args)
    {
      return emplace(items_.size(), std::forward<Args>(args)...);
    }

    /// Erases element e (e < size()).
    void erase(std::size_t e)
    {
      items_.erase(items_.begin() + std::ptrdiff_t(e));
      for (Iterator* it : iterators_)
      {
        if (it->index_ > e)
          --it->index_;
        else if (it->index_ == e)
          it->erased_ = true;
      }
    }

  private:
    std::vector<T> items_;
    std::vector<Iterator*> iterators_;
  };
}
