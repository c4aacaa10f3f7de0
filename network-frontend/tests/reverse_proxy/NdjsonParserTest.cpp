// The line splitter of a room's change stream: chunk boundaries, line ends,
// keep-alive lines and the bound on one line.
#include <reverse_proxy/websocket/NdjsonParser.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
  struct NdjsonRow
  {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    size_t left;
  };

  std::vector<std::string> ndjsonLinesOf(const std::vector<std::string>& chunks, size_t& left)
  {
    std::vector<std::string> lines;
    reverse_proxy::ndjsonParser parser([&](std::string_view line) { lines.emplace_back(line); });
    for (const auto& chunk : chunks)
      EXPECT_TRUE(parser.feed(chunk));
    left = parser.buffered();
    return lines;
  }
}

// Each complete line comes out once, cleaned; what follows the last newline
// waits for the next chunk.
TEST(NdjsonParser, LinesOfChunks)
{
  const std::vector<NdjsonRow> rows = {
    {"one line", {"{\"a\":1}\n"}, {"{\"a\":1}"}, 0},
    {"carriage return removed", {"{\"a\":1}\r\n"}, {"{\"a\":1}"}, 0},
    {"blank and spaces skipped", {"\n  \t \n\r\n{\"b\":2}\n"}, {"{\"b\":2}"}, 0},
    {"spaces trimmed", {"  [1, 2]  \n"}, {"[1, 2]"}, 0},
    {"split over two chunks", {"{\"wid", "get\":3}\n"}, {"{\"widget\":3}"}, 0},
    {"split before the newline", {"{\"c\":4}\r", "\n"}, {"{\"c\":4}"}, 0},
    {"split over three chunks", {"[", "1,2", ",3]\n{\"d\"", ":5}\n"}, {"[1,2,3]", "{\"d\":5}"}, 0},
    {"unfinished line waits", {"{\"a\":1}\n{\"b\""}, {"{\"a\":1}"}, 4},
    {"two lines in one chunk", {"1\n2\n"}, {"1", "2"}, 0},
    {"nothing", {""}, {}, 0},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    size_t left = 0;
    EXPECT_EQ(ndjsonLinesOf(row.chunks, left), row.lines);
    EXPECT_EQ(left, row.left);
  }
}

// A line split over chunks is handed on only when its newline arrives.
TEST(NdjsonParser, SplitLineHandledAfterSecondChunk)
{
  std::vector<std::string> lines;
  reverse_proxy::ndjsonParser parser([&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(parser.feed("{\"widget_type\":\"No"));
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(parser.feed("te\"}\n"));
  EXPECT_EQ(lines, std::vector<std::string>{"{\"widget_type\":\"Note\"}"});
}

// A line may be as long as the bound; one byte more breaks the stream,
// whether it arrives in one chunk, over several, or without its newline.
TEST(NdjsonParser, LineLengthBound)
{
  const size_t bound = 64;
  const std::string full(bound, 'x');
  struct Case
  {
    const char* name;
    std::vector<std::string> chunks;
    bool ok;
  };
  const std::vector<Case> cases = {
    {"at the bound in one chunk", {full + "\n"}, true},
    {"at the bound over chunks", {full.substr(0, 10), full.substr(10) + "\n"}, true},
    {"one past in one chunk", {full + "x\n"}, false},
    {"one past over chunks", {full.substr(0, 10), full.substr(10) + "x\n"}, false},
    {"one past without newline", {full.substr(0, 30), full.substr(30) + "x"}, false},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    reverse_proxy::ndjsonParser parser([&](std::string_view line) { lines.emplace_back(line); }, bound);
    bool ok = true;
    for (const auto& chunk : c.chunks)
      ok = parser.feed(chunk) && ok;
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(parser.overflowed(), !c.ok);
    if (c.ok)
      EXPECT_EQ(lines, std::vector<std::string>{full});
    else
    {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(parser.buffered(), 0u);
      // A broken stream takes nothing more, not even good lines.
      EXPECT_FALSE(parser.feed("1\n"));
      EXPECT_TRUE(lines.empty());
    }
  }
}
