/*
 * Keeps response headers as an ordered list in which a name may repeat, and closes a download's
 * file descriptor with its owner. Adding appends without a check, and lookup returns the first
 * match.
 */
#include <restapi_frontend/base/ResponseWriter.hpp>

#include <algorithm>
#include <cctype>
#include <unistd.h>

namespace restapi_frontend
{
  namespace
  {
    bool responseEqualNoCase(std::string_view a, std::string_view b)
    {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
             });
    }
  }

  void Headers::set(std::string_view name, std::string_view value)
  {
    // Removes every spelling of the name, so setting "content-type" replaces "Content-Type"; the
    // new field goes to the end.
    remove(name);
    add(name, value);
  }

  void Headers::add(std::string_view name, std::string_view value) { m_fields.emplace_back(name, value); }

  void Headers::remove(std::string_view name)
  {
    std::erase_if(m_fields, [name](const auto& field) { return responseEqualNoCase(field.first, name); });
  }

  std::optional<std::string_view> Headers::get(std::string_view name) const
  {
    for (const auto& [key, value] : m_fields)
      if (responseEqualNoCase(key, name))
        return std::string_view(value);
    return std::nullopt;
  }

  OpenFile::~OpenFile()
  {
    // A negative descriptor means no file is held.
    if (m_fd >= 0)
      ::close(m_fd);
  }
}
