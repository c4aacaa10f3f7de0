// reverse_proxy/websocket/NdjsonParser.hpp - splits a stream of newline-separated
// JSON texts, arriving in chunks of any size, into its lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  /// Longest line a room's stream may send: the first line holds a canvas's
  /// whole item list, so the bound is generous, but a stream that never
  /// ends its line cannot make the proxy hold more than this.
  inline constexpr size_t kMaxNdjsonLineBytes = size_t(16) << 20;

  class ndjsonParser
  {
  public:
    /// `onLine` gets each complete line: one carriage return at its end
    /// removed, white space at both ends trimmed, never empty.
    explicit ndjsonParser(std::function<void(std::string_view)> onLine, size_t maxLineBytes = kMaxNdjsonLineBytes);

    /// Takes a received chunk; the text after its last newline waits for the
    /// next chunk. Returns false, and takes nothing more, once a line grew
    /// beyond the bound (the stream is then broken and is to be ended).
    [[nodiscard]] bool feed(std::string_view chunk);

    [[nodiscard]] bool overflowed() const { return m_overflowed; }
    /// Bytes of the unfinished last line.
    [[nodiscard]] size_t buffered() const { return m_buffer.size(); }

  private:
    void handOn(std::string_view line);
    bool overflow();

    std::function<void(std::string_view)> m_onLine;
    size_t m_maxLineBytes;
    std::string m_buffer;
    bool m_overflowed = false;
  };
}
