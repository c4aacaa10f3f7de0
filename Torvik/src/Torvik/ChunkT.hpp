// Torvik/ChunkT.hpp - a named-value chunk of a chunk configuration file.
//
// A chunk holds entries (name, T) in which a name may repeat, sorted by name
// (case-sensitive, by character codes) with equal names in insertion order,
// and named sub-chunks kept the same way. `ChunkT<Variant>` is a chunk of a
// file; `ChunkT<ChunkT<Variant>>` is a whole file, whose entries are the
// top-level chunks. Chunks are plain values for one thread at a time.
#pragma once

#include <Torvik/Variant.hpp>

#include <QString>

#include <iosfwd>
#include <map>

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
      m_chunks.clear();
    }

    /// Writes the chunk in the file form, indented by `indent` blanks.
    void dump(std::ostream& stream, int indent) const;

  private:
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
