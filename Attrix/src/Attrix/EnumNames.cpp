// Attrix/EnumNames.cpp - sorted name tables of enumerations.
#include <Attrix/EnumNames.hpp>

#include <Attrix/AttributeEnum.hpp>

#include <algorithm>

namespace Attrix
{
  namespace
  {
    bool nameLess(const EnumNames::Entry& entry, const QByteArray& name) { return entry.name < name; }
  }

  EnumNames::EnumNames(std::initializer_list<Entry> entries) { build(std::vector<Entry>(entries)); }

  EnumNames::EnumNames(const std::vector<Entry>& entries) { build(entries); }

  void EnumNames::build(const std::vector<Entry>& list)
  {
    entries_.reserve(list.size());
    for (const Entry& entry : list)
    {
      const QByteArray name = entry.name.toLower();
      auto it = std::lower_bound(entries_.begin(), entries_.end(), name, nameLess);
      if (it != entries_.end() && it->name == name)
        continue;
      entries_.insert(it, Entry{name, entry.value});
    }
  }

  bool EnumNames::value(const QByteArray& name, int& out) const
  {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), name, nameLess);
    if (it == entries_.end() || it->name != name)
      return false;
    out = it->value;
    return true;
  }

  QByteArray EnumNames::name(int value) const
  {
    for (const Entry& entry : entries_)
      if (entry.value == value)
        return entry.name;
    return QByteArray();
  }

  // The anchor of AttributeEnum's virtual table.
  AttributeEnum::~AttributeEnum() = default;
}
