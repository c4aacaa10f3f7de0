// Torvik/formats/ChunkT.hpp - a named-value chunk of a chunk configuration file.
//
// A chunk holds entries (name, T) in which a name may repeat, sorted by name
// (case-sensitive, by character codes) with equal names in insertion order,
// and named sub-chunks kept the same way. `ChunkT<Variant>` is a chunk of a
// file; `ChunkT<ChunkT<Variant>>` is a whole file, whose entries are the
// top-level chunks. Chunks are plain values for one thread at a time.
//
// Copying, assigning and destroying walk the sub-chunks with a work list
// instead of recursing, so a tree of any depth is safe on any stack.
#pragma once

#include <Torvik/formats/Variant.hpp>

#include <QtCore/QString>

#include <iosfwd>
#include <map>
#include <utility>
#include <vector>

namespace Torvik
{
  template <typename T>
  class ChunkT
  {
  public:
    using Entries = std::multimap<QString, T>;
    using Chunks = std::multimap<QString, ChunkT>;
    using iterator = typename Entries::iterator;
    using const_iterator = typename Entries::const_iterator;

    ChunkT() = default;
    ChunkT(const ChunkT& other) : m_clearFlag(other.m_clearFlag), m_entries(other.m_entries) { copyChunksFrom(other); }
    ChunkT(ChunkT&& other) noexcept = default;
    ChunkT& operator=(const ChunkT& other)
    {
      if (this != &other)
      {
        ChunkT copy(other);
        swap(copy);
      }
      return *this;
    }
    ChunkT& operator=(ChunkT&& other) noexcept
    {
      if (this != &other)
      {
        // The old contents end with `old`, through the non-recursive destructor.
        ChunkT old(std::move(other));
        swap(old);
      }
      return *this;
    }
    ~ChunkT() { releaseChunks(); }

    void swap(ChunkT& other) noexcept
    {
      std::swap(m_clearFlag, other.m_clearFlag);
      m_entries.swap(other.m_entries);
      m_chunks.swap(other.m_chunks);
    }

    /// A copy of the first entry of that name, or an empty T.
    T get(const QString& name) const
    {
      auto it = m_entries.find(name);
      return it == m_entries.end() ? T() : it->second;
    }
    /// The first entry of `name`, else the first of `otherName`, else an empty T.
    T get(const QString& name, const QString& otherName) const
    {
      auto it = m_entries.find(name);
      if (it != m_entries.end())
        return it->second;
      return get(otherName);
    }

    bool contains(const QString& name) const { return m_entries.find(name) != m_entries.end(); }
    bool containsVariant(const QString& name) const { return contains(name); }
    int numberOf(const QString& name) const { return static_cast<int>(m_entries.count(name)); }
    int size() const { return static_cast<int>(m_entries.size()); }
    /// Whether there are no entries; sub-chunks are not counted.
    bool isEmpty() const { return m_entries.empty(); }

    /// Adds (name, value) after the entries of the same name; with the clear
    /// flag set, those entries are removed first.
    void set(const QString& name, const T& value)
    {
      if (m_clearFlag)
        m_entries.erase(name);
      m_entries.emplace(name, value);
    }
    /// Removes every entry of that name and adds the new one, whatever the flag.
    void override(const QString& name, const T& value)
    {
      m_entries.erase(name);
      m_entries.emplace(name, value);
    }
    void setClearFlag(bool clear) { m_clearFlag = clear; }

    /// Adds a copy of `chunk` as a sub-chunk, after those of the same name.
    void addChunk(const QString& name, const ChunkT& chunk) { m_chunks.emplace(name, chunk); }
    /// Adds `chunk` itself as a sub-chunk, without copying it.
    void addChunk(const QString& name, ChunkT&& chunk) { m_chunks.emplace(name, std::move(chunk)); }
    /// The first sub-chunk of that name, or one shared empty chunk.
    const ChunkT& getChunk(const QString& name) const
    {
      auto it = m_chunks.find(name);
      if (it != m_chunks.end())
        return it->second;
      // Created once, on first use; never changed afterwards.
      static const ChunkT empty;
      return empty;
    }
    const Chunks& chunks() const { return m_chunks; }

    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    static const QString& getName(const_iterator it) { return it->first; }
    static const T& getType(const_iterator it) { return it->second; }

    /// Removes every entry and sub-chunk; the clear flag stays.
    void clear()
    {
      m_entries.clear();
      releaseChunks();
    }

    /// Writes the chunk in the file form, indented by `indent` blanks.
    void dump(std::ostream& stream, int indent) const;

  private:
    // Empties the sub-chunks without recursion: the sub-chunks of each node
    // taken out are moved into this chunk's own collection first (moving map
    // nodes allocates nothing), so every node ends without sub-chunks.
    void releaseChunks() noexcept
    {
      while (!m_chunks.empty())
      {
        auto node = m_chunks.extract(m_chunks.begin());
        m_chunks.merge(node.mapped().m_chunks);
      }
    }

    // Copies the sub-chunk tree of `other` (whose own flag and entries are
    // already copied), level by level through a work list.
    void copyChunksFrom(const ChunkT& other)
    {
      if (other.m_chunks.empty())
        return;
      // Built apart, so that a failed copy ends through the non-recursive
      // destructor of `tree`.
      ChunkT tree;
      std::vector<std::pair<const ChunkT*, ChunkT*>> work{{&other, &tree}};
      while (!work.empty())
      {
        const auto [source, target] = work.back();
        work.pop_back();
        for (const auto& [name, child] : source->m_chunks)
        {
          ChunkT flat;
          flat.m_clearFlag = child.m_clearFlag;
          flat.m_entries = child.m_entries;
          // Map nodes never move, so the pointer stays valid while more
          // sub-chunks are added; the end hint keeps equal names in order.
          auto added = target->m_chunks.emplace_hint(target->m_chunks.end(), name, std::move(flat));
          if (!child.m_chunks.empty())
            work.emplace_back(&child, &added->second);
        }
      }
      m_chunks.swap(tree.m_chunks);
    }

    bool m_clearFlag = false;
    Entries m_entries;
    Chunks m_chunks;
  };

  /// Defined for the two instances the configuration files use.
  template <>
  void ChunkT<Variant>::dump(std::ostream& stream, int indent) const;
  template <>
  void ChunkT<ChunkT<Variant>>::dump(std::ostream& stream, int indent) const;
} // namespace Torvik
