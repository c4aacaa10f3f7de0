// Glimra/render/UniformDescription.cpp - appending entries.
#include <Glimra/render/UniformDescription.hpp>

namespace Glimra
{
  UniformDescription::UniformDescription() = default;

  // Entries keep the order of the calls, and a repeated name adds another entry instead of
  // replacing the first.
  void UniformDescription::addAttribute(const QByteArray& name, int first, int second)
  {
    m_entries.push_back(Entry{name, first, second});
  }
}
