#include <Torvik/text/NumberText.hpp>

#include <charconv>

namespace Torvik::NumberText
{
  locale_t cLocale()
  {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
  }

  std::string general(double value)
  {
    // Six significant digits need at most "-d.ddddde-308": far below this.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
  }
}
