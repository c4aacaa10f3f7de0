// Attrix/EnumNames.hpp - the name table of an enumeration attribute.
#pragma once

#include <QtCore/QByteArray>

#include <initializer_list>
#include <utility>
#include <vector>

namespace Attrix
{
  /// (name, value) pairs of one enumeration, sorted by name in byte order.
  /// Names are stored lower-cased; a name given twice keeps its first value.
  /// Tables are built once (usually when their library is loaded) and are
  /// read-only afterwards, so any thread may read them.
  class EnumNames
  {
  public:
    struct Entry
    {
      Entry() = default;
      Entry(const QByteArray& entryName, int entryValue) : name(entryName), value(entryValue) {}
      /// From a name and an enumerator (or any integer).
      template <typename V>
      Entry(const char* entryName, V entryValue) : name(entryName), value(static_cast<int>(entryValue))
      {
      }

      QByteArray name;
      int value = 0;
    };

    EnumNames() = default;
    EnumNames(std::initializer_list<Entry> entries);
    explicit EnumNames(const std::vector<Entry>& entries);

    const std::vector<Entry>& entries() const { return entries_; }
    int size() const { return static_cast<int>(entries_.size()); }

    /// The value of exactly that (lower-case) name; false when there is none.
    bool value(const QByteArray& name, int& out) const;
    /// The first name, in name order, that has the value; null when none has.
    QByteArray name(int value) const;
    bool contains(int value) const { return !name(value).isNull(); }

  private:
    void build(const std::vector<Entry>& list);

    std::vector<Entry> entries_;
  };
}
