// Attrix/ArrayMap.hpp - a small map kept as a vector of (key, value) pairs.
//
// The base runtime has no such container yet; this one lives here until it
// does. Pairs stay in insertion order, lookup is linear, and keys are not
// forced unique (lookups return the first matching pair), which is what a
// node's child list needs: few entries, cheap iteration, stable order.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

namespace Attrix
{
  template <typename K, typename V>
  class ArrayMap
  {
  public:
    using value_type = std::pair<K, V>;
    using Storage = std::vector<value_type>;
    using iterator = typename Storage::iterator;
    using const_iterator = typename Storage::const_iterator;

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    int size() const { return static_cast<int>(items_.size()); }
    bool isEmpty() const { return items_.empty(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }
    void reserve(int n) { items_.reserve(static_cast<size_t>(n)); }

    const value_type& at(int index) const { return items_[static_cast<size_t>(index)]; }
    value_type& at(int index) { return items_[static_cast<size_t>(index)]; }
    const value_type& front() const { return items_.front(); }

    /// Appends a pair, without looking for an existing one with that key.
    void append(const K& key, const V& value) { items_.emplace_back(key, value); }

    /// The first pair with that key, or end().
    iterator find(const K& key)
    {
      return std::find_if(items_.begin(), items_.end(), [&](const value_type& p) { return p.first == key; });
    }
    const_iterator find(const K& key) const
    {
      return std::find_if(items_.begin(), items_.end(), [&](const value_type& p) { return p.first == key; });
    }
    /// The first pair whose value is `value`, or end().
    iterator findValue(const V& value)
    {
      return std::find_if(items_.begin(), items_.end(), [&](const value_type& p) { return p.second == value; });
    }

    bool contains(const K& key) const { return find(key) != end(); }

    /// The value of the first pair with that key, or `fallback`.
    V value(const K& key, const V& fallback = V()) const
    {
      auto it = find(key);
      return it == end() ? fallback : it->second;
    }

    /// Removes the pair at `it` by moving the last pair into its place, so the
    /// order of the others changes; cheaper than shifting the tail.
    void eraseSwapLast(iterator it)
    {
      if (it + 1 != items_.end())
        *it = std::move(items_.back());
      items_.pop_back();
    }

    /// Removes the pair at `it`, keeping the order of the others.
    iterator erase(iterator it) { return items_.erase(it); }

    void swap(ArrayMap& other) noexcept { items_.swap(other.items_); }

  private:
    Storage items_;
  };
}
