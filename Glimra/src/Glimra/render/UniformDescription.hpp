// Glimra/render/UniformDescription.hpp - a named list that a program keeps for its
// callers: each entry is a name and two integers that the library stores and
// hands back without reading them.
#pragma once

#include <QtCore/QByteArray>

#include <cstddef>
#include <vector>

namespace Glimra
{
  class UniformDescription
  {
  public:
    struct Entry
    {
      QByteArray name;
      int first = 0;
      int second = 0;
    };

    UniformDescription();

    void addAttribute(const QByteArray& name, int first, int second);

    std::size_t count() const { return m_entries.size(); }
    const Entry& entry(std::size_t index) const { return m_entries[index]; }

  private:
    std::vector<Entry> m_entries;
  };
}
