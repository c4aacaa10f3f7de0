#include <reverse_proxy/websocket/NdjsonParser.hpp>

namespace reverse_proxy
{
  namespace
  {
    bool ndjsonIsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
  }

  ndjsonParser::ndjsonParser(std::function<void(std::string_view)> onLine, size_t maxLineBytes)
    : m_onLine(std::move(onLine)), m_maxLineBytes(maxLineBytes)
  {
  }

  bool ndjsonParser::feed(std::string_view chunk)
  {
    if (m_overflowed)
      return false;
    // Lines that start and end inside this chunk are handed on from the
    // chunk itself; only the line that the previous chunk left open is
    // joined in the buffer, so a long line costs one copy, not one per chunk.
    size_t pos = 0;
    while (pos < chunk.size())
    {
      const size_t newline = chunk.find('\n', pos);
      if (newline == std::string_view::npos)
        break;
      const std::string_view piece = chunk.substr(pos, newline - pos);
      if (m_buffer.empty())
      {
        if (piece.size() > m_maxLineBytes)
          return overflow();
        handOn(piece);
      }
      else
      {
        if (m_buffer.size() + piece.size() > m_maxLineBytes)
          return overflow();
        m_buffer.append(piece);
        std::string line;
        line.swap(m_buffer);
        handOn(line);
      }
      pos = newline + 1;
    }
    const std::string_view rest = chunk.substr(pos);
    if (m_buffer.size() + rest.size() > m_maxLineBytes)
      return overflow();
    m_buffer.append(rest);
    return true;
  }

  bool ndjsonParser::overflow()
  {
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    m_overflowed = true;
    return false;
  }

  void ndjsonParser::handOn(std::string_view line)
  {
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    while (!line.empty() && ndjsonIsSpace(line.front()))
      line.remove_prefix(1);
    while (!line.empty() && ndjsonIsSpace(line.back()))
      line.remove_suffix(1);
    if (!line.empty())
      m_onLine(line);
  }
}
