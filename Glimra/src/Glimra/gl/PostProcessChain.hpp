// Glimra/gl/PostProcessChain.hpp - the post-process contexts of a render
// context, ordered by their filters' order; equal orders keep their
// insertion order. The chain is not copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <typeinfo>

namespace Glimra
{
  class PostProcessContext;
  class PostProcessFilter;

  class PostProcessChain
  {
  public:
    using Map = std::multimap<uint32_t, std::shared_ptr<PostProcessContext>>;

    /// Walks the enabled entries in order.
    class FilterIteratorT
    {
    public:
      FilterIteratorT(Map::const_iterator at, Map::const_iterator end);
      const std::shared_ptr<PostProcessContext>& operator*() const { return m_at->second; }
      const std::shared_ptr<PostProcessContext>* operator->() const { return &m_at->second; }
      FilterIteratorT& operator++();
      bool operator==(const FilterIteratorT& other) const { return m_at == other.m_at; }

    private:
      void skipDisabled();
      Map::const_iterator m_at;
      Map::const_iterator m_end;
    };

    PostProcessChain();
    PostProcessChain(const PostProcessChain&) = delete;
    PostProcessChain& operator=(const PostProcessChain&) = delete;
    virtual ~PostProcessChain();

    /// After any entries of the same order.
    void insert(std::shared_ptr<PostProcessContext> context);
    FilterIteratorT begin() const;
    FilterIteratorT end() const;
    /// All entries.
    size_t size() const;
    size_t numEnabledFilters() const;
    /// True when no entry is enabled.
    bool empty() const;
    bool contains(const std::shared_ptr<PostProcessFilter>& filter) const;
    std::shared_ptr<PostProcessContext> get(const std::shared_ptr<PostProcessFilter>& filter) const;
    bool hasFilterType(const std::type_info& type) const;

  private:
    friend class RenderContext;
    /// Moves every entry whose key differs from its filter's order to that
    /// order, after the entries already there.
    void prepare();

    std::unique_ptr<Map> m_map;
  };
}
